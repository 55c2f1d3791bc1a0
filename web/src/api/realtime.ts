// The page's one WebSocket to the backend. The backend keeps per-connection
// state (topics, the quote set, live-bar subscriptions) that dies with the
// connection, so the client holds the wanted state itself and sends all of it
// again on every open. It reconnects with back-off until stopped; a close with
// 4401 means the token no longer matches (the backend was restarted), so the
// backend record is forgotten and discovered again before the next try.

import type { components } from "@/lib/api-types";
import type { BackendRecord } from "@/lib/backend";
import type { AlertEvent, Job, Quote } from "./records";
import { jobEventTargets, systemEventTargets } from "./invalidation";
import type { QueryKey } from "./keys";

export const TOPICS = ["jobs", "alerts", "news", "system"] as const;
export const PING_MS = 30_000;
export const SILENCE_MS = 60_000;
export const QUOTE_DEBOUNCE_MS = 200;
export const MAX_QUOTES = 300;

export function reconnectDelay(retry: number): number {
  return Math.min(1000 * 2 ** retry, 10_000);
}

/** The part of the browser WebSocket this client uses (tests pass a fake). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

const OPEN = 1;

export interface BarSubscription {
  key: string;
  symbol: string;
  period: string;
  adjust: string;
  ind?: string | null;
}

export type BarMessage = components["schemas"]["WsBar"];

export interface RealtimeDeps {
  findBackend: () => Promise<BackendRecord>;
  /** Forget the backend record and the API client (close code 4401). */
  forgetBackend: () => void;
  createSocket: (url: string) => SocketLike;
  mergeQuotes: (quotes: Quote[]) => void;
  upsertJob: (job: Job) => void;
  invalidate: (keys: QueryKey[]) => void;
  onAlert: (event: AlertEvent) => void;
  onAlertDelivered: (message: Record<string, unknown>) => void;
  refreshUnread: () => void;
}

type BarEntry = { handler: (msg: BarMessage) => void };

