// One open strategy: its draft (started from the server and any stored
// draft), header, views, validation bar, saving, starting a backtest and the
// one-way conversion to code.

import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { isApiError } from "@/api/errors";
import { captureSelection, useAiPageContext } from "@/ai/context";
import { useShortcuts } from "@/app/shortcuts";
import { useIndicatorCatalogue } from "@/chart/catalogue";
import { label } from "@/format/labels";
import { platformText } from "@/format/platform";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { useNavStore } from "@/stores/nav";
import { useSettings } from "@/stores/settings";
import { type StrategyDraft, draftsEqual, readStoredDraft, useStrategyDraftStore, useStrategyTabStore } from "@/stores/strategy";
import { confirmDialog } from "@/widgets/confirm";
import { RefusedFieldsScope, Segmented, useRefusedFields } from "@/widgets/inputs";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { Tip } from "@/widgets/ui/popover";
import { duplicateStrategy, patchStrategy, startBacktest, useStrategy, validateStrategy } from "./api";
import { BlockEditor } from "./BlockEditor";
import type { NumberRules, Obj } from "./blocks";
import type { CodeHandle } from "./CodeEditor";
import { useGenDialog } from "./StrategyGen";
import {
  type BacktestSettings,
  type EditorIssue,
  type Strategy,
  type ValidationResult,
  initialSettings,
  nameError,
  readCodeParams,
  serverDraft,
  startBlockReason,
  toEditorIssues,
} from "./logic";
import { paramBounds } from "./paramBounds";
import { BacktestSettingsForm } from "./SettingsForm";
import { ValidationBar } from "./ValidationBar";
import { ResultsView } from "./Results";
import { RobustnessView } from "./Robustness";
import { VersionList } from "./Versions";

const CodeEditor = lazy(() => import("./CodeEditor"));

type View = "edit" | "results" | "overfit" | "versions";
const VIEWS = [
  { value: "edit" as const, label: "编辑" },
  { value: "results" as const, label: "回测结果" },
  { value: "overfit" as const, label: "防过拟合" },
  { value: "versions" as const, label: "版本" },
];

