// KlineController: the imperative side of KlineView. It owns the chart
// component, the feed, the user's drawings, the analysis overlay groups and the
// comparison, and keeps the shown indicators in step with the wanted lists
// (fetching only new indicators' values while at most 2000 bars are loaded).

import { dispose, init, type Chart, type KLineData, type OverlayCreate, type OverlayMode } from "klinecharts";
import { toast } from "sonner";
import { call } from "@/api/client";
import { realtime } from "@/api/live";
import type { Unwrapped } from "@/api/client";
import type { components } from "@/lib/api-types";
import { fmtAxisVolume } from "@/format/number";
import { frameAfterPaint, nextTask } from "@/lib/idle";
import { readTokens, type Tokens } from "@/format/colours";
import { useThemeStore } from "@/stores/theme";
import { describeError } from "@/widgets/describeError";
import { axisWidthFor } from "./axisWidth";
import { fetchBars, mergeIndicatorValues, planSync, type Adjust, type BarsData, type ChartBar, type Period } from "./bars";
import { MAX_COMPARE, type CompareData } from "./compare";
import { DrawingStore, drawingRoutes, type DrawingDeps } from "./drawings";
import { ChartFeed } from "./feed";
import { legendTopGap, ticksInside } from "./geometry";
import { bumpDataVersion, CANDLE_PANE, COMPARE, COMPARE_PANE, indicatorName, registerIndicators, type CompareExtend } from "./indicators";
import { KIND_OVERLAY } from "./overlays";
import { registerChartExtensions } from "./register";
import { defaultSpecEntry, parseIndicatorSpec, specEntry, specText, type Catalogue, type SpecIndicator } from "./spec";
import { chartStyles, componentPeriod, crosshairTime, legendItems, MINUTE_PERIODS, type ChartType } from "./styles";

export type AnalysisResult = components["schemas"]["AnalysisResult"];

const ANALYSIS_PREFIX = "analysis:";

export interface ChartApi {
  chart: Chart;
  showAnalysis: (result: AnalysisResult) => string[];
  hideAnalysis: (type: string) => void;
  clearAnalyses: () => void;
  setCompare: (symbols: readonly string[]) => void;
  scrollTo: (timestamp: number) => void;
  copyImage: () => Promise<void>;
  imagePngBase64: () => string;
  startDrawing: (tool: string, mode?: OverlayMode) => void;
  stopDrawing: () => void;
  onDrawingTool: (listener: (tool: string | null) => void) => () => void;
  drawings: { lockAll: (lock: boolean) => void; hideAll: (hide: boolean) => void; removeAll: () => void; count: () => number };
}

export interface ControllerOptions {
  chartKey: string;
  live: boolean;
  drawings: boolean;
  onMeta: (answer: Unwrapped<BarsData>) => void;
  onError: (error: unknown) => void;
  onEmpty: (empty: boolean) => void;
  editText: DrawingDeps["editText"];
}

interface Shown {
  entry: string;
  paneId: string;
  where: "main" | "sub";
}

export class KlineController {
  readonly chart: Chart;
  readonly feed: ChartFeed;
  readonly drawings: DrawingStore | null;
  private symbol = "";
  private market: string | null = null;
  private pricePrecision = 2;
  private chartType: ChartType = "candle_solid";
  private main: string[] = [];
  private sub: string[] = [];
  private catalogue: Catalogue | null = null;
  private readonly shown = new Map<string, Shown>();
  private readonly analysisAdded = new Map<string, string[]>();
  private compareSymbols: string[] = [];
  private compareData: CompareData | null = null;
  private compareTimer: ReturnType<typeof setTimeout> | null = null;
  private syncChain: Promise<void> = Promise.resolve();
  private hovered = false;
  private disposed = false;
  /** The value axes' width is held for a first load (see holdAxisFor). */
  private axisHeld = false;
  private readonly cleanups: Array<() => void> = [];

