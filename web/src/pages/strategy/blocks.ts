// Pure rules of the block editor: texts of expressions, path depth, the
// condition count and the add limits, parameter references and renaming,
// which issues belong to which block, the filters' display units, and the
// shapes and ranges of function arguments, windows and risk rules.

import { label } from "@/format/labels";
import { COMPARE_TEMPLATE } from "./logic";

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Obj = { [k: string]: Json };

export const MAX_DEPTH = 8;
export const MAX_CONDITIONS = 50;

/** The argument shape of each function: x an expression, y a second one, c a condition, n a window. */
export const FN_ARGS: Record<string, string> = {
  REF: "xn", MA: "xn", EMA: "xn", SUM: "xn", STD: "xn", HHV: "xn", LLV: "xn", ROC: "xn", SLOPE: "xn",
  ABS: "x", MAX: "xy", MIN: "xy", BARSLAST: "c", WMA: "xn", AVEDEV: "xn", COUNT: "cn",
};

export interface NumberRules {
  min?: number;
  max?: number;
  integer?: boolean;
}

/** A window length (a function's n, the bars of within, consecutive and a divergence). */
export const WINDOW_RULES = { min: 1, max: 500, integer: true };

/** The risk rules: key, title, unit and the range of their value. */
export const RISK: [string, string, string, { min: number; max: number; integer?: boolean }][] = [
  ["stop_loss_pct", "止损", "%", { min: 0.01, max: 99.99 }],
  ["take_profit_pct", "止盈", "%", { min: 0.01, max: 99.99 }],
  ["trailing_stop_pct", "跟踪止盈", "%", { min: 0.01, max: 99.99 }],
  ["max_hold_days", "最长持有", "天", { min: 1, max: 1000, integer: true }],
];

const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const clone = <T,>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

/** Integers as they are, other numbers with at most 10 significant digits. */
export function numText(v: number): string {
  return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(10)));
}

const OP_SYMBOL: Record<string, string> = { "+": "+", "-": "−", "*": "×", "/": "÷" };
export const CMP_SYMBOL: Record<string, string> = { ">": ">", ">=": "≥", "<": "<", "<=": "≤", "==": "=", "!=": "≠" };

export function exprText(e: unknown): string {
  if (typeof e === "number") return numText(e);
  if (!isObj(e)) return "?";
  if (typeof e.param === "string") return e.param;
  if (typeof e.field === "string") return label("barField", e.field);
  if (typeof e.ind === "string") {
    const id = e.ind.toUpperCase();
    const ps = Array.isArray(e.params) ? e.params : [];
    let t = id + (ps.length ? `(${ps.map(exprText).join(",")})` : "");
    const out = typeof e.out === "string" ? e.out : "";
    if (out && out.toUpperCase() !== id && !new RegExp(`^${id}\\d+$`, "i").test(out)) t += "." + out;
    return t;
  }
  if (typeof e.fn === "string") {
    const args = Array.isArray(e.args) ? e.args : [];
    if (e.fn === "BARSLAST") return `BARSLAST(${condText(args[0])})`;
    return `${e.fn}(${args.map(exprText).join(", ")})`;
  }
  if (typeof e.op === "string" && Array.isArray(e.args)) {
    const side = (a: unknown) => (isObj(a) && typeof a.op === "string" && Array.isArray(a.args) ? `(${exprText(a)})` : exprText(a));
    return `${side(e.args[0])} ${OP_SYMBOL[e.op] ?? e.op} ${side(e.args[1])}`;
  }
  return "?";
}

export type CondKind = "group" | "not" | "compare" | "cross" | "pattern" | "divergence" | "within" | "consecutive";

export function condKind(c: unknown): CondKind | null {
  if (!isObj(c)) return null;
  if (Array.isArray(c.all) || Array.isArray(c.any)) return "group";
  if ("not" in c) return "not";
  if ("cross" in c) return "cross";
  if ("pattern" in c) return "pattern";
  if ("divergence" in c) return "divergence";
  if ("consecutive" in c) return "consecutive";
  if ("within" in c && "cond" in c) return "within";
  if ("left" in c && "op" in c) return "compare";
  return null;
}

