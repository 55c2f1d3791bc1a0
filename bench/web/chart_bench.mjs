#!/usr/bin/env node
// Chart timings in headless Chromium against the built interface, chart
// 1400 × 800 with MA, VOL and MACD:
//   - first paint of 5,000 bars: from the 图表 tab click (first chart after
//     load) and from a symbol switch (warm) until the candles are drawn;
//   - the 图表 tab click itself as the browser measures it (Event Timing: the
//     interaction until its frame is painted, target ≤ 100 ms), first after
//     load and again from the stock page with the watchlist beside it, with
//     the long animation frames of the chart's drawing after it;
//   - on 250,000 bars: frame times while panning, while panning at the widest
//     zoom, and from a live bar's arrival to its painted frame.
// The bars route is answered here with synthetic bars (indicator values
// included, as the backend sends them), so the figures are the interface's
// own. Run on two cores like CI:
//   taskset -c 0,1 node bench/web/chart_bench.mjs
// Needs QUIBEX_BACKEND (quibex-backend) and QUIBEX_WEB_DIST (a built web-dist-e2e,
// which has the test hooks).

import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { BRIDGE_INIT, Backend, WAIT, children, launchBrowser, openRoute, startPreview, stopChild } from "../../web/e2e/harness.mjs";
import { describeWindow, perfMark, perfSince, watchPerf } from "./perf.mjs";

const TARGETS = { firstWarm: 250, firstCold: 600, panP50: 17, panP95: 33, wideP50: 33, liveP95: 50 };

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const verdict = (v, target) => (v <= target ? "ok" : "MISS");

/** A bars answer of n daily bars ending now, with the default indicators' keys. */
function barsAnswer(n, symbol, base) {
  const day = 86_400_000;
  const end = Date.UTC(2026, 9, 16);
  const bars = [];
  const ind = {};
  const keys = ["MA.MA5", "MA.MA10", "MA.MA20", "MA.MA60", "MACD.DIF", "MACD.DEA", "MACD.MACD", "VOL.VOL", "VOL.MAVOL1", "VOL.MAVOL2"];
  for (const k of keys) ind[k] = new Array(n);
  let p = base;
  for (let i = 0; i < n; i++) {
    const o = p;
    const c = o * (1 + Math.sin(i * 0.37) * 0.02);
    const v = 1e6 + (i % 97) * 1e4;
    bars.push({ timestamp: end - (n - 1 - i) * day, open: o, high: Math.max(o, c) * 1.01, low: Math.min(o, c) * 0.99, close: c, volume: v, turnover: v * c, turnover_pct: 0.5 });
    ind["MA.MA5"][i] = c * 0.99;
    ind["MA.MA10"][i] = c * 0.98;
    ind["MA.MA20"][i] = c * 0.97;
    ind["MA.MA60"][i] = c * 0.95;
    ind["MACD.DIF"][i] = Math.sin(i * 0.05);
    ind["MACD.DEA"][i] = Math.sin(i * 0.05 - 0.2);
    ind["MACD.MACD"][i] = Math.sin(i * 0.05) - Math.sin(i * 0.05 - 0.2);
    ind["VOL.VOL"][i] = v;
    ind["VOL.MAVOL1"][i] = v;
    ind["VOL.MAVOL2"][i] = v;
    p = c;
  }
  return JSON.stringify({
    data: { symbol, name: symbol, period: "1d", adjust: "qfq", timezone: "UTC", price_precision: 2, volume_precision: 0, bars, ind, has_more: false, live: false },
    meta: { stale: false, source: "db" },
  });
}

