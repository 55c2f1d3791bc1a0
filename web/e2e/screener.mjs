#!/usr/bin/env node
// End-to-end checks of the screener tab in Chromium against the real backend:
// a seeded data folder (web/e2e/screener-seed.mjs: A-shares in three Shenwan
// industries, indices, US sector funds), the fake upstream over the providers'
// recorded answers, the backend's and the browser's clock on Friday
// 2026-10-16 10:00 China time, and the reference, feature, flow, calendar and
// popularity tasks run by hand, each awaited. A view whose routes this backend
// does not serve is checked to show the not-built notice without asking.
// Prints "web_e2e_screener: N passed, M failed, K skipped"; exits 1 on a failure.

import path from "node:path";
import { ARTIFACTS, WAIT, aiStream, atLayoutSizes, expectOneWrite, routeAiReady, openShellPage, runProgram, runTest, startSeededRun, summarise } from "./harness.mjs";
import { SESSION_NOW, writeScreenerSeed } from "./screener-seed.mjs";

const TODAY = "2026-10-16";

async function main() {
  // The tasks run by hand ask sources the fake upstream mostly lacks: their
  // request spacing is scaled down, as the fake upstream needs none.
  const run = await startSeededRun("screener", { seed: writeScreenerSeed, env: { QUIBEX_TEST_NOW: SESSION_NOW, QUIBEX_TEST_PACING: "0.05" } });
  const { backend, browser, dataDir, pageUrl } = run;
  const results = [];
  const requests = [];
  let page = null;

  const test = (name, fn) => runTest(results, name, fn, () => page);
  const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, name) });
  const subTab = (label) => page.getByTestId("sub-tab-bar").getByRole("tab", { name: label, exact: true });
  const screener = () => page.getByTestId("page-screener");
  const calls = (p, from = 0) => requests.slice(from).filter((r) => decodeURIComponent(r.url.pathname) === `/api/v1${p}`);
  const served = async (p) => {
    const doc = (await backend.api("GET", "/../../openapi.json")).json;
    return !!doc?.paths?.[`/api/v1${p}`];
  };
  async function task(id) {
    const r = await backend.api("POST", `/sync/tasks/${id}/run`);
    if (r.status !== 200) throw new Error(`task ${id}: ${r.status} ${JSON.stringify(r.json)}`);
    const job = r.json.data.job_id;
    for (let i = 0; i < 1200; i++) {
      const j = (await backend.api("GET", `/jobs/${job}`)).json.data;
      if (j.status === "succeeded") return j;
      if (j.status !== "queued" && j.status !== "running") throw new Error(`task ${id} ${j.status}: ${j.error}`);
      await new Promise((res) => setTimeout(res, 200));
    }
    throw new Error(`task ${id} did not finish`);
  }
  async function open(sub) {
    await page.getByRole("navigation", { name: "主导航" }).getByText("找股", { exact: true }).click();
    await subTab(sub).click();
    await screener().waitFor({ timeout: WAIT });
  }
  const noErrors = () => {
    if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
  };

  try {
    // Popularity stays empty until its snapshot task runs (checked below).
    for (const id of ["cn_groups", "cn_index_eod", "features", "cn_flows", "cn_events"]) await task(id);
    // The signal tasks exist once the backend serves the signal routes.
    if (await served("/screener/signals")) for (const id of ["signals", "signal_stats"]) await task(id);

    page = await openShellPage(browser, backend, dataDir, requests);
    await page.clock.setFixedTime(new Date(SESSION_NOW));
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    await test("custom: 成交额 ≥ 5亿 runs over 全A with the document's limit; the summary matches the answer; a second run keeps one recent entry", async () => {
      await open("策略选股");
      await screener().getByRole("tab", { name: "自定义条件" }).click();
      const editor = page.getByTestId("screen-editor");
      await editor.waitFor({ timeout: WAIT });
      await editor.getByRole("button", { name: "+ 条件" }).first().click();
      const row = editor.getByTestId("condition-row").last();
      await row.getByRole("button", { name: "字段" }).click();
      await page.getByPlaceholder("搜索字段").fill("成交额");
      await page.getByRole("option", { name: "成交额", exact: true }).click();
      await row.getByLabel("比较方式").getByText("≥").waitFor({ timeout: WAIT });
      await row.getByLabel("数值").fill("5");
      await row.getByLabel("数值").press("Enter");
      // With the signal definitions served, a signal condition joins: the first one over 5 days.
      const signals = await served("/screener/signals/defs");
      if (signals) await editor.getByRole("button", { name: "+ 信号" }).first().click();
      const runButton = editor.getByRole("button", { name: "运行", exact: true });
      const answer = page.waitForResponse((r) => r.url().endsWith("/api/v1/screener/run") && r.request().method() === "POST", { timeout: WAIT });
      await runButton.click();
      const res = await answer;
      const body = JSON.parse(res.request().postData());
      if (body.universe !== "all") throw new Error(`universe ${body.universe}`);
      if (body.limit !== body.dsl.limit || body.limit !== 50) throw new Error(`limit ${body.limit}, document ${body.dsl.limit}`);
      const cond = body.dsl.where?.all?.[0];
      if (cond?.field !== "amount" || cond.op !== ">=" || cond.value !== 5e8) throw new Error("condition sent: " + JSON.stringify(body.dsl.where));
      const sig = body.dsl.where.all[1];
      if (signals && (sig?.signal !== "S1" || sig.within_days !== 5)) throw new Error("signal condition sent: " + JSON.stringify(sig));
      const data = (await res.json()).data;
      const want = `共 ${data.rows.length} 只 · 参与筛选 ${data.total_universe} 只 · 数据日期 ${data.date}`;
      const summary = page.getByTestId("screen-summary");
      await summary.waitFor({ timeout: WAIT });
      if ((await summary.innerText()).trim() !== want) throw new Error(`summary "${await summary.innerText()}", answer "${want}"`);
      // The amount alone passes several seeded stocks; with the signal the day's hits decide.
      if (!signals && data.rows.length === 0) throw new Error("the screen found nothing; the seed should pass it");
      if (data.rows.length) {
        await page.getByTestId("screen-results").getByRole("row").nth(1).waitFor({ timeout: WAIT });
        await page.getByTestId("screen-results").getByText(data.rows[0].name, { exact: true }).first().waitFor();
      }
      const again = page.waitForResponse((r) => r.url().endsWith("/api/v1/screener/run"), { timeout: WAIT });
      await runButton.click();
      await again;
      await editor.getByRole("button", { name: "最近运行" }).click();
      const items = page.getByRole("menuitem");
      await items.first().waitFor({ timeout: WAIT });
      if ((await items.count()) !== 1) throw new Error(`最近运行 lists ${await items.count()} entries`);
      const title = await items.first().innerText();
      if (!title.includes("成交额 ≥ 5亿") || (signals && !title.includes('近 5 日触发"底部放量"'))) throw new Error("recent title: " + title);
      await page.keyboard.press("Escape");
      await shot("web-screener-presets-custom.png");
    });

    await test("custom: text the 数值 refuses holds 运行 back and names its condition, at 1280 and 1920", async () => {
      const editor = page.getByTestId("screen-editor");
      const field = editor.getByTestId("condition-row").first().getByLabel("数值");
      const runButton = editor.getByRole("button", { name: "运行", exact: true });
      const refused = editor.getByTestId("editor-refused");
      await atLayoutSizes(page, async (width) => {
        const from = requests.length;
        await field.fill("12a");
        // Leaving the field for 运行 refuses the text before the click can run the screen.
        await runButton.click();
        await refused.getByText("请先改正标红的「成交额」（请输入数字）", { exact: true }).waitFor({ timeout: WAIT });
        if (!(await runButton.isDisabled())) throw new Error(`at ${width} 运行 is enabled while 数值 holds 12a`);
        if (calls("/screener/run", from).length) throw new Error(`at ${width} the screen ran while 数值 holds 12a`);
        await field.press("Escape");
        await refused.waitFor({ state: "detached", timeout: WAIT });
        if ((await field.inputValue()) !== "5") throw new Error(`at ${width} Escape left ${await field.inputValue()}`);
      });
    });

    await test("custom: a 介于 with its low end above the high end shows the backend's message under that row", async () => {
      const editor = page.getByTestId("screen-editor");
      const before = await editor.getByTestId("condition-row").count();
      await editor.getByRole("button", { name: "+ 条件" }).first().click();
      const row = editor.getByTestId("condition-row").last();
      await row.getByRole("button", { name: "字段" }).click();
      await page.getByPlaceholder("搜索字段").fill("成交额");
      await page.getByRole("option", { name: "成交额", exact: true }).click();
      await row.getByLabel("比较方式").click();
      await page.getByRole("option", { name: "介于" }).click();
      await row.getByLabel("下限").fill("9");
      await row.getByLabel("下限").press("Enter");
      await row.getByLabel("上限").fill("1");
      await row.getByLabel("上限").press("Enter");
      const answer = page.waitForResponse((r) => r.url().endsWith("/api/v1/screener/run"), { timeout: WAIT });
      await editor.getByRole("button", { name: "运行", exact: true }).click();
      const res = await answer;
      if (res.status() !== 400) throw new Error(`status ${res.status()}`);
      const message = (await res.json()).error.detail.errors[0].message;
      await row.getByText(message).waitFor({ timeout: WAIT });
      if (await editor.getByTestId("condition-row").first().getByText(message).count()) throw new Error("the message also shows under the first row");
      // The failed run keeps the document and the recent list.
      if ((await editor.getByTestId("condition-row").count()) !== before + 1) throw new Error("the document changed");
      await shot("web-screener-presets-invalid.png");
      await row.getByRole("button", { name: "删除条件" }).click();
    });

    await test("presets: a preset's results show; 复制为自定义条件 opens the custom tab with its conditions", async () => {
      const presets = (await backend.api("GET", "/screener/presets")).json.data;
      await screener().getByRole("tab", { name: presets[0].name }).click();
      const results = page.getByTestId("screen-results");
      await results.waitFor({ timeout: WAIT });
      if (!calls(`/screener/presets/${presets[0].id}/results`).length) throw new Error("the preset's results were not asked for");
      const data = (await backend.api("GET", `/screener/presets/${presets[0].id}/results`)).json.data;
      const want = `共 ${data.rows.length} 只 · 参与筛选 ${data.total_universe} 只 · 数据日期 ${data.date}`;
      if ((await page.getByTestId("screen-summary").innerText()).trim() !== want) throw new Error(`summary ${await page.getByTestId("screen-summary").innerText()} vs ${want}`);
      if (data.rows.length === 0) await results.getByText("没有符合条件的股票").waitFor();
      await shot("web-screener-presets.png");
      await screener().getByRole("button", { name: "复制为自定义条件" }).click();
      const editor = page.getByTestId("screen-editor");
      await editor.waitFor({ timeout: WAIT });
      const n = presets[0].dsl.where.all.length;
      await page.waitForFunction((k) => document.querySelectorAll('[data-testid="screen-editor"] [data-testid="condition-row"]').length === k, n, { timeout: WAIT });
      if ((await screener().getByRole("tab", { name: "自定义条件" }).getAttribute("aria-selected")) !== "true") throw new Error("the custom tab is not chosen");
    });

    await test("presets: a saved strategy's tab shows its hits sentence", async () => {
      if (!(await served("/strategies/{strategy_id}/hits"))) {
        if (calls("/strategies").length) throw new Error("asked for strategies the backend does not serve");
        return { skip: "this backend does not serve the strategy routes yet; no strategy tabs are shown" };
      }
      // A block strategy made from the first block template; its tab appears after a reload.
      const template = ((await backend.api("GET", "/strategies/templates")).json.data ?? []).find((t) => t.mode === "blocks");
      if (!template) throw new Error("no block template to make a strategy from");
      const made = await backend.api("POST", "/strategies", { name: "命中检查", mode: "blocks", definition: template.definition });
      if (made.status !== 201 && made.status !== 200) throw new Error(`creating the strategy answered ${made.status}`);
      const hits = (await backend.api("GET", `/strategies/${made.json.data.id}/hits`)).json.data;
      await page.reload();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await open("策略选股");
      await screener().getByRole("tab", { name: "命中检查" }).click();
      const sentence = page.getByTestId("strategy-hits-sentence");
      await sentence.getByText(/只满足这个策略的入场条件/).waitFor({ timeout: WAIT });
      const text = (await sentence.innerText()).trim();
      const want = `${hits.date} 收盘后，${hits.universe}里 ${hits.checked} 只股票中有 ${hits.total} 只满足这个策略的入场条件`;
      if (!text.replace(/\s+/g, " ").startsWith(want)) throw new Error(`the sentence "${text}" is not "${want}…"`);
      await shot("web-screener-strategy-hits.png");
    });

    await test("signals: hits and definition cards; unticking both signals sends nothing (or the not-built notice while the routes are missing)", async () => {
      await open("主力资金异动");
      if (!(await served("/screener/signals"))) {
        await screener().getByText("该功能尚未实现").waitFor({ timeout: WAIT });
        await shot("web-screener-signals.png");
        if (calls("/screener/signals").length || calls("/screener/signals/defs").length) throw new Error("asked a route the backend does not serve");
        return { skip: "this backend does not serve the money-flow signal routes yet; the view shows the not-built notice" };
      }
      await page.getByTestId("signal-def-card").first().waitFor({ timeout: WAIT });
      const hits = (await backend.api("GET", "/screener/signals?ids=S1,S2&combine=any&universe=all")).json.data;
      if (hits.rows.length) await page.getByTestId("signal-summary").getByText(`共 ${hits.rows.length} 只 · 数据日期 ${hits.date}`).waitFor({ timeout: WAIT });
      else await screener().getByText("这一天没有股票触发所选信号").waitFor({ timeout: WAIT });
      await shot("web-screener-signals.png");
      const ticked = screener().getByRole("checkbox", { checked: true });
      while ((await ticked.count()) > 0) await ticked.first().click();
      const from = requests.length;
      await screener().getByText("请至少选择一个信号").waitFor({ timeout: WAIT });
      await page.waitForTimeout(500);
      if (calls("/screener/signals", from).length) throw new Error("asked for hits without a signal");
    });

    await test("performance: table, curve, tiles and 近期调仓 (or the not-built notice)", async () => {
      await open("策略表现");
      if (!(await served("/screener/performance"))) {
        await screener().getByText("该功能尚未实现").waitFor({ timeout: WAIT });
        await shot("web-screener-performance.png");
        if (calls("/screener/performance").length) throw new Error("asked a route the backend does not serve");
        return { skip: "this backend does not serve the performance routes yet; the view shows the not-built notice" };
      }
      await task("perf_backfill");
      await page.reload();
      await open("策略表现");
      await page.getByTestId("perf-tiles").waitFor({ timeout: WAIT });
      await screener().getByText("近期调仓").waitFor();
      await shot("web-screener-performance.png");
    });

    await test("hot: without a snapshot 暂无数据 with the note; after the snapshot rows, and 东财人气榜 drops the metric columns", async () => {
      await open("讨论热度");
      await screener().getByText("暂无数据").waitFor({ timeout: WAIT });
      // The task is named as the settings' task list names it, not by its key.
      await atLayoutSizes(page, async (width) => {
        await screener().getByText("还没有热度快照（“讨论热度快照”任务每 30 分钟运行一次）", { exact: true }).waitFor({ timeout: WAIT });
        if (await screener().getByText("hot_snap").count()) throw new Error(`at ${width} the note shows the task key`);
      });
      await task("hot_snap");
      await page.reload();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await open("讨论热度");
      await screener().getByRole("columnheader", { name: "热度值", exact: true }).waitFor({ timeout: WAIT });
      await screener().getByRole("row").nth(1).waitFor();
      await screener().getByRole("radio", { name: "东财人气榜" }).click();
      await screener().getByRole("columnheader", { name: "名称" }).waitFor();
      // Both lists have 名称; the metric columns go once the 东财 list is in.
      await screener()
        .getByRole("columnheader", { name: /热度值/ })
        .first()
        .waitFor({ state: "detached", timeout: WAIT })
        .catch(() => {
          throw new Error("em still shows the metric columns");
        });
      await shot("web-screener-hot.png");
    });

    await test("sectors: a row opens 成分股：<name>; 东财行业 fails alone with 数据暂不可用", async () => {
      await open("热门板块");
      const first = screener().getByRole("row").nth(1);
      await first.waitFor({ timeout: WAIT });
      const name = (await first.getByRole("gridcell").nth(1).innerText()).trim();
      await first.click();
      await screener().getByText(`成分股：${name}`).waitFor({ timeout: WAIT });
      const panel = screener().locator("section").filter({ hasText: `成分股：${name}` });
      await panel.locator('[role="grid"], [data-testid="empty-state"], [role="alert"]').first().waitFor({ timeout: WAIT });
      await shot("web-screener-sectors.png");
      await screener().getByRole("radio", { name: "东财行业" }).click();
      const alert = screener().getByRole("alert");
      await alert.getByText("数据暂不可用", { exact: true }).waitFor({ timeout: WAIT });
      if (await screener().getByText(`成分股：${name}`).count()) throw new Error("the members panel stayed open");
    });

    await test("sector flows and the rotation graph render", async () => {
      await open("板块资金");
      await screener().getByRole("row").nth(1).waitFor({ timeout: WAIT });
      await screener().getByRole("radio", { name: "美股行业 ETF" }).click();
      const rrg = page.getByTestId("rrg");
      await rrg.locator("canvas").first().waitFor({ timeout: WAIT });
      await rrg.getByText("XLK 科技行业ETF").waitFor();
      await rrg.getByText("XLK 科技行业ETF").hover();
      await page.waitForTimeout(300);
      await shot("web-screener-sector_flows.png");
    });

    await test("calendar: the list from today, extensions up to 92 days, the Monday-first month grid", async () => {
      await open("事件日历");
      await screener().getByText("10月20日 周二").waitFor({ timeout: WAIT });
      const first = calls("/calendar").at(-1).url.searchParams;
      if (first.get("start") !== TODAY || first.get("end") !== "2026-10-30") throw new Error(`range ${first.get("start")}..${first.get("end")}`);
      const asked = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/v1/calendar" && new URL(r.url()).searchParams.get("end") === "2027-01-08");
      asked.catch(() => {}); // awaited below; a row failing before then leaves it unawaited
      const more = screener().getByRole("button", { name: "再往后 14 天" });
      for (let i = 0; i < 5; i++) await more.click();
      await screener().getByRole("button", { name: "最多显示 92 天" }).waitFor({ timeout: WAIT });
      if (!(await screener().getByRole("button", { name: "最多显示 92 天" }).isDisabled())) throw new Error("the extension button is still enabled");
      await asked;
      const last = calls("/calendar").at(-1).url.searchParams;
      if (last.get("end") !== "2027-01-08") throw new Error(`last end ${last.get("end")}`);
      await shot("web-screener-calendar.png");
      await screener().getByRole("radio", { name: "月视图" }).click();
      const grid = page.getByTestId("calendar-month");
      await grid.waitFor({ timeout: WAIT });
      await screener().getByText("2026年10月").waitFor();
      // October 2026 starts on a Thursday: three blank cells before day 1.
      const firstDay = await grid.evaluate((g) => {
        const cells = Array.from(g.querySelectorAll(".grid.grid-cols-7.gap-0\\.5 > *"));
        return cells.findIndex((c) => c.tagName === "BUTTON");
      });
      if (firstDay !== 3) throw new Error(`day 1 is cell ${firstDay}`);
      await grid.getByRole("button", { name: /^20/ }).click();
      await screener().getByText("10月20日 周二").waitFor();
      await shot("web-screener-calendar-month.png");
    });

    await test("investors: blank SEC User-Agent shows the hint and 去设置 opens 设置 › 数据源与网络; a keyword is added (添加 double-clicked, one request) and listed, and switched off by one write for a double click", async () => {
      await open("大佬持仓");
      await page.getByTestId("sec-hint").waitFor({ timeout: WAIT });
      await shot("web-screener-gurus.png");
      await page.getByTestId("sec-hint").getByRole("button", { name: "去设置" }).click();
      await subTab("数据源与网络").waitFor({ timeout: WAIT });
      if ((await subTab("数据源与网络").getAttribute("aria-selected")) !== "true") throw new Error("not on 设置 › 数据源与网络");
      await open("大佬持仓");
      await screener().getByRole("radio", { name: "A 股股东" }).click();
      await screener().getByRole("button", { name: "添加关键词" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("显示名称").fill("高毅");
      await dialog.getByLabel("股东名称关键词（匹配十大流通股东的名称）").fill("高毅资产");
      await expectOneWrite(page, "POST", /^\/gurus$/, () => dialog.getByRole("button", { name: "添加", exact: true }).dblclick(), () => dialog.waitFor({ state: "detached", timeout: WAIT }));
      await page.getByTestId("guru-list").getByText("高毅", { exact: true }).waitFor({ timeout: WAIT });
      const listed = (await backend.api("GET", "/gurus?kind=cn_holder")).json.data;
      if (!listed.some((g) => g.key === "高毅资产" && g.name === "高毅")) throw new Error("not stored: " + JSON.stringify(listed));
      await shot("web-screener-gurus-cn.png");
      // Its 启用 switch double-clicked before the answer: one write turns it off.
      const mine = page.getByTestId("guru-list").getByRole("listitem").filter({ hasText: "高毅" });
      await expectOneWrite(page, "PATCH", /^\/gurus\/\d+$/, () => mine.getByRole("switch", { name: "启用" }).dblclick(), () =>
        mine.getByRole("switch", { name: "启用", checked: false }).waitFor({ timeout: WAIT }),
      );
      noErrors();
    });

    await test("AI 选股: a screen answer is screened at once over 全A; a removed chip and 重新运行 screen without it", async () => {
      const dsl = { version: 1, market: "cn", where: { all: [{ field: "amount", op: ">=", value: 5e8 }, { field: "close", op: ">", value: 0 }] }, limit: 50 };
      const answer = { kind: "screen", data: { dsl, explanation: ["成交额大"], assumptions: ["按最近交易日"], unsupported: ["情绪好"] } };
      await routeAiReady(page);
      let asked = null;
      await page.route(/\/api\/v1\/ai\/tasks\/screener_nl$/, (route) => {
        asked = route.request().postDataJSON();
        return route.fulfill({ status: 200, contentType: "text/event-stream", body: aiStream("c-screen", answer) });
      });
      await page.reload();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await open("AI 选股");
      const ai = page.getByTestId("ai-screen");
      await ai.getByLabel("描述").fill("成交额大的股票");
      const from = requests.length;
      await ai.getByRole("button", { name: /^选股/ }).click();
      await ai.getByTestId("ai-chip").nth(1).waitFor({ timeout: WAIT });
      if (asked?.params?.query !== "成交额大的股票" || asked.params.mode !== "describe" || asked.params.market !== "cn")
        throw new Error("task params " + JSON.stringify(asked));
      await ai.getByText("理解：成交额大").waitFor();
      await ai.getByText("情绪好").waitFor();
      await ai.getByTestId("screen-summary").waitFor({ timeout: WAIT });
      const runs = calls("/screener/run", from).filter((r) => r.method === "POST");
      if (runs.length !== 1) throw new Error(`${runs.length} screen runs after the answer`);
      await ai.getByTestId("ai-chip").first().getByText("成交额 ≥ 5亿").waitFor();
      await shot("web-screener-ai-result.png");
      await ai.getByTestId("ai-chip").first().getByRole("button", { name: "删除条件" }).click();
      if ((await ai.getByTestId("ai-chip").count()) !== 1) throw new Error("the chip was not removed");
      const before = requests.length;
      const posted = page.waitForRequest((r) => r.url().endsWith("/api/v1/screener/run") && r.method() === "POST");
      await ai.getByRole("button", { name: "重新运行" }).click();
      const body = (await posted).postDataJSON();
      if (JSON.stringify(body.dsl.where) !== JSON.stringify({ all: [{ field: "close", op: ">", value: 0 }] }) || body.universe !== "all" || body.limit !== 50 || body.date !== null)
        throw new Error("re-run body " + JSON.stringify(body));
      if (calls("/screener/run", before).length !== 1) throw new Error("re-run did not screen once");
      await page.unroute(/\/api\/v1\/ai\/tasks\/screener_nl$/);
      await page.unroute(/\/api\/v1\/ai\/config$/);
      await page.reload();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      noErrors();
    });

    await test("AI 选股: classic conditions by market, 选股 refused without a channel", async () => {
      await open("AI 选股");
      const ai = page.getByTestId("ai-screen");
      await ai.getByRole("button", { name: "主力净流入" }).waitFor({ timeout: WAIT });
      await ai.getByRole("radio", { name: "美股" }).click();
      await ai.getByRole("button", { name: "低市盈率" }).waitFor();
      for (const name of ["主力净流入", "龙虎榜机构", "排除 ST"]) if (await ai.getByRole("button", { name }).count()) throw new Error(`${name} offered for 美股`);
      await ai.getByRole("radio", { name: "A股" }).click();
      await ai.getByRole("button", { name: "低市盈率" }).click();
      const config = (await backend.api("GET", "/ai/config")).json.data;
      if (!config.ready) {
        if (!(await ai.getByRole("button", { name: /^选股/ }).isDisabled())) throw new Error("选股 enabled without an AI channel");
        await ai.getByRole("button", { name: "去设置" }).waitFor();
      }
      await shot("web-screener-ai.png");
      noErrors();
    });
  } finally {
    await run.end();
  }
  return summarise(results, "web_e2e_screener");
}

runProgram("web_e2e_screener", main);
