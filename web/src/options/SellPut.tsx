// The screener's Sell Put page: a screen of puts to sell over the watchlist
// and the pool, the pool itself and the wheel ledger. A chunk of its own.
// Nothing is asked for before the first "筛选": the edited parameters are
// saved as they change, the screen follows only the copy applied last.

import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { toast } from "sonner";
import { AiTaskButton } from "@/ai/controls";
import { apiRequest, queryGet } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { useJob } from "@/api/queries";
import { queryKeys } from "@/api/keys";
import { codeOf, DASH, fmtDateTime, fmtInt, fmtNumber, fmtPrice, label, shortDate } from "@/format";
import type { components } from "@/lib/api-types";
import { useWriteMutation } from "@/lib/write";
import { useNavStore } from "@/stores/nav";
import { readStored, writeStored } from "@/stores/storage";
import { DataTable, type Column } from "@/widgets/DataTable";
import { BoundedNumberInput, Segmented, useRefusedFields } from "@/widgets/inputs";
import { EmptyState, FreshnessBadge, InfoTip, JobProgress, QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Skeleton } from "@/widgets/ui/misc";
import { Tip } from "@/widgets/ui/popover";
import { errorText } from "@/widgets/describeError";
import {
  applyPreset,
  clampMinIvr,
  PRESETS,
  rangeError,
  readParams,
  SELLPUT_DEFAULTS,
  withMarket,
  type SellPutParams,
} from "./logic";
import { PoolView } from "./SellPutPool";
import { WheelView } from "./Wheel";

type S = components["schemas"];
type Result = S["SellPutResult"];
type Row = S["SellPutRow"];
type Underlying = S["OptionUnderlying"];

const STORE_KEY = "screener.sellput.params";
const pct1 = (v: number | null | undefined) => (v === null || v === undefined ? DASH : fmtNumber(v, 1) + "%");

function openOptions(symbol: string) {
  const nav = useNavStore.getState();
  nav.setSymbol(symbol);
  nav.navigate({ tab: "stock", sub: "options" });
}

