import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { forgetBackend } from "@/lib/backend";
import { apiGet, apiRequest, fetchBlob, forgetClient } from "./client";
import { ApiError } from "./errors";
import { jobEventTargets, jobKindTargets, systemEventTargets } from "./invalidation";
import { invalidateKeys, makeQueryClient, retryDelay, shouldRetry } from "./queryClient";

// Outside the shell the page talks to the development backend on 8765.
const BASE = "http://127.0.0.1:8765";
const server = setupServer();

beforeAll(() => server.listen({ onUnhandledRequest: "error" }));
afterEach(() => {
  server.resetHandlers();
  forgetBackend();
  forgetClient();
  vi.useRealTimers();
});
afterAll(() => server.close());

describe("unwrap", () => {
  it("returns data and meta, sending the token", async () => {
    let token: string | null = null;
    server.use(
      http.get(`${BASE}/api/v1/thing`, ({ request }) => {
        token = request.headers.get("X-Quibex-Token");
        return HttpResponse.json({ data: { a: 1 }, meta: { source: "db", stale: true } });
      }),
    );
    const res = await apiGet<{ a: number }>("/thing");
    expect(res).toEqual({ data: { a: 1 }, meta: { source: "db", stale: true } });
    expect(token).toBe("loc-probe");
  });

  it("reads a long answer a slice at a time, its characters whole across the slices' edges", async () => {
    // Three-byte characters from an odd offset: some fall across each 128 KiB edge.
    const names = Array.from({ length: 5000 }, (_, i) => `测试股票${i}·${"长".repeat(i % 61)}`);
    const text = JSON.stringify({ data: { pad: "x", names }, meta: { stale: false } });
    const bytes = new TextEncoder().encode(text);
    expect(bytes.length).toBeGreaterThan(300 * 1024);
    server.use(
      http.get(`${BASE}/api/v1/long`, () => new HttpResponse(bytes, { headers: { "Content-Type": "application/json", "Content-Length": String(bytes.length) } })),
    );
    const decode = vi.spyOn(TextDecoder.prototype, "decode");
    const res = await apiGet<{ names: string[] }>("/long");
    expect(res.data.names).toEqual(names);
    expect(decode.mock.calls.length).toBeGreaterThan(3);
  });

  it("defaults a missing meta to not stale", async () => {
    server.use(http.get(`${BASE}/api/v1/thing`, () => HttpResponse.json({ data: [1, 2] })));
    expect(await apiGet("/thing")).toEqual({ data: [1, 2], meta: { stale: false } });
  });

  it("passes the query and the body", async () => {
    let seen: { q: string | null; body: unknown } | null = null;
    server.use(
      http.patch(`${BASE}/api/v1/thing`, async ({ request }) => {
        seen = { q: new URL(request.url).searchParams.get("q"), body: await request.json() };
        return HttpResponse.json({ data: null });
      }),
    );
    await apiRequest("PATCH", "/thing", { query: { q: "茅台", empty: "", none: null }, body: { x: 1 } });
    expect(seen).toEqual({ q: "茅台", body: { x: 1 } });
  });

  it.each([
    [
      "an error body",
      () => HttpResponse.json({ error: { code: "NOT_FOUND", message: "资源不存在", detail: { id: 3 } } }, { status: 404 }),
      { code: "NOT_FOUND", message: "资源不存在", status: 404, detail: { id: 3 } },
    ],
    [
      "an error without a readable body",
      () => new HttpResponse("<html>oops</html>", { status: 502 }),
      { code: "INTERNAL", message: "请求失败（HTTP 502）", status: 502, detail: null },
    ],
    [
      "an error body without a code",
      () => HttpResponse.json({ error: { message: "坏了" } }, { status: 500 }),
      { code: "INTERNAL", message: "坏了", status: 500, detail: null },
    ],
    ["no connection", () => HttpResponse.error(), { code: "NETWORK", message: "无法连接数据服务", status: 0, detail: null }],
  ])("turns %s into ApiError", async (_name, reply, want) => {
    server.use(http.get(`${BASE}/api/v1/thing`, reply));
    const err = await apiGet("/thing").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    const e = err as ApiError;
    expect({ code: e.code, message: e.message, status: e.status, detail: e.detail }).toEqual(want);
  });

  it("passes a cancellation on unchanged", async () => {
    server.use(http.get(`${BASE}/api/v1/slow`, () => new Promise(() => {})));
    const ctrl = new AbortController();
    const p = apiGet("/slow", undefined, ctrl.signal);
    ctrl.abort();
    const err = await p.catch((e: unknown) => e);
    expect(err).not.toBeInstanceOf(ApiError);
    expect((err as Error).name).toBe("AbortError");
  });

  it("fetchBlob reads binary and failures alike", async () => {
    server.use(
      http.get(`${BASE}/api/v1/img`, () => new HttpResponse(new Uint8Array([1, 2, 3]), { headers: { "Content-Type": "image/png" } })),
      http.get(`${BASE}/api/v1/gone`, () => HttpResponse.json({ error: { code: "NOT_FOUND", message: "资源不存在" } }, { status: 404 })),
    );
    const blob = await fetchBlob("/img");
    expect(blob.size).toBe(3);
    await expect(fetchBlob("/gone")).rejects.toMatchObject({ code: "NOT_FOUND", status: 404 });
  });
});