export function condText(c: unknown): string {
  if (!isObj(c)) return "?";
  switch (condKind(c)) {
    case "group": {
      const list = (Array.isArray(c.all) ? c.all : c.any) as Json[];
      return list.map(condText).join(Array.isArray(c.all) ? " 且 " : " 或 ");
    }
    case "not":
      return `非（${condText(c.not)}）`;
    case "compare":
      return `${exprText(c.left)} ${CMP_SYMBOL[String(c.op)] ?? c.op} ${exprText(c.right)}`;
    case "cross":
      return `${exprText(c.a)} ${c.cross === "down" ? "下穿" : "上穿"} ${exprText(c.b)}`;
    case "pattern":
      return `出现${label("candlePattern", String(c.pattern))}`;
    case "divergence":
      return `${exprText(c.within ?? 1)} 根内确认${label("divergenceKind", String(c.divergence))}`;
    case "within":
      return `${exprText(c.within)} 根内出现过（${condText(c.cond)}）`;
    case "consecutive":
      return `连续 ${exprText(c.consecutive)} 根（${condText(c.cond)}）`;
    default:
      return "?";
  }
}

/** Nesting depth of a path (entry.all[0] is at depth 2). */
export function pathDepth(path: string): number {
  const parts = path.match(/[^.[\]]+/g) ?? [];
  const names = parts.filter((p) => !/^\d+$/.test(p));
  const rest = names.slice(path.startsWith("rank") ? 2 : 1);
  return 1 + rest.filter((n) => n !== "params").length;
}

function exprCount(e: unknown): number {
  if (!isObj(e)) return 0;
  const args = Array.isArray(e.args) ? e.args : [];
  if (e.fn === "BARSLAST" || e.fn === "COUNT") return countConditions(args[0]);
  if (typeof e.fn === "string" || typeof e.op === "string") return args.reduce<number>((n, a) => n + exprCount(a), 0);
  return 0;
}

export function countConditions(c: unknown): number {
  if (!isObj(c)) return 0;
  const kind = condKind(c);
  if (kind === "group") return ((Array.isArray(c.all) ? c.all : c.any) as Json[]).reduce<number>((n, x) => n + countConditions(x), 0);
  if (kind === "not") return countConditions(c.not);
  if (kind === null) return 0;
  return 1 + countConditions(c.cond) + exprCount(c.left) + exprCount(c.right) + exprCount(c.a) + exprCount(c.b);
}

export function definitionCount(d: Obj): number {
  return countConditions(d.entry) + countConditions(d.exit) + (isObj(d.rank) ? exprCount(d.rank.expr) : 0);
}

export const TEMPLATES: { kind: CondKind; label: string; weight: number; size: number; make: () => Obj }[] = [
  { kind: "compare", label: "比较", weight: 1, size: 1, make: () => clone(COMPARE_TEMPLATE) },
  {
    kind: "cross",
    label: "交叉",
    weight: 1,
    size: 1,
    make: () => ({ cross: "up", a: { ind: "MA", params: [5], out: "MA5" }, b: { ind: "MA", params: [20], out: "MA20" } }),
  },
  { kind: "within", label: "N 日内出现过", weight: 2, size: 2, make: () => ({ within: 5, cond: clone(COMPARE_TEMPLATE) }) },
  { kind: "consecutive", label: "连续 N 日", weight: 2, size: 2, make: () => ({ consecutive: 3, cond: clone(COMPARE_TEMPLATE) }) },
  { kind: "pattern", label: "K 线形态", weight: 0, size: 1, make: () => ({ pattern: "hammer" }) },
  { kind: "divergence", label: "背离", weight: 0, size: 1, make: () => ({ divergence: "macd_bottom", within: 10 }) },
  { kind: "group", label: "分组", weight: 2, size: 2, make: () => ({ all: [clone(COMPARE_TEMPLATE)] }) },
];

/** Why a condition of this template cannot be added at this depth and count, or null. */
export function addBlockedReason(t: { weight: number; size: number }, depth: number, count: number): string | null {
  if (depth + t.weight > MAX_DEPTH) return "嵌套不能超过 8 层";
  if (count + t.size > MAX_CONDITIONS) return "条件总数不能超过 50";
  return null;
}

