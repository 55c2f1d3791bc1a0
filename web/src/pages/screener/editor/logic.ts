// The screening document's rules, apart from any view: the wire form and the
// editor's tree, counting and nesting limits, operators by field type, money
// scales, local checks, placing the backend's error paths on the tree, and the
// one-line Chinese descriptions. Pure functions, tested by tables of cases.

export type Market = "cn" | "us";
export type FieldType = "number" | "bool" | "enum";

export interface FieldDefLike {
  key: string;
  label: string;
  markets?: readonly string[];
  category?: string;
  unit?: string;
  type?: string;
  description?: string;
  enum_values?: readonly string[] | null;
  signed?: boolean;
}

export type Catalogue = ReadonlyMap<string, FieldDefLike>;

export const catalogueOf = (fields: readonly FieldDefLike[] | null | undefined): Catalogue =>
  new Map((fields ?? []).map((f) => [f.key, f]));

// ---- wire form ----

export type WireNode = Record<string, unknown>;

export interface RankRow {
  field: string;
  order: "desc" | "asc";
  weight: number;
}

export interface ScreenDoc {
  version: number;
  market: Market;
  exclude?: { st?: boolean; min_list_days?: number };
  where?: WireNode;
  rank?: { by: RankRow[] };
  limit?: number;
  [k: string]: unknown;
}

export const MAX_CONDITIONS = 30;
export const MAX_DEPTH = 4;
export const MAX_RANK = 5;
export const DEFAULT_LIMIT = 200;

export function newDoc(market: Market = "cn"): ScreenDoc {
  return { version: 1, market, exclude: { st: true, min_list_days: 60 }, limit: 50 };
}

// ---- tree ----

export type ListValue = Array<string | number>;
export type RangeValue = [number | null, number | null];
export type Value = number | string | ListValue | RangeValue | null | undefined;

export interface GroupNode {
  id: string;
  kind: "group";
  not: boolean;
  op: "all" | "any";
  children: TreeNode[];
}
export interface SignalNode {
  id: string;
  kind: "signal";
  not: boolean;
  signal: string;
  within_days: number;
}
export interface FieldNode {
  id: string;
  kind: "field";
  not: boolean;
  field: string;
  op: string;
  value?: Value;
  ref?: string;
  mult?: number;
}
export type TreeNode = GroupNode | SignalNode | FieldNode;

let nextId = 0;
/** A node id unique while the page is loaded. */
export const newId = () => `n${++nextId}`;

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function fromWire(w: unknown): TreeNode {
  let node: unknown = w;
  let not = false;
  while (isObj(node) && "not" in node) {
    not = !not;
    node = node.not;
  }
  const n = isObj(node) ? node : {};
  if (Array.isArray(n.all) || Array.isArray(n.any)) {
    const op = Array.isArray(n.all) ? "all" : "any";
    return { id: newId(), kind: "group", not, op, children: (n[op] as unknown[]).map(fromWire) };
  }
  if (typeof n.signal === "string") {
    return { id: newId(), kind: "signal", not, signal: n.signal, within_days: typeof n.within_days === "number" ? n.within_days : 1 };
  }
  const out: FieldNode = { id: newId(), kind: "field", not, field: typeof n.field === "string" ? n.field : "", op: typeof n.op === "string" ? n.op : ">=" };
  if (typeof n.ref === "string") {
    out.ref = n.ref;
    out.mult = typeof n.mult === "number" ? n.mult : 1;
  } else if ("value" in n) out.value = n.value as Value;
  return out;
}

/** The tree of a document's condition: an empty `all` root without one; a lone condition wrapped in `all`. */
export function wireToTree(where: WireNode | null | undefined): GroupNode {
  if (!where) return { id: newId(), kind: "group", not: false, op: "all", children: [] };
  const node = fromWire(where);
  return node.kind === "group" ? node : { id: newId(), kind: "group", not: false, op: "all", children: [node] };
}

const hasValue = (v: Value) => v !== undefined && v !== null;

export function nodeToWire(node: TreeNode): WireNode {
  let w: WireNode;
  if (node.kind === "group") w = { [node.op]: node.children.map(nodeToWire) };
  else if (node.kind === "signal") w = { signal: node.signal, within_days: node.within_days };
  else {
    w = { field: node.field, op: node.op };
    if (node.ref !== undefined) {
      w.ref = node.ref;
      w.mult = node.mult ?? 1;
    } else if (takesValue(node.op) && hasValue(node.value)) w.value = node.value;
  }
  return node.not ? { not: w } : w;
}

/** The document with the tree as its condition (none when the root is empty and not negated). */
export function withTree(doc: ScreenDoc, root: GroupNode): ScreenDoc {
  const next: ScreenDoc = { ...doc };
  if (root.children.length === 0 && !root.not) delete next.where;
  else next.where = nodeToWire(root);
  return next;
}

