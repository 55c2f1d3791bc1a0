#!/usr/bin/env node
// End-to-end checks of the chart page in Chromium against the real backend:
// a seeded data folder (two security rows), the fake upstream serving the
// providers' recorded answers plus a longer daily history and scripted quote
// lines (web/e2e/fixtures/upstream), and the test clock inside a trading
// session (Friday 2026-10-16 10:00 China time) so live bars flow. Prints
// "web_e2e_chart: N passed, M failed, K skipped"; exits 1 on a failure.

import path from "node:path";
import {
  ARTIFACTS,
  WAIT,
  WEB,
  atLayoutSizes,
  axeFindings,
  openShellPage,
  runProgram,
  runTest,
  startSeededRun,
  summarise,
  volumeFault,
  volumePane,
} from "./harness.mjs";

const OWN = path.join(WEB, "e2e", "fixtures");
const SYMBOL = "SH:600519";
// The price of the scripted quote the upstream settles on (hq_b.txt).
const LIVE_CLOSE = 1964.8;

function barsRequests(list) {
  return list.filter((u) => u.pathname.endsWith("/api/v1/chart/bars")).map((u) => Object.fromEntries(u.searchParams));
}

async function main() {
  const { dataDir, backend, pageUrl, browser, end } = await startSeededRun("chart", {
    seed: path.join(OWN, "chart_seed.json"),
    own: [path.join(OWN, "upstream")],
    env: { QUIBEX_TEST_NOW: "2026-10-16T02:00:00Z" },
  });
  const results = [];
  let page = null;
  const requests = [];

  async function newPage() {
    const p = await openShellPage(browser, backend, dataDir, requests);
    await p.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: pageUrl }).catch(() => {});
    return p;
  }
  const bars = () => page.evaluate(() => window.__qxTest?.chart?.bars?.().map((b) => ({ t: b.timestamp, c: b.close, ind: Object.keys(b.ind ?? {}) })) ?? []);
  const waitBars = async () => {
    await page.waitForFunction(() => (window.__qxTest?.chart?.bars?.().length ?? 0) > 0, null, { timeout: WAIT });
    return bars();
  };
  const urls = () => requests.map((r) => r.url);
  const since = (n) => barsRequests(urls().slice(n));
  const waitRequest = async (n, pred, what) => {
    const end = Date.now() + WAIT;
    while (Date.now() < end) {
      const hit = since(n).find(pred);
      if (hit) return hit;
      await page.waitForTimeout(100);
    }
    throw new Error(`no bars request ${what}; saw ${JSON.stringify(since(n))}`);
  };
  const test = (name, fn) => runTest(results, name, fn, () => page);

  try {
    await test("⌘K, a code, Enter: the chart loads 500 bars with the default indicators (screenshot kept)", async () => {
      page = await newPage();
      await page.goto(pageUrl);
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      const before = requests.length;
      await page.keyboard.press("Control+k");
      const input = page.getByPlaceholder("搜索代码 / 名称 / 拼音");
      await input.waitFor({ timeout: WAIT });
      await input.fill("600519");
      await page.getByRole("option", { name: /贵州茅台/ }).first().waitFor({ timeout: WAIT });
      await page.keyboard.press("Enter");
      await page.getByTestId("chart-toolbar").waitFor({ timeout: WAIT });
      const first = await waitRequest(before, (q) => q.symbol === SYMBOL, `for ${SYMBOL}`);
      if (first.limit !== "500") throw new Error(`first request limit ${first.limit}`);
      if (first.ind !== "MA(5,10,20,60);MACD(12,26,9);VOL(5,10)") throw new Error(`first request ind ${first.ind}`);
      if (first.end) throw new Error("the first request carries end");
      const loaded = await waitBars();
      if (loaded.length < 100) throw new Error(`only ${loaded.length} bars`);
      if (!loaded.at(-1).ind.includes("MACD.DIF")) throw new Error("bars without indicator values");
      await page.mouse.move(900, 400);
      await page.waitForTimeout(800);
      await page.screenshot({ path: path.join(ARTIFACTS, "web-chart-candles.png") });
      const found = await axeFindings(page, ['[data-testid="page-chart"]', "#page-toolbar"]);
      if (found.length) throw new Error("axe findings on the chart page: " + found.join("; "));
      if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
    });

    await test("the volume pane's 均量 and axis read in 手 as the price legend's 量 does, to its decimals in 万/亿, at 1280 and 1920", async () => {
      await atLayoutSizes(page, async (width) => {
        // The legend is drawn on the canvas: its text is the chart's own formatting of the figure's value.
        const fault = volumeFault(await volumePane(page, "chart"), "手", 100);
        if (fault) throw new Error(`at ${width} ${fault}`);
      });
    });

    await test("the value axes' width worked out before the bars go in is the width the chart gives them, at 1280 and 1920", async () => {
      await atLayoutSizes(page, async (width) => {
        const got = await page.evaluate(() => window.__qxTest.chart.axisWidths());
        if (got.measured === null || got.measured !== got.shown) throw new Error(`at ${width} the measure gives ${got.measured} px, the chart ${got.shown} px`);
      });
    });

    await test("日线 → 周线 sends period=1w; 不复权 sends adjust=none; 15分 shows 不复权 with 分钟线不复权", async () => {
      let n = requests.length;
      await page.getByRole("radio", { name: "周线" }).click();
      await waitRequest(n, (q) => q.period === "1w" && q.limit === "500", "with period=1w");
      await waitBars();
      n = requests.length;
      await page.getByRole("radio", { name: "日线" }).click();
      await waitRequest(n, (q) => q.period === "1d", "back on 1d");
      n = requests.length;
      await page.getByRole("combobox", { name: "复权" }).click();
      await page.getByRole("option", { name: "不复权" }).click();
      await waitRequest(n, (q) => q.adjust === "none" && q.period === "1d", "with adjust=none");
      n = requests.length;
      await page.getByRole("radio", { name: "15分" }).click();
      await waitRequest(n, (q) => q.period === "15m" && q.adjust === "none", "with period=15m");
      const tag = page.getByTestId("no-adjust");
      await tag.waitFor();
      await tag.hover();
      await page.getByRole("tooltip").getByText("分钟线不复权").first().waitFor({ timeout: WAIT });
      await page.screenshot({ path: path.join(ARTIFACTS, "web-chart-15m.png") });
      n = requests.length;
      await page.getByRole("radio", { name: "日线" }).click();
      await waitRequest(n, (q) => q.period === "1d", "back on 1d");
      await page.getByRole("combobox", { name: "复权" }).click();
      // The rows after this one start from the 前复权 daily bars: wait until they are in.
      const back = page.waitForResponse((r) => {
        const u = new URL(r.url());
        return u.pathname.endsWith("/api/v1/chart/bars") && u.searchParams.get("period") === "1d" && u.searchParams.get("adjust") === "qfq";
      }, { timeout: WAIT });
      await page.getByRole("option", { name: "前复权" }).click();
      await (await back).finished();
      await page.waitForFunction(() => (window.__qxTest?.chart?.bars?.().length ?? 0) > 100, null, { timeout: WAIT });
    });

    await test("指标 › RSI fetches only RSI for the loaded bars (limit = loaded, end = last + 1), no reload", async () => {
      const loaded = await bars();
      const n = requests.length;
      await page.getByRole("button", { name: "指标", exact: true }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("button", { name: /^RSI/ }).click();
      const q = await waitRequest(n, (x) => x.ind === "RSI(6,12,24)", "for RSI alone");
      if (q.limit !== String(loaded.length)) throw new Error(`limit ${q.limit}, loaded ${loaded.length}`);
      if (q.end !== String(loaded.at(-1).t + 1)) throw new Error(`end ${q.end}, last ${loaded.at(-1).t}`);
      await page.waitForFunction(() => window.__qxTest?.chart?.bars?.().at(-1)?.ind?.["RSI.RSI6"] !== undefined, null, { timeout: WAIT });
      await page.waitForTimeout(500);
      const reloads = since(n).filter((x) => x.limit === "500");
      if (reloads.length) throw new Error("the chart reloaded: " + JSON.stringify(reloads));
      // Bad entries are reported under the field.
      const field = dialog.getByRole("textbox", { name: "指标参数" }).first();
      for (const [text, message] of [["MA;RSI", "一行只能写一个指标"], ["FOO", "未知指标：FOO"]]) {
        await field.fill(text);
        await field.press("Enter");
        await dialog.getByRole("alert").getByText(message).waitFor({ timeout: WAIT });
      }
      await page.keyboard.press("Escape");
    });

    await test("a changed quote replaces the last candle without moving the view", async () => {
      const before = await bars();
      const range = await page.evaluate(() => window.__qxTest.chart.range());
      await page.waitForFunction(
        (want) => Math.abs((window.__qxTest?.chart?.bars?.().at(-1)?.close ?? 0) - want) < 0.01,
        LIVE_CLOSE,
        { timeout: 90_000 },
      );
      const after = await bars();
      if (after.length !== before.length) throw new Error(`bar count ${before.length} → ${after.length}`);
      if (after.at(-1).t !== before.at(-1).t) throw new Error("the live bar did not replace the last one");
      const now = await page.evaluate(() => window.__qxTest.chart.range());
      if (now.from !== range.from || now.to !== range.to) throw new Error(`the view moved: ${JSON.stringify(range)} → ${JSON.stringify(now)}`);
      await page.screenshot({ path: path.join(ARTIFACTS, "web-chart-live.png") });
    });

    await test("一键分析 › 布林带 draws its overlays and adds BOLL; unchecking removes both", async () => {
      const n = requests.length;
      await page.getByRole("button", { name: "一键分析", exact: true }).click();
      const panel = page.getByTestId("analysis-panel");
      await panel.waitFor();
      await panel.getByRole("checkbox", { name: "布林带" }).click();
      await waitRequest(n, (q) => q.ind === "BOLL(20,2)", "for BOLL alone");
      await page.waitForFunction(() => window.__qxTest?.chart?.overlays?.().some((o) => o.groupId === "analysis:boll"), null, { timeout: WAIT });
      await page.screenshot({ path: path.join(ARTIFACTS, "web-chart-analysis.png") });
      await panel.getByRole("checkbox", { name: "布林带" }).click();
      await page.waitForFunction(() => !window.__qxTest?.chart?.overlays?.().some((o) => o.groupId === "analysis:boll"), null, { timeout: WAIT });
      await page.getByRole("button", { name: "一键分析", exact: true }).click();
    });

    await test("a 水平线 is saved by one PUT about 1 s later and is back after reload", async () => {
      const n = requests.length;
      await page.getByRole("button", { name: "水平线", exact: true }).click();
      const box = await page.getByTestId("kline-chart").boundingBox();
      // The drawing is saved a second after the last change to it.
      const saving = page.waitForResponse((r) => r.request().method() === "PUT" && new URL(r.url()).pathname.includes("/chart/drawings/"), { timeout: WAIT });
      await page.mouse.click(box.x + box.width / 2, box.y + box.height * 0.3);
      await page.keyboard.press("Escape");
      await (await saving).finished();
      const puts = requests.slice(n).filter((r) => r.method === "PUT" && r.url.pathname.includes("/chart/drawings/"));
      if (puts.length !== 1) throw new Error(`${puts.length} PUTs`);
      const saved = await backend.api("GET", `/chart/drawings/${SYMBOL}`);
      const drawings = saved.json?.data?.drawings ?? [];
      if (drawings.length !== 1 || drawings[0].name !== "horizontalStraightLine" || drawings[0].points.length !== 1) {
        throw new Error("saved: " + JSON.stringify(saved.json));
      }
      await page.reload();
      await waitBars();
      await page.waitForFunction(
        (id) => window.__qxTest?.chart?.overlays?.().some((o) => o.groupId === "user" && o.id === id),
        drawings[0].id,
        { timeout: WAIT },
      );
    });

    const layoutButton = () => page.getByRole("button", { name: /^布局：/ });
    const layoutMenu = async (item) => {
      await layoutButton().click();
      // A layout's item also reads "默认" when it is the default one.
      await page.getByRole("menuitem", { name: new RegExp(`^${item}`) }).click();
    };
    const storedLayouts = async () => (await backend.api("GET", "/chart/layouts")).json?.data ?? [];

    await test("布局: 另存为 saves the changed choices, switching asks before dropping changes, 设为默认 applies it after reload", async () => {
      await layoutButton().filter({ hasText: "布局：默认" }).waitFor({ timeout: WAIT });
      let n = requests.length;
      await page.getByRole("radio", { name: "周线" }).click();
      await waitRequest(n, (q) => q.period === "1w" && q.limit === "500", "with period=1w");
      await layoutButton().getByLabel("未保存").waitFor();
      await layoutMenu("另存为…");
      const name = page.getByRole("dialog").getByRole("textbox", { name: "新布局名称" });
      await name.fill("周线看盘");
      await page.getByRole("dialog").getByRole("button", { name: "确定" }).click();
      await layoutButton().filter({ hasText: "布局：周线看盘" }).waitFor({ timeout: WAIT });
      if (await layoutButton().getByLabel("未保存").count()) throw new Error("the saved layout still reads as changed");
      const made = (await storedLayouts()).find((l) => l.name === "周线看盘");
      if (made?.layout?.period !== "1w" || made.is_default) throw new Error("stored: " + JSON.stringify(made));

      // Back to 默认: nothing unsaved, so no question; its daily period comes back.
      n = requests.length;
      await layoutMenu("默认");
      await waitRequest(n, (q) => q.period === "1d" && q.limit === "500", "with the default layout's period=1d");
      await layoutButton().filter({ hasText: "布局：默认" }).waitFor();

      // A change, then a switch: the question; 取消 keeps the change, 切换 drops it.
      await page.getByRole("radio", { name: "月线" }).click();
      await layoutButton().getByLabel("未保存").waitFor();
      await layoutMenu("周线看盘");
      const ask = page.getByRole("alertdialog");
      await ask.getByText("当前布局有未保存的修改，切换后会丢失。").waitFor({ timeout: WAIT });
      await ask.getByRole("button", { name: "取消" }).click();
      await layoutButton().filter({ hasText: "布局：默认" }).waitFor();
      if ((await page.getByRole("radio", { name: "月线" }).getAttribute("aria-checked")) !== "true") throw new Error("取消 dropped the change");
      n = requests.length;
      await layoutMenu("周线看盘");
      await page.getByRole("alertdialog").getByRole("button", { name: "切换" }).click();
      await waitRequest(n, (q) => q.period === "1w" && q.limit === "500", "with the chosen layout's period=1w");
      await layoutButton().filter({ hasText: "布局：周线看盘" }).waitFor();

      // 设为默认: stored as the only default, and chosen when the page starts again.
      await layoutMenu("设为默认");
      const deadline = Date.now() + WAIT;
      let list = await storedLayouts();
      while (!list.find((l) => l.name === "周线看盘")?.is_default && Date.now() < deadline) {
        await page.waitForTimeout(200);
        list = await storedLayouts();
      }
      if (list.filter((l) => l.is_default).map((l) => l.name).join() !== "周线看盘") throw new Error("defaults: " + JSON.stringify(list));
      n = requests.length;
      await page.reload();
      await layoutButton().filter({ hasText: "布局：周线看盘" }).waitFor({ timeout: WAIT });
      await waitRequest(n, (q) => q.period === "1w", "with the default layout's period after reload");
      await page.screenshot({ path: path.join(ARTIFACTS, "web-chart-layouts.png") });

      // Leave 默认 as the default for what follows.
      await layoutMenu("默认");
      await layoutButton().filter({ hasText: "布局：默认" }).waitFor();
      await layoutMenu("设为默认");
      const until = Date.now() + WAIT;
      while (!(await storedLayouts()).find((l) => l.name === "默认")?.is_default) {
        if (Date.now() > until) throw new Error("默认 was not stored as the default again");
        await page.waitForTimeout(200);
      }
    });

    await test("对比: adding 上证指数 asks /chart/compare and draws it as percent from the first visible bar", async () => {
      await page.waitForFunction(() => (window.__qxTest?.chart?.bars?.().length ?? 0) > 0, null, { timeout: WAIT });
      const n = requests.length;
      await page.getByRole("button", { name: /^对比/ }).click();
      await page.getByRole("button", { name: "添加对比证券" }).click();
      await page.getByPlaceholder("添加对比证券").fill("000001");
      await page.getByRole("button", { name: /上证指数/ }).click();
      const deadline = Date.now() + WAIT;
      let asked = null;
      while (!asked && Date.now() < deadline) {
        asked = requests.slice(n).find((r) => r.url.pathname.endsWith("/api/v1/chart/compare"));
        if (!asked) await page.waitForTimeout(100);
      }
      if (!asked) throw new Error("no /chart/compare request");
      const q = Object.fromEntries(asked.url.searchParams);
      if (q.base !== SYMBOL || q.symbols !== "SH:000001" || q.period !== "1d") throw new Error("compare request " + JSON.stringify(q));
      await page.getByRole("button", { name: "对比（1）" }).waitFor({ timeout: WAIT });
      const drawn = await page.waitForFunction(
        () => {
          const ind = window.__qxTest?.chart?.chart?.getIndicators({ name: "QX_COMPARE" })?.[0];
          const rows = ind?.result ?? [];
          const titles = (ind?.figures ?? []).map((f) => f.title);
          const last = rows.at(-1);
          return ind && titles.some((t) => t.startsWith("上证指数")) && typeof last?.s1 === "number" ? { titles, last } : null;
        },
        null,
        { timeout: WAIT },
      );
      const { last } = await drawn.jsonValue();
      if (!Number.isFinite(last.s0) || !Number.isFinite(last.s1)) throw new Error("compare values " + JSON.stringify(last));
      await page.keyboard.press("Escape");
      await page.mouse.move(900, 400);
      await page.waitForTimeout(500);
      await page.screenshot({ path: path.join(ARTIFACTS, "web-chart-compare.png") });
      if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
    });
  } finally {
    await end();
  }
  return summarise(results, "web_e2e_chart");
}

runProgram("web_e2e_chart", main);
