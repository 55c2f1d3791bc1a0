#!/usr/bin/env node
// Screener timings in headless Chromium against the built interface:
//   - 运行 on a custom screen as the browser measures it: the click's
//     interaction and the animation frames until its 5,500 rows are shown
//     (none may pass 50 ms);
//   - the results table of a custom screen with 5,500 rows and six metric
//     columns scrolled top to bottom (200 px a frame): frame intervals and
//     long tasks (none may pass 50 ms);
//   - a column sort from the click to the painted frame;
//   - every built chunk, raw and gzip, against the screener chunk's budget and
//     the single module the interface shipped as before it was split.
// The run answer is served inside the page (the real backend answers the
// rest), so the figures are the interface's own. Run on two cores like CI:
//   taskset -c 0,1 node bench/web/screener_bench.mjs
// Needs QUIBEX_BACKEND (quibex-backend) and QUIBEX_WEB_DIST (a built web-dist).

import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { BRIDGE_INIT, Backend, DIST, WAIT, children, launchBrowser, startPreview, stopChild } from "../../web/e2e/harness.mjs";
import { describeWindow, perfMark, perfSince, watchPerf, wheelOver } from "./perf.mjs";

const ROWS = 5500;
const METRICS = ["amount", "pe_ttm", "pb", "turnover_pct", "ret_20d_pct", "vol_ratio_20"];
const TARGET_FRAME_MS = 16.7;
const TARGET_LONG_TASK_MS = 50;
const TARGET_SORT_MS = 50;
const SCREENER_RAW = 300 * 1024;
const SCREENER_GZIP = 95 * 1024;
// The interface's one module before every page became its own chunk.
const SINGLE_MODULE_RAW = 1764.71 * 1000;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const verdict = (ok) => (ok ? "ok" : "MISS");
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

function answer() {
  const rows = Array.from({ length: ROWS }, (_, i) => ({
    symbol: `SZ:${String(300000 + i).padStart(6, "0")}`,
    name: `测试股票${i}`,
    score: (i * 37) % 100,
    reasons: [`成交额 ${(i % 90) + 5}.00亿（≥ 5.00亿）`, `市盈率 ${(i % 40) + 5} 倍`],
    metrics: Object.fromEntries(METRICS.map((k, j) => [k, ((i * (j + 3)) % 997) * (k === "amount" ? 1e7 : 0.1)])),
    close: 10 + (i % 300) / 7,
    change_pct: ((i % 21) - 10) / 2,
    total_mv: 1e9 * ((i % 500) + 1),
    industry: ["银行", "食品饮料", "电力设备", "医药生物"][i % 4],
  }));
  return { data: { screen_id: null, date: "2026-10-15", universe: "all", total_universe: 5600, rows, columns: METRICS }, meta: { stale: false } };
}

function chunks() {
  const dir = path.join(DIST, "assets");
  const entry = /src="\.\/assets\/([^"]+\.js)"/.exec(readFileSync(path.join(DIST, "index.html"), "utf8"))?.[1];
  return readdirSync(dir)
    .filter((f) => /\.(js|css)$/.test(f))
    .map((f) => {
      const b = readFileSync(path.join(dir, f));
      return { name: f, raw: b.length, gz: gzipSync(b, { level: 9 }).length, entry: f === entry };
    })
    .sort((a, b) => b.raw - a.raw);
}

