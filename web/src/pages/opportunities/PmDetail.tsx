// One prediction market's detail: probabilities and their history, the
// outcomes, the other markets of its event, the related assets with live
// quotes, the large holders (asked only while unfolded), and the watch,
// alert and AI buttons.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { StarIcon } from "lucide-react";
import { useMemo, useState } from "react";
import { toast } from "sonner";
import { apiRequest, queryGet } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { useQuote } from "@/api/live";
import type { Meta } from "@/api/records";
import { useAiPageContext } from "@/ai/context";
import { AiTaskButton } from "@/ai/controls";
import { openUrl } from "@/lib/shell";
import { fmtDateTime, fmtNumber, fmtPpChange, fmtPrice, fmtProb, fmtUsd, label, withAlpha } from "@/format";
import type { components } from "@/lib/api-types";
import { cn } from "@/lib/utils";
import { errorText } from "@/widgets/describeError";
import { SymbolLink } from "@/widgets/symbol";
import { useAlertUnreadStore } from "@/stores/alerts";
import { unitTicks, unitTip, ChartFrame, type OptionBuilder } from "@/widgets/charts";
import { confirmDialog } from "@/widgets/confirm";
import { Segmented } from "@/widgets/inputs";
import { FreshnessBadge, QueryView } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Skeleton } from "@/widgets/ui/misc";
import { Tip } from "@/widgets/ui/popover";
import { ChangeText } from "@/widgets/values";
import { historyAsked, openableUrl, type HistoryInterval } from "./pmLogic";

type S = components["schemas"];
type Detail = S["PmMarketDetail"];
type Point = S["PmHistoryPoint"];
type Holder = S["PmHolder"];
type Related = S["PmRelatedAsset"];

/** Probability change in percentage points without unit, coloured by sign. */
export function PpChange({ value }: { value: number | null | undefined }) {
  const text = fmtPpChange(value, false);
  const tone = text.startsWith("+") ? "text-up" : text.startsWith("-") ? "text-down" : "text-fg-muted";
  return <span className={cn("num", tone)}>{text}</span>;
}

/** Watching on or off; every prediction-market query is asked again. */
export function useWatchToggle() {
  const qc = useQueryClient();
  return useWriteMutation({
    mutationFn: ({ id, watched }: { id: string; watched: boolean }) =>
      watched
        ? apiRequest<unknown>("DELETE", `/pm/watch/${encodeURIComponent(id)}`)
        : apiRequest<unknown>("POST", "/pm/watch", { body: { market_id: id } }),
    onSuccess: () => invalidateKeys([queryKeys.pm.all()], qc),
    onError: (e) => toast.error(errorText(e)),
  });
}

function historyOption(points: Point[]): OptionBuilder {
  return (t) => ({
    grid: { left: 40, right: 12, top: 12, bottom: 24 },
    tooltip: { trigger: "axis", ...unitTip("pct") },
    xAxis: { type: "category", data: points.map((p) => fmtDateTime(p.t)), axisLabel: { color: t.axis }, axisLine: { lineStyle: { color: t.border } } },
    yAxis: { type: "value", scale: true, axisLabel: { color: t.axis, formatter: unitTicks("pct") }, splitLine: { lineStyle: { color: t.grid } } },
    series: [
      {
        type: "line",
        name: "Yes 概率",
        data: points.map((p) => p.p * 100),
        showSymbol: false,
        itemStyle: { color: t.brand },
        lineStyle: { color: t.brand, width: 1.5 },
        areaStyle: { color: withAlpha(t.brand, 0.12) },
        markPoint: points.length
          ? { symbol: "circle", symbolSize: 8, data: [{ coord: [points.length - 1, points[points.length - 1].p * 100] }], label: { show: false } }
          : undefined,
      },
    ],
  });
}

