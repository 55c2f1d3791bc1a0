// AI 生成策略: a Chinese description turned into a block or code strategy by
// the assistant, shown for checking and saved as a new strategy on request
// (never saved or backtested by itself); with a base strategy it makes a
// modified copy. Opened from the list, the editor, a method card, or an
// earlier conversation (its last generated strategy, without a new run).

import { Suspense, lazy, useEffect, useRef, useState } from "react";
import { create } from "zustand";
import { NOT_READY_TEXT, useAiReady } from "@/ai/config";
import { CostHint, ReadinessLink } from "@/ai/controls";
import { useConversation } from "@/ai/conversations";
import { useThread } from "@/ai/threads";
import { aiFailureText, failureReadiness, newestResult } from "@/lib/aiResult";
import { useWrite } from "@/lib/write";
import { label } from "@/format/labels";
import { useSettings } from "@/stores/settings";
import { openStrategy } from "@/stores/strategy";
import { ReasonTip, RunningLine } from "@/widgets/aiRun";
import { Segmented } from "@/widgets/inputs";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Textarea } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { type GenResult, DESCRIPTION_LIMIT, canGenerate, genSettings, hintLines, readGenResult, saveName } from "./aiGen";
import { createStrategy, validateStrategy } from "./api";
import { BlockEditor } from "./BlockEditor";
import { type ValidationResult, normaliseDefinition } from "./logic";

const CodeViewer = lazy(() => import("./CodeEditor").then((m) => ({ default: m.CodeViewer })));

export const GEN_KEY = "strategy.gen";

export interface GenBase {
  id: string;
  name: string;
  mode: "blocks" | "code";
}

interface GenDialogState {
  open: boolean;
  base: GenBase | null;
  prefill: string;
  conversationId: string | null;
  show: (o: { base?: GenBase | null; prefill?: string; conversationId?: string | null }) => void;
  close: () => void;
}

/** Whether the dialog is open and what it was opened with. */
export const useGenDialog = create<GenDialogState>()((set) => ({
  open: false,
  base: null,
  prefill: "",
  conversationId: null,
  show: (o) => set({ open: true, base: o.base ?? null, prefill: o.prefill ?? "", conversationId: o.conversationId ?? null }),
  close: () => set({ open: false }),
}));

function RuleSummary({ result }: { result: GenResult }) {
  const [answer, setAnswer] = useState<ValidationResult | null>(null);
  const [expanded, setExpanded] = useState(false);
  // One validate call per result; a newer result aborts the older call.
  useEffect(() => {
    const ctl = new AbortController();
    setAnswer(null);
    validateStrategy({ mode: "blocks", definition: result.definition }, ctl.signal)
      .then(setAnswer)
      .catch(() => undefined);
    return () => ctl.abort();
  }, [result]);
  return (
    <div className="space-y-1">
      <div className="font-semibold">规则摘要</div>
      {!answer ? (
        <div className="text-fg-muted">读取中…</div>
      ) : answer.errors.length ? (
        answer.errors.map((e, i) => (
          <div key={i} className="text-danger">
            {e.message}
          </div>
        ))
      ) : (
        answer.description.map((d, i) => <div key={i}>{d}</div>)
      )}
      <Button variant="ghost" size="xs" onClick={() => setExpanded(!expanded)}>
        {expanded ? "收起积木" : "展开积木"}
      </Button>
      {expanded && (
        <div className="pointer-events-none max-h-[55vh] overflow-y-auto" data-testid="gen-blocks">
          <BlockEditor definition={normaliseDefinition(result.definition)} onChange={() => {}} issues={[]} readOnly market="cn" />
        </div>
      )}
    </div>
  );
}

function ResultView({ result, fromBase, onRegenerate, onDiscard }: { result: GenResult; fromBase: boolean; onRegenerate: () => void; onDiscard: () => void }) {
  const [apply, setApply] = useState(true);
  const appSettings = useSettings();
  const hints = hintLines(result.settingsHint);
  const save = useWrite(async () => {
    try {
      const name = saveName(result.name, fromBase);
      const settings = genSettings(result.settingsHint, apply, appSettings.data?.["backtest.defaults"]);
      const s = await createStrategy({
        name,
        mode: result.mode,
        ...(result.mode === "blocks" ? { definition: result.definition } : { code: result.code ?? "" }),
        ...(settings ? { settings } : {}),
      });
      useGenDialog.getState().close();
      await openStrategy(String(s.id), s.name, "edit");
    } catch {
      // The create call has already toasted its failure.
    }
  });
  return (
    <div className="space-y-2 border-t pt-2 text-xs" data-testid="gen-result">
      <div>名称：{result.name}</div>
      <div>方式：{label("strategyMode", result.mode)}</div>
      {result.unsupported.length > 0 && <div className="rounded border border-warn bg-warn/10 p-2 text-warn">无法实现：{result.unsupported.join("；")}</div>}
      {result.mode === "blocks" ? (
        <RuleSummary result={result} />
      ) : (
        <Suspense fallback={<Skeleton className="h-[260px] w-full" />}>
          <CodeViewer code={result.code ?? ""} height="260px" />
        </Suspense>
      )}
      {result.explanation.length > 0 && (
        <div>
          <div className="font-semibold">对应关系</div>
          {result.explanation.map((t, i) => (
            <div key={i}>· {t}</div>
          ))}
        </div>
      )}
      {result.assumptions.length > 0 && (
        <div>
          <div className="font-semibold">假设</div>
          {result.assumptions.map((t, i) => (
            <div key={i}>· {t}</div>
          ))}
        </div>
      )}
      {result.warnings.map((w, i) => (
        <div key={i} className="text-warn">
          {w.line !== null ? `第 ${w.line} 行：` : ""}
          {w.message}
        </div>
      ))}
      {hints.length > 0 && (
        <div className="space-y-1">
          <div>建议的回测设置：{hints.join("；")}</div>
          <label className="flex items-center gap-1.5">
            <Checkbox checked={apply} onCheckedChange={(v) => setApply(v === true)} />
            应用到回测设置
          </label>
        </div>
      )}
      <div className="flex gap-2">
        <Button size="sm" disabled={save.pending} onClick={() => void save()}>
          保存为策略
        </Button>
        <Button size="sm" variant="outline" onClick={onRegenerate}>
          重新生成
        </Button>
        <Button size="sm" variant="ghost" onClick={onDiscard}>
          放弃
        </Button>
      </div>
    </div>
  );
}

