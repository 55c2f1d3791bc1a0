// The pure rules of the prediction-market page: the stored filters, offset
// paging, which history intervals are asked for, which addresses may open,
// and the bodies of the relation rule and pair dialogs.

export const PAGE = 100;

export interface PmFilters {
  q: string;
  tag: string;
  sort: "volume_24h" | "change_1d" | "change_1h" | "liquidity" | "end_date";
  min_liquidity: number | null;
  min_volume_24h: number | null;
}

export const PM_FILTERS: PmFilters = { q: "", tag: "", sort: "volume_24h", min_liquidity: null, min_volume_24h: null };
const SORTS: PmFilters["sort"][] = ["volume_24h", "change_1d", "change_1h", "liquidity", "end_date"];

/** Stored filters laid over the defaults; anything of the wrong kind keeps its default. */
export function readFilters(stored: unknown): PmFilters {
  const s = stored && typeof stored === "object" ? (stored as Record<string, unknown>) : {};
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  return {
    q: typeof s.q === "string" ? s.q : "",
    tag: typeof s.tag === "string" ? s.tag : "",
    sort: SORTS.includes(s.sort as PmFilters["sort"]) ? (s.sort as PmFilters["sort"]) : "volume_24h",
    min_liquidity: num(s.min_liquidity),
    min_volume_24h: num(s.min_volume_24h),
  };
}

/** The markets request's query: empty texts and nulls left out. */
export function marketsQuery(f: PmFilters, offset: number): Record<string, string | number> {
  const out: Record<string, string | number> = { sort: f.sort, limit: PAGE, offset };
  if (f.q.trim()) out.q = f.q.trim();
  if (f.tag) out.tag = f.tag;
  if (f.min_liquidity !== null) out.min_liquidity = f.min_liquidity;
  if (f.min_volume_24h !== null) out.min_volume_24h = f.min_volume_24h;
  return out;
}

/** The next page's offset (the rows loaded so far), or undefined after a page short of 100. */
export function nextOffset(pages: ReadonlyArray<{ length: number }>): number | undefined {
  const last = pages[pages.length - 1];
  if (!last || last.length < PAGE) return undefined;
  return pages.reduce((n, p) => n + p.length, 0);
}

export type HistoryInterval = "1d" | "1w" | "1m" | "max";

/** The month is the detail's own history; the other intervals are asked for. */
export const historyAsked = (i: HistoryInterval) => i !== "1m";

/** Only web addresses open in the browser. */
export function openableUrl(url: string | null | undefined): boolean {
  if (!url) return false;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

export interface TargetRow {
  symbol: string | null;
  name: string;
  relation: string;
  note: string;
}

export interface RelationForm {
  match_type: "keyword" | "tag";
  pattern: string;
  note: string;
  targets: TargetRow[];
}

const blankNull = (t: string) => (t.trim() === "" ? null : t.trim());

/** Saving needs a pattern and one row with both a security and a relation. */
export function relationValid(f: RelationForm): boolean {
  return f.pattern.trim() !== "" && f.targets.some((t) => t.symbol && t.relation.trim() !== "");
}

/** The rule's body: the rows that have a security, texts trimmed, blanks as null. */
export function relationBody(f: RelationForm) {
  return {
    match_type: f.match_type,
    pattern: f.pattern.trim(),
    note: blankNull(f.note),
    targets: f.targets
      .filter((t) => t.symbol)
      .map((t) => ({ symbol: t.symbol as string, name: t.name, relation: t.relation.trim(), note: blankNull(t.note) })),
  };
}

export interface FieldProblem {
  path: string;
  message: string;
}

const RELATION_TEXT = "关联说明应为 1–20 个字";

/**
 * What the backend would refuse in the rows it is sent, keyed by the form's own
 * paths ("targets[<form row>].relation"), so that a save is stopped with the
 * reason under the field rather than answered with one line for the whole rule.
 */
export function relationProblems(f: RelationForm): Record<string, string> {
  const out: Record<string, string> = {};
  f.targets.forEach((t, i) => {
    if (!t.symbol) return;
    const n = [...t.relation.trim()].length;
    if (n < 1 || n > 20) out[`targets[${i}].relation`] = RELATION_TEXT;
  });
  return out;
}

/**
 * A refused save's field errors moved onto the form: the backend numbers the
 * rows it was sent (only those with a security), the form numbers all of them.
 * Errors without a field of their own come back under "".
 */
export function placeRelationErrors(f: RelationForm, errors: readonly FieldProblem[]): Record<string, string> {
  const sent = f.targets.flatMap((t, i) => (t.symbol ? [i] : []));
  const out: Record<string, string> = {};
  const put = (key: string, message: string) => (out[key] = out[key] ? `${out[key]}；${message}` : message);
  for (const e of errors) {
    const m = /^targets\[(\d+)\]\.(\w+)$/.exec(e.path);
    if (m && sent[Number(m[1])] !== undefined) put(`targets[${sent[Number(m[1])]}].${m[2]}`, e.message);
    else if (e.path === "pattern" || e.path === "note" || e.path === "targets") put(e.path, e.message);
    else put("", e.message);
  }
  return out;
}

/** The pair dialog's names of the fields the pair route names in a refusal. */
export const PAIR_FIELD_NAMES = { pm_market_id: "Polymarket 市场", kalshi_ticker: "Kalshi 代码", note: "备注" };

export function pairBody(marketId: string, ticker: string, note: string) {
  return { pm_market_id: marketId, kalshi_ticker: ticker.trim(), note: blankNull(note) };
}
