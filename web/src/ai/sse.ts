// Incremental reader of the backend's AI event streams. Chunks arrive cut at
// arbitrary bytes, lines end in CR LF, LF or CR, and comment lines are the
// backend's keep-alive heartbeats: none of that may reach the thread.

import { findBackend } from "@/lib/backend";
import { errorFromBody } from "@/api/errors";

export interface SseFrame {
  event: string;
  data: string;
}

export class SseParser {
  private buf = "";
  private pendingCr = false;
  private event = "";
  private data: string[] = [];

  /** Feeds one chunk of text; returns the frames it completed. */
  push(chunk: string): SseFrame[] {
    const out: SseFrame[] = [];
    let text = chunk;
    // A CR closing the previous chunk already ended its line; its LF here is not a second (empty) line.
    if (this.pendingCr && text.startsWith("\n")) text = text.slice(1);
    this.pendingCr = false;
    this.buf += text;
    let start = 0;
    for (let i = 0; i < this.buf.length; i++) {
      const c = this.buf[i];
      if (c !== "\r" && c !== "\n") continue;
      this.line(this.buf.slice(start, i), out);
      if (c === "\r") {
        if (i + 1 < this.buf.length) {
          if (this.buf[i + 1] === "\n") i++;
        } else {
          this.pendingCr = true;
        }
      }
      start = i + 1;
    }
    this.buf = this.buf.slice(start);
    return out;
  }

  private line(line: string, out: SseFrame[]): void {
    if (line === "") {
      if (this.data.length) out.push({ event: this.event || "message", data: this.data.join("\n") });
      this.event = "";
      this.data = [];
      return;
    }
    if (line.startsWith(":")) return; // heartbeat
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.event = value.trim();
    else if (field === "data") this.data.push(value);
  }
}

export interface ToolLine {
  id: string;
  name: string;
  status: string;
  summary: string;
}

export interface Usage {
  input_tokens: number;
  output_tokens: number;
  cache_read_tokens: number;
  cache_write_tokens: number;
  cost_usd: number;
}

export interface RunError {
  code: string;
  message: string;
  detail?: Record<string, unknown> | null;
}

/** One assistant answer as it streams in. */
export interface Turn {
  conversationId: string | null;
  model: string | null;
  effort: string | null;
  status: string | null;
  text: string;
  sections: { index: number; title: string }[];
  tools: ToolLine[];
  result: { kind: string; data: unknown } | null;
  usage: Usage | null;
  warnings: { code: string; message: string }[];
  error: RunError | null;
  done: boolean;
  stopReason: string | null;
}

export function emptyTurn(): Turn {
  return {
    conversationId: null,
    model: null,
    effort: null,
    status: null,
    text: "",
    sections: [],
    tools: [],
    result: null,
    usage: null,
    warnings: [],
    error: null,
    done: false,
    stopReason: null,
  };
}

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}
const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** Applies one frame; a frame that is not JSON ends the turn with an error rather than being dropped. */
export function applyFrame(turn: Turn, frame: SseFrame): Turn {
  if (turn.done) return turn;
  let d: Record<string, unknown>;
  try {
    d = obj(JSON.parse(frame.data));
  } catch {
    return { ...turn, done: true, status: null, error: { code: "NETWORK", message: "AI 回复的数据无法读取" } };
  }
  switch (frame.event) {
    case "meta":
      return { ...turn, conversationId: str(d.conversation_id) || turn.conversationId, model: str(d.model) || turn.model, effort: str(d.effort) || turn.effort };
    case "status":
      return { ...turn, status: str(d.text) || null };
    case "delta":
      return { ...turn, status: null, text: turn.text + str(d.text) };
    case "section":
      return { ...turn, sections: [...turn.sections, { index: Number(d.index) || 0, title: str(d.title) }] };
    case "tool": {
      const line: ToolLine = { id: str(d.id), name: str(d.name), status: str(d.status), summary: str(d.summary) };
      const at = turn.tools.findIndex((t) => t.id === line.id);
      const tools = at < 0 ? [...turn.tools, line] : turn.tools.map((t, i) => (i === at ? line : t));
      return { ...turn, tools };
    }
    case "result":
      return { ...turn, result: { kind: str(d.kind), data: d.data ?? null } };
    case "usage":
      return { ...turn, usage: d as unknown as Usage };
    case "warning":
      return { ...turn, warnings: [...turn.warnings, { code: str(d.code), message: str(d.message) }] };
    case "done":
      return {
        ...turn,
        done: true,
        status: null,
        stopReason: str(d.stop_reason) || null,
        conversationId: str(d.conversation_id) || turn.conversationId,
      };
    case "error": {
      const detail = obj(d.detail);
      return { ...turn, done: true, status: null, error: { code: str(d.code), message: str(d.message), detail: Object.keys(detail).length ? detail : null } };
    }
    default:
      return turn; // event kinds this view does not draw
  }
}

/** Called after each frame with the turn so far and the frame's event name. */
export type TurnListener = (t: Turn, event: string) => void;

/** Reads a whole response body into turns, calling back after each frame. */
export async function readTurn(body: ReadableStream<Uint8Array>, onTurn: TurnListener): Promise<Turn> {
  const parser = new SseParser();
  const decoder = new TextDecoder();
  const reader = body.getReader();
  let turn = emptyTurn();
  const feed = (text: string) => {
    for (const f of parser.push(text)) {
      if (turn.done) return;
      turn = applyFrame(turn, f);
      onTurn(turn, f.event);
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    feed(decoder.decode(value, { stream: true }));
    if (turn.done && turn.error) {
      // An unreadable event ends the answer here; the rest of the stream is not trusted.
      await reader.cancel().catch(() => undefined);
      return turn;
    }
  }
  feed(decoder.decode() + "\n\n");
  if (!turn.done) {
    // The connection closed without a closing event: the answer is incomplete, say so.
    turn = { ...turn, done: true, status: null, error: { code: "STREAM_CLOSED", message: "连接中断，回答可能不完整" } };
    onTurn(turn, "error");
  }
  return turn;
}

/**
 * POSTs to an AI stream route and reads the answer into a turn. An answer that
 * is not an event stream is the route's error envelope, thrown as ApiError.
 */
export async function postEventStream(
  path: string,
  body: unknown,
  onTurn: TurnListener,
  signal?: AbortSignal,
): Promise<Turn> {
  const backend = await findBackend();
  const res = await fetch(`http://127.0.0.1:${backend.port}/api/v1${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quibex-Token": backend.token },
    body: JSON.stringify(body),
    signal,
  });
  const type = res.headers.get("Content-Type") ?? "";
  if (!res.ok || !type.startsWith("text/event-stream") || !res.body) {
    let payload: unknown = null;
    try {
      payload = await res.json();
    } catch {
      // not JSON: the status alone describes it
    }
    throw errorFromBody(res.status, payload);
  }
  return readTurn(res.body, onTurn);
}
