#!/usr/bin/env node
// Market page timings in headless Chromium against the built interface:
//   - interactive: from the 市场 tab click until the strip, the map and the
//     right column's cards are drawn, and until the hover card shows (which
//     includes its designed 300 ms rest), hs300-sized map, second visit;
//   - the 5,300-leaf map's redraw (layout plus painting) over ten resizes;
//   - the built bundle's size, raw and gzip.
// The market routes are answered from web/e2e/market-answers.mjs, so the
// figures are the interface's own. Run on two cores like CI:
//   taskset -c 0,1 node bench/web/market_bench.mjs
// Needs QUIBEX_BACKEND (quibex-backend) and QUIBEX_WEB_DIST (a built web-dist).

import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { BRIDGE_INIT, Backend, DIST, WAIT, children, launchBrowser, openRoute, startPreview, stopChild } from "../../web/e2e/harness.mjs";
import { routeMarket } from "../../web/e2e/market-answers.mjs";

const TARGET_INTERACTIVE_MS = 1500;
const TARGET_REDRAW_MS = 250;
const BUDGET_RAW = 1.7 * 1024 * 1024;
const BUDGET_GZIP = 540 * 1024;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const verdict = (v, target) => (v <= target ? "ok" : "MISS");

function bundleSize() {
  let raw = 0;
  let gz = 0;
  const walk = (dir) => {
    for (const f of readdirSync(dir)) {
      const p = path.join(dir, f);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(js|css)$/.test(f)) {
        const b = readFileSync(p);
        raw += b.length;
        gz += gzipSync(b, { level: 9 }).length;
      }
    }
  };
  walk(path.join(DIST, "assets"));
  return { raw, gz };
}

async function main() {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "quibex-market-bench-"));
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
    await routeMarket(page, { leaves: 300 });
    await page.goto(pageUrl);
    await openRoute(page, { tab: "screener", sub: "signals" }, { symbol: "SH:000001", lastSub: { market: "cn" } });
    const topNav = page.getByRole("navigation", { name: "主导航" });

    const drawn = () =>
      page.waitForFunction(
        () =>
          document.querySelector('[data-testid="index-strip"], [data-testid="index-strip-unbuilt"]') &&
          Number(document.querySelector('[data-testid="heatmap"] canvas')?.dataset.leaves) > 0 &&
          document.querySelector('[data-testid="sector-flow"]') &&
          document.querySelector('[data-testid="breadth"]') &&
          document.querySelector('[data-testid="sentiment"]'),
        null,
        { timeout: WAIT, polling: "raf" },
      );

    const rendered = [];
    const interactive = [];
    for (let i = 0; i < 6; i++) {
      await topNav.getByText("找股").click();
      await page.waitForTimeout(300);
      const t0 = Date.now();
      await topNav.getByText("市场").click();
      await drawn();
      const t1 = Date.now();
      const box = await page.locator('[data-testid="heatmap"] canvas').boundingBox();
      await page.mouse.move(box.x + 30, box.y + 40);
      await page.getByTestId("heatmap-hover").waitFor({ timeout: WAIT });
      const t2 = Date.now();
      await page.mouse.move(0, 0);
      // The first visit loads the page's code and answers; the rest are warm.
      if (i > 0) {
        rendered.push(t1 - t0);
        interactive.push(t2 - t0);
      }
    }

    await page.unroute(/\/api\/v1\/market\//);
    await routeMarket(page, { leaves: 5300 });
    await page.evaluate(() => localStorage.removeItem("quibex.market.cn.params"));
    await page.getByRole("radio", { name: "全部" }).click();
    await page.waitForFunction(() => Number(document.querySelector('[data-testid="heatmap"] canvas')?.dataset.leaves) === 5300, null, {
      timeout: WAIT,
    });
    const redraw = [];
    const draws = () => page.evaluate(() => Number(document.querySelector('[data-testid="heatmap"] canvas').dataset.draws));
    for (let i = 0; i < 10; i++) {
      const before = await draws();
      await page.setViewportSize({ width: i % 2 ? 1440 : 1380, height: 900 });
      await page.waitForFunction(
        (n) => Number(document.querySelector('[data-testid="heatmap"] canvas')?.dataset.draws) > n,
        before,
        { timeout: WAIT },
      );
      await page.waitForTimeout(200);
      const t = await page.evaluate(() => {
        const c = document.querySelector('[data-testid="heatmap"] canvas');
        return [Number(c.dataset.layoutMs), Number(c.dataset.drawMs)];
      });
      redraw.push(t[0] + t[1]);
      console.log(`  redraw ${i + 1}: layout ${t[0].toFixed(1)} ms, paint ${t[1].toFixed(1)} ms`);
    }

    const { raw, gz } = bundleSize();
    const p50i = pct(interactive, 50);
    const p50r = pct(rendered, 50);
    const p50d = pct(redraw, 50);
    const maxd = Math.max(...redraw);
    console.log(`market page drawn (strip, map, cards), p50: ${p50r} ms`);
    console.log(`market page interactive incl. hover card (300 ms rest), p50: ${p50i} ms, max ${Math.max(...interactive)} ms (target ≤ ${TARGET_INTERACTIVE_MS}) ${verdict(p50i, TARGET_INTERACTIVE_MS)}`);
    console.log(`5,300-leaf map redraw (layout + paint), p50: ${p50d.toFixed(1)} ms, max ${maxd.toFixed(1)} ms (target ≤ ${TARGET_REDRAW_MS}) ${verdict(maxd, TARGET_REDRAW_MS)}`);
    console.log(
      `bundle: ${(raw / 1024).toFixed(0)} KB, gzip ${(gz / 1024).toFixed(0)} KB (budget ≤ ${(BUDGET_RAW / 1024).toFixed(0)} KB / ${(BUDGET_GZIP / 1024).toFixed(0)} KB) ${raw <= BUDGET_RAW && gz <= BUDGET_GZIP ? "ok" : "MISS"}`,
    );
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
