// The editor's robustness view (防过拟合): starting a walk-forward or a
// parameter sensitivity run with the strategy's current backtest settings,
// and showing the runs of the chosen kind.

import { useMemo, useState, type ReactNode } from "react";
import { apiRequest } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { label } from "@/format";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { usePersisted } from "@/stores/storage";
import { type OptionBuilder, ChartFrame, LineChart, unitTicks, unitTip } from "@/widgets/charts";
import { BoundedNumberInput, RefusedNote, Segmented, useRefusedFields } from "@/widgets/inputs";
import { type Column, DataTable } from "@/widgets/DataTable";
import { errorText } from "@/widgets/describeError";
import { EmptyState, InfoTip, QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { ReasonTip } from "@/widgets/aiRun";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Input } from "@/widgets/ui/input";
import type { BacktestSettings } from "./logic";
import { type Run, isActive, useRunList, useSeries, useShownRun } from "./results";
import { RunFailure, RunProgress, RunSelect, Warnings, withShownRun } from "./Results";
import { type GridState, comboCount, formatMetric, gridOf, rangeValues, sensitivityReason } from "./resultsLogic";

type Kind = "walk_forward" | "sensitivity";
const OBJECTIVES = ["sharpe", "ann_ret", "calmar"] as const;

function ObjectiveSelect({ value, onChange, name }: { value: string; onChange: (v: string) => void; name: string }) {
  return (
    <label className="flex items-center gap-1 text-xs">
      {name}
      <select aria-label={name} className="h-7 rounded border bg-bg px-1" value={value} onChange={(e) => onChange(e.target.value)}>
        {OBJECTIVES.map((o) => (
          <option key={o} value={o}>
            {label("objective", o)}
          </option>
        ))}
      </select>
    </label>
  );
}

function RangeFill({ onFill }: { onFill: (text: string) => void }) {
  const [open, setOpen] = useState(false);
  const [v, setV] = useState({ a: 5, b: 20, s: 5 });
  const numbers = useRefusedFields();
  const values = numbers.blocked ? [] : rangeValues(v.a, v.b, v.s);
  if (!open)
    return (
      <Button variant="ghost" size="xs" onClick={() => setOpen(true)}>
        起 / 止 / 步长
      </Button>
    );
  const field = (k: "a" | "b" | "s", name: string) => (
    <BoundedNumberInput ariaLabel={name} className="h-6 w-14" min={k === "s" ? 0 : undefined} value={v[k]} onChange={(n) => setV({ ...v, [k]: n })} onError={numbers.reporter(k, name)} />
  );
  return (
    <span className="flex items-center gap-1 text-xs">
      起{field("a", "起")}止{field("b", "止")}步长{field("s", "步长")}
      <Button
        size="xs"
        disabled={values.length === 0}
        onClick={() => {
          onFill(values.join(", "));
          setOpen(false);
        }}
      >
        生成
      </Button>
      <RefusedNote fields={numbers} />
    </span>
  );
}

function GridRows({ params, state, onState, max }: { params: Record<string, number>; state: GridState; onState: (s: GridState) => void; max?: number }) {
  const names = Object.keys(params);
  const checked = names.filter((n) => state.on[n]).length;
  return (
    <div className="space-y-1">
      {names.map((n) => {
        const on = !!state.on[n];
        const blocked = !on && max !== undefined && checked >= max;
        const list = gridOf({ on: { [n]: true }, text: state.text }, [n]);
        const bad = on && !list;
        const d = params[n];
        return (
          <div key={n} className={cn("flex items-center gap-2 text-xs", blocked && "opacity-50")} data-param={n}>
            <Checkbox
              aria-label={n}
              checked={on}
              disabled={blocked}
              onCheckedChange={(c) => onState({ ...state, on: { ...state.on, [n]: c === true } })}
            />
            <span className="w-24 font-mono">{n}</span>
            <Input
              aria-label={`${n} 候选值`}
              aria-invalid={bad || undefined}
              className={cn("h-7 w-56", bad && "border-danger outline outline-1 outline-danger")}
              disabled={!on}
              placeholder={`例如 ${d}, ${d * 2}`}
              value={state.text[n] ?? ""}
              onChange={(e) => onState({ ...state, text: { ...state.text, [n]: e.target.value } })}
            />
            {on && <RangeFill onFill={(t) => onState({ ...state, text: { ...state.text, [n]: t } })} />}
            <span className="text-fg-muted">
              默认 {d}
              {on && list && ` · ${list[n].length} 个`}
            </span>
          </div>
        );
      })}
    </div>
  );
}

