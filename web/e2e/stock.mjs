#!/usr/bin/env node
// End-to-end checks of the stock page in Chromium against the real backend:
// a seeded data folder (an A-share, a Shanghai and a Shenzhen ETF, an index
// and a Hong Kong stock, 300 daily bars each), the fake upstream serving the
// providers' recorded answers plus ours (web/e2e/fixtures/upstream for the
// scripted quote lines, web/e2e/fixtures/stock-upstream for a stock's news
// long enough for two pages; web/e2e/fixtures/ai-upstream, a scripted local
// model for the assistant's checks), and the test clock inside a trading session
// (Friday 2026-10-16 10:00 China time) so quotes are pushed (polled every
// second in this run, every 5 s in the product). One check
// answers a route on the page and says "mocked" in its name.
// Prints "web_e2e_stock: N passed, M failed, K skipped"; exits 1 on a failure.

import path from "node:path";
import { ARTIFACTS, WAIT, atLayoutSizes, axeFindings, chartTooltip, expectOneWrite, openRoute, openShellPage, runProgram, runTest, startSeededRun, summarise, volumeFault, volumePane } from "./harness.mjs";
import { SESSION_NOW, STOCK_UPSTREAM, writeStockSeed } from "./stock-seed.mjs";

const A_SHARE = "SH:600519";
// The scripted local model server the assistant checks talk to.
const AI_UPSTREAM = path.join(import.meta.dirname, "fixtures", "ai-upstream");
// The price of the scripted quote the upstream settles on (hq_b.txt, whose line says 1964.803).
const LIVE_PRICE = "1964.80";

const num = (text) => Number(String(text).replace(/[,\s]/g, ""));

