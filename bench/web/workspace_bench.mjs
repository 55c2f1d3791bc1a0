#!/usr/bin/env node
// Workspace page timings in headless Chromium against the real backend over
// an empty data folder with a ledger written through the routes (3 accounts,
// 200 positions, 5,000 transactions):
//   - settings: from the ⌘, (Ctrl+,) key until the 通用 section is drawn with
//     the stored values and its first control takes input, on a fresh page
//     (the section's chunk is loaded inside the measurement);
//   - portfolio: from the 持仓 sub-tab click until the summary, the positions
//     and the first 50 transactions are shown, and the layout shift as they
//     replace their skeletons (the first open, with no row counts kept, too);
//     then "加载更多" until the next 50 rows are shown, with the long tasks
//     seen meanwhile;
//   - every built chunk, raw and gzip, with the workspace pages' chunks against
//     their budget and the entry chunk against its size before these pages.
// Run on two cores like CI:
//   taskset -c 0,1 node bench/web/workspace_bench.mjs
// Needs QUIBEX_BACKEND and QUIBEX_WEB_DIST (a built web-dist-e2e).

import { mkdtempSync, readFileSync, readdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { Backend, DIST, WAIT, children, launchBrowser, openRoute, openShellPage, startPreview, tearDown } from "../../web/e2e/harness.mjs";
import { perfMark, perfSince, watchPerf } from "./perf.mjs";

const TARGETS = { settings: 300, portfolio: 600, more: 50 };
const PAGE_RAW = 250 * 1024;
const PAGE_GZIP = 80 * 1024;
// The entry chunk's gzip size (level 9) before the workspace pages (journal,
// views, reports, import, system section, rule rows) were added, as built
// with --mode e2e; another tree's figure can be given in the environment.
const ENTRY_GZIP_BEFORE = Number(process.env.QUIBEX_ENTRY_GZIP_BEFORE || 0) || 329_783;
const ENTRY_GROWTH = 10 * 1024;
const PAGE_CHUNKS = /^(Portfolio|Journal|Decisions|AlertCentre|Reports|System|Data|General|Alerts|AlertRuleDialog|index)-/;
const ROUNDS = 10;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const verdict = (ok) => (ok ? "ok" : "MISS");
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

function chunks() {
  const dir = path.join(DIST, "assets");
  const entry = /src="\.\/assets\/([^"]+\.js)"/.exec(readFileSync(path.join(DIST, "index.html"), "utf8"))?.[1];
  return readdirSync(dir)
    .filter((f) => /\.js$/.test(f))
    .map((f) => {
      const b = readFileSync(path.join(dir, f));
      return { name: f, raw: b.length, gz: gzipSync(b, { level: 9 }).length, entry: f === entry };
    })
    .sort((a, b) => b.raw - a.raw);
}

/** 3 accounts; 200 symbols bought over the first two; 5,000 transactions in all. */
async function writeLedger(backend) {
  const ids = [];
  for (const [name, currency] of [["A股一", "CNY"], ["A股二", "CNY"], ["A股三", "CNY"]]) {
    const r = await backend.api("POST", "/portfolio/accounts", { name, broker: null, currency });
    if (r.status >= 300) throw new Error(`account: ${JSON.stringify(r.json)}`);
    ids.push(r.json.data.id);
  }
  const day = (i) => new Date(Date.UTC(2024, 0, 2) + (i % 600) * 86_400_000).toISOString().slice(0, 10);
  const rows = Array.from({ length: 5000 }, (_, i) => ({
    trade_date: day(i),
    symbol: `SH:${600000 + (i % 200)}`,
    side: i < 4000 || i % 2 ? "buy" : "sell",
    qty: 100,
    price: 10 + (i % 50) / 10,
    fee: 5,
    tax: 0,
    note: null,
  }));
  for (let a = 0; a < 3; a++) {
    const part = rows.filter((_, i) => i % 3 === a).map((r) => ({ ...r, account_id: ids[a] }));
    const r = await backend.api("POST", "/portfolio/import/commit", { account_id: ids[a], rows: part, batch_label: "基准" });
    if (r.status >= 300) throw new Error(`commit: ${JSON.stringify(r.json).slice(0, 400)}`);
  }
}