async function startRun(path: string, body: unknown): Promise<string> {
  const r = (await apiRequest<{ job_id: string; run_id: string }>("POST", path, { body })).data;
  invalidateKeys([["strategy", "backtests", "list"]]);
  return r.run_id;
}

function useStarter(onStarted: (id: string) => void) {
  const [error, setError] = useState<string | null>(null);
  const start = useWrite(async (path: string, body: unknown) => {
    setError(null);
    try {
      onStarted(await startRun(path, body));
    } catch (e) {
      setError(errorText(e));
    }
  });
  return { busy: start.pending, error, start };
}

interface FormProps {
  strategyId: string;
  settings: BacktestSettings;
  params: Record<string, number>;
  onStarted: (id: string) => void;
}

function WalkForwardForm({ strategyId, settings, params, onStarted }: FormProps) {
  const [t, setTrain] = useState(24);
  const [s, setTest] = useState(6);
  const [st, setStep] = useState<number | null>(null);
  const numbers = useRefusedFields();
  const [objective, setObjective] = useState("sharpe");
  const [grid, setGrid] = useState<GridState>({ on: {}, text: {} });
  const names = Object.keys(params);
  const g = gridOf(grid, names);
  const run = useStarter(onStarted);
  const disabled = numbers.blocked || !g || run.busy;
  const months = (name: string, field: ReactNode) => (
    <label className="flex items-center gap-1 text-xs">
      {name}
      {field}月
    </label>
  );
  return (
    <div className="space-y-2">
      <div className="flex flex-wrap gap-3">
        {months("训练窗口", <BoundedNumberInput ariaLabel="训练窗口" className="w-16" integer min={6} max={60} value={t} onChange={setTrain} onError={numbers.reporter("train", "训练窗口")} />)}
        {months("测试窗口", <BoundedNumberInput ariaLabel="测试窗口" className="w-16" integer min={1} max={24} value={s} onChange={setTest} onError={numbers.reporter("test", "测试窗口")} />)}
        {months(
          "前移步长",
          <BoundedNumberInput optional ariaLabel="前移步长" className="w-16" integer min={1} max={24} placeholder="同测试" value={st} onChange={setStep} onError={numbers.reporter("step", "前移步长")} />,
        )}
        <ObjectiveSelect name="优化目标" value={objective} onChange={setObjective} />
      </div>
      {names.length ? <GridRows params={params} state={grid} onState={setGrid} /> : <div className="text-xs text-fg-muted">这个策略没有可调参数，只做样本外切分。</div>}
      <div className="text-xs text-fg-muted">
        参数组合 {g && Object.keys(g).length ? comboCount(g) : 1} 个 · 组合数 × 窗口数不能超过 300，窗口数由回测区间决定；区间和其他设置用编辑视图右侧的回测设置。
      </div>
      <RefusedNote fields={numbers} />
      <Button
        size="sm"
        disabled={disabled}
        onClick={() =>
          void run.start("/backtests/walk-forward", {
            strategy_id: Number(strategyId),
            settings,
            wf: { train_months: t, test_months: s, step_months: st, grid: g ?? {}, objective },
          })
        }
      >
        开始滚动样本外
      </Button>
      {run.error && <div className="text-xs text-danger" data-testid="start-error">{run.error}</div>}
    </div>
  );
}

