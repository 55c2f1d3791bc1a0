// One thread drawn: the stored conversation, then the live answer while a run
// streams (its tools, text so far and result), then the usage line, warnings
// and the error box of the run or of the last one.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isApiError } from "@/api/errors";
import { Skeleton } from "@/widgets/ui/misc";
import { AiMarkdown, type NewsRef } from "./AiMarkdown";
import { chatContext } from "./context";
import { useConversation, type StoredMessage } from "./conversations";
import { ErrorBox, ResultCard, ToolChips, usageText, Warnings } from "./parts";
import { sendChat, startTask, useThread, type Run } from "./threads";

export interface AiThreadViewProps {
  runKey: string;
  references?: readonly NewsRef[];
  onReference?: (ref: NewsRef) => void;
  onMissing?: () => void;
  hideFirstUser?: boolean;
  showToc?: boolean;
  embedded?: boolean;
  empty?: ReactNode;
  onNewConversation?: () => void;
  notEnoughDataText?: string;
}

type Result = { kind: string; data: unknown } | null;

const NEAR_BOTTOM = 12;
const NO_MESSAGES: StoredMessage[] = [];

function refsOf(result: unknown): NewsRef[] | null {
  const r = result as { kind?: string; data?: unknown } | null;
  if (r?.kind !== "news_refs") return null;
  const d = r.data as { refs?: unknown } | unknown[] | null;
  const list = Array.isArray(d) ? d : Array.isArray((d as { refs?: unknown })?.refs) ? ((d as { refs: unknown[] }).refs) : null;
  return list as NewsRef[] | null;
}

/** The "## " headings of stored answers, in order: the table of contents after a run. */
export function headingsOf(texts: readonly string[]): string[] {
  const out: string[] = [];
  for (const t of texts) for (const line of t.split("\n")) if (line.startsWith("## ")) out.push(line.slice(3).trim());
  return out;
}

/** Whether the stored conversation already ends with the run's answer (once the run has stopped). */
function storedHolds(messages: readonly StoredMessage[], run: Run): boolean {
  if (run.runStatus === "running" || !run.text) return false;
  const answer = messages.findLast((m) => m.role === "assistant");
  return answer?.text === run.text;
}

function MessageBlock({ tools, text, result, conversationId, references, onReference, live }: {
  tools: Parameters<typeof ToolChips>[0]["tools"];
  text: string;
  result: Result;
  conversationId: string | null;
  references?: readonly NewsRef[];
  onReference?: (ref: NewsRef) => void;
  live?: ReactNode;
}) {
  return (
    <div className="mb-3" data-testid="ai-answer">
      <ToolChips tools={tools} />
      {text ? <AiMarkdown text={text} references={references} onReference={onReference} streaming={!!live} /> : null}
      {live}
      {result?.kind !== "news_refs" ? <ResultCard result={result} conversationId={conversationId} /> : null}
    </div>
  );
}

/**
 * Draws its Markdown only once it comes near the view; until then the plain
 * text stands in at about the same height. A long stored conversation then
 * opens at the cost of the messages on screen, not of all of them.
 */
function NearView({ text, drawn, children }: { text: string; drawn: boolean; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(() => drawn || typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const el = ref.current;
    if (near || !el) return;
    const io = new IntersectionObserver((es) => es.some((e) => e.isIntersecting) && setNear(true), { rootMargin: "800px 0px" });
    io.observe(el);
    return () => io.disconnect();
  }, [near]);
  if (near) return <>{children}</>;
  return (
    <div ref={ref} className="mb-3 whitespace-pre-wrap text-[13px] leading-[1.7] text-fg-muted">
      {text}
    </div>
  );
}

function UserBubble({ text, subtle }: { text: string; subtle?: boolean }) {
  if (subtle) return <p className="mb-2 truncate text-xs text-fg-muted">{text}</p>;
  return (
    <div className="mb-3 flex justify-end">
      <p className="max-w-[85%] rounded-lg bg-bg-active px-3 py-2 whitespace-pre-wrap select-text">{text}</p>
    </div>
  );
}

