// Where the user is. There is no URL router: the route lives in this store,
// with back and forward stacks, and its main part (route, symbol, the sub-tab
// last shown per tab) survives restarts through local storage.

import { create } from "zustand";
import { installTestHook } from "@/lib/testHooks";
import { onPageLeave, readStored, writeStored } from "./storage";

export interface SubTab {
  id: string;
  label: string;
}

/** A sub-tab a page adds at run time (the strategy tab's open strategies), shown after the sub `after`. */
export interface DynamicSub {
  id: string;
  label: string;
  after: string;
  dirty?: boolean;
  onClose?: () => void;
}

/** A sub-tab a page disables for the current route, with the reason shown on it. */
export interface SubState {
  disabled: boolean;
  reason?: string;
}

export interface TabDef {
  id: TabId;
  label: string;
  key: string;
  subs: SubTab[];
}

export type TabId =
  | "market"
  | "chart"
  | "stock"
  | "screener"
  | "strategy"
  | "opportunities"
  | "news"
  | "mine"
  | "sources"
  | "settings";

const s = (id: string, label: string): SubTab => ({ id, label });

export const TABS: readonly TabDef[] = [
  {
    id: "market",
    label: "市场",
    key: "1",
    subs: [
      s("cn", "A股"),
      s("hk", "港股"),
      s("us", "美股"),
      s("jp", "日本"),
      s("kr", "韩国"),
      s("commodity", "大宗商品"),
      s("etf", "ETF"),
      s("crypto", "加密货币"),
    ],
  },
  { id: "chart", label: "图表", key: "2", subs: [] },
  {
    id: "stock",
    label: "个股",
    key: "3",
    subs: [
      s("overview", "概览"),
      s("indicators", "技术指标"),
      s("chips", "历史成本"),
      s("flows", "资金"),
      s("fundamentals", "基本面"),
      s("news", "消息与热度"),
      s("options", "期权链"),
      s("ai", "AI 分析"),
    ],
  },
  {
    id: "screener",
    label: "找股",
    key: "4",
    subs: [
      s("signals", "主力资金异动"),
      s("presets", "策略选股"),
      s("performance", "策略表现"),
      s("hot", "讨论热度"),
      s("sectors", "热门板块"),
      s("sector_flows", "板块资金"),
      s("gurus", "大佬持仓"),
      s("calendar", "事件日历"),
      s("ai", "AI 选股"),
      s("sellput", "Sell Put"),
    ],
  },
  {
    id: "strategy",
    label: "策略",
    key: "5",
    subs: [s("home", "策略列表"), s("compare", "多策略对比"), s("versions", "定版策略"), s("discover", "挖掘")],
  },
  {
    id: "opportunities",
    label: "机会",
    key: "6",
    subs: [
      s("radar", "机会雷达"),
      s("pm", "Polymarket"),
      s("futures", "国内期货"),
      s("cot", "CFTC 持仓"),
      s("global", "国际大宗与加密"),
    ],
  },
  { id: "news", label: "资讯", key: "7", subs: [s("flow", "新闻流"), s("watchlist", "自选相关"), s("reports", "日报")] },
  {
    id: "mine",
    label: "我的",
    key: "8",
    subs: [s("portfolio", "持仓"), s("journal", "交易日志"), s("decisions", "决策复盘"), s("alerts", "提醒中心")],
  },
  { id: "sources", label: "数据源", key: "9", subs: [] },
  {
    id: "settings",
    label: "设置",
    key: ",",
    subs: [s("general", "通用"), s("data", "数据源与网络"), s("alerts", "提醒渠道"), s("ai", "AI"), s("system", "系统")],
  },
];

export function tabById(id: string): TabDef | undefined {
  return TABS.find((t) => t.id === id);
}

export interface Route {
  tab: TabId;
  sub?: string | null;
  params?: Record<string, string> | null;
}

export const DEFAULT_ROUTE: Route = { tab: "market", sub: "cn" };
export const DEFAULT_SYMBOL = "SH:000001";
export const STACK_LIMIT = 50;

interface StoredNav {
  route: Route;
  symbol: string;
  lastSub: Record<string, string>;
}

export interface NavState {
  route: Route;
  symbol: string;
  lastSub: Record<string, string>;
  back: Route[];
  forward: Route[];
  navigate: (route: Route, opts?: { replace?: boolean }) => void;
  openSymbol: (symbol: string, tab?: TabId) => void;
  setSymbol: (symbol: string) => void;
  goBack: () => void;
  goForward: () => void;
}

/** Fills in the sub-tab: the one last shown on that tab, else its first. */
export function completeRoute(route: Route, lastSub: Record<string, string>): { route: Route; lastSub: Record<string, string> } {
  const tab = tabById(route.tab);
  let sub = route.sub ?? null;
  if (!sub) sub = lastSub[route.tab] ?? tab?.subs[0]?.id ?? null;
  const completed: Route = { tab: route.tab, sub, params: route.params ?? null };
  const nextLast = sub ? { ...lastSub, [route.tab]: sub } : lastSub;
  return { route: completed, lastSub: nextLast };
}

