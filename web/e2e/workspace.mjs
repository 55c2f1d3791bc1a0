#!/usr/bin/env node
// End-to-end checks of the workspace pages in Chromium against the real
// backend over the stock page's seeded folder, with the fake upstream's
// provider fixtures standing in for the outside sources: the alert dialog
// from a watchlist row, the statement import, the daily reports with a
// desktop push arriving as a toast over the WebSocket, the settings and the
// data-source check. The shell bridge records reveals, answers the file
// dialog with the GBK statement fixture and grants notifications.
// Prints "web_e2e_workspace: N passed, M failed, K skipped"; exits 1 on a failure.

import { copyFileSync } from "node:fs";
import path from "node:path";
import { ARTIFACTS, WAIT, atLayoutSizes, expectOneWrite, openShellPage, textFault, runProgram, runTest, startSeededRun, summarise } from "./harness.mjs";
import { STOCK_FIXTURES, writeStockSeed } from "./stock-seed.mjs";

const SYMBOL = "SH:600519";
// Long enough to test the 账户 columns' room.
const ACCOUNT = "华泰证券A股账户";

function localToday() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

async function main() {
  const { tmp, dataDir, backend, browser, pageUrl, end } = await startSeededRun("workspace", { seed: writeStockSeed });
  const statement = path.join(tmp, "对账单.csv");
  copyFileSync(path.join(STOCK_FIXTURES, "statement-gbk.csv"), statement);
  const results = [];
  const sent = [];
  const page = await openShellPage(browser, backend, dataDir, null, {}, { recordReveal: true, openFile: statement, notifications: true });
  page.on("request", (r) => {
    if (["POST", "PATCH", "DELETE"].includes(r.method()) && r.url().includes("/api/v1/")) sent.push({ method: r.method(), path: new URL(r.url()).pathname.replace(/^\/api\/v1/, ""), body: r.postData() });
  });
  const shot = (view) => page.screenshot({ path: path.join(ARTIFACTS, `web-workspace-${view}.png`) });
  // A check that failed may leave a dialog or menu open; the next starts clear of it.
  const test = (name, fn) =>
    runTest(
      results,
      name,
      async () => {
        for (let i = 0; i < 3 && (await page.locator('[role="dialog"], [role="alertdialog"], [role="menu"]').count()) > 0; i++) await page.keyboard.press("Escape");
        return fn();
      },
      () => page,
    );
  const sentTo = (method, p) => sent.filter((s) => s.method === method && s.path === p);
  const open = async (tab, sub) => {
    await page.getByRole("navigation", { name: "主导航" }).getByText(tab, { exact: true }).click();
    if (sub) await page.getByTestId("sub-tab-bar").getByRole("tab", { name: sub, exact: true }).click();
  };
  const openSettings = async (sub) => {
    await page.keyboard.press("Control+Comma");
    await page.getByTestId("page-settings").waitFor({ timeout: WAIT });
    if (sub) await page.getByTestId("sub-tab-bar").getByRole("tab", { name: sub, exact: true }).click();
  };
  const dialog = () => page.getByRole("dialog");

  try {
    // No quiet hours: the desktop push is checked at whatever hour the run happens.
    await backend.api("PATCH", "/settings", { "alerts.quiet_hours": { start: "00:00", end: "00:00" } });
    const groups = (await backend.api("GET", "/watchlists")).json?.data ?? [];
    if (groups[0]) await backend.api("POST", `/watchlists/${groups[0].id}/items`, { symbols: [SYMBOL] });
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    await test("a watchlist row's 新建价格提醒 at 1800 names the rule, posts it once (保存 double-clicked) with the desktop channel and toasts", async () => {
      await open("图表");
      const row = page.getByTestId("watchlist-panel").locator(`[data-symbol="${SYMBOL}"]`);
      await row.waitFor({ timeout: WAIT });
      await row.click({ button: "right" });
      await page.getByRole("menuitem", { name: "新建价格提醒" }).click();
      await dialog().getByLabel("数值").fill("1800");
      await dialog().getByLabel("数值").press("Enter");
      const name = await dialog().getByLabel("名称").inputValue();
      if (name !== "贵州茅台 价格 ≥ 1800") throw new Error(`auto name ${JSON.stringify(name)}`);
      await shot("alert-dialog");
      await expectOneWrite(page, "POST", /^\/alerts$/, () => dialog().getByRole("button", { name: "保存" }).dblclick(), () => page.getByText("提醒已保存").waitFor({ timeout: WAIT }));
      const post = sentTo("POST", "/alerts").map((s) => JSON.parse(s.body));
      const want = { rule: { op: "above", value: 1800 }, channels: ["mac"], cooldown_sec: 3600 };
      if (post.length !== 1 || JSON.stringify({ rule: post[0].rule, channels: post[0].channels, cooldown_sec: post[0].cooldown_sec }) !== JSON.stringify(want))
        throw new Error(`POST /alerts ${JSON.stringify(post)}`);
    });

    await test("without an account recording and import are off with the hint", async () => {
      await open("我的", "持仓");
      await page.getByText("先新建一个账户，再记录成交。").waitFor({ timeout: WAIT });
      for (const name of ["＋ 记一笔成交", "导入对账单"])
        if (!(await page.getByRole("button", { name, exact: true }).isDisabled())) throw new Error(`${name} is enabled`);
      await shot("portfolio-empty");
    });

    await test("管理账户: 新建 and 改名's 保存, each double-clicked before the answer, make one account and rename it once", async () => {
      await page.getByRole("button", { name: "管理账户", exact: true }).click();
      await dialog().getByPlaceholder("账户名称").fill("临时账户");
      await expectOneWrite(page, "POST", /^\/portfolio\/accounts$/, () => dialog().getByRole("button", { name: "新建", exact: true }).dblclick(), () =>
        dialog().getByRole("listitem").getByText("临时账户", { exact: true }).waitFor({ timeout: WAIT }),
      );
      await dialog().getByRole("button", { name: "改名" }).click();
      await dialog().getByRole("listitem").getByLabel("账户名称").fill(ACCOUNT);
      await expectOneWrite(page, "PATCH", /^\/portfolio\/accounts\/\d+$/, () => dialog().getByRole("listitem").getByRole("button", { name: "保存" }).dblclick(), () =>
        dialog().getByRole("listitem").getByText(ACCOUNT, { exact: true }).waitFor({ timeout: WAIT }),
      );
      const accounts = (await backend.api("GET", "/portfolio/accounts")).json?.data ?? [];
      if (accounts.length !== 1 || accounts[0].name !== ACCOUNT) throw new Error(`accounts ${JSON.stringify(accounts)}`);
      await page.keyboard.press("Escape");
    });

    await test("a GBK statement previews and commits (预览 and 确认导入 double-clicked, one request each); a second preview counts every row as a duplicate", async () => {
      const importing = page.getByRole("button", { name: "导入对账单", exact: true });
      await page.waitForFunction(() => ![...document.querySelectorAll("button")].find((b) => b.textContent === "导入对账单")?.disabled, null, { timeout: WAIT });
      const preview = async () => {
        await importing.click();
        await dialog().getByRole("button", { name: "选择文件" }).click();
        await dialog().getByText("对账单.csv").waitFor({ timeout: WAIT });
        await expectOneWrite(page, "POST", /^\/portfolio\/import\/preview$/, () => dialog().getByRole("button", { name: "预览" }).dblclick(), () =>
          dialog().getByText("导入对账单 · 第 2 步，共 3 步").waitFor({ timeout: WAIT }),
        );
      };
      await preview();
      await dialog().getByText("解析成功 3 行 · 重复 0 行").waitFor({ timeout: WAIT });
      await dialog().getByText("证券买入").first().waitFor();
      await shot("import");
      await dialog().getByRole("button", { name: "下一步" }).click();
      await expectOneWrite(page, "POST", /^\/portfolio\/import\/commit$/, () => dialog().getByRole("button", { name: "确认导入" }).dblclick(), () =>
        page.getByText("导入 3 条，跳过重复 0 条").waitFor({ timeout: WAIT }),
      );
      const commit = JSON.parse(sentTo("POST", "/portfolio/import/commit")[0].body);
      if (commit.rows.length !== 3 || commit.batch_label !== "导入 对账单.csv") throw new Error(`commit ${JSON.stringify(commit)}`);
      await preview();
      await dialog().getByText(/· 重复 3 行$/).waitFor({ timeout: WAIT });
      await page.keyboard.press("Escape");
      // The watchlist panel may hold the same name while hidden: wait for the position row.
      await page.getByText("贵州茅台").filter({ visible: true }).first().waitFor({ timeout: WAIT });
      await shot("portfolio");
    });

    await test("持仓 and 成交记录 show the account name whole (or ending in an ellipsis) at 1280 and 1920", async () => {
      const cells = page.locator('[role="gridcell"]').filter({ hasText: ACCOUNT, visible: true });
      await cells.first().waitFor({ timeout: WAIT });
      await atLayoutSizes(page, async (width) => {
        const all = await cells.all();
        if (all.length < 2) throw new Error(`at ${width} the account shows in ${all.length} cells`);
        for (const cell of all) {
          const fault = await textFault(cell.locator("span").first(), { ellipsis: true });
          if (fault) throw new Error(`at ${width} the account cell is ${fault}: ${await cell.innerText()}`);
        }
      });
    });

    await test("持仓 shows every column in its box at 1280 and 1920, with no sideways scroll", async () => {
      const grid = page.locator("section").filter({ has: page.getByRole("heading", { name: "持仓", exact: true }) }).getByRole("grid");
      await grid.waitFor({ timeout: WAIT });
      await atLayoutSizes(page, async (width) => {
        const { scroll, box } = await grid.evaluate((el) => ({ scroll: el.scrollWidth, box: el.clientWidth }));
        if (scroll > box + 1) throw new Error(`at ${width} the table is ${scroll} px wide in a ${box} px box`);
      });
    });

    await test("成交记录's date filter refuses an inverted or out-of-range range beside the fields, in words, and keeps the list, at 1280 and 1920", async () => {
      const panel = page.locator("section").filter({ has: page.getByRole("heading", { name: "成交记录" }) });
      const rows = panel.locator('[role="row"]:has([role="gridcell"])');
      await rows.first().waitFor({ timeout: WAIT });
      const count = await rows.count();
      const start = panel.getByLabel("开始日期");
      const end = panel.getByLabel("结束日期");
      const problem = panel.getByTestId("tx-date-problem");
      // The fields carry the dates the ledger's route takes.
      const max = await start.getAttribute("max");
      if ((await start.getAttribute("min")) !== "1990-01-01" || !(max > localToday()) || (await end.getAttribute("max")) !== max)
        throw new Error(`the fields' range ${await start.getAttribute("min")}–${max}`);
      const kept = async (width, what) => {
        if ((await rows.count()) !== count) throw new Error(`at ${width} ${what} left ${await rows.count()} of ${count} rows`);
        if (await panel.getByText(/还没有成交记录|参数校验失败/).count()) throw new Error(`at ${width} ${what} replaced the list`);
      };
      const allRows = () => rows.nth(count - 1).waitFor({ timeout: WAIT });
      await atLayoutSizes(page, async (width) => {
        // Each field is filled so that no range in between leaves out a trade (2026-12-01 to 03).
        await start.fill("1900-01-01");
        await end.fill("9999-12-31");
        await problem.getByText(`开始日期应在 1990-01-01 到 ${max} 之间`, { exact: true }).waitFor({ timeout: WAIT });
        await kept(width, "1900-01-01 → 9999-12-31");
        await start.fill("");
        await problem.getByText(`结束日期应在 1990-01-01 到 ${max} 之间`, { exact: true }).waitFor({ timeout: WAIT });
        await end.fill("2026-12-03");
        await problem.waitFor({ state: "detached", timeout: WAIT });
        await allRows();
        await start.fill("2026-12-04");
        await problem.getByText("开始日期不能晚于结束日期", { exact: true }).waitFor({ timeout: WAIT });
        await kept(width, "2026-12-04 → 2026-12-03");
        await start.fill("");
        await end.fill("");
        await problem.waitFor({ state: "detached", timeout: WAIT });
        await allRows();
      });
    });

    await test("记一笔成交's 保存 and 编辑成交's 保存, each double-clicked before the answer, write one trade and change it once", async () => {
      const panel = page.locator("section").filter({ has: page.getByRole("heading", { name: "成交记录" }) });
      const rows = panel.locator('[role="row"]:has([role="gridcell"])');
      await rows.first().waitFor({ timeout: WAIT });
      const before = (await backend.api("GET", "/portfolio/transactions")).json.data.items.length;
      await page.getByRole("button", { name: "＋ 记一笔成交", exact: true }).click();
      await dialog().getByRole("button", { name: "选择股票或 ETF" }).click();
      await page.keyboard.type("600519");
      await page.getByRole("button", { name: /贵州茅台/ }).first().click();
      await dialog().getByLabel("数量").fill("100");
      await dialog().getByLabel("成交价").fill("1500");
      await dialog().getByLabel("备注").fill("双击记一笔");
      await expectOneWrite(page, "POST", /^\/portfolio\/transactions$/, () => dialog().getByRole("button", { name: "保存" }).dblclick(), () =>
        dialog().waitFor({ state: "detached", timeout: WAIT }),
      );
      const row = rows.filter({ hasText: "双击记一笔" });
      await row.waitFor({ timeout: WAIT });
      const after = (await backend.api("GET", "/portfolio/transactions")).json.data.items.length;
      if (after !== before + 1) throw new Error(`${after - before} trades for one 保存`);
      await row.getByRole("button", { name: "编辑" }).click();
      await dialog().getByLabel("备注").fill("双击改一笔");
      await expectOneWrite(page, "PATCH", /^\/portfolio\/transactions\/\d+$/, () => dialog().getByRole("button", { name: "保存" }).dblclick(), () =>
        dialog().waitFor({ state: "detached", timeout: WAIT }),
      );
      await rows.filter({ hasText: "双击改一笔" }).waitFor({ timeout: WAIT });
    });

    await test("two 10送2.5 on 1000 shares read 1,562.5 on 持仓; a sell of 1563 is refused at that holding, one of 1562 leaves 0.5, and one of 0.25 reads so in 成交记录 and 持仓", async () => {
      const made = await backend.api("POST", "/portfolio/accounts", { name: "送股账户", broker: null, currency: "CNY" });
      if (made.status !== 200) throw new Error(`account ${made.status} ${JSON.stringify(made.json)}`);
      const account = made.json.data.id;
      for (const [side, qty, price, trade_date] of [["buy", 1000, 1500, "2026-01-05"], ["split", 0, 1.25, "2026-02-05"], ["split", 0, 1.25, "2026-03-05"]]) {
        const r = await backend.api("POST", "/portfolio/transactions", { account_id: account, symbol: SYMBOL, side, qty, price, fee: 0, tax: 0, trade_date, note: null });
        if (r.status !== 200) throw new Error(`${side} ${r.status} ${JSON.stringify(r.json)}`);
      }
      // The account list is cached for minutes: a reload shows the account written behind the page's back.
      await page.reload();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await open("我的", "持仓");
      await page.getByRole("combobox", { name: "账户", exact: true }).selectOption({ label: "送股账户" }, { timeout: WAIT });
      const holding = page.locator("section").filter({ has: page.getByRole("heading", { name: "持仓", exact: true }) }).locator('[role="row"]').filter({ hasText: "贵州茅台" });
      const trades = page.locator("section").filter({ has: page.getByRole("heading", { name: "成交记录" }) }).locator('[role="row"]:has([role="gridcell"])');
      // The quantity column of the one position (股票, 账户, 数量).
      const qtyCell = holding.locator('[role="gridcell"]').nth(2);
      const held = (qty) => qtyCell.getByText(qty, { exact: true }).waitFor({ timeout: WAIT });
      await held("1,562.5");
      const fault = await textFault(qtyCell.locator("span").first());
      if (fault) throw new Error(`1,562.5 is ${fault} in its cell`);
      const sell = async (qty) => {
        await page.getByRole("button", { name: "＋ 记一笔成交", exact: true }).click();
        await dialog().getByRole("button", { name: "选择股票或 ETF" }).click();
        await page.keyboard.type("600519");
        await page.getByRole("button", { name: /贵州茅台/ }).first().click();
        await dialog().getByLabel("方向").selectOption("sell");
        await dialog().getByLabel("数量").fill(qty);
        await dialog().getByLabel("成交价").fill("1600");
      };
      await sell("1563");
      await dialog().getByRole("button", { name: "保存" }).click();
      await dialog().getByText(/超过当时持仓 1562\.5/).waitFor({ timeout: WAIT });
      await dialog().getByLabel("数量").fill("1562");
      await dialog().getByRole("button", { name: "保存" }).click();
      await dialog().waitFor({ state: "detached", timeout: WAIT });
      await held("0.5");
      await sell("0.25");
      await dialog().getByRole("button", { name: "保存" }).click();
      await dialog().waitFor({ state: "detached", timeout: WAIT });
      await held("0.25");
      // 成交记录, newest first: the two sells at their quantities, the buy whole.
      for (const qty of ["0.25", "1,562", "1,000"]) await trades.locator('[role="gridcell"]').getByText(qty, { exact: true }).first().waitFor({ timeout: WAIT });
      await shot("portfolio-fraction");
    });

    await test("a report generated twice asks before overwriting; its desktop push arrives as a toast whose event reopens it; 全部已读 (double-clicked, one request) clears the bell", async () => {
      await open("资讯", "日报");
      const generate = async () => {
        await page.getByRole("button", { name: "生成日报" }).click();
        await page.getByLabel("日报日期").fill(localToday());
        await page.getByRole("button", { name: "A 股盘前", exact: true }).click();
      };
      await generate();
      await page.getByText("生成A 股盘前已完成").waitFor({ timeout: WAIT });
      const list = page.locator('[data-sub="reports"] section').first();
      await list.locator("button[aria-current]").first().waitFor({ timeout: WAIT });
      await generate();
      const ask = page.getByRole("alertdialog");
      await ask.getByText("将覆盖已有的日报").waitFor({ timeout: WAIT });
      await ask.getByRole("button", { name: "取消" }).click();
      const generated = sentTo("POST", "/reports/generate").length;
      if (generated !== 1) throw new Error(`generate sent ${generated} times after declining`);
      await shot("reports");
      const reportId = (await backend.api("GET", "/reports")).json.data[0].id;
      await page.getByRole("button", { name: "推送" }).click();
      await page.getByRole("checkbox").first().click();
      await page.getByRole("button", { name: "发送" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "推送" }).click();
      await page.getByText(/：已送达$/).waitFor({ timeout: WAIT });
      // The pushed alert event comes over the WebSocket: a toast, a notification and the bell.
      await page.locator("[data-sonner-toast]").filter({ hasText: "查看" }).first().waitFor({ timeout: WAIT });
      const notified = await page.evaluate(() => window.__qxNotified?.length ?? 0);
      if (notified < 1) throw new Error("no desktop notification");
      await page.getByRole("button", { name: /提醒（\d+ 条未读）/ }).waitFor({ timeout: WAIT });
      await open("我的", "提醒中心");
      await page.getByText("跳转 ▸").first().click();
      await page.waitForFunction((id) => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data?.route?.params?.reportId === String(id), reportId, { timeout: WAIT }).catch(async () => {
        const route = await page.evaluate(() => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data?.route);
        if (route?.tab !== "news" || route?.sub !== "reports") throw new Error(`跳转 led to ${JSON.stringify(route)}`);
      });
      await open("我的", "提醒中心");
      await expectOneWrite(page, "POST", /^\/alerts\/events\/read$/, () => page.getByRole("button", { name: "全部已读" }).dblclick(), () =>
        page.getByRole("button", { name: "提醒", exact: true }).waitFor({ timeout: WAIT }),
      );
    });

    await test("提醒中心: a rule's 启用 switch double-clicked before the answer turns it off with one write", async () => {
      const views = page.getByRole("radiogroup", { name: "视图" });
      await views.getByRole("radio", { name: "提醒规则" }).click();
      const toggle = page.getByRole("switch", { name: "启用 贵州茅台 价格 ≥ 1800" });
      await toggle.waitFor({ timeout: WAIT });
      await expectOneWrite(page, "PATCH", /^\/alerts\/\d+$/, () => toggle.dblclick(), () =>
        page.getByRole("switch", { name: "启用 贵州茅台 价格 ≥ 1800", checked: false }).waitFor({ timeout: WAIT }),
      );
      await views.getByRole("radio", { name: "提醒记录" }).click();
    });

    await test("settings: a range error sends nothing, a percent is written ÷100 and reads back, SOCKS is refused, 代理 outlines the network panel; 开始测试 double-clicked tests once", async () => {
      await openSettings("通用");
      const before = sentTo("PATCH", "/settings").length;
      const poll = page.getByLabel("A 股、期货报价");
      await poll.fill("2");
      await poll.blur();
      await page.getByText("范围 3–60").waitFor({ timeout: WAIT });
      const rate = page.getByLabel("美股期权无风险利率");
      // The reload below reads the setting back: it waits for the write's answer.
      const answered = page.waitForResponse((r) => r.request().method() === "PATCH" && new URL(r.url()).pathname === "/api/v1/settings");
      answered.catch(() => {}); // awaited below; a row failing before then leaves it unawaited
      await rate.fill("4.5");
      await rate.blur();
      await page.getByText("范围 3–60").waitFor();
      await answered;
      const patches = () => sentTo("PATCH", "/settings").slice(before).map((s) => JSON.parse(s.body));
      if (JSON.stringify(patches()) !== JSON.stringify([{ "options.risk_free_us": 0.045 }])) throw new Error(`patches ${JSON.stringify(patches())}`);
      await shot("settings");
      await page.reload();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await openSettings("通用");
      await page.waitForFunction(() => document.querySelector('[aria-label="美股期权无风险利率"]')?.value === "4.5", null, { timeout: WAIT });
      await openSettings("数据源与网络");
      const n = sentTo("PATCH", "/settings").length;
      await page.getByRole("radio", { name: "手动" }).click();
      await page.getByLabel("代理地址").fill("socks5://127.0.0.1:1080");
      await page.getByRole("button", { name: "应用" }).click();
      await page.getByText(/暂不支持 SOCKS/).waitFor({ timeout: WAIT });
      if (sentTo("PATCH", "/settings").length !== n) throw new Error("a SOCKS proxy was written");
      // The outline lasts 600 ms; an observer notes it however late the check looks.
      await page.evaluate(() => {
        window.__qxOutlined = false;
        new MutationObserver(() => {
          if ((document.getElementById("settings-network")?.style.outline ?? "").includes("solid")) window.__qxOutlined = true;
        }).observe(document.body, { attributes: true, attributeFilter: ["style"], subtree: true });
      });
      await page.getByTestId("status-bar").getByRole("button", { name: /^代理/ }).click();
      await page.waitForFunction(() => window.__qxOutlined === true, null, { timeout: WAIT });
      await page.waitForFunction(() => !JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data?.route?.params?.section, null, { timeout: WAIT });
      await shot("settings-data");
      const connectivity = page.locator("#settings-connectivity");
      await expectOneWrite(page, "POST", /^\/system\/sources\/test$/, () => connectivity.getByRole("button", { name: "开始测试" }).dblclick(), () =>
        connectivity.getByRole("table").waitFor({ timeout: WAIT }),
      );
    });

    await test("settings 提醒渠道: a secret is saved once for Enter pressed twice and once for a double click on 保存; 发送测试通知 sends once for a double click", async () => {
      await openSettings("提醒渠道");
      const panel = page.locator("#settings-feishu");
      const field = panel.getByLabel("飞书签名密钥", { exact: true });
      // A saved secret leaves its field empty.
      const saved = () => page.waitForFunction(() => document.querySelector('#settings-feishu [aria-label="飞书签名密钥"]')?.value === "", null, { timeout: WAIT });
      await field.fill("e2e-sign-secret");
      await field.focus();
      await expectOneWrite(
        page,
        "PUT",
        /^\/secrets\/feishu_secret$/,
        async () => {
          await page.keyboard.press("Enter");
          await page.keyboard.press("Enter");
        },
        saved,
      );
      await field.fill("e2e-sign-secret-2");
      await expectOneWrite(page, "PUT", /^\/secrets\/feishu_secret$/, () => field.locator("xpath=following-sibling::button[1]").dblclick(), saved);
      await expectOneWrite(page, "POST", /^\/alerts\/test$/, () => page.getByRole("button", { name: "发送测试通知" }).dblclick(), () =>
        page.getByText(/^(已发送测试通知|发送失败：.*)$/).waitFor({ timeout: WAIT }),
      );
    });

    await test("settings 系统 shows the backend and reveals the data folder through the shell", async () => {
      await openSettings("系统");
      await page.getByText("（开发模式）").waitFor({ timeout: WAIT });
      await page.locator("#settings-about").getByRole("button", { name: /在.*中显示/ }).click();
      await page.waitForFunction(() => (window.__qxRevealed ?? []).length > 0, null, { timeout: WAIT });
      const revealed = await page.evaluate(() => window.__qxRevealed[0]);
      if (JSON.stringify(revealed) !== JSON.stringify([dataDir])) throw new Error(`revealed ${JSON.stringify(revealed)} not ${dataDir}`);
      await page.getByTestId("log-view").waitFor();
      await shot("settings-system");
    });

    await test("数据源: checking a fixture stock shows the summary and per-source counts", async () => {
      await open("数据源");
      const check = page.getByRole("button", { name: /^检查 / });
      await check.waitFor({ timeout: WAIT });
      await page.getByText("自选：").waitFor({ timeout: WAIT });
      await page.getByRole("button", { name: "贵州茅台", exact: true }).first().click();
      await page.getByText(/项成功/).waitFor({ timeout: 120_000 });
      await page.getByText(/\d+ \/ \d+ 项可用/).first().waitFor({ timeout: WAIT });
      // A rate-limit group of a site is no source of its own.
      const names = await page.locator("tbody tr td:nth-child(2)").evaluateAll((cells) => cells.map((c) => c.textContent));
      if (!names.some((n) => n.startsWith("东方财富")) || names.some((n) => n.startsWith("em_dc"))) throw new Error(`sources listed: ${names.join(" | ")}`);
      await shot("sources");
    });

    await test("journal and recorded views open and record an entry and a view, once each for a double click on 保存", async () => {
      await open("我的", "交易日志");
      await page.getByRole("button", { name: "＋ 写日志" }).click();
      await page.getByLabel("标题").fill("  首笔  ");
      await expectOneWrite(page, "POST", /^\/journal$/, () => page.getByRole("button", { name: "保存", exact: true }).dblclick(), () =>
        page.getByText("编辑日志").waitFor({ timeout: WAIT }),
      );
      await page.getByRole("button", { name: /首笔/ }).waitFor({ timeout: WAIT });
      await shot("journal");
      await open("我的", "决策复盘");
      await page.getByText("还没有记录判断").waitFor({ timeout: WAIT });
      if (!(await page.getByRole("button", { name: "AI 复盘" }).isDisabled())) throw new Error("AI 复盘 is enabled");
      await shot("decisions");
      await page.getByRole("button", { name: "＋ 记录判断" }).click();
      await dialog().getByRole("button", { name: "选择股票、ETF 或指数" }).click();
      await page.keyboard.type("600519");
      await page.getByRole("button", { name: /贵州茅台/ }).first().click();
      await expectOneWrite(page, "POST", /^\/decisions$/, () => dialog().getByRole("button", { name: "保存" }).dblclick(), () => dialog().waitFor({ state: "detached", timeout: WAIT }));
      const row = page.getByRole("row").filter({ hasText: "贵州茅台" });
      await row.getByRole("button", { name: "编辑" }).click();
      await dialog().getByLabel("理由").fill("双击改理由");
      await expectOneWrite(page, "PATCH", /^\/decisions\/\d+$/, () => dialog().getByRole("button", { name: "保存" }).dblclick(), () => dialog().waitFor({ state: "detached", timeout: WAIT }));
      await row.getByText("双击改理由").waitFor({ timeout: WAIT });
      const views = (await backend.api("GET", "/decisions")).json?.data ?? [];
      if (views.length !== 1) throw new Error(`${views.length} views recorded for one 保存`);
    });

    if (page.errors.length) results.push({ name: "no page errors", status: "failed", error: page.errors.join("\n") });
  } finally {
    await end();
  }
  return summarise(results, "web_e2e_workspace");
}

runProgram("web_e2e_workspace", main);
