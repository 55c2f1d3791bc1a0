// KlineView: the one candlestick chart of the interface. The chart component
// and everything that changes it live in KlineController; this component
// hands it the inputs and shows what goes over the chart: the first load's
// failure, "暂无 K 线数据", and the input box of the text tools.
//
// The chart is made in the frame after the one that shows the view: a click
// that opens the chart page paints the page at once; the chart's making, its
// panes' layout and its first request fill the next frame, and its first
// drawing (asked for in that frame's callbacks) the one after.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Unwrapped } from "@/api/client";
import { useSecurity } from "@/api/queries";
import { marketOfSymbol } from "@/format";
import { inFrameAfterPaint } from "@/lib/idle";
import { installTestHook } from "@/lib/testHooks";
import { useThemeStore } from "@/stores/theme";
import { describeError } from "@/widgets/describeError";
import { EmptyState, ErrorView, JobProgress } from "@/widgets/status";
import type { BarsData } from "./bars";
import { KlineController, type ChartApi } from "./controller";
import { useIndicatorCatalogue } from "./catalogue";
import type { ChartType } from "./styles";

export { useIndicatorCatalogue };

export interface KlineViewProps {
  chartKey: string;
  symbol: string;
  period: string;
  adjust: string;
  chartType?: ChartType;
  mainIndicators: readonly string[];
  subIndicators: readonly string[];
  drawings?: boolean;
  live?: boolean;
  onReady?: (api: ChartApi | null) => void;
  onMeta?: (answer: Unwrapped<BarsData>) => void;
  onError?: (error: unknown) => void;
  onDoubleClick?: () => void;
  className?: string;
}

/** The indicator catalogue (never stale), keyed by id. */

interface TextEdit {
  x: number;
  y: number;
  initial: string;
  resolve: (text: string | null) => void;
}

/** Whether this page can draw on a canvas (component tests run without one). */
function canvasSupported(): boolean {
  try {
    return !!document.createElement("canvas").getContext("2d");
  } catch {
    return false;
  }
}

