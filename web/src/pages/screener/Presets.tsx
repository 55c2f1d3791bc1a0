// 策略选股: one row of tabs over the backend's preset screens, the user's
// saved strategies and the custom screen. A preset's document can be handed
// to the custom editor; the custom screen keeps a draft and the recent runs.

import { startTransition, useEffect, useRef, useState } from "react";
import { useWriteMutation } from "@/lib/write";
import { create } from "zustand";
import { isApiError } from "@/api/errors";
import { fmtNumber, fmtPrice } from "@/format";
import { cn } from "@/lib/utils";
import { useNavStore } from "@/stores/nav";
import { readStored, writeStored } from "@/stores/storage";
import { describeError } from "@/widgets/describeError";
import { EmptyState, ErrorView, QueryView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Input } from "@/widgets/ui/input";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, Tip } from "@/widgets/ui/popover";
import { Skeleton } from "@/widgets/ui/misc";
import { SymbolLink } from "@/widgets/symbol";
import { runScreen, useFields, usePresetResults, usePresets, useSignalDefs, useStrategies, useStrategyHits } from "./api";
import { ScreenEditor } from "./editor/ScreenEditor";
import { catalogueOf, DEFAULT_LIMIT, describeScreen, newDoc, type ScreenDoc, type ServerError } from "./editor/logic";
import { pushRecent, ranAtText, type RecentRun } from "./logic";
import type { PresetDef, ScreenResult } from "./records";
import { ScreenResultsTable } from "./ResultsTable";

interface HandoverState {
  pending: ScreenDoc | null;
  custom: boolean;
  send: (doc: ScreenDoc) => void;
  take: () => ScreenDoc | null;
  setCustom: (on: boolean) => void;
}

/** A document on its way to the custom editor, and whether the custom tab is shown; kept while the page is loaded. */
export const useScreenHandover = create<HandoverState>()((set, get) => ({
  pending: null,
  custom: false,
  send: (doc) => set({ pending: doc, custom: true }),
  take: () => {
    const doc = get().pending;
    if (doc) set({ pending: null });
    return doc;
  },
  setCustom: (on) => set({ custom: on }),
}));

const DRAFT = "screener.draft";
const RECENT = "screener.recentDsl";
const CHOICE = "screener.preset";

function DateChoice({ value, shown, onChange }: { value: string | null; shown: string | undefined; onChange: (d: string | null) => void }) {
  return (
    <span className="inline-flex items-center gap-1.5 text-xs">
      日期
      <Input type="date" aria-label="日期" className="h-7 w-36 text-xs" value={value ?? shown ?? ""} onChange={(e) => onChange(e.target.value || null)} />
      {value && (
        <Button variant="outline" size="sm" className="h-7 text-xs" onClick={() => onChange(null)}>
          最新
        </Button>
      )}
    </span>
  );
}

function PresetView({ preset }: { preset: PresetDef }) {
  const [date, setDate] = useState<string | null>(null);
  const q = usePresetResults(preset.id, date);
  return (
    <SectionCard
      title={preset.name}
      meta={q.data?.meta}
      actions={
        <>
          <DateChoice value={date} shown={q.data?.data.date} onChange={setDate} />
          <Button variant="outline" size="sm" className="h-7 text-xs" onClick={() => useScreenHandover.getState().send(preset.dsl as ScreenDoc)}>
            复制为自定义条件
          </Button>
        </>
      }
    >
      <p className="mb-2 text-xs text-fg-muted">{preset.description}</p>
      {preset.caveat && <div className="mb-2 border-l-2 border-warn bg-bg-sunken px-3 py-1.5 text-xs">局限性：{preset.caveat}</div>}
      <QueryView query={q} render={(a) => <ScreenResultsTable result={a.data} meta={a.meta} market={preset.market} />} />
    </SectionCard>
  );
}