describe("query retry rule", () => {
  it.each([
    ["SOURCE_UNAVAILABLE", 0, true],
    ["SOURCE_UNAVAILABLE", 1, true],
    ["SOURCE_UNAVAILABLE", 2, false],
    ["INTERNAL", 0, true],
    ["NETWORK", 1, true],
    ["NOT_FOUND", 0, false],
    ["DATA_NOT_READY", 0, false],
    ["BAD_REQUEST", 0, false],
  ])("%s after %i failures retries: %s", (code, failures, want) => {
    expect(shouldRetry(failures, new ApiError(code, "x", 500))).toBe(want);
  });

  it("never retries plain errors and waits 1 s, then 2 s", () => {
    expect(shouldRetry(0, new Error("x"))).toBe(false);
    expect([0, 1, 2, 3, 4].map(retryDelay)).toEqual([1000, 2000, 4000, 8000, 8000]);
  });

  async function countCalls(status: number, code: string): Promise<{ calls: number; error: unknown }> {
    let calls = 0;
    server.use(
      http.get(`${BASE}/api/v1/flaky`, () => {
        calls++;
        return HttpResponse.json({ error: { code, message: "x" } }, { status });
      }),
    );
    const client: QueryClient = makeQueryClient();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const p = client.fetchQuery({ queryKey: ["flaky", code], queryFn: () => apiGet("/flaky") }).catch((e: unknown) => e);
    // Far beyond the two back-off waits (1 s + 2 s).
    for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(1000);
    const error = await p;
    return { calls, error };
  }

  it("retries a 503 SOURCE_UNAVAILABLE twice", async () => {
    const { calls, error } = await countCalls(503, "SOURCE_UNAVAILABLE");
    expect(calls).toBe(3);
    expect(error).toMatchObject({ code: "SOURCE_UNAVAILABLE" });
  });

  it("does not retry a 404 NOT_FOUND", async () => {
    const { calls } = await countCalls(404, "NOT_FOUND");
    expect(calls).toBe(1);
  });
});

describe("invalidateKeys", () => {
  it("asks anew when a change lands while the list first loads, instead of keeping the older answer", async () => {
    const client = makeQueryClient();
    const answers: Array<(names: string[]) => void> = [];
    const observer = new QueryObserver<string[]>(client, {
      queryKey: ["screener", "gurus", "list"],
      queryFn: ({ signal }) =>
        new Promise<string[]>((resolve, reject) => {
          answers.push(resolve);
          signal.addEventListener("abort", () => reject(new Error("aborted")));
        }),
      staleTime: 300_000,
    });
    const seen: Array<string[] | undefined> = [];
    const stop = observer.subscribe((r) => seen.push(r.data));
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    // The keyword is stored after the first load was answered, and the
    // change's refresh comes before that answer arrives.
    invalidateKeys([["screener", "gurus"]], client);
    answers[0](["中央汇金"]);
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1](["中央汇金", "高毅"]);
    await vi.waitFor(() => expect(observer.getCurrentResult().data).toEqual(["中央汇金", "高毅"]));
    expect(seen).not.toContainEqual(["中央汇金"]);
    stop();
  });

  it("is the only refresh after a change: no other file calls the cache's own invalidate, refetch or reset", () => {
    const sources = import.meta.glob(["/src/**/*.{ts,tsx}", "!/src/**/*.test.*", "!/src/api/queryClient.ts"], { query: "?raw", import: "default", eager: true });
    const direct = Object.entries(sources).flatMap(([file, text]) =>
      String(text)
        .split("\n")
        .filter((line) => /\.(invalidateQueries|refetchQueries|resetQueries)\(/.test(line))
        .map((line) => `${file}: ${line.trim()}`),
    );
    expect(direct).toEqual([]);
  });
});

