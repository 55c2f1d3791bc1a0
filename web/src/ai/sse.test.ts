import { describe, expect, it } from "vitest";
import { SseParser, applyFrame, emptyTurn, readTurn, type SseFrame } from "./sse";

function parseAll(chunks: string[]): SseFrame[] {
  const p = new SseParser();
  return chunks.flatMap((c) => p.push(c));
}

describe("SseParser", () => {
  const cases: { name: string; chunks: string[]; want: SseFrame[] }[] = [
    { name: "CR LF lines", chunks: ['event: delta\r\ndata: {"text":"a"}\r\n\r\n'], want: [{ event: "delta", data: '{"text":"a"}' }] },
    { name: "LF lines", chunks: ["event: status\ndata: {}\n\n"], want: [{ event: "status", data: "{}" }] },
    { name: "bare CR lines, event name trimmed", chunks: ["event:  x \rdata: 1\r\r"], want: [{ event: "x", data: "1" }] },
    {
      name: "CR LF split between chunks is one line end",
      chunks: ["event: delta\r", "\ndata: 1\r", "\n\r", "\n"],
      want: [{ event: "delta", data: "1" }],
    },
    { name: "cut inside a field", chunks: ["ev", "ent: de", "lta\r\nda", "ta: 2\r\n\r\n"], want: [{ event: "delta", data: "2" }] },
    {
      name: "heartbeat comments produce nothing and do not split a frame",
      chunks: [": keep-alive\r\n\r\n", "event: done\r\n: keep-alive\r\ndata: {}\r\n\r\n"],
      want: [{ event: "done", data: "{}" }],
    },
    { name: "multi-line data joined by LF", chunks: ["data: a\r\ndata: b\r\n\r\n"], want: [{ event: "message", data: "a\nb" }] },
    { name: "unfinished frame is held back", chunks: ["event: delta\r\ndata: 1\r\n"], want: [] },
    {
      name: "two frames in one chunk keep their own event names",
      chunks: ["event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"],
      want: [
        { event: "a", data: "1" },
        { event: "b", data: "2" },
      ],
    },
  ];
  it.each(cases)("$name", ({ chunks, want }) => {
    expect(parseAll(chunks)).toEqual(want);
  });
});

describe("applyFrame", () => {
  const run = (frames: [string, unknown][]) =>
    frames.reduce((t, [event, d]) => applyFrame(t, { event, data: typeof d === "string" ? d : JSON.stringify(d) }), emptyTurn());

  it("builds a full answer", () => {
    const t = run([
      ["meta", { conversation_id: "c1", task: "chat", model: "m", effort: "" }],
      ["status", { text: "正在准备数据" }],
      ["tool", { id: "t1", name: "quote", status: "running", summary: "" }],
      ["tool", { id: "t1", name: "quote", status: "ok", summary: "1 行" }],
      ["delta", { text: "你" }],
      ["delta", { text: "好" }],
      ["usage", { input_tokens: 3, output_tokens: 2, cache_read_tokens: 0, cache_write_tokens: 0, cost_usd: 0.01 }],
      ["done", { stop_reason: "end_turn", conversation_id: "c1" }],
    ]);
    expect(t).toMatchObject({ conversationId: "c1", text: "你好", status: null, done: true, stopReason: "end_turn", error: null });
    expect(t.tools).toEqual([{ id: "t1", name: "quote", status: "ok", summary: "1 行" }]);
    expect(t.usage?.output_tokens).toBe(2);
  });

  it.each([
    { name: "error event ends the turn", frames: [["error", { code: "AI_KEY", message: "缺少密钥" }]], code: "AI_KEY" },
    { name: "non-JSON data ends the turn loudly", frames: [["delta", "<html>"]], code: "NETWORK" },
  ] as { name: string; frames: [string, unknown][]; code: string }[])("$name", ({ frames, code }) => {
    const t = run(frames);
    expect(t.done).toBe(true);
    expect(t.error?.code).toBe(code);
  });

  it("ignores frames after the turn ended", () => {
    const t = run([
      ["done", { conversation_id: "c" }],
      ["delta", { text: "late" }],
    ]);
    expect(t.text).toBe("");
  });
});

function body(chunks: string[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(enc.encode(ch));
      c.close();
    },
  });
}

describe("readTurn", () => {
  it("reads a body whose multi-byte characters are cut between chunks", async () => {
    const bytes = new TextEncoder().encode('event: delta\r\ndata: {"text":"中文"}\r\n\r\nevent: done\r\ndata: {"conversation_id":"c"}\r\n\r\n');
    const stream = new ReadableStream<Uint8Array>({
      start(c) {
        for (let i = 0; i < bytes.length; i += 5) c.enqueue(bytes.slice(i, i + 5));
        c.close();
      },
    });
    const seen: string[] = [];
    const t = await readTurn(stream, (x) => seen.push(x.text));
    expect(t.text).toBe("中文");
    expect(t.done).toBe(true);
    expect(t.error).toBeNull();
    expect(seen).toEqual(["中文", "中文"]);
  });

  it("a body that closes without a closing event ends as interrupted", async () => {
    const t = await readTurn(body(['event: delta\r\ndata: {"text":"半"}\r\n\r\n']), () => {});
    expect(t.text).toBe("半");
    expect(t.error).toEqual({ code: "STREAM_CLOSED", message: "连接中断，回答可能不完整" });
  });
});