/** The number of references to the parameter outside `params`. */
export function paramRefs(d: Obj, name: string): number {
  const walk = (v: unknown): number => {
    if (Array.isArray(v)) return v.reduce<number>((n, x) => n + walk(x), 0);
    if (!isObj(v)) return 0;
    if (Object.keys(v).length === 1 && v.param === name) return 1;
    return Object.values(v).reduce<number>((n, x) => n + walk(x), 0);
  };
  return Object.entries(d).reduce((n, [k, v]) => (k === "params" ? n : n + walk(v)), 0);
}

export const PARAM_NAME = /^[a-z_][a-z0-9_]{0,19}$/;

export function paramNameError(d: Obj, oldName: string, next: string): string | null {
  if (next === oldName) return null;
  if (!PARAM_NAME.test(next)) return "小写字母、数字、下划线，字母或下划线开头，最多 20 个字符";
  if (isObj(d.params) && next in d.params) return "参数名重复";
  return null;
}

/** The definition with the parameter renamed everywhere, its key keeping its place. */
export function renameParam(d: Obj, from: string, to: string): Obj {
  const walk = (v: Json): Json => {
    if (Array.isArray(v)) return v.map(walk);
    if (!isObj(v)) return v;
    if (Object.keys(v).length === 1 && v.param === from) return { param: to };
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x)]));
  };
  const params = isObj(d.params) ? Object.fromEntries(Object.entries(d.params).map(([k, v]) => [k === from ? to : k, v])) : {};
  const out: Obj = {};
  for (const [k, v] of Object.entries(d)) out[k] = k === "params" ? params : walk(v);
  return out;
}

export function newParamName(d: Obj): string {
  const taken = isObj(d.params) ? d.params : {};
  for (let i = 1; ; i++) if (!(`p${i}` in taken)) return `p${i}`;
}

/**
 * Whether an issue at `issuePath` belongs to the block at `blockPath`: at the
 * block itself, or below it but not inside a nested block (below .all[, .any[,
 * .not or .cond).
 */
export function issueBelongs(blockPath: string, issuePath: string): boolean {
  if (issuePath === blockPath) return true;
  if (!issuePath.startsWith(blockPath)) return false;
  const rest = issuePath.slice(blockPath.length);
  if (!rest.startsWith(".") && !rest.startsWith("[")) return false;
  return !/^(\.all\[|\.any\[|\.not\b|\.cond\b)/.test(rest) && !/(\.all\[|\.any\[|\.not\b|\.cond\b)/.test(rest);
}

/** A stored amount shown in a unit (万 = 1e4, 亿 = 1e8), rounded to 12 significant digits. */
export function toUnit(v: number | null | undefined, unit: number): number | null {
  if (v === null || v === undefined) return null;
  return Number((v / unit).toPrecision(12));
}

export function fromUnit(v: number | null, unit: number): number | null {
  return v === null ? null : Number((v * unit).toPrecision(15));
}

/** The market-value filter: both bounds empty is no filter. */
export function totalMv(min: number | null, max: number | null): [number | null, number | null] | null {
  return min === null && max === null ? null : [min, max];
}

/** The value at a path of the form a.b[0].c. */
export function getAt(root: Json, path: string): Json {
  let cur: Json = root;
  for (const p of path.match(/[^.[\]]+/g) ?? []) {
    if (cur === null || typeof cur !== "object") return null;
    cur = Array.isArray(cur) ? (cur[Number(p)] ?? null) : (cur[p] ?? null);
  }
  return cur;
}

/** A copy of the root with the value at the path replaced (undefined deletes from an array). */
export function setAt(root: Json, path: string, value: Json | undefined): Json {
  const parts = path.match(/[^.[\]]+/g) ?? [];
  const go = (cur: Json, i: number): Json => {
    if (i === parts.length) return value as Json;
    const p = parts[i];
    if (Array.isArray(cur)) {
      const n = Number(p);
      const next = [...cur];
      if (i === parts.length - 1 && value === undefined) next.splice(n, 1);
      else next[n] = go(cur[n] ?? null, i + 1);
      return next;
    }
    const obj = isObj(cur) ? cur : {};
    return { ...obj, [p]: go(obj[p] ?? null, i + 1) };
  };
  return go(root, 0);
}
