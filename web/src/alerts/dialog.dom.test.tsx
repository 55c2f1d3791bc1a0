import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { Toaster } from "sonner";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useAlertUnreadStore } from "@/stores/alerts";
import AlertRuleDialog from "./AlertRuleDialog";

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 60_000 };
const server = setupServer();
let posted: unknown[] = [];
let refuse: unknown = null;

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  posted = [];
  refuse = null;
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () => HttpResponse.json({ paths: { "/api/v1/settings": {}, "/api/v1/alerts": {} } })),
    http.get(`${BASE}/settings`, () => HttpResponse.json({ data: { "alerts.channel_feishu": false, "alerts.channel_mac": true } })),
    http.post(`${BASE}/alerts`, async ({ request }) => {
      posted.push(await request.json());
      if (refuse) return HttpResponse.json(refuse, { status: 400 });
      return HttpResponse.json({ data: { id: 1 } });
    }),
  );
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
  useAlertUnreadStore.setState({ dialog: { open: false, initial: null } });
});

function openPrice() {
  render(
    <QueryClientProvider client={makeQueryClient()}>
      <AlertRuleDialog />
      <Toaster />
    </QueryClientProvider>,
  );
  act(() => useAlertUnreadStore.getState().openDialog({ type: "price", symbol: "SH:600519", name: "贵州茅台" }));
}

// A number field commits when it is left, as a click on 保存 leaves it in a browser.
function enter(field: HTMLElement, text: string) {
  fireEvent.change(field, { target: { value: text } });
  fireEvent.blur(field);
}

function serveIndicators() {
  server.use(
    http.get(`${BASE}/chart/indicators`, () =>
      HttpResponse.json({
        data: [
          { id: "MACD", name: "指数平滑异同移动平均线", category: "trend", pane: "sub", precision: 2, teaching: {}, outputs: [{ key: "DIF", kind: "line", label: "DIF" }, { key: "DEA", kind: "line", label: "DEA" }], params: [{ key: "fast", label: "快线", default: 12, min: 2, max: 50, step: 1 }, { key: "slow", label: "慢线", default: 26, min: 2, max: 100, step: 1 }, { key: "signal", label: "信号", default: 9, min: 2, max: 50, step: 1 }] },
          { id: "RSI", name: "相对强弱指标", category: "osc", pane: "sub", precision: 2, teaching: {}, outputs: [{ key: "RSI", kind: "line", label: "RSI" }], params: [{ key: "n", label: "周期", default: 14, min: 2, max: 100, step: 1 }] },
        ],
      }),
    ),
  );
}