// ---- counting and nesting ----

export function countConditions(node: TreeNode): number {
  return node.kind === "group" ? node.children.reduce((s, c) => s + countConditions(c), 0) : 1;
}

export function depthOf(node: TreeNode): number {
  const own = 1 + (node.not ? 1 : 0);
  if (node.kind !== "group") return own;
  return own + node.children.reduce((m, c) => Math.max(m, depthOf(c)), 0);
}

/** Each node's position: 1 for the root; a child sits one below its parent, one more under a negated parent. */
export function positions(root: GroupNode): Map<string, number> {
  const out = new Map<string, number>();
  const walk = (n: TreeNode, pos: number) => {
    out.set(n.id, pos);
    if (n.kind === "group") for (const c of n.children) walk(c, pos + 1 + (n.not ? 1 : 0));
  };
  walk(root, 1);
  return out;
}

export type AddKind = "field" | "signal" | "group";

/** Why adding to a group is refused, or null when it is allowed. */
export function addRefusal(kind: AddKind, group: GroupNode, groupPos: number, total: number): string | null {
  if (kind !== "group" && total >= MAX_CONDITIONS) return `最多 ${MAX_CONDITIONS} 个条件`;
  if (groupPos + (group.not ? 1 : 0) + 1 + (kind === "group" ? 1 : 0) > MAX_DEPTH) return `最多嵌套 ${MAX_DEPTH} 层`;
  return null;
}

// ---- operators ----

export const OP_LABEL: Record<string, string> = {
  ">": ">",
  ">=": "≥",
  "<": "<",
  "<=": "≤",
  "==": "=",
  "!=": "≠",
  between: "介于",
  top_pct: "前N%",
  bottom_pct: "后N%",
  is_null: "为空",
  not_null: "不为空",
  is_true: "是",
  is_false: "否",
  in: "属于",
  not_in: "不属于",
};

export const NUMBER_OPS = [">", ">=", "<", "<=", "==", "!=", "between", "top_pct", "bottom_pct", "is_null", "not_null"];
export const COMPARE_OPS = [">", ">=", "<", "<="];
export const BOOL_OPS = ["is_true", "is_false", "is_null", "not_null"];
export const ENUM_OPS = ["in", "not_in", "==", "!="];
const NO_VALUE = new Set(["is_null", "not_null", "is_true", "is_false"]);

export const takesValue = (op: string) => !NO_VALUE.has(op);

export function fieldType(def: FieldDefLike | undefined): FieldType {
  return def?.type === "bool" || def?.type === "enum" ? def.type : "number";
}

/** The operators offered for a field (unknown fields get the number ones); in field mode the comparisons. */
export function operatorsFor(def: FieldDefLike | undefined, fieldMode = false): string[] {
  const t = fieldType(def);
  if (t === "bool") return BOOL_OPS;
  if (t === "enum") return ENUM_OPS;
  return fieldMode ? COMPARE_OPS : NUMBER_OPS;
}

/** Whether a field row may switch to comparing against another field. */
export const allowsFieldMode = (def: FieldDefLike | undefined, op: string) =>
  fieldType(def) === "number" && takesValue(op) && !["between", "top_pct", "bottom_pct"].includes(op);

export function changeField(node: FieldNode, key: string, cat: Catalogue): FieldNode {
  const def = cat.get(key);
  const fieldMode = node.ref !== undefined && fieldType(def) === "number";
  const ops = operatorsFor(def, fieldMode);
  const op = ops.includes(node.op) ? node.op : ops[0];
  const next: FieldNode = { id: node.id, kind: "field", not: node.not, field: key, op };
  if (fieldMode) {
    const keep = node.ref !== undefined && node.ref !== "" && cat.get(node.ref)?.unit === def?.unit;
    next.ref = keep ? node.ref : "";
    next.mult = keep ? (node.mult ?? 1) : 1;
  } else if (fieldType(def) === "enum") next.value = [];
  return next;
}

export function changeOp(node: FieldNode, op: string, def: FieldDefLike | undefined): FieldNode {
  const next: FieldNode = { ...node, op };
  const v = node.value;
  if (!takesValue(op)) delete next.value;
  else if (op === "between") next.value = [null, null];
  else if (op === "in" || op === "not_in") next.value = Array.isArray(v) ? (v.filter((x) => typeof x === "string") as string[]) : [];
  else if (op === "==" || op === "!=") {
    if (fieldType(def) === "enum") next.value = typeof v === "string" ? v : "";
    else if (Array.isArray(v) || typeof v === "string") delete next.value;
  } else if (Array.isArray(v)) delete next.value;
  return next;
}

export function setFieldMode(node: FieldNode, on: boolean): FieldNode {
  const next: FieldNode = { ...node };
  if (on) {
    next.ref = "";
    next.mult = 1;
    delete next.value;
    if (!COMPARE_OPS.includes(next.op)) next.op = ">";
  } else {
    delete next.ref;
    delete next.mult;
  }
  return next;
}