function resultColumns(mode: SellPutParams["capital_mode"]): Column<Row>[] {
  return [
    {
      id: "u",
      header: "标的",
      value: (r) => r.underlying,
      cell: (r) => (
        <button type="button" className="text-left hover:text-brand" onClick={() => openOptions(r.underlying)}>
          {r.name} <span className="text-fg-subtle">{codeOf(r.underlying)}</span>
        </button>
      ),
      width: 120,
    },
    { id: "px", header: "现价", value: (r) => r.underlying_price, cell: (r) => fmtPrice(r.underlying_price), align: "right", width: 75 },
    {
      id: "c",
      header: "合约",
      value: (r) => r.contract,
      // A plain title: a tooltip component per row slows the scrolling of long results.
      cell: (r) => (
        <span title={r.contract}>
          {shortDate(r.expiry)} P {fmtPrice(r.strike)}
        </span>
      ),
      width: 110,
    },
    { id: "dte", header: "DTE", value: (r) => r.dte, align: "right", width: 50 },
    { id: "bid", header: "买价", value: (r) => r.bid, cell: (r) => fmtPrice(r.bid), align: "right", width: 65 },
    { id: "ask", header: "卖价", value: (r) => r.ask, cell: (r) => fmtPrice(r.ask), align: "right", width: 65 },
    { id: "prem", header: "权利金", value: (r) => r.premium, cell: (r) => fmtPrice(r.premium), align: "right", width: 70 },
    { id: "iv", header: "IV", value: (r) => r.iv, cell: (r) => (r.iv === null ? DASH : fmtNumber(r.iv * 100, 1) + "%"), align: "right", width: 60 },
    { id: "ivr", header: "IVR", value: (r) => r.ivr, cell: (r) => (r.ivr === null ? DASH : Math.round(r.ivr)), align: "right", width: 50 },
    { id: "delta", header: "Delta", value: (r) => r.delta, cell: (r) => fmtNumber(r.delta, 2), align: "right", width: 60 },
    { id: "ann", header: "年化", value: (r) => r.annualized_pct, cell: (r) => pct1(r.annualized_pct), align: "right", width: 65 },
    { id: "cush", header: "安全垫", value: (r) => r.cushion_pct, cell: (r) => pct1(r.cushion_pct), align: "right", width: 65 },
    { id: "be", header: "盈亏平衡价", value: (r) => r.breakeven, cell: (r) => fmtPrice(r.breakeven), align: "right", width: 85 },
    {
      id: "otm",
      header: (
        <span className="inline-flex items-center gap-1">
          到期不被行权概率 <InfoTip text="按期权隐含波动率估算的到期时股价高于行权价的概率（风险中性假设，不是真实概率）" />
        </span>
      ),
      value: (r) => r.otm_prob_ratio,
      cell: (r) => (r.otm_prob_ratio === null ? DASH : fmtNumber(r.otm_prob_ratio * 100, 1) + "%"),
      align: "right",
      width: 150,
    },
    {
      id: "cap",
      header: `每张占用资金（${mode === "cash" ? "现金担保" : "保证金估算"}）`,
      value: (r) => r.capital,
      cell: (r) => fmtInt(Math.round(r.capital)),
      align: "right",
      width: 150,
    },
    {
      id: "sup",
      header: "支撑位",
      sortable: false,
      cell: (r) =>
        r.support ? (
          <span className="flex items-center gap-1">
            <span className="num">{fmtPrice(r.support.price)}</span>
            <span className="text-fg-muted">
              距行权价 {(r.support.distance_pct > 0 ? "+" : "") + fmtNumber(r.support.distance_pct, 1)}
            </span>
            <span className="h-1.5 w-8 rounded bg-bg-sunken">
              <span className="block h-1.5 rounded bg-brand" style={{ width: `${Math.max(0, Math.min(1, r.support.strength)) * 100}%` }} />
            </span>
          </span>
        ) : (
          DASH
        ),
      width: 150,
    },
    {
      id: "ev",
      header: "到期前事件",
      sortable: false,
      cell: (r) => r.events.map((e) => `${label("eventType", e.type)} ${shortDate(e.date)}`).join(" "),
      width: 130,
    },
    { id: "oi", header: "持仓量", value: (r) => r.oi, cell: (r) => fmtInt(r.oi), align: "right", width: 70 },
    { id: "vol", header: "成交量", value: (r) => r.volume, cell: (r) => fmtInt(r.volume), align: "right", width: 70 },
    { id: "sp", header: "价差", value: (r) => r.spread_pct, cell: (r) => pct1(r.spread_pct), align: "right", width: 60 },
    {
      id: "flags",
      header: "标签",
      sortable: false,
      cell: (r) => (
        <span className="flex flex-wrap gap-1">
          {r.flags.map((f) => (
            <span key={f} className="rounded bg-bg-sunken px-1 text-[11px] text-fg-muted">
              {label("sellPutFlag", f)}
            </span>
          ))}
        </span>
      ),
      width: 160,
    },
  ];
}

function sellputQuery(p: SellPutParams): Record<string, string | number> {
  const q: Record<string, string | number> = { limit: 200 };
  for (const [k, v] of Object.entries(p)) if (v !== null) q[k] = v as string | number;
  return q;
}

export function useSellPut(applied: SellPutParams | null) {
  return useQuery({
    queryKey: queryKeys.options.sellput({ ...(applied ?? {}) }),
    queryFn: queryGet<Result>("/options/sellput", applied ? sellputQuery(applied) : {}),
    enabled: applied !== null,
    staleTime: 300_000,
    placeholderData: keepPreviousData,
  });
}

