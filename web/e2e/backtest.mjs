#!/usr/bin/env node
// End-to-end checks of the backtest result, version and comparison views in
// Chromium against the real backend over the screener's seeded folder and the
// test clock on Friday 2026-10-16: a template strategy's run followed into its
// result without reload (no run file asked before it succeeded, none asked
// twice), holdings, a trade's marks, freezing and the protected run, the
// version switches with the not-ready paper text, and a comparison of two runs.
// Prints "web_e2e_backtest: N passed, M failed, K skipped"; exits 1 on a failure.

import path from "node:path";
import { ARTIFACTS, WAIT, atLayoutSizes, boxesMeet, chartTooltip, expectOneWrite, openShellPage, textFault, runProgram, runTest, startSeededRun, summarise } from "./harness.mjs";
import { SESSION_NOW, writeScreenerSeed } from "./screener-seed.mjs";

const FILES = /^\/api\/v1\/backtests\/[^/]+\/(series|monthly|trades|marks|holdings)$/;

async function main() {
  const run = await startSeededRun("backtest", { seed: writeScreenerSeed, env: { QUIBEX_TEST_NOW: SESSION_NOW } });
  const { backend, browser, dataDir, pageUrl } = run;
  const results = [];
  const log = [];
  let page = null;

  const test = (name, fn) => runTest(results, name, fn, () => page);
  const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, name) });
  const subBar = () => page.getByTestId("sub-tab-bar");
  const view = () => page.getByTestId("results-view");
  const since = (from, method, re) => log.slice(from).filter((r) => r.method === method && re.test(r.path));
  const noErrors = () => {
    if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
  };
  const runStatus = new Map();

  let strategyId = "";
  let runId = "";
  try {
    page = await openShellPage(browser, backend, dataDir);
    page.on("request", (r) => {
      const u = new URL(r.url());
      let body = null;
      try {
        body = r.postDataJSON();
      } catch {
        body = null;
      }
      log.push({ method: r.method(), path: decodeURIComponent(u.pathname), query: u.searchParams, body, status: new Map(runStatus) });
    });
    // The run's answers pass through here before the page sees them, so each
    // later request is logged with the run status the page then knew.
    await page.route(/\/api\/v1\/backtests\/[0-9a-f]{32}(\?.*)?$/, async (route) => {
      if (route.request().method() !== "GET") return route.continue();
      const resp = await route.fetch();
      const json = await resp.json();
      const id = /backtests\/([0-9a-f]{32})/.exec(route.request().url())[1];
      if (json?.data?.status) runStatus.set(id, json.data);
      return route.fulfill({ response: resp, json });
    });
    await page.clock.setFixedTime(new Date(SESSION_NOW));
    await page.goto(pageUrl);
    await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });

    // Waits for the new run's own view: a view of an earlier run already on
    // screen must not count, or a later step races the start's navigation.
    const startRun = async () => {
      const from = log.length;
      const shown = await view().count() ? await view().getAttribute("data-run") : null;
      await page.getByTestId("start-backtest").click();
      await page.getByRole("radio", { name: "回测结果", checked: true }).waitFor({ timeout: WAIT });
      await page.waitForFunction(
        (prev) => {
          const v = document.querySelector('[data-testid="results-view"]');
          return !!v && v.getAttribute("data-status") === "succeeded" && v.getAttribute("data-run") !== prev;
        },
        shown,
        { timeout: 180_000 },
      );
      return from;
    };

    await test("a template run turns into tiles, chart and heat map without reload; no file route before success", async () => {
      await page.getByRole("navigation", { name: "主导航" }).getByText("策略", { exact: true }).click();
      await page.getByTestId("strategy-list").waitFor({ timeout: WAIT });
      await page.getByRole("button", { name: "＋ 新建策略" }).click();
      await page.getByRole("menuitem", { name: "从模板…" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByTestId("template-list").getByRole("button").filter({ hasText: "积木" }).first().click();
      await dialog.getByRole("button", { name: "用这个模板新建" }).click();
      await page.getByTestId("strategy-editor").waitFor({ timeout: WAIT });
      strategyId = (await page.getByTestId("strategy-editor").getAttribute("data-id")) ?? "";
      const from = await startRun();
      runId = (await view().getAttribute("data-run")) ?? "";
      const early = since(from, "GET", FILES).filter((r) => r.status.get(runId)?.status !== "succeeded");
      if (early.length) throw new Error("file routes before success: " + early.map((r) => r.path).join(", "));
      await page.getByTestId("metric-tiles").waitFor({ timeout: WAIT });
      await page.getByText("净值（策略 vs 基准）与回撤").waitFor({ timeout: WAIT });
      const metrics = runStatus.get(runId)?.metrics ?? {};
      const total = metrics.total_ret_pct;
      if (typeof total === "number") {
        const s = total.toFixed(1).replace(/^-0\.0$/, "0.0");
        const want = (total > 0 && s !== "0.0" ? "+" : "") + s + "%";
        const got = (await page.locator('[data-metric="total_ret_pct"] .num').innerText()).trim();
        if (got !== want) throw new Error(`total_ret_pct tile ${got}, metrics ${want}`);
      }
      await shot("web-backtest-results.png");
      noErrors();
    });

    await test("the equity tooltip reads 策略 and 基准 in 万 or 亿, 回撤 in %, each with two decimals, inside the chart at 1280 and 1920", async () => {
      const host = page.locator("section").filter({ hasText: "净值（策略 vs 基准）与回撤" }).locator("[_echarts_instance_]").first();
      await host.scrollIntoViewIfNeeded({ timeout: WAIT });
      const want = [
        ["策略", /^-?\d+\.\d{2}(万|亿)$/],
        ["基准", /^(-?\d+\.\d{2}(万|亿)|—)$/],
        ["回撤", /^-?\d+\.\d{2}%$/],
      ];
      await atLayoutSizes(page, async (width) => {
        // The last day sits by the right edge, where an unconfined tooltip ran out of the chart.
        for (const at of [5, -1]) {
          const { text, tip, chart } = await chartTooltip(page, host, at);
          // The chart is in two parts; the day is named once for both.
          const days = text.match(/\d{4}-\d{2}-\d{2}/g) ?? [];
          if (days.length !== 1) throw new Error(`at ${width} the tooltip names ${days.length} days: ${JSON.stringify(text)}`);
          for (const [name, re] of want) {
            const value = new RegExp(`${name}\\s*(\\S+)`).exec(text)?.[1];
            if (!value || !re.test(value)) throw new Error(`at ${width} the tooltip's ${name} reads ${value}: ${JSON.stringify(text)}`);
          }
          if (tip.left < chart.left - 1 || tip.right > chart.right + 1 || tip.top < chart.top - 1 || tip.bottom > chart.bottom + 1)
            throw new Error(`at ${width} the tooltip ${JSON.stringify(tip)} leaves the chart ${JSON.stringify(chart)}`);
        }
        await page.mouse.move(0, 0);
      });
    });

    await test("某日持仓 shows every code whole at 1280 and 1920; a name too long ends in an ellipsis", async () => {
      const card = page.locator("section").filter({ has: page.getByLabel("持仓日期") }).last();
      const codes = card.locator('[role="gridcell"]:first-child .num');
      await codes.first().waitFor({ timeout: WAIT });
      await atLayoutSizes(page, async (width) => {
        for (const code of await codes.all()) {
          const fault = await textFault(code);
          if (fault) throw new Error(`at ${width} the code ${await code.innerText()} is ${fault}`);
          const name = code.locator("xpath=preceding-sibling::span");
          if ((await name.count()) && (await textFault(name, { ellipsis: true }))) throw new Error(`at ${width} the name beside ${await code.innerText()} is cut without an ellipsis`);
        }
      });
    });

    await test("保存为默认 (double-clicked, written once) says so beside the buttons and leaves 开始回测 uncovered and clickable at 1280 and 1920", async () => {
      await page.getByRole("radio", { name: "编辑" }).click();
      const start = page.getByRole("button", { name: "开始回测" });
      const save = page.getByRole("button", { name: "保存为默认" });
      try {
        await atLayoutSizes(page, async (width) => {
          await save.scrollIntoViewIfNeeded({ timeout: WAIT });
          await expectOneWrite(page, "PATCH", /^\/settings$/, () => save.dblclick(), () => page.getByText("已保存为默认设置").waitFor({ timeout: WAIT }));
          await shot(`web-backtest-save-defaults-${width}.png`);
          const box = await start.boundingBox();
          if (!box) throw new Error("开始回测 is not shown");
          const toasts = await page.locator("[data-sonner-toast]").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
          const sb = { left: box.x, top: box.y, right: box.x + box.width, bottom: box.y + box.height };
          if (toasts.some((t) => boxesMeet(t, sb))) throw new Error(`a toast covers 开始回测 ${JSON.stringify(sb)}: ${JSON.stringify(toasts)}`);
          const hit = await start.evaluate((el) => {
            const r = el.getBoundingClientRect();
            return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
          });
          if (!hit) throw new Error("something lies over 开始回测");
        });
      } finally {
        // Later runs start from the system's defaults.
        await backend.api("PATCH", "/settings", { "backtest.defaults": {} });
        await page.getByRole("radio", { name: "回测结果" }).click();
      }
      noErrors();
    });

    await test("a refusal of 保存为默认 (mocked) shows whole above the 校验 bar at 1280 and 1920, the settings column scrolled to its foot", async () => {
      await page.getByRole("radio", { name: "编辑" }).click();
      const save = page.getByRole("button", { name: "保存为默认" });
      await save.waitFor({ timeout: WAIT });
      const settings = /\/api\/v1\/settings$/;
      const refusal = { error: { code: "VALIDATION_ERROR", message: "默认设置没有保存：磁盘空间不足" } };
      await page.route(settings, (route) =>
        route.request().method() === "PATCH" ? route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify(refusal) }) : route.continue(),
      );
      try {
        await atLayoutSizes(page, async (width) => {
          // Where a reader who scrolled down to the button has the column.
          await save.evaluate((el) => {
            let box = el.parentElement;
            while (box && getComputedStyle(box).overflowY !== "auto") box = box.parentElement;
            box.scrollTop = box.scrollHeight;
          });
          const answered = page.waitForResponse((r) => settings.test(new URL(r.url()).pathname) && r.request().method() === "PATCH", { timeout: WAIT });
          await save.click();
          await answered;
          const said = page.getByTestId("defaults-refused");
          await said.waitFor({ timeout: WAIT });
          await page.waitForTimeout(300);
          await shot(`web-backtest-defaults-refused-${width}.png`);
          const box = await said.boundingBox();
          const bar = await page.getByTestId("validation-bar").boundingBox();
          if (!box || !bar || box.y + box.height > bar.y + 0.5) throw new Error(`at ${width} the refusal ${JSON.stringify(box)} runs under the 校验 bar at ${bar?.y}`);
          const whole = await said.evaluate((el) => {
            const r = el.getBoundingClientRect();
            return [r.top + 1, r.bottom - 1].every((y) => el.contains(document.elementFromPoint(r.left + 2, y)));
          });
          if (!whole) throw new Error(`at ${width} something lies over the refusal`);
        });
      } finally {
        await page.unroute(settings);
        await page.getByRole("radio", { name: "回测结果" }).click();
      }
      noErrors();
    });

    await test("leaving and reopening the view asks no second series; the first day holds nothing", async () => {
      const from = log.length;
      await page.getByRole("radio", { name: "编辑" }).click();
      await page.getByRole("radio", { name: "回测结果" }).click();
      await page.getByTestId("metric-tiles").waitFor({ timeout: WAIT });
      if (since(from, "GET", /\/series$/).length) throw new Error("series asked again");
      const date = page.getByLabel("持仓日期");
      await date.fill((await date.getAttribute("min")) ?? "");
      await page.getByText("这一天空仓").waitFor({ timeout: WAIT });
      noErrors();
    });

    await test("a trade click sends marks for its symbol and the chart shows it", async () => {
      const rows = page.locator('[data-testid="results-view"] [role="grid"]').last().locator('[role="row"]:has([role="gridcell"])');
      if (!(await rows.count())) return { skip: "the run made no trades over the seeded folder" };
      const from = log.length;
      await rows.first().click();
      const chart = page.getByTestId("bt-chart");
      await chart.waitFor({ timeout: WAIT });
      const symbol = await chart.getAttribute("data-symbol");
      for (const until = Date.now() + WAIT; !since(from, "GET", /\/marks$/).length && Date.now() < until; ) await new Promise((r) => setTimeout(r, 100));
      const marks = since(from, "GET", /\/marks$/);
      if (!marks.length || marks[0].query.get("symbol") !== symbol) throw new Error("marks " + JSON.stringify(marks.map((m) => m.path)));
      await page.locator('[data-testid="bt-chart"][data-marks]').waitFor({ timeout: WAIT });
      await shot("web-backtest-trade.png");
      // A trade of another symbol whose bars come after its marks: the marks
      // wait for the bars, and nothing but Chinese reaches the user.
      const firstName = (await rows.first().locator('[role="gridcell"]').first().innerText()).trim();
      const other = rows.filter({ hasNotText: firstName }).first();
      if (await other.count()) {
        await page.route(/\/api\/v1\/chart\/bars\?/, async (route) => {
          await new Promise((r) => setTimeout(r, 1500));
          await route.continue().catch(() => {});
        });
        await other.click();
        await page.waitForFunction(
          (prev) => {
            const c = document.querySelector('[data-testid="bt-chart"]');
            return !!c && c.getAttribute("data-symbol") !== prev && !!c.getAttribute("data-marks");
          },
          symbol,
          { timeout: WAIT },
        );
        await page.unroute(/\/api\/v1\/chart\/bars\?/);
      }
      const toasts = await page.locator("[data-sonner-toast]").allInnerTexts();
      if (toasts.some((t) => /[A-Za-z]{4,}/.test(t))) throw new Error("toasts " + JSON.stringify(toasts));
      noErrors();
    });

    await test("定版… (定版 double-clicked, one version) → 已定版为 v1 → 查看 opens 定版策略; deleting the run toasts the conflict and keeps it", async () => {
      await page.getByRole("button", { name: "定版…" }).click();
      await expectOneWrite(page, "POST", /^\/strategies\/\d+\/freeze$/, () => page.getByRole("dialog").getByRole("button", { name: "定版", exact: true }).dblclick(), () =>
        page.getByText("已定版为 v1").waitFor({ timeout: WAIT }),
      );
      await page.getByRole("button", { name: "查看" }).click();
      await page.getByTestId("version-list").getByText("v1", { exact: true }).waitFor({ timeout: WAIT });
      await page.getByTestId("paper-not-ready").waitFor({ timeout: WAIT });
      await shot("web-backtest-versions.png");
      const from = log.length;
      await page.getByRole("switch", { name: "模拟盘 v1" }).click();
      await page.getByRole("switch", { name: "信号推送 v1" }).click();
      await page.getByText("每天收盘后通过提醒渠道推送入场 / 离场信号（设置 → 提醒渠道）").waitFor({ timeout: WAIT });
      for (const until = Date.now() + WAIT; since(from, "PATCH", /\/versions\/\d+$/).length < 2 && Date.now() < until; ) await new Promise((r) => setTimeout(r, 100));
      const patches = since(from, "PATCH", /\/versions\/\d+$/);
      if (patches.length !== 2) throw new Error(`expected two PATCH, saw ${patches.length}`);
      await page.getByRole("button", { name: "定版时的回测" }).click();
      await page.locator(`[data-testid="results-view"][data-run="${runId}"][data-status="succeeded"]`).waitFor({ timeout: WAIT });
      await view().getByRole("button", { name: "删除", exact: true }).click();
      await page.getByRole("alertdialog").or(page.getByRole("dialog")).getByRole("button", { name: "删除", exact: true }).click();
      await page.getByText("这次回测已经被定版引用，不能删除").waitFor({ timeout: WAIT });
      await page.locator(`[data-testid="results-view"][data-run="${runId}"]`).waitFor({ timeout: WAIT });
      noErrors();
    });

    await test("多策略对比 over two runs: one line each, the metrics table and the note", async () => {
      await startRun();
      await subBar().getByRole("tab", { name: "多策略对比", exact: true }).click();
      const boxes = page.getByTestId("run-comparison").getByRole("checkbox");
      await boxes.nth(1).waitFor({ timeout: WAIT });
      await boxes.nth(0).click();
      await boxes.nth(1).click();
      await page.locator('[data-testid="compare-chart"][data-lines="2"]').waitFor({ timeout: WAIT });
      await page.getByText("核心指标").waitFor({ timeout: WAIT });
      await page.getByText("不同回测的区间、股票池可能不同，对比前请确认设置一致。").waitFor({ timeout: WAIT });
      await shot("web-backtest-compare.png");
      noErrors();
    });

    await test("找股 › 策略表现's 在策略页查看 on the frozen version opens 定版策略 with its row chosen", async () => {
      const name = (await backend.api("GET", `/strategies/${strategyId}`)).json?.data?.name;
      if (!name) throw new Error("the frozen strategy is gone");
      await page.getByRole("navigation", { name: "主导航" }).getByText("找股", { exact: true }).click();
      await subBar().getByRole("tab", { name: "策略表现", exact: true }).click();
      const row = page.getByTestId("page-screener").getByRole("row").filter({ hasText: `${name} v1` });
      await row.getByRole("button", { name: "在策略页查看" }).click();
      await page.locator('[data-testid="page-strategy"][data-sub="versions"]').waitFor({ timeout: WAIT });
      await page.getByText(`选中：${name} v1`).waitFor({ timeout: WAIT });
      noErrors();
    });

    const newCode = async () => {
      await subBar().getByRole("tab", { name: "策略列表", exact: true }).click();
      await page.getByRole("button", { name: "＋ 新建策略" }).click();
      await page.getByRole("menuitem", { name: "代码（空白）" }).click();
      await page.getByTestId("code-editor").waitFor({ timeout: WAIT });
    };

    await test("防过拟合: a walk-forward (训练 6 月, 测试 3 月) over one parameter and a sensitivity run, each started once by a double click, reach their results", async () => {
      await newCode();
      await page.getByRole("radio", { name: "防过拟合" }).click();
      const rv = page.getByTestId("robustness-view");
      await rv.waitFor({ timeout: WAIT });
      await rv.getByLabel("训练窗口").fill("6");
      await rv.getByLabel("测试窗口").fill("3");
      await rv.getByRole("checkbox", { name: "fast" }).click();
      await rv.getByLabel("fast 候选值").fill("3, 5");
      await expectOneWrite(page, "POST", /^\/backtests\/walk-forward$/, () => rv.getByRole("button", { name: "开始滚动样本外" }).dblclick(), () =>
        page.getByTestId("wf-result").or(page.getByTestId("run-failed")).or(page.getByTestId("start-error")).waitFor({ timeout: 180_000 }),
      );
      if (!(await page.getByTestId("wf-result").count())) throw new Error("walk-forward: " + (await rv.innerText()).slice(0, 400));
      await rv.getByText("窗口", { exact: true }).waitFor({ timeout: WAIT });
      await shot("web-backtest-walk-forward.png");
      await rv.getByRole("radio", { name: "参数敏感度" }).click();
      await rv.getByRole("checkbox", { name: "fast" }).click();
      await rv.getByLabel("fast 候选值").fill("3，x");
      await rv.locator('input[aria-invalid="true"]').waitFor({ timeout: WAIT });
      if (!(await rv.getByRole("button", { name: "开始参数敏感度" }).isDisabled())) throw new Error("start enabled with an invalid row");
      await rv.getByLabel("fast 候选值").fill("3，5");
      await rv.getByRole("checkbox", { name: "slow" }).click();
      await rv.getByLabel("slow 候选值").fill("10 20");
      await expectOneWrite(page, "POST", /^\/backtests\/sensitivity$/, () => rv.getByRole("button", { name: "开始参数敏感度" }).dblclick(), () =>
        page.getByTestId("sens-heatmap").or(page.getByTestId("run-failed")).or(page.getByTestId("start-error")).waitFor({ timeout: 180_000 }),
      );
      if (!(await page.getByTestId("sens-heatmap").count())) throw new Error("sensitivity: " + (await rv.innerText()).slice(0, 400));
      await shot("web-backtest-sensitivity.png");
      noErrors();
    });

    await test("a code strategy failing at run time on line 5 offers 到第 5 行, which opens edit with the cursor there", async () => {
      await newCode();
      await page.locator(".cm-content").click();
      await page.keyboard.press("Control+a");
      await page.keyboard.insertText('PARAMS = {"fast": 5}\n\n\ndef signals(df, p):\n    raise ValueError("bad")\n');
      await page.getByTestId("validation-bar").getByText("✓ 没有错误").waitFor({ timeout: WAIT });
      await page.getByTestId("start-backtest").click();
      await page.locator('[data-testid="results-view"][data-status="failed"]').waitFor({ timeout: 180_000 });
      const jump = page.getByRole("button", { name: "到第 5 行" });
      await jump.waitFor({ timeout: WAIT });
      await shot("web-backtest-failed.png");
      await jump.click();
      await page.getByRole("radio", { name: "编辑", checked: true }).waitFor({ timeout: WAIT });
      await page.locator(".cm-activeLine", { hasText: "raise" }).waitFor({ timeout: WAIT });
      noErrors();
    });
  } finally {
    await run.end();
  }
  return summarise(results, "web_e2e_backtest");
}

runProgram("web_e2e_backtest", main);