export function AiThreadView(props: AiThreadViewProps) {
  const { runKey, embedded, showToc, hideFirstUser } = props;
  const thread = useThread(runKey);
  const run = thread.run;
  // While a run builds a new conversation, its stored copy is not read: the live answer is the truth until it ends.
  const readStored = !run || thread.conversationId === run.prevConversationId;
  const conv = useConversation(readStored ? thread.conversationId : null);
  const missing = isApiError(conv.error) && conv.error.code === "NOT_FOUND";
  const { onMissing } = props;
  useEffect(() => {
    if (missing && !run) {
      thread.setConversation(null);
      onMissing?.();
    }
  }, [missing, run, thread, onMissing]);

  const messages: StoredMessage[] = conv.data && conv.data.id === thread.conversationId ? conv.data.messages : NO_MESSAGES;
  const storedRefs = [...messages].reverse().map((m) => refsOf(m.result)).find((r) => r) ?? null;
  const references = props.references ?? refsOf(thread.result) ?? storedRefs ?? undefined;
  const ended = run ?? thread.last;
  const last = thread.last;
  // The answer drawn from the thread rather than from the stored conversation:
  // the running one, and one just ended until the stored copy holding it has
  // been read. Without the second, the answer would vanish while the stored
  // conversation loads and then be parsed and drawn again from scratch.
  const storedFresh = !!conv.data && conv.data.id === thread.conversationId && !conv.isFetching;
  const liveRun = run
    ? storedHolds(messages, run) ? null : run
    : last?.text && !storedFresh && last.conversationId === thread.conversationId && !storedHolds(messages, last)
      ? last
      : null;

  const scroller = useRef<HTMLDivElement>(null);
  const nearBottom = useRef(true);
  const [away, setAway] = useState(false);
  const contentKey = `${messages.length}|${liveRun?.text.length ?? 0}|${liveRun?.tools.length ?? 0}|${ended?.error?.code ?? ""}`;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && nearBottom.current) el.scrollTop = el.scrollHeight;
  }, [contentKey]);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    nearBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 40;
    setAway(!nearBottom.current);
  };

  const tocRun = run ?? liveRun;
  const toc = showToc ? (tocRun ? tocRun.sections.map((s) => s.title) : headingsOf(messages.filter((m) => m.role === "assistant").map((m) => m.text))) : [];
  const jump = (i: number) => scroller.current?.querySelectorAll(".ai-md h2")[i]?.scrollIntoView({ block: "start" });

  // Messages are keyed by their place in the conversation, and the live
  // answer by the place its stored copy will take: when the stored copy
  // replaces it, React keeps the drawn answer instead of drawing it again.
  const cid = thread.conversationId ?? "";
  // Made again only when the stored messages change, not for every piece of a streaming answer.
  const { onReference } = props;
  const stored = useMemo(() => {
    let firstUserSeen = false;
    return messages.map((m, i) => {
      if (m.role === "user") {
        const subtle = hideFirstUser && !firstUserSeen;
        firstUserSeen = true;
        return <UserBubble key={`${cid}:${i}`} text={m.text} subtle={subtle} />;
      }
      const block = (
        <MessageBlock
          tools={m.tools}
          text={m.text}
          result={m.result as Result}
          conversationId={cid || null}
          references={references}
          onReference={onReference}
        />
      );
      // The newest messages are drawn at once: the view opens at the bottom.
      return (
        <NearView key={`${cid}:${i}`} text={m.text} drawn={i >= messages.length - NEAR_BOTTOM}>
          {block}
        </NearView>
      );
    });
  }, [messages, cid, hideFirstUser, references, onReference]);

  const liveMark =
    run?.runStatus === "running" && liveRun === run ? (
      run.text ? (
        // An inline box rather than an inline-block: it follows the text as it
        // grows without counting as a moved box (a layout shift) every piece.
        <span className="ai-cursor animate-pulse bg-fg-muted" aria-hidden>
          {"\u2002"}
        </span>
      ) : (
        <p className="flex items-center gap-2 text-xs text-fg-muted" role="status">
          <span className="size-3 animate-spin rounded-full border-2 border-fg-subtle border-t-transparent" />
          {run.status || "正在思考…"}
        </p>
      )
    ) : null;

  const liveUser = liveRun?.kind === "chat" && liveRun.message;
  const live = liveRun
    ? [
        liveUser ? <UserBubble key={`${cid}:${messages.length}`} text={liveRun.message} /> : null,
        <NearView key={`${cid}:${messages.length + (liveUser ? 1 : 0)}`} text={liveRun.text} drawn>
          <MessageBlock
            tools={liveRun.tools}
            text={liveRun.text}
            result={thread.result}
            conversationId={thread.conversationId}
            references={references}
            onReference={props.onReference}
            live={liveMark}
          />
        </NearView>,
      ]
    : [];

  const retry =
    last?.kind === "task" && last.params ? () => void startTask(runKey, last.task, last.params) : undefined;
  const loading = conv.isLoading && !liveRun;
  const nothing = !run && !liveRun && !messages.length && !loading && !ended?.error;

  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      {toc.length ? (
        <nav className="border-b px-3 py-2 text-xs" aria-label="目录">
          <div className="mb-1 font-semibold">目录</div>
          <ol className="flex flex-col gap-0.5">
            {toc.map((t, i) => (
              <li key={i}>
                <button type="button" className="text-left text-fg-muted hover:text-fg" onClick={() => jump(i)}>
                  {i + 1}. {t}
                  {run?.runStatus === "running" && i === toc.length - 1 ? " ●" : ""}
                </button>
              </li>
            ))}
          </ol>
        </nav>
      ) : null}
      <div ref={scroller} onScroll={onScroll} className={embedded ? "p-1 text-[13px]" : "min-h-0 flex-1 overflow-auto p-3 text-[13px]"}>
        {loading ? (
          <div className="flex flex-col gap-2">
            <Skeleton className="h-3 w-3/4" />
            <Skeleton className="h-3 w-full" />
            <Skeleton className="h-3 w-2/3" />
          </div>
        ) : null}
        {nothing ? props.empty : null}
        {[...stored, ...live]}
        {ended ? (
          <div className="flex flex-col gap-1">
            {/* The usage line waits for the run's end, so the answer's last lines never push it down. */}
            {ended.usage && ended.runStatus !== "running" ? <p className="text-[11px] text-fg-muted">{usageText(ended.usage, ended.stopReason)}</p> : null}
            <Warnings
              warnings={ended.warnings}
              onContinue={() => void sendChat(runKey, "请接着上面的内容继续写完", { page: chatContext(false).page })}
            />
            {ended.error ? (
              <ErrorBox error={ended.error} ways={{ onNewConversation: props.onNewConversation, onRetry: retry, notEnoughDataText: props.notEnoughDataText }} />
            ) : null}
          </div>
        ) : null}
      </div>
      {away && !embedded ? (
        <button
          type="button"
          className="absolute bottom-2 left-1/2 -translate-x-1/2 rounded-full border bg-bg-elevated px-3 py-1 text-xs shadow"
          onClick={() => {
            const el = scroller.current;
            if (el) el.scrollTop = el.scrollHeight;
          }}
        >
          ↓ 回到底部
        </button>
      ) : null}
    </div>
  );
}
