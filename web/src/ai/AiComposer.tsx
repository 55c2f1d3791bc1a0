// The chat input under a thread: sends with Enter (not while an input method
// is composing), carries the page context when the user lets it, quotes a
// pending selection, and gives back a message whose run failed.

import { useEffect, useRef, useState } from "react";
import { XIcon } from "lucide-react";
import { tabById, useNavStore } from "@/stores/nav";
import { Button } from "@/widgets/ui/button";
import { Tip } from "@/widgets/ui/popover";
import { chatContext, useAiContextStore } from "./context";
import { NOT_READY_TEXT, useAiReady } from "./config";
import { CostHint, ReadinessLink } from "./controls";
import { useThread } from "./threads";

export const MESSAGE_LIMIT = 8000;

const fillers = new Map<string, (text: string) => void>();

/** Puts a text into the composer of that run key and focuses it. */
export function fillComposer(runKey: string, text: string): void {
  fillers.get(runKey)?.(text);
}

/** What the attach box names: the tab, the page's security and its period. */
function attachLabel(tab: string, ctx: { name?: string | null; symbol?: string | null; period?: string | null }): string {
  return [tabById(tab)?.label ?? tab, ctx.name || ctx.symbol, ctx.period].filter(Boolean).join(" · ");
}

export interface AiComposerProps {
  runKey: string;
  placeholder?: string;
  showAttach?: boolean;
  contextOverride?: Record<string, unknown>;
}

export function AiComposer({ runKey, placeholder, showAttach = true, contextOverride }: AiComposerProps) {
  const thread = useThread(runKey);
  const { ready, reason } = useAiReady();
  const [draft, setDraft] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  const attach = useAiContextStore((s) => s.attach);
  const setAttach = useAiContextStore((s) => s.setAttach);
  const selection = useAiContextStore((s) => s.pendingSelection);
  const setSelection = useAiContextStore((s) => s.setSelection);
  const pageContext = useAiContextStore((s) => s.pageContext);
  const tab = useNavStore((s) => s.route.tab);

  useEffect(() => {
    fillers.set(runKey, (text) => {
      setDraft(text);
      area.current?.focus();
    });
    return () => void fillers.delete(runKey);
  }, [runKey]);

  // A chat that failed gives its message back, so nothing typed is lost.
  const last = thread.last;
  useEffect(() => {
    if (last?.kind === "chat" && last.runStatus === "error" && last.message) setDraft((d) => (d ? d : last.message));
  }, [last]);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 172)}px`;
  }, [draft]);

  const text = draft.trim();
  const canSend = ready && !thread.running && !!text && text.length <= MESSAGE_LIMIT;
  const send = () => {
    if (!canSend) return;
    const context = contextOverride ?? chatContext(attach);
    setSelection(null);
    setDraft("");
    void thread.send(text, context);
  };

  return (
    <div className="flex flex-col gap-1 border-t p-2 text-xs">
      {!ready && reason && reason !== "loading" ? (
        <p className="flex items-center gap-2 text-warn">
          {NOT_READY_TEXT[reason]}
          <ReadinessLink reason={reason} />
        </p>
      ) : null}
      {showAttach ? (
        <label className="flex items-center gap-1 text-fg-muted">
          <input type="checkbox" checked={attach} onChange={(e) => setAttach(e.target.checked)} />
          附带：{attachLabel(tab, pageContext)}
        </label>
      ) : null}
      {selection ? (
        <p className="flex items-center gap-1 text-fg-muted">
          <Tip text={selection.slice(0, 200)}>
            <span>已引用选中内容（{selection.length} 字）</span>
          </Tip>
          <Button variant="ghost" size="icon-xs" aria-label="清除引用" onClick={() => setSelection(null)}>
            <XIcon />
          </Button>
        </p>
      ) : null}
      <textarea
        ref={area}
        rows={1}
        aria-label="输入问题"
        placeholder={placeholder ?? "输入问题，Enter 发送，Shift+Enter 换行"}
        className="max-h-[172px] min-h-8 resize-none rounded border bg-bg p-2 text-[13px]"
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing && e.keyCode !== 229) {
            e.preventDefault();
            send();
          }
        }}
      />
      <div className="flex items-center gap-2">
        <span className="text-fg-muted">
          <CostHint task="chat" bare />
          {" / 次"}
        </span>
        {draft.length > 7000 ? (
          <span className={draft.length > MESSAGE_LIMIT ? "text-danger" : "text-fg-muted"}>
            {draft.length} / {MESSAGE_LIMIT}
          </span>
        ) : null}
        <span className="flex-1" />
        {thread.running ? (
          <Button variant="outline" size="sm" onClick={() => void thread.abort()}>
            停止
          </Button>
        ) : (
          <Button size="sm" disabled={!ready || !text} onClick={send}>
            发送
          </Button>
        )}
      </div>
    </div>
  );
}
