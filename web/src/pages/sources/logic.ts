// The data-source page's readings of the catalogue and of a symbol check.

export interface SourceItem {
  capability: string;
  label: string;
  impl_id: string;
  status: string;
  cooldown_sec?: number | null;
  priority?: number | null;
  fallback_of?: string | null;
  refused?: boolean;
  last_success_at?: string | null;
  last_rows?: number | null;
  last_ms?: number | null;
  last_error?: string | null;
  last_error_at?: string | null;
}

export interface SourceEntry {
  source: string;
  name: string;
  url: string | null;
  free: boolean;
  access?: string | null;
  note?: string | null;
  status: string;
  last_success_at?: string | null;
  last_rows?: number | null;
  ok_count?: number;
  error_count?: number;
  capability_count?: number;
  items?: SourceItem[];
  hint?: string | null;
  no_fallback?: string[];
}

export interface CheckItem {
  capability: string;
  label: string;
  ok: boolean;
  status: "ok" | "empty" | "fail";
  impl_id?: string | null;
  rows?: number | null;
  ms?: number | null;
  stale?: boolean;
  error?: string | null;
}

export interface SymbolCheck {
  symbol: string;
  name?: string | null;
  checked_at: string;
  items: CheckItem[];
  ok_count: number;
  empty_count: number;
  total: number;
}

export const STATUS_LABEL: Record<string, [string, string]> = {
  ok: ["正常", "text-info border-info"],
  partial: ["部分异常", "text-warn border-warn"],
  error: ["最近失败", "text-danger border-danger"],
  down: ["已熔断", "text-danger border-danger"],
};

export function statusBadge(status: string): [string, string] {
  return STATUS_LABEL[status] ?? ["未使用", "text-fg-subtle border-border"];
}

/** "共 n 个 · 正常 … · 部分异常 … · 失败 … · 未使用 …" over the catalogue. */
export function catalogSummary(list: readonly SourceEntry[]): string {
  const n = (s: string) => list.filter((x) => x.status === s).length;
  const known = new Set(["ok", "partial", "error", "down"]);
  const unknown = list.filter((x) => !known.has(x.status)).length;
  return `共 ${list.length} 个 · 正常 ${n("ok")} · 部分异常 ${n("partial")} · 失败 ${n("error") + n("down")} · 未使用 ${unknown}`;
}

/** The check's count line; `complete` when every capability answered, with data or without. */
export function checkSummary(c: SymbolCheck): { text: string; complete: boolean } {
  const tail = c.empty_count > 0 ? `，${c.empty_count} 项无数据` : "";
  return { text: `${c.ok_count} / ${c.total} 项成功${tail}`, complete: c.ok_count + c.empty_count === c.total };
}

/** A cooling-down interface's wait, in whole minutes, at least one. */
export function retryMinutes(sec: number): number {
  return Math.max(1, Math.round(sec / 60));
}

/** The source of an implementation id: the part before its first dot. */
const implSource = (implId: string | null | undefined) => (implId ? implId.split(".")[0] : null);

/**
 * The check's items that belong to a source, keyed by capability: those its
 * own implementations answered, plus failed ones whose capability it offers.
 */
export function sourceCheckItems(entry: SourceEntry, check: SymbolCheck | null): Map<string, CheckItem> {
  const out = new Map<string, CheckItem>();
  if (!check) return out;
  const caps = new Set((entry.items ?? []).map((i) => i.capability));
  for (const i of check.items)
    if (implSource(i.impl_id) === entry.source || (i.status === "fail" && caps.has(i.capability))) out.set(i.capability, i);
  return out;
}

/** How a source fared in a symbol check: usable (not failed) over its items, null when it has none. */
export function sourceCheckCount(entry: SourceEntry, check: SymbolCheck | null): { ok: number; total: number } | null {
  const mine = [...sourceCheckItems(entry, check).values()];
  if (!mine.length) return null;
  return { ok: mine.filter((i) => i.status !== "fail").length, total: mine.length };
}
