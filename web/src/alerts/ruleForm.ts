// The alert rule form without React: its state from the dialog's starting
// values, the automatic name, the request body the alert routes validate, the
// editor's reading of a stored indicator condition, and where each of the
// backend's validation errors belongs.

import { codeOf, splitSymbol } from "@/format/symbol";

export type AlertType = "price" | "indicator" | "signal" | "news" | "pm";
export type PriceOp = "above" | "below" | "change_pct_above" | "change_pct_below";
export type CmpOp = "cross_up" | "cross_down" | ">" | ">=" | "<" | "<=";
export type Operand = number | { field: string } | { ind: string; params: number[]; out: string };
export interface ConditionRow {
  left: Operand;
  op: CmpOp;
  right: Operand;
}

export const CMP_OPS: readonly CmpOp[] = ["cross_up", "cross_down", ">", ">=", "<", "<="];
export const CMP_LABEL: Record<CmpOp, string> = { cross_up: "上穿", cross_down: "下穿", ">": ">", ">=": "≥", "<": "<", "<=": "≤" };
export const PRICE_OP_LABEL: Record<PriceOp, string> = {
  above: "价格 ≥",
  below: "价格 ≤",
  change_pct_above: "涨跌幅 ≥",
  change_pct_below: "涨跌幅 ≤",
};
export const PM_OP_LABEL: Record<string, string> = { above: "概率 ≥", below: "概率 ≤", change: "概率变化" };
export const SCOPE_LABEL: Record<string, string> = { watchlist: "全部自选", symbol: "这只股票", all: "全部 A 股" };
export const NEWS_MATCH_LABEL: Record<string, string> = { watchlist: "自选股", symbol: "这只证券", keywords: "关键词", important: "重要新闻" };
export const COOLDOWNS: ReadonlyArray<[number, string]> = [
  [60, "1 分钟"],
  [300, "5 分钟"],
  [900, "15 分钟"],
  [3600, "1 小时"],
  [14400, "4 小时"],
  [86400, "1 天"],
  [604800, "1 周"],
];

/** Exchange prefixes each kind of rule can watch; the other kinds have no security. */
export const ALLOWED_PREFIXES: Partial<Record<AlertType, readonly string[]>> = {
  price: ["SH", "SZ", "BJ", "HK", "US", "HKI", "USI", "CF", "GF"],
  indicator: ["SH", "SZ", "BJ", "HK", "US", "HKI", "USI"],
  signal: ["SH", "SZ", "BJ"],
};

export function defaultRow(): ConditionRow {
  return {
    left: { ind: "MACD", params: [12, 26, 9], out: "DIF" },
    op: "cross_up",
    right: { ind: "MACD", params: [12, 26, 9], out: "DEA" },
  };
}

export interface RuleForm {
  id: number | null;
  type: AlertType;
  symbol: string | null;
  symbolName: string | null;
  priceOp: PriceOp;
  priceValue: string;
  rows: ConditionRow[];
  trigger: "edge" | "level";
  newsMatch: string;
  keywords: string[];
  importantOnly: boolean;
  sentiment: "any" | "positive" | "negative";
  signals: string[];
  scope: string;
  minScore: string;
  radar: boolean;
  marketId: string | null;
  question: string;
  pmOp: string;
  pmValue: string;
  window: "1h" | "1d";
  minVolume: string;
  name: string;
  nameTouched: boolean;
  channels: string[];
  cooldown: number;
  enabled: boolean;
  readOnlyCondition: boolean;
  ruleText: string;
}

const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

function toOperand(v: unknown): Operand | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  const o = obj(v);
  if (!o) return null;
  if (typeof o.field === "string") return { field: o.field };
  if (typeof o.ind === "string") {
    const id = o.ind.toUpperCase();
    const params = Array.isArray(o.params) ? o.params.filter((x): x is number => typeof x === "number") : [];
    return { ind: id, params, out: typeof o.out === "string" ? o.out : id };
  }
  return null;
}

