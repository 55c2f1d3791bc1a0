#!/usr/bin/env node
// End-to-end checks of the command palette, the watchlist panel and the
// market overview in Chromium against the real backend over a seeded data
// folder, with the fake upstream standing in for the outside sources (the
// index, index-futures and underlying quotes in web/e2e/fixtures/market-upstream)
// and the test clock on Saturday 2026-10-17 10:00 China time, so every market
// is closed and the index sparklines are the seeded closes alone.
// The heat map, sector flow, breadth and sentiment, which the seeded folder
// cannot fill, are answered from market-answers.mjs (those checks say
// "mocked" in their names).
// Prints "web_e2e_market: N passed, M failed, K skipped"; exits 1 on a failure.

import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import {
  ARTIFACTS,
  WAIT,
  WEB,
  axeFindings,
  expectOneWrite,
  openShellPage,
  runProgram,
  runTest,
  startSeededRun,
  summarise,
  weekdays,
} from "./harness.mjs";
import { routeMarket } from "./market-answers.mjs";

const OWN = path.join(WEB, "e2e", "fixtures");
const MOCKABLE = ["heatmap", "sector-flow", "breadth", "sentiment"];
// The index cards' symbols and the heat-map leaf whose mini K-line is checked.
// Each index at about its quoted level, so the sparklines read as history.
const INDEX_LEVELS = {
  "SH:000001": 3250,
  "SZ:399001": 10400,
  "SZ:399006": 2100,
  "HKI:HSI": 24800,
  "USI:SPX": 5700,
  "USI:IXIC": 18100,
  "USI:DJI": 42000,
  "JPI:N225": 38300,
  "KRI:KS11": 2550,
};
const INDEX_SYMBOLS = Object.keys(INDEX_LEVELS);
const MINI = "SH:600000";
const LAST_BAR = "2026-10-16";

/** Deterministic closes: a slow wave around `base`, rounded to cents. */
const closesOf = (base, n) => Array.from({ length: n }, (_, i) => Math.round(base * (1 + 0.02 * Math.sin(i / 3) + 0.001 * i) * 100) / 100);

/** 20 daily closes per index card and 30 for the leaf. */
const SEEDED = Object.fromEntries([...INDEX_SYMBOLS.map((s) => [s, closesOf(INDEX_LEVELS[s], 20)]), [MINI, closesOf(9.5, 30)]]);

/** market_seed.json with the seeded closes and the leaf's security, written into tmp. */
function seedFile(tmp) {
  const seed = JSON.parse(readFileSync(path.join(OWN, "market_seed.json"), "utf8"));
  seed.securities.push({ symbol: MINI, market: "cn", code: "600000", exchange: "SH", type: "stock", name: "浦发银行", board: "main", is_st: false, delisted: false, currency: "CNY", lot_size: 100, bar_adjust: "raw" });
  for (const [symbol, closes] of Object.entries(SEEDED)) {
    const days = weekdays(LAST_BAR, closes.length);
    seed.bars_daily.push(...closes.map((c, i) => ({ symbol, date: days[i], open: c, high: c, low: c, close: c, volume: 1e6, source: "seed" })));
  }
  const file = path.join(tmp, "market_seed.json");
  writeFileSync(file, JSON.stringify(seed));
  return file;
}

const num = (text) => Number(String(text).replace(/[,\s]/g, ""));

