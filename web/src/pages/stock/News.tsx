// The news sub-tab: the security's news, notices and research reports paged by
// cursor, and 90 days of how much it is discussed (popularity ranks drawn on
// an inverted axis, daily counts as bars).

import { useState } from "react";
import { openUrl } from "@/lib/shell";
import { fmtDateTime, fmtRelative, label } from "@/format";
import { confirmDialog } from "@/widgets/confirm";
import { sourceLabel } from "@/widgets/describeError";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, ErrorView, PhaseNotice, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Skeleton } from "@/widgets/ui/misc";
import { useRouteServed } from "@/api/routes";
import { ComboChart, type ComboSeries, type YAxisSpec } from "@/widgets/charts";
import { stockRoute, useHeat, useStockNews } from "./api";
import { StockQueryView } from "./common";
import { useTokens } from "@/stores/theme";
import { isWebUrl } from "@/lib/url";
import { heatSeries, type HeatPoints } from "./logic";
import type { StockNewsItem } from "./records";

const ALL = "news,notice,report";
const KINDS = [
  { value: ALL, label: "全部" },
  { value: "news", label: label("newsKind", "news") },
  { value: "notice", label: label("newsKind", "notice") },
  { value: "report", label: label("newsKind", "report") },
] as const;

const KIND_CLASS: Record<string, string> = { news: "border-info text-info", notice: "border-warn text-warn", report: "border-brand text-brand" };

function OpenLink({ url }: { url: string | null | undefined }) {
  if (!url) return null;
  if (!isWebUrl(url)) return <span className="text-fg-muted">打开原文</span>;
  return (
    <button
      type="button"
      className="text-brand hover:underline"
      onClick={async (e) => {
        e.stopPropagation();
        if (await confirmDialog({ title: "在浏览器中打开？", description: url, confirmText: "打开" })) await openUrl(url);
      }}
    >
      打开原文
    </button>
  );
}

function Item({ it }: { it: StockNewsItem }) {
  const [open, setOpen] = useState(false);
  return (
    <li className="border-b py-1.5 text-xs last:border-b-0">
      <button type="button" aria-expanded={open} className="flex w-full items-baseline gap-2 text-left" onClick={() => setOpen((v) => !v)}>
        <span className="w-16 shrink-0 text-fg-muted" title={fmtDateTime(it.published_at)}>
          {fmtRelative(it.published_at)}
        </span>
        <span className={`shrink-0 rounded-sm border px-1 text-[10px] ${KIND_CLASS[it.kind] ?? ""}`}>{label("newsKind", it.kind)}</span>
        <span className="flex-1">{it.title}</span>
        <span className="shrink-0 text-fg-muted">
          {it.kind === "report" && it.org ? `${it.org} · ` : ""}
          {sourceLabel(it.source)}
        </span>
      </button>
      {open && (
        <div className="mt-1 space-y-1 pl-[4.5rem]">
          {it.summary && <p className="whitespace-pre-wrap">{it.summary}</p>}
          <OpenLink url={it.url} />
          {!it.summary && !it.url && <div className="text-fg-muted">没有摘要</div>}
        </div>
      )}
    </li>
  );
}

function NewsPanel({ symbol, market }: { symbol: string; market: string | null | undefined }) {
  const cn = market === "cn";
  const [kinds, setKinds] = useState<string>(ALL);
  const asked = cn ? kinds : "news";
  const served = useRouteServed(stockRoute("news"));
  const q = useStockNews(symbol, asked);
  const pages = q.data?.pages ?? [];
  const items = pages.flatMap((p) => p.data.items);
  let body;
  if (served === false) body = <PhaseNotice />;
  else if (pages.length === 0) body = q.isError ? <ErrorView error={q.error} retry={() => void q.refetch()} /> : <Skeleton className="h-24 w-full" />;
  else if (items.length === 0) body = <EmptyState title="暂无消息" />;
  else
    body = (
      <>
        <ul data-testid="stock-news-list">
          {items.map((it) => (
            <Item key={it.id} it={it} />
          ))}
        </ul>
        {q.isFetchNextPageError && <div className="text-xs text-danger">加载更多失败，请重试</div>}
        {q.hasNextPage && (
          <Button variant="outline" size="sm" className="mt-2" disabled={q.isFetchingNextPage} onClick={() => void q.fetchNextPage()}>
            {q.isFetchingNextPage ? "加载中…" : "加载更多"}
          </Button>
        )}
      </>
    );
  return (
    <SectionCard
      title="消息"
      meta={pages[0]?.meta}
      actions={cn ? <Segmented ariaLabel="消息类型" size="xs" value={kinds} options={KINDS} onChange={setKinds} /> : undefined}
    >
      {body}
    </SectionCard>
  );
}

export function NewsView({ symbol, market }: { symbol: string; market: string | null | undefined }) {
  return (
    <div className="space-y-3 p-3">
      <NewsPanel symbol={symbol} market={market} />
      <HeatPanel symbol={symbol} />
    </div>
  );
}

function HeatChart({ heat }: { heat: HeatPoints }) {
  const t = useTokens();
  const { dates, series } = heatSeries(heat);
  if (series.length === 0) return <EmptyState title="暂无热度数据" />;
  const lines = series.some((s) => s.kind === "line");
  const bars = series.some((s) => s.kind === "bar");
  const rankAxis: YAxisSpec = { name: "排名", inverse: true, unit: "count" };
  const countAxis: YAxisSpec = { name: "条数", unit: "count" };
  const axes = lines && bars ? [rankAxis, countAxis] : lines ? [rankAxis] : [countAxis];
  const combo: ComboSeries[] = series.map((s) => ({
    name: s.name,
    kind: s.kind,
    values: s.values,
    colour: t.ind[s.colour % t.ind.length],
    axis: lines && bars && s.kind === "bar" ? 1 : 0,
  }));
  return (
    <div data-testid="stock-heat-chart">
      <ComboChart height={240} categories={dates.map((d) => d.slice(5))} series={combo} axes={axes} />
      {lines && <p className="mt-1 text-xs text-fg-muted">排名越靠前（数字越小）越热。</p>}
    </div>
  );
}

function HeatPanel({ symbol }: { symbol: string }) {
  const q = useHeat(symbol);
  return (
    <SectionCard title="讨论热度（近 90 日）" meta={q.data?.meta}>
      <StockQueryView route="heat" query={q} render={(heat) => <HeatChart heat={heat} />} />
    </SectionCard>
  );
}