/** The editor's rows of a stored condition, or null when the simple editor cannot show it. */
export function conditionToRows(cond: unknown): ConditionRow[] | null {
  const c = obj(cond);
  if (!c || !Array.isArray(c.all)) return null;
  const rows: ConditionRow[] = [];
  for (const e of c.all) {
    const o = obj(e);
    if (!o) return null;
    if ("cross" in o) {
      const a = toOperand(o.a);
      const b = toOperand(o.b);
      if ((o.cross !== "up" && o.cross !== "down") || a === null || b === null) return null;
      rows.push({ left: a, op: o.cross === "up" ? "cross_up" : "cross_down", right: b });
    } else {
      const op = o.op as CmpOp;
      const l = toOperand(o.left);
      const r = toOperand(o.right);
      if (!CMP_OPS.includes(op) || op.startsWith("cross") || l === null || r === null) return null;
      rows.push({ left: l, op, right: r });
    }
  }
  return rows;
}

export function rowsToCondition(rows: readonly ConditionRow[]): { all: unknown[] } {
  return {
    all: rows.map((r) =>
      r.op === "cross_up" || r.op === "cross_down"
        ? { cross: r.op === "cross_up" ? "up" : "down", a: r.left, b: r.right }
        : { op: r.op, left: r.left, right: r.right },
    ),
  };
}

export function operandText(o: Operand): string {
  if (typeof o === "number") return String(o);
  if ("field" in o) return { close: "收盘价", open: "开盘价", high: "最高价", low: "最低价", volume: "成交量", turnover_pct: "换手率" }[o.field] ?? o.field;
  return `${o.ind}(${o.params.join(",")})${o.out !== o.ind ? "." + o.out : ""}`;
}

export interface DialogInitial {
  type?: string;
  symbol?: string | null;
  name?: string | null;
  pm?: { market_id?: string; question?: string };
  alert?: Record<string, unknown>;
}

function oneDecimal(x: number): string {
  return String(Math.round(x * 1000) / 10);
}

export function initialForm(init: DialogInitial | null | undefined, feishuOn: boolean): RuleForm {
  const a = obj(init?.alert);
  const rule = obj(a?.rule) ?? {};
  const type = ((str(a?.type) ?? str(init?.type) ?? "price") as AlertType);
  const symbol = str(a?.symbol) ?? str(init?.symbol) ?? null;
  const byScope = symbol ? "symbol" : "watchlist";
  const rows = type === "indicator" && a ? conditionToRows(rule.condition) : null;
  const pmValue = typeof rule.value === "number" && type === "pm" ? oneDecimal(rule.value) : "";
  return {
    id: typeof a?.id === "number" ? a.id : null,
    type,
    symbol,
    symbolName: str(init?.name),
    priceOp: (type === "price" && str(rule.op) ? rule.op : "above") as PriceOp,
    priceValue: type === "price" && typeof rule.value === "number" ? String(rule.value) : "",
    rows: rows ?? [defaultRow()],
    trigger: rule.trigger === "level" ? "level" : "edge",
    newsMatch: (type === "news" && str(rule.match)) || byScope,
    keywords: Array.isArray(rule.keywords) ? rule.keywords.filter((k): k is string => typeof k === "string") : [],
    importantOnly: rule.important_only === true,
    sentiment: rule.sentiment === "positive" || rule.sentiment === "negative" ? rule.sentiment : "any",
    signals: Array.isArray(rule.signals) ? rule.signals.filter((k): k is string => typeof k === "string") : [],
    scope: (type === "signal" && str(rule.scope)) || byScope,
    minScore: typeof rule.min_score === "number" ? String(rule.min_score) : "0",
    radar: type === "pm" && !(str(rule.market_id) ?? init?.pm?.market_id),
    marketId: str(rule.market_id) ?? init?.pm?.market_id ?? null,
    question: init?.pm?.question ?? str(a?.target_text) ?? "",
    pmOp: type === "pm" && str(rule.op) ? (rule.op as string) : "above",
    pmValue,
    window: rule.window === "1d" ? "1d" : "1h",
    minVolume: typeof rule.min_volume_24h === "number" ? String(rule.min_volume_24h) : "10000",
    name: str(a?.name) ?? "",
    nameTouched: a !== null,
    channels: Array.isArray(a?.channels) ? (a.channels as string[]) : feishuOn ? ["mac", "feishu"] : ["mac"],
    cooldown: typeof a?.cooldown_sec === "number" ? a.cooldown_sec : 3600,
    enabled: typeof a?.enabled === "boolean" ? a.enabled : true,
    readOnlyCondition: type === "indicator" && a !== null && rows === null,
    ruleText: str(a?.rule_text) ?? "",
  };
}

