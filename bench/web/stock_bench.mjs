#!/usr/bin/env node
// Stock page timings in headless Chromium against the real backend over the
// stock checks' seeded folder and fake upstream (web/e2e/stock-seed.mjs):
//   - tab switch: from the 个股 tab click (chart page before, backend caches
//     warmed by an earlier visit, a fresh page so the interface asks again)
//     until the header, the overview's candles and the summary are painted;
//   - sub-tab switch: from the sub-tab click until its first content shows;
//   - the chips chart (150 bins beside 120 candles): one full redraw of its
//     option, timed in the page (60 of them after a warm-up draw).
// Run on two cores like CI:
//   taskset -c 0,1 node bench/web/stock_bench.mjs
// Needs QUIBEX_BACKEND (quibex-backend with fake-upstream and quibex-dev-seed
// beside it) and QUIBEX_WEB_DIST (a built web-dist-e2e, which has the test hooks).

import os from "node:os";
import { WAIT, children, openRoute, openShellPage, startSeededRun } from "../../web/e2e/harness.mjs";
import { SESSION_NOW, STOCK_UPSTREAM, writeStockSeed } from "../../web/e2e/stock-seed.mjs";

const TARGETS = { tabSwitch: 1200, subSwitch: 300, chipsDraw: 50 };
const SYMBOLS = ["SH:600519", "SH:510050", "SZ:159915", "SH:000001", "HK:00700"];
// The sub-tabs every stock shows, with what counts as its first content.
// The sub-tabs with data behind them; the first content is the view's first
// panel holding something other than its loading placeholder.
const SUBS = [
  ["技术指标", "indicators"],
  ["历史成本", "chips"],
  ["资金", "flows"],
  ["基本面", "fundamentals"],
  ["消息与热度", "news"],
];
const firstContent = (sub) => {
  const view = document.querySelector(`[data-testid="stock-sub-${sub}"]`);
  const panel = view?.querySelector("section > div") ?? view?.firstElementChild;
  return !!panel && !panel.querySelector('[data-slot="skeleton"]') && panel.textContent.trim().length > 0;
};

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const verdict = (v, target) => (v <= target ? "ok" : "MISS");