function History({ id, own }: { id: string; own: Point[] }) {
  const [interval, setInterval] = useState<HistoryInterval>("1m");
  const asked = historyAsked(interval);
  const q = useQuery({
    queryKey: queryKeys.pm.history({ id }, { interval }),
    queryFn: queryGet<Point[]>(`/pm/markets/${encodeURIComponent(id)}/history`, { interval }),
    enabled: asked,
    staleTime: 300_000,
  });
  const points = asked ? q.data?.data : own;
  const option = useMemo(() => historyOption(points ?? []), [points]);
  return (
    <div>
      <div className="flex items-center justify-between pb-1 text-xs">
        <span>概率走势</span>
        <Segmented
          ariaLabel="区间"
          size="xs"
          value={interval}
          options={[
            { value: "1d", label: "1天" },
            { value: "1w", label: "1周" },
            { value: "1m", label: "1月" },
            { value: "max", label: "全部" },
          ]}
          onChange={setInterval}
        />
      </div>
      {points && points.length > 0 ? (
        <ChartFrame height={180} option={option} />
      ) : (
        <div className="flex h-[180px] items-center justify-center text-xs text-fg-muted">{asked && q.isPending ? "加载中…" : "没有价格历史"}</div>
      )}
    </div>
  );
}

function RelatedRow({ r }: { r: Related }) {
  const quote = useQuote(r.symbol);
  return (
    <tr className="border-t border-border/40">
      <td className="py-1">
        <SymbolLink symbol={r.symbol} name={r.name ?? r.symbol} />
      </td>
      <td className="num w-20 py-1 text-right">{fmtPrice(quote?.price)}</td>
      <td className="num w-20 py-1 text-right">
        <ChangeText value={quote?.change_pct} />
      </td>
      <td className="py-1 pl-2">{r.relation}</td>
      <td className="py-1 text-fg-muted">{r.note ?? ""}</td>
      <td className="py-1">
        <span className="rounded bg-bg-sunken px-1 text-fg-muted">{label("pmOrigin", r.origin)}</span>
      </td>
    </tr>
  );
}