function GenBody() {
  const { base, prefill, conversationId } = useGenDialog();
  const [text, setText] = useState(prefill);
  const [mode, setMode] = useState<"blocks" | "code">(base?.mode ?? "blocks");
  const [useBase, setUseBase] = useState(true);
  const [shown, setShown] = useState<{ result: GenResult; fromBase: boolean } | null>(null);
  const fromBaseRef = useRef(false);
  const thread = useThread(GEN_KEY);
  const { ready, reason } = useAiReady();

  const generate = () => {
    if (thread.running || !canGenerate(ready, text)) return;
    setShown(null);
    fromBaseRef.current = !!base && useBase;
    void thread.start("strategy_gen", { description: text.trim(), mode, base_strategy_id: fromBaseRef.current && base ? Number(base.id) : null });
  };

  // A new generated strategy is taken once.
  useEffect(() => {
    if (!thread.result || thread.resultConsumed || thread.result.kind !== "strategy") return;
    const taken = thread.consumeResult();
    const r = taken ? readGenResult(taken.data) : null;
    if (r) setShown({ result: r, fromBase: fromBaseRef.current });
  }, [thread]);

  // Opened for an earlier conversation: its last generated strategy, once, without a new run.
  const conversation = useConversation(conversationId);
  const loaded = useRef(false);
  useEffect(() => {
    if (!conversationId || loaded.current || !conversation.data) return;
    loaded.current = true;
    const r = readGenResult(newestResult(conversation.data.messages, "strategy"));
    if (r) setShown({ result: r, fromBase: false });
  }, [conversationId, conversation.data]);

  const failed = !thread.running && thread.last?.runStatus === "error" ? thread.last.error : null;
  const tip = !ready && reason ? NOT_READY_TEXT[reason] : undefined;
  return (
    <div className="space-y-2 text-[13px]" data-testid="strategy-gen">
      <Textarea
        rows={6}
        aria-label="策略描述"
        value={text}
        placeholder="描述你的策略，例如：20 日新高突破时入场，跌破 10 日低点离场，最多持有 5 只"
        onChange={(e) => setText(e.target.value)}
      />
      <div className="flex flex-wrap items-center gap-2 text-xs">
        方式
        <Segmented
          size="xs"
          ariaLabel="方式"
          value={mode}
          options={[
            { value: "blocks", label: "积木优先" },
            { value: "code", label: "代码" },
          ]}
          onChange={setMode}
        />
        {base && (
          <label className="flex items-center gap-1.5">
            <Checkbox checked={useBase} onCheckedChange={(v) => setUseBase(v === true)} />
            基于当前策略修改
          </label>
        )}
        <span className="flex-1" />
        <span className={text.length > DESCRIPTION_LIMIT ? "num text-danger" : "num text-fg-muted"} data-testid="gen-count">
          {text.length}/{DESCRIPTION_LIMIT}
        </span>
        {thread.running ? (
          <Button size="sm" variant="outline" onClick={() => void thread.abort()}>
            停止
          </Button>
        ) : (
          <>
            <ReasonTip text={tip} focusable={!!tip}>
              <Button size="sm" disabled={!canGenerate(ready, text)} onClick={generate}>
                生成 <CostHint task="strategy_gen" mode={mode} />
              </Button>
            </ReasonTip>
            {!ready && <ReadinessLink reason={reason} />}
          </>
        )}
      </div>
      {thread.running && <RunningLine status={thread.run?.status} fallback="正在生成…" />}
      {failed && (
        <div role="alert" className="rounded border border-danger bg-danger/10 p-2 text-xs text-danger">
          {aiFailureText(failed, {
            codes: ["DSL_INVALID", "CODE_INVALID"],
            text: (m) => `生成的策略没有通过校验：${m}。可以换一种说法再试，或者在编辑器里手动编写。`,
          })}
          <ReadinessLink reason={failureReadiness(failed.code)} />
        </div>
      )}
      {shown && <ResultView result={shown.result} fromBase={shown.fromBase} onRegenerate={generate} onDiscard={() => setShown(null)} />}
      <p className="text-xs text-fg-muted">不会自动保存或回测；保存后在编辑器里检查规则，再自己发起回测。</p>
    </div>
  );
}

export function StrategyGenDialog() {
  const { open, base, close } = useGenDialog();
  return (
    <Dialog open={open} onOpenChange={(o) => !o && close()}>
      <DialogContent className="max-h-[90vh] overflow-y-auto sm:max-w-3xl">
        <DialogHeader>
          <DialogTitle>{base ? `AI 修改 · ${base.name}` : "AI 生成策略"}</DialogTitle>
        </DialogHeader>
        {open && <GenBody />}
      </DialogContent>
    </Dialog>
  );
}