function SensitivityForm({ strategyId, settings, params, onStarted }: FormProps) {
  const [metric, setMetric] = useState("sharpe");
  const [grid, setGrid] = useState<GridState>({ on: {}, text: {} });
  const names = Object.keys(params);
  const g = gridOf(grid, names);
  const n = comboCount(g);
  const reason = sensitivityReason(names, grid);
  const run = useStarter(onStarted);
  return (
    <div className="space-y-2">
      <ObjectiveSelect name="指标" value={metric} onChange={setMetric} />
      <GridRows params={params} state={grid} onState={setGrid} max={2} />
      <div className={cn("text-xs text-fg-muted", n > 100 && "text-danger")}>组合 {n} 个（最多 100）</div>
      <div className="flex items-center gap-2">
        <ReasonTip text={reason ?? undefined} focusable={!!reason}>
          <Button
            size="sm"
            disabled={!!reason || !g || run.busy}
            onClick={() => void run.start("/backtests/sensitivity", { strategy_id: Number(strategyId), settings, grid: { grid: g ?? {}, metric } })}
          >
            开始参数敏感度
          </Button>
        </ReasonTip>
        {reason && <span className="text-xs text-fg-muted">{reason}</span>}
      </div>
      {run.error && <div className="text-xs text-danger" data-testid="start-error">{run.error}</div>}
    </div>
  );
}

interface WfWindow {
  train: [string, string];
  test: [string, string];
  best_params: Record<string, number> | null;
  train_objective: number | null;
  test_objective: number | null;
  train_ann_ret_pct: number | null;
  test_ret_pct: number | null;
}

const two = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(2) : "—");
const pairs = (p: Record<string, unknown> | null | undefined) =>
  p && Object.keys(p).length ? Object.entries(p).map(([k, v]) => `${k}=${v}`).join("、") : "—";

function WalkForwardResult({ run }: { run: Run }) {
  const m = (run.metrics ?? {}) as { windows?: WfWindow[]; oos?: Record<string, number | null>; efficiency?: number | null };
  const windows = m.windows ?? [];
  const series = useSeries(run.id, true);
  const eff = m.efficiency ?? null;
  const objectives = useMemo<OptionBuilder>(
    () => (t) => ({
      tooltip: { trigger: "axis", ...unitTip("number") },
      legend: { top: 0, textStyle: { color: t.fgMuted } },
      grid: { left: 48, right: 8, top: 28, bottom: 24 },
      xAxis: { type: "category", data: windows.map((w) => w.test[0].slice(0, 7)) },
      yAxis: { type: "value", splitLine: { lineStyle: { color: t.border } }, axisLabel: { formatter: unitTicks("number") } },
      series: [
        { name: "训练期", type: "bar", data: windows.map((w) => w.train_objective), itemStyle: { color: t.fgMuted } },
        { name: "测试期", type: "bar", data: windows.map((w) => w.test_objective), itemStyle: { color: t.brand } },
      ],
    }),
    [windows],
  );
  const cols: Column<WfWindow>[] = [
    { id: "tr", header: "训练期", cell: (w) => `${w.train[0]} – ${w.train[1]}` },
    { id: "te", header: "测试期", cell: (w) => `${w.test[0]} – ${w.test[1]}` },
    { id: "p", header: "选出的参数", cell: (w) => <span className="font-mono">{pairs(w.best_params)}</span> },
    { id: "to", header: "训练期目标", align: "right", value: (w) => w.train_objective, cell: (w) => two(w.train_objective) },
    { id: "so", header: "测试期目标", align: "right", value: (w) => w.test_objective, cell: (w) => two(w.test_objective) },
    { id: "ta", header: "训练期年化", align: "right", value: (w) => w.train_ann_ret_pct, cell: (w) => formatMetric("ann_ret_pct", w.train_ann_ret_pct) },
    { id: "tt", header: "测试期收益", align: "right", value: (w) => w.test_ret_pct, cell: (w) => formatMetric("total_ret_pct", w.test_ret_pct) },
  ];
  return (
    <div className="space-y-3" data-testid="wf-result">
      <div className="grid grid-cols-4 gap-2 2xl:grid-cols-7">
        {Object.entries(m.oos ?? {}).map(([k, v]) => (
          <div key={k} className="rounded border p-2">
            <div className="text-xs text-fg-muted">样本外{label("btMetric", k)}</div>
            <div className="num font-semibold">{formatMetric(k, v)}</div>
          </div>
        ))}
        <div className="rounded border p-2">
          <div className="flex items-center gap-1 text-xs text-fg-muted">
            效率
            <InfoTip text="样本外年化收益 ÷ 训练期平均年化收益。越接近 1 说明参数在新数据上表现越稳定；低于 0.5 要警惕过拟合。" />
          </div>
          <div className={cn("num font-semibold", eff !== null && eff < 0.5 && "text-warn")} data-testid="wf-efficiency">
            {two(eff)}
          </div>
        </div>
      </div>
      <SectionCard title="每个窗口的目标值（训练期 vs 测试期）">
        <ChartFrame height={220} option={objectives} />
      </SectionCard>
      <SectionCard title="窗口">
        <DataTable tableId="wf-windows" columns={cols} rows={windows} rowKey={(w) => w.test[0]} />
      </SectionCard>
      <SectionCard title="拼接后的样本外净值">
        <QueryView
          query={series}
          render={(s) => (
            <LineChart
              height={220}
              categories={s.dates}
              series={[
                { name: "样本外净值", values: s.equity },
                { name: "基准", values: s.benchmark },
              ]}
            />
          )}
        />
      </SectionCard>
    </div>
  );
}

