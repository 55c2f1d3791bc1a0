import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { toast } from "sonner";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { TooltipProvider } from "@/widgets/ui/popover";
import ChainView from "./ChainView";
import SellPutPage from "./SellPut";
import { PoolDialog, PoolView } from "./SellPutPool";
import { LegDialog, NewCycleDialog, WheelView } from "./Wheel";

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 60_000 };
const server = setupServer();
const fail = (status: number, code: string, message: string) => HttpResponse.json({ error: { code, message } }, { status });
const row = (strike: number, cp: string) => ({
  contract: `X${cp}${strike}`, cp, strike, expiry: "2026-11-20", dte: 35, bid: 1, ask: 1.1, last: 1, mid: 1.05, iv: 0.3, delta: 0.4,
  gamma: 0.01, theta: -0.02, vega: 0.1, spread_pct: 9, oi: 10, volume: 2, itm: false, multiplier: 100, greeks_source: "source",
});

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

const mount = (node: React.ReactNode) =>
  render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>{node}</TooltipProvider>
    </QueryClientProvider>,
  );

describe("option chain panels", () => {
  const common = () =>
    server.use(
      http.get(`${BASE}/options/expiries`, () => HttpResponse.json({ data: [{ expiry: "2026-11-20", dte: 35 }] })),
      http.get(`${BASE}/options/term`, () => fail(404, "NO_DATA", "没有期限结构")),
      http.get(`${BASE}/options/iv/:u`, () =>
        HttpResponse.json({ data: { underlying: "US:X", dates: [], iv30: [], hv20: [], hv60: [], current_iv30: null, ivr: null, ivp: null, note: "还没有 IV 历史" } }),
      ),
      http.get(`${BASE}/options/pool`, () => HttpResponse.json({ data: [] })),
    );

  it.each([
    ["UNSUPPORTED_MARKET", 400, "这只证券没有期权", null],
    ["NO_DATA", 404, "没有这个到期日的期权", "alert"],
  ])("a %s chain answer stays in the chain panel; the history panel still shows", async (code, status, message, role) => {
    common();
    server.use(http.get(`${BASE}/options/chain`, () => fail(status, code, message)));
    mount(<ChainView symbol="US:X" market="us" />);
    const shown = await screen.findByText(message, undefined, SLOW);
    const card = shown.closest("section")!;
    expect(within(card).getByText("期权链")).toBeTruthy();
    if (role) expect(within(card).getByRole(role)).toBeTruthy();
    expect(await screen.findByText("还没有 IV 历史")).toBeTruthy();
    expect(screen.getByRole("button", { name: "加入 Sell Put 股票池" })).toBeTruthy();
  });

  it("the term failure stays in its chart card beside a drawn chain", async () => {
    common();
    server.use(
      http.get(`${BASE}/options/chain`, () =>
        HttpResponse.json({ data: { underlying: "US:X", underlying_price: 101, iv30: 0.3, expiry: "2026-11-20", rows: [row(100, "C"), row(100, "P"), row(105, "C")] } }),
      ),
    );
    mount(<ChainView symbol="SH:510050" market="cn" />);
    const term = await screen.findByText("没有期限结构", undefined, SLOW);
    expect(term.closest("section")!.textContent).toContain("期限结构");
    // The chart cards stand before the chain arrives, so the table is awaited on its own.
    expect(await screen.findByTestId("option-chain", undefined, SLOW)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "加入 Sell Put 股票池" })).toBeNull();
  });
});