/** The security as the name shows it: its name, else its code. */
function display(f: RuleForm): string {
  return f.symbolName || (f.symbol ? codeOf(f.symbol) : "");
}

export function autoName(f: RuleForm, signalNames: Record<string, string> = {}): string {
  let name: string;
  switch (f.type) {
    case "signal":
      name = `${f.scope === "symbol" ? display(f) : (SCOPE_LABEL[f.scope] ?? f.scope)} ${f.signals.map((s) => signalNames[s] ?? s).join("、")}`.trim();
      break;
    case "pm": {
      const change = f.radar || f.pmOp === "change";
      const head = f.radar ? "预测市场突变" : f.question.slice(0, 30) || "预测市场";
      name = `${head} ${change ? "概率变化 ≥" : PM_OP_LABEL[f.pmOp]} ${f.pmValue}${change ? " 个百分点" : "%"}`;
      break;
    }
    case "price":
      name = `${display(f)} ${PRICE_OP_LABEL[f.priceOp]} ${f.priceValue}${f.priceOp.startsWith("change") ? "%" : ""}`;
      break;
    case "indicator":
      name = `${display(f)} 满足指标条件`;
      break;
    case "news": {
      const who =
        f.newsMatch === "symbol" ? display(f) : f.newsMatch === "watchlist" ? "自选股" : f.newsMatch === "important" ? "重要新闻" : f.keywords.join("、");
      const tone = f.sentiment === "positive" ? "利好" : f.sentiment === "negative" ? "利空" : "";
      name = `${who} ${tone}新闻`;
      break;
    }
  }
  return name.slice(0, 50);
}

/** A change made through the form: the new state, with the name rebuilt while untouched. */
export function applyChange(f: RuleForm, patch: Partial<RuleForm>, signalNames?: Record<string, string>): RuleForm {
  const next = { ...f, ...patch };
  if ("name" in patch) next.nameTouched = true;
  else if (!next.nameTouched) next.name = autoName(next, signalNames);
  return next;
}

/** Changing the type starts its own fields afresh; a news rule keeps the security. */
export function changeType(f: RuleForm, type: AlertType, signalNames?: Record<string, string>): RuleForm {
  return applyChange(
    f,
    {
      type,
      symbol: type === "news" ? f.symbol : null,
      symbolName: type === "news" ? f.symbolName : null,
      priceValue: "",
      rows: [defaultRow()],
      keywords: [],
      signals: [],
      marketId: null,
      question: "",
      pmValue: "",
    },
    signalNames,
  );
}

const numOr0 = (t: string): number => {
  const v = Number(t.trim());
  return t.trim() !== "" && Number.isFinite(v) ? v : 0;
};

export function ruleBody(f: RuleForm): Record<string, unknown> {
  switch (f.type) {
    case "price":
      return { op: f.priceOp, value: Number(f.priceValue) };
    case "indicator":
      return { condition: rowsToCondition(f.rows), params: {}, trigger: f.trigger };
    case "signal":
      return { signals: f.signals, scope: f.scope, min_score: numOr0(f.minScore) };
    case "pm":
      return {
        market_id: f.radar ? null : f.marketId,
        op: f.radar ? "change" : f.pmOp,
        value: numOr0(f.pmValue) / 100,
        window: f.window,
        min_volume_24h: numOr0(f.minVolume),
      };
    case "news":
      return {
        match: f.newsMatch,
        keywords: f.newsMatch === "keywords" ? f.keywords : [],
        important_only: f.newsMatch === "important" ? false : f.importantOnly,
        sentiment: f.sentiment,
      };
  }
}

