// AI 选股: the user describes the stocks wanted and/or ticks classic
// conditions; the assistant turns this into a screening document, shown as
// editable condition chips with its explanation, and run at once on local
// data. The document can be run again after edits, moved to the custom
// editor, or discussed further in the assistant.

import { useWriteMutation } from "@/lib/write";
import { useEffect, useRef, useState } from "react";
import { isApiError } from "@/api/errors";
import { NOT_READY_TEXT, useAiReady } from "@/ai/config";
import { CostHint, ReadinessLink } from "@/ai/controls";
import { useConversation } from "@/ai/conversations";
import { openConversation } from "@/ai/sidebar";
import { useThread } from "@/ai/threads";
import { aiFailureText, failureReadiness, newestResult } from "@/lib/aiResult";
import { cn } from "@/lib/utils";
import { useNavStore } from "@/stores/nav";
import { readStored, writeStored } from "@/stores/storage";
import { ReasonTip, RunningLine } from "@/widgets/aiRun";
import { RefusedFieldsScope, Segmented, useRefusedFields } from "@/widgets/inputs";
import { ErrorView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Textarea } from "@/widgets/ui/input";
import { Popover, PopoverContent, PopoverTrigger, Tip } from "@/widgets/ui/popover";
import {
  type ScreenAnswer,
  type ScreenMode,
  QUERY_LIMIT,
  applyFragment,
  canStart,
  chipText,
  classicGroups,
  fragmentDoc,
  presetTexts,
  pushHistory,
  readScreenAnswer,
  screenRunBody,
  topConditions,
  withConditions,
} from "./aiScreen";
import { runScreen, useFields, useSignalDefs } from "./api";
import { ScreenEditor } from "./editor/ScreenEditor";
import { type Market, type ScreenDoc, catalogueOf } from "./editor/logic";
import { useScreenHandover } from "./Presets";
import type { ScreenResult } from "./records";
import { ScreenResultsTable } from "./ResultsTable";

const RUN_KEY = "screener.ai";
const MARKET = "screener.ai.market";
const PRESETS = "screener.ai.presets";
const HISTORY = "screener.ai.history";

interface Current {
  answer: ScreenAnswer;
  doc: ScreenDoc;
  conversationId: string | null;
  edited: boolean;
}

function useStored<T>(key: string, fallback: T): [T, (v: T) => void] {
  const [value, setValue] = useState<T>(() => readStored<T>(key, 1, fallback));
  return [
    value,
    (v: T) => {
      setValue(v);
      writeStored(key, 1, v);
    },
  ];
}

function ClassicPicker({ market, ticked, onChange }: { market: Market; ticked: readonly string[]; onChange: (ids: string[]) => void }) {
  const shown = new Set(classicGroups(market).flatMap(([, list]) => list.map((c) => c.id)));
  const any = ticked.some((id) => shown.has(id));
  return (
    <div className="space-y-1.5" data-testid="classic-conditions">
      <div className="flex items-center gap-2 text-xs text-fg-muted">
        经典条件（可多选，和下面的描述一起交给 AI）
        {any && (
          <Button variant="ghost" size="xs" onClick={() => onChange([])}>
            清空
          </Button>
        )}
      </div>
      {classicGroups(market).map(([group, list]) => (
        <div key={group} className="flex flex-wrap items-center gap-1 text-xs">
          <span className="w-20 shrink-0 text-fg-muted">{group}</span>
          {list.map((c) => {
            const on = ticked.includes(c.id);
            return (
              <Tip key={c.id} text={c.text}>
                <Button
                  variant="outline"
                  size="xs"
                  aria-pressed={on}
                  className={cn(on && "border-brand text-brand")}
                  onClick={() => onChange(on ? ticked.filter((x) => x !== c.id) : [...ticked, c.id])}
                >
                  {c.label}
                </Button>
              </Tip>
            );
          })}
        </div>
      ))}
    </div>
  );
}

