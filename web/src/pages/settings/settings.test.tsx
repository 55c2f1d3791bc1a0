import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { Toaster } from "sonner";
import { TooltipProvider } from "@/widgets/ui/popover";
import { forgetClient } from "@/api/client";
import { makeQueryClient, queryClient } from "@/api/queryClient";
import { forgetBackend } from "@/app/backend";
import { useNavStore } from "@/stores/nav";
import { useThemeStore } from "@/stores/theme";
import { fromPercent, stableJson, toPercent } from "./frame";
import { proxyUrlOk, secAgentOk } from "./Data";
import { quietReading, webhookError } from "./Alerts";
import SettingsPage from "./index";

describe("settings rules", () => {
  it.each([
    [{ b: 1, a: [{ y: 2, x: 1 }] }, { a: [{ x: 1, y: 2 }], b: 1 }, true],
    [{ cn_post: [], us_post: [] }, { us_post: [], cn_post: ["x"] }, false],
  ])("stable JSON %#", (a, b, same) => expect(stableJson(a) === stableJson(b)).toBe(same));

  it.each([
    [0.045, 4.5],
    [0.015, 1.5],
    [0.123456, 12.35],
  ])("percent shown for %s is %s", (f, p) => expect(toPercent(f)).toBe(p));
  it.each([
    [4.5, 0.045],
    [12.3456789, 0.123457],
  ])("percent %s written as %s", (p, f) => expect(fromPercent(p)).toBe(f));

  it.each([
    ["http://127.0.0.1:7890", true],
    ["https://proxy.lan:8443", true],
    ["socks5://127.0.0.1:1080", false],
    ["127.0.0.1:7890", false],
    ["http://", false],
  ])("proxy %s ok=%s", (u, ok) => expect(proxyUrlOk(u)).toBe(ok));

  it.each([
    ["", true],
    ["quibex/0.1 me@example.com", true],
    ["quibex/0.1 me", false],
    ["a@b", false],
    ["quibex 你@example.com", false],
  ])("SEC agent %j ok=%s", (t, ok) => expect(secAgentOk(t)).toBe(ok));
});

describe("alert channel rules", () => {
  it.each([
    ["https://open.feishu.cn/open-apis/bot/v2/hook/abc", true],
    ["https://open.larksuite.com/open-apis/bot/v2/hook/abc", true],
    ["https://open.feishu.cn/open-apis/bot/v2/hook/", false],
    ["http://open.feishu.cn/open-apis/bot/v2/hook/abc", false],
    ["https://evil.example/open-apis/bot/v2/hook/abc", false],
  ])("webhook %s ok=%s", (u, ok) => expect(webhookError(u) === null).toBe(ok));
  it.each([
    ["22:00", "07:00", "每天 22:00 到次日 07:00（北京时间）"],
    ["12:00", "13:30", "每天 12:00 到 13:30（北京时间）"],
    ["00:00", "00:00", "不启用"],
  ])("quiet %s–%s", (a, b, want) => expect(quietReading(a, b)).toBe(want));
});

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 15_000 };
const server = setupServer();
let patches: Record<string, unknown>[] = [];
let stored: Record<string, unknown> = {};
let refuse = false;

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  patches = [];
  stored = {};
  refuse = false;
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () =>
      HttpResponse.json({ paths: { "/api/v1/settings": {}, "/api/v1/secrets": {}, "/api/v1/system/network": {} } }),
    ),
    http.get(`${BASE}/settings`, () => HttpResponse.json({ data: stored })),
    http.patch(`${BASE}/settings`, async ({ request }) => {
      const p = (await request.json()) as Record<string, unknown>;
      patches.push(p);
      if (refuse) return HttpResponse.json({ error: { code: "BAD_REQUEST", message: "写入被拒绝" } }, { status: 400 });
      stored = { ...stored, ...p };
      return HttpResponse.json({ data: stored });
    }),
    http.get(`${BASE}/secrets`, () => HttpResponse.json({ data: [] })),
    http.get(`${BASE}/system/network`, () => HttpResponse.json({ data: { mode: "auto", proxy_source: "none", proxy: null, direct_domain_count: 12, sources: [] } })),
  );
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
  queryClient.clear();
  useThemeStore.getState().apply("dark", "red_up");
  useNavStore.setState({ route: { tab: "market", sub: null }, back: [], forward: [] });
});

function open(sub: string) {
  useNavStore.setState({ route: { tab: "settings", sub, params: null }, back: [], forward: [] });
  return render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>
        <SettingsPage />
      </TooltipProvider>
      <Toaster />
    </QueryClientProvider>,
  );
}

describe("settings page", () => {
  it("refuses an out-of-range interval without writing, and writes a percent divided by 100 that reads back", async () => {
    const view = open("general");
    const poll = await screen.findByLabelText("A 股、期货报价", undefined, SLOW);
    fireEvent.change(poll, { target: { value: "2" } });
    fireEvent.blur(poll);
    expect(await screen.findByText("范围 3–60")).toBeTruthy();
    const rate = screen.getByLabelText("美股期权无风险利率");
    fireEvent.change(rate, { target: { value: "4.5" } });
    fireEvent.blur(rate);
    await waitFor(() => expect(patches).toEqual([{ "options.risk_free_us": 0.045 }]));
    view.unmount();
    queryClient.clear();
    open("general");
    await waitFor(() => expect((screen.getByLabelText("美股期权无风险利率") as HTMLInputElement).value).toBe("4.5"), SLOW);
  });

  it("a refused theme write toasts and puts the previous theme back", async () => {
    refuse = true;
    open("general");
    fireEvent.click(await screen.findByRole("radio", { name: "浅色" }, SLOW));
    expect(await screen.findByText("写入被拒绝", undefined, SLOW)).toBeTruthy();
    expect(useThemeStore.getState().theme).toBe("dark");
  });

  it("refuses a SOCKS proxy without a write, and choosing auto writes only the mode", async () => {
    stored = { "network.proxy_mode": "off" };
    open("data");
    fireEvent.click(await screen.findByRole("radio", { name: "手动" }, SLOW));
    fireEvent.change(screen.getByLabelText("代理地址"), { target: { value: "socks5://127.0.0.1:1080" } });
    fireEvent.click(screen.getByRole("button", { name: "应用" }));
    expect(await screen.findByText(/暂不支持 SOCKS/)).toBeTruthy();
    expect(patches).toEqual([]);
    fireEvent.click(screen.getByRole("radio", { name: "自动" }));
    await waitFor(() => expect(patches).toEqual([{ "network.proxy_mode": "auto" }]));
  });

  it("keeps the Feishu switch off until a webhook is stored and refuses a quiet hour of 24:00 without a write", async () => {
    open("alerts");
    const sw = await screen.findByRole("switch", { name: "启用飞书" }, SLOW);
    expect((sw as HTMLButtonElement).disabled).toBe(true);
    const start = screen.getByLabelText("开始");
    fireEvent.change(start, { target: { value: "24:00" } });
    fireEvent.blur(start);
    expect(await screen.findByText("请输入 HH:MM")).toBeTruthy();
    expect(patches).toEqual([]);
  });
});