async function main() {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "quibex-chart-bench-"));
  const backend = new Backend(path.join(tmp, "data"));
  await backend.start();
  const { pageUrl, vite } = await startPreview();
  const browser = await launchBrowser();
  const sizes = { "SH:600000": [5000, 100], "SH:600004": [5000, 200], "SH:600006": [250_000, 300] };
  try {
    // 1400 × 800 for the chart column: the page around it takes the rest.
    const context = await browser.newContext({ viewport: { width: 1400 + 36 + 260, height: 800 + 40 + 34 + 24 + 24 }, deviceScaleFactor: 1, locale: "zh-CN" });
    const page = await context.newPage();
    await page.exposeFunction("__qxBridge", async (cmd) => (cmd === "backend_info" ? { value: { port: backend.port, token: backend.token } } : { error: "unknown" }));
    await page.addInitScript(BRIDGE_INIT);
    // The answers are made in the page: a 250,000-bar body is too big to hand over through the browser protocol.
    // Each body is made once, as bytes, the 5,000-bar ones while the page loads, so that making them is no
    // part of a measured frame: the page's own work starts where a real answer's bytes arrive.
    await page.addInitScript(
      ([src, table]) => {
        const make = new Function(`return (${src})`)();
        const bodies = new Map();
        const body = (sym) => {
          if (!bodies.has(sym)) bodies.set(sym, new TextEncoder().encode(make(...table[sym])));
          return bodies.get(sym);
        };
        for (const [sym, [n]] of Object.entries(table)) if (n <= 5000) body(sym);
        const real = window.fetch.bind(window);
        window.fetch = (input, init) => {
          const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
          if (url.pathname.endsWith("/api/v1/chart/bars")) {
            const sym = url.searchParams.get("symbol");
            const bytes = body(sym in table ? sym : "SH:600000");
            // The answer comes in a task of its own, as the backend's would, with its length.
            const headers = { "Content-Type": "application/json", "Content-Length": String(bytes.length) };
            return new Promise((resolve) => setTimeout(() => resolve(new Response(bytes, { status: 200, headers })), 20));
          }
          return real(input, init);
        };
      },
      [barsAnswer.toString(), Object.fromEntries(Object.entries(sizes).map(([s, [n, base]]) => [s, [n, s, base]]))],
    );
    await page.route(/\/api\/v1\/securities\//, (route) => {
      const sym = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop());
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ data: { symbol: sym, name: sym, market: "cn", type: "stock", exchange: "SH", price_precision: 2, currency: "CNY" }, meta: { stale: false } }) });
    });
    await page.goto(pageUrl);
    await openRoute(page, { tab: "market", sub: "cn" }, { symbol: "SH:600000", lastSub: {} });
    // The catalogue is fetched once; wait so the first chart measures drawing, not the catalogue.
    await page.waitForTimeout(1000);

    // Resolves on the frame after the chart holds the symbol's bars (told apart by the first open).
    const painted = (sym) =>
      page.evaluate(
        ([n, open]) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            const tick = () => {
              const list = window.__qxTest?.chart?.bars?.() ?? [];
              if (list.length === n && list[0].open === open) requestAnimationFrame(() => resolve(performance.now() - t0));
              else requestAnimationFrame(tick);
            };
            tick();
          }),
        sizes[sym],
      );
    await watchPerf(page);
    const nav = page.getByRole("navigation", { name: "主导航" });
    let mark = await perfMark(page);
    const t0 = Date.now();
    await nav.getByText("图表").click();
    await painted("SH:600000");
    const cold = Date.now() - t0;
    const coldClick = await perfSince(page, mark);
    // The same click from the stock page, the watchlist beside it (the page's chunk in, the library warm).
    await nav.getByText("个股").click();
    await page.getByTestId("watchlist-panel").waitFor({ timeout: WAIT });
    await page.waitForTimeout(1000);
    mark = await perfMark(page);
    await nav.getByText("图表").click();
    await painted("SH:600000");
    const fromStock = await perfSince(page, mark);
    const warm = [];
    for (const sym of ["SH:600004", "SH:600000", "SH:600004", "SH:600000", "SH:600004"]) {
      await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
      const start = Date.now();
      await page.evaluate((s) => window.__qxTest.setSymbol(s), sym);
      await painted(sym);
      warm.push(Date.now() - start);
    }

    console.log(`first chart after load, 5,000 bars (ms): ${cold} (target ≤ ${TARGETS.firstCold}) ${verdict(cold, TARGETS.firstCold)}`);
    console.log(`warm first paint p50, 5,000 bars (ms): ${pct(warm, 50)} (target ≤ ${TARGETS.firstWarm}) ${verdict(pct(warm, 50), TARGETS.firstWarm)}`);
    console.log(describeWindow("图表 tab click, first chart after load (5,000 bars)", coldClick));
    console.log(describeWindow("图表 tab click from the stock page with the watchlist (5,000 bars)", fromStock));
    page.on("crash", () => console.log("the page crashed"));
    // 250,000 bars.
    const start = Date.now();
    await page.evaluate((s) => window.__qxTest.setSymbol(s), "SH:600006");
    await painted("SH:600006");
    const bigLoad = Date.now() - start;
    const frames = (mode) =>
      page.evaluate(
        (m) =>
          new Promise((resolve) => {
            const chart = window.__qxTest.chart.chart;
            if (m === "wide") chart.setBarSpace(1);
            const times = [];
            let last = performance.now();
            let i = 0;
            const step = () => {
              const now = performance.now();
              if (i > 0) times.push(now - last);
              last = now;
              if (i++ >= 120) return resolve(times);
              chart.scrollByDistance(i % 60 < 30 ? 40 : -40);
              requestAnimationFrame(step);
            };
            requestAnimationFrame(step);
          }),
        mode,
      );
    const pan = await frames("pan");
    const wide = await frames("wide");
    await page.evaluate(() => window.__qxTest.chart.chart.setBarSpace(8));
    const live = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const c = window.__qxTest.chart;
          const times = [];
          let n = 0;
          const one = () => {
            const list = c.bars();
            const lastBar = list[list.length - 1];
            const bar = { ...lastBar, close: lastBar.close * (1 + (n % 2 ? 0.001 : -0.001)), ind: { ...lastBar.ind } };
            const t0 = performance.now();
            c.pushBar(bar);
            requestAnimationFrame(() => {
              times.push(performance.now() - t0);
              if (++n < 60) setTimeout(one, 20);
              else resolve(times);
            });
          };
          one();
        }),
    );
    const rows = [
      ["250,000 bars: pan p50 (ms/frame)", pct(pan, 50), TARGETS.panP50],
      ["250,000 bars: pan p95 (ms/frame)", pct(pan, 95), TARGETS.panP95],
      ["250,000 bars: widest zoom pan p50 (ms/frame)", pct(wide, 50), TARGETS.wideP50],
      ["250,000 bars: live bar painted p95 (ms)", pct(live, 95), TARGETS.liveP95],
    ];
    for (const [name, v, target] of rows) console.log(`${name}: ${v.toFixed(1)} (target ≤ ${target}) ${verdict(v, target)}`);
    console.log(`250,000 bars: load and first paint (ms): ${bigLoad} (no target)`);
  } finally {
    await browser.close().catch(() => {});
    await backend.stop().catch(() => {});
    await stopChild(vite);
    for (const c of children) c.kill("SIGKILL");
    rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack ?? e);
  for (const c of children) c.kill("SIGKILL");
  process.exit(1);
});