// ---- money scales and number text ----

export interface Scale {
  label: string;
  factor: number;
}

export const MONEY_SCALES: Record<Market, Scale[]> = {
  cn: [
    { label: "万", factor: 1e4 },
    { label: "亿", factor: 1e8 },
  ],
  us: [
    { label: "百万美元", factor: 1e6 },
    { label: "十亿美元", factor: 1e9 },
  ],
};

/** The scale a money value shows in: the largest at most its size; the smallest when none is; the largest for empty or zero. */
export function scaleFor(value: number | null | undefined, market: Market): Scale {
  const scales = MONEY_SCALES[market] ?? MONEY_SCALES.cn;
  if (value === null || value === undefined || !Number.isFinite(value) || value === 0) return scales[scales.length - 1];
  const m = Math.abs(value);
  let pick: Scale | null = null;
  for (const s of scales) if (s.factor <= m) pick = s;
  return pick ?? scales[0];
}

export const UNIT_SUFFIX: Record<string, string> = { pct: "%", x: "倍", days: "天" };

/** A number with at most 12 significant digits and no trailing zeros. */
export function fmtSig(n: number): string {
  return String(Number(n.toPrecision(12)));
}

// ---- local checks ----

const filled = (node: FieldNode): boolean => {
  if (node.ref !== undefined) return node.ref !== "";
  if (!takesValue(node.op)) return true;
  const v = node.value;
  if (v === undefined || v === null || v === "") return false;
  if (node.op === "between") return Array.isArray(v) && (v[0] !== null && v[0] !== undefined || v[1] !== null && v[1] !== undefined);
  if (Array.isArray(v)) return v.length > 0;
  return true;
};

/** The local messages standing against a document's tree and ranking, each once, in a fixed order. */
export function validate(root: GroupNode, rank: readonly RankRow[] | undefined): string[] {
  let unfilled = false;
  let emptyGroup = false;
  const walk = (n: TreeNode, isRoot: boolean) => {
    if (n.kind === "group") {
      if (!isRoot && n.children.length === 0) emptyGroup = true;
      n.children.forEach((c) => walk(c, false));
    } else if (n.kind === "signal") {
      if (!n.signal) unfilled = true;
    } else if (!n.field || !filled(n)) unfilled = true;
  };
  walk(root, true);
  const out: string[] = [];
  if (unfilled) out.push("有条件还没填值");
  if (countConditions(root) > MAX_CONDITIONS) out.push(`最多 ${MAX_CONDITIONS} 个条件`);
  if (depthOf(root) > MAX_DEPTH) out.push(`最多嵌套 ${MAX_DEPTH} 层`);
  if (emptyGroup) out.push("分组里至少要有一个条件");
  if ((rank?.length ?? 0) > MAX_RANK) out.push(`排序最多 ${MAX_RANK} 项`);
  return out;
}

// ---- server errors ----

export interface ServerError {
  path: string;
  message: string;
}

export interface PlacedErrors {
  byNode: Map<string, string[]>;
  byRank: Map<number, string[]>;
  general: string[];
}

/** Every path a node answers to: where it sits, and inside its negation. */
export function nodePaths(root: GroupNode): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  const walk = (n: TreeNode, p: string) => {
    out.push([p, n.id]);
    const inner = n.not ? `${p}.not` : p;
    if (n.not) out.push([inner, n.id]);
    if (n.kind === "group") n.children.forEach((c, i) => walk(c, `${inner}.${n.op}[${i}]`));
  };
  walk(root, "where");
  return out;
}

const add = <K>(m: Map<K, string[]>, k: K, msg: string) => m.set(k, [...(m.get(k) ?? []), msg]);

/** Places each error on the node with the longest matching path, a ranking row, or the general list. */
export function placeErrors(root: GroupNode, errors: readonly ServerError[]): PlacedErrors {
  const paths = nodePaths(root);
  const out: PlacedErrors = { byNode: new Map(), byRank: new Map(), general: [] };
  for (const e of errors) {
    const path = e.path ?? "";
    if (path.startsWith("where")) {
      let best: [string, string] | null = null;
      for (const pn of paths) {
        const [p] = pn;
        const match = path === p || path.startsWith(p + ".") || path.startsWith(p + "[");
        if (match && (!best || p.length > best[0].length)) best = pn;
      }
      if (best) {
        add(out.byNode, best[1], e.message);
        continue;
      }
    }
    const rank = /^rank\.by\[(\d+)\]/.exec(path);
    if (rank) add(out.byRank, Number(rank[1]), e.message);
    else out.general.push(e.message);
  }
  return out;
}

// ---- descriptions ----

