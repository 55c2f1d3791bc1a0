// The chart page: the full-window chart of the current security with its
// toolbar, the drawing toolbar, the one-click analysis panel and the rating.
//
// The click that opens the page paints its outline: the chart's area and the
// side panels' places at their final sizes. The toolbars, the panels' content
// and the rating are drawn in the frames after it, as is the chart itself
// (KlineView makes it once that frame has painted), so the click waits for
// none of them and nothing moves when they arrive.

import { useAiPageContext } from "@/ai/context";
import { useEffect, useRef, useState, type RefObject } from "react";
import type { Unwrapped } from "@/api/client";
import { useSecurity } from "@/api/queries";
import type { BarsData } from "@/chart/bars";
import type { ChartApi } from "@/chart/controller";
import { KlineView } from "@/chart/KlineView";
import { marketOfSymbol } from "@/format";
import { usePaintedOnce } from "@/lib/idle";
import { installTestHook } from "@/lib/testHooks";
import { useNavStore } from "@/stores/nav";
import { useUiStore } from "@/stores/ui";
import { FreshnessBadge } from "@/widgets/status";
import { useLayouts } from "./api";
import { effectiveAdjust, periodsFor } from "@/chart/capabilities";
import { RatingChip } from "@/widgets/rating";
import { AnalysisPanel, DrawingBar, IndicatorDialog } from "./panels";
import { useChartStore } from "@/stores/chart";
import { ChartToolbar } from "./Toolbar";

/** A single letter or digit typed on the chart area (no command keys, not in a field). */
export function paletteSeedOf(e: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey" | "isComposing">, inField: boolean): string | null {
  if (inField || e.metaKey || e.ctrlKey || e.altKey || e.isComposing) return null;
  return /^[A-Za-z0-9]$/.test(e.key) ? e.key : null;
}

function useDefaultLayout() {
  const layouts = useLayouts();
  useEffect(() => {
    const list = layouts.data;
    const st = useChartStore.getState();
    if (!list?.length || st.layoutId !== null) return;
    const chosen = list.find((l) => l.is_default) ?? list[0];
    const wasDirty = st.layoutDirty;
    const main = st.main;
    const sub = st.sub;
    st.applyLayout(chosen.id, chosen.layout);
    if (wasDirty) {
      for (const e of main) useChartStore.getState().addIndicator(e, "main");
      for (const e of sub) useChartStore.getState().addIndicator(e, "sub");
    }
  }, [layouts.data]);
}

type BarsMeta = Unwrapped<BarsData>["meta"];
type MetaSink = (meta: BarsMeta) => void;

/**
 * The bars answer's freshness. It holds the answer's meta itself so that a
 * load re-renders the badge alone, not the page with its toolbars, in the
 * frames that draw the chart.
 */
function ChartFreshness({ sink }: { sink: RefObject<MetaSink | null> }) {
  const [meta, setMeta] = useState<BarsMeta | null>(null);
  useEffect(() => {
    sink.current = setMeta;
    return () => {
      sink.current = null;
    };
  }, [sink]);
  return <FreshnessBadge meta={meta} compact />;
}

export default function ChartPage() {
  const symbol = useNavStore((s) => s.symbol);
  const security = useSecurity(symbol);
  const market = (security.data?.market as string | undefined) ?? marketOfSymbol(symbol);
  const period = useChartStore((s) => s.period);
  const adjust = useChartStore((s) => s.adjust);
  const chartType = useChartStore((s) => s.chartType);
  const main = useChartStore((s) => s.main);
  const sub = useChartStore((s) => s.sub);
  const compare = useChartStore((s) => s.compare);
  useAiPageContext({ symbol, name: security.data?.name ?? null, period });
  const drawingBar = useChartStore((s) => s.drawingBar);
  const analysisPanel = useChartStore((s) => s.analysisPanel);
  const [api, setApi] = useState<ChartApi | null>(null);
  const metaSink = useRef<MetaSink | null>(null);
  const [dialog, setDialog] = useState(false);
  const full = usePaintedOnce();
  useDefaultLayout();

  // Benchmarks and end-to-end checks switch the symbol the way the palette does.
  useEffect(() => {
    if (__QX_TEST_HOOKS__) installTestHook("setSymbol", (s: string) => useNavStore.getState().setSymbol(s));
  }, []);

  useEffect(() => {
    if (!periodsFor(market).includes(period as never)) useChartStore.setState({ period: "1d" });
  }, [market, period]);

  useEffect(() => {
    api?.setCompare(compare);
  }, [api, compare, symbol, period]);

  // A new symbol or period (or a new chart) starts without analyses on the chart.
  useEffect(() => {
    api?.clearAnalyses();
    useChartStore.setState({ analysisAdded: {} });
  }, [api, symbol, period]);

  const sendAdjust = effectiveAdjust(market, period, adjust);
  const precision = security.data?.price_precision ?? 2;

  return (
    <div
      className="flex h-full flex-col outline-none"
      data-testid="page-chart"
      tabIndex={-1}
      onKeyDown={(e) => {
        const t = e.target as HTMLElement;
        const inField = t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable;
        const seed = paletteSeedOf(e.nativeEvent, inField);
        if (seed) {
          e.preventDefault();
          useUiStore.getState().setPalette(true, seed);
        }
      }}
    >
      {full && <ChartToolbar symbol={symbol} name={security.data?.name ?? null} market={market} precision={precision} api={api} onIndicators={() => setDialog(true)} />}
      <div className="flex min-h-0 flex-1">
        {drawingBar && (full ? <DrawingBar api={api} /> : <div className="w-9 shrink-0 border-r" />)}
        <div className="flex min-w-0 flex-1 flex-col">
          <div className="flex h-6 shrink-0 items-center justify-between px-2">
            <ChartFreshness sink={metaSink} />
            {full && <RatingChip symbol={symbol} period={period} />}
          </div>
          <div className="min-h-0 flex-1" onMouseDown={(e) => (e.currentTarget.closest("[data-testid=page-chart]") as HTMLElement | null)?.focus({ preventScroll: true })}>
            <KlineView
              chartKey="chart"
              symbol={symbol}
              period={period}
              adjust={sendAdjust}
              chartType={chartType}
              mainIndicators={main}
              subIndicators={sub}
              drawings
              live
              onReady={setApi}
              onMeta={(a) => metaSink.current?.(a.meta)}
            />
          </div>
        </div>
        {analysisPanel && (full ? <AnalysisPanel symbol={symbol} period={period} adjust={sendAdjust} api={api} /> : <div className="w-[320px] shrink-0 border-l" />)}
      </div>
      {full && <IndicatorDialog open={dialog} onOpenChange={setDialog} />}
    </div>
  );
}
