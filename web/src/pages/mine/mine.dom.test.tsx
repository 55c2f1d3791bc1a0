import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { toast, Toaster } from "sonner";
import { forgetClient } from "@/api/client";
import { makeQueryClient, queryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { label, marketToday } from "@/format";
import { useAlertUnreadStore } from "@/stores/alerts";
import { useNavStore } from "@/stores/nav";
import { ConfirmHost } from "@/widgets/confirm";
import { TooltipProvider } from "@/widgets/ui/popover";
import MinePage from "./index";
import { useJournalHandOff } from "./journalHandOff";

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 60_000 };
const server = setupServer();
let reads: unknown[] = [];
let deleted: string[] = [];
const RULES = [
  { id: 1, name: "茅台 价格 ≥ 1800", type: "price", target_text: "贵州茅台", rule_text: "价格 ≥ 1800", channels: ["mac", "feishu"], cooldown_sec: 3600, last_fired_at: null, enabled: true },
  { id: 2, name: "双均线推送", type: "strategy", target_text: "策略", rule_text: "信号", channels: ["mac"], cooldown_sec: 90, last_fired_at: null, enabled: true },
];

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  reads = [];
  deleted = [];
  localStorage.clear();
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () => HttpResponse.json({ paths: {} })),
    http.get(`${BASE}/alerts`, () => HttpResponse.json({ data: RULES })),
    http.delete(`${BASE}/alerts/:id`, ({ params }) => {
      deleted.push(String(params.id));
      return HttpResponse.json({ data: null });
    }),
    http.get(`${BASE}/alerts/events`, () =>
      HttpResponse.json({ data: { items: [{ id: 7, title: "<b>日报</b> 已生成", body: "x", fired_at: "2026-12-15T08:00:00Z", read: false, payload: null, delivered: { mac: "sent" } }], next_cursor: null } }),
    ),
    http.post(`${BASE}/alerts/events/read`, async ({ request }) => {
      reads.push(await request.json());
      return HttpResponse.json({ data: { updated: 1 } });
    }),
    http.get(`${BASE}/alerts/events/unread-count`, () => HttpResponse.json({ data: { count: 0 } })),
  );
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
  queryClient.clear();
  useAlertUnreadStore.setState({ unread: 0, dialog: { open: false, initial: null } });
  useNavStore.setState({ route: { tab: "market", sub: null }, back: [], forward: [] });
  useJournalHandOff.setState({ draft: null });
});

function open(sub = "alerts") {
  useNavStore.setState({ route: { tab: "mine", sub, params: null }, back: [], forward: [] });
  render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>
        <MinePage />
        <ConfirmHost />
      </TooltipProvider>
      <Toaster />
    </QueryClientProvider>,
  );
}

describe("alert centre", () => {
  it("lists events as text and clears the bell with 全部已读", async () => {
    useAlertUnreadStore.setState({ unread: 3 });
    open();
    expect(await screen.findByText("<b>日报</b> 已生成", undefined, SLOW)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "全部已读" }));
    await waitFor(() => expect(reads).toEqual([{ ids: null, all: true }]));
    await waitFor(() => expect(useAlertUnreadStore.getState().unread).toBe(0));
  });

  it("shows the rules, edits one in the dialog, keeps strategy rules read-only and deletes after the question", async () => {
    open();
    fireEvent.click(await screen.findByRole("radio", { name: "提醒规则" }, SLOW));
    expect(await screen.findByText("茅台 价格 ≥ 1800", undefined, SLOW)).toBeTruthy();
    expect(screen.getByText(`${label("channel", "mac")}、飞书`)).toBeTruthy();
    expect(screen.getByText("1 分 30 秒")).toBeTruthy();
    const edits = screen.getAllByRole("button", { name: "编辑" });
    expect(edits.map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, true]);
    fireEvent.click(edits[0]);
    expect(useAlertUnreadStore.getState().dialog).toMatchObject({ open: true, initial: { alert: { id: 1 } } });
    fireEvent.click(screen.getAllByRole("button", { name: "删除" })[0]);
    const ask = await screen.findByRole("alertdialog", undefined, SLOW);
    expect(within(ask).getByText("已经产生的提醒记录会保留。")).toBeTruthy();
    fireEvent.click(within(ask).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(deleted).toEqual(["1"]));
    expect(await screen.findByText("提醒已删除", undefined, SLOW)).toBeTruthy();
  });
});