const labelOf = (key: string | undefined, cat: Catalogue) => (key ? (cat.get(key)?.label ?? key) : "");

/** A value with its unit: "不限" when empty; money in its scale, 5亿 for 500000000 in cn. */
export function valueText(v: number | null | undefined, unit: string | undefined, market: Market): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return "不限";
  if (unit === "pct") return `${fmtSig(v)}%`;
  if (unit === "x") return `${fmtSig(v)} 倍`;
  if (unit === "days") return `${fmtSig(v)} 天`;
  if (unit === "money") {
    const s = scaleFor(v, market);
    return `${fmtSig(v / s.factor)}${s.label}`;
  }
  return fmtSig(v);
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function describeCondition(node: TreeNode, cat: Catalogue, market: Market, signalNames: ReadonlyMap<string, string>): string {
  const inner = describeBare(node, cat, market, signalNames);
  return node.not ? `非（${inner}）` : inner;
}

function describeBare(node: TreeNode, cat: Catalogue, market: Market, names: ReadonlyMap<string, string>): string {
  if (node.kind === "group") {
    return `（${node.children.map((c) => describeCondition(c, cat, market, names)).join(node.op === "all" ? " 且 " : " 或 ")}）`;
  }
  if (node.kind === "signal") {
    const name = names.get(node.signal) ?? node.signal;
    return node.within_days <= 1 ? `当日触发"${name}"` : `近 ${node.within_days} 日触发"${name}"`;
  }
  const def = cat.get(node.field);
  const label = labelOf(node.field, cat);
  const opLabel = OP_LABEL[node.op] ?? node.op;
  if (node.ref !== undefined) {
    const mult = node.mult ?? 1;
    return `${label} ${opLabel} ${labelOf(node.ref, cat)}${mult !== 1 ? ` × ${fmtSig(mult)}` : ""}`;
  }
  const unit = def?.unit;
  const v = node.value;
  switch (node.op) {
    case "between": {
      const [lo, hi] = Array.isArray(v) ? [num(v[0]), num(v[1])] : [null, null];
      if (lo === null && hi === null) return `${label} 不限`;
      if (lo === null) return `${label} ≤ ${valueText(hi, unit, market)}`;
      if (hi === null) return `${label} ≥ ${valueText(lo, unit, market)}`;
      const low = unit === "money" ? valueText(lo, unit, market) : fmtSig(lo);
      return `${label} 介于 ${low}–${valueText(hi, unit, market)}`;
    }
    case "top_pct":
      return `${label} 排在前 ${num(v) === null ? "不限" : fmtSig(num(v) as number)}%`;
    case "bottom_pct":
      return `${label} 排在后 ${num(v) === null ? "不限" : fmtSig(num(v) as number)}%`;
    case "is_null":
      return `${label} 为空`;
    case "not_null":
      return `${label} 不为空`;
    case "is_true":
      return `${label}：是`;
    case "is_false":
      return `${label}：否`;
    case "in":
    case "not_in":
      return `${label} ${opLabel} ${(Array.isArray(v) ? v : []).join("、")}`;
    default:
      return `${label} ${opLabel} ${typeof v === "string" ? v : valueText(num(v), unit, market)}`;
  }
}

/** The document's conditions in one line: at most `count` top-level ones, "…" after them when there are more. */
export function describeScreen(doc: ScreenDoc, cat: Catalogue, signalNames: ReadonlyMap<string, string>, count = 3): string {
  if (!doc.where) return "不筛选";
  const root = wireToTree(doc.where);
  const top = root.not ? [root] : root.children;
  const shown = top.slice(0, count).map((n) => describeCondition(n, cat, doc.market, signalNames));
  return shown.join("，") + (top.length > count ? "…" : "");
}

// ---- tree edits ----

/** The tree with one node replaced (by id) through `fn`; a null answer removes it. */
export function updateNode(root: GroupNode, id: string, fn: (n: TreeNode) => TreeNode | null): GroupNode {
  const walk = (n: TreeNode): TreeNode | null => {
    if (n.id === id) return fn(n);
    if (n.kind !== "group") return n;
    let changed = false;
    const children: TreeNode[] = [];
    for (const c of n.children) {
      const r = walk(c);
      if (r !== c) changed = true;
      if (r) children.push(r);
    }
    return changed ? { ...n, children } : n;
  };
  return (walk(root) as GroupNode | null) ?? root;
}

/** The first number field of the catalogue for the market (`close` without one). */
export function firstNumberField(fields: readonly FieldDefLike[], market: Market): string {
  return fields.find((f) => fieldType(f) === "number" && (!f.markets || f.markets.includes(market)))?.key ?? "close";
}

export function newFieldNode(fields: readonly FieldDefLike[], market: Market): FieldNode {
  return { id: newId(), kind: "field", not: false, field: firstNumberField(fields, market), op: ">=" };
}