async function main() {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "quibex-screener-bench-"));
  const backend = new Backend(path.join(tmp, "data"));
  await backend.start();
  const { pageUrl, vite } = await startPreview();
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1, locale: "zh-CN" });
    const page = await context.newPage();
    await page.exposeFunction("__qxBridge", async (cmd) =>
      cmd === "backend_info" ? { value: { port: backend.port, token: backend.token } } : { error: "unknown" },
    );
    await page.addInitScript(BRIDGE_INIT);
    // The run's answer (1.9 MB) is handed over as bytes inside the page, made
    // before the click: through the browser protocol the inspector decoded it a
    // second time on the page's thread, which no user's page does.
    await page.addInitScript((body) => {
      const bytes = new TextEncoder().encode(body);
      const real = window.fetch.bind(window);
      window.fetch = (input, init) => {
        const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
        // A real answer comes some time after the click, in a task of its own.
        if (url.pathname.endsWith("/api/v1/screener/run"))
          return new Promise((resolve) => setTimeout(() => resolve(new Response(bytes, { status: 200, headers: { "Content-Type": "application/json", "Content-Length": String(bytes.length) } })), 100));
        return real(input, init);
      };
    }, JSON.stringify(answer()));
    await page.addInitScript(() => {
      window.__qxLongTasks = [];
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__qxLongTasks.push(e.duration))).observe({ entryTypes: ["longtask"] });
    });
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
    await page.getByRole("navigation", { name: "主导航" }).getByText("找股").click();
    await page.getByTestId("sub-tab-bar").getByRole("tab", { name: "策略选股" }).click();
    await page.getByRole("tab", { name: "自定义条件" }).click();
    const runButton = page.getByRole("button", { name: "运行", exact: true });
    await runButton.waitFor({ timeout: WAIT });
    await page.waitForTimeout(1000);
    await watchPerf(page);
    const runMark = await perfMark(page);
    await runButton.click();
    await page.getByTestId("screen-results").getByRole("row").nth(1).waitFor({ timeout: WAIT });
    // The rows kept ready beyond the window's edges come in the frames after.
    await page.waitForTimeout(300);
    const arrived = await perfSince(page, runMark);
    await page.mouse.move(0, 0);
    await page.waitForTimeout(1000);

    await page.evaluate(() => (window.__qxLongTasks = []));
    const frames = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const el = document.querySelector('[data-testid="screen-results"] [role="grid"]');
          el.scrollTop = 0;
          const out = [];
          let last = performance.now();
          const step = (t) => {
            out.push(t - last);
            last = t;
            el.scrollTop += 200;
            if (el.scrollTop + el.clientHeight < el.scrollHeight - 1) requestAnimationFrame(step);
            else resolve(out.slice(2));
          };
          requestAnimationFrame(step);
        }),
    );
    const scrollLong = await page.evaluate(() => window.__qxLongTasks);
    // The same rows under real wheel input, one notch a frame, the pointer over them.
    await page.evaluate(() => { document.querySelector('[data-testid="screen-results"] [role="grid"]').scrollTop = 0; });
    const wheelMark = await perfMark(page);
    await wheelOver(page, page.locator('[data-testid="screen-results"] [role="grid"]'), 80, 400);
    const wheeled = await perfSince(page, wheelMark);
    await page.mouse.move(0, 0);

    const sorts = [];
    for (let i = 0; i < 6; i++) {
      const header = ["总市值", "涨跌幅", "收盘价"][i % 3];
      sorts.push(
        await page.evaluate(
          (name) =>
            new Promise((resolve) => {
              const h = Array.from(document.querySelectorAll('[data-testid="screen-results"] [role="columnheader"]')).find((e) => e.textContent.trim() === name);
              const t0 = performance.now();
              h.click();
              requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
            }),
          header,
        ),
      );
      await page.waitForTimeout(200);
    }

    const p95f = pct(frames, 95);
    const maxLong = Math.max(0, ...scrollLong);
    const p95s = pct(sorts, 95);
    console.log(
      `screener: ${ROWS} rows × ${METRICS.length} metric columns scrolled top to bottom, ${frames.length} frames, p50 ${pct(frames, 50).toFixed(1)} ms, p95 ${p95f.toFixed(1)} ms (target ≤ ${TARGET_FRAME_MS}) ${verdict(p95f <= TARGET_FRAME_MS + 0.5)}`,
    );
    console.log(describeWindow(`screener: 运行 until its ${ROWS} rows are shown`, arrived));
    console.log(describeWindow(`screener: wheel scroll over ${ROWS} rows`, wheeled, { interactions: false }));
    console.log(`screener: long tasks while scrolling: ${scrollLong.length}, longest ${maxLong.toFixed(0)} ms (target none over ${TARGET_LONG_TASK_MS}) ${verdict(maxLong <= TARGET_LONG_TASK_MS)}`);
    console.log(`screener: column sort to painted frame, p50 ${pct(sorts, 50).toFixed(1)} ms, p95 ${p95s.toFixed(1)} ms (target ≤ ${TARGET_SORT_MS}) ${verdict(p95s <= TARGET_SORT_MS)}`);

    const list = chunks();
    for (const c of list) console.log(`  chunk ${c.name.padEnd(36)} ${kb(c.raw).padStart(10)}  gzip ${kb(c.gz).padStart(9)}${c.entry ? "  (entry)" : ""}`);
    const scr = list.find((c) => /^screener-.*\.js$/.test(c.name));
    const entry = list.find((c) => c.entry);
    if (scr) console.log(`screener chunk: ${kb(scr.raw)}, gzip ${kb(scr.gz)} (budget ≤ ${kb(SCREENER_RAW)} / ${kb(SCREENER_GZIP)}) ${verdict(scr.raw <= SCREENER_RAW && scr.gz <= SCREENER_GZIP)}`);
    else console.log("screener chunk: not found MISS");
    if (entry) console.log(`entry chunk: ${kb(entry.raw)} (single module before the split ${kb(SINGLE_MODULE_RAW)}) ${verdict(entry.raw < SINGLE_MODULE_RAW)}`);
  } finally {
    await browser.close().catch(() => {});
    await backend.stop().catch(() => {});
    await stopChild(vite);
    for (const c of children) c.kill("SIGKILL");
    rmSync(tmp, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e.stack ?? e);
    for (const c of children) c.kill("SIGKILL");
    process.exit(1);
  },
);
