// The market overview: the index strip across all markets, then for the
// sub-tab's market the heat map by sector and the right column of cards.

import type { ReactNode } from "react";
import { heatColour, label, readTokens } from "@/format";
import { useNavStore } from "@/stores/nav";
import { useSetting } from "@/stores/settings";
import { usePersisted } from "@/stores/storage";
import { useThemeStore } from "@/stores/theme";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, PhaseNotice, QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { Skeleton } from "@/widgets/ui/misc";
import { IndexStrip, RightColumn } from "./cards";
import { CURRENCY, HEAT_CHOICES, hasRightColumn, heatKey, pageMarket, RIGHT_PANEL_KEY, useHeatmap, useRouteBuilt, type HeatParams, type PageMarket } from "./data";
import { fmtUnit, HeatMapCanvas, toScale } from "./HeatMap";
import type { HeatmapData } from "./records";
import { legendSteps } from "./treemap";

/** The stored choices over the defaults; a stored value the market does not offer reads as the default. */
export function heatParams(market: PageMarket, stored: Partial<HeatParams> | null | undefined): HeatParams {
  const c = HEAT_CHOICES[market];
  const d = c.defaults;
  const s = stored && typeof stored === "object" ? stored : {};
  const pick = (v: unknown, list: string[], fallback: string) => (typeof v === "string" && list.includes(v) ? v : fallback);
  const out: HeatParams = { period: pick(s.period, c.periods, d.period), metric: pick(s.metric, c.metrics, d.metric) };
  if (d.universe) out.universe = c.universes.length ? pick(s.universe, c.universes, d.universe) : d.universe;
  if (d.taxonomy) out.taxonomy = pick(s.taxonomy, ["sw_l1", "em_industry"], d.taxonomy);
  return out;
}

function Legend({ data, note, universeAsOf }: { data: HeatmapData; note?: string | null; universeAsOf?: string | null }) {
  const tokensVersion = useThemeStore((s) => s.tokensVersion);
  const t = readTokens(tokensVersion);
  const s = data.color_scale;
  const scale = toScale(s);
  return (
    <div className="flex flex-wrap items-center gap-2 pt-2 text-xs text-fg-muted" data-testid="heatmap-legend">
      <span className="num">{fmtUnit(s.min, data.unit)}</span>
      <span className="flex h-2.5 w-44 overflow-hidden rounded-sm" aria-hidden>
        {legendSteps(s.min, s.max).map((v, i) => (
          <span key={i} className="flex-1" style={{ backgroundColor: heatColour(v, scale, t) }} />
        ))}
      </span>
      <span className="num">{fmtUnit(s.max, data.unit)}</span>
      {s.kind === "diverging" && <span>（中点 {fmtUnit(s.mid ?? 0, data.unit)}）</span>}
      {note && <span className="text-fg-muted">{note}</span>}
      {universeAsOf && <span>成分更新于 {universeAsOf}</span>}
    </div>
  );
}

function HeatCard({ market, corner }: { market: PageMarket; corner: ReactNode }) {
  const [stored, setStored] = usePersisted<Partial<HeatParams> | null>(heatKey(market), null);
  const params = heatParams(market, stored);
  const refreshSec = Number(useSetting("ui.heatmap_refresh_sec")) || 30;
  const q = useHeatmap(market, params, refreshSec);
  const heatServed = useRouteBuilt("heatmap");
  const choices = HEAT_CHOICES[market];
  const unavailable = q.data?.data.unavailable_metrics ?? [];
  const set = (patch: Partial<HeatParams>) => setStored({ ...params, ...patch });
  const covered = q.isPlaceholderData && params.universe === "all";

  return (
    <SectionCard title="热力图" meta={q.data?.meta} className="flex min-h-[420px] min-w-0 flex-1 flex-col [&>div:last-child]:flex [&>div:last-child]:flex-1 [&>div:last-child]:flex-col">
      <div className="mb-2 flex flex-wrap gap-2">
        {choices.universes.length > 0 && (
          <Segmented
            ariaLabel="范围"
            value={params.universe ?? ""}
            options={choices.universes.map((u) => ({ value: u, label: label("universe", u) }))}
            onChange={(universe) => set({ universe })}
          />
        )}
        {choices.periods.length > 1 && (
          <Segmented
            ariaLabel="区间"
            value={params.period}
            options={choices.periods.map((p) => ({ value: p, label: label("heatPeriod", p) }))}
            onChange={(period) => set({ period })}
          />
        )}
        {choices.metrics.length > 1 && (
          <Segmented
            ariaLabel="指标"
            value={params.metric}
            options={choices.metrics.map((m) => ({
              value: m,
              label: label("heatMetric", m),
              disabled: unavailable.includes(m),
              tip: unavailable.includes(m) ? "该指标当前不可用" : undefined,
            }))}
            onChange={(metric) => set({ metric })}
          />
        )}
        {market === "cn" && (
          <Segmented
            ariaLabel="行业分类"
            value={params.taxonomy ?? "sw_l1"}
            options={["sw_l1", "em_industry"].map((x) => ({ value: x, label: label("taxonomy", x) }))}
            onChange={(taxonomy) => set({ taxonomy })}
          />
        )}
      </div>
      <div className="relative flex min-h-0 flex-1 flex-col">
        {heatServed === false ? (
          <PhaseNotice />
        ) : (
          <QueryView
            query={q}
            skeleton={<Skeleton className="h-full min-h-[360px] w-full" />}
            render={({ data, meta }) =>
              data.groups.length === 0 ? (
                <EmptyState
                  title="暂无数据"
                  description={
                    data.missing_size_count > 0
                      ? `${meta.note ?? ""}。股本数据在历史日线回填时补齐，可在 设置 → 系统 查看进度`
                      : (meta.note ?? undefined)
                  }
                />
              ) : (
                <div className="flex min-h-0 flex-1 flex-col">
                  <div className="min-h-0 flex-1">
                    <HeatMapCanvas data={data} currency={CURRENCY[market]} covered={covered} />
                  </div>
                  <Legend data={data} note={meta.note} universeAsOf={market === "hk" ? meta.parts?.universe?.as_of : null} />
                </div>
              )
            }
          />
        )}
        {corner}
      </div>
    </SectionCard>
  );
}

function MarketView({ market }: { market: PageMarket }) {
  const [rightPanel, setRightPanel] = usePersisted<boolean>(RIGHT_PANEL_KEY, true);
  const withColumn = hasRightColumn(market);
  const shown = withColumn && rightPanel !== false;
  const toggle = withColumn ? (
    <button
      type="button"
      aria-pressed={shown}
      className="absolute right-0 bottom-0 rounded-sm border bg-bg-elevated px-1.5 text-[11px] text-fg-muted hover:text-fg"
      onClick={() => setRightPanel(!shown)}
    >
      右栏
    </button>
  ) : null;
  return (
    <div className="flex h-full min-h-[640px] flex-col gap-3 p-3" data-testid="page-market" data-market={market}>
      <IndexStrip />
      {market === "crypto" && <RiskNotice kind="crypto" />}
      <div className="flex min-h-0 flex-1 gap-3">
        <HeatCard market={market} corner={toggle} />
        {shown && <RightColumn market={market} />}
      </div>
    </div>
  );
}

export default function MarketPage() {
  const sub = useNavStore((s) => s.route.sub);
  const market = pageMarket(sub);
  return <MarketView key={market} market={market} />;
}