async function main() {
  const { dataDir, backend, browser, pageUrl, end } = await startSeededRun("market", {
    seed: seedFile,
    own: [path.join(OWN, "market-upstream")],
    env: { QUIBEX_TEST_NOW: "2026-10-17T02:00:00Z" },
  });
  const results = [];
  const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, name) });
  const page = await openShellPage(browser, backend, dataDir);

  const watchRoutes = (await backend.api("GET", "/watchlists")).status !== 404;
  // Market views the backend cannot fill from the seeded folder (an error, an
  // empty heat map) are answered on the page; the index strip, the futures
  // cards and mini K-lines always come from the backend.
  const missing = [];
  for (const r of MOCKABLE) {
    const res = await backend.api("GET", `/market/${r}?market=cn`);
    const emptyMap = r === "heatmap" && res.status === 200 && !(res.json?.data?.groups?.length > 0);
    if (res.status !== 200 || emptyMap) missing.push(r);
  }
  if (missing.length) await routeMarket(page, { only: missing });
  const mocked = missing.length ? ` (mocked: ${missing.join(", ")})` : "";

  const nav = () => page.evaluate(() => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data ?? null);
  // The route is stored 500 ms after it changes: waits for the stored route to
  // hold `want` (route fields and symbol), naming what is stored if it never does.
  const navStored = async (want, what) => {
    const holds = (w) => {
      const n = JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data;
      return !!n && Object.entries(w).every(([k, v]) => (k === "symbol" ? n.symbol : n.route?.[k]) === v);
    };
    await page.waitForFunction(holds, want, { timeout: WAIT }).catch(async () => {
      throw new Error(`${what}: ${JSON.stringify(await nav())}`);
    });
  };
  const test = (name, fn) => runTest(results, name, fn, () => page);
  const palette = page.getByTestId("command-palette");
  const openPalette = async () => {
    if (await palette.isVisible()) await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });
    await page.keyboard.press("Control+KeyK");
    await palette.waitFor({ timeout: WAIT });
  };

  try {
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    await test("⌘K, a code and Enter open the security on the chart page and remember it", async () => {
      await openPalette();
      await page.keyboard.type("600519");
      const hit = palette.getByTestId("palette-hit").filter({ hasText: "贵州茅台" });
      await hit.waitFor({ timeout: WAIT });
      await palette.getByText("股票", { exact: true }).waitFor();
      await shot("web-palette-search.png");
      const found = await axeFindings(page, ['[data-testid="command-palette"]']);
      if (found.length) throw new Error("axe findings in the palette: " + found.join("; "));
      await page.keyboard.press("Enter");
      await palette.waitFor({ state: "detached", timeout: WAIT });
      await navStored({ tab: "chart", symbol: "SH:600519" }, "not on the chart of SH:600519");
      const recent = await page.evaluate(() => JSON.parse(localStorage.getItem("quibex.recent.symbols") ?? "null"));
      if (recent?.data?.[0]?.symbol !== "SH:600519") throw new Error(`recent list: ${JSON.stringify(recent)}`);
      // Without text the palette offers it under 最近打开.
      await openPalette();
      await palette.getByText("最近打开").waitFor();
      await palette.getByRole("option", { name: /贵州茅台/ }).waitFor();
      await page.keyboard.press("Escape");
    });

    await test("> lists the tabs' pages and runs one", async () => {
      await openPalette();
      await page.keyboard.type(">港股");
      const entry = palette.getByRole("option", { name: "市场 · 港股" });
      await entry.waitFor({ timeout: WAIT });
      if ((await palette.getByRole("option").count()) !== 1) throw new Error("command mode did not filter to one entry");
      await page.keyboard.press("Enter");
      await palette.waitFor({ state: "detached" });
      await navStored({ tab: "market", sub: "hk" }, "not on market · hk");
    });

    await test("⌥Enter on a hit, pressed twice before the answer, adds it once: one 已加入自选, and the row shows in the panel", async () => {
      if (!watchRoutes) return { skip: "the backend under test has no watchlist routes" };
      await page.getByRole("navigation", { name: "主导航" }).getByText("图表").click();
      const panel = page.getByTestId("watchlist-panel");
      await panel.waitFor({ timeout: WAIT });
      await openPalette();
      await page.keyboard.type("000001");
      const hit = palette.getByTestId("palette-hit").filter({ hasText: "平安银行" });
      await hit.waitFor({ timeout: WAIT });
      await hit.hover();
      const added = page.locator("[data-sonner-toast]").filter({ hasText: "已加入自选" });
      await expectOneWrite(
        page,
        "POST",
        /^\/watchlists\/[^/]+\/items$/,
        async () => {
          await page.keyboard.press("Alt+Enter");
          await page.keyboard.press("Alt+Enter");
        },
        () => added.first().waitFor({ timeout: WAIT }),
      );
      if ((await added.count()) !== 1) throw new Error(`已加入自选 shown ${await added.count()} times`);
      if (!(await palette.isVisible())) throw new Error("the palette closed on ⌥Enter");
      await page.keyboard.press("Escape");
      const row = panel.locator('[data-symbol="SZ:000001"]');
      await row.waitFor({ timeout: WAIT });
      await shot("web-watchlist-panel.png");
      // Arrow keys move the current symbol through the rows.
      await row.click();
      const found = await axeFindings(page, ['[data-testid="watchlist-panel"]']);
      if (found.length) throw new Error("axe findings in the watchlist panel: " + found.join("; "));
    });

    await test("a backend without watchlist routes: the panel and ⌥Enter say it is not built, nothing is asked", async () => {
      if (watchRoutes) return { skip: "the backend under test has watchlist routes" };
      const asked = [];
      const onRequest = (r) => {
        if (/\/api\/v1\/watchlists/.test(r.url())) asked.push(r.url());
      };
      page.on("request", onRequest);
      await page.getByRole("navigation", { name: "主导航" }).getByText("图表").click();
      await page.getByTestId("watchlist-panel").getByText("该功能尚未实现").waitFor({ timeout: WAIT });
      await openPalette();
      await page.keyboard.type("600519");
      await palette.getByTestId("palette-hit").first().waitFor({ timeout: WAIT });
      await page.keyboard.press("Alt+Enter");
      await page.locator("[data-sonner-toast]").getByText("该功能尚未实现").waitFor({ timeout: WAIT });
      await page.keyboard.press("Escape");
      page.off("request", onRequest);
      if (asked.length) throw new Error("asked for watchlist routes: " + asked.join(", "));
    });

    await test(`market (cn): strip, map and cards render; the page passes axe${mocked}`, async () => {
      await page.getByRole("navigation", { name: "主导航" }).getByText("市场").click();
      await page.getByRole("tab", { name: "A股" }).click();
      await page.locator('[data-testid="index-strip"], [data-testid="index-strip-unbuilt"]').first().waitFor({ timeout: WAIT });
      const canvas = page.locator('[data-testid="heatmap"] canvas');
      await canvas.waitFor({ timeout: WAIT });
      await page.waitForFunction(() => Number(document.querySelector('[data-testid="heatmap"] canvas')?.dataset.leaves) > 0, null, { timeout: WAIT });
      for (const id of ["sector-flow", "breadth", "sentiment"]) await page.getByTestId(id).waitFor({ timeout: WAIT });
      await page.getByRole("heading", { name: "股指 / 国债期货" }).waitFor();
      // The recorded answer of 30 net-basis items makes 8 inflow and 8 outflow bars.
      if (missing.includes("sector-flow") && (await page.getByTestId("flow-bar").count()) !== 16)
        throw new Error("30 net-basis flow items did not give 16 bars");
      // The hover card after resting on a leaf.
      const box = await canvas.boundingBox();
      await page.mouse.move(box.x + 40, box.y + 60);
      await page.getByTestId("heatmap-hover").waitFor({ timeout: WAIT });
      await shot("web-market-cn.png");
      await page.mouse.move(0, 0);
      const found = await axeFindings(page);
      if (found.length) throw new Error("axe findings on the market page: " + found.join("; "));
      if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
    });

    await test("market (cn): index strip, index-futures cards and a leaf's mini K-line come from the sources and the seeded closes", async () => {
      // The strip: the nine cards in order, prices and changes from the
      // quote fixtures, sparklines from the seeded closes.
      const indices = await backend.api("GET", "/market/indices?market=all");
      const cards = indices.json?.data ?? [];
      if (cards.map((c) => c.symbol).join() !== INDEX_SYMBOLS.join()) throw new Error("index cards: " + JSON.stringify(cards.map((c) => c.symbol)));
      for (const c of cards) {
        if (JSON.stringify(c.spark) !== JSON.stringify(SEEDED[c.symbol])) throw new Error(`${c.symbol} spark ${JSON.stringify(c.spark)}`);
        if (c.phase !== "closed") throw new Error(`${c.symbol} phase ${c.phase} on a Saturday`);
      }
      const strip = page.getByTestId("index-strip");
      await strip.waitFor({ timeout: WAIT });
      const items = strip.getByRole("listitem");
      if ((await items.count()) !== INDEX_SYMBOLS.length) throw new Error(`${await items.count()} index cards shown`);
      for (const [name, price, pct] of [
        ["上证指数", 3310.5, "+0.62%"], // Sina index list
        ["创业板指", 2150.3, "+1.25%"],
        ["恒生指数", 25230.5, "+0.52%"], // Sina Hong Kong index list
        ["标普500", 5832.9, "+0.37%"], // Yahoo quotes
        ["韩国综合指数", 2580.3, "-0.83%"],
      ]) {
        const card = items.filter({ hasText: name });
        const text = await card.innerText();
        const shown = text.split("\n").map((t) => t.trim()).filter(Boolean);
        if (!shown.some((t) => num(t) === price)) throw new Error(`${name} card without ${price}: ${JSON.stringify(shown)}`);
        if (!text.includes(pct)) throw new Error(`${name} card without ${pct}: ${JSON.stringify(shown)}`);
        if ((await card.locator("svg polyline").count()) !== 1) throw new Error(`${name} card without its sparkline`);
      }

      // The futures cards: the eight contracts; change against the previous
      // settlement and basis against the underlying's quote line.
      const futures = page.getByTestId("index-futures");
      await futures.waitFor({ timeout: WAIT });
      if ((await futures.getByRole("button").count()) !== 8) throw new Error(`${await futures.getByRole("button").count()} futures cards`);
      const ifCard = await futures.getByRole("button").filter({ hasText: "沪深300股指主连" }).innerText();
      for (const want of ["3920.0", "+0.51%", "基差 +7.6（+0.19%）", "持仓 201,234"]) {
        if (!ifCard.includes(want)) throw new Error(`IF0 card without ${want}: ${JSON.stringify(ifCard)}`);
      }
      const tCard = await futures.getByRole("button").filter({ hasText: "10年期国债主连" }).innerText();
      if (!tCard.includes("108.315") || !tCard.includes("+0.11%") || tCard.includes("基差")) throw new Error(`T0 card: ${JSON.stringify(tCard)}`);

      // The mini K-line of a leaf: the backend's 30 seeded closes drawn in the hover card.
      const canvas = page.locator('[data-testid="heatmap"] canvas');
      const centre = await canvas.evaluate((c, s) => c.qxLeafCentre(s), MINI);
      if (!centre) throw new Error(`no ${MINI} leaf on the map`);
      const answer = page.waitForResponse((r) => decodeURIComponent(new URL(r.url()).pathname) === `/api/v1/market/mini-kline/${MINI}`, { timeout: WAIT });
      const box = await canvas.boundingBox();
      await page.mouse.move(box.x + centre.x, box.y + centre.y);
      const mini = await (await answer).json();
      if (JSON.stringify(mini.data?.closes) !== JSON.stringify(SEEDED[MINI])) throw new Error("mini K-line closes: " + JSON.stringify(mini.data));
      const line = page.getByTestId("heatmap-hover").locator("svg polyline");
      await line.waitFor({ timeout: WAIT });
      const points = (await line.getAttribute("points")).trim().split(/\s+/).length;
      if (points !== 30) throw new Error(`the mini chart has ${points} points`);
      await shot("web-market-cards.png");
      await page.mouse.move(0, 0);
    });

    await test(`market (kr): a Korean leaf opens nothing and shows no mini chart${mocked}`, async () => {
      await page.getByRole("tab", { name: "韩国" }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="page-market"]')?.getAttribute("data-market") === "kr");
      const drawn = await page
        .waitForFunction(() => Number(document.querySelector('[data-testid="heatmap"] canvas')?.dataset.leaves) > 0, null, { timeout: WAIT })
        .then(() => true, () => false);
      if (!drawn) return { skip: "the Korean heat map has no leaves from this backend" };
      const canvas = page.locator('[data-testid="heatmap"] canvas');
      const centre = await canvas.evaluate((c) => {
        // The first KR leaf of the drawn map.
        for (let i = 0; i < 1000; i++) {
          const p = c.qxLeafCentre(`KR:${String(5930 + i).padStart(6, "0")}`);
          if (p) return p;
        }
        return null;
      });
      if (!centre) return { skip: "the Korean map has no KR leaf" };
      const box = await canvas.boundingBox();
      await page.mouse.move(box.x + centre.x, box.y + centre.y);
      const card = page.getByTestId("heatmap-hover");
      await card.waitFor({ timeout: WAIT });
      if (await card.getByText("近 30 个交易日").count()) throw new Error("a Korean leaf shows a mini chart");
      // The stored route follows the tab switch a little later on a busy machine.
      await page.waitForFunction(
        () => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data?.route?.sub === "kr",
        null,
        { timeout: WAIT },
      );
      const before = JSON.stringify((await nav())?.route);
      await page.mouse.click(box.x + centre.x, box.y + centre.y);
      await page.waitForTimeout(700);
      const after = JSON.stringify((await nav())?.route);
      if (before !== after) throw new Error(`clicking a KR leaf navigated: ${before} → ${after}`);
    });

    await test(`hiding 右栏 survives a reload and holds on every market page${mocked}`, async () => {
      await page.getByRole("tab", { name: "A股" }).click();
      await page.getByTestId("right-column").waitFor({ timeout: WAIT });
      await page.getByRole("button", { name: "右栏" }).click();
      await page.getByTestId("right-column").waitFor({ state: "detached" });
      await page.reload();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await page.locator('[data-testid="heatmap"] canvas').waitFor({ timeout: WAIT });
      await page.waitForTimeout(500);
      if (await page.getByTestId("right-column").count()) throw new Error("the right column came back after a reload");
      await page.getByRole("tab", { name: "美股" }).click();
      await page.waitForTimeout(500);
      if (await page.getByTestId("right-column").count()) throw new Error("the right column shows on the US page");
      await page.getByRole("button", { name: "右栏" }).click();
      await page.getByTestId("right-column").waitFor({ timeout: WAIT });
    });
  } finally {
    await end();
  }
  return summarise(results, "web_e2e_market");
}

runProgram("web_e2e_market", main);