describe("invalidation maps", () => {
  it("a job message and a scheduled task of the same kind mark different views", () => {
    expect(jobEventTargets("cn_backfill")).toEqual([["market"], ["stock"]]);
    expect(systemEventTargets({ kind: "sync_done", task_id: "cn_backfill", ok: true })).toEqual([
      ["market"],
      ["stock"],
      ["chart", "rating"],
      ["watchlists"],
    ]);
  });

  it.each([
    ["backtest", [["strategy", "backtests"]]],
    ["report", [["news", "reports"]]],
    ["us_backfill", [["market"], ["stock"]]],
    ["cn_flows", [["stock"], ["screener", "sector-flows"], ["watchlists"]]],
    ["alerts_eod", [["alerts"]]],
    ["cf_eod", [["futures"], ["market", "index-futures"]]],
    ["hk_backfill", []],
    ["something_new", []],
  ])("job %s", (kind, want) => {
    expect(jobEventTargets(kind)).toEqual(want);
  });

  it.each([
    [{ kind: "settings_changed", keys: ["ai.provider", "network.proxy_mode"] }, [["settings"], ["ai"], ["system"]]],
    [{ kind: "settings_changed", keys: ["news.sources"] }, [["settings"], ["news"]]],
    [{ kind: "settings_changed", keys: "ui.theme" }, [["settings"]]],
    [{ kind: "sync_done", task_id: "cn_eod", ok: false }, []],
    [{ kind: "sync_done", task_id: 7, ok: true }, []],
    [{ kind: "data_updated", scope: "cn_flows" }, [["stock"], ["screener", "sector-flows"], ["watchlists"]]],
    [{ kind: "data_updated", scope: "news" }, [["news"]]],
    [{ kind: "data_updated", scope: "pm" }, [["pm"]]],
    [{ kind: "data_updated", scope: 3 }, []],
    [{ kind: "source_state" }, [["system"]]],
    [{ kind: "backfill_progress" }, [["system"]]],
    [{ kind: "alert_delivered", id: 1 }, []],
  ])("system %j", (event, want) => {
    expect(systemEventTargets(event)).toEqual(want);
  });

  it("names whole areas as key prefixes", () => {
    expect(jobKindTargets("features")).toEqual([["screener"], ["watchlists"]]);
  });
});

describe("settings and jobs", () => {
  it("a settings patch replaces the cached settings and refreshes AI views when the provider changes", async () => {
    const { patchSettings } = await import("@/stores/settings");
    const { queryClient } = await import("./queryClient");
    let body: unknown = null;
    server.use(
      http.patch(`${BASE}/api/v1/settings`, async ({ request }) => {
        body = await request.json();
        return HttpResponse.json({ data: { "ai.provider": "deepseek", "ui.updown": "green_up" }, meta: { source: "db", stale: false } });
      }),
    );
    queryClient.setQueryData(["ai", "config"], { x: 1 });
    queryClient.setQueryData(["system", "status"], { version: "0.1.0" });
    queryClient.setQueryData(["system", "sources"], []);
    const merged = await patchSettings({ "ai.provider": "deepseek" });
    expect(body).toEqual({ "ai.provider": "deepseek" });
    expect(merged["ui.updown"]).toBe("green_up");
    expect(merged["ui.watchlist_panel"]).toBe(true);
    expect(queryClient.getQueryData(["settings"])).toEqual(merged);
    expect(queryClient.getQueryState(["ai", "config"])?.isInvalidated).toBe(true);
    expect(queryClient.getQueryState(["system", "status"])?.isInvalidated).toBe(true);
    expect(queryClient.getQueryState(["system", "sources"])?.isInvalidated).toBe(false);
    queryClient.clear();
  });

  it("useJob polls every 2 s while the socket is down and stops once the job ended", async () => {
    const { renderHook, waitFor } = await import("@testing-library/react");
    const { QueryClientProvider } = await import("@tanstack/react-query");
    const { createElement } = await import("react");
    const { useJob } = await import("./queries");
    let calls = 0;
    server.use(
      http.get(`${BASE}/api/v1/jobs/j1`, () => {
        calls++;
        return HttpResponse.json({ data: { id: "j1", kind: "cn_backfill", status: calls >= 3 ? "succeeded" : "running", progress: calls / 3 } });
      }),
    );
    const client = makeQueryClient();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { result } = renderHook(() => useJob("j1"), {
      wrapper: ({ children }) => createElement(QueryClientProvider, { client }, children),
    });
    await waitFor(() => expect(result.current.data?.status).toBe("running"));
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(2000);
    await waitFor(() => expect(result.current.data?.status).toBe("succeeded"));
    const done = calls;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toBe(done);
    expect(done).toBe(3);
  });
});