describe("option chain expiries", () => {
  // The select scrolls its chosen item into view, which jsdom does not do.
  beforeAll(() => {
    Element.prototype.scrollIntoView ??= () => {};
  });

  it("going back to an expiry shows its table as drawn, with the chosen expiry in the select", async () => {
    const chainOf = (expiry: string, first: number) => ({
      underlying: "US:X", underlying_price: first + 1, iv30: 0.3, expiry,
      rows: [first, first + 2].flatMap((k) => [{ ...row(k, "C"), expiry }, { ...row(k, "P"), expiry }]),
    });
    server.use(
      http.get(`${BASE}/options/expiries`, () => HttpResponse.json({ data: [{ expiry: "2026-11-20", dte: 35 }, { expiry: "2026-12-18", dte: 63 }] })),
      http.get(`${BASE}/options/term`, () => fail(404, "NO_DATA", "没有期限结构")),
      http.get(`${BASE}/options/iv/:u`, () => fail(404, "NO_DATA", "没有 IV 历史")),
      http.get(`${BASE}/options/chain`, ({ request }) => {
        const e = new URL(request.url).searchParams.get("expiry")!;
        return HttpResponse.json({ data: e === "2026-12-18" ? chainOf(e, 101) : chainOf(e, 100) });
      }),
    );
    mount(<ChainView symbol="US:X" market="cn" />);
    const shown = () => screen.getByTestId("option-chain");
    const strike = async (k: number) => waitFor(() => expect(shown().querySelector(`tr[data-strike="${k}"]`)).toBeTruthy(), SLOW);
    const pick = async (expiry: RegExp) => {
      fireEvent.keyDown(screen.getByRole("combobox", { name: "到期日" }), { key: "Enter" });
      fireEvent.keyDown(await screen.findByRole("option", { name: expiry }), { key: "Enter" });
    };
    await strike(100);
    expect(screen.getByRole("combobox", { name: "到期日" }).textContent).toContain("2026-11-20（35 天）");
    const first = shown().querySelector('tr[data-strike="100"]');
    await pick(/2026-12-18/);
    await strike(101);
    expect(shown().querySelector('tr[data-strike="100"]')).toBeNull();
    // The first expiry's table waits hidden, its rows as drawn.
    expect(first!.isConnected && first!.closest("[hidden]")).toBeTruthy();
    await pick(/2026-11-20/);
    await strike(100);
    expect(shown().querySelector('tr[data-strike="100"]')).toBe(first);
    expect(first!.closest("[hidden]")).toBeNull();
    expect(screen.getAllByTestId("option-chain")).toHaveLength(1);
    expect(screen.getByRole("combobox", { name: "到期日" }).textContent).toContain("2026-11-20（35 天）");
  });
});

describe("sell-put results", () => {
  it("a stale snapshot answer shows the warning frame and its skipped underlyings on demand", async () => {
    let asked = 0;
    server.use(
      http.get(`${BASE}/options/sellput`, () => {
        asked++;
        return HttpResponse.json({
          data: { as_of: "2026-10-10T20:00:00Z", rows: [], skipped: [{ underlying: "US:MSFT", reason: "还没有期权链快照" }], risk_note: "" },
          meta: { stale: true },
        });
      }),
    );
    mount(<SellPutPage />);
    expect(screen.getByText("设置条件后点击“筛选”")).toBeTruthy();
    expect(asked).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "筛选" }));
    expect(await screen.findByText("期权链快照早于最近一个交易日，点击刷新获取最新期权链", undefined, SLOW)).toBeTruthy();
    expect(screen.getByText("没有满足条件的合约")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "· 1 个标的未参与" }));
    expect(screen.getByText("US:MSFT：还没有期权链快照")).toBeTruthy();
    expect(asked).toBe(1);
  });

  it("最低 IV Rank shows the value the screen sends once the field is left, and holds the screen while its text is refused", async () => {
    const sent: Array<string | null> = [];
    server.use(
      http.get(`${BASE}/options/sellput`, ({ request }) => {
        sent.push(new URL(request.url).searchParams.get("min_ivr"));
        return HttpResponse.json({ data: { as_of: null, rows: [], skipped: [], risk_note: "" } });
      }),
    );
    mount(<SellPutPage />);
    const field = screen.getByLabelText("最低 IV Rank") as HTMLInputElement;
    const screenButton = () => screen.getByRole("button", { name: "筛选" }) as HTMLButtonElement;
    for (const [typed, shown, asked] of [
      ["150", "100", "100"],
      ["abc", "abc", "refused"],
      [" 35 ", "35", "35"],
      ["", "", null],
    ] as const) {
      fireEvent.change(field, { target: { value: typed } });
      fireEvent.blur(field);
      expect(field.value).toBe(shown);
      if (asked === "refused") {
        expect(field.getAttribute("aria-invalid")).toBe("true");
        expect(screen.getByText("请输入数字")).toBeTruthy();
        expect(screenButton().disabled).toBe(true);
        continue;
      }
      expect(field.getAttribute("aria-invalid")).toBeNull();
      fireEvent.click(screenButton());
      await waitFor(() => expect(sent.at(-1)).toBe(asked));
    }
  });

});

