// Pure rules of AI screening: the classic conditions offered per market and
// the texts they are sent as, the query history, when a run may start, the
// document's top-level conditions shown as chips and edited one by one, and
// the screen request.

import type { Catalogue, Market, ScreenDoc, WireNode } from "./editor/logic";
import { DEFAULT_LIMIT, describeCondition, wireToTree } from "./editor/logic";

export interface ClassicCondition {
  group: string;
  id: string;
  label: string;
  text: string;
  markets: readonly Market[];
}

const BOTH: readonly Market[] = ["cn", "us"];
const CN: readonly Market[] = ["cn"];

export const CLASSIC: readonly ClassicCondition[] = [
  { group: "估值", id: "low_pe", label: "低市盈率", text: "市盈率（TTM）在 0 到 20 倍之间", markets: BOTH },
  { group: "估值", id: "low_pb", label: "低市净率", text: "市净率在 0 到 2 倍之间", markets: BOTH },
  { group: "估值", id: "high_div", label: "高股息", text: "股息率不低于 3%", markets: BOTH },
  { group: "估值", id: "peg", label: "PEG 合理", text: "市盈率除以净利润增速（PEG）不超过 1", markets: BOTH },
  { group: "成长", id: "rev_growth", label: "营收增长", text: "最近一期营业收入同比增长不低于 20%", markets: BOTH },
  { group: "成长", id: "np_growth", label: "利润增长", text: "最近一期净利润同比增长不低于 25%", markets: BOTH },
  { group: "成长", id: "accel", label: "增速加快", text: "净利润同比增速比上一期更高", markets: BOTH },
  { group: "质量", id: "high_roe", label: "高 ROE", text: "ROE 不低于 15%", markets: BOTH },
  { group: "质量", id: "gross_margin", label: "高毛利", text: "毛利率不低于 40%", markets: BOTH },
  { group: "质量", id: "low_debt", label: "低负债", text: "资产负债率不高于 50%", markets: BOTH },
  { group: "质量", id: "cash_flow", label: "现金流好", text: "经营现金流为正，且不低于净利润", markets: BOTH },
  { group: "动量与趋势", id: "mom_3m", label: "3 个月强势", text: "近 60 个交易日涨幅排在市场前 20%", markets: BOTH },
  { group: "动量与趋势", id: "ma_bull", label: "均线多头", text: "收盘价在 20 日均线之上，且 20 日均线在 60 日均线之上", markets: BOTH },
  { group: "动量与趋势", id: "new_high", label: "接近新高", text: "收盘价距离 250 日最高价不超过 10%", markets: BOTH },
  { group: "动量与趋势", id: "pullback", label: "强势回调", text: "近 60 日涨幅较大，但近 5 日回落 3% 以上", markets: BOTH },
  { group: "资金与情绪", id: "vol_up", label: "放量", text: "近 5 日平均成交额是近 20 日平均的 1.5 倍以上", markets: BOTH },
  { group: "资金与情绪", id: "turnover", label: "换手活跃", text: "换手率在 3% 到 15% 之间", markets: BOTH },
  { group: "资金与情绪", id: "inflow", label: "主力净流入", text: "近 5 日主力资金净流入为正", markets: CN },
  { group: "资金与情绪", id: "north", label: "龙虎榜机构", text: "近 10 日上过龙虎榜且有机构席位买方", markets: CN },
  { group: "规模与风险", id: "large", label: "大市值", text: "总市值不低于 500 亿", markets: BOTH },
  { group: "规模与风险", id: "small", label: "中小市值", text: "总市值在 30 亿到 200 亿之间", markets: BOTH },
  { group: "规模与风险", id: "low_vol", label: "低波动", text: "近 60 日波动率排在市场后 30%", markets: BOTH },
  { group: "规模与风险", id: "no_st", label: "排除 ST", text: "排除 ST 和 *ST 股票", markets: CN },
  { group: "规模与风险", id: "liquid", label: "流动性足", text: "近 20 日平均成交额不低于 1 亿", markets: BOTH },
];

