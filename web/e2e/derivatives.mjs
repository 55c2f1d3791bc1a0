#!/usr/bin/env node
// End-to-end checks of the derivatives pages in Chromium against the real
// backend over a seeded data folder, with the fake upstream's provider
// fixtures (Polymarket among them) standing in for the outside sources and
// the test clock on Saturday 2026-10-17 10:00 China time. The prediction
// markets come from the pm_snap job, run through /sync/tasks/{id}/run; a US
// option chain of three expiries (5, 12 and 33 days out) comes from this
// program's own upstream folder.
// Prints "web_e2e_derivatives: N passed, M failed, K skipped"; exits 1 on a failure.

import path from "node:path";
import { ARTIFACTS, WAIT, atLayoutSizes, axeFindings, boxesMeet, chartBoxes, expectOneWrite, openShellPage, textFault, runProgram, runTest, startSeededRun, summarise } from "./harness.mjs";
import { MEMBER, OWN_UPSTREAM, seedFile, US } from "./derivatives-seed.mjs";

async function runJob(backend, task) {
  const started = await backend.api("POST", `/sync/tasks/${task}/run`);
  if (started.status >= 300) throw new Error(`${task} did not start: ${JSON.stringify(started.json)}`);
  const id = started.json?.data?.job_id ?? started.json?.data?.id;
  // A hang guard only: the futures day job asks the upstream over a hundred
  // times, which on a loaded machine outlasts one page wait.
  const end = Date.now() + 3 * WAIT;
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
    own: [OWN_UPSTREAM],
    // The sites' request spacing shrunk to a twentieth: the futures day job alone
    // asks the upstream over a hundred times.
    env: { QUIBEX_TEST_NOW: "2026-10-17T02:00:00Z", QUIBEX_TEST_PACING: "0.05" },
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

    await test("a news preset is switched on once for a double click and then reads as on", async () => {
      const row = page.getByTestId("preset-all_pos");
      await expectOneWrite(page, "POST", /^\/alerts$/, () => row.getByRole("button", { name: "开启" }).dblclick(), () => row.getByText("已开启").waitFor({ timeout: WAIT }));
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
      // The route is stored 500 ms after the click.
      await page.waitForFunction(() => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data?.route?.sub === "cot", null, { timeout: WAIT }).catch(async () => {
        const nav = await page.evaluate(() => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data ?? null);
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

    const asked = (re, method = "GET") => requests.filter((r) => r.method === method && re.test(decodeURIComponent(r.url.pathname + r.url.search)));

    await test("the option chain opens on the 33-day expiry with the price row in place, hides calls for 认沽 and orders extra columns", async () => {
      const palette = page.getByTestId("command-palette");
      await page.keyboard.press("Control+KeyK");
      await palette.waitFor({ timeout: WAIT });
      await page.keyboard.type("AAPL");
      const hit = palette.getByRole("option", { name: /Apple/ }).first();
      await hit.waitFor({ timeout: WAIT });
      await hit.hover();
      await page.keyboard.press("Control+Enter");
      await palette.waitFor({ state: "detached", timeout: WAIT });
      await subBar().getByRole("tab", { name: "期权链", exact: true }).click();
      const view = page.getByTestId("option-chain-view");
      const table = view.getByTestId("option-chain");
      await table.waitFor({ timeout: WAIT });
      await view.getByRole("combobox", { name: "到期日" }).getByText("2026-11-18（33 天）").waitFor({ timeout: WAIT });
      if (!asked(/\/options\/chain\?.*expiry=2026-11-18/).length) throw new Error("the chain was not asked for the 33-day expiry");
      if (asked(/\/options\/chain\?/).some((r) => r.url.searchParams.get("cp") !== "both")) throw new Error("a chain was asked for one side");
      // 231.40 falls between the 230 and 240 strikes.
      const order = await table.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-strike") ?? "price"));
      const at = order.indexOf("price");
      if (order[at - 1] !== "230" || order[at + 1] !== "240") throw new Error(`price row at ${JSON.stringify(order.slice(at - 1, at + 2))}`);
      await view.getByTestId("chain-charts").getByText("IV 微笑（2026-11-18）").waitFor();
      await shot("chain");

      await view.getByRole("radio", { name: "认沽" }).click();
      await table.getByTestId("chain-put-head").waitFor();
      if (await table.getByTestId("chain-call-head").count()) throw new Error("认沽 still shows the call header");
      const span = await table.getByTestId("chain-price-row").locator("td").getAttribute("colspan");
      const cols = await table.locator("thead tr").nth(1).locator("th").count();
      if (Number(span) !== cols) throw new Error(`price row spans ${span} of ${cols} columns`);

      await view.getByRole("button", { name: "列设置" }).click();
      const menu = page.getByRole("dialog").last();
      await menu.getByText("Vega", { exact: true }).click();
      await menu.getByText("Gamma", { exact: true }).click();
      await page.keyboard.press("Escape");
      const heads = await table.locator("thead tr").nth(1).locator("th").allTextContents();
      if (heads.indexOf("Gamma") < 0 || heads.indexOf("Gamma") > heads.indexOf("Vega")) throw new Error(`columns ${heads.join(",")}`);
      const stored = await page.evaluate(() => localStorage.getItem("quibex.options.chain"));
      if (!stored?.includes('"gamma","vega"')) throw new Error(`stored ${stored}`);

      await expectOneWrite(page, "POST", /^\/options\/pool$/, () => view.getByRole("button", { name: "加入 Sell Put 股票池" }).dblclick(), () =>
        view.getByText("已在股票池").waitFor({ timeout: WAIT }),
      );
    });

    await test("the 现价 mark of IV 微笑 and 持仓量分布 stays clear of the legend at 1280 and 1920", async () => {
      const charts = page.getByTestId("chain-charts");
      await atLayoutSizes(page, async (width) => {
        for (const title of ["IV 微笑", "持仓量分布"]) {
          const host = charts.locator("section").filter({ hasText: title }).locator("[_echarts_instance_]").first();
          await host.scrollIntoViewIfNeeded({ timeout: WAIT });
          // The chart draws again at its new width in a frame after the resize.
          let boxes = null;
          for (const until = Date.now() + WAIT; !(boxes?.settled && boxes.found.length) && Date.now() < until; ) {
            if (boxes) await page.waitForTimeout(50);
            boxes = await chartBoxes(host, ["现价"]);
          }
          const mark = boxes.found[0];
          if (!mark || mark.text !== "现价 231.40") throw new Error(`at ${width} ${title} shows no 现价 231.40 mark: ${JSON.stringify(boxes.found)}`);
          if (!boxes.legend || boxesMeet(mark, boxes.legend)) throw new Error(`at ${width} ${title}'s 现价 mark ${JSON.stringify(mark)} meets its legend ${JSON.stringify(boxes.legend)}`);
        }
      });
    });

    await test("mocked: a failing option source stays inside the chain panel with its attempts", async () => {
      const failing = {
        status: 503,
        contentType: "application/json",
        body: JSON.stringify({
          error: { code: "SOURCE_UNAVAILABLE", message: "期权链暂不可用", detail: { attempts: [{ impl_id: "cboe.delayed_quotes", error: "HTTP 502" }] } },
        }),
      };
      const pattern = /\/api\/v1\/options\/chain\?.*expiry=2026-10-21/;
      await page.route(pattern, (route) => route.fulfill(failing));
      try {
        const view = page.getByTestId("option-chain-view");
        await view.getByRole("combobox", { name: "到期日" }).click();
        await page.getByRole("option", { name: "2026-10-21（5 天）" }).click();
        const alert = view.getByRole("alert");
        await alert.getByText("数据暂不可用").waitFor({ timeout: WAIT });
        await alert.getByRole("button", { name: "各数据源的失败原因" }).click();
        await alert.getByText("HTTP 502").waitFor();
        if ((await alert.count()) !== 1) throw new Error("the failure left its panel");
        await view.getByText(/期权是杠杆工具/).waitFor();
      } finally {
        await page.unroute(pattern);
      }
    });

    await test("Sell Put asks nothing before 筛选, refuses bad ranges and numbers, and refetches after 刷新期权链, asked once for a double click", async () => {
      await open("找股", "Sell Put");
      const pageEl = page.getByTestId("sellput-page");
      await pageEl.getByText("设置条件后点击“筛选”").waitFor({ timeout: WAIT });
      await page.waitForTimeout(300);
      if (asked(/\/options\/sellput/).length) throw new Error("asked for the screen before 筛选");
      const form = pageEl.getByTestId("sellput-form");
      await atLayoutSizes(page, async (width) => {
        const fault = await textFault(form.getByText("风格（一键填好下面的条件）", { exact: true }));
        if (fault) throw new Error(`at ${width} the style label ${fault}`);
      });
      const apply = form.getByRole("button", { name: "筛选", exact: true });
      const lower = form.getByRole("textbox", { name: "到期天数下限" });
      await lower.fill("50");
      await lower.press("Enter");
      await form.getByText("区间下限不能大于上限").waitFor();
      if (!(await apply.isDisabled())) throw new Error("筛选 stays enabled over an inverted range");
      await lower.fill("30");
      await lower.press("Enter");
      const oi = form.getByRole("textbox", { name: "最小持仓量" });
      for (const [text, message] of [["abc", "请输入数字"], ["1.5", "请输入整数"], ["-1", "范围 0–1000000000"]]) {
        await oi.fill(text);
        await oi.press("Enter");
        await form.getByText(message, { exact: true }).waitFor();
        if (!(await apply.isDisabled())) throw new Error(`筛选 enabled over ${text}`);
      }
      await oi.press("Escape");
      await oi.fill("100");
      await oi.press("Enter");
      await apply.waitFor({ state: "visible" });
      if (asked(/\/options\/sellput/).length) throw new Error("bad input was sent");
      await apply.click();
      const results = pageEl.getByTestId("sellput-results");
      await results.getByText(/个结果/).waitFor({ timeout: WAIT });
      const before = asked(/\/options\/sellput/).length;
      if (before !== 1) throw new Error(`${before} screen requests after one 筛选`);
      const q = asked(/\/options\/sellput/)[0].url.searchParams;
      if (q.get("dte_min") !== "30" || q.get("limit") !== "200" || q.has("min_ivr")) throw new Error(`asked ${q}`);
      // The refresh's progress line may come and go between two looks when its
      // job ends at once: wait for what follows the job, the screen asked again.
      await expectOneWrite(page, "POST", /^\/options\/snapshots\/refresh$/, () => results.getByRole("button", { name: "刷新期权链" }).dblclick(), async () => {
        const deadline = Date.now() + 3 * WAIT;
        while (asked(/\/options\/sellput/).length === before && Date.now() < deadline) await page.waitForTimeout(200);
      });
      const refreshes = asked(/\/options\/snapshots\/refresh/, "POST").length;
      if (refreshes !== 1) throw new Error(`${refreshes} refresh requests after one 刷新期权链`);
      if (asked(/\/options\/sellput/).length === before) throw new Error("the screen was not asked again after the refresh");
      await results.getByRole("button", { name: "刷新期权链" }).waitFor({ timeout: WAIT });
      if (await results.getByText("刷新期权链失败", { exact: false }).count()) throw new Error("the refresh failed");
      await results.getByRole("grid").or(results.getByTestId("empty-state")).first().waitFor({ timeout: WAIT });
      await shot("sellput");
    });

    await test("股票池: an entry edited in its dialog is saved once for a double click on 保存", async () => {
      const pageEl = page.getByTestId("sellput-page");
      await pageEl.getByRole("radiogroup", { name: "Sell Put 视图" }).getByRole("radio", { name: "股票池" }).click();
      await pageEl.getByRole("row").filter({ hasText: "Apple" }).getByRole("button", { name: "编辑" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("textbox", { name: "备注" }).fill("愿意接股");
      await expectOneWrite(page, "POST", /^\/options\/pool$/, () => dialog.getByRole("button", { name: "保存" }).dblclick(), () => dialog.waitFor({ state: "detached", timeout: WAIT }));
      await pageEl.getByRole("row").filter({ hasText: "愿意接股" }).waitFor({ timeout: WAIT });
    });

    await test("a US wheel cycle made by a double click on 创建 is one cycle; a leg saved by a double click in its dialog is one leg and shows -$12.50 in the fall colour; 结束循环 double-clicked closes it once", async () => {
      const pageEl = page.getByTestId("sellput-page");
      await pageEl.getByRole("radio", { name: "Wheel 跟踪" }).click();
      await pageEl.getByRole("button", { name: "＋ 新建循环" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("button", { name: /搜索代码/ }).click();
      await page.keyboard.type("AAPL");
      await page.getByRole("button", { name: /Apple/ }).first().click();
      await dialog.getByText(`已选：Apple（${US}）`).waitFor({ timeout: WAIT });
      await expectOneWrite(page, "POST", /^\/options\/wheel$/, () => dialog.getByRole("button", { name: "创建" }).dblclick(), () => dialog.waitFor({ state: "detached", timeout: WAIT }));
      const cycles = (await backend.api("GET", "/options/wheel")).json.data;
      if (cycles.length !== 1) throw new Error(`${cycles.length} cycles after one 创建`);
      await backend.api("POST", `/options/wheel/${cycles[0].id}/legs`, { type: "sell_put", date: "2026-10-16", qty: 1, price: 1, fees: 0 });
      const detail = pageEl.getByTestId("wheel-detail");
      // The leg added behind the page's back shows once the list is asked again.
      await pageEl.getByRole("radio", { name: "全部" }).click();
      await detail.getByText("+$100.00").waitFor({ timeout: WAIT });
      await detail.getByRole("button", { name: "＋ 记一笔" }).click();
      await dialog.getByText("记一笔 · AAPL").waitFor();
      // The page's clock is the machine's, not the backend's test clock.
      const date = await dialog.getByRole("textbox", { name: "日期" }).inputValue();
      const nyToday = new Intl.DateTimeFormat("en-CA", { timeZone: "America/New_York" }).format(new Date());
      if (date !== nyToday) throw new Error(`the date starts at ${date}, not New York's ${nyToday}`);
      const choose = async (name) => {
        await dialog.getByRole("combobox", { name: "类型" }).click();
        await page.getByRole("option", { name, exact: true }).click();
      };
      await choose("Put 被行权（接股）");
      await dialog.getByRole("textbox", { name: "每股权利金" }).fill("1");
      const save = dialog.getByRole("button", { name: "保存" });
      await dialog.getByRole("textbox", { name: "行权价 *" }).waitFor();
      if (!(await save.isDisabled())) throw new Error("保存 enabled without the strike of an assignment");
      await choose("买回 Put 平仓");
      // A premium the leg route would refuse is refused by its field, by name.
      const premium = dialog.getByRole("textbox", { name: "每股权利金" });
      await premium.fill("－１．５");
      await premium.press("Tab");
      await dialog.getByTestId("refused-note").getByText("请先改正标红的「每股权利金」（范围 0–1000000）", { exact: true }).waitFor({ timeout: WAIT });
      if (!(await save.isDisabled())) throw new Error("保存 enabled beside a refused premium");
      await premium.fill("1.125");
      // What only the route refuses is named by the field and the reason its answer carries.
      const day = dialog.getByRole("textbox", { name: "日期" });
      await day.fill("2026-02-30");
      await save.click();
      await dialog.getByText(/^参数校验失败：「日期」\S/).waitFor({ timeout: WAIT });
      // A note past the route's bound is refused by its field, by name, before any request.
      const note = dialog.getByRole("textbox", { name: "备注" });
      await note.fill("长".repeat(501));
      await note.press("Tab");
      await dialog.getByTestId("refused-note").getByText("请先改正标红的「备注」（最多 500 个字符）", { exact: true }).waitFor({ timeout: WAIT });
      if (!(await save.isDisabled())) throw new Error("保存 enabled beside a refused note");
      await note.fill("");
      await dialog.getByTestId("refused-note").waitFor({ state: "detached", timeout: WAIT });
      await day.fill(date);
      const legs = requests.length;
      await expectOneWrite(page, "POST", /^\/options\/wheel\/\d+\/legs$/, () => save.dblclick(), () => dialog.waitFor({ state: "detached", timeout: WAIT }));
      const pnl = detail.getByTestId("wheel-summary").getByText("-$12.50", { exact: true });
      await pnl.waitFor({ timeout: WAIT });
      if (!(await pnl.getAttribute("class"))?.includes("text-down")) throw new Error("the loss is not in the fall colour");
      // The answered cycle replaced the cached copy: no list request followed.
      if (requests.slice(legs).some((r) => r.method === "GET" && r.url.pathname.endsWith("/options/wheel"))) throw new Error("the wheel list was asked again");
      await shot("wheel");
      await expectOneWrite(page, "PATCH", /^\/options\/wheel\/\d+$/, () => detail.getByRole("button", { name: "结束循环" }).dblclick(), () =>
        detail.getByRole("button", { name: "重新打开" }).waitFor({ timeout: WAIT }),
      );
    });

    await test("股票池 shows each entry's 加入时间 whole at 1280 and 1920", async () => {
      const pool = (await backend.api("GET", "/options/pool")).json?.data ?? [];
      if (!pool.some((p) => p.symbol === US)) await backend.api("POST", "/options/pool", { symbol: US });
      const pageEl = page.getByTestId("sellput-page");
      await pageEl.getByRole("radio", { name: "股票池" }).click();
      const grid = pageEl.getByRole("grid");
      await grid.waitFor({ timeout: WAIT });
      const column = (await grid.getByRole("columnheader").allInnerTexts()).findIndex((h) => h.trim() === "加入时间");
      if (column < 0) throw new Error("no 加入时间 column");
      await atLayoutSizes(page, async (width) => {
        for (const row of await grid.getByRole("row").all()) {
          const cells = row.getByRole("gridcell");
          if ((await cells.count()) === 0) continue;
          const cell = cells.nth(column);
          const fault = await textFault(cell.locator("span").first());
          if (fault) throw new Error(`at ${width} 加入时间 is ${fault}: ${await cell.innerText()}`);
        }
      });
    });

    await test("prediction markets: detail, watch on and off (once each for a double click), history only when asked, holders only when unfolded", async () => {
      await open("机会", "Polymarket");
      const view = page.getByTestId("opp-pm");
      const markets = (await backend.api("GET", "/pm/markets?limit=100")).json.data;
      const fed = markets.find((m) => /Fed/.test(m.question));
      await view.getByRole("row").filter({ hasText: fed.question }).first().click();
      const detail = view.getByTestId("pm-detail");
      await detail.getByRole("heading", { name: fed.question }).waitFor({ timeout: WAIT });
      if (asked(/\/pm\/markets\/[^/]+\/history/).length) throw new Error("history asked for 1月");
      await Promise.all([
        page.waitForRequest((r) => r.url().includes(`/pm/markets/${fed.id}/history`) && r.url().includes("interval=1d"), { timeout: WAIT }),
        detail.getByRole("radio", { name: "1天" }).click(),
      ]);
      if (asked(/\/holders/).length) throw new Error("holders asked while folded");
      await detail.getByRole("button", { name: "大户持仓（数据待验证）" }).click();
      await detail.getByTestId("pm-holders").or(detail.getByText("暂无数据")).first().waitFor({ timeout: WAIT });
      const watchButton = (name) => detail.getByRole("button", { name, exact: true });
      await expectOneWrite(page, "POST", /^\/pm\/watch$/, () => watchButton("关注").dblclick(), () => watchButton("取消关注").waitFor({ timeout: WAIT }));
      await expectOneWrite(page, "DELETE", /^\/pm\/watch\//, () => watchButton("取消关注").dblclick(), () => watchButton("关注").waitFor({ timeout: WAIT }));
      const watch = requests.filter((r) => r.url.pathname.includes("/pm/watch") && r.method !== "GET").map((r) => r.method);
      if (JSON.stringify(watch) !== '["POST","DELETE"]') throw new Error(`watch requests ${watch}`);
      const ai = detail.getByRole("button", { name: /AI 解读/ });
      if (!(await ai.isDisabled())) throw new Error("AI 解读 is enabled without an AI channel");
      if (asked(/\/ai\/tasks/, "POST").length) throw new Error("an AI task was asked");
      await shot("pm");
      // Dollars grouped in thousands, as every other money figure is.
      const [whole, cents] = fed.volume_24h.toFixed(2).split(".");
      const usd = `$${whole.replace(/\B(?=(\d{3})+$)/g, ",")}.${cents}`;
      await atLayoutSizes(page, async (width) => {
        await detail.getByText(`24小时成交量 ${usd}`, { exact: true }).waitFor({ timeout: WAIT });
        await view.getByRole("row").filter({ hasText: fed.question }).first().getByText(usd, { exact: true }).waitFor({ timeout: WAIT });
        if (!usd.includes(",")) throw new Error(`at ${width} the fixture's volume ${usd} is too small to show the grouping`);
      });
    });

    await test("prediction markets: a new relation rule (after a mocked refusal kept in the dialog) and a Kalshi pair are saved from their dialogs, the pair once for a double click", async () => {
      const view = page.getByTestId("opp-pm");
      await view.getByRole("radio", { name: "关联规则" }).click();
      await view.getByRole("button", { name: "新建规则" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("textbox", { name: "匹配内容" }).fill("Oil|原油");
      await dialog.getByRole("button", { name: /搜索代码/ }).click();
      await page.keyboard.type("600519");
      await page.getByRole("button", { name: /贵州茅台/ }).click();
      await dialog.getByRole("combobox", { name: "关系" }).fill("油价相关");
      // A refusal (answered on the page: the backend takes this rule) stays in the dialog with the input.
      const refused = /\/api\/v1\/pm\/relations$/;
      await page.route(refused, (route) =>
        route.request().method() === "POST"
          ? route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ error: { code: "BAD_REQUEST", message: "规则不合法" } }) })
          : route.continue(),
      );
      try {
        await dialog.getByRole("button", { name: "保存" }).click();
        await dialog.getByText("规则不合法").waitFor({ timeout: WAIT });
        if ((await dialog.getByRole("textbox", { name: "匹配内容" }).inputValue()) !== "Oil|原油") throw new Error("the refused dialog lost its input");
      } finally {
        await page.unroute(refused);
      }
      await dialog.getByRole("button", { name: "保存" }).click();
      await dialog.waitFor({ state: "detached", timeout: WAIT });
      await view.getByRole("row").filter({ hasText: "Oil|原油" }).waitFor({ timeout: WAIT });
      const rules = (await backend.api("GET", "/pm/relations")).json.data;
      const mine = rules.find((r) => r.pattern === "Oil|原油");
      if (mine?.targets?.[0]?.symbol !== MEMBER || mine.targets[0].relation !== "油价相关") throw new Error(JSON.stringify(mine));

      await view.getByRole("radio", { name: "与 Kalshi 价差" }).click();
      await view.getByRole("button", { name: "添加配对" }).click();
      const pair = page.getByRole("dialog");
      await pair.getByRole("textbox", { name: "搜索 Polymarket 市场" }).fill("Fed");
      // The list narrows to the search after a pause and the dialog shrinks with
      // it, moving 添加: pick once it has narrowed, so no click lands where a button was.
      const narrowed = () => {
        const fed = [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.includes("Fed cuts"));
        return !!fed && [...fed.parentElement.children].every((b) => b.textContent.includes("Fed"));
      };
      await page.waitForFunction(narrowed, null, { timeout: WAIT });
      await pair.getByRole("button", { name: /Fed cuts/ }).first().click();
      await pair.getByRole("textbox", { name: "Kalshi 代码" }).fill("  KXFED-26DEC  ");
      const sent = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/pm/pairs"), { timeout: WAIT });
      await expectOneWrite(page, "POST", /^\/pm\/pairs$/, () => pair.getByRole("button", { name: "添加" }).dblclick(), () => pair.waitFor({ state: "detached", timeout: WAIT }));
      const body = (await sent).postDataJSON();
      if (body?.kalshi_ticker !== "KXFED-26DEC" || body?.note !== null) throw new Error(`pair body ${JSON.stringify(body)}`);
      await view.getByTestId("pm-spreads").or(view.getByRole("alert")).first().waitFor({ timeout: WAIT });
    });

    await test("an alert about a market opens the market list on it", async () => {
      const markets = (await backend.api("GET", "/pm/markets?limit=100")).json.data;
      const target = markets.find((m) => !/Fed/.test(m.question)) ?? markets[0];
      const rule = await backend.api("POST", "/alerts", {
        name: "概率提醒",
        type: "pm",
        symbol: null,
        rule: { market_id: target.id, op: "above", value: 0.01 },
        channels: ["mac"],
        cooldown_sec: 60,
      });
      if (rule.status >= 300) throw new Error(`rule refused: ${JSON.stringify(rule.json)}`);
      await runJob(backend, "pm_snap");
      await page.getByRole("button", { name: /^提醒/ }).click();
      const item = page.getByRole("button", { name: new RegExp(target.question.replace(/[?]/g, "\\?")) }).first();
      await item.waitFor({ timeout: WAIT });
      await item.click();
      const view = page.getByTestId("opp-pm");
      await view.getByRole("radio", { name: "市场", checked: true }).waitFor({ timeout: WAIT });
      await view.getByTestId("pm-detail").getByRole("heading", { name: target.question }).waitFor({ timeout: WAIT });
    });

    await test("设置 › 系统: a sync task's 立即运行 double-clicked before the answer starts it once", async () => {
      await page.keyboard.press("Control+Comma");
      await page.getByTestId("page-settings").waitFor({ timeout: WAIT });
      await subBar().getByRole("tab", { name: "系统", exact: true }).click();
      const row = page.locator("#settings-sync tr").filter({ hasText: "pm_snap" });
      const run = row.getByRole("button", { name: "立即运行" });
      await run.waitFor({ timeout: WAIT });
      const answered = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/sync/tasks/pm_snap/run"), { timeout: WAIT });
      await expectOneWrite(page, "POST", /^\/sync\/tasks\/pm_snap\/run$/, () => run.dblclick(), () => answered);
      await row.getByTestId("job-progress").or(run).first().waitFor({ timeout: WAIT });
    });

    if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
  } finally {
    await end();
  }
  return summarise(results, "web_e2e_derivatives");
}

runProgram("web_e2e_derivatives", main);