/** Runs `act` in the page and resolves on the frame after `ready()` first holds: ms and the long tasks seen. */
function timeUntil(page, actSrc, readySrc) {
  return page.evaluate(
    ([a, r, wait]) =>
      new Promise((resolve, reject) => {
        const act = new Function(`return (${a})`)();
        const ready = new Function(`return (${r})`)();
        const longTasks = [];
        const obs = new PerformanceObserver((l) => longTasks.push(...l.getEntries().map((e) => e.duration)));
        obs.observe({ type: "longtask" });
        const t0 = performance.now();
        act();
        const tick = () => {
          if (performance.now() - t0 > wait) return reject(new Error(`not ready after ${wait / 1000} s`));
          if (ready())
            requestAnimationFrame(() => {
              const ms = performance.now() - t0;
              setTimeout(() => {
                obs.disconnect();
                resolve({ ms, longTasks });
              }, 0);
            });
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    [actSrc.toString(), readySrc.toString(), WAIT],
  );
}

const pressSettings = () => document.dispatchEvent(new KeyboardEvent("keydown", { key: ",", code: "Comma", ctrlKey: true, bubbles: true }));
const settingsReady = () => {
  const poll = document.querySelector('input[aria-label="A 股、期货报价"]');
  if (!poll || poll.value === "") return false;
  const first = document.querySelector('[data-testid="page-settings"] input, [data-testid="page-settings"] button, [data-testid="page-settings"] [role="radio"]');
  if (!first) return false;
  first.focus();
  return document.activeElement === first;
};
const clickPortfolio = () => [...document.querySelectorAll('[data-testid="sub-tab-bar"] [role="tab"]')].find((e) => e.textContent.trim() === "持仓").click();
const portfolioReady = () => {
  const page = document.querySelector('[data-sub="portfolio"][data-testid="page-mine"]');
  if (!page || !page.textContent.includes("总市值")) return false;
  const tables = page.querySelectorAll('[role="grid"]');
  const rows = [...page.querySelectorAll('[data-testid="data-table-row"], [role="row"]')];
  return tables.length >= 2 && rows.length >= 60 && !page.querySelector('[data-slot="skeleton"]');
};
const clickMore = () => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "加载更多").click();

async function main() {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "quibex-workspace-bench-"));
  const backend = new Backend(path.join(tmp, "data"), { QUIBEX_KEYRING: "memory" });
  await backend.start();
  const { pageUrl, vite } = await startPreview();
  const browser = await launchBrowser();
  try {
    await writeLedger(backend);
    const page = await openShellPage(browser, backend, path.join(tmp, "data"));
    const go = async (route) => {
      await openRoute(page, route, { symbol: "SH:600519", lastSub: {} });
      await page.waitForTimeout(300);
    };
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    const settings = [];
    for (let i = 0; i <= ROUNDS; i++) {
      await go({ tab: "market", sub: "cn" });
      const r = await timeUntil(page, pressSettings, settingsReady);
      if (i > 0) settings.push(r.ms);
    }

    const portfolio = [];
    const shifts = [];
    const more = [];
    const moreLong = [];
    for (let i = 0; i <= ROUNDS; i++) {
      await go({ tab: "mine", sub: "journal" });
      await page.getByTestId("page-mine").waitFor({ timeout: WAIT });
      await watchPerf(page);
      const mark = await perfMark(page);
      const r = await timeUntil(page, clickPortfolio, portfolioReady);
      if (i > 0) portfolio.push(r.ms);
      await page.waitForTimeout(300);
      // The page's content replacing its skeletons: the shift it causes, the
      // first open too (no row counts kept from before to size the skeletons).
      shifts.push(await perfSince(page, mark));
      await page.getByRole("button", { name: "加载更多" }).waitFor({ timeout: WAIT });
      await page.waitForTimeout(300);
      const before = await page.evaluate(() => document.querySelectorAll('[data-sub="portfolio"] [role="row"]').length);
      const m = await timeUntil(page, clickMore, new Function(`return () => document.querySelectorAll('[data-sub="portfolio"] [role="row"]').length >= ${before + 50}`)());
      if (i > 0) {
        more.push(m.ms);
        moreLong.push(...m.longTasks);
      }
    }

    const load = os.loadavg().map((v) => v.toFixed(1)).join(", ");
    console.log(`machine load (1, 5, 15 min): ${load}; cores: ${os.cpus().length}`);
    console.log(`settings: Ctrl+, to 通用 drawn with stored values and its first control focused (ms): p50 ${pct(settings, 50).toFixed(0)}, max ${Math.max(...settings).toFixed(0)} over ${settings.length} (target p50 ≤ ${TARGETS.settings}) ${verdict(pct(settings, 50) <= TARGETS.settings)}`);
    console.log(`portfolio, 3 accounts / 200 positions / 5,000 transactions: 持仓 click to summary, positions and 50 rows (ms): p50 ${pct(portfolio, 50).toFixed(0)}, max ${Math.max(...portfolio).toFixed(0)} over ${portfolio.length} (target ≤ ${TARGETS.portfolio}) ${verdict(pct(portfolio, 50) <= TARGETS.portfolio)}`);
    const worstShift = shifts.reduce((a, w) => (w.shift > a.shift ? w : a));
    console.log(`portfolio: layout shift as content replaces its skeletons, first open ${shifts[0].shift.toPrecision(2)}, p50 ${pct(shifts.map((w) => w.shift), 50).toPrecision(2)}, max ${worstShift.shift.toPrecision(2)} over ${shifts.length} opens (target 0) ${verdict(worstShift.shift === 0)}${worstShift.shiftSources.length ? ` moved: ${worstShift.shiftSources.join(" | ")}` : ""}`);
    console.log(`加载更多 to the next 50 rows (ms): p50 ${pct(more, 50).toFixed(1)}, max ${Math.max(...more).toFixed(1)} over ${more.length}; long tasks ${moreLong.length ? moreLong.map((d) => d.toFixed(0)).join(", ") + " ms" : "none"} (target ≤ ${TARGETS.more}, no long task) ${verdict(pct(more, 50) <= TARGETS.more && moreLong.length === 0)}`);

    const list = chunks();
    for (const c of list) console.log(`  chunk ${c.name.padEnd(40)} ${kb(c.raw).padStart(10)}  gzip ${kb(c.gz).padStart(9)}${c.entry ? "  (entry)" : ""}`);
    const pages = list.filter((c) => PAGE_CHUNKS.test(c.name) && !c.entry);
    const over = pages.filter((c) => c.raw > PAGE_RAW || c.gz > PAGE_GZIP);
    console.log(`workspace page chunks (${pages.length}): largest ${pages[0] ? `${pages[0].name} ${kb(pages[0].raw)}, gzip ${kb(pages[0].gz)}` : "none"} (budget ≤ ${kb(PAGE_RAW)} / ${kb(PAGE_GZIP)} each) ${verdict(over.length === 0)}${over.length ? " over: " + over.map((c) => c.name).join(", ") : ""}`);
    const entry = list.find((c) => c.entry);
    if (entry) console.log(`entry chunk: gzip ${kb(entry.gz)}, ${kb(entry.gz - ENTRY_GZIP_BEFORE)} more than before these pages (budget ≤ ${kb(ENTRY_GROWTH)}) ${verdict(entry.gz - ENTRY_GZIP_BEFORE <= ENTRY_GROWTH)}`);
    else console.log("entry chunk: not found MISS");
  } finally {
    await tearDown({ browser, backend, stop: [vite], tmp });
  }
}

main().catch((e) => {
  console.error(e.stack ?? e);
  for (const c of children) c.kill("SIGKILL");
  process.exit(1);
});
