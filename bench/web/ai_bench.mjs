#!/usr/bin/env node
// AI sidebar timings in headless Chromium against the built interface:
//   - a 20,000-character answer (30 sections, 2 tables) streamed into the
//     sidebar at 200 pieces a second: thread-store writes per frame, frame
//     intervals and long tasks while it streams, the time from a piece's
//     arrival to its text on screen, and the final text against the answer;
//   - opening the sidebar on a stored 200-message conversation;
//   - the size of the code the sidebar loads on first use, and that the
//     Markdown renderer is not in the entry.
// The answer stream is played inside the page (the fetch of the chat route is
// answered by a stream the page's own timers feed) and the configuration and
// conversations are answered on the page, so the figures are the interface's
// own. Run on two cores like CI:
//   taskset -c 0,1 node bench/web/ai_bench.mjs
// Needs QUIBEX_BACKEND (quibex-backend) and QUIBEX_WEB_DIST (a web-dist-e2e).

import { readFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { Backend, WAIT, launchBrowser, openRoute, openShellPage, prepareRun, startPreview, tearDown } from "../../web/e2e/harness.mjs";
import { describeWindow, perfMark, perfSince, watchPerf } from "./perf.mjs";

const RATE = 200; // pieces a second
const TARGET_SHOWN_MS = 120;
const TARGET_OPEN_MS = 150;
const TARGET_CHUNK = 220 * 1024;
const TARGET_CHUNK_GZ = 70 * 1024;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const verdict = (ok) => (ok ? "ok" : "MISS");

/** A long report: 30 sections, two tables, about 20,000 characters. */
function answer() {
  const parts = [];
  for (let s = 1; s <= 30; s++) {
    parts.push(`## 第 ${s} 节 观察要点\n\n`);
    parts.push(`这一节讨论第 ${s} 个方面：估值、资金、技术形态与行业景气的相互印证，以及需要留意的风险和反例。`.repeat(13) + "\n\n");
    if (s === 10 || s === 20) {
      parts.push("| 指标 | 数值 | 说明 |\n|---|---|---|\n");
      for (let r = 0; r < 12; r++) parts.push(`| 指标${r} | ${(r * 1.37).toFixed(2)} | 近一年的位置与变化 |\n`);
      parts.push("\n");
    }
  }
  return parts.join("");
}

const config = {
  ready: true, provider: "api", metered: true, key_set: true, month_cost_usd: 0, budget_usd: 50, tools_supported: true,
  background: {}, background_daily_usd: {}, models: [{ model: "m", label: "模型", input_per_mtok: 1, output_per_mtok: 1, cache_read_per_mtok: 1 }],
  tasks: [{ task: "chat", label: "助手对话", model: "m", effort: "medium", streaming: true, est_cost_usd: 0.01, est_cost_usd_by_mode: null }],
};

function conversation(id, messages) {
  return { id, title: "基准", task: "chat", model: "m", messages };
}

async function main() {
  const { tmp, dataDir } = prepareRun("ai-bench");
  const backend = new Backend(dataDir);
  await backend.start();
  const { pageUrl, vite } = await startPreview();
  const browser = await launchBrowser();
  const text = answer();
  // The pieces: about 30 characters each, so 20,000 characters take ~3 s at 200/s.
  const pieces = text.match(/[\s\S]{1,30}/g);
  try {
    const page = await openShellPage(browser, backend, dataDir);
    const long = [];
    for (let i = 0; i < 100; i++) {
      long.push({ seq: 2 * i + 1, role: "user", text: `第 ${i} 个问题：这只股票怎么样？`, tools: null, result: null, created_at: "2026-10-16T02:00:00Z" });
      long.push({ seq: 2 * i + 2, role: "assistant", text: `## 回答 ${i}\n\n` + "估值合理，注意风险。".repeat(20), tools: null, result: null, created_at: "2026-10-16T02:00:01Z" });
    }
    const stored = { "c-long": conversation("c-long", long), "c-bench": conversation("c-bench", [
      { seq: 1, role: "user", text: "写一份长报告", tools: null, result: null, created_at: "2026-10-16T02:00:00Z" },
      { seq: 2, role: "assistant", text, tools: null, result: null, created_at: "2026-10-16T02:00:01Z" },
    ]) };
    await page.route((u) => u.pathname === "/api/v1/ai/config", (route) => route.fulfill({ json: { data: config, meta: {} } }));
    await page.route((u) => u.pathname.startsWith("/api/v1/ai/conversations"), (route) => {
      const id = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop());
      if (stored[id]) return route.fulfill({ json: { data: stored[id], meta: {} } });
      return route.fulfill({ json: { data: [], meta: {} } });
    });
    await page.addInitScript(({ pieces, rate }) => {
      window.__qxSent = [];
      const nativeFetch = window.fetch.bind(window);
      window.fetch = (input, init) => {
        const url = typeof input === "string" ? input : input.url;
        if (!url.endsWith("/api/v1/ai/chat")) return nativeFetch(input, init);
        const enc = new TextEncoder();
        const frame = (event, data) => enc.encode(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
        const body = new ReadableStream({
          start(ctl) {
            ctl.enqueue(frame("meta", { conversation_id: "c-bench", model: "m", effort: "medium" }));
            let i = 0;
            const t0 = performance.now();
            const tick = () => {
              // Catch up on the schedule, so the rate holds even when a timer is late.
              const due = Math.min(pieces.length, Math.floor(((performance.now() - t0) * rate) / 1000) + 1);
              for (; i < due; i++) {
                ctl.enqueue(frame("delta", { text: pieces[i] }));
                window.__qxSent.push([i, performance.now()]);
              }
              if (i < pieces.length) setTimeout(tick, 1000 / rate);
              else {
                ctl.enqueue(frame("usage", { input_tokens: 1000, output_tokens: 9000, cache_read_tokens: 0, cache_write_tokens: 0, cost_usd: 0.1 }));
                ctl.enqueue(frame("done", { stop_reason: "end_turn", conversation_id: "c-bench" }));
                ctl.close();
              }
            };
            tick();
          },
        });
        return Promise.resolve(new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }));
      };
      window.__qxLongTasks = [];
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__qxLongTasks.push(e.duration))).observe({ entryTypes: ["longtask"] });
    }, { pieces, rate: RATE });

    const loaded = [];
    page.on("response", (r) => {
      const u = new URL(r.url());
      if (u.pathname.endsWith(".js")) loaded.push(u.pathname);
    });
    await page.goto(pageUrl);
    await openRoute(page, { tab: "sources", sub: null }, { symbol: "SH:600519", lastSub: {} });
    await page.waitForTimeout(1000);

    // First open: the sidebar's code is fetched now.
    const before = loaded.length;
    await page.keyboard.press("Control+KeyJ");
    await page.getByTestId("ai-sidebar").getByLabel("输入问题").waitFor({ timeout: WAIT });
    await page.waitForTimeout(500);
    const chunks = loaded.slice(before);
    const dist = process.env.QUIBEX_WEB_DIST;
    const bytes = chunks.map((p) => readFileSync(path.join(dist, p)));
    const raw = bytes.reduce((a, b) => a + b.length, 0);
    const gz = bytes.reduce((a, b) => a + gzipSync(b).length, 0);
    const html = readFileSync(path.join(dist, "index.html"), "utf8");
    const entry = /src="([^"]+\.js)"/.exec(html)?.[1];
    const entryHasMarkdown = entry ? readFileSync(path.join(dist, entry), "latin1").includes("micromark") : false;

    // The streamed answer.
    await watchPerf(page);
    const streamMark = await perfMark(page);
    const run = await page.evaluate(
      async ({ total }) => {
        const store = window.__qxTest.aiThreads;
        const writes = [];
        // Each write with the time of the frame it was made in (constant through one frame's callbacks).
        const unsub = store.subscribe(() => writes.push([performance.now(), document.timeline.currentTime]));
        const frames = [];
        let last = performance.now();
        let stop = false;
        const onFrame = (t) => {
          frames.push([last, t]);
          last = t;
          if (!stop) requestAnimationFrame(onFrame);
        };
        requestAnimationFrame(onFrame);
        // The time each piece's text first shows: the answer's text length passes the piece's end.
        const shown = [];
        const panel = document.querySelector('[data-testid="ai-sidebar"]');
        const obs = new MutationObserver(() => {
          const md = panel.querySelectorAll('[data-testid="ai-answer"] .ai-md');
          const len = md.length ? md[md.length - 1].textContent.length : 0;
          shown.push([len, performance.now()]);
        });
        obs.observe(panel, { childList: true, subtree: true, characterData: true });
        window.__qxLongTasks = [];
        const box = panel.querySelector('textarea[aria-label="输入问题"]');
        const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
        setter.call(box, "写一份长报告");
        box.dispatchEvent(new Event("input", { bubbles: true }));
        await new Promise((r) => setTimeout(r, 50));
        box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
        const end = Date.now() + 60_000;
        while (Date.now() < end && window.__qxSent.length < total) await new Promise((r) => setTimeout(r, 50));
        while (Date.now() < end && store.getState().threads.sidebar?.run) await new Promise((r) => setTimeout(r, 50));
        await new Promise((r) => setTimeout(r, 300));
        stop = true;
        unsub();
        obs.disconnect();
        const th = store.getState().threads.sidebar;
        return { writes, frames, shown, sent: window.__qxSent, longTasks: window.__qxLongTasks, finalText: th.last?.text ?? "" };
      },
      { total: pieces.length },
    );

    const streamed = await perfSince(page, streamMark);

    // Writes per frame while the pieces stream (the run's start and end are
    // single writes of their own).
    const streamStart = run.sent[0]?.[1] ?? 0;
    const streamEnd = run.sent.at(-1)?.[1] ?? 0;
    const perFrame = new Map();
    for (const [at, frameTime] of run.writes) {
      if (at >= streamStart && at <= streamEnd) perFrame.set(frameTime, (perFrame.get(frameTime) ?? 0) + 1);
    }
    const maxPerFrame = Math.max(0, ...perFrame.values());
    const intervals = run.frames.filter(([a, b]) => a >= streamStart && b <= streamEnd).map(([a, b]) => b - a);
    // A piece's latency: from its arrival to the first time the shown text reached its end (markdown drops markup, so
    // the text length is compared with a rendered-length estimate: the answer's text length without markup up to it).
    const plain = (s) => s.replace(/^#+ /gm, "").replace(/\|/g, "").replace(/-{3,}/g, "").replace(/\s+/g, "");
    let acc = "";
    const latencies = [];
    for (const [i, t] of run.sent) {
      acc += pieces[i];
      const need = plain(acc).length * 0.98;
      const seen = run.shown.find(([len, when]) => when >= t && len >= need);
      if (seen) latencies.push(seen[1] - t);
    }
    const finalOk = run.finalText === text;

    // Opening the sidebar on a stored 200-message conversation (its code and data already loaded once).
    await page.evaluate(() => {
      localStorage.setItem("quibex.ai.sidebarConversation", JSON.stringify({ v: 1, data: "c-long" }));
    });
    await page.keyboard.press("Control+KeyJ");
    await page.getByTestId("ai-sidebar").waitFor({ state: "detached", timeout: WAIT });
    await page.evaluate(() => window.__qxTest.aiThreads.getState().patch("sidebar", () => ({ conversationId: "c-long", last: null })));
    // Warm the conversation once, then time a reopen.
    await page.keyboard.press("Control+KeyJ");
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="ai-sidebar"] h2')].some((h) => h.textContent === "回答 99"), null, { timeout: WAIT });
    await page.keyboard.press("Control+KeyJ");
    await page.getByTestId("ai-sidebar").waitFor({ state: "detached", timeout: WAIT });
    const open = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const t0 = performance.now();
          const check = () => {
            // The newest answer drawn at the bottom, where the view opens.
            if ([...document.querySelectorAll('[data-testid="ai-sidebar"] h2')].some((h) => h.textContent === "回答 99")) {
              void document.body.getBoundingClientRect();
              requestAnimationFrame(() => resolve(performance.now() - t0));
            } else requestAnimationFrame(check);
          };
          document.body.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyJ", key: "j", ctrlKey: true, bubbles: true }));
          requestAnimationFrame(check);
        }),
    );

    // The same reopen by the real keys, as the browser times the interaction.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="ai-sidebar"] h2')].some((h) => h.textContent === "回答 99"), null, { timeout: WAIT });
    await page.keyboard.press("Control+KeyJ");
    await page.getByTestId("ai-sidebar").waitFor({ state: "detached", timeout: WAIT });
    await page.waitForTimeout(300);
    const reopenMark = await perfMark(page);
    await page.keyboard.press("Control+KeyJ");
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="ai-sidebar"] h2')].some((h) => h.textContent === "回答 99"), null, { timeout: WAIT });
    await page.waitForTimeout(300);
    const reopened = await perfSince(page, reopenMark);

    const p95s = latencies.length ? pct(latencies, 95) : Infinity;
    const p95f = intervals.length ? pct(intervals, 95) : Infinity;
    const overLong = run.longTasks.filter((d) => d > 50).length;
    console.log(`ai: ${text.length} characters in ${pieces.length} pieces at ${RATE}/s: at most ${maxPerFrame} store write(s) per frame (target 1) ${verdict(maxPerFrame <= 1)}`);
    console.log(`ai: frame interval while streaming p95 ${p95f.toFixed(1)} ms, tasks over 50 ms: ${overLong} (target p95 ≤ 16.7, none over 50) ${verdict(p95f <= 17.5 && overLong === 0)}`);
    console.log(`ai: piece arrival to text on screen p50 ${pct(latencies, 50)?.toFixed(1)} ms, p95 ${p95s.toFixed(1)} ms over ${latencies.length} pieces (target ≤ ${TARGET_SHOWN_MS} at p95) ${verdict(p95s <= TARGET_SHOWN_MS)}`);
    console.log(`ai: final text equals the answer: ${finalOk ? "yes" : "no"} ${verdict(finalOk)}`);
    console.log(describeWindow("ai: streamed answer", streamed, { interactions: false, shift: true }));
    console.log(describeWindow("ai: sidebar reopened on 200 messages by Ctrl+J", reopened, { frames: false, shift: true }));
    console.log(`ai: sidebar reopened on a 200-message conversation in ${open.toFixed(1)} ms (target ≤ ${TARGET_OPEN_MS}) ${verdict(open <= TARGET_OPEN_MS)}`);
    console.log(
      `ai: code loaded on first open ${(raw / 1024).toFixed(1)} KB, ${(gz / 1024).toFixed(1)} KB gzip in ${chunks.length} file(s) (target ≤ 220 / 70) ${verdict(raw <= TARGET_CHUNK && gz <= TARGET_CHUNK_GZ)}; Markdown renderer in the entry: ${entryHasMarkdown ? "yes" : "no"} ${verdict(!entryHasMarkdown)}`,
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
