// Pure rules of the portfolio page: the exchange-rate line of the summary
// header and the body a transaction dialog sends.

import { fmtAsOf, localToday, marketOfSymbol, marketToday } from "@/format";

export type TxSide = "buy" | "sell" | "dividend" | "fee" | "split";

/** "USD 7.1234 · HKD 0.9123", or null when there are no rates. */
export function fxLine(fx: Record<string, number> | null | undefined, asOf?: string | null): string | null {
  const entries = Object.entries(fx ?? {}).filter(([, r]) => typeof r === "number" && Number.isFinite(r));
  if (entries.length === 0) return null;
  const rates = entries.map(([code, r]) => `${code} ${r.toFixed(4)}`).join(" · ");
  return `汇率 ${rates}${asOf ? `（${fmtAsOf(asOf)}）` : ""}`;
}

/** Rates older than this many days are marked stale: a weekend and a holiday or two, no more. */
export const FX_STALE_DAYS = 4;

/** Whether rates as of `asOf` are older than FX_STALE_DAYS at `now`. */
export function fxStale(asOf: string | null | undefined, now: Date = new Date()): boolean {
  if (!asOf) return false;
  const t = Date.parse(/^\d{4}-\d{2}-\d{2}$/.test(asOf) ? asOf + "T00:00:00Z" : asOf);
  return Number.isFinite(t) && now.getTime() - t > FX_STALE_DAYS * 86_400_000;
}

const MARKETS = ["SH:", "SZ:", "BJ:", "HK:", "US:"];

export interface TxForm {
  account_id: number;
  symbol: string;
  side: TxSide;
  qty: string;
  price: string;
  fee: string;
  tax: string;
  trade_date: string;
  note: string;
}

/** Text that is not a non-negative number counts as 0. */
function amount(text: string): number {
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 && text.trim() !== "" ? n : 0;
}

/** The request body, or the message the dialog shows instead of sending. */
export function transactionBody(form: TxForm): { body: Record<string, unknown> } | { error: string } {
  if (!MARKETS.some((m) => form.symbol.startsWith(m))) return { error: "只支持 A 股、港股、美股的股票和 ETF" };
  const noQty = form.side === "dividend" || form.side === "fee";
  const note = form.note.trim();
  return {
    body: {
      account_id: form.account_id,
      symbol: form.symbol,
      side: form.side,
      qty: noQty ? 0 : amount(form.qty),
      price: form.side === "fee" ? 0 : amount(form.price),
      fee: amount(form.fee),
      tax: amount(form.tax),
      trade_date: form.trade_date,
      note: note === "" ? null : note,
    },
  };
}

/** The price field's caption per side; a fee has none. */
export function priceCaption(side: TxSide): string | null {
  return side === "fee" ? null : side === "dividend" ? "每股分红" : side === "split" ? "拆股比例（2 表示 1 拆 2）" : "成交价";
}

/** The dialog's names of a transaction's fields for a side, by the names the transaction routes give them in a refusal. */
export function txFieldNames(side: TxSide): Record<keyof TxForm, string> {
  return { account_id: "账户", symbol: "证券", side: "方向", qty: "数量", price: priceCaption(side) ?? "价格", fee: "费用", tax: "税", trade_date: "日期", note: "备注" };
}

/**
 * The latest date a trade of `symbol` may carry: today in its market's zone,
 * as the transaction routes judge it (a US trade recorded from China on the
 * morning after is still yesterday's); today in local time before a security
 * is chosen.
 */
export function latestTradeDate(symbol: string, now: Date = new Date()): string {
  const market = marketOfSymbol(symbol);
  return market ? marketToday(market, now) : localToday(now);
}