describe("portfolio", () => {
  let txQueries: Record<string, string>[] = [];
  beforeEach(() => {
    txQueries = [];
  });
  const ledger = (accounts: unknown[]) =>
    server.use(
      http.get(`${BASE}/portfolio/accounts`, () => HttpResponse.json({ data: accounts })),
      http.get(`${BASE}/portfolio/summary`, () =>
        HttpResponse.json({
          data: { total_value_cny: 1_234_567, total_cost_cny: 1_000_000, total_pnl_cny: 234_567, day_pnl_cny: -1200, fx: { USD: 7.1 }, fx_as_of: null, by_market: [{ name: "美股", value_cny: 14200, weight_pct: 1 }], by_industry: [], by_account: [{ name: "美股户", value_cny: 14200, weight_pct: 1 }] },
          meta: { stale: true, note: "部分价格取自上一交易日" },
        }),
      ),
      http.get(`${BASE}/portfolio/positions`, () =>
        HttpResponse.json({
          data: [
            { account_id: 1, symbol: "US:AAPL", name: "苹果", qty: 10, avg_cost: 150, price: 200, market_value: 2000, currency: "USD", pnl: 500, pnl_pct: 0.3333, day_pnl: 0, realized_pnl: 0, weight_pct: 1, industry: null },
            // Two bonus issues of 10送2.5 on 1000 shares.
            { account_id: 1, symbol: "US:MSFT", name: "微软", qty: 1562.5, avg_cost: 64, price: 64, market_value: 100000, currency: "USD", pnl: 0, pnl_pct: 0, day_pnl: 0, realized_pnl: 0, weight_pct: 1, industry: null },
          ],
        }),
      ),
      http.get(`${BASE}/portfolio/transactions`, ({ request }) => {
        txQueries.push(Object.fromEntries(new URL(request.url).searchParams));
        return HttpResponse.json({ data: { items: [{ id: 9, account_id: 1, symbol: "US:AAPL", side: "buy", qty: 0.5, price: 150, fee: null, tax: null, trade_date: "2026-12-01", note: "<i>首笔</i>" }], next_cursor: null } });
      }),
    );

  it("without accounts disables recording and import and shows the hint", async () => {
    ledger([]);
    open("portfolio");
    expect(await screen.findByText("先新建一个账户，再记录成交。", undefined, SLOW)).toBeTruthy();
    for (const name of ["＋ 记一笔成交", "导入对账单"]) expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows the summary, a stale rate, positions and transactions, and hands a transaction to the journal", async () => {
    ledger([{ id: 1, name: "美股户", broker: null, currency: "USD" }]);
    open("portfolio");
    expect(await screen.findByText("123.46万", undefined, SLOW)).toBeTruthy();
    expect(screen.getByText("+23.46万")).toBeTruthy();
    expect(screen.getByText("汇率 USD 7.1000")).toBeTruthy();
    expect(screen.getAllByText("过期").some((e) => e.className.includes("text-warn"))).toBe(true);
    expect(screen.getByText("部分价格取自上一交易日")).toBeTruthy();
    expect(await screen.findByText("2000 美元", undefined, SLOW)).toBeTruthy();
    expect(await screen.findByText("<i>首笔</i>", undefined, SLOW)).toBeTruthy();
    // A quantity reads with the decimals the ledger keeps (持仓 and 成交记录), a whole one as before.
    for (const qty of ["10", "1,562.5", "0.5"]) expect(screen.getByText(qty, { selector: "span.num" })).toBeTruthy();
    expect(screen.queryByText("先新建一个账户，再记录成交。")).toBeNull();
    expect(screen.getByText("美股")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: "按行业" }));
    expect(screen.queryByText("美股")).toBeNull();
    fireEvent.change(screen.getByLabelText("开始日期"), { target: { value: "2026-11-01" } });
    await waitFor(() => expect(txQueries.at(-1)).toEqual({ start: "2026-11-01", limit: "50" }));
    fireEvent.click(await screen.findByRole("button", { name: "写日志" }, SLOW));
    expect(useJournalHandOff.getState().draft).toEqual({ tx_id: 9, symbol: "US:AAPL", trade_date: "2026-12-01" });
    expect(useNavStore.getState().route).toMatchObject({ tab: "mine", sub: "journal" });
  });

  it("fetches the next page of transactions ahead and shows it on 加载更多 without asking again", async () => {
    ledger([{ id: 1, name: "美股户", broker: null, currency: "USD" }]);
    const tx = (id: number) => ({ id, account_id: 1, symbol: "US:AAPL", side: "buy", qty: 10, price: 150, fee: null, tax: null, trade_date: "2026-12-01", note: `第${id}笔` });
    server.use(
      http.get(`${BASE}/portfolio/transactions`, ({ request }) => {
        const q = Object.fromEntries(new URL(request.url).searchParams);
        txQueries.push(q);
        return HttpResponse.json({ data: q.before ? { items: [tx(2)], next_cursor: null } : { items: [tx(1)], next_cursor: "2" } });
      }),
    );
    open("portfolio");
    expect(await screen.findByText("第1笔", undefined, SLOW)).toBeTruthy();
    // The second page is asked for while the first is shown, and kept back.
    await waitFor(() => expect(txQueries).toEqual([{ limit: "50" }, { limit: "50", before: "2" }]), SLOW);
    expect(screen.queryByText("第2笔")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "加载更多" }));
    expect(await screen.findByText("第2笔", undefined, SLOW)).toBeTruthy();
    // The last page: no button, and nothing more was asked.
    await waitFor(() => expect(screen.queryByRole("button", { name: "加载更多" })).toBeNull());
    expect(txQueries).toHaveLength(2);
  });

  it("keeps an account the backend refuses to delete and creates one from the trimmed fields, once for a double click, each refusal said in the dialog", async () => {
    ledger([{ id: 1, name: "美股户", broker: "富途", currency: "USD" }]);
    const created: unknown[] = [];
    server.use(
      http.delete(`${BASE}/portfolio/accounts/:id`, () => HttpResponse.json({ error: { code: "CONFLICT", message: "account has transactions" } }, { status: 409 })),
      http.post(`${BASE}/portfolio/accounts`, async ({ request }) => {
        const body = (await request.json()) as { name: string };
        if (/[\u0000-\u0008]/.test(body.name))
          return HttpResponse.json(
            { error: { code: "BAD_REQUEST", message: "参数校验失败", detail: { errors: [{ path: "name", message: "文本不能含制表符以外的控制字符" }] } } },
            { status: 400 },
          );
        created.push(body);
        return HttpResponse.json({ data: { id: 2 } });
      }),
    );
    const toasted = vi.spyOn(toast, "error");
    open("portfolio");
    fireEvent.click(await screen.findByRole("button", { name: "管理账户" }, SLOW));
    const dialog = await screen.findByRole("dialog", undefined, SLOW);
    expect(within(dialog).getByText("富途 · 美元")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "删除" }));
    const ask = await screen.findByRole("alertdialog", undefined, SLOW);
    expect(within(ask).getByText(`删除账户"美股户"？`)).toBeTruthy();
    fireEvent.click(within(ask).getByRole("button", { name: "删除" }));
    expect(await within(dialog).findByText("这个账户有成交记录，不能删除", undefined, SLOW)).toBeTruthy();
    expect(within(dialog).getByText("美股户")).toBeTruthy();
    const create = within(dialog).getByRole("button", { name: "新建" }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    // A pasted control character: the refusal names the field by its label, not the path the answer gives it.
    fireEvent.change(within(dialog).getByPlaceholderText("账户名称"), { target: { value: "港股\u0001户" } });
    fireEvent.click(create);
    expect(await within(dialog).findByText("参数校验失败：「账户名称」文本不能含制表符以外的控制字符", undefined, SLOW)).toBeTruthy();
    fireEvent.change(within(dialog).getByPlaceholderText("账户名称"), { target: { value: "  港股户 " } });
    fireEvent.change(within(dialog).getByLabelText("记账币种"), { target: { value: "HKD" } });
    fireEvent.click(create);
    fireEvent.click(create);
    await waitFor(() => expect((within(dialog).getByPlaceholderText("账户名称") as HTMLInputElement).value).toBe(""));
    expect(created).toEqual([{ name: "港股户", broker: null, currency: "HKD" }]);
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect(toasted).not.toHaveBeenCalled();
  });

  it("edits a transaction into a dividend, sending quantity 0 once for a double click, names a refused number, and keeps the dialog open on a refusal", async () => {
    ledger([{ id: 1, name: "美股户", broker: null, currency: "USD" }]);
    const patches: unknown[] = [];
    server.use(
      http.patch(`${BASE}/portfolio/transactions/:id`, async ({ request }) => {
        patches.push(await request.json());
        return patches.length === 1
          ? HttpResponse.json({ error: { code: "VALIDATION", message: "日期不能晚于今天" } }, { status: 422 })
          : HttpResponse.json({ data: { id: 9 } });
      }),
    );
    open("portfolio");
    fireEvent.click(await screen.findByRole("button", { name: "编辑" }, SLOW));
    const dialog = await screen.findByRole("dialog", undefined, SLOW);
    expect(within(dialog).getByText("编辑成交")).toBeTruthy();
    // The quantity as the ledger keeps it; a number past what a double holds is refused as too large, not as no number.
    const qty = within(dialog).getByLabelText("数量") as HTMLInputElement;
    expect(qty.value).toBe("0.5");
    fireEvent.change(qty, { target: { value: "1e309" } });
    fireEvent.blur(qty);
    expect(within(dialog).getByTestId("refused-note").textContent).toBe("请先改正标红的「数量」（数字太大，超出可计算的范围）");
    fireEvent.change(qty, { target: { value: "0.5" } });
    fireEvent.blur(qty);
    expect(within(dialog).queryByTestId("refused-note")).toBeNull();
    fireEvent.change(within(dialog).getByLabelText("方向"), { target: { value: "dividend" } });
    expect(within(dialog).queryByLabelText("数量")).toBeNull();
    // Text the field refuses holds 保存 back, named with why beside it.
    const perShare = within(dialog).getByLabelText("每股分红");
    fireEvent.change(perShare, { target: { value: "10²" } });
    fireEvent.blur(perShare);
    expect((within(dialog).getByRole("button", { name: "保存" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(dialog).getByTestId("refused-note").textContent).toBe("请先改正标红的「每股分红」（请输入数字）");
    fireEvent.change(perShare, { target: { value: "１５０" } });
    fireEvent.blur(perShare);
    expect(within(dialog).queryByTestId("refused-note")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    await waitFor(() => expect(patches).toHaveLength(1));
    expect(patches[0]).toMatchObject({ account_id: 1, symbol: "US:AAPL", side: "dividend", qty: 0, price: 150, fee: 0, tax: 0, note: "<i>首笔</i>" });
    expect(await within(dialog).findByText(/./, { selector: ".text-danger" }, SLOW)).toBeTruthy();
    expect(patches).toHaveLength(1);
    fireEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
  it("记一笔成交 refuses a date after its market's today in the field, and names by its label a field the route refuses", async () => {
    ledger([{ id: 1, name: "美股户", broker: null, currency: "USD" }]);
    const patches: unknown[] = [];
    server.use(
      http.patch(`${BASE}/portfolio/transactions/:id`, async ({ request }) => {
        patches.push(await request.json());
        return HttpResponse.json(
          { error: { code: "BAD_REQUEST", message: "成交记录不合法", detail: { errors: [{ path: "trade_date", message: "成交日期不能晚于今天（2026-12-02）" }] } } },
          { status: 400 },
        );
      }),
    );
    open("portfolio");
    fireEvent.click(await screen.findByRole("button", { name: "编辑" }, SLOW));
    const dialog = await screen.findByRole("dialog", undefined, SLOW);
    const date = within(dialog).getByLabelText("日期");
    const save = within(dialog).getByRole("button", { name: "保存" }) as HTMLButtonElement;
    // A date typed and at once followed by a click on 保存: the click leaves
    // the field and runs before the page has drawn the field's refusal, and is
    // held back by it all the same (the one PATCH below is the valid date's).
    fireEvent.change(date, { target: { value: "2999-01-01" } });
    await act(async () => {
      fireEvent.blur(date);
      fireEvent.click(save);
    });
    expect(within(dialog).getByTestId("refused-note").textContent).toBe(`请先改正标红的「日期」（不能晚于今天（${marketToday("us")}））`);
    for (const [typed, said] of [
      ["2999-01-01", `请先改正标红的「日期」（不能晚于今天（${marketToday("us")}））`],
      ["", "请先改正标红的「日期」（格式 YYYY-MM-DD）"],
    ]) {
      fireEvent.change(date, { target: { value: typed } });
      fireEvent.blur(date);
      expect(within(dialog).getByTestId("refused-note").textContent).toBe(said);
      expect(save.disabled).toBe(true);
    }
    fireEvent.change(date, { target: { value: "2026-12-01" } });
    expect(within(dialog).queryByTestId("refused-note")).toBeNull();
    fireEvent.click(save);
    expect(await within(dialog).findByText("成交记录不合法：「日期」成交日期不能晚于今天（2026-12-02）", undefined, SLOW)).toBeTruthy();
    await waitFor(() => expect(patches).toContainEqual(expect.objectContaining({ trade_date: "2026-12-01" })));
    expect(patches).toHaveLength(1);
  });

  it("imports a statement: a changed mapping blocks 下一步 until saved and previewed, and commit sends the preview's rows", async () => {
    ledger([{ id: 1, name: "美股户", broker: null, currency: "USD" }]);
    const previews: Record<string, unknown>[] = [];
    const saved: unknown[] = [];
    const commits: unknown[] = [];
    const rows = [{ trade_date: "2026-12-01", symbol: "SZ:000001", side: "buy", qty: 100.25, price: 10.5, fee: 5, tax: null, note: null }];
    server.use(
      http.get(`${BASE}/portfolio/import/mappings`, () => HttpResponse.json({ data: [] })),
      http.post(`${BASE}/portfolio/import/preview`, async ({ request }) => {
        previews.push((await request.json()) as Record<string, unknown>);
        return HttpResponse.json({
          data: {
            columns: ["成交日期", "证券代码", "佣金", "印花税"],
            sample: [{ 成交日期: "20261201", 证券代码: "000001", 佣金: "5" }],
            mapping: { id: null, name: "自动", mapping: { trade_date: "成交日期", symbol_code: "证券代码", fee: ["佣金", "印花税"] } },
            rows,
            errors: [{ row: 3, message: "<b>数量</b>不是数字" }],
            duplicates: 0,
          },
        });
      }),
      http.post(`${BASE}/portfolio/import/mappings`, async ({ request }) => {
        saved.push(await request.json());
        return HttpResponse.json({ data: { id: 5, name: "券商", mapping: {} } });
      }),
      http.post(`${BASE}/portfolio/import/commit`, async ({ request }) => {
        commits.push(await request.json());
        // The first commit meets a book the row would break: the refusal names the row by its place in the preview.
        if (commits.length === 1)
          return HttpResponse.json(
            { error: { code: "BAD_REQUEST", message: "成交记录与持仓不一致：数量 100.25 超过当时持仓 0", detail: { errors: [{ path: "rows.0", message: "数量 100.25 超过当时持仓 0" }], row: 0 } } },
            { status: 400 },
          );
        return HttpResponse.json({ data: { inserted: 1, skipped: 0 } });
      }),
    );
    open("portfolio");
    const importBtn = await screen.findByRole("button", { name: "导入对账单" }, SLOW);
    await waitFor(() => expect((importBtn as HTMLButtonElement).disabled).toBe(false), SLOW);
    fireEvent.click(importBtn);
    const dialog = await screen.findByRole("dialog", undefined, SLOW);
    expect(within(dialog).getByText("导入对账单 · 第 1 步，共 3 步")).toBeTruthy();
    const previewBtn = within(dialog).getByRole("button", { name: "预览" }) as HTMLButtonElement;
    expect(previewBtn.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("文件的完整路径"), { target: { value: "/tmp/交割单.csv" } });
    fireEvent.change(within(dialog).getByLabelText("编码"), { target: { value: "gbk" } });
    fireEvent.click(previewBtn);
    expect(await within(dialog).findByText("导入对账单 · 第 2 步，共 3 步", undefined, SLOW)).toBeTruthy();
    expect(previews[0]).toEqual({ path: "/tmp/交割单.csv", account_id: 1, mapping_id: null, encoding: "gbk" });
    expect(within(dialog).getByText("第 3 行：<b>数量</b>不是数字")).toBeTruthy();
    expect(within(dialog).getByText("100.25")).toBeTruthy();
    const next = within(dialog).getByRole("button", { name: "下一步" }) as HTMLButtonElement;
    expect(next.disabled).toBe(false);
    fireEvent.change(within(dialog).getByLabelText("费用"), { target: { value: "" } });
    expect(next.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("模板名称"), { target: { value: "券商" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "保存为模板并重新预览" }));
    await waitFor(() => expect(previews).toHaveLength(2));
    expect(saved).toEqual([{ name: "券商", mapping: { trade_date: "成交日期", symbol_code: "证券代码" } }]);
    expect(previews[1]).toMatchObject({ mapping_id: 5 });
    await waitFor(() => expect((within(dialog).getByRole("button", { name: "下一步" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(dialog).getByRole("button", { name: "下一步" }));
    expect(within(dialog).getByText("将导入 1 条成交记录到账户“美股户”。重复的记录会自动跳过。")).toBeTruthy();
    expect((within(dialog).getByLabelText("批次名称") as HTMLInputElement).value).toBe("导入 交割单.csv");
    fireEvent.change(within(dialog).getByLabelText("批次名称"), { target: { value: "  " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "确认导入" }));
    expect(await within(dialog).findByText("成交记录与持仓不一致：数量 100.25 超过当时持仓 0：「第 1 条」数量 100.25 超过当时持仓 0", undefined, SLOW)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "确认导入" }));
    await waitFor(() => expect(commits).toEqual([1, 2].map(() => ({ account_id: 1, rows, batch_label: "导入" }))));
    expect(await screen.findByText("导入 1 条，跳过重复 0 条", undefined, SLOW)).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});

describe("journal", () => {
  const entry = { id: 4, transaction_id: null, symbol: "SZ:000001", name: "平安银行", date: "2026-12-10", title: "<b>加仓</b>", reason: "r", plan: null, emotion: "fomo", tags: ["短线"], image_path: "journal/4.png", updated_at: "2026-12-10T08:00:00Z" };
  let bodies: { method: string; body: unknown }[] = [];
  let imageReads = 0;
  beforeEach(() => {
    bodies = [];
    imageReads = 0;
    let current = { ...entry };
    (URL as unknown as { createObjectURL: (b: Blob) => string }).createObjectURL = () => `blob:${++imageReads}`;
    (URL as unknown as { revokeObjectURL: (u: string) => void }).revokeObjectURL = () => {};
    server.use(
      http.get(`${BASE}/journal`, () => HttpResponse.json({ data: { items: [current], next_cursor: null } })),
      http.post(`${BASE}/journal`, async ({ request }) => {
        bodies.push({ method: "POST", body: await request.json() });
        return HttpResponse.json({ data: { ...entry, id: 5 } });
      }),
      http.post(`${BASE}/journal/:id/image`, async ({ request }) => {
        bodies.push({ method: "IMAGE", body: await request.json() });
        current = { ...current, updated_at: "2026-12-11T08:00:00Z" };
        return HttpResponse.json({ data: current });
      }),
      http.get(`${BASE}/journal/:id/image`, () => new HttpResponse(new Uint8Array([137, 80, 78, 71]), { headers: { "Content-Type": "image/png" } })),
    );
  });

  it("starts from the handed-over transaction, keeps tags to the rules and sends trimmed text", async () => {
    useJournalHandOff.getState().writeJournal({ tx_id: 9, symbol: "US:AAPL", trade_date: "2026-12-01" });
    open("journal");
    expect(await screen.findByText("新建日志", undefined, SLOW)).toBeTruthy();
    expect(useJournalHandOff.getState().draft).toBeNull();
    expect(screen.getByText("关联成交记录 #9")).toBeTruthy();
    expect(screen.getByText("保存后才能添加附图")).toBeTruthy();
    const tagField = () => screen.queryByPlaceholderText("回车添加") as HTMLInputElement | null;
    const type = (text: string) => {
      fireEvent.change(tagField()!, { target: { value: text } });
      fireEvent.keyDown(tagField()!, { key: "Enter" });
    };
    type("y".repeat(25));
    type("y".repeat(20));
    expect(screen.getAllByRole("button", { name: "移除标签" })).toHaveLength(1);
    for (let i = 0; i < 9; i++) type(`t${i}`);
    expect(tagField()).toBeNull();
    fireEvent.change(screen.getByLabelText("标题"), { target: { value: "  追高  " } });
    fireEvent.click(screen.getByRole("button", { name: "怕错过" }));
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(bodies).toHaveLength(1));
    expect(bodies[0].body).toMatchObject({ transaction_id: 9, symbol: "US:AAPL", date: "2026-12-01", title: "追高", reason: null, plan: null, emotion: "fomo" });
    expect((bodies[0].body as { tags: string[] }).tags).toHaveLength(10);
    expect((bodies[0].body as { tags: string[] }).tags[0]).toBe("y".repeat(20));
  });

  it("names by their labels the fields a refused save gives by path", async () => {
    server.use(
      http.post(`${BASE}/journal`, () =>
        HttpResponse.json(
          {
            error: {
              code: "BAD_REQUEST",
              message: "参数校验失败",
              detail: { errors: [{ path: "title", message: "文本不能含制表符以外的控制字符" }, { path: "tags.0", message: "文本最多只能有 20 个字符" }] },
            },
          },
          { status: 400 },
        ),
      ),
    );
    open("journal");
    fireEvent.click(await screen.findByRole("button", { name: "＋ 写日志" }, SLOW));
    fireEvent.click(await screen.findByRole("button", { name: "保存" }, SLOW));
    expect(await screen.findByText("参数校验失败：「标题」文本不能含制表符以外的控制字符；「标签」文本最多只能有 20 个字符", undefined, SLOW)).toBeTruthy();
  });

  it("shows an entry's picture and offers only the chart shot outside the shell", async () => {
    open("journal");
    fireEvent.click(await screen.findByRole("button", { name: /12-10 平安银行 · <b>加仓<\/b>/ }, SLOW));
    expect(await screen.findByText("编辑日志", undefined, SLOW)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "选择图片" })).toBeNull();
    expect((screen.getByRole("button", { name: "从图表截图" }) as HTMLButtonElement).disabled).toBe(false);
    await waitFor(() => expect((screen.getByAltText("附图") as HTMLImageElement).src).toBe("blob:1"), SLOW);
  });

  it("inside the shell sends the chosen picture's path and shows the new picture without a reload", async () => {
    try {
      open("journal");
      const item = await screen.findByRole("button", { name: /12-10 平安银行/ }, SLOW);
      // The backend is already found; the shell only adds the file dialog from here on.
      window.quibexShell = { isShell: true, invoke: async () => null, openFile: async () => "/home/u/图.png" } as unknown as typeof window.quibexShell;
      fireEvent.click(item);
      await waitFor(() => expect((screen.getByAltText("附图") as HTMLImageElement).src).toBe("blob:1"), SLOW);
      fireEvent.click(screen.getByRole("button", { name: "选择图片" }));
      await waitFor(() => expect(bodies).toEqual([{ method: "IMAGE", body: { path: "/home/u/图.png", png_base64: null } }]));
      await waitFor(() => expect((screen.getByAltText("附图") as HTMLImageElement).src).toBe("blob:2"), SLOW);
    } finally {
      delete window.quibexShell;
    }
  });
});

describe("recorded views", () => {
  beforeEach(() => {
    server.use(
      http.get(`${BASE}/decisions/stats`, () =>
        HttpResponse.json({ data: { n: 6, evaluated: 4, accuracy_ratio: null, by_view: [], by_horizon: [], by_confidence: [], by_tag: [] } }),
      ),
      http.get(`${BASE}/decisions`, () =>
        HttpResponse.json({
          data: [{ id: 1, date: "2026-12-01", symbol: "SH:600519", name: "贵州茅台", view: "bull", horizon_days: 20, confidence: 4, price: 1800, due_date: "2026-12-29", outcome_ret_pct: null, outcome_excess_pct: null, correct: null, reason: "<script>x</script>", tags: ["白酒", "长线"], benchmark: null }],
        }),
      ),
      http.get(`${BASE}/search`, ({ request }) =>
        HttpResponse.json({
          data: new URL(request.url).searchParams.get("q") === "rb" ? [{ symbol: "CF:RB", name: "螺纹钢", market: "cf" }] : [{ symbol: "SH:600519", name: "贵州茅台", market: "cn" }],
        }),
      ),
    );
  });
  // A China date `days` after today there.
  const chinaDay = (days: number) => {
    const [y, m, d] = marketToday("cn").split("-").map(Number);
    return new Date(Date.UTC(y, m - 1, d + days)).toISOString().slice(0, 10);
  };

  it("keeps 4 evaluated views out of statistics and the review, and refuses a futures symbol in the new-record dialog", async () => {
    open("decisions");
    expect(await screen.findByText("已检验少于 5 条，暂不统计", undefined, SLOW)).toBeTruthy();
    expect((screen.getByRole("button", { name: "AI 复盘" }) as HTMLButtonElement).disabled).toBe(true);
    expect(await screen.findByText("<script>x</script>", undefined, SLOW)).toBeTruthy();
    expect(screen.getByText("白酒、长线")).toBeTruthy();
    expect(screen.getByRole("img", { name: "信心 4" })).toBeTruthy();
    expect(screen.getByText("待检验", { selector: "span" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "＋ 记录判断" }));
    const dialog = await screen.findByRole("dialog", undefined, SLOW);
    const date = within(dialog).getByLabelText("日期") as HTMLInputElement;
    const back = new Date();
    back.setDate(back.getDate() - 4);
    expect(date.min > `${back.getFullYear()}-${String(back.getMonth() + 1).padStart(2, "0")}-${String(back.getDate()).padStart(2, "0")}`).toBe(true);
    fireEvent.click(within(dialog).getByRole("button", { name: "选择股票、ETF 或指数" }));
    fireEvent.change(await screen.findByPlaceholderText("选择股票、ETF 或指数", undefined, SLOW), { target: { value: "rb" } });
    fireEvent.click(await screen.findByRole("button", { name: /螺纹钢/ }, SLOW));
    fireEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    expect(await within(dialog).findByText("只支持 A 股、港股、美股的股票、ETF 和指数", undefined, SLOW)).toBeTruthy();
  });

  it("记录判断 refuses a date outside the last three days in the click, by its label, and names by its label a field the route refuses", async () => {
    const posts: Record<string, unknown>[] = [];
    const patches: unknown[] = [];
    server.use(
      http.post(`${BASE}/decisions`, async ({ request }) => {
        posts.push((await request.json()) as Record<string, unknown>);
        return HttpResponse.json(
          { error: { code: "BAD_REQUEST", message: "判断记录不合法", detail: { errors: [{ path: "date", message: "只能记录最近 3 天内的判断" }] } } },
          { status: 400 },
        );
      }),
      http.patch(`${BASE}/decisions/:id`, async ({ request }) => {
        patches.push(await request.json());
        return HttpResponse.json({ error: { code: "BAD_REQUEST", message: "参数校验失败", detail: { errors: [{ path: "tags.1", message: "文本不能含制表符以外的控制字符" }] } } }, { status: 400 });
      }),
    );
    open("decisions");
    fireEvent.click(await screen.findByRole("button", { name: "＋ 记录判断" }, SLOW));
    const dialog = await screen.findByRole("dialog", undefined, SLOW);
    fireEvent.click(within(dialog).getByRole("button", { name: "选择股票、ETF 或指数" }));
    fireEvent.change(await screen.findByPlaceholderText("选择股票、ETF 或指数", undefined, SLOW), { target: { value: "gzmt" } });
    fireEvent.click(await screen.findByRole("button", { name: /贵州茅台/ }, SLOW));
    const date = within(dialog).getByLabelText("日期") as HTMLInputElement;
    // Today in the stock's market, as the route reckons it.
    expect(date.value).toBe(chinaDay(0));
    const save = within(dialog).getByRole("button", { name: "保存" }) as HTMLButtonElement;
    // Typed and at once followed by a click on 保存: held back in the click, said by the field's label.
    fireEvent.change(date, { target: { value: chinaDay(-4) } });
    await act(async () => {
      fireEvent.blur(date);
      fireEvent.click(save);
    });
    expect(within(dialog).getByTestId("refused-note").textContent).toBe(`请先改正标红的「日期」（只能记录最近 3 天内的判断（最早 ${chinaDay(-3)}））`);
    expect(save.disabled).toBe(true);
    fireEvent.change(date, { target: { value: chinaDay(-3) } });
    expect(within(dialog).queryByTestId("refused-note")).toBeNull();
    fireEvent.click(save);
    expect(await within(dialog).findByText("判断记录不合法：「日期」只能记录最近 3 天内的判断", undefined, SLOW)).toBeTruthy();
    expect(posts).toHaveLength(1);
    expect(posts[0]).toMatchObject({ symbol: "SH:600519", date: chinaDay(-3) });
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // 编辑: a refused tag is named by the field, not the path into the list.
    fireEvent.click(screen.getByRole("button", { name: "编辑" }));
    const edit = await screen.findByRole("dialog", undefined, SLOW);
    fireEvent.click(within(edit).getByRole("button", { name: "保存" }));
    expect(await screen.findByText("参数校验失败：「标签」文本不能含制表符以外的控制字符", undefined, SLOW)).toBeTruthy();
    expect(patches).toHaveLength(1);
  });
});