function StrategyView({ id }: { id: string }) {
  const q = useStrategyHits(id);
  return (
    <QueryView
      query={q}
      render={({ data: h, meta }) => (
        <SectionCard
          title={h.name}
          meta={meta}
          actions={
            <Button variant="outline" size="sm" className="h-7 text-xs" onClick={() => useNavStore.getState().navigate({ tab: "strategy", sub: `s:${id}` })}>
              打开策略
            </Button>
          }
        >
          <p className="mb-2 text-xs" data-testid="strategy-hits-sentence">
            {h.date} 收盘后，{h.universe}里 {h.checked} 只股票中有 <strong className="text-brand">{h.total}</strong>{" "}
            只满足这个策略的入场条件 （股票池、参数、过滤条件用策略保存的回测设置；按策略的“排序”从高到低，没写排序时按 20 日平均成交额）。
          </p>
          {h.rows.length === 0 ? (
            <EmptyState title="今天没有满足入场条件的股票" />
          ) : (
            <>
              <table className="w-full text-xs">
                <thead className="text-fg-muted">
                  <tr>
                    <th className="w-10 py-1 text-left font-normal">#</th>
                    <th className="text-left font-normal">股票</th>
                    <th className="text-right font-normal">收盘价</th>
                    <th className="text-right font-normal">排序值</th>
                  </tr>
                </thead>
                <tbody>
                  {h.rows.map((r, i) => (
                    <tr key={r.symbol} className="border-t">
                      <td className="num py-1">{i + 1}</td>
                      <td>
                        <SymbolLink symbol={r.symbol} name={r.name} />
                      </td>
                      <td className="num text-right">{fmtPrice(r.close)}</td>
                      <td className="num text-right text-fg-muted">{fmtNumber(r.rank, 2)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {h.total > h.rows.length && <div className="mt-1 text-xs text-fg-muted">只显示前 {h.rows.length} 只</div>}
            </>
          )}
        </SectionCard>
      )}
    />
  );
}

function RecentMenu({ list, onPick }: { list: RecentRun<ScreenDoc>[]; onPick: (doc: ScreenDoc) => void }) {
  if (!list.length) return null;
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="outline" size="sm" className="h-6 text-xs">
          最近运行
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="start" className="max-w-md">
        {list.map((r, i) => (
          <DropdownMenuItem key={i} onSelect={() => onPick(r.dsl)}>
            <span className="flex-1 truncate">{r.title}</span>
            <span className="num text-fg-muted">{ranAtText(r.ranAt)}</span>
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

interface DslError {
  path: string;
  message: string;
}

function CustomScreen() {
  const [doc, setDoc] = useState<ScreenDoc>(() => useScreenHandover.getState().take() ?? readStored<ScreenDoc | null>(DRAFT, 1, null) ?? newDoc("cn"));
  const [universe, setUniverse] = useState(() => (doc.market === "us" ? "sp500" : "all"));
  const [errors, setErrors] = useState<ServerError[]>([]);
  const [recent, setRecent] = useState<RecentRun<ScreenDoc>[]>(() => readStored<RecentRun<ScreenDoc>[]>(RECENT, 1, []));
  const [result, setResult] = useState<ScreenResult | null>(null);
  const fields = useFields();
  const defs = useSignalDefs();
  const pending = useScreenHandover((s) => s.pending);

  useEffect(() => {
    if (!pending) return;
    const next = useScreenHandover.getState().take();
    if (next) {
      setDoc(next);
      setUniverse(next.market === "us" ? "sp500" : "all");
      setErrors([]);
    }
  }, [pending]);

  // The draft is written a second after the last change.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const t = setTimeout(() => writeStored(DRAFT, 1, doc), 1000);
    return () => clearTimeout(t);
  }, [doc]);

  const run = useWriteMutation({
    mutationFn: (d: ScreenDoc) => runScreen({ dsl: d, universe, date: null, limit: d.limit ?? DEFAULT_LIMIT }),
    onMutate: () => setErrors([]),
    onSuccess: (answer, d) => {
      // Thousands of rows are drawn in a transition: the work before their
      // frame gives way to the frames in between, and the button's state
      // changes at once.
      startTransition(() => setResult(answer.data));
      const cat = catalogueOf(fields.data?.data);
      const names = new Map((defs.data?.data ?? []).map((x) => [x.id, x.name]));
      setRecent((list) => {
        const next = pushRecent(list, { dsl: d, ranAt: new Date().toISOString(), title: describeScreen(d, cat, names) });
        writeStored(RECENT, 1, next);
        return next;
      });
    },
    onError: (e) => {
      if (isApiError(e) && e.code === "DSL_INVALID") {
        const list = (e.detail as { errors?: DslError[] } | null)?.errors;
        setErrors(Array.isArray(list) && list.length ? list : [{ path: "", message: e.message }]);
      }
    },
  });
  const runError = run.error && !(isApiError(run.error) && run.error.code === "DSL_INVALID") ? run.error : null;

  return (
    <div className="space-y-3">
      <SectionCard title="自定义条件">
        <ScreenEditor
          doc={doc}
          onChange={setDoc}
          serverErrors={errors}
          onRun={() => run.mutate(doc)}
          running={run.isPending}
          universe={universe}
          onUniverse={setUniverse}
          toolbar={
            <RecentMenu
              list={recent}
              onPick={(d) => {
                setDoc(d);
                setErrors([]);
              }}
            />
          }
        />
      </SectionCard>
      {runError ? (
        describeError(runError).kind === "not_ready" ? (
          <EmptyState title="本地数据还在准备中" description="每日特征表算好后才能选股" />
        ) : (
          <ErrorView error={runError} retry={() => run.mutate(doc)} />
        )
      ) : (
        result && (
          <SectionCard>
            <ScreenResultsTable result={result} market={doc.market} />
          </SectionCard>
        )
      )}
    </div>
  );
}

const TAB = "h-7 rounded-md border px-2.5 text-xs hover:bg-bg-hover";

export function PresetsPage() {
  const presets = usePresets();
  const strategies = useStrategies();
  const custom = useScreenHandover((s) => s.custom);
  const [choice, setChoice] = useState<string | null>(() => readStored<string | null>(CHOICE, 1, null));
  const choose = (c: string) => {
    setChoice(c);
    writeStored(CHOICE, 1, c);
    useScreenHandover.getState().setCustom(false);
  };
  return (
    <QueryView
      query={presets}
      skeleton={<Skeleton className="h-40 w-full" />}
      isEmpty={(a) => a.data.length === 0}
      empty={<EmptyState title="暂无预设策略" />}
      render={({ data: list }) => {
        const strategyId = choice?.startsWith("s:") ? choice.slice(2) : null;
        const preset = strategyId ? null : (list.find((p) => p.id === choice) ?? list[0]);
        const active = custom ? "custom" : strategyId ? `s:${strategyId}` : preset?.id;
        return (
          <div className="space-y-3">
            <div className="flex flex-wrap items-center gap-1.5" role="tablist" aria-label="选股方式">
              {list.map((p) => (
                <button key={p.id} type="button" role="tab" aria-selected={active === p.id} className={cn(TAB, active === p.id && "border-brand text-brand")} onClick={() => choose(p.id)}>
                  {p.name}
                </button>
              ))}
              {(strategies.data?.data ?? []).length > 0 && <span className="w-3" />}
              {(strategies.data?.data ?? []).map((s) => (
                <Tip key={s.id} text="我保存的策略：看最近一个交易日满足入场条件的股票">
                  <button
                    type="button"
                    role="tab"
                    aria-selected={active === `s:${s.id}`}
                    className={cn(TAB, "border-dashed", active === `s:${s.id}` && "border-brand text-brand")}
                    onClick={() => choose(`s:${s.id}`)}
                  >
                    {s.name}
                  </button>
                </Tip>
              ))}
              <span className="w-3" />
              <button type="button" role="tab" aria-selected={custom} className={cn(TAB, custom && "border-brand text-brand")} onClick={() => useScreenHandover.getState().setCustom(true)}>
                自定义条件
              </button>
            </div>
            {custom ? <CustomScreen /> : strategyId ? <StrategyView key={strategyId} id={strategyId} /> : preset && <PresetView key={preset.id} preset={preset} />}
          </div>
        );
      }}
    />
  );
}
