// One thread drawn: the live answer while it runs (status line, tool lines,
// text so far), else the last answer and its error; a message box sends chat.

import { useState } from "react";
import { Button } from "@/widgets/ui/button";
import { AiMarkdown } from "./AiMarkdown";
import { NOT_READY_TEXT, useAiReady } from "./config";
import { abortRun, sendChat, useAiThreadStore, getThread } from "./threads";

export function AiThreadView({ runKey, context }: { runKey: string; context?: Record<string, unknown> }) {
  const thread = useAiThreadStore((s) => s.threads[runKey]) ?? getThread(runKey);
  const { ready, reason } = useAiReady();
  const [draft, setDraft] = useState("");
  const shown = thread.run ?? thread.last;
  const running = thread.run !== null;
  const send = () => {
    const message = draft.trim();
    if (!message || running || !ready) return;
    setDraft("");
    void sendChat(runKey, message, context ?? {});
  };
  return (
    <div className="flex h-full flex-col gap-2 p-3 text-[13px]">
      <div className="flex-1 overflow-auto">
        {shown?.message ? <p className="mb-2 text-fg-muted">{shown.message}</p> : null}
        {shown?.tools.map((t) => (
          <p key={t.id} className="text-xs text-fg-muted">
            {t.name} · {t.status}
            {t.summary ? ` · ${t.summary}` : ""}
          </p>
        ))}
        {shown?.text ? <AiMarkdown text={shown.text} /> : null}
        {running && shown?.status ? <p className="text-xs text-fg-muted">{shown.status}</p> : null}
        {shown?.error ? (
          <p role="alert" className="text-xs text-danger">
            {shown.error.message}
          </p>
        ) : null}
      </div>
      {!ready && reason ? <p className="text-xs text-fg-muted">{NOT_READY_TEXT[reason]}</p> : null}
      <div className="flex gap-2">
        <textarea
          aria-label="给 AI 的消息"
          className="min-h-[60px] flex-1 rounded border bg-bg p-2"
          value={draft}
          maxLength={8000}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        {running ? (
          <Button variant="outline" size="sm" onClick={() => void abortRun(runKey)}>
            停止
          </Button>
        ) : (
          <Button size="sm" disabled={!ready || !draft.trim()} onClick={send}>
            发送
          </Button>
        )}
      </div>
    </div>
  );
}