  constructor(
    private readonly el: HTMLElement,
    private readonly opts: ControllerOptions,
  ) {
    registerChartExtensions();
    const chart = init(el, {
      locale: "zh-CN",
      timezone: "UTC",
      thousandsSeparator: { sign: "" },
      hotkey: { enabled: false },
      formatter: {
        // The axes of share counts (VOL, OBV), their crosshair label and their
        // legend (均量): in the unit and to the decimals the page gives the
        // volume (手 for the mainland), whatever the decimals of the prices.
        formatBigNumber: (v) => fmtAxisVolume(v, this.market),
        formatDate: ({ timestamp, type }) => {
          const minute = MINUTE_PERIODS.has(this.feed.period);
          if (type === "xAxis") return crosshairTime(timestamp, minute, this.feed.timezone).slice(minute ? 5 : 0);
          return crosshairTime(timestamp, minute, this.feed.timezone);
        },
      },
    });
    if (!chart) throw new Error("图表初始化失败");
    this.chart = chart;
    chart.overrideXAxis({ createTicks: ({ defaultTicks, bounding }) => ticksInside(defaultTicks, bounding.width) });
    // The component makes its container focusable ahead of the page's own order
    // (a positive tabindex); keep it focusable in document order instead.
    for (const node of el.querySelectorAll<HTMLElement>("[tabindex]")) if (node.tabIndex > 0) node.tabIndex = 0;
    this.feed = new ChartFeed({
      fetchBars: (p) => fetchBars(p),
      subBar: (sub, handler) => realtime.subBar(sub, handler),
      onInit: (answer, bars) => this.afterInit(answer, bars),
      onError: (e) => {
        this.releaseAxis();
        this.opts.onError(e);
      },
      nextFrame: frameAfterPaint,
      nextTask,
      precalc: (bars) => this.precalcIndicators(bars),
      prepare: (bars) => this.holdAxisFor(bars),
    });
    this.feed.chartKey = opts.chartKey;
    this.feed.live = opts.live;
    chart.setDataLoader(this.feed.loader());
    this.drawings = opts.drawings
      ? new DrawingStore(chart, {
          load: drawingRoutes.load,
          save: drawingRoutes.save,
          toast: (m, kind) => (kind === "warning" ? toast.warning(m) : toast.error(m)),
          editText: opts.editText,
        })
      : null;
    this.restyle();
    this.installPointerKeys();
    const onVisible = () => this.scheduleCompareAnchor();
    chart.subscribeAction("onVisibleRangeChange", onVisible);
    this.cleanups.push(() => chart.unsubscribeAction("onVisibleRangeChange", onVisible));
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => this.resize()) : null;
    ro?.observe(el);
    this.cleanups.push(() => ro?.disconnect());
  }

  api(): ChartApi {
    return {
      chart: this.chart,
      showAnalysis: (r) => this.showAnalysis(r),
      hideAnalysis: (t) => this.hideAnalysis(t),
      clearAnalyses: () => this.clearAnalyses(),
      setCompare: (s) => this.setCompare(s),
      scrollTo: (ts) => this.chart.scrollToTimestamp(ts, 200),
      copyImage: () => this.copyImage(),
      imagePngBase64: () => this.imagePngBase64(),
      startDrawing: (tool, mode) => this.drawings?.startDrawing(tool, mode ?? "normal"),
      stopDrawing: () => this.drawings?.stopDrawing(),
      onDrawingTool: (l) => this.drawings?.onDrawingTool(l) ?? (() => {}),
      drawings: {
        lockAll: (f) => this.drawings?.lockAll(f),
        hideAll: (f) => this.drawings?.hideAll(f),
        removeAll: () => this.drawings?.removeAll(),
        count: () => this.drawings?.count() ?? 0,
      },
    };
  }

  /** The value axes' width as worked out for the bars shown and as the chart shows it (the end-to-end checks compare them). */
  axisWidths(): { measured: number | null; shown: number | null } {
    return {
      measured: axisWidthFor(this.chart, this.chart.getDataList(), this.pricePrecision),
      shown: this.chart.getSize(CANDLE_PANE, "yAxis")?.width ?? null,
    };
  }

  /** The bars the component holds (the end-to-end build's test hooks read them). */
  bars(): ChartBar[] {
    return this.chart.getDataList() as unknown as ChartBar[];
  }

  // ---- inputs ---------------------------------------------------------------

  async setSymbol(symbol: string, pricePrecision: number, market: string | null): Promise<void> {
    if (symbol === this.symbol && pricePrecision === this.pricePrecision) return;
    const changed = symbol !== this.symbol;
    if (changed) {
      await this.drawings?.switchSymbol();
      this.removeAnalysisOverlays();
      this.compareData = null;
      this.opts.onError(null);
    }
    if (this.disposed) return;
    this.symbol = symbol;
    this.market = market;
    this.pricePrecision = pricePrecision;
    this.feed.symbol = symbol;
    this.feed.spec = this.wantedSpec();
    this.chart.setSymbol({ ticker: symbol, pricePrecision, volumePrecision: 0 });
  }

  /**
   * The period and the adjustment sent with it. They change together (a
   * minute period is never adjusted), so the adjustment is taken before the
   * period's own load: one request for the pair, never one per input.
   */
  setPeriod(period: string, adjust: string): void {
    if (period === this.feed.period && this.chart.getPeriod()) {
      this.setAdjust(adjust);
      return;
    }
    this.removeAnalysisOverlays();
    this.feed.adjust = adjust;
    this.feed.period = period;
    this.feed.spec = this.wantedSpec();
    if (!MINUTE_PERIODS.has(period) || this.compareSymbols.length === 0) this.compareData = null;
    this.chart.setPeriod(componentPeriod(period));
  }

  private setAdjust(adjust: string): void {
    if (adjust === this.feed.adjust) return;
    this.feed.adjust = adjust;
    this.feed.spec = this.wantedSpec();
    if (this.symbol && this.chart.getPeriod()) this.chart.resetData();
  }

  setChartType(t: ChartType): void {
    this.chartType = t;
    this.restyle();
  }

  setIndicators(main: readonly string[], sub: readonly string[]): void {
    const same = main.join("|") === this.main.join("|") && sub.join("|") === this.sub.join("|");
    this.main = [...main];
    this.sub = [...sub];
    if (!same) this.syncIndicators();
  }

  setCatalogue(catalogue: Catalogue): void {
    if (this.catalogue === catalogue) return;
    this.catalogue = catalogue;
    registerIndicators(catalogue.values());
    this.syncIndicators();
  }

  restyle(): void {
    const t = this.tokens();
    this.chart.setStyles(
      chartStyles(t, this.chartType, (cur, prev) =>
        legendItems(cur, prev, { precision: this.pricePrecision, minute: MINUTE_PERIODS.has(this.feed.period), timezone: this.feed.timezone, market: this.market }, t),
      ),
    );
  }

  retry(): void {
    this.opts.onError(null);
    this.chart.resetData();
  }

  dispose(): void {
    this.disposed = true;
    if (this.compareTimer) clearTimeout(this.compareTimer);
    this.drawings?.dispose();
    this.feed.dispose();
    for (const c of this.cleanups) c();
    dispose(this.el);
  }

  // ---- loading --------------------------------------------------------------

  private afterInit(answer: Unwrapped<BarsData>, bars: ChartBar[]): void {
    if (this.disposed) return;
    this.releaseAxis();
    this.opts.onEmpty(bars.length === 0);
    this.opts.onMeta(answer);
    this.chart.setTimezone(this.feed.timezone);
    this.resize();
    this.syncIndicators();
    if (this.drawings) void this.drawings.load(this.symbol);
    this.refreshCompare();
  }

  private resize(): void {
    this.chart.resize();
    this.fitLegendGap();
  }

  /** Room above the candles for the legend's lines at the pane's size. */
  private fitLegendGap(): void {
    const size = this.chart.getSize(CANDLE_PANE, "main");
    if (!size) return;
    const top = legendTopGap(size.width, size.height);
    this.chart.overrideYAxis({ paneId: CANDLE_PANE, gap: { top, bottom: 0.08 } });
  }

  /**
   * Works out the shown indicators' rows for a first load's bars ahead of the
   * component taking them: it asks for the same rows then and gets these
   * (see incrementalRows), so the frame that takes the bars in does not make
   * thousands of rows.
   */
  private precalcIndicators(bars: ChartBar[]): void {
    if (this.disposed) return;
    const list = bars as unknown as KLineData[];
    for (const ind of this.chart.getIndicators()) {
      if (ind.name.startsWith("QX_") && ind.name !== COMPARE) void ind.calc(list, ind);
    }
  }

  /**
   * Before a first load's bars go in: the value axes take the width the bars
   * will need while the chart is still empty, so that its canvases are sized
   * again in a frame of their own rather than in the one drawing the bars.
   * The width is held until the bars are in, then the chart measures it
   * itself again (the same width where the measure was right).
   */
  private holdAxisFor(bars: ChartBar[]): boolean {
    if (this.disposed) return false;
    this.fitLegendGap();
    const want = axisWidthFor(this.chart, bars as unknown as KLineData[], this.pricePrecision);
    const now = this.chart.getSize(CANDLE_PANE, "yAxis")?.width;
    if (want === null || now === undefined || want === now) return false;
    this.axisHeld = true;
    this.chart.setStyles({ yAxis: { size: want } });
    return true;
  }

  private releaseAxis(): void {
    if (!this.axisHeld || this.disposed) return;
    this.axisHeld = false;
    this.chart.setStyles({ yAxis: { size: "auto" } });
  }

  private tokens(): Tokens {
    return readTokens(useThemeStore.getState().tokensVersion);
  }

  // ---- indicators -----------------------------------------------------------

  /** Wanted indicators: main and sub lists, then those the shown analyses added, each id once. */
  private wanted(): Array<{ ind: SpecIndicator; where: "main" | "sub" }> {
    const cat = this.catalogue;
    if (!cat) return [];
    const out: Array<{ ind: SpecIndicator; where: "main" | "sub" }> = [];
    const seen = new Set<string>();
    const add = (text: string, where: "main" | "sub" | null) => {
      let parsed: SpecIndicator[];
      try {
        parsed = parseIndicatorSpec(text, cat);
      } catch {
        return;
      }
      for (const ind of parsed) {
        if (seen.has(ind.id)) continue;
        seen.add(ind.id);
        out.push({ ind, where: where ?? (cat.get(ind.id)?.pane === "main" ? "main" : "sub") });
      }
    };
    for (const e of this.main) add(e, "main");
    for (const e of this.sub) add(e, "sub");
    for (const list of this.analysisAdded.values()) for (const e of list) add(e, null);
    return out;
  }

  private wantedSpec(): string {
    return this.catalogue ? specText(this.wanted().map((w) => w.ind)) : this.feed.spec;
  }

  syncIndicators(): void {
    this.syncChain = this.syncChain.then(() => this.runSync()).catch(() => {});
  }

  private async runSync(): Promise<void> {
    if (!this.catalogue || this.disposed) return;
    const wanted = this.wanted();
    const spec = specText(wanted.map((w) => w.ind));
    this.feed.spec = spec;
    const bars = this.bars();
    if (bars.length === 0) {
      // Before the first load the panes are laid out already: the load then
      // draws once into the final layout instead of drawing the candles and
      // laying out and drawing everything again for the indicators' panes.
      this.applyPanes(wanted, false);
      return;
    }
    const plan = planSync(this.feed.loadedSpec, spec, bars);
    if (plan.kind === "reload") {
      this.chart.resetData();
      return;
    }
    if (plan.kind === "fetch") {
      const symbol = this.symbol;
      try {
        const answer = await fetchBars({ symbol, period: this.feed.period, adjust: this.feed.adjust, ind: plan.ind, limit: plan.limit, end: plan.end });
        if (symbol !== this.symbol || this.disposed) return;
        mergeIndicatorValues(this.bars(), answer.data);
        bumpDataVersion();
      } catch {
        this.chart.resetData();
        return;
      }
      this.feed.loadedSpec = spec;
      this.feed.renewLive();
    } else if (plan.kind === "drop") {
      this.feed.loadedSpec = spec;
      this.feed.renewLive();
    }
    // With the loaded values unchanged, the indicators already shown were
    // worked out by the load itself.
    this.applyPanes(wanted, plan.kind !== "none");
  }

  /** Shows the wanted indicators; `recalc` redoes those already shown with unchanged parameters too (their values may be new). */
  private applyPanes(wanted: Array<{ ind: SpecIndicator; where: "main" | "sub" }>, recalc = true): void {
    const want = new Map(wanted.map((w) => [w.ind.id, w]));
    for (const [id, s] of [...this.shown]) {
      const w = want.get(id);
      if (!w || w.where !== s.where) {
        this.chart.removeIndicator({ name: indicatorName(id), paneId: s.paneId });
        this.shown.delete(id);
      }
    }
    for (const w of wanted) {
      const id = w.ind.id;
      const entry = specEntry(w.ind);
      const s = this.shown.get(id);
      if (s) {
        if (!recalc && s.entry === entry) continue;
        this.chart.overrideIndicator({ name: indicatorName(id), paneId: s.paneId, calcParams: w.ind.params });
        s.entry = entry;
        continue;
      }
      const paneId = w.where === "main" ? CANDLE_PANE : "sub_" + id;
      this.chart.createIndicator({ name: indicatorName(id), paneId, calcParams: w.ind.params }, w.where === "main");
      if (w.where === "sub") this.chart.setPaneOptions({ id: paneId, height: 110, minHeight: 60 });
      this.shown.set(id, { entry, paneId, where: w.where });
    }
  }

  // ---- analyses -------------------------------------------------------------

  showAnalysis(result: AnalysisResult): string[] {
    const cat = this.catalogue;
    const onChart = new Set(this.wanted().map((w) => w.ind.id));
    const added: string[] = [];
    for (const e of result.indicators ?? []) {
      try {
        const [ind] = parseIndicatorSpec(e, cat);
        if (ind && !onChart.has(ind.id)) added.push(specEntry(ind));
      } catch {
        // an entry the catalogue does not know is not drawn
      }
    }
    if (added.length) {
      this.analysisAdded.set(result.type, added);
      this.syncIndicators();
    }
    const group = ANALYSIS_PREFIX + result.type;
    this.chart.removeOverlay({ groupId: group });
    const draw = () => {
      for (const d of result.drawings ?? []) {
        const name = KIND_OVERLAY[d.kind];
        if (!name) continue;
        let paneId = CANDLE_PANE;
        if (d.pane && d.pane !== "main") {
          const s = this.shown.get(d.pane.toUpperCase());
          if (!s) continue;
          paneId = s.paneId;
        }
        this.chart.createOverlay({
          name,
          groupId: group,
          paneId,
          lock: true,
          points: d.points,
          extendData: { role: d.role || "label", text: d.text, data: (d.data as Record<string, unknown>) ?? null, precision: this.pricePrecision },
        } as OverlayCreate);
      }
    };
    // Drawings on an indicator's pane wait until the indicator is shown.
    this.syncChain = this.syncChain.then(draw).catch(() => {});
    return added.map((e) => e.split("(")[0]);
  }

  hideAnalysis(type: string): void {
    this.chart.removeOverlay({ groupId: ANALYSIS_PREFIX + type });
    if (this.analysisAdded.delete(type)) this.syncIndicators();
  }

  clearAnalyses(): void {
    this.removeAnalysisOverlays();
    this.analysisAdded.clear();
    this.syncIndicators();
  }

  private removeAnalysisOverlays(): void {
    for (const o of this.chart.getOverlays()) {
      if (o.groupId.startsWith(ANALYSIS_PREFIX)) this.chart.removeOverlay({ id: o.id });
    }
  }

  // ---- comparison -----------------------------------------------------------

  setCompare(symbols: readonly string[]): void {
    const next = symbols.slice(0, MAX_COMPARE);
    if (next.join(",") === this.compareSymbols.join(",") && this.compareData) return;
    this.compareSymbols = next;
    this.refreshCompare();
  }

  private removeCompare(): void {
    this.chart.removeIndicator({ name: COMPARE });
    this.compareData = null;
  }

  private refreshCompare(): void {
    if (MINUTE_PERIODS.has(this.feed.period) || this.compareSymbols.length === 0) {
      this.removeCompare();
      return;
    }
    const bars = this.bars();
    if (bars.length === 0) return;
    const symbol = this.symbol;
    const period = this.feed.period;
    void call((api) =>
      api.GET("/api/v1/chart/compare", {
        params: {
          query: {
            base: symbol,
            symbols: this.compareSymbols.join(","),
            period: period as Period,
            adjust: this.feed.adjust as Adjust,
            start: bars[0].timestamp,
            end: bars[bars.length - 1].timestamp,
          },
        },
      }),
    ).then(
      (answer) => {
        if (symbol !== this.symbol || period !== this.feed.period || this.disposed) return;
        this.compareData = answer.data;
        this.drawCompare();
      },
      (e) => toast.error(describeError(e).title),
    );
  }

  private drawCompare(): void {
    if (!this.compareData) return;
    const t = this.tokens();
    const ext: CompareExtend = { data: this.compareData, anchor: this.firstVisibleTs(), colours: [t.fg, ...t.ind.slice(0, 5)] };
    if (this.chart.getIndicators({ name: COMPARE }).length) {
      this.chart.overrideIndicator({ name: COMPARE, extendData: ext });
    } else {
      this.chart.createIndicator({ name: COMPARE, paneId: COMPARE_PANE, extendData: ext });
      this.chart.setPaneOptions({ id: COMPARE_PANE, height: 200, minHeight: 80 });
    }
  }

  private firstVisibleTs(): number | null {
    const range = this.chart.getVisibleRange();
    const list = this.chart.getDataList();
    const i = Math.max(0, Math.min(list.length - 1, range.from));
    return list[i]?.timestamp ?? null;
  }

  private scheduleCompareAnchor(): void {
    if (!this.compareData) return;
    if (this.compareTimer) clearTimeout(this.compareTimer);
    this.compareTimer = setTimeout(() => {
      this.compareTimer = null;
      this.drawCompare();
    }, 300);
  }

  // ---- picture --------------------------------------------------------------

  imagePngBase64(): string {
    const url = this.chart.getConvertPictureUrl(true, "png", this.tokens().bg);
    return url.replace(/^data:image\/png;base64,/, "");
  }

  async copyImage(): Promise<void> {
    try {
      const b64 = this.imagePngBase64();
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const blob = new Blob([bytes], { type: "image/png" });
      if (typeof ClipboardItem === "undefined" || !navigator.clipboard?.write) throw new Error("clipboard");
      await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
      toast.success("图表已复制");
    } catch {
      toast.error("复制图片失败：当前环境不支持写入剪贴板图片");
    }
  }

  // ---- keys -----------------------------------------------------------------

  private installPointerKeys(): void {
    const enter = () => {
      this.hovered = true;
      this.chart.setHotkey({ enabled: true });
    };
    const leave = () => {
      this.hovered = false;
      this.chart.setHotkey({ enabled: false });
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && this.drawings?.activeTool()) {
        this.drawings.stopDrawing();
        return;
      }
      if (!this.hovered) return;
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable)) return;
      const selected = this.drawings?.selected;
      if ((e.key === "Delete" || e.key === "Backspace") && selected) {
        this.chart.removeOverlay({ id: selected });
        if (this.drawings) this.drawings.selected = null;
        e.preventDefault();
      } else if (e.key === "Home") {
        this.chart.scrollToRealTime(200);
        e.preventDefault();
      }
    };
    this.el.addEventListener("mouseenter", enter);
    this.el.addEventListener("mouseleave", leave);
    window.addEventListener("keydown", key);
    this.cleanups.push(() => {
      this.el.removeEventListener("mouseenter", enter);
      this.el.removeEventListener("mouseleave", leave);
      window.removeEventListener("keydown", key);
    });
  }
}

