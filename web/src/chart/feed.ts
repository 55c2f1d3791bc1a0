// ChartFeed: the chart component's data loader. First loads take 500 bars
// with the wanted indicators; scrolling to the oldest bar pages in 1000 older
// ones (`end` is exclusive); newer bars come only from the live subscription.
// Every reset raises a generation, and answers of an older generation are
// dropped, so a slow answer for the previous symbol never lands on the new one.

import type { DataLoader, DataLoaderGetBarsParams, KLineData } from "klinecharts";
import type { BarMessage, BarSubscription } from "@/api/realtime";
import type { Unwrapped } from "@/api/client";
import { INIT_LIMIT, PAGE_LIMIT, toChartBars, type BarsData, type BarsParams, type ChartBar } from "./bars";

export interface FeedDeps {
  fetchBars: (p: BarsParams) => Promise<Unwrapped<BarsData>>;
  subBar: (sub: BarSubscription, handler: (msg: BarMessage) => void) => () => void;
  /** After each successful first load, with the bars handed to the component. */
  onInit: (answer: Unwrapped<BarsData>, bars: ChartBar[]) => void;
  onError: (error: unknown) => void;
  /**
   * A first load goes in by steps, each in a task or a frame of its own so
   * that no frame holds two of them: the answer's parse (the client's task),
   * the bars made from it with the indicators' rows for them (`nextTask`,
   * `precalc`), the empty chart laid out for them (`prepare`, in the frame
   * callbacks of the frame after: `nextFrame`), the bars taken in by the
   * component (the frame after that where `prepare` changed something: the
   * empty chart's canvases are sized again in the frame between), and the
   * component's drawing, which it asks for in a frame callback and so falls
   * in the frame after. Without `nextFrame` the bars go in at once.
   */
  nextFrame?: () => Promise<void>;
  nextTask?: () => Promise<void>;
  precalc?: (bars: ChartBar[]) => void;
  /** True when it changed what the next frame draws; the bars then wait for the frame after it. */
  prepare?: (bars: ChartBar[]) => boolean;
}

export class ChartFeed {
  symbol = "";
  period = "1d";
  adjust = "qfq";
  chartKey = "chart";
  live = true;
  /** The indicator spec wanted now. */
  spec = "";
  /** The spec the loaded bars carry. */
  loadedSpec = "";
  adjustUsed = "";
  timezone = "UTC";
  private generation = 0;
  private release: (() => void) | null = null;
  private barCallback: ((bar: KLineData) => void) | null = null;

  constructor(private readonly deps: FeedDeps) {}

  loader(): DataLoader {
    return {
      getBars: (p) => this.getBars(p),
      subscribeBar: ({ callback }) => {
        this.barCallback = callback;
        this.subscribe();
      },
      unsubscribeBar: () => {
        this.barCallback = null;
        this.unsubscribe();
      },
    };
  }

  /** Renews the live subscription (after the loaded spec changed). */
  renewLive(): void {
    if (this.barCallback) this.subscribe();
  }

  /** Hands a bar to the component as the live subscription would (benchmarks drive it). */
  pushLive(bar: Record<string, unknown>): void {
    this.barCallback?.(bar as unknown as KLineData);
  }

  dispose(): void {
    this.generation++;
    this.barCallback = null;
    this.unsubscribe();
  }

  async getBars({ type, timestamp, callback }: DataLoaderGetBarsParams): Promise<void> {
    if (type === "backward" || type === "update") {
      callback([], false);
      return;
    }
    if (type === "init") this.generation++;
    const gen = this.generation;
    const spec = type === "init" ? this.spec : this.loadedSpec;
    const params: BarsParams = {
      symbol: this.symbol,
      period: this.period,
      adjust: this.adjust,
      ind: spec || undefined,
      limit: type === "init" ? INIT_LIMIT : PAGE_LIMIT,
      end: type === "forward" && timestamp !== null ? timestamp : undefined,
    };
    let answer: Unwrapped<BarsData>;
    try {
      answer = await this.deps.fetchBars(params);
    } catch (e) {
      if (gen !== this.generation) return;
      callback([], false);
      if (type === "init") this.deps.onError(e);
      return;
    }
    if (gen !== this.generation) return;
    const { nextFrame, nextTask } = this.deps;
    const staged = type === "init" && nextFrame !== undefined;
    if (staged && nextTask) {
      await nextTask();
      if (gen !== this.generation) return;
    }
    const bars = toChartBars(answer.data);
    if (staged) {
      this.deps.precalc?.(bars);
      await nextFrame();
      if (gen !== this.generation) return;
      if (this.deps.prepare?.(bars)) {
        await nextFrame();
        if (gen !== this.generation) return;
      }
    }
    if (type === "init") {
      this.timezone = answer.data.timezone || "UTC";
      this.loadedSpec = spec;
      this.adjustUsed = answer.data.adjust;
      callback(bars as KLineData[], { forward: answer.data.has_more, backward: false });
      this.deps.onInit(answer, bars);
    } else {
      callback(bars as KLineData[], { forward: answer.data.has_more });
    }
  }

  private subscribe(): void {
    this.unsubscribe();
    if (!this.live || !this.symbol) return;
    const cb = this.barCallback;
    this.release = this.deps.subBar(
      { key: this.chartKey, symbol: this.symbol, period: this.period, adjust: this.adjust, ind: this.loadedSpec },
      (msg) => {
        const bar = liveBar(msg);
        if (bar && cb === this.barCallback) cb?.(bar as KLineData);
      },
    );
  }

  private unsubscribe(): void {
    this.release?.();
    this.release = null;
  }
}

/** A pushed bar in the component's form; its indicator values become one-element lists for the shared conversion. */
export function liveBar(msg: BarMessage): ChartBar | null {
  const b = msg.bar;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const ts = n(b.timestamp);
  const close = n(b.close);
  if (ts === null || close === null) return null;
  const ind: Record<string, Array<number | null>> = {};
  for (const [k, v] of Object.entries(msg.ind ?? {})) ind[k] = [n(v)];
  const [bar] = toChartBars({
    bars: [
      {
        timestamp: ts,
        open: n(b.open) ?? close,
        high: n(b.high) ?? close,
        low: n(b.low) ?? close,
        close,
        volume: n(b.volume),
        turnover: n(b.turnover),
        turnover_pct: n(b.turnover_pct),
      },
    ],
    ind,
  });
  return bar;
}