interface Sens {
  params?: string[];
  x?: number[];
  y?: number[];
  values?: Array<number | null | Array<number | null>>;
  best?: Record<string, number> & { value?: number | null };
  stability_ratio?: number | null;
  isolated_peak?: boolean;
  metric?: string;
  objective?: string;
}

function heatOption(m: Sens, metricLabel: string): OptionBuilder {
  const [xn, yn] = m.params ?? [];
  const x = m.x ?? [];
  const y = m.y ?? [];
  const cells: Array<[number, number, number | null]> = [];
  (m.values ?? []).forEach((row, i) => (Array.isArray(row) ? row : []).forEach((v, j) => cells.push([i, j, v])));
  const nums = cells.map((c) => c[2]).filter((v): v is number => v !== null);
  const lo = Math.min(0, ...nums);
  const hi = Math.max(0.0001, ...nums);
  const bi = m.best ? x.indexOf(m.best[xn]) : -1;
  const bj = m.best ? y.indexOf(m.best[yn]) : -1;
  return (t) => ({
    tooltip: {
      formatter: (p: { data: { value: [number, number, number | null] } }) =>
        `${xn} = ${x[p.data.value[0]]}，${yn} = ${y[p.data.value[1]]}<br/>${metricLabel}：${two(p.data.value[2])}`,
    },
    grid: { left: 56, right: 8, top: 8, bottom: 40 },
    xAxis: { type: "category", name: xn, nameLocation: "middle", nameGap: 24, data: x.map(String) },
    yAxis: { type: "category", name: yn, data: y.map(String) },
    visualMap: { show: false, min: lo, max: hi, dimension: 2, inRange: { color: [t.heatSeqLo, t.heatSeqHi] } },
    series: [
      {
        type: "heatmap",
        data: cells.map((c) => {
          const best = c[0] === bi && c[1] === bj;
          return {
            value: c,
            itemStyle: { borderWidth: best ? 3 : 1, borderColor: best ? t.fg : t.bg },
            label: { fontWeight: best ? "bold" : "normal" },
          };
        }),
        label: { show: true, fontSize: 10, formatter: (p: { data: { value: [number, number, number | null] } }) => two(p.data.value[2]) },
      },
    ],
  });
}

