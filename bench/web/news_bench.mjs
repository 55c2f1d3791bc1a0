#!/usr/bin/env node
// News feed timings in headless Chromium against the built interface:
//   - a pushed item merged into 200 listed ones while the list is at the top:
//     from the socket message to the list's new layout (merge, render, commit,
//     style and layout), over 30 pushes, with long tasks counted;
//   - scrolling the 200-line list 40 px a frame: frame intervals.
// The list is answered on the page (one page of 200 items) and the `news`
// messages are sent into the page's socket to the real backend, so the
// figures are the interface's own. Run on two cores like CI:
//   taskset -c 0,1 node bench/web/news_bench.mjs
// Needs QUIBEX_BACKEND (quibex-backend) and QUIBEX_WEB_DIST (a built web-dist).

import path from "node:path";
import { Backend, WAIT, launchBrowser, openRoute, openShellPage, prepareRun, startPreview, tearDown } from "../../web/e2e/harness.mjs";

const TARGET_MERGE_MS = 16;
const TARGET_FRAME_MS = 1000 / 60;
const LISTED = 200;
const PUSHES = 30;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const verdict = (ok) => (ok ? "ok" : "MISS");

const base = Date.parse("2026-10-17T02:00:00Z");
function item(i, minutesAgo) {
  const symbols = i % 3 === 0 ? [{ symbol: "SH:600519", name: "贵州茅台" }] : [];
  return {
    id: `bench-${i}`,
    source: ["cls", "em", "sina"][i % 3],
    published_at: new Date(base - minutesAgo * 60_000).toISOString(),
    title: i % 2 ? `快讯标题 ${i}` : null,
    content: `第 ${i} 条快讯的内容，用来撑满两行的摘要文字。市场各方继续关注政策落地节奏与资金面变化。`,
    url: null,
    symbols,
    heat: 20 + (i % 50),
    cluster_id: `bench-${i}`,
    dup_count: i % 7 === 0 ? 3 : 1,
    sources: ["cls"],
    important: i % 11 === 0,
    ai_importance: null,
    ai_sentiment: null,
    ai_topic: null,
  };
}

async function main() {
  const { tmp, dataDir } = prepareRun("news-bench");
  const backend = new Backend(dataDir);
  await backend.start();
  const { pageUrl, vite } = await startPreview();
  const browser = await launchBrowser();
  try {
    const page = await openShellPage(browser, backend, dataDir);
    const listed = Array.from({ length: LISTED }, (_, i) => item(i, i + 1));
    await page.route(
      (u) => u.pathname === "/api/v1/news",
      (route) => route.fulfill({ json: { data: { items: listed, next_cursor: null }, meta: { stale: false } } }),
    );
    let toPage = null;
    await page.routeWebSocket(/\/ws\b/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => server.send(m));
      server.onMessage((m) => ws.send(m));
      toPage = ws;
    });
    await page.addInitScript(() => {
      // The time each socket message arrives, before the interface handles it.
      const Native = window.WebSocket;
      window.__qxArrivals = [];
      window.WebSocket = class extends Native {
        constructor(...a) {
          super(...a);
          this.addEventListener("message", () => window.__qxArrivals.push(performance.now()));
        }
      };
      window.__qxLongTasks = [];
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__qxLongTasks.push(e.duration))).observe({ entryTypes: ["longtask"] });
    });
    await page.goto(pageUrl);
    await openRoute(page, { tab: "news", sub: "flow" }, { symbol: "SH:600519", lastSub: {} });
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="news-row"]').length === n, LISTED, { timeout: WAIT });
    if (!toPage) throw new Error("the page opened no socket");
    await page.waitForTimeout(1000);

    const merge = [];
    await page.evaluate(() => (window.__qxLongTasks = []));
    for (let i = 0; i < PUSHES; i++) {
      await page.evaluate(() => {
        const list = document.querySelector('[data-testid="news-list"]');
        window.__qxLaidOut = new Promise((resolve) => {
          const obs = new MutationObserver(() => {
            obs.disconnect();
            void list.getBoundingClientRect().height; // style and layout of the changed list
            resolve(performance.now() - window.__qxArrivals.at(-1));
          });
          obs.observe(list, { childList: true, subtree: true, characterData: true });
        });
      });
      toPage.send(JSON.stringify({ type: "news", data: item(1000 + i, -i) }));
      merge.push(await page.evaluate(() => window.__qxLaidOut));
      await page.waitForTimeout(100);
    }
    const longTasks = await page.evaluate(() => window.__qxLongTasks);
    const rows = await page.evaluate(() => document.querySelectorAll('[data-testid="news-row"]').length);
    if (rows !== LISTED) throw new Error(`${rows} lines after the merges; the first page is cut to ${LISTED}`);

    const frames = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const el = document.querySelector('[data-testid="news-scroller"]');
          el.scrollTop = 0;
          const out = [];
          let last = performance.now();
          let n = 0;
          const step = (t) => {
            out.push(t - last);
            last = t;
            el.scrollTop += 40;
            if (++n < 150 && el.scrollTop + el.clientHeight < el.scrollHeight) requestAnimationFrame(step);
            else resolve(out.slice(2));
          };
          requestAnimationFrame(step);
        }),
    );

    const p50m = pct(merge, 50);
    const p95m = pct(merge, 95);
    const maxm = Math.max(...merge);
    const p95f = pct(frames, 95);
    const slow = frames.filter((f) => f > TARGET_FRAME_MS * 1.5).length;
    console.log(`news: merge a pushed item into ${LISTED} lines to new layout, p50 ${p50m.toFixed(1)} ms, p95 ${p95m.toFixed(1)} ms, max ${maxm.toFixed(1)} ms (target ≤ ${TARGET_MERGE_MS} at p95) ${verdict(p95m <= TARGET_MERGE_MS)}`);
    console.log(`news: long tasks during ${PUSHES} pushes: ${longTasks.length} (target 0) ${verdict(longTasks.length === 0)}`);
    console.log(
      `news: scrolling ${LISTED} lines, ${frames.length} frames, p95 interval ${p95f.toFixed(1)} ms, ${slow} over ${(TARGET_FRAME_MS * 1.5).toFixed(0)} ms (target 60 fps) ${verdict(p95f <= TARGET_FRAME_MS * 1.2)}`,
    );
  } finally {
    await tearDown({ browser, backend, stop: [vite], tmp });
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e.stack ?? e);
    process.exit(1);
  },
);
