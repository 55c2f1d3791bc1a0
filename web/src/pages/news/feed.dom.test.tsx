import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useNavStore } from "@/stores/nav";
import { TooltipProvider } from "@/widgets/ui/popover";
import { NewsFeed } from "./NewsFeed";
import type { NewsItem } from "./records";

// The socket is replaced by a handle that pushes `news` messages directly.
const pushed = vi.hoisted(() => ({ handlers: new Set<(d: unknown) => void>() }));
vi.mock("@/api/live", () => ({
  realtime: {
    onNews: (h: (d: unknown) => void) => {
      pushed.handlers.add(h);
      return () => pushed.handlers.delete(h);
    },
  },
  useQuotes: () => ({}),
}));
const push = (item: NewsItem) => {
  for (const h of pushed.handlers) h(item);
};

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 60_000 };
const server = setupServer();
let listRequests: URL[] = [];

function news(id: string, cluster: string, minute: number, extra: Partial<NewsItem> = {}): NewsItem {
  return {
    id,
    source: "cls",
    published_at: `2026-12-14T09:${String(minute).padStart(2, "0")}:00+08:00`,
    title: `标题${id}`,
    content: `内容${id}`,
    url: null,
    symbols: [],
    heat: 12.4,
    cluster_id: cluster,
    dup_count: 1,
    sources: ["cls"],
    important: false,
    ai_importance: null,
    ai_sentiment: null,
    ai_topic: null,
    ...extra,
  };
}

const listed = [
  news("a", "A", 30),
  news("b", "B", 20, { dup_count: 2 }),
  news("c", "C", 10, { title: null, content: "降准落地。市场反应积极", url: "javascript:alert(1)" }),
  news("d", "D", 5, { content: "<b>粗体</b>", url: "https://example.com/d" }),
];

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  localStorage.clear();
  listRequests = [];
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () => HttpResponse.json({ paths: { "/api/v1/news": {} } })),
    http.get(`${BASE}/news/sources`, () =>
      HttpResponse.json({ data: [{ source: "cls", label: "财联社", enabled: true }, { source: "wscn", label: "华尔街见闻", enabled: false }] }),
    ),
    http.get(`${BASE}/news/clusters/:id`, ({ params }) =>
      HttpResponse.json({ data: listed.filter((n) => n.cluster_id === params.id).concat(params.id === "B" ? [news("b0", "B", 1, { source: "em" })] : []) }),
    ),
    http.get(`${BASE}/news`, ({ request }) => {
      listRequests.push(new URL(request.url));
      return HttpResponse.json({ data: { items: listed, next_cursor: null }, meta: { stale: false } });
    }),
  );
  useNavStore.setState({ route: { tab: "news", sub: "flow" }, symbol: "SH:600519", back: [], forward: [], lastSub: {} });
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

const renderFeed = (client = makeQueryClient()) =>
  render(
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <NewsFeed scope="flow" />
      </TooltipProvider>
    </QueryClientProvider>,
  );
// The pipeline's reload notice: every news query refetched, settled once the cache holds `id`.
async function reloadNotice(client: QueryClient, id: string) {
  await act(() => client.invalidateQueries({ queryKey: ["news"] }));
  const cached = () =>
    client
      .getQueriesData<{ pages: Array<{ data: { items: NewsItem[] } }> }>({ queryKey: ["news", "list"] })
      .flatMap(([, d]) => d?.pages.flatMap((p) => p.data.items.map((i) => i.id)) ?? []);
  await vi.waitFor(() => expect(cached()).toContain(id), SLOW);
  await act(async () => {
    await new Promise((r) => setTimeout(r, 50));
  });
}
const rowIds = () => screen.getAllByTestId("news-row").map((r) => r.getAttribute("data-cluster"));
const scrollTo = (px: number) => Object.defineProperty(screen.getByTestId("news-scroller"), "scrollTop", { value: px, writable: true, configurable: true });

