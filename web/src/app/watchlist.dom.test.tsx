import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { useAlertUnreadStore } from "@/stores/alerts";
import { useNavStore } from "@/stores/nav";
import { forgetBackend } from "@/lib/backend";
import { WatchlistPanel } from "./watchlist";

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 60_000 };
const server = setupServer();
const item = (symbol: string, name: string) => ({ symbol, name, sort: 0, note: null, added_at: "2026-10-16T00:00:00Z" });
const groups = [
  { id: 1, name: "默认", sort: 0, is_default: true, items: [item("SH:600519", "贵州茅台"), item("SZ:000001", "平安银行")] },
  { id: 2, name: "观察", sort: 1, is_default: false, items: [] },
];
const row = (symbol: string, name: string, change_pct: number, amount: number) => ({
  symbol, name, note: null, price: 10, change_pct, amount, turnover_pct: null, total_mv: null, spark: [1, 2], tags: [],
});
let orders: unknown[] = [];

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  localStorage.clear();
  orders = [];
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () =>
      HttpResponse.json({ paths: { "/api/v1/search": {}, "/api/v1/watchlists": {}, "/api/v1/watchlists/{group_id}/items": {} } }),
    ),
    http.get(`${BASE}/watchlists`, () => HttpResponse.json({ data: groups })),
    http.get(`${BASE}/watchlists/1/quotes`, () =>
      HttpResponse.json({ data: [row("SH:600519", "贵州茅台", 1, 5), row("SZ:000001", "平安银行", 3, 1)] }),
    ),
    http.get(`${BASE}/watchlists/2/quotes`, () => HttpResponse.json({ data: [] })),
    http.put(`${BASE}/watchlists/1/order`, async ({ request }) => {
      orders.push(await request.json());
      return HttpResponse.json({ data: groups[0] });
    }),
  );
  useNavStore.setState({ route: { tab: "chart", sub: null }, symbol: "SH:600519", back: [], forward: [], lastSub: {} });
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

const renderPanel = () =>
  render(
    <QueryClientProvider client={makeQueryClient()}>
      <WatchlistPanel />
    </QueryClientProvider>,
  );
const names = () => screen.getAllByRole("option").map((o) => o.getAttribute("data-symbol"));

describe("WatchlistPanel", () => {
  it("falls back to the default group for a vanished stored id and stores nothing", async () => {
    localStorage.setItem("quibex.watchlist.group", JSON.stringify({ v: 1, data: 9 }));
    renderPanel();
    await screen.findByText("贵州茅台", undefined, SLOW);
    expect(screen.getByRole("button", { name: /自选分组/ }).textContent).toContain("默认");
    expect(JSON.parse(localStorage.getItem("quibex.watchlist.group") ?? "null").data).toBe(9);
  });

  it("sorts by change, disables dragging while sorted, and moves with the arrow keys", async () => {
    renderPanel();
    await screen.findByText("平安银行", undefined, SLOW);
    expect(names()).toEqual(["SH:600519", "SZ:000001"]);
    expect(screen.getAllByRole("option").every((o) => o.getAttribute("draggable") === "true")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: /涨跌幅/ }));
    expect(names()).toEqual(["SZ:000001", "SH:600519"]);
    expect(screen.getAllByRole("option").every((o) => o.getAttribute("draggable") === "false")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: /涨跌幅/ }));
    expect(names()).toEqual(["SH:600519", "SZ:000001"]);
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "ArrowDown" });
    expect(useNavStore.getState().symbol).toBe("SZ:000001");
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "ArrowUp" });
    expect(useNavStore.getState().symbol).toBe("SH:600519");
  });

  it("drops a row on another and sends the whole new order", async () => {
    renderPanel();
    await screen.findByText("平安银行", undefined, SLOW);
    const [a, b] = screen.getAllByRole("option");
    const dataTransfer = { setData: () => {}, effectAllowed: "" };
    fireEvent.dragStart(b, { dataTransfer });
    fireEvent.dragOver(a, { dataTransfer });
    fireEvent.drop(a, { dataTransfer });
    await waitFor(() => expect(orders).toEqual([{ symbols: ["SZ:000001", "SH:600519"] }]), SLOW);
  });

  it("a row's context menu opens the price alert dialog for that row", async () => {
    renderPanel();
    await screen.findByText("平安银行", undefined, SLOW);
    fireEvent.contextMenu(screen.getAllByRole("option")[1]);
    fireEvent.click(await screen.findByRole("menuitem", { name: "新建价格提醒" }, SLOW));
    expect(useAlertUnreadStore.getState().dialog).toMatchObject({ open: true, initial: { type: "price", symbol: "SZ:000001", name: "平安银行" } });
    useAlertUnreadStore.setState({ dialog: { open: false, initial: null } });
  });

  it("disables 删除分组 for the default group and shows the empty state for an empty one", async () => {
    renderPanel();
    await screen.findByText("贵州茅台", undefined, SLOW);
    fireEvent.keyDown(screen.getByRole("button", { name: /自选分组/ }), { key: "Enter" });
    const menu = await screen.findByRole("menu", undefined, SLOW);
    expect(within(menu).getByRole("menuitem", { name: "删除分组" }).getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(within(menu).getByRole("menuitem", { name: "观察" }));
    await screen.findByText("这个分组还没有证券", undefined, SLOW);
    expect(JSON.parse(localStorage.getItem("quibex.watchlist.group") ?? "null").data).toBe(2);
  });
});
