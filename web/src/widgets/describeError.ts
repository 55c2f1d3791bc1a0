// One presentation of every failure, so that the same error reads the same on
// every page. Views that show data choose their state (error, not ready,
// unimplemented, empty) from `kind`.

import { isApiError } from "@/api/errors";

export type ErrorKind = "error" | "not_ready" | "phase" | "empty";

export interface SourceAttempt {
  impl_id: string;
  error: string;
}

export interface DescribedError {
  kind: ErrorKind;
  code: string;
  title: string;
  message?: string;
  attempts: SourceAttempt[];
  jobId?: string;
  phase?: number;
}

function attemptsOf(detail: Record<string, unknown> | null): SourceAttempt[] {
  const list = detail?.attempts;
  if (!Array.isArray(list)) return [];
  return list
    .filter((a): a is Record<string, unknown> => !!a && typeof a === "object")
    .map((a) => ({ impl_id: String(a.impl_id ?? ""), error: String(a.error ?? "") }));
}

/** One field a validation refusal names: where (a body or query path, "legs.0.qty") and why. */
export interface FieldIssue {
  path: string;
  message: string;
}

/**
 * The fields a validation refusal (400 BAD_REQUEST) names, in the answer's
 * order: each item of detail.errors by its path and message (or, in the
 * older shape, its loc after the request part and its msg). None for any
 * other failure.
 */
export function fieldIssues(error: unknown): FieldIssue[] {
  if (!isApiError(error) || error.code !== "BAD_REQUEST" || !Array.isArray(error.detail?.errors)) return [];
  const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  const out: FieldIssue[] = [];
  for (const item of error.detail.errors as unknown[]) {
    if (!item || typeof item !== "object") continue;
    const e = item as Record<string, unknown>;
    const loc = Array.isArray(e.loc) ? e.loc.slice(1).map(String).join(".") : "";
    const message = text(e.message) || text(e.msg);
    if (message) out.push({ path: text(e.path) || loc, message });
  }
  return out;
}

/**
 * A form's names of its fields by the paths the backend gives them
 * ({ price: "每股权利金" }), so a refusal names a field as the form does. A
 * path into a list ("tags.3") takes the name of the list when it has none
 * of its own; a form whose paths carry a position ("rows.2") names them by
 * a function.
 */
export type FieldNames = Readonly<Record<string, string>> | ((path: string) => string | undefined);

function fieldName(path: string, names?: FieldNames): string {
  if (typeof names === "function") return names(path) ?? path;
  const own = (key: string) => (names !== undefined && Object.hasOwn(names, key) ? names[key] : undefined);
  return own(path) ?? own(path.split(/[.[]/)[0]) ?? path;
}

function issuesText(issues: readonly FieldIssue[], names?: FieldNames): string {
  return issues.map((i) => (i.path ? `「${fieldName(i.path, names)}」${i.message}` : i.message)).join("；");
}

export function describeError(error: unknown, names?: FieldNames): DescribedError {
  if (!isApiError(error)) {
    const message = error instanceof Error ? error.message : String(error ?? "");
    return { kind: "error", code: "", title: "出错了", message, attempts: [] };
  }
  const base = { code: error.code, attempts: [] as SourceAttempt[] };
  const detail = error.detail;
  switch (error.code) {
    case "NETWORK":
      return { ...base, kind: "error", title: "无法连接数据服务" };
    case "SOURCE_UNAVAILABLE":
      return { ...base, kind: "error", title: "数据暂不可用", message: error.message, attempts: attemptsOf(detail) };
    case "DATA_NOT_READY":
      return {
        ...base,
        kind: "not_ready",
        title: "本地数据还在准备中",
        message: error.message,
        jobId: typeof detail?.job_id === "string" ? detail.job_id : undefined,
      };
    case "NOT_IMPLEMENTED": {
      const phase = typeof detail?.phase === "number" && detail.phase !== 0 ? detail.phase : undefined;
      return { ...base, kind: "phase", title: "该功能尚未实现", phase };
    }
    case "UNSUPPORTED_MARKET":
    case "UNSUPPORTED_PERIOD":
      return { ...base, kind: "empty", title: error.message };
    case "SYMBOL_NOT_FOUND":
      return {
        ...base,
        kind: "empty",
        title: typeof detail?.symbol === "string" ? "没有找到 " + detail.symbol : error.message,
      };
    case "AI_KEY_MISSING":
      return { ...base, kind: "error", title: "AI 通道未就绪", message: error.message };
    case "AI_BUDGET_EXCEEDED":
      return { ...base, kind: "error", title: "本月 AI 预算已用完", message: error.message };
    case "INTERNAL":
      return { ...base, kind: "error", title: error.message, message: "详见日志" };
    case "BAD_REQUEST": {
      // A validation refusal says which field and why, not only that one failed.
      const issues = fieldIssues(error);
      return { ...base, kind: "error", title: issues.length ? `${error.message}：${issuesText(issues, names)}` : error.message };
    }
    default:
      return { ...base, kind: "error", title: error.message };
  }
}

/**
 * The message of a failed request, for toasts and dialog lines: the backend's
 * own message (with the fields and reasons of a validation refusal, by the
 * form's `names` where it gives them), else the described title.
 */
export function errorText(e: unknown, names?: FieldNames): string {
  if (fieldIssues(e).length) return describeError(e, names).title;
  return isApiError(e) && e.message ? e.message : describeError(e).title;
}

const SOURCE_OVERRIDES: Record<string, string> = {
  "crypto.binance_premium_index": "Binance",
  "crypto.okx_funding_rate": "OKX",
  "crypto.coingecko_markets": "CoinGecko",
  "misc_cn.stock_info_global_futu": "富途",
};

const SOURCES: Record<string, string> = {
  em: "东方财富",
  sina: "新浪财经",
  ths: "同花顺",
  cls: "财联社",
  xueqiu: "雪球",
  baidu: "百度股市通",
  cninfo: "巨潮资讯",
  csindex: "中证指数",
  sw: "申万宏源",
  exchanges: "交易所",
  baostock: "BaoStock",
  yahoo: "Yahoo Finance",
  cboe: "Cboe",
  sec: "SEC EDGAR",
  openfigi: "OpenFIGI",
  cftc: "CFTC",
  polymarket: "Polymarket",
  kalshi: "Kalshi",
  apewisdom: "ApeWisdom",
  wscn: "华尔街见闻",
  github: "GitHub",
  legu: "乐咕乐股",
  tencent: "腾讯财经",
  feishu: "飞书",
  anthropic: "Anthropic",
  finra: "FINRA",
  crypto: "加密货币交易所",
  futu: "富途",
  misc_cn: "公开数据",
  db: "本地数据",
  computed: "本地计算",
};

/** The reader's name of a data source implementation id ("source.operation"). */
export function sourceLabel(implId: string | null | undefined): string {
  if (!implId) return "—";
  if (SOURCE_OVERRIDES[implId]) return SOURCE_OVERRIDES[implId];
  if (implId.startsWith("exchanges.")) {
    if (implId.endsWith("_szse")) return "深交所";
    if (implId.endsWith("_sse")) return "上交所";
    return "交易所";
  }
  const source = implId.split(".")[0];
  return SOURCES[source] ?? implId;
}

const PARTS: Record<string, string> = {
  quote: "报价",
  valuation: "估值",
  concepts: "概念",
  rating: "综合信号",
  cn: "A股",
  hk: "港股",
  us: "美股",
};

export function partLabel(name: string): string {
  return PARTS[name] ?? name;
}