describe("NewsFeed", () => {
  it("holds an item pushed while scrolled down until the bar is clicked, then replaces the older line of its cluster", async () => {
    renderFeed();
    await screen.findByText("标题a", undefined, SLOW);
    scrollTo(120);
    act(() => push(news("b2", "B", 40, { title: "新的B" })));
    const bar = await screen.findByRole("button", { name: "↑ 有 1 条新消息" }, SLOW);
    expect(rowIds()).toEqual(["A", "B", "C", "D"]);
    fireEvent.click(bar);
    expect(await screen.findByText("新的B", undefined, SLOW)).toBeTruthy();
    expect(rowIds()).toEqual(["B", "A", "C", "D"]);
    expect(screen.queryByText("标题b")).toBeNull();
    expect(screen.queryByRole("button", { name: /条新消息/ })).toBeNull();
  });

  it("merges at once near the top and ignores items the filters exclude", async () => {
    renderFeed();
    await screen.findByText("标题a", undefined, SLOW);
    scrollTo(10);
    act(() => push(news("x", "X", 50)));
    expect(await screen.findByText("标题x", undefined, SLOW)).toBeTruthy();
    expect(rowIds()[0]).toBe("X");
    fireEvent.click(screen.getByRole("checkbox"));
    await screen.findByText("标题a", undefined, SLOW);
    act(() => push(news("y", "Y", 55)));
    expect(screen.queryByText("标题y")).toBeNull();
    expect(JSON.parse(localStorage.getItem("quibex.news.flow.filters") ?? "null").data.important_only).toBe(true);
  });

  it("with search text shows only the refresh bar, which refetches", async () => {
    renderFeed();
    await screen.findByText("标题a", undefined, SLOW);
    fireEvent.change(screen.getByRole("textbox", { name: "搜索新闻" }), { target: { value: " 降准 " } });
    await vi.waitFor(() => expect(listRequests.some((u) => u.searchParams.get("q") === "降准")).toBe(true), SLOW);
    const before = listRequests.length;
    act(() => push(news("z", "Z", 58)));
    fireEvent.click(await screen.findByRole("button", { name: "有新消息，点击刷新" }, SLOW));
    expect(screen.queryByText("标题z")).toBeNull();
    await vi.waitFor(() => expect(listRequests.length).toBeGreaterThan(before), SLOW);
  });

  it("keeps announced items out of a list the reload notice refetches until their bar is clicked", async () => {
    const client = makeQueryClient();
    renderFeed(client);
    await screen.findByText("标题a", undefined, SLOW);
    const stored: NewsItem[] = [];
    server.use(
      http.get(`${BASE}/news`, ({ request }) => {
        listRequests.push(new URL(request.url));
        return HttpResponse.json({ data: { items: [...stored, ...listed], next_cursor: null }, meta: { stale: false } });
      }),
    );
    // Held while scrolled down: the refetched list still lacks it until the click.
    scrollTo(120);
    const held = news("n", "N", 45, { title: "新的N" });
    stored.unshift(held);
    act(() => push(held));
    const bar = await screen.findByRole("button", { name: "↑ 有 1 条新消息" }, SLOW);
    await reloadNotice(client, "n");
    expect(rowIds()).toEqual(["A", "B", "C", "D"]);
    fireEvent.click(bar);
    await screen.findByText("新的N", undefined, SLOW);
    expect(rowIds()).toEqual(["N", "A", "B", "C", "D"]);
    // Behind the refresh bar of a search: the same until the bar is clicked.
    fireEvent.change(screen.getByRole("textbox", { name: "搜索新闻" }), { target: { value: "标题" } });
    await vi.waitFor(() => expect(listRequests.some((u) => u.searchParams.get("q") === "标题")).toBe(true), SLOW);
    await screen.findByText("新的N", undefined, SLOW);
    const waiting = news("w", "W", 50, { title: "标题w" });
    stored.unshift(waiting);
    act(() => push(waiting));
    const refresh = await screen.findByRole("button", { name: "有新消息，点击刷新" }, SLOW);
    await reloadNotice(client, "w");
    expect(screen.queryByText("标题w")).toBeNull();
    fireEvent.click(refresh);
    expect(await screen.findByText("标题w", undefined, SLOW)).toBeTruthy();
  });

  it("shows a title-less item by its first sentence, keeps HTML and non-web links as text, and confirms nothing for them", async () => {
    renderFeed();
    const derived = await screen.findByRole("button", { name: "降准落地。" }, SLOW);
    expect(derived.className).toContain("font-semibold");
    expect(screen.queryByText("降准落地。市场反应积极")).toBeNull();
    fireEvent.click(derived);
    const detail = screen.getByTestId("news-detail");
    expect(within(detail).getByText("javascript:alert(1)").tagName).toBe("SPAN");
    expect(within(detail).queryByRole("button", { name: "打开原文" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "标题d" }));
    expect(within(screen.getByTestId("news-detail")).getByText("<b>粗体</b>")).toBeTruthy();
    expect(within(screen.getByTestId("news-detail")).getByRole("button", { name: "打开原文" })).toBeTruthy();
  });

  it("greys out a source switched off in the settings and lists a cluster's other reports", async () => {
    renderFeed();
    const off = await screen.findByRole("radio", { name: "华尔街见闻" }, SLOW);
    expect((off as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "另有 1 条相关报道 ▸" }));
    expect(await within(screen.getByTestId("news-detail")).findByText(/标题b0/, undefined, SLOW)).toBeTruthy();
  });

  it("opens the first item of the deep-linked cluster", async () => {
    useNavStore.setState({ route: { tab: "news", sub: "flow", params: { clusterId: "D" } } });
    renderFeed();
    const detail = await screen.findByTestId("news-detail", undefined, SLOW);
    expect(within(detail).getByText("标题d")).toBeTruthy();
  });
});