describe("dialogs with checked fields", () => {
  // Text a field refuses holds 保存 back; the dialog says which field and why.
  const cycle = { id: 3, symbol: "US:AAPL" } as Parameters<typeof LegDialog>[0]["cycle"];
  const item = { symbol: "US:AAPL", name: "苹果", max_contracts: 2, max_capital: null, note: null, added_at: "2026-10-01T00:00:00Z" };
  const long = (n: number) => "长".repeat(n);
  it.each<[string, string, () => React.ReactNode, string, string, string?]>([
    ["记一笔", "行权价", () => <LegDialog cycle={cycle} onClose={() => {}} />, "10²", "请先改正标红的「行权价」（请输入数字）"],
    ["记一笔", "费用", () => <LegDialog cycle={cycle} onClose={() => {}} />, "①", "请先改正标红的「费用」（请输入数字）"],
    // The leg route's own bounds: each field refuses what the route would.
    ["记一笔", "每股权利金", () => <LegDialog cycle={cycle} onClose={() => {}} />, "－１．５", "请先改正标红的「每股权利金」（范围 0–1000000）"],
    ["记一笔", "数量（张）", () => <LegDialog cycle={cycle} onClose={() => {}} />, "-1", "请先改正标红的「数量（张）」（范围 0–10000000）"],
    ["记一笔", "费用", () => <LegDialog cycle={cycle} onClose={() => {}} />, "-0.5", "请先改正标红的「费用」（范围 0–100000000）"],
    ["记一笔", "行权价", () => <LegDialog cycle={cycle} onClose={() => {}} />, "0", "请先改正标红的「行权价」（须大于 0）"],
    ["the pool", "每次最多张数", () => <PoolDialog item={null} onClose={() => {}} />, "1.5", "请先改正标红的「每次最多张数」（请输入整数）"],
    ["the pool", "最多占用资金", () => <PoolDialog item={null} onClose={() => {}} />, "１０²", "请先改正标红的「最多占用资金」（请输入数字）"],
    // A count longer than the page sends exactly, typed by a slip.
    ["the pool", "每次最多张数", () => <PoolDialog item={null} onClose={() => {}} />, "123456789012345678901", "请先改正标红的「每次最多张数」（范围 1–9007199254740991）"],
    // Past what a double holds: still a number, beyond the field's range.
    ["the pool", "每次最多张数", () => <PoolDialog item={null} onClose={() => {}} />, "1e309", "请先改正标红的「每次最多张数」（范围 1–9007199254740991）"],
    ["记一笔", "数量（张）", () => <LegDialog cycle={cycle} onClose={() => {}} />, "1e309", "请先改正标红的「数量（张）」（范围 0–10000000）"],
    ["记一笔", "费用", () => <LegDialog cycle={cycle} onClose={() => {}} />, "-1e309", "请先改正标红的「费用」（范围 0–100000000）"],
    // The date and the notes are checked as the routes check them.
    ["记一笔", "日期", () => <LegDialog cycle={cycle} onClose={() => {}} />, "", "请先改正标红的「日期」（格式 YYYY-MM-DD）", "2026-10-14"],
    ["记一笔", "日期", () => <LegDialog cycle={cycle} onClose={() => {}} />, "2026/10/14", "请先改正标红的「日期」（格式 YYYY-MM-DD）", "2026-10-14"],
    ["记一笔", "备注", () => <LegDialog cycle={cycle} onClose={() => {}} />, long(501), "请先改正标红的「备注」（最多 500 个字符）", long(500)],
    ["the pool", "备注", () => <PoolDialog item={item} onClose={() => {}} />, long(501), "请先改正标红的「备注」（最多 500 个字符）", ` ${long(500)} `],
    ["新建循环", "备注", () => <NewCycleDialog onClose={() => {}} onCreated={() => {}} />, long(501), "请先改正标红的「备注」（最多 500 个字符）", long(500)],
  ])("%s names the refused %s beside its button", (_dialog, field, node, typed, said, right = "2") => {
    mount(node());
    const input = screen.getByLabelText(field);
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.blur(input);
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect((screen.getByRole("button", { name: /^(保存|创建)$/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("refused-note").textContent).toBe(said);
    fireEvent.change(input, { target: { value: right } });
    fireEvent.blur(input);
    expect(screen.queryByTestId("refused-note")).toBeNull();
  });

  it("记一笔 keeps a date emptied and typed again as typed", () => {
    mount(<LegDialog cycle={cycle} onClose={() => {}} />);
    const date = screen.getByLabelText("日期") as HTMLInputElement;
    expect(date.value).toMatch(/^\d{4}-\d{2}-\d{2}$/);
    fireEvent.change(date, { target: { value: "" } });
    expect(date.value).toBe("");
    fireEvent.change(date, { target: { value: "2026-10-14" } });
    expect(date.value).toBe("2026-10-14");
  });

  const pickApple = async () => {
    fireEvent.click(screen.getByRole("button", { name: "搜索代码 / 名称 / 拼音" }));
    fireEvent.change(await screen.findByPlaceholderText("搜索代码 / 名称 / 拼音", undefined, SLOW), { target: { value: "aapl" } });
    fireEvent.click(await screen.findByRole("button", { name: /苹果/ }, SLOW));
  };
  const fillLeg = async () => {
    const premium = screen.getByLabelText("每股权利金");
    fireEvent.change(premium, { target: { value: "1.5" } });
    fireEvent.blur(premium);
  };
  // What only the route refuses is named in the dialog by the field's label, not the path its answer carries.
  const refusal = (path: string, message: string) =>
    HttpResponse.json({ error: { code: "BAD_REQUEST", message: "参数校验失败", detail: { errors: [{ loc: ["body", path], msg: message, type: "x", path, message }] } } }, { status: 400 });
  it.each<[string, () => React.ReactNode, string, () => Promise<void>, string, string, string]>([
    [
      "记一笔",
      () => <LegDialog cycle={cycle} onClose={() => {}} />,
      "/options/wheel/3/legs",
      async () => {
        fireEvent.change(screen.getByLabelText("日期"), { target: { value: "2026-02-30" } });
        await fillLeg();
      },
      "date",
      "应为 YYYY-MM-DD 格式的日期",
      "参数校验失败：「日期」应为 YYYY-MM-DD 格式的日期",
    ],
    ["the pool", () => <PoolDialog item={item} onClose={() => {}} />, "/options/pool", async () => {}, "max_contracts", "数字太大，超出整数范围", "参数校验失败：「每次最多张数」数字太大，超出整数范围"],
    [
      "新建循环",
      () => <NewCycleDialog onClose={() => {}} onCreated={() => {}} />,
      "/options/wheel",
      pickApple,
      "note",
      "文本最多只能有 500 个字符",
      "参数校验失败：「备注」文本最多只能有 500 个字符",
    ],
  ])("%s names the field and the reason of a save the route refuses", async (_dialog, node, route, fill, path, message, said) => {
    server.use(
      http.get(`${BASE}/search`, () => HttpResponse.json({ data: [{ symbol: "US:AAPL", name: "苹果", market: "us" }] })),
      http.post(`${BASE}${route}`, () => refusal(path, message)),
    );
    mount(node());
    await fill();
    const toasted = vi.spyOn(toast, "error");
    fireEvent.click(screen.getByRole("button", { name: /^(保存|创建)$/ }));
    const line = await within(screen.getByRole("dialog")).findByText(said, undefined, SLOW);
    expect(line.className).toContain("text-danger");
    // Said once, in the dialog: not a toast besides.
    expect(toasted).not.toHaveBeenCalled();
  });

  // A double click before the first answer writes once: one cycle, one leg, one pool entry.
  it.each<[string, () => React.ReactNode, string, () => Promise<void>]>([
    ["记一笔", () => <LegDialog cycle={cycle} onClose={() => {}} />, "/options/wheel/3/legs", fillLeg],
    ["新建循环", () => <NewCycleDialog onClose={() => {}} onCreated={() => {}} />, "/options/wheel", pickApple],
    ["the pool", () => <PoolDialog item={item} onClose={() => {}} />, "/options/pool", async () => {}],
  ])("%s posts once for a double click on its button", async (_dialog, node, route, fill) => {
    let posts = 0;
    let answer = () => {};
    const answered = new Promise<void>((r) => (answer = r));
    server.use(
      http.get(`${BASE}/search`, () => HttpResponse.json({ data: [{ symbol: "US:AAPL", name: "苹果", market: "us" }] })),
      http.post(`${BASE}${route}`, async () => {
        posts += 1;
        await answered;
        return fail(400, "BAD_REQUEST", "已拒绝");
      }),
    );
    mount(node());
    await fill();
    const button = screen.getByRole("button", { name: /^(保存|创建)$/ });
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(posts).toBe(1));
    answer();
    await within(screen.getByRole("dialog")).findByText(/已拒绝/, undefined, SLOW);
    expect(posts).toBe(1);
  });
});

describe("a change made while its list first loads", () => {
  // The list's first answer is made before the change and arrives after it;
  // the view must show the list as it stands after the change.
  const heldFirst = <T,>(list: () => T[]) => {
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    let asked = 0;
    const answer = async () => {
      asked++;
      const now = list();
      if (asked === 1) await held;
      return HttpResponse.json({ data: now });
    };
    return { answer, release: () => release(), asked: () => asked };
  };
  // Adds 苹果 through the dialog `open` opens while the first load is held, then lets that load answer.
  const addWhileFirstLoads = async (list: { asked: () => number; release: () => void }, open: string, submit: string) => {
    await waitFor(() => expect(list.asked()).toBe(1));
    fireEvent.click(screen.getByRole("button", { name: open }));
    fireEvent.click(screen.getByRole("button", { name: "搜索代码 / 名称 / 拼音" }));
    fireEvent.change(await screen.findByPlaceholderText("搜索代码 / 名称 / 拼音", undefined, SLOW), { target: { value: "x" } });
    fireEvent.click(await screen.findByRole("button", { name: /苹果/ }, SLOW));
    fireEvent.click(screen.getByRole("button", { name: submit }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    list.release();
  };

  it("an entry added to the Sell Put pool shows up", async () => {
    const pool: Array<Record<string, unknown>> = [];
    const list = heldFirst(() => [...pool]);
    server.use(
      http.get(`${BASE}/search`, () => HttpResponse.json({ data: [{ symbol: "US:AAPL", name: "苹果", market: "us" }] })),
      http.get(`${BASE}/options/pool`, list.answer),
      http.post(`${BASE}/options/pool`, async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>;
        pool.push({ symbol: body.symbol, name: "苹果", max_contracts: null, max_capital: null, note: null, added_at: "2026-10-01T00:00:00Z" });
        return HttpResponse.json({ data: null });
      }),
    );
    mount(<PoolView />);
    await addWhileFirstLoads(list, "添加", "保存");
    expect(await screen.findByText("苹果")).toBeTruthy();
    expect(screen.queryByText("股票池是空的")).toBeNull();
  });

  it("新建循环 shows the new cycle, not another's detail", async () => {
    const cycleOf = (id: number, symbol: string) => ({
      id, symbol, status: "open", started_at: "2026-10-01T00:00:00Z", closed_at: null, note: null, legs: [],
      summary: { premium_collected: 0, premium_paid: 0, realized_pnl: 0, shares_held: 0, stock_cost_basis: null, days: 1, capital_peak: 0, annualized_pct: null },
    });
    const cycles = [cycleOf(1, "US:MSFT")];
    const list = heldFirst(() => [...cycles].reverse());
    server.use(
      http.get(`${BASE}/search`, () => HttpResponse.json({ data: [{ symbol: "US:AAPL", name: "苹果", market: "us" }] })),
      http.get(`${BASE}/options/wheel`, list.answer),
      http.post(`${BASE}/options/wheel`, () => {
        cycles.push(cycleOf(2, "US:AAPL"));
        return HttpResponse.json({ data: cycles[1] });
      }),
    );
    mount(<WheelView />);
    await addWhileFirstLoads(list, "＋ 新建循环", "创建");
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Wheel 循环" })).getAllByRole("listitem")).toHaveLength(2));
    const detail = screen.getByTestId("wheel-detail").textContent;
    expect(detail).toContain("AAPL");
    expect(detail).not.toContain("MSFT");
  });
});
