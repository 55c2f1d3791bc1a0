import { describe, expect, it } from "vitest";
import {
  applyPreset,
  clampMinIvr,
  defaultExpiry,
  extraColumns,
  legBody,
  legLabels,
  legValid,
  markerStrike,
  rangeError,
  readParams,
  replaceCycle,
  SELLPUT_DEFAULTS,
  splitIndex,
  strikeRows,
  strikeWindow,
  toggleExtra,
  wheelMoney,
  withMarket,
  type LegForm,
  type OptionRow,
} from "./logic";

const exp = (...dtes: number[]) => dtes.map((dte, i) => ({ expiry: `2026-11-${String(i + 1).padStart(2, "0")}`, dte }));
const opt = (strike: number, cp: "C" | "P"): OptionRow =>
  ({ strike, cp, contract: `X${cp}${strike}`, iv: 0.3, oi: 10, volume: 1, multiplier: 100, greeks_source: "source", itm: false }) as OptionRow;

describe("option chain rules", () => {
  it.each([
    [[5, 12, 33], "2026-11-03"],
    [[5, 12], "2026-11-01"],
    [[20, 40], "2026-11-01"],
    [[], null],
  ])("expiries %j open on %s", (dtes, want) => {
    expect(defaultExpiry(exp(...dtes))).toBe(want);
  });

  it("pairs calls and puts by strike, ascending, and places the price row", () => {
    const rows = strikeRows([opt(110, "P"), opt(100, "C"), opt(110, "C"), opt(90, "P")]);
    expect(rows.map((r) => [r.strike, r.call?.cp ?? null, r.put?.cp ?? null])).toEqual([
      [90, null, "P"],
      [100, "C", null],
      [110, "C", "P"],
    ]);
    expect(splitIndex(rows, 105)).toBe(2);
    expect(splitIndex(rows, 100)).toBe(2); // before the first strike above the price
    expect(splitIndex(rows, 80)).toBe(0);
    expect(splitIndex(rows, 500)).toBe(3); // after the last strike
    expect(splitIndex(rows, null)).toBeNull();
  });

  it("keeps strikes within the window only when at least five remain", () => {
    const strikes = [50, 80, 90, 100, 110, 120, 200];
    expect(strikeWindow(strikes, 100, 0.35)).toEqual([80, 90, 100, 110, 120]);
    // only three within 25 % of 100: all strikes
    expect(strikeWindow([60, 90, 100, 110, 160, 200], 100, 0.25)).toEqual([60, 90, 100, 110, 160, 200]);
    expect(strikeWindow([100, 90, 90], null, 0.35)).toEqual([90, 100]);
    expect(markerStrike([90, 100, 110], 95)).toBe(100);
    expect(markerStrike([90, 100, 110], 150)).toBe(110);
  });

  it("keeps extra columns in their fixed order whatever the clicks", () => {
    let cols = toggleExtra([], "vega");
    cols = toggleExtra(cols, "gamma");
    expect(cols).toEqual(["gamma", "vega"]);
    expect(toggleExtra(cols, "vega")).toEqual(["gamma"]);
    expect(extraColumns(["spread_pct", "bogus", "theta"])).toEqual(["theta", "spread_pct"]);
    expect(extraColumns("nonsense")).toEqual([]);
  });
});

