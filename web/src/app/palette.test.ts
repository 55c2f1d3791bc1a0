import { beforeEach, describe, expect, it } from "vitest";
import type { SearchHit, WatchlistGroup, WatchlistRow } from "@/api/records";
import { pickGroup } from "@/api/watchlists";
import { commandFilter, groupHits, pushRecent, readRecent, rememberRecent, type RecentSymbol } from "./palette";
import { reorder, sortRows } from "./watchlist";

const r = (symbol: string): RecentSymbol => ({ symbol, name: symbol, market: "cn" });
const syms = (l: readonly { symbol: string }[]) => l.map((x) => x.symbol).join(",");

describe("recent securities", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["a new symbol goes to the front", ["A", "B"], "C", "C,A,B"],
    ["an existing symbol moves to the front, once", ["A", "B", "C"], "C", "C,A,B"],
    ["a ninth symbol drops the oldest", ["1", "2", "3", "4", "5", "6", "7", "8"], "9", "9,1,2,3,4,5,6,7"],
    ["re-opening the newest changes nothing", ["A", "B"], "A", "A,B"],
  ])("%s", (_why, before, added, after) => {
    expect(syms(pushRecent(before.map(r), r(added)))).toBe(after);
  });

  it("is stored under recent.symbols and survives a foreign shape", () => {
    rememberRecent(r("SH:600519"));
    rememberRecent(r("SZ:000001"));
    expect(syms(readRecent())).toBe("SZ:000001,SH:600519");
    localStorage.setItem("quibex.recent.symbols", JSON.stringify({ v: 1, data: "nonsense" }));
    expect(readRecent()).toEqual([]);
  });
});

describe("palette lists", () => {
  const hit = (symbol: string, type: string): SearchHit => ({
    symbol, type, name: symbol, market: "cn", exchange: "SH", in_watchlist: false, pinyin_abbr: null, unverified: false,
  });

  it("groups hits in the fixed type order and leaves other types out", () => {
    const g = groupHits([hit("I", "index"), hit("S1", "stock"), hit("X", "bond"), hit("E", "etf"), hit("S2", "stock")]);
    expect(g.map((x) => `${x.type}:${syms(x.hits)}`)).toEqual(["stock:S1,S2", "etf:E", "index:I"]);
  });

  it.each([
    ["市场 · A股", ">", 1],
    ["市场 · A股", ">a股", 1],
    ["市场 · A股", "> 港股", 0],
    ["打开设置", ">设置", 1],
  ])("command filter %s with %s", (value, search, want) => {
    expect(commandFilter(value, search)).toBe(want);
  });
});

describe("watchlist groups and rows", () => {
  const g = (id: number, is_default = false): WatchlistGroup => ({ id, name: `g${id}`, sort: id, is_default, items: [] });

  it.each([
    ["the stored group while it exists", [g(1, true), g(2)], 2, 2],
    ["the default group when the stored one is gone", [g(1), g(3, true)], 9, 3],
    ["the default group without a stored one", [g(1), g(3, true)], null, 3],
    ["the first group without a default", [g(4), g(5)], null, 4],
  ])("pickGroup: %s", (_why, groups, stored, want) => {
    expect(pickGroup(groups, stored)?.id).toBe(want);
  });

  it("pickGroup answers null without groups and never writes the fallback", () => {
    expect(pickGroup([], 1)).toBeNull();
    localStorage.clear();
    pickGroup([g(1, true)]);
    expect(localStorage.getItem("quibex.watchlist.group")).toBeNull();
  });

  it.each([
    ["down the list", "A", "C", "B,C,A,D"],
    ["up the list", "D", "B", "A,D,B,C"],
    ["onto itself", "B", "B", "A,B,C,D"],
    ["an unknown target", "B", "Z", "A,B,C,D"],
  ])("reorder %s", (_why, moved, target, want) => {
    expect(reorder(["A", "B", "C", "D"], moved, target).join(",")).toBe(want);
  });

  const row = (symbol: string, change_pct: number | null, amount: number | null): WatchlistRow => ({
    symbol, name: symbol, note: null, price: null, change_pct, amount, turnover_pct: null, total_mv: null, spark: [], tags: [],
  });

  it("sorts descending with missing values last, and keeps the stored order unsorted", () => {
    const rows = [row("A", 1, null), row("B", null, 5), row("C", 3, 2), row("D", -2, 9)];
    expect(syms(sortRows(rows, "change_pct"))).toBe("C,A,D,B");
    expect(syms(sortRows(rows, "amount"))).toBe("D,B,C,A");
    expect(syms(sortRows(rows, null))).toBe("A,B,C,D");
  });
});