function Holders({ id }: { id: string }) {
  const q = useQuery({
    queryKey: queryKeys.pm.holders(id),
    queryFn: queryGet<Holder[]>(`/pm/markets/${encodeURIComponent(id)}/holders`),
    staleTime: 300_000,
    retry: false,
  });
  if (q.isPending) return <div className="text-xs text-fg-muted">加载中…</div>;
  const rows = q.data?.data ?? [];
  if (q.isError || rows.length === 0) return <div className="text-xs text-fg-muted">暂无数据</div>;
  return (
    <table className="w-full text-xs" data-testid="pm-holders">
      <thead className="text-fg-muted">
        <tr>
          <th className="text-left font-normal">地址</th>
          <th className="text-left font-normal">选项</th>
          <th className="text-right font-normal">数量</th>
          <th className="text-right font-normal">均价</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((h, i) => (
          <tr key={i}>
            <td className="max-w-40 truncate font-mono">{h.wallet}</td>
            <td>{h.outcome}</td>
            <td className="num text-right">{fmtNumber(h.amount, 0)}</td>
            <td className="num text-right">{fmtNumber(h.avg_price, 3)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

async function openAddress(url: string) {
  if (await confirmDialog({ title: "在浏览器中打开？", description: url, confirmText: "打开" })) await openUrl(url).catch(() => undefined);
}

function DetailBody({ d, meta, onSelect }: { d: Detail; meta: Meta | undefined; onSelect: (id: string) => void }) {
  const m = d.market;
  const watch = useWatchToggle();
  const [descOpen, setDescOpen] = useState(false);
  const [holdersOpen, setHoldersOpen] = useState(false);
  return (
    <div className="flex flex-col gap-3 text-xs" data-testid="pm-detail">
      <div className="flex items-start gap-2">
        <h4 className="flex-1 text-[13px] font-semibold">{m.question}</h4>
        <Button
          variant="ghost"
          size="icon"
          className="size-6"
          aria-label={m.watched ? "取消关注" : "关注"}
          aria-pressed={m.watched}
          disabled={watch.isPending}
          onClick={() => watch.mutate({ id: m.id, watched: m.watched })}
        >
          <StarIcon className={cn("size-4", m.watched && "fill-warn text-warn")} />
        </Button>
        {openableUrl(m.url) ? (
          <Button variant="link" size="sm" className="h-6 px-0" onClick={() => void openAddress(m.url)}>
            打开原网页
          </Button>
        ) : (
          <span className="text-fg-muted">打开原网页</span>
        )}
      </div>
      <div className="flex flex-wrap gap-3 text-fg-muted">
        <span>截止 {fmtDateTime(m.end_date)}</span>
        <span>24小时成交量 {fmtUsd(m.volume_24h)}</span>
        <span>流动性 {fmtUsd(m.liquidity)}</span>
        {m.event_title && <span>事件 {m.event_title}</span>}
        <FreshnessBadge meta={meta} compact />
      </div>
      {d.resolution_source && <div>结算来源：{d.resolution_source}</div>}
      {d.description && (
        <div>
          <button type="button" className="text-brand" aria-expanded={descOpen} onClick={() => setDescOpen((v) => !v)}>
            市场说明（原文）
          </button>
          {descOpen && <p className="whitespace-pre-wrap pt-1 text-fg-muted">{d.description}</p>}
        </div>
      )}
      <History id={m.id} own={d.history} />
      <div>
        <div className="pb-1">选项</div>
        {m.outcomes.map((o, i) => (
          <div key={i} className="flex items-center gap-2 py-0.5">
            <Tip text={o}>
              <span className="w-28 truncate">{o}</span>
            </Tip>
            <div className="h-2 flex-1 rounded bg-bg-sunken">
              <div className="h-2 rounded bg-brand" style={{ width: `${Math.max(0, Math.min(1, m.prices[i] ?? 0)) * 100}%` }} />
            </div>
            <span className="num w-10 text-right">{fmtProb(m.prices[i])}</span>
          </div>
        ))}
      </div>
      {d.siblings.length > 0 && (
        <div>
          <div className="pb-1">同一事件的其他选项</div>
          {d.siblings.map((s) => (
            <button key={s.id} type="button" className="flex w-full gap-2 py-0.5 text-left hover:bg-bg-hover" onClick={() => onSelect(s.id)}>
              <span className="flex-1 truncate">{s.question}</span>
              <span className="num w-10 text-right">{fmtProb(s.yes_price)}</span>
              <span className="w-12 text-right">
                <PpChange value={s.change_1d} />
              </span>
            </button>
          ))}
        </div>
      )}
      <div>
        <div className="pb-1">关联资产</div>
        <div className="pb-1 text-fg-subtle">以下关联是预设或你自己添加的规则，只表示可能相关，不代表方向和幅度。</div>
        {d.related.length === 0 ? (
          <div className="text-fg-muted">没有规则命中这个市场</div>
        ) : (
          <table className="w-full table-fixed" data-testid="pm-related">
            <tbody>
              {d.related.map((r) => (
                <RelatedRow key={r.symbol} r={r} />
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div>
        <button type="button" className="text-brand" aria-expanded={holdersOpen} onClick={() => setHoldersOpen((v) => !v)}>
          大户持仓（数据待验证）
        </button>
        {holdersOpen && (
          <div className="pt-1">
            <Holders id={m.id} />
          </div>
        )}
      </div>
      <div className="flex gap-2">
        <Button
          variant="outline"
          size="sm"
          onClick={() => useAlertUnreadStore.getState().openDialog({ type: "pm", pm: { market_id: m.id, question: m.question } })}
        >
          新建概率提醒
        </Button>
        <AiTaskButton runKey={`pm_explain:${m.id}`} target="sidebar" task="pm_explain" params={{ market_id: m.id }} label="AI 解读" />
      </div>
    </div>
  );
}

export function PmDetail({ id, onSelect }: { id: string; onSelect: (id: string) => void }) {
  const q = useQuery({
    queryKey: queryKeys.pm.detail(id),
    queryFn: queryGet<Detail>(`/pm/markets/${encodeURIComponent(id)}`),
    staleTime: 60_000,
  });
  // A chat started beside the open market is about it.
  useAiPageContext({ pm_market_id: id });
  return (
    <QueryView
      query={q}
      skeleton={<Skeleton className="h-[520px] w-full" />}
      render={({ data, meta }) => <DetailBody d={data} meta={meta} onSelect={onSelect} />}
    />
  );
}