/** One chip's editor: the screen editor over a fragment of the document, with 取消 and 确定. */
function ChipEditor({ doc, node, onDone }: { doc: ScreenDoc; node: Record<string, unknown> | null; onDone: (fragment: ScreenDoc | null) => void }) {
  const [fragment, setFragment] = useState(() => fragmentDoc(doc, node));
  const numbers = useRefusedFields();
  return (
    <div className="space-y-2">
      <RefusedFieldsScope fields={numbers}>
        <ScreenEditor doc={fragment} onChange={setFragment} fragment />
      </RefusedFieldsScope>
      {numbers.reason && <div className="text-xs text-danger">{numbers.reason}</div>}
      <div className="flex justify-end gap-2">
        <Button variant="outline" size="xs" onClick={() => onDone(null)}>
          取消
        </Button>
        <Button size="xs" disabled={numbers.blocked} onClick={() => numbers.reasonNow() === null && onDone(fragment)}>
          确定
        </Button>
      </div>
    </div>
  );
}

function ConditionChips({ current, onChange }: { current: Current; onChange: (doc: ScreenDoc) => void }) {
  const fields = useFields();
  const defs = useSignalDefs();
  const [open, setOpen] = useState<number | "add" | null>(null);
  const market = current.doc.market;
  const cat = catalogueOf((fields.data?.data ?? []).filter((f) => !f.markets || f.markets.includes(market)));
  const names = new Map((defs.data?.data ?? []).map((d) => [d.id, d.name]));
  const list = topConditions(current.doc.where);
  const done = (index: number | null) => (fragment: ScreenDoc | null) => {
    setOpen(null);
    if (fragment) onChange(withConditions(current.doc, applyFragment(list, index, fragment)));
  };
  const editor = (index: number | null) => (
    <PopoverContent align="start" className="max-h-[70vh] w-[560px] overflow-y-auto p-3">
      <ChipEditor doc={current.doc} node={index === null ? null : list[index]} onDone={done(index)} />
    </PopoverContent>
  );
  return (
    <div className="flex flex-wrap items-center gap-1.5" data-testid="ai-chips">
      {list.map((node, i) => (
        <span key={i} className="inline-flex items-center rounded-full border bg-bg-sunken text-xs" data-testid="ai-chip">
          <Popover open={open === i} onOpenChange={(o) => setOpen(o ? i : null)}>
            <PopoverTrigger asChild>
              <button type="button" className="px-2 py-0.5 hover:text-brand">
                {chipText(node, cat, market, names)}
              </button>
            </PopoverTrigger>
            {open === i && editor(i)}
          </Popover>
          <button
            type="button"
            aria-label="删除条件"
            className="px-1.5 text-fg-muted hover:text-danger"
            onClick={() => onChange(withConditions(current.doc, list.filter((_, k) => k !== i)))}
          >
            ✕
          </button>
        </span>
      ))}
      <Popover open={open === "add"} onOpenChange={(o) => setOpen(o ? "add" : null)}>
        <PopoverTrigger asChild>
          <Button variant="outline" size="xs" className="rounded-full">
            添加条件
          </Button>
        </PopoverTrigger>
        {open === "add" && editor(null)}
      </Popover>
    </div>
  );
}