/** The classic conditions of a market, by group in table order. */
export function classicGroups(market: Market): [string, ClassicCondition[]][] {
  const groups = new Map<string, ClassicCondition[]>();
  for (const c of CLASSIC) {
    if (!c.markets.includes(market)) continue;
    const list = groups.get(c.group);
    if (list) list.push(c);
    else groups.set(c.group, [c]);
  }
  return [...groups];
}

/** The ticked conditions of the market as the task receives them ("<label>：<text>"). */
export function presetTexts(ticked: readonly string[], market: Market): string[] {
  return CLASSIC.filter((c) => c.markets.includes(market) && ticked.includes(c.id)).map((c) => `${c.label}：${c.text}`);
}

export const QUERY_LIMIT = 500;
export const HISTORY_LIMIT = 10;

/** The history with the text at its head (an equal older entry dropped, ten kept). */
export function pushHistory(list: readonly string[], text: string): string[] {
  return [text, ...list.filter((t) => t !== text)].slice(0, HISTORY_LIMIT);
}

export type ScreenMode = "describe" | "auto";

/** Whether a run may start now: a describe run needs text or a ticked condition. */
export function canStart(o: { running: boolean; ready: boolean; text: string; mode: ScreenMode; ticked: number }): boolean {
  if (o.running || !o.ready || o.text.length > QUERY_LIMIT) return false;
  return o.mode === "auto" || o.text.trim().length > 0 || o.ticked > 0;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** The conditions shown as chips: the children of an `all` root, else the root itself, else none. */
export function topConditions(where: WireNode | null | undefined): WireNode[] {
  if (!isObj(where)) return [];
  if (Array.isArray(where.all)) return where.all.filter(isObj);
  return [where];
}

/** The document with a new list of top-level conditions (an `all` group of them; none when empty). */
export function withConditions(doc: ScreenDoc, list: readonly WireNode[]): ScreenDoc {
  const next: ScreenDoc = { ...doc };
  if (list.length) next.where = { all: [...list] };
  else delete next.where;
  return next;
}

/** The document a chip's editor starts from: the same market, its one condition (none for a new one). */
export function fragmentDoc(doc: ScreenDoc, node: WireNode | null): ScreenDoc {
  const f: ScreenDoc = { version: doc.version ?? 1, market: doc.market };
  if (node) f.where = { all: [node] };
  return f;
}

/** The list after the fragment editor's "确定": the edited condition replaced by the fragment's, or them appended. */
export function applyFragment(list: readonly WireNode[], index: number | null, fragment: ScreenDoc): WireNode[] {
  const parts = topConditions(fragment.where);
  if (index === null) return [...list, ...parts];
  return [...list.slice(0, index), ...parts, ...list.slice(index + 1)];
}

/** A chip's text: a group as 任一 / 全部 with its children, any other condition as the editor describes it. */
export function chipText(node: WireNode, cat: Catalogue, market: Market, names: ReadonlyMap<string, string>): string {
  const tree = wireToTree({ all: [node] }).children[0];
  if (!tree) return "";
  if (tree.kind === "group") {
    const inner = `${tree.op === "any" ? "任一" : "全部"}：${tree.children.map((c) => describeCondition(c, cat, market, names)).join(" / ")}`;
    return tree.not ? `非（${inner}）` : inner;
  }
  return describeCondition(tree, cat, market, names);
}

export interface RunBodyOf {
  dsl: ScreenDoc;
  universe: string;
  limit: number;
  date: null;
}

export function screenRunBody(doc: ScreenDoc): RunBodyOf {
  return { dsl: doc, universe: doc.market === "us" ? "sp500" : "all", limit: typeof doc.limit === "number" ? doc.limit : DEFAULT_LIMIT, date: null };
}

export interface ScreenAnswer {
  dsl: ScreenDoc;
  explanation: string[];
  assumptions: string[];
  unsupported: string[];
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** A `screen` result's data read defensively; null when it holds no document. */
export function readScreenAnswer(data: unknown): ScreenAnswer | null {
  if (!isObj(data) || !isObj(data.dsl)) return null;
  const dsl = data.dsl as ScreenDoc;
  return {
    dsl: { ...dsl, market: dsl.market === "us" ? "us" : "cn" },
    explanation: texts(data.explanation),
    assumptions: texts(data.assumptions),
    unsupported: texts(data.unsupported),
  };
}
