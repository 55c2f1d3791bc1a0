#!/usr/bin/env node
// End-to-end checks of the chart page in Chromium against the real backend:
// a seeded data folder (two security rows), the fake upstream serving the
// providers' recorded answers plus a longer daily history and scripted quote
// lines (web/e2e/fixtures/upstream), and the test clock inside a trading
// session (Friday 2026-10-16 10:00 China time) so live bars flow. Prints
// "web_e2e_chart: N passed, M failed, K skipped"; exits 1 on a failure.

import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, existsSync, readdirSync, rmSync, symlinkSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  ARTIFACTS,
  BACKEND,
  BRIDGE_INIT,
  Backend,
  DIST,
  ROOT,
  WAIT,
  WEB,
  axeFindings,
  children,
  killChildrenOnSignal,
  launchBrowser,
  log,
  runTest,
  startPreview,
  stopChild,
  summarise,
} from "./harness.mjs";

const BIN = path.dirname(BACKEND);
const FAKE = process.env.QUIBEX_FAKE_UPSTREAM || path.join(BIN, "fake-upstream");
const SEED = process.env.QUIBEX_DEV_SEED || path.join(BIN, "quibex-dev-seed");
const PROVIDER_FIXTURES = path.join(ROOT, "backend", "data", "providers", "tests", "fixtures");
const OWN = path.join(WEB, "e2e", "fixtures");
const SYMBOL = "SH:600519";
// The price of the scripted quote the upstream settles on (hq_b.txt).
const LIVE_CLOSE = 1964.8;

/** The fake upstream on a folder of symlinks: every provider family, then ours (loaded last, so it wins). */
async function startUpstream(tmp) {
  const dir = path.join(tmp, "upstream");
  mkdirSync(dir);
  for (const family of readdirSync(PROVIDER_FIXTURES)) symlinkSync(path.join(PROVIDER_FIXTURES, family), path.join(dir, family));
  symlinkSync(path.join(OWN, "upstream"), path.join(dir, "zz_web"));
  const child = spawn(FAKE, ["--fixtures", dir, "--port", "0", "--log", path.join(tmp, "upstream.log")], { stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  child.on("exit", () => children.delete(child));
  const url = await new Promise((resolve, reject) => {
    let buf = "";
    const t = setTimeout(() => reject(new Error("fake-upstream printed no address")), WAIT);
    child.stdout.on("data", (d) => {
      buf += d.toString();
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(buf);
      if (m) {
        clearTimeout(t);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`fake-upstream ended (${code})`)));
  });
  return { child, url };
}

function barsRequests(list) {
  return list.filter((u) => u.pathname.endsWith("/api/v1/chart/bars")).map((u) => Object.fromEntries(u.searchParams));
}

async function main() {
  for (const [what, p] of [["backend", BACKEND], ["fake upstream", FAKE], ["seed tool", SEED]]) {
    if (!existsSync(p)) throw new Error(`no ${what} at ${p}: build it first`);
  }
  if (!existsSync(path.join(DIST, "index.html"))) throw new Error(`no built interface in ${DIST}: build web_dist first`);
  mkdirSync(ARTIFACTS, { recursive: true });
  const tmp = mkdtempSync(path.join(os.tmpdir(), "quibex-web-chart-"));
  const dataDir = path.join(tmp, "data");
  execFileSync(SEED, ["--data-dir", dataDir, path.join(OWN, "chart_seed.json")], { stdio: "ignore" });
  const upstream = await startUpstream(tmp);
  const backend = new Backend(dataDir, {
    QUIBEX_UPSTREAM: upstream.url,
    QUIBEX_TEST_NOW: "2026-10-16T02:00:00Z",
    QUIBEX_KEYRING: "memory",
  });
  await backend.start();
  const { pageUrl, vite } = await startPreview();
  const browser = await launchBrowser();
  const results = [];
  let page = null;
  const requests = [];

  async function newPage() {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1, locale: "zh-CN" });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: pageUrl }).catch(() => {});
    const p = await context.newPage();
    p.errors = [];
    p.on("pageerror", (e) => p.errors.push(String(e)));
    p.on("request", (r) => requests.push({ url: new URL(r.url()), method: r.method() }));
    await p.exposeFunction("__qxBridge", async (cmd) => {
      if (cmd === "backend_info") return { value: { port: backend.port, token: backend.token } };
      if (cmd === "paths") return { value: { dataDir, logFile: path.join(dataDir, "logs", "backend.log") } };
      return { error: `unknown command ${cmd}` };
    });
    await p.addInitScript(BRIDGE_INIT);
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
      await page.getByRole("option", { name: "前复权" }).click();
      await page.waitForTimeout(500);
      await page.waitForFunction(() => (window.__qxTest?.chart?.bars?.().length ?? 0) > 100, null, { timeout: WAIT });
    });

    await test("指标 › RSI fetches only RSI for the loaded bars (limit = loaded, end = last + 1), no reload", async () => {
      await page.waitForTimeout(500);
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
      const probe = await backend.api("GET", `/chart/drawings/${SYMBOL}`);
      if (probe.status === 404 || probe.status === 405) return { skip: `GET /chart/drawings answers ${probe.status}: not in this backend yet` };
      const n = requests.length;
      await page.getByRole("button", { name: "水平线", exact: true }).click();
      const box = await page.getByTestId("kline-chart").boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height * 0.3);
      await page.keyboard.press("Escape");
      await page.waitForTimeout(2500);
      const puts = requests.slice(n).filter((r) => r.method === "PUT" && r.url.pathname.includes("/chart/drawings/"));
      if (puts.length !== 1) throw new Error(`${puts.length} PUTs`);
      const saved = await backend.api("GET", `/chart/drawings/${SYMBOL}`);
      if (saved.json?.data?.drawings?.length !== 1) throw new Error("saved: " + JSON.stringify(saved.json));
      await page.reload();
      await waitBars();
      await page.waitForFunction(() => window.__qxTest?.chart?.overlays?.().some((o) => o.groupId === "user"), null, { timeout: WAIT });
    });
  } finally {
    await browser.close().catch(() => {});
    await backend.stop().catch(() => {});
    await stopChild(vite);
    await stopChild(upstream.child);
    for (const c of children) c.kill("SIGKILL");
    rmSync(tmp, { recursive: true, force: true });
  }
  return summarise(results, "web_e2e_chart");
}

killChildrenOnSignal();
main().then(
  (code) => process.exit(code),
  (e) => {
    console.error("[web_e2e]", e.stack ?? e);
    for (const c of children) c.kill("SIGKILL");
    console.log("web_e2e_chart: 0 passed, 1 failed, 0 skipped");
    process.exit(1);
  },
);