export function KlineView(props: KlineViewProps) {
  const { chartKey, symbol, period, adjust, chartType = "candle_solid", mainIndicators, subIndicators, drawings = false, live = true } = props;
  const host = useRef<HTMLDivElement>(null);
  const [ctl, setCtl] = useState<KlineController | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [empty, setEmpty] = useState(false);
  const [edit, setEdit] = useState<TextEdit | null>(null);
  const cbs = useRef(props);
  cbs.current = props;
  const security = useSecurity(symbol);
  const catalogue = useIndicatorCatalogue();
  const tokensVersion = useThemeStore((s) => s.tokensVersion);
  const secReady = (security.isSuccess || security.isError) && (catalogue.isSuccess || catalogue.isError);
  const precision = security.data?.price_precision ?? 2;
  const market = (security.data?.market as string | undefined) ?? marketOfSymbol(symbol);
  // The inputs as they stand, for the chart's making; the effects below pass later changes.
  const current = { catalogue: catalogue.data, mainIndicators, subIndicators, chartType, period, adjust, symbol, precision, market, known: secReady && security.isSuccess };
  const inputs = useRef(current);
  inputs.current = current;

  useEffect(() => {
    const el = host.current;
    if (!el || !canvasSupported()) return;
    let made: KlineController | null = null;
    const make = () => {
      const c = new KlineController(el, {
        chartKey,
        live,
        drawings,
        onMeta: (a) => cbs.current.onMeta?.(a),
        onError: (e) => {
          setError(e);
          if (e) cbs.current.onError?.(e);
        },
        onEmpty: setEmpty,
        editText: (x, y, initial) => new Promise((resolve) => setEdit({ x, y, initial, resolve })),
      });
      made = c;
      // What is known already goes in before the chart first draws: its panes
      // are laid out once, at their final sizes, and its first load is asked
      // for now rather than on the render that hands the chart to the effects.
      const now = inputs.current;
      c.setIndicators(now.mainIndicators, now.subIndicators);
      c.setChartType(now.chartType);
      if (now.catalogue) c.setCatalogue(now.catalogue);
      if (now.known) {
        c.setPeriod(now.period, now.adjust);
        void c.setSymbol(now.symbol, now.precision, now.market);
      }
      if (__QX_TEST_HOOKS__) {
        installTestHook(chartKey, {
          bars: () => c.bars(),
          axisWidths: () => c.axisWidths(),
          overlays: () => c.chart.getOverlays().map((o) => ({ id: o.id, name: o.name, groupId: o.groupId })),
          range: () => c.chart.getVisibleRange(),
          chart: c.chart,
          pushBar: (bar: Record<string, unknown>) => c.feed.pushLive(bar),
        });
      }
      setCtl(c);
      cbs.current.onReady?.(c.api());
    };
    const cancel = inFrameAfterPaint(make);
    return () => {
      cancel();
      if (!made) return;
      cbs.current.onReady?.(null);
      made.dispose();
    };
    // The chart is made once per widget; inputs reach it through the effects below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The catalogue turns the indicator names into the bars request's spec; it
  // reaches the chart before the symbol, so that the first load asks for the
  // indicators rather than fetching their values in a second request.
  useEffect(() => {
    if (catalogue.data) ctl?.setCatalogue(catalogue.data);
  }, [ctl, catalogue.data]);

  // The symbol goes to the chart once its security record has answered (it
  // gives the price precision) and the catalogue has answered or failed; a
  // failed lookup is shown like a failed load.
  useEffect(() => {
    const c = ctl;
    if (!c || !secReady) return;
    c.setPeriod(period, adjust);
    if (security.isError) {
      setError(security.error);
      return;
    }
    void c.setSymbol(symbol, precision, market);
  }, [ctl, symbol, period, adjust, secReady, security.isError, security.error, precision, market]);

  useEffect(() => {
    ctl?.setIndicators(mainIndicators, subIndicators);
  }, [ctl, mainIndicators, subIndicators]);

  useEffect(() => {
    ctl?.setChartType(chartType);
  }, [ctl, chartType, tokensVersion]);

  const retry = useCallback(() => {
    setError(null);
    if (security.isError) void security.refetch();
    else ctl?.retry();
  }, [ctl, security]);

  const overlay = useMemo(() => {
    if (error) {
      const d = describeError(error);
      if (d.kind === "not_ready") {
        return (
          <div className="flex flex-col items-center gap-2 text-center">
            <div className="text-[13px]">{d.title}</div>
            {d.message && <div className="text-xs text-fg-muted">{d.message}</div>}
            {d.jobId ? <JobProgress jobId={d.jobId} title="准备数据" onDone={retry} /> : <ErrorView error={error} retry={retry} />}
          </div>
        );
      }
      if (d.kind === "empty") return <EmptyState title={d.title} />;
      return <ErrorView error={error} retry={retry} />;
    }
    if (empty) return <EmptyState title="暂无 K 线数据" />;
    return null;
  }, [error, empty, retry]);

  return (
    <div className={"relative h-full w-full min-h-0 " + (props.className ?? "")} onDoubleClick={() => props.onDoubleClick?.()} data-testid={`kline-${chartKey}`}>
      <div ref={host} className="absolute inset-0" />
      {overlay && <div className="absolute inset-0 z-10 flex items-center justify-center bg-bg/80">{overlay}</div>}
      {edit && (
        <input
          autoFocus
          className="absolute z-20 h-7 w-48 rounded-sm border bg-bg-elevated px-2 text-[13px] outline-none focus:border-brand"
          style={{ left: edit.x, top: Math.max(0, edit.y - 28) }}
          placeholder="输入文字，回车确认"
          defaultValue={edit.initial}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === "Escape") (e.target as HTMLInputElement).blur();
          }}
          onBlur={(e) => {
            const text = e.target.value.trim();
            edit.resolve(text || null);
            setEdit(null);
          }}
        />
      )}
    </div>
  );
}
