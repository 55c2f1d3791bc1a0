// One-time registration of the candlestick chart's own figures: the analysis
// overlays, the two drawing tools the interface adds, and the comparison
// indicator. The catalogue's indicators are registered when the catalogue
// loads (registerIndicators).

import { registerCompareIndicator } from "./indicators";
import { registerOverlays } from "./overlays";

let registered = false;

export function registerChartExtensions(): void {
  if (registered) return;
  registered = true;
  registerOverlays();
  registerCompareIndicator();
}
