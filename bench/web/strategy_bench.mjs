#!/usr/bin/env node
// Strategy editor timings in headless Chromium against the built interface
// and the real backend (an empty data folder; validation needs no data):
//   - the block editor of a strategy at the 50-condition limit: an edit (the
//     operator of a comparison, the "非" toggle) from the input to the painted
//     frame;
//   - the code editor over a 500-line module: keystroke to painted frame while
//     the backend's checks run;
//   - the strategy chunk and the code-editor chunk, raw and gzip, against
//     their budgets, and the entry chunk.
// Run on two cores like CI:
//   taskset -c 0,1 node bench/web/strategy_bench.mjs
// Needs QUIBEX_BACKEND (quibex-backend) and QUIBEX_WEB_DIST (a built web-dist).

import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { BRIDGE_INIT, Backend, DIST, WAIT, children, launchBrowser, startPreview, stopChild } from "../../web/e2e/harness.mjs";

const TARGET_EDIT_MS = 16;
const TARGET_KEY_MS = 16;
const BUDGETS = [
  ["strategy chunk", /^strategy-.*\.js$/, 350 * 1024, 110 * 1024],
  ["code-editor chunk", /^CodeEditor-.*\.js$/, 500 * 1024, 170 * 1024],
];

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const verdict = (ok) => (ok ? "ok" : "MISS");
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

const compare = (n) => ({ left: { field: "close" }, op: ">", right: { ind: "MA", params: [n], out: `MA${n}` } });
const definition = {
  version: 1,
  params: {},
  entry: { all: Array.from({ length: 48 }, (_, i) => compare(5 + i)) },
  exit: { any: [compare(60), compare(120)] },
  risk: {},
  rank: null,
  filters: {},
};
const code =
  'PARAMS = {"fast": 5, "slow": 20}\n\n\ndef signals(df, p):\n    fast = MA(df.close, p["fast"])\n    slow = MA(df.close, p["slow"])\n' +
  Array.from({ length: 490 }, (_, i) => `    x${i} = REF(df.close, ${(i % 20) + 1})\n`).join("") +
  "    return CROSS(fast, slow), CROSS(slow, fast)\n";

function chunks() {
  const dir = path.join(DIST, "assets");
  const entry = /src="\.\/assets\/([^"]+\.js)"/.exec(readFileSync(path.join(DIST, "index.html"), "utf8"))?.[1];
  return readdirSync(dir)
    .filter((f) => f.endsWith(".js"))
    .map((f) => {
      const b = readFileSync(path.join(dir, f));
      return { name: f, raw: b.length, gz: gzipSync(b, { level: 9 }).length, entry: f === entry };
    });
}

async function main() {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "quibex-strategy-bench-"));
  const backend = new Backend(path.join(tmp, "data"));
  await backend.start();
  const { pageUrl, vite } = await startPreview();
  const browser = await launchBrowser();
  try {
    const made = async (body) => {
      const r = await backend.api("POST", "/strategies", body);
      if (r.status !== 200) throw new Error(`create: ${r.status} ${JSON.stringify(r.json)}`);
      return r.json.data;
    };
    const blocks = await made({ name: "五十个条件", mode: "blocks", definition, code: null });
    const module = await made({ name: "五百行代码", mode: "code", definition: null, code });

    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1, locale: "zh-CN" });
    const page = await context.newPage();
    await page.exposeFunction("__qxBridge", async (cmd) =>
      cmd === "backend_info" ? { value: { port: backend.port, token: backend.token } } : { error: "unknown" },
    );
    await page.addInitScript(BRIDGE_INIT);
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
    await page.getByRole("navigation", { name: "主导航" }).getByText("策略", { exact: true }).click();
    const open = async (name) => {
      await page.getByTestId("sub-tab-bar").getByRole("tab", { name: "策略列表", exact: true }).click();
      await page.getByTestId("strategy-list").getByText(name, { exact: true }).dblclick();
      await page.getByTestId("strategy-editor").waitFor({ timeout: WAIT });
    };

    await open(blocks.name);
    await page.getByTestId("block-editor").waitFor({ timeout: WAIT });
    await page.waitForTimeout(1000);
    const edits = [];
    for (let i = 0; i < 40; i++) {
      edits.push(
        await page.evaluate((k) => {
          const blocksEl = document.querySelectorAll('[data-testid="block-editor"] select[aria-label="比较"]');
          return new Promise((resolve) => {
            const t0 = performance.now();
            if (k % 2 === 0) {
              const sel = blocksEl[k % blocksEl.length];
              const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
              set.call(sel, sel.value === ">" ? "<" : ">");
              sel.dispatchEvent(new Event("change", { bubbles: true }));
            } else {
              const nots = Array.from(document.querySelectorAll('[data-testid="block-editor"] button')).filter((b) => b.textContent === "非");
              nots[(k * 7) % nots.length].click();
            }
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
          });
        }, i),
      );
    }

    await open(module.name);
    await page.locator(".cm-content").waitFor({ timeout: WAIT });
    await page.locator(".cm-content").click();
    await page.evaluate(() => {
      window.__qxKeys = [];
      document.addEventListener(
        "keydown",
        (e) => {
          const t0 = e.timeStamp;
          requestAnimationFrame(() => requestAnimationFrame(() => window.__qxKeys.push(performance.now() - t0)));
        },
        true,
      );
    });
    // Typing with pauses around the check's 800 ms so that checks run between keystrokes.
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press(i % 10 === 9 ? "Enter" : "KeyA");
      await page.waitForTimeout(i % 15 === 14 ? 900 : 60);
    }
    await page.waitForTimeout(300);
    const keys = await page.evaluate(() => window.__qxKeys);

    const p95e = pct(edits, 95);
    const p95k = pct(keys, 95);
    // Two animation frames bound the paint from above: the figure includes up to one frame of waiting.
    console.log(`strategy: block edit at 50 conditions to painted frame, ${edits.length} edits, p50 ${pct(edits, 50).toFixed(1)} ms, p95 ${p95e.toFixed(1)} ms (target ≤ ${TARGET_EDIT_MS}) ${verdict(p95e <= TARGET_EDIT_MS)}`);
    console.log(`strategy: code editor keystroke to painted frame over 500 lines, ${keys.length} keys, p50 ${pct(keys, 50).toFixed(1)} ms, p95 ${p95k.toFixed(1)} ms (target ≤ ${TARGET_KEY_MS}) ${verdict(p95k <= TARGET_KEY_MS)}`);
    const list = chunks();
    for (const [name, re, raw, gz] of BUDGETS) {
      const c = list.find((x) => re.test(x.name));
      if (c) console.log(`${name}: ${kb(c.raw)}, gzip ${kb(c.gz)} (budget ≤ ${kb(raw)} / ${kb(gz)}) ${verdict(c.raw <= raw && c.gz <= gz)}`);
      else console.log(`${name}: not found MISS`);
    }
    const entry = list.find((c) => c.entry);
    if (entry) console.log(`entry chunk: ${kb(entry.raw)}, gzip ${kb(entry.gz)}`);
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
