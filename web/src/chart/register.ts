// One-time registration of the candlestick chart's own figures and
// indicators. The chart widget registers them here when it lands; until then
// there is nothing to register.

let registered = false;

export function registerChartExtensions(): void {
  if (registered) return;
  registered = true;
}
