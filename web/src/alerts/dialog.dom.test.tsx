import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { Toaster } from "sonner";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/app/backend";
import { useAlertUnreadStore } from "@/stores/alerts";
import AlertRuleDialog from "./AlertRuleDialog";

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 15_000 };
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

describe("alert rule dialog", () => {
  it("names a price rule from the form, saves it and closes with a toast; Feishu stays off and disabled", async () => {
    openPrice();
    fireEvent.change(await screen.findByLabelText("数值", undefined, SLOW), { target: { value: "1800" } });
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
    fireEvent.change(await screen.findByLabelText("数值", undefined, SLOW), { target: { value: "-1" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await screen.findByText("价格必须大于 0", undefined, SLOW)).toBeTruthy();
    expect(screen.getByText("其他问题")).toBeTruthy();
    expect((screen.getByLabelText("数值") as HTMLInputElement).value).toBe("-1");
    expect(useAlertUnreadStore.getState().dialog.open).toBe(true);
  });
});
