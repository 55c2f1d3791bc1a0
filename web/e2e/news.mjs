#!/usr/bin/env node
// End-to-end checks of the news pages in Chromium against the real backend:
// the backend runs its scheduler, so the news pipeline polls the fake
// upstream's flash wires (web/e2e/fixtures/news-upstream, dated just before
// the test clock's Saturday 2026-10-17 10:00 China time) and stores and
// pushes what is new. A source switched on later (PATCH /news/sources/...)
// is polled at the next round (every 15 s in the product, every second in
// this run), which is how a new item arrives while the page is open. Prints "web_e2e_news: N passed, M failed, K skipped"; exits 1
// on a failure.

import path from "node:path";
import { ARTIFACTS, WAIT, WEB, axeFindings, openRoute, openShellPage, runProgram, runTest, startSeededRun, summarise } from "./harness.mjs";

const OWN = path.join(WEB, "e2e", "fixtures");
// The pipeline's reload notice interval for this run (a minute in the product).
const RELOAD_EVERY_S = 2;
// The pipeline's polling round for this run (15 s in the product).
const POLL_EVERY_S = 1;
// Texts of the fixture items the checks look for.
const MOUTAI = "贵州茅台公告回购计划";
const REPO = "央行开展七天期逆回购操作";
const UNTITLED = "煤炭板块午后异动拉升。";
const HTML_TEXT = "1<2<img src=x onerror=window.__qxHtml=1";
const SCRIPT_URL = "javascript:alert(document.cookie)";
const BANK = "平安银行发布三季度业绩快报";
const BANK_URL = "https://finance.eastmoney.com/a/202610179002.html";
// Arrive later: wscn for the held bar, futu for the refresh bar.
const EUROPE = "欧洲主要股指集体高开";
const HANG_SENG = "恒生科技指数午后跌幅扩大";

