#!/usr/bin/env node
// End-to-end checks of the strategy tab in Chromium against the real backend
// over the screener's seeded folder (A-shares with 300 daily bars, indices and
// their members) and the test clock on Friday 2026-10-16: creating from a
// template, the stored draft and its recovery, saving by the shortcut, block
// validation after a settings change, the code editor's checks and limits,
// starting a backtest and the one-way conversion to code.
// Prints "web_e2e_strategy: N passed, M failed, K skipped"; exits 1 on a failure.

import path from "node:path";
import { ARTIFACTS, WAIT, aiStream, atLayoutSizes, expectOneWrite, routeAiReady, openShellPage, runProgram, runTest, startSeededRun, summarise } from "./harness.mjs";
import { SESSION_NOW, writeScreenerSeed } from "./screener-seed.mjs";

async function main() {
  const run = await startSeededRun("strategy", { seed: writeScreenerSeed, env: { QUIBEX_TEST_NOW: SESSION_NOW } });
  const { backend, browser, dataDir, pageUrl } = run;
  const results = [];
  const requests = [];
  const bodies = [];
  let page = null;

  const test = (name, fn) => runTest(results, name, fn, () => page);
  const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, name) });
  const subBar = () => page.getByTestId("sub-tab-bar");
  const editor = () => page.getByTestId("strategy-editor");
  const bar = () => page.getByTestId("validation-bar");
  const sent = (method, p, from = 0) =>
    bodies.slice(from).filter((r) => r.method === method && (typeof p === "string" ? r.path === `/api/v1${p}` : p.test(r.path)));
  const noErrors = () => {
    if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
  };
  const until = async (what, fn) => {
    for (let i = 0; i < 300; i++) {
      const v = await fn();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error("timed out waiting for " + what);
  };
  async function openTab() {
    await page.getByRole("navigation", { name: "主导航" }).getByText("策略", { exact: true }).click();
    await page.getByTestId("page-strategy").waitFor({ timeout: WAIT });
  }
  async function newStrategy(item) {
    await subBar().getByRole("tab", { name: "策略列表", exact: true }).click();
    await page.getByRole("button", { name: "＋ 新建策略" }).click();
    await page.getByRole("menuitem", { name: item }).click();
  }
  const currentId = async () => (await editor().getAttribute("data-id")) ?? "";
  const draftKey = (id) => `quibex.strategy.draft.${id}`;
  const stored = (id) => page.evaluate((k) => localStorage.getItem(k), draftKey(id));

  async function pageWithCapture() {
    const p = await openShellPage(browser, backend, dataDir, requests);
    p.on("request", (r) => {
      const u = new URL(r.url());
      let body = null;
      try {
        body = r.postDataJSON();
      } catch {
        body = null;
      }
      bodies.push({ method: r.method(), path: decodeURIComponent(u.pathname), body });
    });
    await p.clock.setFixedTime(new Date(SESSION_NOW));
    return p;
  }

  let blockId = "";
  try {
    page = await pageWithCapture();
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    await test("从模板…: POST, a sub-tab s:<id> in edit view; an edit is dirty and stored after 1 s; reload recovers it; Control+S pressed twice before the answer saves once", async () => {
      await openTab();
      await page.getByTestId("strategy-list").waitFor({ timeout: WAIT });
      await newStrategy("从模板…");
      const dialog = page.getByRole("dialog");
      const blocks = dialog.getByTestId("template-list").getByRole("button").filter({ hasText: "积木" }).first();
      await blocks.click();
      const from = bodies.length;
      await dialog.getByRole("button", { name: "用这个模板新建" }).click();
      await editor().waitFor({ timeout: WAIT });
      if (sent("POST", "/strategies", from).length !== 1) throw new Error("expected one POST /strategies");
      blockId = await currentId();
      const tab = subBar().getByRole("tab", { selected: true });
      const route = await page.evaluate(() => JSON.parse(localStorage.getItem("quibex.strategy.openTabs") ?? "null"));
      if (!route?.data?.some((t) => t.id === blockId)) throw new Error("tab not stored: " + JSON.stringify(route));
      await page.getByTestId("block-editor").waitFor({ timeout: WAIT });
      // Linux names the key it binds.
      await page.getByRole("button", { name: "保存 Ctrl+S", exact: true }).waitFor({ timeout: WAIT });
      await page.getByRole("radio", { name: "编辑", checked: true }).waitFor({ timeout: WAIT });

      await page.getByTestId("block-editor").getByRole("button", { name: "非" }).first().click();
      await tab.locator(".bg-brand").waitFor({ timeout: WAIT });
      await until("the stored draft", async () => (await stored(blockId)) !== null);
      await shot("web-strategy-dirty.png");

      await page.reload();
      await page.getByTestId("draft-recovered").getByText("已恢复上次没有保存的修改").waitFor({ timeout: WAIT });
      const field = page.getByLabel("上市天数");
      await field.focus();
      const saveFrom = bodies.length;
      await expectOneWrite(
        page,
        "PATCH",
        new RegExp(`^/strategies/${blockId}$`),
        async () => {
          await page.keyboard.press("Control+s");
          await page.keyboard.press("Control+s");
        },
        () => page.getByText("已保存").first().waitFor({ timeout: WAIT }),
      );
      const patches = sent("PATCH", `/strategies/${blockId}`, saveFrom);
      if (patches.length !== 1) throw new Error(`expected one PATCH, saw ${patches.length}`);
      const keys = Object.keys(patches[0].body ?? {}).sort().join(",");
      if (keys !== "definition,mode,name") throw new Error("PATCH body keys " + keys);
      await until("the stored draft removed", async () => (await stored(blockId)) === null);
      await page.getByTestId("draft-recovered").waitFor({ state: "detached", timeout: WAIT });
      noErrors();
    });

    await test("no rank and 每周: one validate call with rebalance weekly; the rank issue outlines 排序; 回测 ▸ is disabled", async () => {
      const clear = page.getByRole("button", { name: "清空排序" });
      if (await clear.count()) await clear.click();
      await bar().getByText(/✓ 没有错误|✕/).waitFor({ timeout: WAIT });
      const from = bodies.length;
      await page.getByRole("radiogroup", { name: "调仓方式" }).getByRole("radio", { name: "每周" }).click();
      await bar().getByText(/✕ \d+ 个错误/).waitFor({ timeout: WAIT });
      const calls = sent("POST", "/strategies/validate", from);
      if (calls.length !== 1 || calls[0].body?.rebalance !== "weekly") throw new Error("validate calls " + JSON.stringify(calls));
      await bar().getByRole("button", { name: /校验/ }).click();
      const issue = page.getByTestId("issue-list").getByRole("button").filter({ hasText: /^rank/ }).first();
      await issue.click();
      await page.locator('section[data-path="rank"].outline-brand').waitFor({ timeout: WAIT });
      if (!(await page.getByTestId("start-backtest").isDisabled())) throw new Error("回测 ▸ enabled with errors");
      await shot("web-strategy-errors.png");
      await page.getByRole("radiogroup", { name: "调仓方式" }).getByRole("radio", { name: "按信号" }).click();
      await bar().getByText("✓ 没有错误").waitFor({ timeout: WAIT });
      noErrors();
    });

    await test("text a number field refuses (a parameter's value by the range where it is used) holds back 保存, Control+S, 回测 ▸ and 开始回测 and is named in the bar, at 1280 and 1920; 保存 double-clicked then saves once", async () => {
      // A change worth saving first, so that 保存 is enabled but for the refusal.
      const days = page.getByLabel("上市天数");
      await days.fill(String(Number(await days.inputValue()) + 1));
      await days.press("Enter");
      const save = page.getByRole("button", { name: "保存 Ctrl+S", exact: true });
      await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "保存 Ctrl+S" && !b.disabled), null, { timeout: WAIT });
      const start = page.getByRole("button", { name: "开始回测" });
      // Fields of the blocks and of the settings column: fast is an average's
      // period (1–500), so its default and its value in the settings keep that
      // range, the full-width digits read like any other.
      const fields = {
        1280: [["fast 默认值", "12a", "请输入数字"], ["fast 默认值", "－１．５", "请输入整数"]],
        1920: [["最低佣金", "12a", "请输入数字"], ["参数 fast", "－３", "范围 1–500"]],
      };
      await atLayoutSizes(page, async (width) => {
        for (const [name, text, message] of fields[width]) {
          const field = page.getByLabel(name, { exact: true });
          const reason = `请先改正标红的「${name}」（${message}）`;
          const refused = bar().getByTestId("refused-fields");
          const from = bodies.length;
          await field.fill(text);
          await page.keyboard.press("Control+s");
          await page.locator("[data-sonner-toast]").filter({ hasText: reason }).first().waitFor({ timeout: WAIT });
          await refused.getByText(`✕ ${reason}`, { exact: true }).waitFor({ timeout: WAIT });
          for (const [what, button] of [["保存", save], ["回测 ▸", page.getByTestId("start-backtest")], ["开始回测", start]])
            if (!(await button.isDisabled())) throw new Error(`at ${width} ${what} is enabled while ${name} holds ${text}`);
          await field.press("Escape");
          await refused.waitFor({ state: "detached", timeout: WAIT });
          // Typed and then 回测 ▸ at once: leaving the field refuses the text before the click can start.
          await field.fill(text);
          await page.getByTestId("start-backtest").click();
          await refused.waitFor({ timeout: WAIT });
          const went = [...sent("PATCH", `/strategies/${blockId}`, from), ...sent("POST", "/backtests", from)].map((r) => `${r.method} ${r.path}`);
          if (went.length) throw new Error(`at ${width} sent while ${name} holds ${text}: ${went.join(", ")}`);
          if ((await field.inputValue()) !== text) throw new Error(`at ${width} ${name} no longer shows ${text}`);
          await field.press("Escape");
          await refused.waitFor({ state: "detached", timeout: WAIT });
        }
      });
      if (await save.isDisabled()) throw new Error("保存 stays disabled after the refused text is undone");
      // A double click on 保存 before its answer saves once, and the draft is clean after it.
      await expectOneWrite(page, "PATCH", new RegExp(`^/strategies/${blockId}$`), () => save.dblclick(), () =>
        page.getByRole("button", { name: "保存 Ctrl+S", exact: true, disabled: true }).waitFor({ timeout: WAIT }),
      );
      noErrors();
    });

    await test("start (回测 ▸ double-clicked before the answer): one PATCH with settings, then one POST /backtests; the list's last run ends 已完成 without reload", async () => {
      const from = bodies.length;
      await expectOneWrite(page, "POST", /^\/backtests$/, () => page.getByTestId("start-backtest").dblclick(), () =>
        page.getByRole("radio", { name: "回测结果", checked: true }).waitFor({ timeout: WAIT }),
      );
      const patch = sent("PATCH", `/strategies/${blockId}`, from);
      const post = sent("POST", "/backtests", from);
      if (patch.length !== 1 || !patch[0].body?.settings) throw new Error("PATCH " + JSON.stringify(patch));
      if (post.length !== 1 || String(post[0].body?.strategy_id) !== blockId) throw new Error("POST " + JSON.stringify(post));
      if (bodies.indexOf(patch[0]) > bodies.indexOf(post[0])) throw new Error("backtest posted before the save");
      await subBar().getByRole("tab", { name: "策略列表", exact: true }).click();
      const seen = new Set();
      await until("已完成 in the list", async () => {
        const texts = await page.getByTestId("last-run").allInnerTexts();
        texts.forEach((t) => seen.add(t));
        return texts.some((t) => t.endsWith("· 已完成"));
      });
      await shot("web-strategy-list.png");
      noErrors();
    });

    await test("conversion with the copy box ticked: duplicate, PATCH to code, toast", async () => {
      await page.getByTestId("strategy-list").getByRole("button", { name: "打开" }).first().click();
      await editor().waitFor({ timeout: WAIT });
      await page.getByRole("radio", { name: "编辑" }).click();
      await bar().getByText("✓ 没有错误").waitFor({ timeout: WAIT });
      const id = await currentId();
      const from = bodies.length;
      await bar().getByRole("button", { name: "转换为代码模式" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("checkbox").and(page.locator('[data-state="checked"]')).waitFor({ timeout: WAIT });
      await dialog.getByRole("button", { name: "转换" }).click();
      await page.getByText("已转换为代码模式，积木版本另存了一份").waitFor({ timeout: WAIT });
      if (sent("POST", `/strategies/${id}/duplicate`, from).length !== 1) throw new Error("no duplicate");
      const p = sent("PATCH", `/strategies/${id}`, from);
      if (p.length !== 1 || p[0].body?.mode !== "code" || !p[0].body?.code) throw new Error("PATCH " + JSON.stringify(p));
      await page.getByTestId("code-editor").waitFor({ timeout: WAIT });
      noErrors();
    });

    await test("策略列表's 复制 double-clicked before the answer makes one copy and opens it", async () => {
      await subBar().getByRole("tab", { name: "策略列表", exact: true }).click();
      const list = page.getByTestId("strategy-list");
      const row = list.getByRole("row").filter({ has: page.getByRole("button", { name: "复制" }) }).first();
      await row.waitFor({ timeout: WAIT });
      const before = (await backend.api("GET", "/strategies")).json.data.length;
      await expectOneWrite(page, "POST", /^\/strategies\/\d+\/duplicate$/, () => row.getByRole("button", { name: "复制" }).dblclick(), () => editor().waitFor({ timeout: WAIT }));
      const after = (await backend.api("GET", "/strategies")).json.data.length;
      if (after !== before + 1) throw new Error(`${after - before} copies for one 复制`);
      noErrors();
    });

    await test("代码（空白）: default code; import os marks line 1 and the bar; PARAMS drives the 参数 rows; 501 lines exceed the limit", async () => {
      await newStrategy("代码（空白）");
      await page.getByTestId("code-editor").waitFor({ timeout: WAIT });
      const content = page.locator(".cm-content");
      await content.getByText('PARAMS = {"fast": 5, "slow": 20}').waitFor({ timeout: WAIT });
      await page.getByLabel("参数 fast").waitFor({ timeout: WAIT });
      await page.getByLabel("参数 slow").waitFor({ timeout: WAIT });
      await content.click();
      await page.keyboard.press("Control+Home");
      await page.keyboard.insertText("import os\n");
      await page.locator(".cm-lintRange-error").first().waitFor({ timeout: WAIT });
      await bar().getByText(/✕ \d+ 个错误/).waitFor({ timeout: WAIT });
      await shot("web-strategy-code.png");
      await page.keyboard.press("Control+a");
      await page.keyboard.insertText('PARAMS = {"n": 3, "m": 7}\n' + "x = 1\n".repeat(500));
      await page.getByLabel("参数 n").waitFor({ timeout: WAIT });
      await page.getByTestId("code-counter").and(page.locator("[data-over]")).waitFor({ timeout: WAIT });
      // The backend's check refuses the size too, and an error is the first reason not to start.
      await bar().getByText(/✕ \d+ 个错误/).waitFor({ timeout: WAIT });
      if (!(await page.getByTestId("start-backtest").isDisabled())) throw new Error("回测 ▸ enabled over the limit");
      await shot("web-strategy-code-limit.png");
      noErrors();
    });
    await test("AI 生成…: a generated strategy shows its rule summary and saves once, with its hinted settings, for a double click; a 挖掘 method card opens the dialog prefilled and shows its source whole at 1280 and 1920", async () => {
      const template = ((await backend.api("GET", "/strategies/templates")).json.data ?? []).find((t) => t.mode === "blocks");
      const data = {
        name: "AI 突破",
        mode: "blocks",
        definition: template.definition,
        code: null,
        explanation: ["20 日新高 → 入场条件"],
        assumptions: ["按收盘价"],
        unsupported: [],
        warnings: [],
        settings_hint: { max_positions: 5, market: "us" },
      };
      await routeAiReady(page);
      let asked = null;
      await page.route(/\/api\/v1\/ai\/tasks\/strategy_gen$/, (route) => {
        asked = route.request().postDataJSON();
        return route.fulfill({ status: 200, contentType: "text/event-stream", body: aiStream("c-gen", { kind: "strategy", data }) });
      });
      await page.reload();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await openTab();
      await newStrategy("AI 生成…");
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("策略描述").fill("20 日新高突破时入场");
      await dialog.getByRole("button", { name: /^生成/ }).click();
      const result = dialog.getByTestId("gen-result");
      await result.waitFor({ timeout: WAIT });
      if (asked?.params?.description !== "20 日新高突破时入场" || asked.params.mode !== "blocks" || asked.params.base_strategy_id !== null)
        throw new Error("task params " + JSON.stringify(asked));
      await result.getByText("规则摘要").waitFor();
      await until("the rule summary", async () => !(await result.getByText("读取中…").count()));
      await result.getByText("最多持仓：5 只").waitFor();
      await shot("web-strategy-ai-gen.png");
      const from = bodies.length;
      await expectOneWrite(page, "POST", /^\/strategies$/, () => result.getByRole("button", { name: "保存为策略" }).dblclick(), () => editor().waitFor({ timeout: WAIT }));
      const created = sent("POST", "/strategies", from);
      if (created.length !== 1) throw new Error(`${created.length} creates`);
      const body = created[0].body;
      if (body.name !== "AI 突破" || body.mode !== "blocks" || body.settings?.max_positions !== 5 || body.settings?.market !== "cn")
        throw new Error("create body " + JSON.stringify(body).slice(0, 300));
      await page.unroute(/\/api\/v1\/ai\/tasks\/strategy_gen$/);
      await subBar().getByRole("tab", { name: "挖掘", exact: true }).click();
      const card = page.getByTestId("method-card").first();
      await card.waitFor({ timeout: WAIT });
      const name = (await card.locator(".font-semibold").innerText()).trim();
      await card.getByRole("button", { name: "用 AI 生成" }).click();
      const text = await page.getByRole("dialog").getByLabel("策略描述").inputValue();
      if (!text.startsWith(`${name}：`)) throw new Error(`prefill ${text}`);
      await shot("web-strategy-discover.png");
      await page.keyboard.press("Escape");
      // Each method's source reads whole in its card.
      await atLayoutSizes(page, async (width) => {
        for (const line of await page.getByTestId("method-card").getByText(/^出处：/).all()) {
          const cut = await line.evaluate((el) => el.scrollWidth > el.clientWidth + 1 || getComputedStyle(el).textOverflow === "ellipsis");
          if (cut) throw new Error(`at ${width} the source is cut: ${await line.innerText()}`);
        }
      });
      await page.unroute(/\/api\/v1\/ai\/config$/);
      noErrors();
    });
  } finally {
    await run.end();
  }
  return summarise(results, "web_e2e_strategy");
}

runProgram("web_e2e_strategy", main);