function Results({ applied }: { applied: SellPutParams | null }) {
  const q = useSellPut(applied);
  const qc = useQueryClient();
  const [job, setJob] = useState<string | null>(null);
  const jobStatus = useJob(job).data?.status;
  const jobEnded = jobStatus === "failed" || jobStatus === "cancelled";
  const [skippedOpen, setSkippedOpen] = useState(false);
  const refresh = useWriteMutation({
    mutationFn: () => apiRequest<{ job_id: string }>("POST", "/options/snapshots/refresh", { body: { underlyings: null } }),
    onSuccess: (a) => setJob(a.data.job_id),
    onError: (e) => toast.error(errorText(e)),
  });
  const columns = useMemo(() => resultColumns(applied?.capital_mode ?? "cash"), [applied?.capital_mode]);
  if (!applied) return <EmptyState title="设置条件后点击“筛选”" />;
  const data = q.data?.data;
  return (
    <div className="flex flex-col gap-2" data-testid="sellput-results">
      <div className="flex flex-wrap items-center gap-2 text-xs">
        <span>期权链快照：{data ? fmtDateTime(data.as_of) : DASH}</span>
        {job && (
          <JobProgress
            jobId={job}
            title="刷新期权链"
            onDone={() => {
              setJob(null);
              invalidateKeys([["options", "sellput"]], qc);
            }}
          />
        )}
        {/* A failed or cancelled refresh keeps its line and offers the button again. */}
        {(!job || jobEnded) && (
          <Button variant="outline" size="sm" disabled={refresh.isPending} onClick={() => refresh.mutate()}>
            刷新期权链
          </Button>
        )}
        {data && <span>{data.rows.length} 个结果</span>}
        {data && data.skipped.length > 0 && (
          <button type="button" className="text-brand" aria-expanded={skippedOpen} onClick={() => setSkippedOpen((v) => !v)}>
            · {data.skipped.length} 个标的未参与
          </button>
        )}
        <FreshnessBadge meta={q.data?.meta} compact />
      </div>
      {skippedOpen && data && (
        <ul className="text-xs text-fg-muted">
          {data.skipped.map((s) => (
            <li key={s.underlying}>
              {s.underlying}：{s.reason}
            </li>
          ))}
        </ul>
      )}
      {q.data?.meta?.stale && (
        <div className="rounded border border-warn px-2 py-1 text-xs text-warn">期权链快照早于最近一个交易日，点击刷新获取最新期权链</div>
      )}
      <QueryView
        query={q}
        skeleton={<Skeleton className="h-[480px] w-full" />}
        isEmpty={(d) => d.data.rows.length === 0}
        empty={<EmptyState title="没有满足条件的合约" description="可以放宽到期天数、Delta 或持仓量条件" />}
        render={({ data: res }) => (
          <DataTable
            columns={columns}
            rows={res.rows}
            rowKey={(r) => r.contract}
            maxHeight={Math.max(300, window.innerHeight - 330)}
            rowClassName={(r) => (r.flags.includes("earnings_before_expiry") ? "bg-warn/10" : undefined)}
          />
        )}
      />
      <div className="text-xs text-fg-subtle">表中的数值都根据延迟行情计算，只用于比较，不构成任何交易建议。</div>
    </div>
  );
}

function Field({ name, tip, children }: { name: string; tip?: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center gap-2 text-xs">
      {/* At least the common width, so the fields line up; a longer name takes its room on one line. */}
      <span className="inline-flex min-w-24 shrink-0 items-center gap-1 whitespace-nowrap text-fg-muted">
        {name}
        {tip && <InfoTip text={tip} />}
      </span>
      {children}
    </div>
  );
}