/** Clicks the element in the page and resolves on the frame after `ready()` first holds: ms. */
function clickUntil(page, clickSel, text, readyFn, arg) {
  return page.evaluate(
    ([sel, label, src, a, wait]) =>
      new Promise((resolve, reject) => {
        const ready = new Function(`return (${src})`)();
        const target = Array.from(document.querySelectorAll(sel)).find((e) => e.textContent.trim() === label);
        if (!target) return reject(new Error(`nothing to click: ${label}`));
        const t0 = performance.now();
        target.click();
        const tick = () => {
          if (performance.now() - t0 > wait) {
            const h = document.querySelector('[data-testid="stock-header"]')?.textContent?.slice(0, 30);
            const v = document.querySelector('[data-testid^="stock-sub-"]')?.getAttribute("data-testid");
            return reject(new Error(`${label}: not ready after ${wait / 1000} s (header ${h}, view ${v})`));
          }
          if (ready(a)) requestAnimationFrame(() => resolve(performance.now() - t0));
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    [clickSel, text, readyFn.toString(), arg, WAIT],
  );
}

const stockPainted = (symbol) => {
  const header = document.querySelector('[data-testid="stock-header"]');
  const bars = window.__qxTest?.["stock-overview"]?.bars?.() ?? [];
  const summary = document.querySelector('[data-testid="stock-summary"]');
  return !!header && header.textContent.includes(symbol.split(":")[1]) && bars.length > 0 && !!summary;
};

async function main() {
  const run = await startSeededRun("stock-bench", { seed: writeStockSeed, own: STOCK_UPSTREAM, env: { QUIBEX_TEST_NOW: SESSION_NOW } });
  const { backend, browser, dataDir, pageUrl } = run;
  try {
    const page = await openShellPage(browser, backend, dataDir);
    const start = async (symbol) => {
      await openRoute(page, { tab: "chart", sub: null }, { symbol, lastSub: { stock: "overview" } });
      await page.waitForFunction(() => (window.__qxTest?.chart?.bars?.().length ?? 0) > 0, null, { timeout: WAIT });
    };
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    // Warm the backend's caches: every symbol's stock page and sub-tabs once.
    for (const symbol of SYMBOLS) {
      await start(symbol);
      await clickUntil(page, 'nav[aria-label="主导航"] *', "个股", stockPainted, symbol);
      for (const [label, id] of SUBS) {
        const off = await page.getByTestId("sub-tab-bar").getByRole("tab", { name: label, exact: true }).getAttribute("aria-disabled");
        if (off === "true") continue;
        await clickUntil(page, '[data-testid="sub-tab-bar"] [role="tab"]', label, firstContent, id);
      }
    }

    // Measured: a fresh page per symbol (nothing cached in the interface).
    const tab = [];
    const sub = [];
    const bySub = {};
    for (let round = 0; round < 2; round++) {
      for (const symbol of SYMBOLS) {
        await start(symbol);
        await page.waitForTimeout(300);
        tab.push(await clickUntil(page, 'nav[aria-label="主导航"] *', "个股", stockPainted, symbol));
        for (const [label, id] of SUBS) {
          const off = await page.getByTestId("sub-tab-bar").getByRole("tab", { name: label, exact: true }).getAttribute("aria-disabled");
          if (off === "true") continue;
          await page.waitForTimeout(200);
          const ms = await clickUntil(page, '[data-testid="sub-tab-bar"] [role="tab"]', label, firstContent, id);
          sub.push(ms);
          (bySub[label] ??= []).push(ms);
        }
      }
    }

    // The A-share's chips chart: redraw its whole option 60 times after one
    // draw that is not counted. With 30 draws p95 was the second-slowest one,
    // and on the two shared cores one build's p95 swung from 26 to 82 ms between
    // runs: a scavenge or a lost time slice lands in one or two draws. The
    // first draw after the page idled also pays the page's pending style work.
    await start("SH:600519");
    await clickUntil(page, 'nav[aria-label="主导航"] *', "个股", stockPainted, "SH:600519");
    await clickUntil(page, '[data-testid="sub-tab-bar"] [role="tab"]', "历史成本", firstContent, "chips");
    await page.waitForFunction(() => {
      const c = document.querySelector('[data-testid="combined-chart"]')?.qxChart?.();
      return (c?.getOption()?.series?.find((s) => s.id === "bins")?.data?.length ?? 0) > 0;
    }, null, { timeout: WAIT });
    await page.waitForTimeout(500);
    const draw = await page.evaluate(() => {
      const chart = document.querySelector('[data-testid="combined-chart"]').qxChart();
      const option = chart.getOption();
      // One candle per date on the candles' axis, one item per bin segment in
      // the bins' series.
      const candles = option.xAxis[0].data.length;
      const segs = option.series.find((s) => s.id === "bins").data.length;
      const times = [];
      for (let i = 0; i <= 60; i++) {
        const t0 = performance.now();
        chart.setOption(option, { notMerge: true });
        chart.getZr().refreshImmediately();
        if (i > 0) times.push(performance.now() - t0);
      }
      return { candles, segs, times };
    });

    const load = os.loadavg().map((v) => v.toFixed(1)).join(", ");
    console.log(`machine load (1, 5, 15 min): ${load}; cores: ${os.cpus().length}`);
    console.log(`tab switch to header + chart + summary painted, warm backend (ms): p50 ${pct(tab, 50).toFixed(0)}, max ${Math.max(...tab).toFixed(0)} over ${tab.length} (target ≤ ${TARGETS.tabSwitch}) ${verdict(Math.max(...tab), TARGETS.tabSwitch)}`);
    console.log(`sub-tab switch to first content (ms): p50 ${pct(sub, 50).toFixed(0)}, p95 ${pct(sub, 95).toFixed(0)} over ${sub.length} (target ≤ ${TARGETS.subSwitch}) ${verdict(pct(sub, 95), TARGETS.subSwitch)}`);
    console.log(`  per sub-tab p50 (ms): ${Object.entries(bySub).map(([k, v]) => `${k} ${pct(v, 50).toFixed(0)}`).join(", ")}`);
    console.log(`chips chart drawn, ${draw.segs} bin segments × ${draw.candles} candles (ms): p50 ${pct(draw.times, 50).toFixed(1)}, p95 ${pct(draw.times, 95).toFixed(1)} over ${draw.times.length} (target ≤ ${TARGETS.chipsDraw}) ${verdict(pct(draw.times, 95), TARGETS.chipsDraw)}`);
  } finally {
    await run.end();
  }
}

main().catch((e) => {
  console.error(e.stack ?? e);
  for (const c of children) c.kill("SIGKILL");
  process.exit(1);
});
