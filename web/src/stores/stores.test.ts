import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { listStored, readStored, removeStored, writeStored } from "./storage";
import { createNavStore, DEFAULT_SYMBOL, routeFromPayload, useNavStore } from "./nav";
import { SETTING_DEFAULTS, withDefaults } from "./settings";
import { useThemeStore } from "./theme";

beforeEach(() => localStorage.clear());

describe("stored values", () => {
  it("reads the value of the expected version only", () => {
    writeStored("screener.hot", 1, { source: "em" });
    expect(readStored("screener.hot", 2, { source: "ths" })).toEqual({ source: "ths" });
    expect(readStored("screener.hot", 1, null)).toEqual({ source: "em" });
    expect(localStorage.getItem("quibex.screener.hot")).toBe('{"v":1,"data":{"source":"em"}}');
  });

  it("reads garbage as the default and overwrites it on the next write", () => {
    localStorage.setItem("quibex.nav", "{not json");
    expect(readStored("nav", 1, "dflt")).toBe("dflt");
    localStorage.setItem("quibex.x", JSON.stringify({ data: 1 }));
    expect(readStored("x", 1, 0)).toBe(0);
    writeStored("nav", 1, "ok");
    expect(readStored("nav", 1, "dflt")).toBe("ok");
  });

  it("lists keys by prefix without the storage prefix", () => {
    writeStored("stock.ai.lastReport.SH:600519", 1, {});
    writeStored("stock.ai.lastReport.US:AAPL", 1, {});
    writeStored("stock.ai.mode", 1, "standard");
    localStorage.setItem("other.stock.ai.lastReport.X", "1");
    expect(listStored("stock.ai.lastReport.").sort()).toEqual(["stock.ai.lastReport.SH:600519", "stock.ai.lastReport.US:AAPL"]);
    removeStored("stock.ai.mode");
    expect(readStored("stock.ai.mode", 1, null)).toBeNull();
  });

  it("survives a storage that throws", () => {
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(() => writeStored("k", 1, "v")).not.toThrow();
    spy.mockRestore();
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStored("k", 1, "d")).toBe("d");
    get.mockRestore();
  });
});

