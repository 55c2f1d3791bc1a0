#!/usr/bin/env node
// End-to-end checks of the derivatives pages in Chromium against the real
// backend over a seeded data folder, with the fake upstream's provider
// fixtures (Polymarket among them) standing in for the outside sources and
// the test clock on Saturday 2026-10-17 10:00 China time. The prediction
// markets come from the pm_snap job, run through /sync/tasks/{id}/run.
// Prints "web_e2e_derivatives: N passed, M failed, K skipped"; exits 1 on a failure.

import { writeFileSync } from "node:fs";
import path from "node:path";
import { ARTIFACTS, WAIT, axeFindings, openShellPage, runProgram, runTest, startSeededRun, summarise, weekdays } from "./harness.mjs";

const LAST_BAR = "2026-10-16";
const MEMBER = "SH:600519";

/** One CSI 300 member with a year of flat bars and a new high on the last day. */
function seedFile(tmp) {
  const days = weekdays(LAST_BAR, 260);
  const bars = days.map((date, i) => {
    const c = i === days.length - 1 ? 1800 : 1500;
    return { symbol: MEMBER, date, open: c, high: c, low: c - 10, close: c, volume: 1e5, source: "seed" };
  });
  const seed = {
    securities: [
      { symbol: MEMBER, market: "cn", code: "600519", exchange: "SH", type: "stock", name: "贵州茅台", board: "main", is_st: false, delisted: false, currency: "CNY", lot_size: 100, bar_adjust: "raw" },
    ],
    bars_daily: bars,
    index_members: [{ index_symbol: "SH:000300", symbol: MEMBER, weight: 5, as_of: LAST_BAR }],
  };
  const file = path.join(tmp, "derivatives_seed.json");
  writeFileSync(file, JSON.stringify(seed));
  return file;
}

async function runJob(backend, task) {
  const started = await backend.api("POST", `/sync/tasks/${task}/run`);
  if (started.status >= 300) throw new Error(`${task} did not start: ${JSON.stringify(started.json)}`);
  const id = started.json?.data?.job_id ?? started.json?.data?.id;
  const end = Date.now() + WAIT;
  while (Date.now() < end) {
    const job = id ? (await backend.api("GET", `/jobs/${id}`)).json?.data : null;
    if (!id || ["succeeded", "failed", "cancelled"].includes(job?.status)) return job;
    await new Promise((r) => setTimeout(r, 300));
  }
  throw new Error(`${task} did not finish`);
}