const pushLimited = (list: Route[], r: Route) => [...list, r].slice(-STACK_LIMIT);

function readNav(): StoredNav {
  const stored = readStored<Partial<StoredNav> | null>("nav", 1, null);
  const valid =
    stored &&
    typeof stored === "object" &&
    stored.route &&
    typeof stored.route === "object" &&
    typeof stored.route.tab === "string" &&
    tabById(stored.route.tab) &&
    typeof stored.symbol === "string";
  if (!valid) return { route: DEFAULT_ROUTE, symbol: DEFAULT_SYMBOL, lastSub: {} };
  const lastSub = stored.lastSub && typeof stored.lastSub === "object" ? (stored.lastSub as Record<string, string>) : {};
  return { route: stored.route as Route, symbol: stored.symbol as string, lastSub };
}

export function createNavStore(initial: StoredNav = readNav()) {
  return create<NavState>()((set, get) => ({
    route: initial.route,
    symbol: initial.symbol,
    lastSub: initial.lastSub,
    back: [],
    forward: [],
    navigate: (route, opts) => {
      const st = get();
      const done = completeRoute(route, st.lastSub);
      if (opts?.replace) {
        set({ route: done.route, lastSub: done.lastSub });
      } else {
        set({ route: done.route, lastSub: done.lastSub, back: pushLimited(st.back, st.route), forward: [] });
      }
    },
    openSymbol: (symbol, tab = "chart") => {
      set({ symbol });
      get().navigate({ tab });
    },
    setSymbol: (symbol) => set({ symbol }),
    goBack: () => {
      const st = get();
      if (st.back.length === 0) return;
      const prev = st.back[st.back.length - 1];
      set({ route: prev, back: st.back.slice(0, -1), forward: pushLimited(st.forward, st.route) });
    },
    goForward: () => {
      const st = get();
      if (st.forward.length === 0) return;
      const next = st.forward[st.forward.length - 1];
      set({ route: next, forward: st.forward.slice(0, -1), back: pushLimited(st.back, st.route) });
    },
  }));
}

export const useNavStore = createNavStore();

// Writes route, symbol and lastSub 500 ms after the last change of any of them.
let persistTimer: ReturnType<typeof setTimeout> | null = null;
function persistNav(): void {
  persistTimer = null;
  const cur = useNavStore.getState();
  writeStored<StoredNav>("nav", 1, { route: cur.route, symbol: cur.symbol, lastSub: cur.lastSub });
}
useNavStore.subscribe((st, prev) => {
  if (st.route === prev.route && st.symbol === prev.symbol && st.lastSub === prev.lastSub) return;
  if (persistTimer !== null) clearTimeout(persistTimer);
  persistTimer = setTimeout(persistNav, 500);
});

// A page going away takes its timers with it, so a change made less than
// 500 ms before the window closes or reloads is written at once. Only a write
// still due is made: with none pending, the stored value is left as it is.
function flushNav(): void {
  if (persistTimer === null) return;
  clearTimeout(persistTimer);
  persistNav();
}
onPageLeave(flushNav);
// A program that edits the stored route and reloads waits until no write is
// due first: the write made as the page is left would put the old route back.
if (__QX_TEST_HOOKS__) installTestHook("navWriteDue", () => persistTimer !== null);

export interface DeepLink {
  route: Route;
  symbol?: string;
}

const text = (v: unknown): string | undefined => (v === null || v === undefined || v === "" ? undefined : String(v));

function params(entries: Record<string, unknown>): Record<string, string> | null {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(entries)) {
    const t = text(v);
    if (t !== undefined) out[k] = t;
  }
  return Object.keys(out).length ? out : null;
}

/** The deep link an alert event's payload names, or null. */
export function routeFromPayload(payload: Record<string, unknown> | null | undefined): DeepLink | null {
  if (!payload || typeof payload !== "object") return null;
  switch (payload.route) {
    case "chart":
      return { route: { tab: "chart" }, symbol: typeof payload.symbol === "string" ? payload.symbol : undefined };
    case "news":
      return { route: { tab: "news", sub: "flow", params: params({ clusterId: payload.cluster_id }) } };
    case "pm":
      return { route: { tab: "opportunities", sub: "pm", params: params({ marketId: payload.market_id }) } };
    case "strategy":
      return { route: { tab: "strategy", sub: "versions", params: params({ versionId: payload.version_id }) } };
    case "signals":
      return {
        route: { tab: "screener", sub: "signals", params: typeof payload.date === "string" ? params({ date: payload.date }) : null },
      };
    case "decisions":
      return { route: { tab: "mine", sub: "decisions" } };
    case "reports":
      return { route: { tab: "news", sub: "reports", params: params({ reportId: payload.report_id }) } };
    case "settings":
      return {
        route: {
          tab: "settings",
          sub: typeof payload.sub === "string" ? payload.sub : "general",
          params: typeof payload.section === "string" ? params({ section: payload.section }) : null,
        },
      };
    default:
      return null;
  }
}

export function openDeepLink(link: DeepLink, store = useNavStore): void {
  if (link.symbol) store.getState().setSymbol(link.symbol);
  store.getState().navigate(link.route);
}