describe("NavStore", () => {
  it("returns to the sub-tab last shown, else the first", () => {
    const nav = createNavStore({ route: { tab: "market", sub: "cn" }, symbol: DEFAULT_SYMBOL, lastSub: {} });
    nav.getState().navigate({ tab: "stock" });
    expect(nav.getState().route).toMatchObject({ tab: "stock", sub: "overview" });
    nav.getState().navigate({ tab: "stock", sub: "flows" });
    nav.getState().navigate({ tab: "market" });
    nav.getState().navigate({ tab: "stock" });
    expect(nav.getState().route.sub).toBe("flows");
    nav.getState().navigate({ tab: "chart" });
    expect(nav.getState().route.sub).toBeNull();
  });

  it("keeps 50 routes of history and moves through it", () => {
    const nav = createNavStore({ route: { tab: "market", sub: "cn" }, symbol: DEFAULT_SYMBOL, lastSub: {} });
    for (let i = 0; i < 60; i++) nav.getState().navigate({ tab: "news", sub: "flow", params: { n: String(i) } });
    expect(nav.getState().back).toHaveLength(50);
    expect(nav.getState().back[49].params).toEqual({ n: "58" });
    nav.getState().goBack();
    expect(nav.getState().route.params).toEqual({ n: "58" });
    expect(nav.getState().forward).toHaveLength(1);
    nav.getState().goForward();
    expect(nav.getState().route.params).toEqual({ n: "59" });
    nav.getState().goBack();
    nav.getState().navigate({ tab: "mine" });
    expect(nav.getState().forward).toEqual([]);
    nav.getState().navigate({ tab: "mine", sub: "alerts" }, { replace: true });
    expect(nav.getState().back.at(-1)?.tab).toBe("news");
  });

  it("setSymbol adds no history; openSymbol does", () => {
    const nav = createNavStore({ route: { tab: "market", sub: "cn" }, symbol: DEFAULT_SYMBOL, lastSub: {} });
    nav.getState().setSymbol("US:AAPL");
    expect(nav.getState().back).toHaveLength(0);
    nav.getState().openSymbol("SH:600519", "stock");
    expect(nav.getState()).toMatchObject({ symbol: "SH:600519", route: { tab: "stock", sub: "overview" } });
    expect(nav.getState().back).toHaveLength(1);
  });

  it("starts from the stored state and rejects a malformed one", () => {
    writeStored("nav", 1, { route: { tab: "news", sub: "reports" }, symbol: "US:AAPL", lastSub: { news: "reports" } });
    expect(createNavStore().getState()).toMatchObject({ route: { tab: "news", sub: "reports" }, symbol: "US:AAPL" });
    writeStored("nav", 1, { route: { tab: "news" }, symbol: 600519, lastSub: { news: "reports" } });
    expect(createNavStore().getState()).toMatchObject({ route: { tab: "market", sub: "cn" }, symbol: "SH:000001", lastSub: {} });
    writeStored("nav", 1, { route: { tab: "nowhere" }, symbol: "US:AAPL" });
    expect(createNavStore().getState().route.tab).toBe("market");
  });

  it("persists 500 ms after the last change", () => {
    vi.useFakeTimers();
    try {
      useNavStore.getState().navigate({ tab: "mine", sub: "journal" });
      useNavStore.getState().setSymbol("HK:00700");
      vi.advanceTimersByTime(499);
      expect(readStored("nav", 1, null)).toBeNull();
      vi.advanceTimersByTime(1);
      expect(readStored("nav", 1, null)).toMatchObject({ route: { tab: "mine", sub: "journal" }, symbol: "HK:00700" });
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["pagehide", () => window.dispatchEvent(new Event("pagehide"))],
    [
      "visibilitychange to hidden",
      () => {
        Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
        try {
          document.dispatchEvent(new Event("visibilitychange"));
        } finally {
          delete (document as { visibilityState?: unknown }).visibilityState;
        }
      },
    ],
  ])("writes a change still due when the page goes away (%s), and only then", (_event, goAway) => {
    vi.useFakeTimers();
    try {
      useNavStore.getState().navigate({ tab: "news", sub: "watchlist" });
      goAway();
      expect(readStored("nav", 1, null)).toMatchObject({ route: { tab: "news", sub: "watchlist" } });
      // With nothing due, a value stored meanwhile by someone else stays.
      const other = { route: { tab: "news", sub: "flow", params: { clusterId: "7" } }, symbol: "US:AAPL", lastSub: {} };
      writeStored("nav", 1, other);
      goAway();
      vi.advanceTimersByTime(1000);
      expect(readStored("nav", 1, null)).toEqual(other);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [{ route: "chart", symbol: "SH:600519" }, { route: { tab: "chart" }, symbol: "SH:600519" }],
    [{ route: "news", cluster_id: 42 }, { route: { tab: "news", sub: "flow", params: { clusterId: "42" } } }],
    [{ route: "pm", market_id: "0xabc" }, { route: { tab: "opportunities", sub: "pm", params: { marketId: "0xabc" } } }],
    [{ route: "strategy", version_id: 12 }, { route: { tab: "strategy", sub: "versions", params: { versionId: "12" } } }],
    [{ route: "signals", date: "2024-05-06" }, { route: { tab: "screener", sub: "signals", params: { date: "2024-05-06" } } }],
    [{ route: "signals", date: 20240506 }, { route: { tab: "screener", sub: "signals", params: null } }],
    [{ route: "decisions" }, { route: { tab: "mine", sub: "decisions" } }],
    [{ route: "reports", report_id: 7 }, { route: { tab: "news", sub: "reports", params: { reportId: "7" } } }],
    [{ route: "settings" }, { route: { tab: "settings", sub: "general", params: null } }],
    [
      { route: "settings", sub: "alerts", section: "feishu" },
      { route: { tab: "settings", sub: "alerts", params: { section: "feishu" } } },
    ],
    [{ route: "elsewhere" }, null],
    [null, null],
  ])("deep link %j", (payload, want) => {
    expect(routeFromPayload(payload as Record<string, unknown> | null)).toEqual(want);
  });
});

describe("settings defaults", () => {
  it("has the 29 keys and lets the backend's values win", () => {
    expect(Object.keys(SETTING_DEFAULTS)).toHaveLength(29);
    const s = withDefaults({ "ui.updown": "green_up", "ai.monthly_budget_usd": 10 });
    expect(s["ui.updown"]).toBe("green_up");
    expect(s["ai.monthly_budget_usd"]).toBe(10);
    expect(s["ui.watchlist_panel"]).toBe(true);
  });
});

describe("ThemeStore", () => {
  let listeners: Array<() => void> = [];
  let prefersDark = true;
  beforeEach(() => {
    listeners = [];
    prefersDark = true;
    window.matchMedia = ((query: string) => ({
      matches: query.includes("dark") ? prefersDark : !prefersDark,
      media: query,
      addEventListener: (_: string, l: () => void) => listeners.push(l),
      removeEventListener: (_: string, l: () => void) => (listeners = listeners.filter((x) => x !== l)),
    })) as unknown as typeof window.matchMedia;
  });
  afterEach(() => useThemeStore.getState().apply("dark", "red_up"));

  it("sets the root attributes, stores prefs and raises the tokens version on change", () => {
    const v0 = useThemeStore.getState().tokensVersion;
    useThemeStore.getState().apply("light", "green_up");
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(document.documentElement.dataset.updown).toBe("green_up");
    expect(readStored("prefs", 1, null)).toEqual({ theme: "light", updown: "green_up" });
    const v1 = useThemeStore.getState().tokensVersion;
    expect(v1).toBeGreaterThan(v0);
    useThemeStore.getState().apply("light", "green_up");
    expect(useThemeStore.getState().tokensVersion).toBe(v1);
  });

  it("follows the system only while the theme is system", () => {
    useThemeStore.getState().apply("system", "red_up");
    expect(useThemeStore.getState().resolvedTheme).toBe("dark");
    expect(listeners).toHaveLength(1);
    prefersDark = false;
    listeners[0]();
    expect(useThemeStore.getState().resolvedTheme).toBe("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    useThemeStore.getState().apply("dark", "red_up");
    expect(listeners).toHaveLength(0);
    expect(document.documentElement.dataset.theme).toBe("dark");
  });
});