function SensitivityResult({ run }: { run: Run }) {
  const m = (run.metrics ?? {}) as Sens;
  const metricLabel = label("objective", m.metric ?? m.objective ?? "sharpe");
  const two2 = (m.params ?? []).length === 2;
  const best = m.best ?? {};
  const bestPairs = pairs(Object.fromEntries(Object.entries(best).filter(([k]) => k !== "value")));
  return (
    <div className="space-y-3" data-testid="sens-result">
      {m.isolated_peak && <Warnings warnings={["最优参数是孤立的高点，附近的参数表现差很多，可能只是巧合"]} />}
      <SectionCard title={`参数敏感度（${metricLabel}）`}>
        {two2 ? (
          <div data-testid="sens-heatmap">
            <ChartFrame height={Math.max(160, 60 + 28 * (m.y ?? []).length)} option={heatOption(m, metricLabel)} />
          </div>
        ) : (
          <div data-testid="sens-line">
            <SensitivityLine m={m} />
          </div>
        )}
        <div className="mt-2 flex items-center gap-1 text-xs">
          最优参数 {bestPairs}（{metricLabel} {two(best.value)}）· 稳定比例{" "}
          {typeof m.stability_ratio === "number" ? `${Math.round(m.stability_ratio * 100)}%` : "—"}
          <InfoTip text="指标达到最优值 80% 以上的组合所占比例，越高说明对参数越不敏感。" />
        </div>
      </SectionCard>
    </div>
  );
}

function SensitivityLine({ m }: { m: Sens }) {
  const x = m.x ?? [];
  const values = (m.values ?? []).map((v) => (Array.isArray(v) ? null : v));
  const bestX = m.best && m.params?.[0] !== undefined ? m.best[m.params[0]] : undefined;
  const option: OptionBuilder = (t) => ({
    tooltip: { trigger: "axis", ...unitTip("number") },
    grid: { left: 48, right: 8, top: 8, bottom: 24 },
    xAxis: { type: "category", data: x.map(String) },
    yAxis: { type: "value", scale: true, axisLabel: { formatter: unitTicks("number") } },
    series: [
      {
        type: "line",
        data: values.map((v, i) => ({ value: v, symbolSize: x[i] === bestX ? 12 : 5 })),
        lineStyle: { color: t.brand },
        itemStyle: { color: t.brand },
      },
    ],
  });
  return <ChartFrame height={220} option={option} />;
}

function RunResult({ run, kind }: { run: Run; kind: Kind }) {
  const title = kind === "walk_forward" ? "滚动样本外" : "参数敏感度";
  if (isActive(run.status)) return <RunProgress run={run} title={title} />;
  if (run.status !== "succeeded") return <RunFailure run={run} cancelledText="已取消" failedText="运行失败" />;
  return (
    <div className="space-y-3">
      <Warnings warnings={run.warnings ?? []} />
      {kind === "walk_forward" ? <WalkForwardResult run={run} /> : <SensitivityResult run={run} />}
    </div>
  );
}

export function RobustnessView({ strategyId, settings, params }: { strategyId: string; settings: BacktestSettings; params: Record<string, number> }) {
  const [kind, setKind] = usePersisted<Kind>("strategy.overfit.kind", "walk_forward");
  const [chosen, setChosen] = useState<string | null>(null);
  const runs = useRunList(strategyId, kind);
  const shown = chosen ?? runs.data?.[0]?.id ?? null;
  const run = useShownRun(shown);
  const form = { strategyId, settings, params, onStarted: setChosen };
  return (
    <div className="space-y-3 p-3" data-testid="robustness-view" data-kind={kind}>
      <Segmented
        value={kind}
        onChange={(k) => {
          setKind(k);
          setChosen(null);
        }}
        options={[
          { value: "walk_forward", label: "滚动样本外" },
          { value: "sensitivity", label: "参数敏感度" },
        ]}
      />
      <RiskNotice kind="backtest" />
      <SectionCard title={kind === "walk_forward" ? "新的滚动样本外" : "新的参数敏感度"}>
        {kind === "walk_forward" ? <WalkForwardForm key="wf" {...form} /> : <SensitivityForm key="sens" {...form} />}
      </SectionCard>
      <div className="flex items-center gap-2 text-xs">
        做过的运行
        <RunSelect runs={withShownRun(runs.data ?? [], run.data)} value={shown} onChange={setChosen} placeholder="还没有" />
      </div>
      {!shown ? <EmptyState title="还没有运行过" /> : <QueryView query={run} render={(r) => <RunResult run={r} kind={kind} />} />}
    </div>
  );
}