async function main() {
  const { dataDir, backend, browser, pageUrl, end } = await startSeededRun("derivatives", {
    seed: seedFile,
    env: { QUIBEX_TEST_NOW: "2026-10-17T02:00:00Z" },
  });
  const results = [];
  const requests = [];
  const page = await openShellPage(browser, backend, dataDir, requests);
  const shot = (view) => page.screenshot({ path: path.join(ARTIFACTS, `web-derivatives-${view}.png`) });
  const test = (name, fn) => runTest(results, name, fn, () => page);
  const subBar = () => page.getByTestId("sub-tab-bar");
  const open = async (tab, sub) => {
    await page.getByRole("navigation", { name: "主导航" }).getByText(tab, { exact: true }).click();
    if (sub) await subBar().getByRole("tab", { name: sub, exact: true }).click();
  };

  try {
    await runJob(backend, "pm_snap");
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    await test("the radar lists its sections from stored data and the stock's new high", async () => {
      await open("机会", "机会雷达");
      const radar = page.getByTestId("opp-radar");
      const stocks = radar.getByTestId("radar-stocks");
      await stocks.waitFor({ timeout: WAIT });
      await stocks.getByText("创一年新高", { exact: true }).waitFor({ timeout: WAIT });
      await stocks.getByRole("button", { name: "贵州茅台" }).waitFor();
      for (const key of ["futures", "cot", "pm", "sentiment"]) await radar.getByTestId(`radar-${key}`).waitFor();
      // The stock section leads nowhere; the others have "详情".
      const stockCard = page.locator("section").filter({ has: stocks });
      if ((await stockCard.getByRole("button", { name: "详情" }).count()) !== 0) throw new Error("the stock section has 详情");
      await shot("radar");
      const found = await axeFindings(page, ['[data-testid="opp-radar"]']);
      if (found.length) throw new Error("axe findings on the radar: " + found.join("; "));
    });

    await test("a news preset is switched on once and then reads as on", async () => {
      const row = page.getByTestId("preset-all_pos");
      await row.getByRole("button", { name: "开启" }).click();
      await row.getByText("已开启").waitFor({ timeout: WAIT });
      const posts = requests.filter((r) => r.method === "POST" && r.url.pathname.endsWith("/api/v1/alerts"));
      if (posts.length !== 1) throw new Error(`${posts.length} rule creations`);
      const rules = (await backend.api("GET", "/alerts")).json?.data ?? [];
      const rule = rules.find((r) => r.name === "重要利好新闻");
      if (!rule || rule.rule?.match !== "important" || rule.rule?.sentiment !== "positive") throw new Error(JSON.stringify(rules));
      // The warning frame stands while news scoring is off.
      await page.getByTestId("scoring-off").waitFor();
    });

    await test("详情 of the positioning section opens its sub-tab", async () => {
      const card = page.locator("section").filter({ has: page.getByTestId("radar-cot") });
      await card.getByRole("button", { name: "详情" }).click();
      const nav = await page.evaluate(() => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data ?? null);
      await page.waitForFunction(() => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data?.route?.sub === "cot", null, { timeout: WAIT }).catch(() => {
        throw new Error(`not on cot: ${JSON.stringify(nav)}`);
      });
    });

    await test("the futures overview, quadrant, curve, basis and spreads render", async () => {
      await runJob(backend, "cf_eod");
      const overview = await backend.api("GET", "/futures/overview");
      await open("机会", "国内期货");
      const view = page.getByTestId("opp-futures");
      await view.waitFor({ timeout: WAIT });
      await view.getByText("品种总览").waitFor();
      if (overview.status === 200 && overview.json.data.length) {
        await view.getByRole("row").filter({ hasText: overview.json.data[0].name }).first().waitFor({ timeout: WAIT });
      }
      await view.getByText("价格–持仓四象限").waitFor();
      await view.getByText(/实心点为持仓增加/).waitFor();
      await view.getByRole("radio", { name: "基差" }).click();
      await view.getByRole("radio", { name: "基差", checked: true }).waitFor();
      await view.getByRole("radio", { name: "期限结构" }).click();
      await view.getByText("跨期 / 跨品种价差").waitFor();
      await shot("futures");
    });

    await test("the positioning page answers its range and explanation", async () => {
      const cot = await backend.api("GET", "/futures/cot?weeks=156");
      await open("机会", "CFTC 持仓");
      const view = page.getByTestId("opp-cot");
      await view.waitFor({ timeout: WAIT });
      if (cot.json.data.length) await view.getByTestId("cot-market").first().waitFor({ timeout: WAIT });
      else await view.getByText("还没有配置要跟踪的 CFTC 合约").waitFor({ timeout: WAIT });
      await view.getByText(/COT 指数固定按最近 156 周计算/).waitFor();
      await view.getByRole("button", { name: "收起说明" }).click();
      await view.getByRole("button", { name: "展开说明" }).waitFor();
      await Promise.all([
        page.waitForRequest((r) => r.url().includes("/futures/cot") && r.url().includes("weeks=260"), { timeout: WAIT }),
        view.getByRole("radio", { name: "5年" }).click(),
      ]);
      await shot("cot");
    });

    await test("the market page's commodity card lists GET /futures/global", async () => {
      const answer = await backend.api("GET", "/futures/global");
      await open("市场", "大宗商品");
      const card = page.locator("section").filter({ hasText: "国际大宗" });
      await card.waitFor({ timeout: WAIT });
      if (answer.status === 200 && answer.json.data.length) {
        const table = card.getByTestId("global-commodities");
        await table.waitFor({ timeout: WAIT });
        const names = await table.locator("tbody tr td:first-child").allTextContents();
        const want = answer.json.data.map((c) => c.name);
        if (JSON.stringify(names) !== JSON.stringify(want)) throw new Error(`rows ${JSON.stringify(names)} vs ${JSON.stringify(want)}`);
      } else {
        // A failing source stays inside the card.
        await card.getByRole("button", { name: "重试" }).waitFor({ timeout: WAIT });
      }
      await shot("commodities");
    });

    await test("international commodities and crypto funding render from the fixtures", async () => {
      const funding = await backend.api("GET", "/crypto/funding?symbols=BTC,ETH,SOL");
      await open("机会", "国际大宗与加密");
      const view = page.getByTestId("opp-global");
      await view.waitFor({ timeout: WAIT });
      if (funding.status === 200 && funding.json.data.length) {
        const rows = view.getByTestId("funding-table").locator("tbody tr");
        await rows.first().waitFor({ timeout: WAIT });
        if ((await rows.count()) !== funding.json.data.length) throw new Error(`${await rows.count()} funding rows`);
        await view.getByText(/资金费率为正时/).waitFor();
      }
      await view.getByText(/加密货币和永续合约波动极大/).waitFor();
      await shot("global");
    });

    if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
  } finally {
    await end();
  }
  return summarise(results, "web_e2e_derivatives");
}

runProgram("web_e2e_derivatives", main);