describe("alert rule dialog", () => {
  it("names a price rule from the form, saves it and closes with a toast; Feishu stays off and disabled", async () => {
    openPrice();
    enter(await screen.findByLabelText("数值", undefined, SLOW), "1800");
    expect((screen.getByLabelText("名称") as HTMLInputElement).value).toBe("贵州茅台 价格 ≥ 1800");
    expect(screen.getByRole("checkbox", { name: "飞书" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await screen.findByText("提醒已保存", undefined, SLOW)).toBeTruthy();
    expect(posted).toEqual([
      { name: "贵州茅台 价格 ≥ 1800", type: "price", symbol: "SH:600519", rule: { op: "above", value: 1800 }, channels: ["mac"], cooldown_sec: 3600, enabled: true },
    ]);
    expect(useAlertUnreadStore.getState().dialog.open).toBe(false);
  });

  it("a refused save shows each error under its field and keeps the dialog and its input", async () => {
    refuse = { error: { code: "BAD_REQUEST", message: "参数错误", detail: { errors: [{ path: "rule.value", message: "价格必须大于 0" }, { path: "", message: "其他问题" }] } } };
    openPrice();
    enter(await screen.findByLabelText("数值", undefined, SLOW), "-1");
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await screen.findByText("价格必须大于 0", undefined, SLOW)).toBeTruthy();
    expect(screen.getByText("其他问题")).toBeTruthy();
    expect((screen.getByLabelText("数值") as HTMLInputElement).value).toBe("-1");
    expect(useAlertUnreadStore.getState().dialog.open).toBe(true);
  });

  // Text a number field refuses holds 保存 back; the line beside it says which field and why.
  it.each([
    ["price", "数值", "10²", "请先改正标红的「数值」（请输入数字）", "102"],
    ["price", "数值", "①", "请先改正标红的「数值」（请输入数字）", "1"],
    ["price", "数值", "1e309", "请先改正标红的「数值」（数字太大，超出可计算的范围）", "1800"],
    ["pm", "数值", "1e309", "请先改正标红的「数值」（范围 1–100）", "50"],
    ["signal", "最低强度", "２", "请先改正标红的「最低强度」（范围 0–1）", "０．５"],
    ["indicator", "左边快线", "1", "请先改正标红的「第 1 行左边快线」（范围 2–50）", "12"],
  ] as const)("the %s rule names the refused %s beside 保存", async (type, field, typed, said, fixed) => {
    serveIndicators();
    render(
      <QueryClientProvider client={makeQueryClient()}>
        <AlertRuleDialog />
      </QueryClientProvider>,
    );
    act(() => useAlertUnreadStore.getState().openDialog({ type, symbol: "SH:600519", name: "贵州茅台" }));
    enter(await screen.findByLabelText(field, undefined, SLOW), typed);
    expect(screen.getByLabelText(field).getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByRole("button", { name: "保存" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByTestId("refused-note").textContent).toBe(said);
    enter(screen.getByLabelText(field), fixed);
    expect(screen.queryByTestId("refused-note")).toBeNull();
  });

  it("edits indicator rows, sends them as the condition and shows a row's error under that row", async () => {
    refuse = { error: { code: "BAD_REQUEST", message: "参数错误", detail: { errors: [{ path: "rule.condition.all[1].right", message: "数值超出范围" }] } } };
    serveIndicators();
    render(
      <QueryClientProvider client={makeQueryClient()}>
        <AlertRuleDialog />
      </QueryClientProvider>,
    );
    act(() => useAlertUnreadStore.getState().openDialog({ type: "indicator", symbol: "SH:600519", name: "贵州茅台" }));
    fireEvent.click(await screen.findByRole("button", { name: "＋ 条件（全部满足）" }, SLOW));
    const second = screen.getByTestId("condition-row-1");
    await within(second).findAllByRole("option", { name: "RSI 相对强弱指标" }, SLOW);
    fireEvent.change(within(second).getByLabelText("左边"), { target: { value: "ind:RSI" } });
    enter(within(second).getByLabelText("左边周期"), "6");
    fireEvent.change(within(second).getByLabelText("比较"), { target: { value: "<" } });
    fireEvent.change(within(second).getByLabelText("右边"), { target: { value: "num" } });
    enter(within(second).getByLabelText("右边数值"), "20");
    expect((screen.getByLabelText("名称") as HTMLInputElement).value).toBe("贵州茅台 满足指标条件");
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await within(second).findByText("数值超出范围", undefined, SLOW)).toBeTruthy();
    expect(second.className).toContain("border-danger");
    expect((posted[0] as { rule: unknown }).rule).toEqual({
      condition: {
        all: [
          { cross: "up", a: { ind: "MACD", params: [12, 26, 9], out: "DIF" }, b: { ind: "MACD", params: [12, 26, 9], out: "DEA" } },
          { op: "<", left: { ind: "RSI", params: [6], out: "RSI" }, right: 20 },
        ],
      },
      params: {},
      trigger: "edge",
    });
    fireEvent.click(within(second).getByRole("button", { name: "删除条件" }));
    expect(screen.queryByTestId("condition-row-1")).toBeNull();
    expect(screen.queryByRole("button", { name: "删除条件" })).toBeNull();
  });

  it("finds a prediction-market question by search and sends its id; a refused value holds the save", async () => {
    server.use(http.get(`${BASE}/pm/markets`, ({ request }) => HttpResponse.json({ data: new URL(request.url).searchParams.get("q") === "fed" ? [{ id: "m7", question: "Fed cuts in March?" }] : [] })));
    render(
      <QueryClientProvider client={makeQueryClient()}>
        <AlertRuleDialog />
      </QueryClientProvider>,
    );
    act(() => useAlertUnreadStore.getState().openDialog({ type: "pm" }));
    fireEvent.click(await screen.findByRole("radio", { name: "指定市场" }, SLOW));
    fireEvent.change(await screen.findByLabelText("搜索问题", undefined, SLOW), { target: { value: "fed" } });
    fireEvent.click(await screen.findByRole("button", { name: "Fed cuts in March?" }, SLOW));
    expect(screen.getByRole("button", { name: "更换" })).toBeTruthy();
    // A refused number holds the save until it is put right.
    enter(screen.getByLabelText("数值"), "150");
    expect(screen.getByLabelText("数值").getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByRole("button", { name: "保存" }).hasAttribute("disabled")).toBe(true);
    enter(screen.getByLabelText("数值"), "60");
    expect(screen.getByRole("button", { name: "保存" }).hasAttribute("disabled")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(posted).toHaveLength(1));
    expect(posted[0]).toMatchObject({ type: "pm", rule: { market_id: "m7", value: 0.6 } });
  });
});