export function NameField({ name, onName }: { name: string; onName: (n: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(name);
  const bad = nameError(text);
  if (!editing)
    return (
      <button
        type="button"
        className="max-w-64 truncate text-sm font-semibold hover:underline"
        aria-label="改名"
        onClick={() => {
          setText(name);
          setEditing(true);
        }}
      >
        {name}
      </button>
    );
  const problem = bad ? `名称应为 1–50 个字（现在 ${Array.from(text.trim()).length} 个）` : null;
  // Enter on a bad name keeps the field open with the reason; leaving it puts
  // the old name back and says why, so a name is never dropped in silence.
  const take = (leaving: boolean) => {
    if (!bad) {
      onName(text.trim());
      setEditing(false);
    } else if (leaving) {
      toast.error(`${problem}，名称没有改`);
      setEditing(false);
    }
  };
  return (
    <span className="relative inline-flex">
      <Input
        autoFocus
        aria-label="策略名称"
        aria-invalid={bad || undefined}
        aria-describedby={problem ? "strategy-name-error" : undefined}
        className={cn("h-7 w-64", bad && "border-danger")}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => take(true)}
        onKeyDown={(e) => {
          if (e.key === "Enter") take(false);
          if (e.key === "Escape") setEditing(false);
        }}
      />
      {problem && (
        <span id="strategy-name-error" role="alert" className="absolute top-full left-0 z-20 mt-0.5 rounded bg-bg-elevated px-1.5 py-0.5 text-xs whitespace-nowrap text-danger shadow">
          {problem}
        </span>
      )}
    </span>
  );
}

/** Outlines the element carrying the path, or the nearest ancestor path that has one. */
export function jumpToPath(path: string, root: ParentNode = document): boolean {
  let p = path;
  while (p) {
    const el = root.querySelector<HTMLElement>(`[data-path="${p.replace(/["\\]/g, "\\$&")}"]`);
    if (el) {
      el.scrollIntoView({ block: "center" });
      el.classList.add("outline", "outline-2", "outline-brand");
      setTimeout(() => el.classList.remove("outline", "outline-2", "outline-brand"), 1200);
      return true;
    }
    const cut = p.replace(/(\.[^.[\]]+|\[\d+\])$/, "");
    if (cut === p) break;
    p = cut;
  }
  return false;
}

function ConvertDialog({ open, onOpenChange, onConvert }: { open: boolean; onOpenChange: (o: boolean) => void; onConvert: (copy: boolean) => void }) {
  const [copy, setCopy] = useState(true);
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>转换为代码模式？</DialogTitle>
        </DialogHeader>
        <p className="text-[13px]">转换只能单向：转换后这个策略只能用代码编辑。</p>
        <label className="flex items-center gap-2 text-[13px]">
          <Checkbox checked={copy} onCheckedChange={(v) => setCopy(v === true)} />
          转换前先复制一份积木版本
        </label>
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={() => onOpenChange(false)}>
            取消
          </Button>
          <Button size="sm" onClick={() => onConvert(copy)}>
            转换
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function useDraftStart(id: string, strategy: Strategy | undefined): { recovered: boolean; dismiss: () => void } {
  const [recovered, setRecovered] = useState(false);
  const started = useRef(false);
  useEffect(() => {
    if (!strategy || started.current) return;
    started.current = true;
    const store = useStrategyDraftStore.getState();
    if (store.drafts[id]) return;
    const server = serverDraft(strategy);
    const stored = readStoredDraft(id);
    if (!stored || draftsEqual(stored, server)) {
      store.setDraft(id, server, false);
      return;
    }
    if (stored.baseUpdatedAt === strategy.updated_at) {
      store.setDraft(id, stored, true);
      setRecovered(true);
      return;
    }
    // Hold the server draft until the user decides, so nothing edits a draft that may be replaced.
    void confirmDialog({
      title: "这个策略在别处被修改过",
      description: "本地还有一份没保存的草稿。用草稿继续编辑，还是用已保存的版本？",
      confirmText: "用草稿",
    }).then((ok) => {
      if (ok) store.setDraft(id, { ...stored, baseUpdatedAt: strategy.updated_at }, true);
      else store.setDraft(id, server, false);
    });
  }, [id, strategy]);
  return { recovered, dismiss: () => setRecovered(false) };
}

export function StrategyEditor({ id }: { id: string }) {
  const query = useStrategy(id);
  const strategy = query.data;
  const navigate = useNavStore((s) => s.navigate);
  const viewParam = useNavStore((s) => s.route.params?.view);
  const view: View = (VIEWS.some((v) => v.value === viewParam) ? viewParam : "edit") as View;
  const draft = useStrategyDraftStore((s) => s.drafts[id] ?? null);
  const dirty = useStrategyDraftStore((s) => !!s.dirty[id]);
  const editedSettings = useStrategyDraftStore((s) => s.settings[id]);
  const appSettings = useSettings();
  const settings = useMemo(
    () => initialSettings(editedSettings, strategy?.settings, appSettings.data?.["backtest.defaults"]),
    [editedSettings, strategy?.settings, appSettings.data],
  );
  const { recovered, dismiss } = useDraftStart(id, strategy);
  const runParam = useNavStore((s) => s.route.params?.runId ?? null);
  // Chat messages sent from here carry the strategy and the run shown.
  useAiPageContext({ strategy_id: Number(id), run_id: view === "results" ? runParam : null, name: draft?.name ?? null });
  const [issues, setIssues] = useState<EditorIssue[]>([]);
  const [result, setResult] = useState<ValidationResult | null>(null);
  const [validating, setValidating] = useState(false);
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  // Number fields of the edit view holding text they refused: saving or
  // starting then would go ahead with the value the user replaced.
  const numbers = useRefusedFields();
  const [convertOpen, setConvertOpen] = useState(false);
  const codeRef = useRef<CodeHandle | null>(null);

  // A strategy deleted elsewhere closes its tab.
  useEffect(() => {
    if (isApiError(query.error) && query.error.code === "NOT_FOUND") {
      toast.error("策略不存在或已删除");
      useStrategyTabStore.getState().close(id);
      navigate({ tab: "strategy", sub: "home" }, { replace: true });
    }
  }, [query.error, id, navigate]);

  const edit = useCallback(
    (next: Partial<StrategyDraft>) => {
      const st = useStrategyDraftStore.getState();
      const cur = st.drafts[id];
      if (!cur || !strategy) return;
      const d = { ...cur, ...next };
      st.setDraft(id, d, !draftsEqual(d, serverDraft(strategy)));
      if (next.name) useStrategyTabStore.getState().touch(id, next.name);
    },
    [id, strategy],
  );
  const setSettings = useCallback((s: BacktestSettings) => useStrategyDraftStore.getState().setSettings(id, s as unknown as Record<string, unknown>), [id]);

  // Block validation, 500 ms after the last change of what it depends on.
  const defText = draft?.mode === "blocks" ? JSON.stringify(draft.definition) : null;
  useEffect(() => {
    if (defText === null) return;
    const ctl = new AbortController();
    const t = setTimeout(() => {
      setValidating(true);
      validateStrategy({ mode: "blocks", definition: JSON.parse(defText), rebalance: settings.rebalance, market: settings.market }, ctl.signal)
        .then((r) => {
          setResult(r);
          setIssues(toEditorIssues(r));
        })
        .catch(() => {
          // A failed call keeps the last result.
        })
        .finally(() => {
          if (!ctl.signal.aborted) setValidating(false);
        });
    }, 500);
    return () => {
      clearTimeout(t);
      ctl.abort();
    };
  }, [defText, settings.rebalance, settings.market]);

  const onCodeResult = useCallback((r: ValidationResult) => {
    setResult(r);
    setIssues(toEditorIssues(r));
  }, []);

  const issuesFromError = (e: unknown): boolean => {
    const errs = isApiError(e) ? e.detail?.errors : null;
    if (!Array.isArray(errs)) return false;
    setIssues(toEditorIssues({ errors: errs, warnings: [] }));
    return true;
  };

  const saveDraft = async (extra: { settings?: BacktestSettings } = {}, announce = true): Promise<boolean> => {
    const d = useStrategyDraftStore.getState().drafts[id];
    if (!d) return false;
    const refused = numbers.reasonNow();
    if (refused) {
      toast.error(refused);
      return false;
    }
    try {
      const body = d.mode === "blocks" ? { name: d.name, mode: d.mode, definition: d.definition } : { name: d.name, mode: d.mode, code: d.code };
      const s = await patchStrategy(id, { ...body, ...extra });
      useStrategyDraftStore.getState().setDraft(id, serverDraft(s), false);
      dismiss();
      if (announce) toast.success("已保存");
      return true;
    } catch (e) {
      if (!issuesFromError(e)) toast.error(e instanceof Error ? e.message : String(e));
      return false;
    }
  };
  const save = useWrite(() => saveDraft());

  useShortcuts({ code: "KeyS", inInputs: true, run: () => void (view === "edit" && save()) });

  const reason = numbers.reason ?? startBlockReason({ draft, issues, settings });
  const startRef = useRef<() => Promise<void>>(async () => {});
  const onStart = useCallback(() => void startRef.current(), []);
  const openConvert = useCallback(() => setConvertOpen(true), []);
  const jumpRef = useRef<(i: EditorIssue) => void>(() => {});
  const onJump = useCallback((i: EditorIssue) => jumpRef.current(i), []);
  const start = useWrite(async () => {
    if (reason || numbers.reasonNow()) return;
    setFieldErrors({});
    if (!(await saveDraft({ settings }, false))) return;
    try {
      const r = await startBacktest(id, settings);
      navigate({ tab: "strategy", sub: `s:${id}`, params: { view: "results", runId: r.run_id } }, { replace: true });
    } catch (e) {
      if (issuesFromError(e)) return;
      const field = isApiError(e) && typeof e.detail?.field === "string" ? e.detail.field : null;
      if (field) setFieldErrors({ [field.split(".").pop() ?? field]: (e as Error).message });
      else toast.error(e instanceof Error ? e.message : String(e));
    }
  });

  startRef.current = start;
  // The code editor mounts with the edit view; the cursor moves once it is there.
  const goLine = (line: number) => {
    navigate({ tab: "strategy", sub: `s:${id}`, params: { view: "edit" } }, { replace: true });
    setTimeout(() => codeRef.current?.jumpToLine(line), 50);
  };

  const jump = (i: EditorIssue) => {
    if (draft?.mode === "code" && i.line !== null) codeRef.current?.jumpToLine(i.line);
    else if (i.path) jumpToPath(i.path);
  };

  jumpRef.current = jump;
  const convert = useWrite(async (copy: boolean) => {
    setConvertOpen(false);
    if (!result?.code_preview) return;
    try {
      if (copy) await duplicateStrategy(id);
      const s = await patchStrategy(id, { mode: "code", code: result.code_preview, definition: null });
      useStrategyDraftStore.getState().setDraft(id, serverDraft(s), false);
      toast.success(copy ? "已转换为代码模式，积木版本另存了一份" : "已转换为代码模式");
    } catch (e) {
      toast.error(e instanceof Error ? e.message : String(e));
    }
  });

  // Compared by text, so a keystroke that leaves the parameters alone keeps the same object.
  const paramsText = JSON.stringify(
    !draft ? {} : draft.mode === "blocks" ? ((draft.definition as { params?: Record<string, number> }).params ?? {}) : readCodeParams(draft.code ?? ""),
  );
  const params = useMemo(() => JSON.parse(paramsText) as Record<string, number>, [paramsText]);
  // The settings' parameter fields keep the range of the places referencing each parameter.
  const catalogue = useIndicatorCatalogue();
  const boundsText = JSON.stringify(
    draft?.mode === "blocks"
      ? Object.fromEntries(Object.keys(params).map((n) => [n, paramBounds(draft.definition as Obj, n, (i) => catalogue.data?.get(i))]))
      : {},
  );
  const bounds = useMemo(() => JSON.parse(boundsText) as Record<string, NumberRules>, [boundsText]);

  if (!strategy || !draft)
    return (
      <div className="flex h-full flex-col gap-2 p-3" aria-busy="true">
        <div className="text-xs text-fg-muted">读取中…</div>
        <Skeleton className="h-8 w-full" />
        <Skeleton className="min-h-0 w-full flex-1" />
      </div>
    );

  const hasRank = draft.mode === "blocks" ? !!(draft.definition as { rank?: unknown }).rank : null;

  return (
    <div className="flex h-full flex-col" data-testid="strategy-editor" data-id={id}>
      <div className="flex h-11 shrink-0 items-center gap-2 border-b px-3">
        <NameField name={draft.name} onName={(name) => edit({ name })} />
        <span className="text-xs text-fg-muted">{label("strategyMode", draft.mode)}</span>
        <Segmented
          ariaLabel="视图"
          value={view}
          options={VIEWS}
          onChange={(v) => navigate({ tab: "strategy", sub: `s:${id}`, params: { view: v } }, { replace: true })}
        />
        <div className="ml-auto flex items-center gap-2">
          <Button
            variant="outline"
            size="sm"
            onMouseDown={captureSelection}
            onClick={() => useGenDialog.getState().show({ base: { id, name: draft.name, mode: draft.mode === "code" ? "code" : "blocks" } })}
          >
            AI 修改
          </Button>
          <Tip text={numbers.reason ?? undefined}>
            <span>
              <Button variant="outline" size="sm" disabled={!dirty || save.pending || start.pending || numbers.blocked} onClick={() => void save()}>
                保存 <span className="text-fg-subtle">{platformText("⌘S")}</span>
              </Button>
            </span>
          </Tip>
          <Tip text={reason ?? undefined}>
            <span>
              <Button size="sm" disabled={!!reason || start.pending} onClick={() => void start()} data-testid="start-backtest">
                回测 ▸
              </Button>
            </span>
          </Tip>
        </div>
      </div>
      {recovered && (
        <div className="flex items-center gap-2 bg-bg-sunken px-3 py-1 text-xs" data-testid="draft-recovered">
          已恢复上次没有保存的修改
          <Button
            variant="ghost"
            size="xs"
            onClick={() => {
              useStrategyDraftStore.getState().setDraft(id, serverDraft(strategy), false);
              dismiss();
            }}
          >
            放弃修改
          </Button>
        </div>
      )}
      {view === "edit" ? (
        <RefusedFieldsScope fields={numbers}>
          <div className="flex min-h-0 flex-1">
            <div className="min-w-0 flex-1 overflow-y-auto p-3">
              {draft.mode === "blocks" ? (
                <BlockEditor definition={draft.definition} onChange={(definition) => edit({ definition })} issues={issues} market={settings.market} />
              ) : (
                <Suspense fallback={<Skeleton className="h-[calc(100vh-230px)] min-h-80 w-full" />}>
                  <CodeEditor value={draft.code ?? ""} onChange={(code) => edit({ code })} onResult={onCodeResult} handle={codeRef} />
                </Suspense>
              )}
            </div>
            <SettingsColumn>
              <BacktestSettingsForm
                settings={settings}
                onChange={setSettings}
                params={params}
                bounds={bounds}
                hasRank={hasRank}
                fieldErrors={fieldErrors}
                onStart={onStart}
                startReason={reason}
                refused={numbers.reason}
                starting={start.pending}
              />
            </SettingsColumn>
          </div>
          <ValidationBar
            validating={validating}
            result={result}
            issues={issues}
            mode={draft.mode}
            refused={numbers.reason}
            onJump={onJump}
            onConvert={openConvert}
          />
          <ConvertDialog open={convertOpen} onOpenChange={setConvertOpen} onConvert={(c) => void convert(c)} />
        </RefusedFieldsScope>
      ) : (
        <div className="min-h-0 flex-1 overflow-y-auto">
          {view === "results" ? (
            <ResultsView strategyId={id} onLine={goLine} />
          ) : view === "overfit" ? (
            <RobustnessView strategyId={id} settings={settings} params={params} />
          ) : (
            <div className="p-3">
              <VersionList strategyId={id} />
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function SettingsColumn({ children }: { children: React.ReactNode }) {
  const [open, setOpen] = useState(true);
  if (!open)
    return (
      <div className="flex w-7 shrink-0 justify-center border-l pt-2">
        <Button variant="ghost" size="icon-xs" aria-label="展开回测设置" onClick={() => setOpen(true)}>
          ‹
        </Button>
      </div>
    );
  return (
    <div className="flex w-[340px] shrink-0 flex-col border-l">
      <div className="flex h-8 items-center justify-between px-3 text-xs font-semibold">
        回测设置
        <Button variant="ghost" size="icon-xs" aria-label="收起回测设置" onClick={() => setOpen(false)}>
          ›
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-3">{children}</div>
    </div>
  );
}