export function AiScreenPage() {
  const [storedMarket, saveMarket] = useStored<Market>(MARKET, "cn");
  const [shownMarket, setShownMarket] = useState<Market | null>(null);
  const market: Market = (shownMarket ?? storedMarket) === "us" ? "us" : "cn";
  const [ticked, saveTicked] = useStored<string[]>(PRESETS, []);
  const [history, saveHistory] = useStored<string[]>(HISTORY, []);
  const [text, setText] = useState("");
  const [current, setCurrent] = useState<Current | null>(null);
  const [result, setResult] = useState<ScreenResult | null>(null);
  const [serverErrors, setServerErrors] = useState<string[]>([]);
  const thread = useThread(RUN_KEY);
  const { ready, reason } = useAiReady();
  const navigate = useNavStore((s) => s.navigate);
  const linked = useNavStore((s) => (s.route.tab === "screener" ? (s.route.params?.conversationId ?? null) : null));

  const run = useWriteMutation({
    mutationFn: (doc: ScreenDoc) => runScreen(screenRunBody(doc)),
    onMutate: () => {
      setServerErrors([]);
      setResult(null);
    },
    onSuccess: (answer) => setResult(answer.data),
    onError: (e) => {
      if (isApiError(e) && e.code === "DSL_INVALID") {
        const list = (e.detail as { errors?: Array<{ message: string }> } | null)?.errors;
        setServerErrors(Array.isArray(list) && list.length ? list.map((x) => x.message) : [e.message]);
      }
    },
  });
  const runDoc = (doc: ScreenDoc) => {
    setCurrent((c) => (c ? { ...c, edited: false } : c));
    run.mutate(doc);
  };

  const load = (answer: ScreenAnswer, conversationId: string | null) => {
    setCurrent({ answer, doc: answer.dsl, conversationId, edited: false });
    setResult(null);
    run.reset();
    setServerErrors([]);
    run.mutate(answer.dsl);
  };
  const loadRef = useRef(load);
  loadRef.current = load;

  // A finished run's screening document is taken once and screened at once.
  useEffect(() => {
    if (!thread.result || thread.resultConsumed || thread.result.kind !== "screen") return;
    const taken = thread.consumeResult();
    const answer = taken ? readScreenAnswer(taken.data) : null;
    if (answer) loadRef.current(answer, (thread.run ?? thread.last)?.conversationId ?? thread.conversationId);
  }, [thread]);

  // A deep link to a conversation loads its newest screening document once, then leaves the route.
  const conversation = useConversation(linked);
  const linkedDone = useRef<string | null>(null);
  useEffect(() => {
    if (!linked || linkedDone.current === linked) return;
    if (conversation.isPending) return;
    linkedDone.current = linked;
    const answer = conversation.data ? readScreenAnswer(newestResult(conversation.data.messages, "screen")) : null;
    if (answer) {
      setShownMarket(answer.dsl.market);
      loadRef.current(answer, linked);
    }
    navigate({ tab: "screener", sub: "ai" }, { replace: true });
  }, [linked, conversation.isPending, conversation.data, navigate]);

  const tooLong = text.length > QUERY_LIMIT;
  const presetsNow = presetTexts(ticked, market);
  const start = (mode: ScreenMode) => {
    if (!canStart({ running: thread.running, ready, text, mode, ticked: presetsNow.length })) return;
    const query = text.trim();
    if (query) saveHistory(pushHistory(history, query));
    void thread.start("screener_nl", { query, market, mode, presets: presetsNow });
  };
  const tip = !ready && reason ? NOT_READY_TEXT[reason] : undefined;
  const failed = thread.last?.runStatus === "error" ? thread.last.error : null;
  const runError = run.error && !(isApiError(run.error) && run.error.code === "DSL_INVALID") ? run.error : null;
  const answer = current?.answer;

  return (
    <div className="space-y-3" data-testid="ai-screen">
      <SectionCard title="AI 选股">
        <div className="space-y-3">
          <Segmented
            size="xs"
            ariaLabel="市场"
            value={market}
            options={[
              { value: "cn", label: "A股" },
              { value: "us", label: "美股" },
            ]}
            onChange={(m) => {
              setShownMarket(null);
              saveMarket(m);
            }}
          />
          <ClassicPicker market={market} ticked={ticked} onChange={saveTicked} />
          <Textarea
            rows={2}
            aria-label="描述"
            value={text}
            placeholder="补充描述（可选），例如：电子行业、最近一个月涨得不多；不知道怎么写可以直接点“AI 自主推荐”"
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                start("describe");
              }
            }}
          />
          <div className="flex flex-wrap items-center gap-2 text-xs">
            {history.length > 0 && <span className="text-fg-muted">最近：</span>}
            {history.slice(0, 5).map((h, i) => (
              <Tip key={i} text={h}>
                <Button variant="ghost" size="xs" className="max-w-40 truncate" onClick={() => setText(h)}>
                  {h}
                </Button>
              </Tip>
            ))}
            <span className="flex-1" />
            <span className={cn("num", tooLong ? "text-danger" : "text-fg-muted")} data-testid="ai-query-count">
              {text.length}/{QUERY_LIMIT}
            </span>
            {thread.running ? (
              <Button size="sm" variant="outline" onClick={() => void thread.abort()}>
                停止
              </Button>
            ) : (
              <>
                <ReasonTip text={tip ?? "把当前的情绪温度、行业资金动向交给 AI，由它设计一组选股条件；勾选的条件和输入框里的话会作为偏好一起参考"} focusable={!!tip}>
                  <Button size="sm" variant="outline" disabled={!ready || tooLong} onClick={() => start("auto")}>
                    AI 自主推荐
                  </Button>
                </ReasonTip>
                <ReasonTip text={tip} focusable={!!tip}>
                  <Button
                    size="sm"
                    disabled={!canStart({ running: false, ready, text, mode: "describe", ticked: presetsNow.length })}
                    onClick={() => start("describe")}
                  >
                    选股 <CostHint task="screener_nl" mode="describe" />
                  </Button>
                </ReasonTip>
                {!ready && <ReadinessLink reason={reason} />}
              </>
            )}
          </div>
          {thread.running && <RunningLine status={thread.run?.status} fallback="正在理解你的描述…" testId="ai-screen-status" />}
          {!thread.running && failed && (
            <div role="alert" className="flex items-center gap-2 text-xs text-danger">
              {aiFailureText(failed, { codes: ["DSL_INVALID"], text: (m) => `没能把这句话转换成选股条件：${m}` })}
              <ReadinessLink reason={failureReadiness(failed.code)} />
            </div>
          )}
        </div>
      </SectionCard>

      {current && answer && (
        <SectionCard title="条件">
          <div className="space-y-2 text-xs">
            <ConditionChips current={current} onChange={(doc) => setCurrent({ ...current, doc, edited: true })} />
            <div className="flex flex-wrap items-center gap-2">
              <Button size="sm" variant={current.edited ? "default" : "outline"} disabled={run.isPending} onClick={() => runDoc(current.doc)}>
                {run.isPending ? "运行中…" : "重新运行"}
              </Button>
              <Button
                size="sm"
                variant="outline"
                onClick={() => {
                  useScreenHandover.getState().send(current.doc);
                  navigate({ tab: "screener", sub: "presets" });
                }}
              >
                在编辑器中打开
              </Button>
              {current.conversationId && (
                <Button size="sm" variant="outline" onClick={() => void openConversation(current.conversationId ?? "")}>
                  在 AI 助手中继续
                </Button>
              )}
            </div>
            {answer.explanation.length > 0 && <div>理解：{answer.explanation.join("；")}</div>}
            {answer.assumptions.length > 0 && <div>假设：{answer.assumptions.join("；")}</div>}
            {answer.unsupported.length > 0 && (
              <div className="rounded border border-warn bg-warn/10 p-2 text-warn">
                无法表达：
                <ul className="ml-4 list-disc">
                  {answer.unsupported.map((u, i) => (
                    <li key={i}>{u}</li>
                  ))}
                </ul>
              </div>
            )}
            {serverErrors.length > 0 && <div className="text-danger">{serverErrors.join("；")}</div>}
          </div>
          <div className="mt-3">
            {runError ? (
              <ErrorView error={runError} retry={() => runDoc(current.doc)} />
            ) : result ? (
              <ScreenResultsTable result={result} market={current.doc.market} />
            ) : null}
          </div>
          <p className="mt-2 text-xs text-fg-muted">条件由 AI 根据你的描述生成，可能与原意有出入，请检查上面的条件。选股结果只基于本地数据计算。</p>
        </SectionCard>
      )}
    </div>
  );
}