describe("sell-put parameters", () => {
  it("lays stored parameters over the defaults", () => {
    const { min_volume: _, ...rest } = { ...SELLPUT_DEFAULTS, dte_min: 20 };
    expect(readParams(rest)).toEqual({ ...SELLPUT_DEFAULTS, dte_min: 20 });
    expect(readParams({ dte_max: "60", min_ivr: 40, sort: 3 })).toEqual({ ...SELLPUT_DEFAULTS, min_ivr: 40 });
    expect(readParams(null)).toEqual(SELLPUT_DEFAULTS);
  });

  it.each([
    ["aggressive", "us", { quality: "none", min_ivr: 50, dte_min: 14, sort: "ivr" }],
    ["conservative", "us", { quality: "strict", min_oi: 500, delta_max: 0.2, sort: "cushion" }],
    ["conservative", "cn", { quality: "none", min_oi: 500 }],
    ["aggressive", "cn", { quality: "none", min_ivr: 50 }],
  ] as const)("preset %s on %s", (id, market, want) => {
    expect(applyPreset({ ...SELLPUT_DEFAULTS, market }, id)).toMatchObject(want);
  });

  it("forces quality none on the A-share market", () => {
    expect(withMarket({ ...SELLPUT_DEFAULTS, quality: "strict" }, "cn").quality).toBe("none");
    expect(withMarket({ ...SELLPUT_DEFAULTS, quality: "strict" }, "us").quality).toBe("strict");
  });

  it.each([
    [null, null],
    [40, 40],
    [150, 100],
    [-3, 0],
  ])("min IV rank %j is used as %s", (v, want) => {
    expect(clampMinIvr(v)).toBe(want);
  });

  it("flags an inverted range", () => {
    expect(rangeError({ ...SELLPUT_DEFAULTS, dte_min: 50, dte_max: 45 })).toBe("区间下限不能大于上限");
    expect(rangeError({ ...SELLPUT_DEFAULTS, delta_min: 0.4 })).toBe("区间下限不能大于上限");
    expect(rangeError({ ...SELLPUT_DEFAULTS, dte_min: 45, dte_max: 45 })).toBeNull();
  });
});

describe("wheel ledger", () => {
  it.each([
    [-12.5, "US:AAPL", true, "-$12.50"],
    [1234.5, "US:AAPL", true, "+$1,234.50"],
    [1234.5, "SH:510050", false, "¥1,234.50"],
    [0, "US:AAPL", true, "$0.00"],
    [-0.001, "US:AAPL", true, "$0.00"],
    [null, "US:AAPL", false, "—"],
  ])("%s on %s (signed %s) is %s", (v, sym, signed, want) => {
    expect(wheelMoney(v, sym, signed)).toBe(want);
  });

  const form = (over: Partial<LegForm>): LegForm => ({
    type: "sell_put",
    date: "2026-10-16",
    contract: "",
    strike: "",
    expiry: "",
    qty: "1",
    price: "1.00",
    fees: "0",
    note: "",
    ...over,
  });

  it("requires a positive strike for the assigned types and numbers elsewhere", () => {
    expect(legLabels("put_assigned").strike).toBe("行权价 *");
    expect(legValid(form({ type: "put_assigned" }))).toBe(false);
    expect(legValid(form({ type: "put_assigned", strike: "0" }))).toBe(false);
    expect(legValid(form({ type: "put_assigned", strike: "150" }))).toBe(true);
    expect(legValid(form({ qty: "x" }))).toBe(false);
    expect(legValid(form({ date: "16/10/2026" }))).toBe(false);
    expect(legLabels("dividend")).toMatchObject({ qty: "股数", price: "每股分红" });
    expect(legLabels("sell_stock")).toMatchObject({ qty: "数量（股）", price: "成交价" });
    expect(legLabels("fee")).toMatchObject({ qty: "数量", price: "金额" });
  });

  it("sends option fields only for option types, blanks as null", () => {
    expect(legBody(form({ contract: " ", note: " x " }))).toEqual({
      type: "sell_put", date: "2026-10-16", qty: 1, price: 1, fees: 0, note: "x", contract: null, strike: null, expiry: null,
    });
    expect(legBody(form({ type: "buy_stock", strike: "100" }))).not.toHaveProperty("strike");
  });

  it("replaces a cycle in a cached list in place", () => {
    const list = [{ id: 1, v: "a" }, { id: 2, v: "b" }];
    expect(replaceCycle(list, { id: 2, v: "c" })).toEqual([{ id: 1, v: "a" }, { id: 2, v: "c" }]);
    expect(replaceCycle(undefined, { id: 2, v: "c" })).toBeUndefined();
  });
});