/** The default spec entry of a catalogue id (for pages that add an indicator by id). */
/**
 * Draws one small chart off screen and drops it, so that the first chart the
 * user opens does not pay the library's one-time costs: its figures'
 * registration, its date formatter (the first one made loads the locale's
 * calendar data, a fifth of a second on two cores) and the first run of its
 * drawing code. Resolves once the chart has drawn and is gone.
 */
export function warmChartLibrary(): Promise<void> {
  registerChartExtensions();
  const el = document.createElement("div");
  el.style.cssText = "position:fixed;left:-10000px;top:0;width:320px;height:200px;visibility:hidden;pointer-events:none";
  document.body.appendChild(el);
  const chart = init(el, { locale: "zh-CN", timezone: "UTC" });
  if (!chart) {
    el.remove();
    return Promise.resolve();
  }
  const day = 86_400_000;
  const bars: KLineData[] = Array.from({ length: 120 }, (_, i) => {
    const c = 10 + Math.sin(i / 5);
    return { timestamp: i * day, open: c, high: c + 0.5, low: c - 0.5, close: c + 0.1, volume: 1000 + i };
  });
  chart.setDataLoader({ getBars: ({ callback }) => callback(bars, false) });
  chart.setSymbol({ ticker: "warm-up", pricePrecision: 2, volumePrecision: 0 });
  chart.setPeriod(componentPeriod("1d"));
  return new Promise((resolve) =>
    // The library draws on the next frame; the one after it has drawn.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        dispose(el);
        el.remove();
        resolve();
      }),
    ),
  );
}

export function defaultEntryOf(catalogue: Catalogue, id: string): string | null {
  const e = catalogue.get(id.toUpperCase());
  return e ? defaultSpecEntry(e) : null;
}

export type { KLineData };