async function main() {
  const run = await startSeededRun("stock", { seed: writeStockSeed, own: [...STOCK_UPSTREAM, AI_UPSTREAM], env: { QUIBEX_TEST_NOW: SESSION_NOW, QUIBEX_TEST_PACING: "0.05", QUIBEX_TEST_QUOTE_POLL_EVERY: "1" } });
  const { backend, browser, dataDir, pageUrl } = run;
  const results = [];
  const requests = [];
  let page = null;

  const test = (name, fn) => runTest(results, name, fn, () => page);
  const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, name) });
  const header = () => page.getByTestId("stock-header");
  const subBar = () => page.getByTestId("sub-tab-bar");
  const subTab = (label) => subBar().getByRole("tab", { name: label, exact: true });
  const stockCalls = (symbol, rest, from = 0) =>
    requests
      .slice(from)
      .map((r) => r.url)
      .filter((u) => decodeURIComponent(u.pathname).endsWith(`/api/v1/stock/${symbol}/${rest}`));
  const waitCall = async (symbol, rest, from, pred = () => true) => {
    const end = Date.now() + WAIT;
    while (Date.now() < end) {
      const hit = stockCalls(symbol, rest, from).find((u) => pred(u.searchParams));
      if (hit) return hit.searchParams;
      await page.waitForTimeout(100);
    }
    throw new Error(`no matching ${rest} request for ${symbol}; saw ${stockCalls(symbol, rest, from).map((u) => u.search).join(" ")}`);
  };
  // The upstream's scripted quote holds its first price for many answers, so
  // that the first check reads a settled header however slow the machine; the
  // pushed-quote check takes the rest of them itself, and the poller's next
  // answer (one quote interval later at most: a second in this run) is the
  // new price.
  const takeFirstPriceAnswers = async () => {
    for (let i = 0; i < 200; i++) {
      const r = await fetch(`${run.upstream.url}/sina.hq/list=sh600519`);
      // The line is GBK; the price is plain digits either way.
      const body = Buffer.from(await r.arrayBuffer()).toString("latin1");
      if (!r.ok) throw new Error(`the scripted quote answered ${r.status}: ${body.slice(0, 200)}`);
      if (body.includes(",1964.803,")) return;
    }
    throw new Error(`the scripted quote never reached ${LIVE_PRICE}`);
  };
  // A chart is drawn once it comes near the view: below a full first page of
  // news the heat card is scrolled to, as the reader would.
  const drawnHeat = async () => {
    const card = page.getByTestId("stock-heat-chart");
    await card.waitFor({ timeout: WAIT });
    await card.scrollIntoViewIfNeeded({ timeout: WAIT });
    await card.locator("canvas").first().waitFor({ timeout: WAIT });
  };
  const noErrorView = async (where) => {
    const alerts = page.getByTestId("page-stock").getByRole("alert");
    if (await alerts.count()) throw new Error(`${where} shows an error: ${(await alerts.allInnerTexts()).join(" | ")}`);
  };

  /** ⌘K, the code, ⌘Enter on the named hit: the stock page of that security. */
  async function openStock(code, name, { header: withHeader = true } = {}) {
    const palette = page.getByTestId("command-palette");
    await page.keyboard.press("Control+KeyK");
    await palette.waitFor({ timeout: WAIT });
    await page.keyboard.type(code);
    const hit = palette.getByRole("option", { name: new RegExp(name) }).first();
    await hit.waitFor({ timeout: WAIT });
    await hit.hover();
    await page.keyboard.press("Control+Enter");
    await palette.waitFor({ state: "detached", timeout: WAIT });
    if (withHeader) await header().getByText(name, { exact: true }).waitFor({ timeout: WAIT });
  }

  try {
    page = await openShellPage(browser, backend, dataDir, requests);
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    await test("A-share: ⌘Enter opens the stock page; the header price equals the overview's; the page passes axe", async () => {
      const answer = page.waitForResponse((r) => decodeURIComponent(new URL(r.url()).pathname).endsWith(`/stock/${A_SHARE}/overview`), { timeout: WAIT });
      await openStock("600519", "贵州茅台");
      const overview = await (await answer).json();
      const want = overview.data.quote.price;
      const shown = num(await page.getByTestId("stock-price").innerText());
      if (Math.abs(shown - want) > 0.005) throw new Error(`header price ${shown}, overview ${want}`);
      await page.waitForFunction(() => (window.__qxTest?.["stock-overview"]?.bars?.().length ?? 0) > 0, null, { timeout: WAIT });
      await page.getByText("估值与规模", { exact: true }).waitFor({ timeout: WAIT });
      await page.mouse.move(0, 0);
      await page.waitForTimeout(500);
      const found = await axeFindings(page, ['[data-testid="page-stock"]', '[data-testid="sub-tab-bar"]']);
      if (found.length) throw new Error("axe findings on the stock page: " + found.join("; "));
    });

    await test("A-share: a pushed quote changes the header price with a flash; no header row changes size", async () => {
      const rows = () => header().evaluate((h) => Array.from(h.children).map((c) => { const r = c.getBoundingClientRect(); return [r.width, r.height].join("×"); }));
      const before = await rows();
      await takeFirstPriceAnswers();
      const flashed = await page.waitForFunction(
        (want) => {
          const el = document.querySelector('[data-testid="stock-price"] > span');
          return el && el.textContent.replace(/,/g, "") === want && el.style.backgroundColor !== "" ? el.style.backgroundColor : null;
        },
        LIVE_PRICE,
        { timeout: WAIT, polling: 50 },
      );
      if (!String(await flashed.jsonValue()).includes("--up")) throw new Error("the rise did not flash in the rise colour");
      await shot("web-stock-live.png");
      const after = await rows();
      if (JSON.stringify(before) !== JSON.stringify(after)) throw new Error(`header rows ${JSON.stringify(before)} → ${JSON.stringify(after)}`);
    });

    await test("A-share: the header's figures stay on one line at 1280 and 1920", async () => {
      await atLayoutSizes(page, async (width) => {
        const tops = await page.getByTestId("stock-figures").evaluate((row) => Array.from(row.children, (c) => Math.round(c.getBoundingClientRect().top)));
        if (tops.length !== 8 || new Set(tops).size !== 1) throw new Error(`at ${width} the figures sit at ${tops.join(", ")}`);
      });
    });

    await test("A-share: 加入自选 double-clicked before the answer adds the stock once, with one 已加入自选, and the star turns to 自选分组", async () => {
      const added = page.locator("[data-sonner-toast]").filter({ hasText: "已加入自选" });
      await expectOneWrite(page, "POST", /^\/watchlists\/[^/]+\/items$/, () => header().getByRole("button", { name: "加入自选" }).dblclick(), async () => {
        await header().getByRole("button", { name: "自选分组" }).waitFor({ timeout: WAIT });
        await added.first().waitFor({ timeout: WAIT });
      });
      if ((await added.count()) !== 1) throw new Error(`已加入自选 shown ${await added.count()} times`);
    });

    await test("A-share 概览: the volume pane's legend and axis read in the header's 手, at 1280 and 1920", async () => {
      await header().getByText(/^[\d.]+(万|亿)?手$/).waitFor({ timeout: WAIT });
      await atLayoutSizes(page, async (width) => {
        const fault = volumeFault(await volumePane(page, "stock-overview"), "手", 100);
        if (fault) throw new Error(`at ${width} ${fault}`);
      });
    });

    await test("A-share: every enabled sub-tab renders from the backend (a screenshot each)", async () => {
      const views = [
        ["概览", "overview", async () => page.getByText("52 周区间", { exact: true }).waitFor({ timeout: WAIT })],
        ["技术指标", "indicators", async () => page.getByTestId("indicator-tally").waitFor({ timeout: WAIT })],
        ["历史成本", "chips", async () => {
          await page.getByText("筹码分布", { exact: true }).waitFor({ timeout: WAIT });
          await page.getByText("成交量分布", { exact: true }).waitFor({ timeout: WAIT });
          await page.getByTestId("combined-chart").nth(1).waitFor({ timeout: WAIT });
          await page.getByText(/^POC /).waitFor({ timeout: WAIT });
        }],
        ["资金", "flows", async () => {
          for (const t of ["资金流向", "龙虎榜", "融资融券", "股东"]) await page.getByText(t, { exact: true }).first().waitFor({ timeout: WAIT });
        }],
        ["基本面", "fundamentals", async () => page.getByText("基本面", { exact: true }).last().waitFor({ timeout: WAIT })],
        ["消息与热度", "news", async () => {
          await page.getByTestId("stock-news-list").waitFor({ timeout: WAIT });
          await drawnHeat();
          const heat = await waitCall(A_SHARE, "heat", 0);
          if (heat.get("days") !== "90") throw new Error(`heat asked days=${heat.get("days")}`);
        }],
        ["AI 分析", "ai", async () => page.getByTestId("stock-sub-ai").getByText("还没有 AI 报告").waitFor({ timeout: WAIT })],
      ];
      for (const [label, sub, ready] of views) {
        if ((await subTab(label).getAttribute("class"))?.includes("opacity-45")) throw new Error(`${label} is disabled for an A-share`);
        await subTab(label).click();
        await page.getByTestId(`stock-sub-${sub}`).waitFor({ timeout: WAIT });
        await ready();
        await page.waitForTimeout(400);
        await noErrorView(label);
        await shot(`web-stock-${sub}.png`);
        const found = await axeFindings(page, [`[data-testid="stock-sub-${sub}"]`]);
        if (found.length) throw new Error(`axe findings on ${label}: ` + found.join("; "));
      }
      if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
    });

    await test("A-share: the 基本面 and 资金 tooltips read as their axes do (万 or 亿, %, a price) with two decimals at 1280 and 1920", async () => {
      const money = /^-?\d+\.\d{2}(万|亿)$/;
      const charts = [
        ["基本面", "fundamentals", (v) => v.getByText("营业收入", { exact: true }).first().locator("xpath=following-sibling::div[1]"), [["营业收入", money], ["同比", /^-?\d+\.\d{2}%$/]]],
        ["资金", "flows", (v) => v.locator("section").filter({ hasText: "今日主力净流入" }).locator("[_echarts_instance_]").first(), [["主力净流入", money], ["收盘价", /^\d+\.\d{2}$/]]],
      ];
      for (const [label, sub, chartIn, want] of charts) {
        await subTab(label).click();
        const host = chartIn(page.getByTestId(`stock-sub-${sub}`));
        await host.scrollIntoViewIfNeeded({ timeout: WAIT });
        await host.locator("canvas").first().waitFor({ timeout: WAIT });
        await atLayoutSizes(page, async (width) => {
          const { text } = await chartTooltip(page, host, -1);
          for (const [name, re] of want) {
            const value = new RegExp(`${name}\\s*(\\S+)`).exec(text)?.[1];
            if (!value || !re.test(value)) throw new Error(`at ${width} the ${label} tooltip's ${name} reads ${value}: ${JSON.stringify(text)}`);
          }
          await page.mouse.move(0, 0);
        });
      }
    });

    await test("技术指标: the tally is dated; 在图表中查看 on RSI opens the chart with RSI; with 4 sub indicators one more toasts the limit and the chart is unchanged", async () => {
      const subIds = () => page.evaluate(() => Object.keys(window.__qxTest?.chart?.bars?.().at(-1)?.ind ?? {}).map((k) => k.split(".")[0]).filter((v, i, a) => a.indexOf(v) === i).sort());
      const show = async (id) => {
        await page.getByRole("navigation", { name: "主导航" }).getByText("个股").click();
        await page.getByTestId("indicator-tally").waitFor({ timeout: WAIT });
        await page.getByTestId("indicator-tally").getByText(/^截至 \d{4}-\d{2}-\d{2}$/).waitFor({ timeout: WAIT });
        const row = page.getByRole("row").filter({ has: page.getByRole("cell").first().filter({ hasText: new RegExp(`^${id}\\b`) }) });
        await row.getByRole("button", { name: "在图表中查看" }).click();
        await page.getByTestId("chart-toolbar").waitFor({ timeout: WAIT });
      };
      await subTab("技术指标").click();
      await show("RSI");
      await page.waitForFunction(() => window.__qxTest?.chart?.bars?.().at(-1)?.ind?.["RSI.RSI6"] !== undefined, null, { timeout: WAIT });
      await shot("web-stock-indicator-on-chart.png");
      await show("KDJ");
      await page.waitForFunction(() => Object.keys(window.__qxTest?.chart?.bars?.().at(-1)?.ind ?? {}).some((k) => k.startsWith("KDJ.")), null, { timeout: WAIT });
      await page.waitForTimeout(500);
      const full = await subIds();
      await show("CCI");
      await page.locator("[data-sonner-toast]").getByText("图表上的指标已到上限，没有添加").waitFor({ timeout: WAIT });
      await page.waitForTimeout(1000);
      const now = await subIds();
      if (JSON.stringify(now) !== JSON.stringify(full)) throw new Error(`the chart changed: ${full} → ${now}`);
      if (now.includes("CCI")) throw new Error("CCI was added to a full chart");
    });

    await test("index opened on a remembered 资金: <name>没有这项数据, 只有股票有资金数据, 回到概览", async () => {
      await page.getByRole("navigation", { name: "主导航" }).getByText("个股").click();
      await subTab("资金").click();
      await page.getByText("资金流向", { exact: true }).first().waitFor({ timeout: WAIT });
      await page.waitForTimeout(700);
      await openStock("000001", "上证指数");
      const view = page.getByTestId("stock-sub-flows");
      await view.getByText("上证指数没有这项数据").waitFor({ timeout: WAIT });
      await view.getByText("只有股票有资金数据").waitFor();
      await shot("web-stock-index-flows.png");
      await view.getByRole("button", { name: "回到概览" }).click();
      await page.getByTestId("stock-sub-overview").getByText("52 周区间", { exact: true }).waitFor({ timeout: WAIT });
      if (stockCalls("SH:000001", "flows").length) throw new Error("asked for an index's flows");
    });

    await test("Shanghai ETF: 期权链 shows the chain of its default expiry, asked for both sides, without the US pool button", async () => {
      const expiries = await backend.api("GET", "/options/expiries?underlying=SH:510050");
      if (expiries.status !== 200 || !expiries.json.data.length) throw new Error(`no expiries: ${JSON.stringify(expiries.json)}`);
      const first = expiries.json.data.find((e) => e.dte >= 20) ?? expiries.json.data[0];
      const chain = (await backend.api("GET", `/options/chain?underlying=SH:510050&cp=both&expiry=${first.expiry}`)).json.data;
      await openStock("510050", "上证50ETF");
      const tab = subTab("期权链");
      if ((await tab.getAttribute("class"))?.includes("opacity-45")) throw new Error("期权链 is disabled for a Shanghai ETF");
      await tab.click();
      const view = page.getByTestId("stock-sub-options").getByTestId("option-chain-view");
      const table = view.getByTestId("option-chain");
      await table.waitFor({ timeout: WAIT });
      await view.getByRole("combobox", { name: "到期日" }).getByText(`${first.expiry}（${first.dte} 天）`).waitFor({ timeout: WAIT });
      const strikes = new Set(chain.rows.map((r) => r.strike)).size;
      if ((await table.locator("tbody tr[data-strike]").count()) !== strikes) throw new Error(`the table lacks strikes of ${JSON.stringify(chain.rows)}`);
      if (chain.underlying_price !== null) await table.getByTestId("chain-price-row").waitFor();
      await view.getByText(/期权是杠杆工具/).waitFor();
      if (await view.getByRole("button", { name: "加入 Sell Put 股票池" }).count()) throw new Error("a Shanghai ETF offers the US pool");
      await shot("web-stock-etf-options.png");
      const asked = requests.filter((r) => r.url.pathname.endsWith("/options/chain"));
      if (!asked.length || asked.some((r) => r.url.searchParams.get("cp") !== "both")) throw new Error("the chain was not asked for both sides");
    });

    await test("Shenzhen ETF: 期权链 is disabled with 这只证券没有期权链", async () => {
      await openStock("159915", "创业板ETF");
      const tab = subTab("期权链");
      // The header shows the palette's name before the security's record has
      // come, and the sub-tabs' states follow that record.
      await tab.and(page.locator('[aria-disabled="true"]')).waitFor({ timeout: WAIT }).catch(() => {});
      if (!(await tab.getAttribute("class"))?.includes("opacity-45")) throw new Error("期权链 is enabled for a Shenzhen ETF");
      if ((await tab.getAttribute("aria-disabled")) !== "true") throw new Error("期权链 is not marked disabled");
      // A disabled sub-tab still opens, to say why it has nothing.
      await subTab("概览").click();
      await tab.click({ force: true });
      const view = page.getByTestId("stock-sub-options");
      await view.getByText("创业板ETF没有这项数据").waitFor({ timeout: WAIT });
      await view.getByText("这只证券没有期权链").waitFor();
      await view.getByRole("button", { name: "回到概览" }).waitFor();
      await shot("web-stock-szetf-options.png");
      // The tab's tooltip gives the same reason (the click closed it; hover anew).
      await page.mouse.move(0, 0);
      await page.waitForTimeout(300);
      await tab.hover();
      await page.getByRole("tooltip").getByText("这只证券没有期权链").first().waitFor({ timeout: WAIT });
      await page.mouse.move(0, 0);
    });

    await test("overview failure (mocked): ErrorView with 重试 instead of header and body; 重试 shows the page; a failing summary stays in its panel", async () => {
      let fail = true;
      const pattern = /\/api\/v1\/stock\/HK(%3A|:)00700\/overview/;
      const failing = (what) => ({ status: 500, contentType: "application/json", body: JSON.stringify({ error: { code: "INTERNAL", message: `${what}读取失败` } }) });
      await page.route(pattern, (route) => (fail ? route.fulfill(failing("概览")) : route.continue()));
      const summary = /\/api\/v1\/stock\/HK(%3A|:)00700\/summary/;
      await page.route(summary, (route) => route.fulfill(failing("摘要")));
      try {
        await openStock("00700", "腾讯控股", { header: false });
        const view = page.getByTestId("page-stock");
        await view.getByRole("alert").waitFor({ timeout: WAIT });
        if (await header().count()) throw new Error("the header shows beside the error");
        await shot("web-stock-overview-error.png");
        fail = false;
        await view.getByRole("button", { name: "重试" }).click();
        await header().getByText("腾讯控股", { exact: true }).waitFor({ timeout: WAIT });
        // The summary fails on its own (after its retries): the rest of the overview stays.
        await subTab("概览").click();
        await view.getByRole("alert").getByText("摘要读取失败").waitFor({ timeout: WAIT });
        await view.getByText("52 周区间", { exact: true }).waitFor({ timeout: WAIT });
        await page.waitForFunction(() => (window.__qxTest?.["stock-overview"]?.bars?.().length ?? 0) > 0, null, { timeout: WAIT });
        if ((await view.getByRole("alert").count()) !== 1) throw new Error("more than the summary failed");
        await shot("web-stock-summary-error.png");
      } finally {
        await page.unroute(pattern);
        await page.unroute(summary);
      }
    });

    await test("Hong Kong 概览: the volume pane's legend and axis read in the header's 股", async () => {
      await subTab("概览").click();
      const drawn = () => window.__qxTest?.["stock-overview"]?.chart?.getSymbol()?.ticker === "HK:00700" && window.__qxTest["stock-overview"].bars().length > 0;
      await page.waitForFunction(drawn, null, { timeout: WAIT });
      await header().getByText(/^[\d.]+(万|亿)?股$/).waitFor({ timeout: WAIT });
      const fault = volumeFault(await volumePane(page, "stock-overview"), "股", 1);
      if (fault) throw new Error(fault);
    });

    await test("Hong Kong 历史成本: only 成交量分布, no /chips request; a candle click sets anchor; 清除 removes it", async () => {
      const from = requests.length;
      await subTab("历史成本").click();
      await page.getByText("成交量分布", { exact: true }).waitFor({ timeout: WAIT });
      const chart = page.getByTestId("combined-chart");
      await chart.waitFor({ timeout: WAIT });
      await page.waitForTimeout(800);
      if (await page.getByText("筹码分布", { exact: true }).count()) throw new Error("a Hong Kong stock shows 筹码分布");
      await waitCall("HK:00700", "volume-profile", from, (q) => !q.get("anchor"));
      const target = await chart.evaluate((el) => {
        const bars = 40;
        for (let i = bars; i < bars + 20; i++) {
          const p = el.qxCandleCentre?.(i);
          if (p) return { i, ...p };
        }
        return null;
      });
      if (!target) throw new Error("no candle drawn");
      const n = requests.length;
      await page.mouse.click(target.x, target.y);
      const q = await waitCall("HK:00700", "volume-profile", n, (s) => !!s.get("anchor"));
      const anchor = q.get("anchor");
      if (anchor !== target.date) throw new Error(`anchor ${anchor}, clicked the candle of ${target.date}`);
      await page.getByTestId("anchor-legend").getByText(`锚定 VWAP（${anchor}）`).waitFor({ timeout: WAIT });
      if ((await page.getByLabel("锚定日期").inputValue()) !== anchor) throw new Error("the date field does not show the anchor");
      await shot("web-stock-hk-chips.png");
      await page.getByRole("button", { name: "清除" }).click();
      await page.getByTestId("anchor-legend").waitFor({ state: "detached", timeout: WAIT });
      if ((await page.getByLabel("锚定日期").inputValue()) !== "") throw new Error("清除 left the date");
      if (stockCalls("HK:00700", "chips", 0).length || stockCalls("HK:00700", "chips/frames", 0).length) throw new Error("asked for a Hong Kong stock's chips");
      await noErrorView("历史成本");
    });

    await test("消息与热度: first page kinds=news,notice,report&limit=30; 加载更多 sends before = next_cursor and goes on a null cursor; the heat card asks 90 days; a javascript: link stays text", async () => {
      const first = stockCalls(A_SHARE, "news")[0];
      if (!first) throw new Error("the A-share's news was never asked for");
      const q = first.searchParams;
      if (q.get("kinds") !== "news,notice,report" || q.get("limit") !== "30" || q.has("before")) throw new Error(`first request ${first.search}`);
      await openStock("600519", "贵州茅台");
      await subTab("消息与热度").click();
      const list = page.getByTestId("stock-news-list");
      await list.waitFor({ timeout: WAIT });
      // The first page is the cached one; its cursor is asked of the backend directly.
      const cursor = (await backend.api("GET", `/stock/${A_SHARE}/news?kinds=news%2Cnotice%2Creport&limit=30`)).json?.data?.next_cursor;
      if (!cursor) throw new Error("the first page has no next_cursor: the fixture should give two pages");
      if ((await list.getByRole("listitem").count()) !== 30) throw new Error(`${await list.getByRole("listitem").count()} items on the first page`);
      // A failing further page (mocked) keeps the page shown and says so; asking again works.
      const further = (url) => url.pathname.includes("/news") && url.searchParams.has("before");
      await page.route(further, (route) =>
        route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: { code: "INTERNAL", message: "消息读取失败" } }) }),
      );
      try {
        await page.getByRole("button", { name: "加载更多" }).click();
        await page.getByText("加载更多失败，请重试").waitFor({ timeout: WAIT });
        if ((await list.getByRole("listitem").count()) !== 30) throw new Error("a failed further page changed the list");
      } finally {
        await page.unroute(further);
      }
      const n = requests.length;
      await page.getByRole("button", { name: "加载更多" }).click();
      const more = await waitCall(A_SHARE, "news", n, (s) => s.has("before"));
      if (more.get("before") !== String(cursor)) throw new Error(`before ${more.get("before")}, next_cursor ${cursor}`);
      if (more.get("kinds") !== "news,notice,report" || more.get("limit") !== "30") throw new Error(`further page ${more}`);
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="stock-news-list"] > li').length > 30, null, { timeout: WAIT });
      // The second page ends with a null cursor: no further button.
      await page
        .getByRole("button", { name: /加载更多|加载中/ })
        .first()
        .waitFor({ state: "detached", timeout: WAIT })
        .catch(() => {
          throw new Error("the button stays after the last page");
        });
      // The heat card asks 90 days once and draws them.
      await page.getByText("讨论热度（近 90 日）").waitFor();
      await drawnHeat();
      const heat = stockCalls(A_SHARE, "heat");
      if (!heat.length || heat.some((u) => u.searchParams.get("days") !== "90")) throw new Error(`heat requests ${heat.map((u) => u.search).join(" ")}`);
      // The item linking to javascript: offers no link.
      const item = list.getByRole("listitem").filter({ hasText: "链接不是网页地址" });
      await item.getByRole("button").first().click();
      await item.getByText("打开原文").waitFor({ timeout: WAIT });
      if (await item.getByRole("button", { name: "打开原文" }).count()) throw new Error("a javascript: address is offered as a link");
      if (await item.locator("a").count()) throw new Error("a javascript: address became an anchor");
      await shot("web-stock-news-pages.png");
    });

    // The assistant, first without a channel, then on the local channel whose
    // server is the scripted model of fixtures/ai-upstream (answers in order).
    const sidebar = () => page.getByTestId("ai-sidebar");
    const NOT_READY = "AI 通道未就绪（未设置 API Key 或找不到 Claude Code）";

    await test("AI: without a channel the report button and the sidebar say why and lead to settings › AI", async () => {
      await openStock("600519", "贵州茅台");
      await subTab("AI 分析").click();
      const view = page.getByTestId("stock-ai-report");
      await view.waitFor({ timeout: WAIT });
      const report = page.getByRole("button", { name: "生成报告" });
      await report.waitFor({ timeout: WAIT });
      if (!(await report.isDisabled())) throw new Error("the report button is enabled without a channel");
      await page.getByTestId("stock-sub-ai").getByText(NOT_READY).waitFor({ state: "attached", timeout: WAIT });
      await page.keyboard.press("Control+KeyJ");
      await sidebar().getByText(NOT_READY).waitFor({ timeout: WAIT });
      if (await sidebar().getByRole("button", { name: "发送" }).isEnabled()) throw new Error("sending is possible without a channel");
      await shot("web-ai-not-ready.png");
      // The outline shows for a moment only: an observer set before the click
      // sees it however late this program looks.
      await page.evaluate(() => {
        window.__qxOutlined = false;
        new MutationObserver(() => {
          if (document.getElementById("settings-key")?.style.outline.includes("solid")) window.__qxOutlined = true;
        }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["style"], childList: true });
      });
      await sidebar().getByRole("button", { name: "去设置" }).click();
      await page.locator("#settings-key").waitFor({ timeout: WAIT });
      await page.waitForFunction(() => window.__qxOutlined === true, null, { timeout: WAIT });
    });

    await test("AI settings: the local channel is chosen, its address written, connected and its model picked", async () => {
      const key = page.locator("#settings-key");
      const patches = [];
      const onReq = (r) => r.method() === "PATCH" && r.url().endsWith("/api/v1/settings") && patches.push(r.postDataJSON());
      page.on("request", onReq);
      await key.getByLabel("调用方式").selectOption("local");
      const address = key.getByLabel("接口地址");
      await address.fill(`${run.upstream.url}/local/v1`);
      const written = page.waitForResponse((r) => r.request().method() === "PATCH" && r.url().endsWith("/api/v1/settings") && r.request().postData()?.includes("/local/v1"), { timeout: WAIT });
      await address.press("Tab");
      await written;
      await key.getByRole("button", { name: "连接" }).click();
      await key.getByRole("status").waitFor({ timeout: WAIT });
      await key.getByLabel("选择模型").selectOption("m");
      const end = Date.now() + WAIT;
      while (!patches.some((p) => p["ai.channels"]?.local?.model === "m") && Date.now() < end) await page.waitForTimeout(100);
      page.off("request", onReq);
      const last = patches.filter((p) => p["ai.channels"]).pop();
      if (!last || last["ai.channels"].local.base_url !== `${run.upstream.url}/local/v1`) throw new Error(`channel writes ${JSON.stringify(patches)}`);
      // Only the local entry changed; the other channels' entries went back as stored.
      if (last["ai.channels"].deepseek?.model !== "") throw new Error(`other channels rewritten: ${JSON.stringify(last)}`);
      await sidebar().getByRole("button", { name: "发送" }).waitFor({ timeout: WAIT });
      await page.waitForFunction(() => !document.querySelector('[data-testid="ai-sidebar"]')?.textContent?.includes("AI 通道未就绪"), null, { timeout: WAIT });
      await shot("web-ai-settings.png");
    });

    await test("AI sidebar chat: six tools fold, Markdown streams with its table, unsafe HTML stays text, usage, the link asks first", async () => {
      const box = sidebar().getByLabel("输入问题");
      await box.fill("茅台最近怎么样？");
      // Whether the answer was still streaming when its first heading showed,
      // judged in the page the moment the heading appears, not when this
      // program gets round to looking.
      await page.evaluate(() => {
        window.__qxHeadingWhileStreaming = undefined;
        const seen = new MutationObserver(() => {
          const bar = document.querySelector('[data-testid="ai-sidebar"]');
          const heading = [...(bar?.querySelectorAll("h1,h2,h3,h4") ?? [])].some((h) => h.textContent?.trim() === "结论");
          if (!heading || window.__qxHeadingWhileStreaming !== undefined) return;
          window.__qxHeadingWhileStreaming = [...bar.querySelectorAll("button")].some((b) => b.textContent?.trim() === "停止");
          seen.disconnect();
        });
        seen.observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await box.press("Enter");
      await sidebar().getByRole("button", { name: "停止" }).waitFor({ timeout: WAIT });
      await sidebar().getByRole("heading", { name: "结论" }).waitFor({ timeout: WAIT });
      await page.waitForFunction(() => window.__qxHeadingWhileStreaming !== undefined, null, { timeout: WAIT });
      if (!(await page.evaluate(() => window.__qxHeadingWhileStreaming))) throw new Error("the heading showed only after the answer ended");
      await sidebar().getByText(/^用量：输入 .* · \$0\.00$/).waitFor({ timeout: WAIT });
      await sidebar().getByRole("button", { name: "调用了 6 个工具 ▸" }).waitFor({ timeout: WAIT });
      await sidebar().getByRole("heading", { name: "风险" }).waitFor({ timeout: WAIT });
      if ((await sidebar().locator("table").count()) < 1) throw new Error("no table");
      if (await sidebar().locator("img").count()) throw new Error("an img element in the answer");
      if (await sidebar().locator("script").count()) throw new Error("a script element in the answer");
      if (await page.evaluate(() => window.__aiXss)) throw new Error("model text ran a script");
      await sidebar().getByText("[图片已省略]").waitFor({ timeout: WAIT });
      if ((await sidebar().locator("sub").innerText()).trim() !== "来源") throw new Error("no subscript");
      await sidebar().getByText(/<img src=x/).waitFor({ timeout: WAIT });
      if (await sidebar().getByRole("button", { name: "点这里" }).count()) throw new Error("a javascript: link became a button");
      await sidebar().getByRole("button", { name: "交易所公告" }).click();
      const ask = page.getByRole("alertdialog");
      await ask.getByText("在浏览器中打开？").waitFor({ timeout: WAIT });
      if ((await page.evaluate(() => window.__qxOpenedUrls ?? [])).length) throw new Error("opened before the question was answered");
      await ask.getByRole("button", { name: "打开" }).click();
      await page.waitForFunction(() => (window.__qxOpenedUrls ?? []).includes("https://example.com/notice"), null, { timeout: WAIT });
      await shot("web-ai-chat.png");
    });

    await test("AI sidebar: stopping an answer shows no error and the stored answer ends （已中止）; a reload shows the stored conversation", async () => {
      const box = sidebar().getByLabel("输入问题");
      await box.fill("再说说估值");
      await box.press("Enter");
      await sidebar().getByText("先说结论：").waitFor({ timeout: WAIT });
      await sidebar().getByRole("button", { name: "停止" }).click();
      await sidebar().getByRole("button", { name: "发送" }).waitFor({ timeout: WAIT });
      if (await sidebar().getByRole("alert").count()) throw new Error("stopping showed an error box");
      // The backend stores the stopped answer once it sees the stream end; reload once it has.
      const id = await page.evaluate(() => JSON.parse(localStorage.getItem("quibex.ai.sidebarConversation") ?? "null")?.data ?? null);
      if (!id) throw new Error("the sidebar keeps no conversation");
      const until = Date.now() + WAIT;
      while (!JSON.stringify((await backend.api("GET", `/ai/conversations/${encodeURIComponent(id)}`)).json ?? null).includes("（已中止）")) {
        if (Date.now() > until) throw new Error("the stopped answer was not stored");
        await page.waitForTimeout(200);
      }
      await page.reload();
      await sidebar().getByText("茅台最近怎么样？").waitFor({ timeout: WAIT });
      await sidebar().getByRole("heading", { name: "结论" }).waitFor({ timeout: WAIT });
      await sidebar().getByText(/（已中止）/).waitFor({ timeout: WAIT });
      await sidebar().getByRole("button", { name: "历史对话" }).click();
      await page.getByRole("dialog").getByText("茅台最近怎么样？").waitFor({ timeout: WAIT });
      await page.keyboard.press("Escape");
      await shot("web-ai-reload.png");
    });

    await test("AI stock report: streamed with its contents list, listed and remembered after a reload", async () => {
      await sidebar().getByRole("button", { name: "关闭 AI 侧栏" }).click();
      await openStock("600519", "贵州茅台");
      await subTab("AI 分析").click();
      const view = page.getByTestId("stock-ai-report");
      await page.getByRole("button", { name: "生成报告" }).click();
      await view.getByText("目录").waitFor({ timeout: WAIT });
      await view.getByRole("heading", { name: "风险提示" }).waitFor({ timeout: WAIT });
      await view.getByText("历史报告（1）").waitFor({ timeout: WAIT });
      await page.getByText(/^上次生成：/).waitFor({ timeout: WAIT });
      for (const t of ["1. 公司概况", "2. 技术面", "3. 风险提示"]) await view.getByRole("button", { name: t }).waitFor({ timeout: WAIT });
      await shot("web-ai-report.png");
      await page.reload();
      await page.getByTestId("stock-ai-report").getByRole("heading", { name: "公司概况" }).waitFor({ timeout: WAIT });
      await noErrorView("AI 分析");
    });

    await test("an unknown symbol: the overview's SYMBOL_NOT_FOUND shows as an empty state, not an error", async () => {
      await openRoute(page, { tab: "stock", sub: "overview" }, { symbol: "SH:688999", lastSub: { stock: "overview" } });
      const view = page.getByTestId("page-stock");
      await view.getByText("没有找到 SH:688999").waitFor({ timeout: WAIT });
      if (await view.getByRole("alert").count()) throw new Error("an unknown symbol shows as an error");
      if (await header().count()) throw new Error("a header for an unknown symbol");
      await shot("web-stock-unknown.png");
    });
  } finally {
    await run.end();
  }
  return summarise(results, "web_e2e_stock");
}

runProgram("web_e2e_stock", main);