export class RealtimeClient {
  private socket: SocketLike | null = null;
  private retry = 0;
  private stopped = true;
  private connected = false;
  private lastMessageAt = 0;
  // Raised by every connect and stop: a connect that finishes its discovery
  // after a newer connect or a stop gives up instead of opening a second socket.
  private attempt = 0;
  private readonly quoteRefs = new Map<string, number>();
  private readonly barSubs = new Map<string, BarSubscription>();
  private readonly barHandlers = new Map<string, BarEntry>();
  private readonly newsHandlers = new Set<(data: unknown) => void>();
  private readonly statusListeners = new Set<(connected: boolean) => void>();
  private quoteTimer: ReturnType<typeof setTimeout> | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: RealtimeDeps) {}

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    void this.connect();
  }

  stop(): void {
    this.stopped = true;
    this.attempt++;
    this.clearPing();
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const ws = this.socket;
    this.socket = null;
    if (ws) {
      detach(ws);
      try {
        ws.close();
      } catch {
        // already closed
      }
    }
    this.setConnected(false);
  }

  getConnected(): boolean {
    return this.connected;
  }

  isStopped(): boolean {
    return this.stopped;
  }

  subscribeStatus(listener: (connected: boolean) => void): () => void {
    this.statusListeners.add(listener);
    return () => {
      this.statusListeners.delete(listener);
    };
  }

  send(message: Record<string, unknown>): boolean {
    const ws = this.socket;
    if (!ws || ws.readyState !== OPEN) return false;
    try {
      ws.send(JSON.stringify(message));
      return true;
    } catch {
      return false;
    }
  }

  /** Registers interest in live quotes; the returned release works once. */
  retainQuotes(symbols: readonly string[]): () => void {
    for (const s of symbols) {
      const n = this.quoteRefs.get(s) ?? 0;
      // Re-inserting moves the symbol to the newest end, which the 300 cut keeps.
      this.quoteRefs.delete(s);
      this.quoteRefs.set(s, n + 1);
    }
    this.scheduleQuotes();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      for (const s of symbols) {
        const n = this.quoteRefs.get(s);
        if (n === undefined) continue;
        if (n <= 1) this.quoteRefs.delete(s);
        else this.quoteRefs.set(s, n - 1);
      }
      this.scheduleQuotes();
    };
  }

  /** The symbols sent to the backend: the newest 300 registrations. */
  quoteSymbols(): string[] {
    const all = [...this.quoteRefs.keys()];
    if (all.length <= MAX_QUOTES) return all;
    console.warn("报价订阅超过 300 个，只保留最近登记的 300 个");
    return all.slice(all.length - MAX_QUOTES);
  }

  subBar(sub: BarSubscription, handler: (msg: BarMessage) => void): () => void {
    const entry: BarEntry = { handler };
    this.barSubs.set(sub.key, sub);
    this.barHandlers.set(sub.key, entry);
    this.send(subBarMessage(sub));
    return () => {
      if (this.barHandlers.get(sub.key) !== entry) return;
      this.barHandlers.delete(sub.key);
      this.barSubs.delete(sub.key);
      this.send({ op: "unsub_bar", key: sub.key });
    };
  }

  onNews(handler: (data: unknown) => void): () => void {
    this.newsHandlers.add(handler);
    return () => {
      this.newsHandlers.delete(handler);
    };
  }

  private setConnected(v: boolean): void {
    if (this.connected === v) return;
    this.connected = v;
    for (const l of [...this.statusListeners]) l(v);
  }

  private scheduleQuotes(): void {
    if (this.quoteTimer !== null) clearTimeout(this.quoteTimer);
    this.quoteTimer = setTimeout(() => {
      this.quoteTimer = null;
      this.send({ op: "set_quotes", symbols: this.quoteSymbols() });
    }, QUOTE_DEBOUNCE_MS);
  }

  private clearPing(): void {
    if (this.pingTimer !== null) clearInterval(this.pingTimer);
    this.pingTimer = null;
  }

  private scheduleReconnect(): void {
    if (this.stopped || this.reconnectTimer !== null) return;
    const delay = reconnectDelay(this.retry);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.retry++;
      void this.connect();
    }, delay);
  }

  private async connect(): Promise<void> {
    if (this.stopped) return;
    const attempt = ++this.attempt;
    let backend: BackendRecord;
    try {
      backend = await this.deps.findBackend();
    } catch {
      if (attempt === this.attempt) this.scheduleReconnect();
      return;
    }
    if (this.stopped || attempt !== this.attempt) return;
    const ws = this.deps.createSocket(`ws://127.0.0.1:${backend.port}/ws?token=${encodeURIComponent(backend.token)}`);
    this.socket = ws;
    ws.onopen = () => {
      if (this.socket !== ws) return;
      this.onOpen();
    };
    ws.onmessage = (ev) => {
      if (this.socket !== ws) return;
      this.lastMessageAt = Date.now();
      let msg: unknown;
      try {
        msg = JSON.parse(String(ev.data));
      } catch {
        console.warn("WS 消息解析失败", ev.data);
        return;
      }
      this.dispatch(msg);
    };
    ws.onclose = (ev) => {
      if (this.socket !== ws) return;
      this.onClosed(ws, ev?.code);
    };
    // Errors are followed by a close, which does the work.
    ws.onerror = () => {};
  }

  private onOpen(): void {
    this.retry = 0;
    this.lastMessageAt = Date.now();
    this.setConnected(true);
    this.send({ op: "subscribe", topics: [...TOPICS] });
    if (this.quoteRefs.size > 0) this.send({ op: "set_quotes", symbols: this.quoteSymbols() });
    for (const sub of this.barSubs.values()) this.send(subBarMessage(sub));
    this.deps.refreshUnread();
    this.clearPing();
    this.pingTimer = setInterval(() => {
      const ws = this.socket;
      if (!ws) return;
      if (Date.now() - this.lastMessageAt > SILENCE_MS) {
        // A silent socket may never deliver its close event; drop it here so
        // the reconnect does not wait for the browser to give up on it.
        detach(ws);
        try {
          ws.close();
        } catch {
          // ignored
        }
        this.onClosed(ws, undefined);
      } else {
        this.send({ op: "ping" });
      }
    }, PING_MS);
  }

  private onClosed(ws: SocketLike, code: number | undefined): void {
    if (this.socket !== ws) return;
    this.socket = null;
    this.clearPing();
    this.setConnected(false);
    if (this.stopped) return;
    if (code === 4401) this.deps.forgetBackend();
    this.scheduleReconnect();
  }

  private dispatch(raw: unknown): void {
    if (!raw || typeof raw !== "object") return;
    const { type, data } = raw as { type?: unknown; data?: unknown };
    const d = (data ?? {}) as Record<string, unknown>;
    switch (type) {
      case "quotes":
        if (Array.isArray(d.quotes)) this.deps.mergeQuotes(d.quotes as Quote[]);
        break;
      case "bar": {
        const entry = typeof d.key === "string" ? this.barHandlers.get(d.key) : undefined;
        entry?.handler(d as unknown as BarMessage);
        break;
      }
      case "job": {
        const job = d as unknown as Job;
        this.deps.upsertJob(job);
        if (job.status === "succeeded" && typeof job.kind === "string") this.deps.invalidate(jobEventTargets(job.kind));
        break;
      }
      case "system":
        this.deps.invalidate(systemEventTargets(d));
        if (d.kind === "alert_delivered") this.deps.onAlertDelivered(d);
        break;
      case "alert":
        this.deps.onAlert(d as unknown as AlertEvent);
        break;
      case "news":
        for (const h of [...this.newsHandlers]) h(data);
        break;
      case "error":
        console.warn("WS 错误", data);
        break;
      default:
        // hello, pong: only the silence clock matters
        break;
    }
  }
}

function subBarMessage(sub: BarSubscription): Record<string, unknown> {
  return { op: "sub_bar", key: sub.key, symbol: sub.symbol, period: sub.period, adjust: sub.adjust, ind: sub.ind ?? "" };
}

function detach(ws: SocketLike): void {
  ws.onopen = null;
  ws.onmessage = null;
  ws.onclose = null;
  ws.onerror = null;
}