export function requestBody(f: RuleForm): Record<string, unknown> {
  const noSymbol =
    f.type === "pm" || (f.type === "news" && f.newsMatch !== "symbol") || (f.type === "signal" && f.scope !== "symbol");
  const body: Record<string, unknown> = {
    name: f.name.trim(),
    type: f.type,
    symbol: noSymbol ? null : f.symbol,
    channels: f.channels,
    cooldown_sec: f.cooldown,
    enabled: f.enabled,
  };
  if (!(f.type === "indicator" && f.readOnlyCondition)) body.rule = ruleBody(f);
  return body;
}

/** Whether the form's security may be watched by this kind of rule (no security: yes). */
export function symbolAllowed(f: RuleForm): boolean {
  const allowed = ALLOWED_PREFIXES[f.type];
  if (!allowed || !f.symbol) return true;
  if (f.type === "signal" && f.scope !== "symbol") return true;
  const p = splitSymbol(f.symbol)?.prefix;
  return p !== undefined && allowed.includes(p);
}

export function saveBlocked(f: RuleForm): boolean {
  if (!f.name.trim() || !symbolAllowed(f)) return true;
  if (f.type === "signal" && f.signals.length === 0) return true;
  if (f.type === "pm" && !f.radar && !f.marketId) return true;
  return false;
}

/** Where an error path is shown: a named field, `row:<i>` for a condition row, or "bottom". */
export function errorSlot(path: string): string {
  const exact = ["rule.scope", "rule.market_id", "symbol", "name", "channels", "cooldown_sec"];
  if (exact.includes(path)) return path;
  if (path === "rule.match" || path === "rule.keywords") return "news";
  const row = /^rule\.condition\.all\[(\d+)\]/.exec(path);
  if (row) return `row:${row[1]}`;
  if (path === "rule" || path.startsWith("rule.") || path.startsWith("rule[")) return "condition";
  return "bottom";
}

export interface FieldError {
  path: string;
  message: string;
}

/** The errors of a failed save, grouped by where they are shown. */
export function placeErrors(errors: readonly FieldError[]): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const e of errors) (out[errorSlot(e.path)] ??= []).push(e.message);
  return out;
}

/** The field errors a refused save carries: `detail.errors`, else the message under the empty path. */
export function errorsOf(e: unknown): FieldError[] {
  const err = e as { code?: string; message?: string; detail?: Record<string, unknown> | null };
  if (err && err.code === "BAD_REQUEST") {
    const list = Array.isArray(err.detail?.errors) ? (err.detail!.errors as unknown[]) : [];
    const fields = list
      .map((x) => obj(x))
      .filter((x): x is Record<string, unknown> => x !== null)
      .map((x) => ({ path: str(x.path) ?? "", message: str(x.message) ?? "" }));
    if (fields.length) return fields;
  }
  return [{ path: "", message: (err && typeof err.message === "string" && err.message) || "保存失败" }];
}

export const MAX_ROWS = 5;
export const BAR_FIELDS: ReadonlyArray<[string, string]> = [
  ["close", "收盘价"],
  ["open", "开盘价"],
  ["high", "最高价"],
  ["low", "最低价"],
  ["volume", "成交量"],
  ["turnover_pct", "换手率"],
];

export interface OperandIndicator {
  id: string;
  outputs: ReadonlyArray<{ key: string }>;
  params: ReadonlyArray<{ default: number }>;
}

/**
 * The operand an indicator choice starts with: a family of lines by period
 * takes one parameter (the default at index min(2, count − 1), else 20) and
 * its own id as output; any other indicator all defaults and its first output.
 */
export function indicatorOperand(def: OperandIndicator): Operand {
  const family = def.outputs.length === 1 && def.outputs[0].key.includes("{n}");
  if (family) {
    const n = def.params.length ? def.params[Math.min(2, def.params.length - 1)].default : 20;
    return { ind: def.id, params: [n], out: def.id };
  }
  return { ind: def.id, params: def.params.map((p) => p.default), out: def.outputs[0]?.key ?? def.id };
}