function ScreenForm({ onApply }: { onApply: (p: SellPutParams) => void }) {
  const [params, setParamsState] = useState<SellPutParams>(() => readParams(readStored(STORE_KEY, 1, null)));
  const set = (p: SellPutParams) => {
    setParamsState(p);
    writeStored(STORE_KEY, 1, p);
  };
  const setField = <K extends keyof SellPutParams>(k: K, v: SellPutParams[K]) => set({ ...params, [k]: v });
  const { errors: fieldErrors, reporter: onError, blocked: refused } = useRefusedFields();
  const underlyings = useQuery({
    queryKey: queryKeys.options.underlyings({ market: "cn" }),
    queryFn: queryGet<Underlying[]>("/options/underlyings", { market: "cn" }),
    enabled: params.market === "cn",
    staleTime: 3_600_000,
  });
  const range = rangeError(params);
  const blocked = range !== null || refused;
  const num = (k: "dte_min" | "dte_max" | "delta_min" | "delta_max" | "min_oi" | "min_volume" | "max_spread_pct", min: number, max: number, opts: { integer?: boolean; step?: number; suffix?: string; aria: string }) => (
    <span className="inline-flex flex-col">
      <BoundedNumberInput
        ariaLabel={opts.aria}
        value={params[k]}
        onChange={(v) => setField(k, v)}
        min={min}
        max={max}
        integer={opts.integer}
        step={opts.step}
        suffix={opts.suffix}
        onError={onError(k)}
      />
      {fieldErrors[k] && <span className="text-[11px] text-danger">{fieldErrors[k]}</span>}
    </span>
  );
  const apply = () => onApply({ ...params });
  const cn = params.market === "cn";
  return (
    <SectionCard>
      <div className="flex flex-col gap-2" data-testid="sellput-form">
        <Field name="风格（一键填好下面的条件）">
          <span className="flex gap-1">
            {PRESETS.map((p) => (
              <Tip key={p.id} text={p.tip}>
                <Button variant="outline" size="sm" onClick={() => set(applyPreset(params, p.id))}>
                  {p.label}
                </Button>
              </Tip>
            ))}
          </span>
        </Field>
        <Field name="市场">
          <Segmented
            ariaLabel="市场"
            value={params.market}
            options={[
              { value: "us", label: "美股" },
              { value: "cn", label: "A股" },
            ]}
            onChange={(v) => set(withMarket(params, v))}
          />
          <span className="text-fg-muted">标的</span>
          <Segmented
            ariaLabel="标的"
            value={params.pool}
            options={[
              { value: "both", label: "自选+股票池" },
              { value: "watchlist", label: "自选" },
              { value: "pool", label: "股票池" },
            ]}
            onChange={(v) => setField("pool", v)}
          />
        </Field>
        {cn && (
          <div className="text-xs text-fg-muted">
            可用的标的：{(underlyings.data?.data ?? []).map((u) => u.name).join("、") || DASH}；需要先加入自选或股票池
          </div>
        )}
        <Field name="到期天数" tip="离到期还有多少天。30–45 天时间价值衰减较快、又有调整余地，是常见区间；越短年化越高，波动的影响也越大">
          {num("dte_min", 0, 365, { integer: true, aria: "到期天数下限" })}–{num("dte_max", 0, 365, { integer: true, aria: "到期天数上限" })}
        </Field>
        <Field name="|Delta|" tip="|Delta| 粗略相当于到期时被行权的概率。0.15 左右离现价较远、较稳；0.30 以上靠近现价、权利金多但更容易被行权">
          {num("delta_min", 0, 1, { step: 0.01, aria: "Delta 下限" })}–{num("delta_max", 0, 1, { step: 0.01, aria: "Delta 上限" })}
        </Field>
        <Field name="最小持仓量" tip="持仓量太小的合约不好成交、买卖价差大。美股一般要求 100 以上">
          {num("min_oi", 0, 1_000_000_000, { integer: true, aria: "最小持仓量" })}
          <span className="text-fg-muted">最小成交量</span>
          {num("min_volume", 0, 1_000_000_000, { integer: true, aria: "最小成交量" })}
          <span className="inline-flex items-center gap-1 text-fg-muted">
            最大价差 <InfoTip text="（卖价 − 买价）÷ 中间价。价差越大，实际成交价越差" />
          </span>
          {num("max_spread_pct", 0.1, 1000, { step: 0.1, suffix: "%", aria: "最大价差" })}
        </Field>
        <Field name="最低 IV Rank" tip="当前隐含波动率在过去一年里的位置（0–100）。越高说明期权相对历史越贵，收的权利金越多">
          <span className="inline-flex flex-col">
            <BoundedNumberInput
              optional
              placeholder="不限"
              ariaLabel="最低 IV Rank"
              value={params.min_ivr}
              onChange={(v) => setField("min_ivr", clampMinIvr(v))}
              onError={onError("min_ivr")}
            />
            {fieldErrors.min_ivr && <span className="text-[11px] text-danger">{fieldErrors.min_ivr}</span>}
          </span>
        </Field>
        <Field
          name="质量过滤"
          tip="基本：总市值 ≥ 100 亿美元、最近 12 个月盈利（市盈率 > 0）、20 日平均成交额 ≥ 5000 万美元。严格：基本的全部条件，再加总市值 ≥ 500 亿美元、最近 4 个季度净利润都 > 0、价格在 250 日均线上方。只对美股生效。"
        >
          <Segmented
            ariaLabel="质量过滤"
            value={params.quality}
            options={(["none", "basic", "strict"] as const).map((v) => ({
              value: v,
              label: label("quality", v),
              disabled: cn && v !== "none",
              tip: cn && v !== "none" ? "A 股标的都是宽基 ETF，不做质量过滤" : undefined,
            }))}
            onChange={(v) => setField("quality", v)}
          />
        </Field>
        <Field name="资金计算">
          <Segmented
            ariaLabel="资金计算"
            value={params.capital_mode}
            options={(["cash", "margin"] as const).map((v) => ({ value: v, label: label("capitalMode", v) }))}
            onChange={(v) => setField("capital_mode", v)}
          />
          <span className="text-fg-muted">排序</span>
          <Segmented
            ariaLabel="排序"
            value={params.sort}
            options={(["annualized", "cushion", "ivr"] as const).map((v) => ({ value: v, label: label("sellPutSort", v) }))}
            onChange={(v) => setField("sort", v)}
          />
        </Field>
        {range && <div className="text-xs text-danger">{range}</div>}
        <div className="flex items-center gap-2">
          <Button size="sm" disabled={blocked} onClick={apply}>
            筛选
          </Button>
          <Button
            size="sm"
            variant="outline"
            onClick={() => set({ ...SELLPUT_DEFAULTS })}
          >
            恢复默认
          </Button>
          {/* The review runs over the applied conditions: a click applies them first. */}
          <span onClickCapture={blocked ? undefined : apply} title="按当前条件筛选，并让 AI 看结果：哪些合约值得进一步研究、有什么风险、条件该怎么调。结果显示在 AI 助手里">
            <AiTaskButton
              runKey="sellput_review"
              target="sidebar"
              task="sellput_review"
              params={params}
              label="AI 解读"
              disabled={blocked}
              disabledReason={range ?? "请先改正标红的条件"}
            />
          </span>
        </div>
      </div>
    </SectionCard>
  );
}

function ScreenView() {
  const [applied, setApplied] = useState<SellPutParams | null>(null);
  return (
    <div className="flex flex-col gap-3">
      <ScreenForm onApply={setApplied} />
      <SectionCard>
        <Results applied={applied} />
      </SectionCard>
    </div>
  );
}

type View = "screen" | "pool" | "wheel";

export default function SellPutPage() {
  const [view, setView] = useState<View>("screen");
  return (
    <div className="flex flex-col gap-3" data-testid="sellput-page">
      <Segmented
        ariaLabel="Sell Put 视图"
        value={view}
        options={[
          { value: "screen", label: "筛选" },
          { value: "pool", label: "股票池" },
          { value: "wheel", label: "Wheel 跟踪" },
        ]}
        onChange={setView}
      />
      <RiskNotice kind="options" />
      {view === "screen" ? <ScreenView /> : view === "pool" ? <PoolView /> : <WheelView />}
    </div>
  );
}
