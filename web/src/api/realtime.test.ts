import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BackendRecord } from "@/lib/backend";
import { RealtimeClient, reconnectDelay, type RealtimeDeps, type SocketLike } from "./realtime";

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: Array<Record<string, unknown>> = [];
  closed = false;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  // Test side: the server's actions.
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  push(type: string, data: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type, data }) });
  }
  drop(code = 1006) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  ops() {
    return this.sent.map((m) => m.op);
  }
}

function setup(backends: BackendRecord[] = [{ port: 1111, token: "t1" }]) {
  const sockets: FakeSocket[] = [];
  let which = 0;
  const deps = {
    findBackend: vi.fn(async () => backends[Math.min(which, backends.length - 1)]),
    forgetBackend: vi.fn(() => {
      which++;
    }),
    createSocket: (url: string) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    mergeQuotes: vi.fn(),
    upsertJob: vi.fn(),
    invalidate: vi.fn(),
    onAlert: vi.fn(),
    onAlertDelivered: vi.fn(),
    refreshUnread: vi.fn(),
  } satisfies RealtimeDeps;
  const client = new RealtimeClient(deps);
  const last = () => sockets[sockets.length - 1];
  return { client, deps, sockets, last };
}

// Lets the client's awaited discovery settle.
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("RealtimeClient connection", () => {
  it("opens with the token and sends its whole state on every open", async () => {
    const { client, deps, sockets, last } = setup([{ port: 1111, token: "a b&c" }]);
    client.retainQuotes(["SH:600519", "US:AAPL"]);
    client.subBar({ key: "k1", symbol: "SH:600519", period: "1d", adjust: "qfq" }, () => {});
    client.start();
    await flush();
    expect(sockets).toHaveLength(1);
    expect(last().url).toBe("ws://127.0.0.1:1111/ws?token=a%20b%26c");
    last().open();
    expect(client.getConnected()).toBe(true);
    expect(last().sent).toEqual([
      { op: "subscribe", topics: ["jobs", "alerts", "news", "system"] },
      { op: "set_quotes", symbols: ["SH:600519", "US:AAPL"] },
      { op: "sub_bar", key: "k1", symbol: "SH:600519", period: "1d", adjust: "qfq", ind: "" },
    ]);
    expect(deps.refreshUnread).toHaveBeenCalledTimes(1);

    // The socket drops; the reconnect sends everything again without any view acting.
    last().drop();
    expect(client.getConnected()).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(2);
    last().open();
    expect(last().ops()).toEqual(["subscribe", "set_quotes", "sub_bar"]);
    expect(deps.refreshUnread).toHaveBeenCalledTimes(2);
  });

  it("backs off 1, 2, 4, 8, then 10 s, and starts over after a successful open", async () => {
    const { client, sockets, last } = setup();
    expect([0, 1, 2, 3, 4, 5, 9].map(reconnectDelay)).toEqual([1000, 2000, 4000, 8000, 10000, 10000, 10000]);
    client.start();
    await flush();
    const waits = [1000, 2000, 4000, 8000, 10000, 10000];
    for (const wait of waits) {
      const n = sockets.length;
      last().drop();
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(sockets).toHaveLength(n);
      await vi.advanceTimersByTimeAsync(1);
      expect(sockets).toHaveLength(n + 1);
    }
    last().open();
    last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(waits.length + 2);
  });

  it("forgets the backend on 4401 and connects to the rediscovered one", async () => {
    const { client, deps, sockets, last } = setup([
      { port: 1111, token: "old" },
      { port: 2222, token: "new" },
    ]);
    client.start();
    await flush();
    last().open();
    last().drop(4401);
    expect(deps.forgetBackend).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(2);
    expect(last().url).toBe("ws://127.0.0.1:2222/ws?token=new");
  });

  it("does not forget the backend on other close codes", async () => {
    const { client, deps, last } = setup();
    client.start();
    await flush();
    last().open();
    last().drop(1006);
    expect(deps.forgetBackend).not.toHaveBeenCalled();
  });

  it("reconnects with back-off when the backend cannot be found", async () => {
    const { client, deps, sockets } = setup();
    deps.findBackend.mockRejectedValueOnce(new Error("BACKEND_TIMEOUT"));
    client.start();
    await flush();
    expect(sockets).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(1);
  });

  it("pings every 30 s and drops a socket silent for more than 60 s", async () => {
    const { client, sockets, last } = setup();
    client.start();
    await flush();
    const first = last();
    first.open();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(first.ops().filter((o) => o === "ping")).toHaveLength(1);
    first.push("pong", {});
    await vi.advanceTimersByTimeAsync(30_000);
    expect(first.ops().filter((o) => o === "ping")).toHaveLength(2);
    // No answer for the next 60 s: the tick after that closes the socket.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(first.closed).toBe(true);
    expect(client.getConnected()).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(2);
  });

  it("ignores callbacks of a replaced socket", async () => {
    const { client, sockets, deps } = setup();
    client.start();
    await flush();
    const old = sockets[0];
    old.open();
    old.drop();
    await vi.advanceTimersByTimeAsync(1000);
    const fresh = sockets[1];
    fresh.open();
    // A late message and close from the old socket change nothing.
    old.onmessage?.({ data: JSON.stringify({ type: "job", data: { id: "j", status: "running" } }) });
    old.onclose?.({ code: 4401 });
    expect(deps.upsertJob).not.toHaveBeenCalled();
    expect(deps.forgetBackend).not.toHaveBeenCalled();
    expect(client.getConnected()).toBe(true);
  });

  it("stop closes the socket and keeps it closed", async () => {
    const { client, sockets, last } = setup();
    client.start();
    await flush();
    last().open();
    client.stop();
    expect(last().closed).toBe(true);
    expect(client.getConnected()).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(1);
    client.start();
    await flush();
    expect(sockets).toHaveLength(2);
  });

  it("a stop during discovery keeps the late discovery from opening a socket", async () => {
    const { client, deps, sockets } = setup();
    let release: (r: BackendRecord) => void = () => {};
    deps.findBackend.mockImplementationOnce(() => new Promise((r) => (release = r)));
    client.start();
    client.stop();
    release({ port: 1, token: "x" });
    await flush();
    expect(sockets).toHaveLength(0);
  });

  it("tells status listeners", async () => {
    const { client, last } = setup();
    const seen: boolean[] = [];
    const off = client.subscribeStatus((c) => seen.push(c));
    client.start();
    await flush();
    last().open();
    last().drop();
    off();
    await vi.advanceTimersByTimeAsync(1000);
    last().open();
    expect(seen).toEqual([true, false]);
  });
});

