import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { Toaster } from "sonner";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { useNavStore } from "@/stores/nav";
import { useUiStore } from "@/stores/ui";
import { forgetBackend } from "@/lib/backend";
import { CommandPalette } from "./palette";

const BASE = "http://127.0.0.1:8765/api/v1";
// The whole suite runs in parallel on a few cores: give answers time.
const SLOW = { timeout: 60_000 };
const server = setupServer();
const hit = (symbol: string, name: string, extra: Record<string, unknown> = {}) => ({
  symbol, name, type: "stock", market: symbol.startsWith("HK") ? "hk" : "cn", exchange: symbol.split(":")[0],
  in_watchlist: false, pinyin_abbr: null, unverified: false, ...extra,
});
let added: unknown[] = [];

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  localStorage.clear();
  added = [];
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () =>
      HttpResponse.json({ paths: { "/api/v1/search": {}, "/api/v1/watchlists": {}, "/api/v1/watchlists/{group_id}/items": {} } }),
    ),
    http.get(`${BASE}/search`, ({ request }) => {
      const q = new URL(request.url).searchParams.get("q");
      if (q === "09999") return HttpResponse.json({ data: [hit("HK:09999", "09999", { unverified: true })] });
      if (q === "600519") return HttpResponse.json({ data: [hit("SH:600519", "贵州茅台")] });
      return HttpResponse.json({ data: [] });
    }),
    http.get(`${BASE}/securities/:symbol`, () =>
      HttpResponse.json({ error: { code: "SYMBOL_NOT_FOUND", message: "没有这个证券" } }, { status: 404 }),
    ),
    http.get(`${BASE}/watchlists`, () =>
      HttpResponse.json({ data: [{ id: 1, name: "自选", sort: 0, is_default: true, items: [] }] }),
    ),
    http.post(`${BASE}/watchlists/1/items`, async ({ request }) => {
      added.push(await request.json());
      return HttpResponse.json({ data: { id: 1, name: "自选", sort: 0, is_default: true, items: [] } });
    }),
  );
  useNavStore.setState({ route: { tab: "market", sub: "cn" }, symbol: "SH:000001", back: [], forward: [], lastSub: {} });
  useUiStore.setState({ paletteOpen: true, paletteSeed: "" });
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

function renderPalette() {
  render(
    <QueryClientProvider client={makeQueryClient()}>
      <CommandPalette />
      <Toaster />
    </QueryClientProvider>,
  );
  return screen.getByRole("combobox");
}

describe("CommandPalette", () => {
  it("keeps an unknown Hong Kong code open with the not-found toast", async () => {
    const input = renderPalette();
    fireEvent.change(input, { target: { value: "09999" } });
    await screen.findByText("港股代码，打开时验证", undefined, SLOW);
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText("没有找到这个港股代码", undefined, SLOW);
    expect(useUiStore.getState().paletteOpen).toBe(true);
    expect(useNavStore.getState().route.tab).toBe("market");
  });

  it("⌥Enter adds the highlighted hit to the default group and stays open; ⌘Enter opens the stock page", async () => {
    const input = renderPalette();
    fireEvent.change(input, { target: { value: "600519" } });
    await screen.findByText("贵州茅台", undefined, SLOW);
    // The first hit takes the highlight in an effect after it mounts.
    await waitFor(() => expect(screen.getByText("贵州茅台").closest("[cmdk-item]")?.getAttribute("aria-selected")).toBe("true"), SLOW);
    fireEvent.keyDown(input, { key: "Enter", altKey: true });
    await screen.findByText("已加入自选", undefined, SLOW);
    expect(added).toEqual([{ symbols: ["SH:600519"] }]);
    expect(useUiStore.getState().paletteOpen).toBe(true);
    fireEvent.keyDown(input, { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(useNavStore.getState().route.tab).toBe("stock"), SLOW);
    expect(useNavStore.getState().symbol).toBe("SH:600519");
    expect(useUiStore.getState().paletteOpen).toBe(false);
  });

  it("highlights the first new hit when the answer for the longer text comes late and drops the highlighted one", async () => {
    // The first hit is highlighted and goes away together with a hit after it:
    // the list alone would keep pointing at the gone one.
    let release = () => {};
    const late = new Promise<void>((r) => (release = r));
    let asked = false;
    server.use(
      http.get(`${BASE}/search`, async ({ request }) => {
        const q = new URL(request.url).searchParams.get("q");
        if (q === "600")
          return HttpResponse.json({
            data: [hit("SH:600000", "浦发银行"), hit("SH:600519", "贵州茅台"), hit("SH:600036", "招商银行")],
          });
        if (q === "600519") {
          asked = true;
          await late;
          return HttpResponse.json({ data: [hit("SH:600519", "贵州茅台")] });
        }
        return HttpResponse.json({ data: [] });
      }),
    );
    const input = renderPalette();
    const option = (name: string) => screen.getByRole("option", { name: new RegExp(name) });
    fireEvent.change(input, { target: { value: "600" } });
    await screen.findByText("浦发银行", undefined, SLOW);
    await waitFor(() => expect(option("浦发银行").getAttribute("aria-selected")).toBe("true"), SLOW);

    fireEvent.change(input, { target: { value: "600519" } });
    await waitFor(() => expect(asked).toBe(true), SLOW);
    expect(screen.getByText("招商银行")).toBeTruthy();
    await act(async () => release());
    await waitFor(() => expect(screen.queryByText("浦发银行")).toBeNull(), SLOW);
    await waitFor(() => expect(option("贵州茅台").getAttribute("aria-selected")).toBe("true"), SLOW);

    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(useUiStore.getState().paletteOpen).toBe(false), SLOW);
    expect(useNavStore.getState().route.tab).toBe("chart");
    expect(useNavStore.getState().symbol).toBe("SH:600519");
  });

  it("says 没有找到 when the search answers nothing", async () => {
    const input = renderPalette();
    fireEvent.change(input, { target: { value: "zzzz" } });
    await screen.findByText("没有找到", undefined, SLOW);
  });
});
