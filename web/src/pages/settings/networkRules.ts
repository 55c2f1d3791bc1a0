// Pure rules of the network panels: the per-source route map, the hints under
// a connectivity test and the order of the source health table.

export type Route = "auto" | "direct" | "proxy";

/** `auto` removes the source from the map; the others set it. */
export function withRoute(routes: unknown, source: string, route: Route): Record<string, string> {
  const next: Record<string, string> = {};
  if (routes && typeof routes === "object" && !Array.isArray(routes))
    for (const [k, v] of Object.entries(routes as Record<string, unknown>)) if (typeof v === "string") next[k] = v;
  if (route === "auto") delete next[source];
  else next[source] = route;
  return next;
}

export interface TestResult {
  source: string;
  route: string;
  status: string;
  http_status: number | null;
  ms: number | null;
  message: string | null;
  url?: string;
}

/** The hints under the test results; the last one always shows. */
export function testHints(results: readonly TestResult[], overseas: ReadonlySet<string>): string[] {
  const hints: string[] = [];
  if (results.some((r) => r.status === "proxy_error")) hints.push("代理连接失败：请确认代理软件正在运行，地址和端口正确。");
  if (results.some((r) => overseas.has(r.source) && r.route === "direct" && (r.status === "timeout" || r.status === "dns_error")))
    hints.push("海外数据源直连失败：请开启代理。");
  hints.push("Anthropic 的测试请求不带 Key，返回 401 也算正常。");
  return hints;
}

export interface Health {
  impl_id: string;
  source: string;
  state: string;
  consecutive_failures: number;
}

export const hasProblem = (h: Health) => h.state !== "closed" || h.consecutive_failures > 0;

const STATE_ORDER: Record<string, number> = { open: 0, half_open: 1, closed: 2 };

/** Open breakers first, then half-open, closed and others; then the most consecutive failures. */
export function sortHealth<T extends Health>(rows: readonly T[]): T[] {
  return [...rows].sort((a, b) => (STATE_ORDER[a.state] ?? 3) - (STATE_ORDER[b.state] ?? 3) || b.consecutive_failures - a.consecutive_failures);
}