describe("RealtimeClient quote references", () => {
  async function connected() {
    const env = setup();
    env.client.start();
    await flush();
    env.last().open();
    env.last().sent = [];
    return env;
  }
  const quoteSets = (s: FakeSocket) => s.sent.filter((m) => m.op === "set_quotes").map((m) => m.symbols);

  it("coalesces changes for 200 ms and counts references", async () => {
    const { client, last } = await connected();
    const r1 = client.retainQuotes(["A", "B"]);
    const r2 = client.retainQuotes(["B", "C"]);
    await vi.advanceTimersByTimeAsync(199);
    expect(quoteSets(last())).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(quoteSets(last())).toEqual([["A", "B", "C"]]);
    r2();
    r2(); // a second release changes nothing
    await vi.advanceTimersByTimeAsync(200);
    expect(quoteSets(last())).toEqual([["A", "B", "C"], ["A", "B"]]);
    r1();
    await vi.advanceTimersByTimeAsync(200);
    expect(quoteSets(last()).at(-1)).toEqual([]);
  });

  it("keeps the 300 most recently registered symbols", async () => {
    const { client } = await connected();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const syms = Array.from({ length: 301 }, (_, i) => `S${i}`);
    client.retainQuotes(syms);
    client.retainQuotes(["S0"]); // registered again: now the newest
    const list = client.quoteSymbols();
    expect(list).toHaveLength(300);
    expect(list[0]).toBe("S2");
    expect(list.at(-1)).toBe("S0");
    expect(list).not.toContain("S1");
    expect(warn).toHaveBeenCalledWith("报价订阅超过 300 个，只保留最近登记的 300 个");
  });
});

describe("RealtimeClient bar subscriptions and dispatch", () => {
  it("releases only its own bar subscription", async () => {
    const { client, last } = setup();
    client.start();
    await flush();
    last().open();
    const h1 = vi.fn();
    const h2 = vi.fn();
    const rel1 = client.subBar({ key: "k", symbol: "SH:1", period: "1d", adjust: "qfq", ind: "MA(5)" }, h1);
    const rel2 = client.subBar({ key: "k", symbol: "SH:1", period: "5m", adjust: "qfq" }, h2);
    last().sent = [];
    rel1();
    expect(last().sent).toEqual([]);
    last().push("bar", { key: "k", bar: { close: 1 }, is_new: false });
    expect(h1).not.toHaveBeenCalled();
    expect(h2).toHaveBeenCalledWith({ key: "k", bar: { close: 1 }, is_new: false });
    rel2();
    rel2();
    expect(last().sent).toEqual([{ op: "unsub_bar", key: "k" }]);
  });

  it("dispatches each message type", async () => {
    const { client, deps, last } = setup();
    const news = vi.fn();
    client.onNews(news);
    client.start();
    await flush();
    last().open();
    const s = last();
    s.push("quotes", { quotes: [{ symbol: "A", price: 1 }] });
    s.push("job", { id: "j1", kind: "cn_backfill", status: "failed" });
    s.push("job", { id: "j2", kind: "cn_backfill", status: "succeeded" });
    s.push("system", { kind: "alert_delivered", id: 5, delivered: { feishu: "ok" } });
    s.push("system", { kind: "settings_changed", keys: ["ui.theme"] });
    s.push("alert", { id: 7, title: "t", delivered: { mac: "ok" } });
    s.push("news", { id: 1 });
    s.push("hello", { version: "0.1.0" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    s.onmessage?.({ data: "{not json" });
    expect(warn).toHaveBeenCalledWith("WS 消息解析失败", "{not json");

    expect(deps.mergeQuotes).toHaveBeenCalledWith([{ symbol: "A", price: 1 }]);
    expect(deps.upsertJob).toHaveBeenCalledTimes(2);
    // A failed job updates the store but marks nothing stale.
    expect(deps.invalidate.mock.calls).toEqual([[[["market"], ["stock"]]], [[]], [[["settings"]]]]);
    expect(deps.onAlertDelivered).toHaveBeenCalledWith({ kind: "alert_delivered", id: 5, delivered: { feishu: "ok" } });
    expect(deps.onAlert).toHaveBeenCalledWith({ id: 7, title: "t", delivered: { mac: "ok" } });
    expect(news).toHaveBeenCalledWith({ id: 1 });
  });

  it("drops messages while not open", () => {
    const { client } = setup();
    expect(client.send({ op: "ping" })).toBe(false);
  });
});