async function main() {
  const { dataDir, backend, pageUrl, browser, end: tearDown } = await startSeededRun("news", {
    seed: path.join(OWN, "news_seed.json"),
    own: [path.join(OWN, "news-upstream")],
    env: {
      QUIBEX_TEST_NOW: "2026-10-17T02:00:00Z",
      QUIBEX_TEST_NEWS_RELOAD_EVERY: String(RELOAD_EVERY_S),
      QUIBEX_TEST_NEWS_POLL_EVERY: String(POLL_EVERY_S),
      QUIBEX_TEST_PACING: "0.05",
    },
    scheduler: true,
  });
  const results = [];
  let page = null;
  try {
    // ths carries the item whose address is no web address; it polls from the start.
    const ths = await backend.api("PATCH", "/news/sources/ths", { enabled: true });
    if (ths.status !== 200) throw new Error(`switching ths on: ${ths.status} ${JSON.stringify(ths.json)}`);
    const stored = async () => (await backend.api("GET", "/news?limit=50")).json?.data?.items ?? [];
    // The first round stores one batch per source and then the important wire;
    // the checks compare the page with what is stored, so they start once the
    // three sources are in and a whole further round has changed nothing.
    const end = Date.now() + 2 * WAIT;
    let items = [];
    let settled = null;
    while (Date.now() < end) {
      items = await stored();
      const ready = items.some((i) => i.source === "cls") && items.some((i) => i.source === "em") && items.some((i) => i.source === "ths");
      const state = ready ? JSON.stringify(items.map((i) => [i.id, i.cluster_id, i.important, i.dup_count])) : null;
      if (state && settled?.state === state && Date.now() - settled.at > POLL_EVERY_S * 1000 + 500) break;
      if (state !== settled?.state) settled = { state, at: Date.now() };
      await new Promise((r) => setTimeout(r, 250));
    }
    if (!items.some((i) => i.source === "ths")) throw new Error(`the pipeline stored no news from the fake upstream: ${JSON.stringify(items)}`);
    // The pipeline tells the views to reload (`data_updated`) at most once a
    // minute (here every RELOAD_EVERY_S seconds), after a batch with new
    // clusters. Each new item below arrives after that time since the previous
    // batch, so that reload comes with it: the list is refetched behind the
    // reader's back and must still hold the item back.
    let lastBatch = Date.now();
    const reloadDueAgain = () => page.waitForTimeout(Math.max(0, lastBatch + RELOAD_EVERY_S * 1000 + 2_000 - Date.now()));

    const groups = await backend.api("GET", "/watchlists");
    const group = groups.json?.data?.find((g) => g.is_default) ?? groups.json?.data?.[0];
    if (!group) throw new Error(`no watchlist group: ${JSON.stringify(groups.json)}`);
    const add = await backend.api("POST", `/watchlists/${group.id}/items`, { symbols: ["SH:600519"] });
    if (add.status !== 200) throw new Error(`adding to the watchlist: ${add.status} ${JSON.stringify(add.json)}`);

    page = await openShellPage(browser, backend, dataDir);
    // The list requests in the order the page made them.
    const lists = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/v1/news") lists.push(r);
    });
    const listFetches = () => lists.length;
    // Waits for a request's answer to be read in whole, then for the page to draw what it took.
    const answered = async (request) => {
      await (await request.response())?.finished();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };
    // Waits for a list request after the first `since`, then for its answer to show.
    const refetched = async (since) => {
      const until = Date.now() + WAIT;
      while (listFetches() <= since) {
        if (Date.now() > until) throw new Error("the pipeline's reload notice did not refetch the list");
        await page.waitForTimeout(100);
      }
      await answered(lists[since]);
    };
    page.dialogs = [];
    page.on("dialog", (d) => {
      page.dialogs.push(d.message());
      void d.dismiss();
    });

    const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, name) });
    const test = (name, fn) => runTest(results, name, fn, () => page);
    const feed = (scope = "flow") => page.getByTestId(`news-feed-${scope}`);
    const rows = (scope) => feed(scope).getByTestId("news-row");
    const row = (text, scope) => rows(scope).filter({ hasText: text });
    const scroller = () => feed().getByTestId("news-scroller");
    const detail = () => page.getByTestId("news-detail");
    const rowTexts = (scope) => rows(scope).allInnerTexts();
    const openFlow = async () => {
      await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "资讯", exact: true }).click();
      await page.getByRole("tab", { name: "新闻流" }).click();
      await row(MOUTAI).waitFor({ timeout: WAIT });
    };
    const enable = async (source) => {
      await reloadDueAgain();
      const r = await backend.api("PATCH", `/news/sources/${source}`, { enabled: true });
      if (r.status !== 200) throw new Error(`switching ${source} on: ${r.status} ${JSON.stringify(r.json)}`);
      const until = Date.now() + 2 * WAIT;
      while (Date.now() < until && !(await stored()).some((i) => i.source === source)) await page.waitForTimeout(250);
      lastBatch = Date.now();
    };

    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    await test("资讯 › 新闻流 lists the upstream's news, one line per cluster, titles derived from content (screenshot, axe)", async () => {
      await openFlow();
      const n = await rows().count();
      const clusters = new Set(items.map((i) => i.cluster_id)).size;
      if (n !== clusters) throw new Error(`${n} lines for ${clusters} stored clusters`);
      const moutai = row(MOUTAI);
      await moutai.getByText("重要", { exact: true }).waitFor();
      await moutai.getByRole("button", { name: "贵州茅台" }).or(moutai.getByText("贵州茅台", { exact: true })).first().waitFor();
      await row(REPO).getByRole("button", { name: "另有 1 条相关报道 ▸" }).waitFor();
      // A title-less flash reads by its first sentence, in bold, without a second content line.
      const untitled = row(UNTITLED);
      const title = untitled.getByRole("button", { name: UNTITLED, exact: true });
      await title.waitFor();
      if (!(await title.evaluate((el) => el.className.includes("font-semibold")))) throw new Error("a derived title is not bold");
      if ((await untitled.locator("p").count()) !== 0) throw new Error("a title-less item shows a second content line");
      await shot("web-news-flow.png");
      const found = await axeFindings(page, ['[data-testid="page-news"]']);
      if (found.length) throw new Error("axe findings on the news feed: " + found.join("; "));
    });

    await test("HTML in news shows as text; a javascript: address stays plain text with no 打开原文", async () => {
      const html = row(HTML_TEXT);
      await html.waitFor();
      if ((await feed().locator("img").count()) !== 0) throw new Error("news text became an image element");
      await html.click();
      const heading = await detail().getByRole("heading").innerText();
      if (!heading.includes(HTML_TEXT)) throw new Error(`detail title: ${heading}`);
      await row("跳转链接测试快讯").click();
      await detail().getByText(SCRIPT_URL, { exact: true }).waitFor();
      if ((await detail().getByRole("button", { name: "打开原文" }).count()) !== 0) throw new Error("打开原文 offered for a javascript: address");
      if ((await detail().locator("a").count()) !== 0) throw new Error("the detail holds a link");
      const flags = await page.evaluate(() => ({ html: window.__qxHtml ?? null, opened: window.__qxOpenedUrls ?? [] }));
      if (flags.html !== null || flags.opened.length || page.dialogs.length) throw new Error(`something ran: ${JSON.stringify({ ...flags, dialogs: page.dialogs })}`);
    });

    await test("打开原文 asks 在浏览器中打开？ first and only then calls the shell's openUrl", async () => {
      await row(BANK).click();
      await detail().getByRole("heading", { name: BANK }).waitFor();
      await detail().getByRole("button", { name: "平安银行" }).or(detail().getByText("平安银行", { exact: true })).first().waitFor();
      const open = detail().getByRole("button", { name: "打开原文" });
      await open.click();
      let dialog = page.getByRole("alertdialog");
      await dialog.getByText("在浏览器中打开？").waitFor();
      await dialog.getByText(BANK_URL).waitFor();
      await shot("web-news-open-original.png");
      await dialog.getByRole("button", { name: "取消" }).click();
      await dialog.waitFor({ state: "detached" });
      if ((await page.evaluate(() => window.__qxOpenedUrls ?? [])).length) throw new Error("openUrl called after 取消");
      await open.click();
      dialog = page.getByRole("alertdialog");
      await dialog.getByRole("button", { name: "打开", exact: true }).click();
      await page.waitForFunction(() => (window.__qxOpenedUrls ?? []).length > 0, null, { timeout: WAIT });
      const opened = await page.evaluate(() => window.__qxOpenedUrls);
      if (JSON.stringify(opened) !== JSON.stringify([BANK_URL])) throw new Error(`openUrl calls: ${JSON.stringify(opened)}`);
    });

    await test("scrolled down more than 40 px, a new item waits behind ↑ 有 1 条新消息; the click puts it first", async () => {
      await scroller().evaluate((el) => (el.scrollTop = 300));
      // A line shows its text only once it has been laid out in view (the
      // lines off screen skip layout), so wait for the line read below.
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="news-feed-flow"] [data-testid="news-row"]')[8]?.innerText.trim(), null, { timeout: WAIT });
      const before = await rowTexts();
      // A line in the middle of the view stands for the reader's place.
      const mark = row(before[8].split("\n").find((t) => t.length > 12));
      const markY = (await mark.boundingBox()).y;
      const fetches = listFetches();
      await enable("wscn");
      const bar = feed().getByRole("button", { name: "↑ 有 1 条新消息" });
      await bar.waitFor({ timeout: 2 * WAIT });
      // The list is refetched, yet the reader's place holds and the item waits.
      await refetched(fetches);
      const y = (await mark.boundingBox()).y;
      if (Math.abs(y - markY) > 2) throw new Error(`the list moved by ${y - markY} px`);
      if ((await row(EUROPE).count()) !== 0) throw new Error("the pushed item entered the list before the click");
      if ((await feed().getByRole("button", { name: "有新消息，点击刷新" }).count()) !== 0) throw new Error("the refresh bar shows without a search");
      await shot("web-news-held.png");
      await bar.click();
      // The new first line is laid out a frame or more after the list takes
      // it, so wait for it to show the item rather than for the bar to leave.
      const first = rows().first();
      await page
        .waitForFunction((text) => document.querySelector('[data-testid="news-feed-flow"] [data-testid="news-row"]')?.innerText.includes(text), EUROPE, { timeout: WAIT })
        .catch(async () => {
          throw new Error(`first line after the click: ${await first.innerText()}`);
        });
      await bar.waitFor({ state: "detached" });
      // The lines' whole text, laid out or not.
      const after = await rows().allTextContents();
      if (after.filter((t) => t.includes(EUROPE)).length !== 1) throw new Error("the new item is listed twice");
      if (after.length !== before.length + 1) throw new Error(`${before.length} lines → ${after.length}`);
      const now = await scroller().evaluate((el) => el.scrollTop);
      if (now !== 0) throw new Error(`not scrolled to the top: ${now}`);
    });

    await test("with search text a pushed item only shows 有新消息，点击刷新, which refetches", async () => {
      const search = feed().getByRole("textbox", { name: "搜索新闻" });
      await search.fill("指数");
      try {
        await page.waitForFunction(
          () => {
            const shown = [...document.querySelectorAll('[data-testid="news-row"]')];
            return shown.length > 0 && shown.every((r) => r.textContent.includes("指数"));
          },
          null,
          { timeout: WAIT },
        );
        const before = await rowTexts();
        const fetches = listFetches();
        await enable("futu");
        const refresh = feed().getByRole("button", { name: "有新消息，点击刷新" });
        await refresh.waitFor({ timeout: 2 * WAIT });
        await refetched(fetches);
        if ((await feed().getByRole("button", { name: /^↑ 有/ }).count()) !== 0) throw new Error("the held-items bar shows under a search");
        if ((await row(HANG_SENG).count()) !== 0) throw new Error("the pushed item entered a searched list by itself");
        const now = await rowTexts();
        if (JSON.stringify(now) !== JSON.stringify(before)) throw new Error(`the searched list changed by itself: ${JSON.stringify(before)} → ${JSON.stringify(now)}`);
        await refresh.click();
        await refresh.waitFor({ state: "detached" });
        await row(HANG_SENG).waitFor({ timeout: WAIT });
      } finally {
        await search.fill("");
      }
      await row(MOUTAI).waitFor({ timeout: WAIT });
    });

    await test("filters are stored per scope and survive a reload; the search text is not kept", async () => {
      const sources = feed().getByRole("radiogroup", { name: "新闻源" });
      await sources.getByRole("radio", { name: "财联社电报" }).click();
      await feed().getByRole("checkbox").first().click();
      await row(MOUTAI).waitFor({ timeout: WAIT });
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="news-row"]').length === 1, null, { timeout: WAIT });
      // The search applies once the typing pauses; reload only once it has been asked for and answered.
      const searched = page.waitForRequest((r) => new URL(r.url()).searchParams.get("q") === "回购", { timeout: WAIT });
      await feed().getByRole("textbox", { name: "搜索新闻" }).fill("回购");
      await answered(await searched);
      await page.reload();
      await row(MOUTAI).waitFor({ timeout: WAIT });
      if ((await sources.getByRole("radio", { name: "财联社电报" }).getAttribute("aria-checked")) !== "true") throw new Error("the source filter was lost");
      if ((await feed().getByRole("checkbox").first().getAttribute("aria-checked")) !== "true") throw new Error("只看重要 was lost");
      if ((await feed().getByRole("textbox", { name: "搜索新闻" }).inputValue()) !== "") throw new Error("the search text was kept");
      const stored = await page.evaluate(() => ({
        flow: JSON.parse(localStorage.getItem("quibex.news.flow.filters") ?? "null")?.data ?? null,
        watchlist: localStorage.getItem("quibex.news.watchlist.filters"),
      }));
      if (stored.flow?.source !== "cls" || stored.flow?.important_only !== true) throw new Error(`stored flow filters: ${JSON.stringify(stored.flow)}`);
      if (stored.watchlist !== null) throw new Error(`the watchlist scope's filters changed: ${stored.watchlist}`);
      await sources.getByRole("radio", { name: "全部" }).click();
      await feed().getByRole("checkbox").first().click();
      await row(BANK).waitFor({ timeout: WAIT });
    });

    await test("自选相关 lists only news of watchlisted securities, with a chip per security (screenshot, axe)", async () => {
      await page.getByRole("tab", { name: "自选相关" }).click();
      await row(MOUTAI, "watchlist").waitFor({ timeout: WAIT });
      const chips = feed("watchlist").getByRole("radiogroup", { name: "自选股" });
      await chips.getByRole("radio", { name: "全部自选" }).waitFor();
      const narrowed = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/v1/news" && new URL(r.url()).searchParams.get("symbol") === "SH:600519", {
        timeout: WAIT,
      });
      await chips.getByRole("radio", { name: "贵州茅台" }).click();
      // Waits for the narrowed list's answer and then for its one line to show
      // its text: a line inserted this frame is laid out (and has text to read)
      // only once the page has drawn it, as off screen lines skip layout.
      await answered(await narrowed);
      await page
        .waitForFunction(
          (text) => {
            const shown = [...document.querySelectorAll('[data-testid="news-feed-watchlist"] [data-testid="news-row"]')];
            return shown.length === 1 && shown[0].innerText.includes(text);
          },
          MOUTAI,
          { timeout: WAIT },
        )
        .catch(async () => {
          throw new Error(`watchlist lines: ${JSON.stringify(await rows("watchlist").allTextContents())}`);
        });
      await shot("web-news-watchlist.png");
      const found = await axeFindings(page, ['[data-testid="page-news"]']);
      if (found.length) throw new Error("axe findings on the watchlist feed: " + found.join("; "));
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("quibex.news.watchlist.filters") ?? "null")?.data ?? null);
      if (stored?.symbol !== "SH:600519") throw new Error(`stored watchlist filters: ${JSON.stringify(stored)}`);
    });

    await test("the clusterId deep link opens that cluster's first item in the detail column", async () => {
      const repo = (await stored()).find((i) => i.dup_count > 1);
      if (!repo) throw new Error("no stored cluster of several items");
      await openRoute(page, { tab: "news", sub: "flow", params: { clusterId: repo.cluster_id } });
      await detail().getByRole("heading", { name: REPO }).waitFor({ timeout: WAIT });
      const first = (await backend.api("GET", `/news/clusters/${repo.cluster_id}`)).json.data[0];
      await detail().getByText("同一事件的报道").waitFor();
      const meta = await detail().locator("div").first().innerText();
      if (!meta.includes(first.source === "cls" ? "财联社" : "东方财富")) throw new Error(`detail of another item: ${meta} (first is ${first.source})`);
      await shot("web-news-deep-link.png");
      if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
    });
  } finally {
    await tearDown();
  }
  return summarise(results, "web_e2e_news");
}

runProgram("web_e2e_news", main);
