// The stock page's fixed header: identity and live price, the day's figures
// (the overview's quote overlaid field by field with the live one), tags and
// actions. Figure values keep fixed widths so live quotes never move the rows.

import { useAlertUnreadStore } from "@/stores/alerts";
import { StarIcon } from "lucide-react";
import type { Meta, Quote } from "@/api/records";
import { useQuote } from "@/api/live";
import { useMarketPhase } from "@/api/queries";
import { pickGroup, useWatchlistMutation, useWatchlists, useWatchlistsServed } from "@/api/watchlists";
import { codeOf, fmtCompact, fmtMoney, fmtPct, fmtPrice, fmtVolume, label } from "@/format";
import { useNavStore } from "@/stores/nav";
import { FreshnessBadge } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Popover, PopoverContent, PopoverTrigger } from "@/widgets/ui/popover";
import { ChangeText, FlashPrice, MarketBadge, TagPill } from "@/widgets/values";
import type { StockOverview } from "./records";

/** The overview's quote with every field the live quote carries laid over it. */
export function overlayQuote(base: Quote | null | undefined, live: Quote | null | undefined): Partial<Quote> {
  const out: Partial<Quote> = { ...(base ?? {}) };
  for (const [k, v] of Object.entries(live ?? {})) if (v !== null && v !== undefined) (out as Record<string, unknown>)[k] = v;
  return out;
}

function WatchStar({ symbol }: { symbol: string }) {
  const served = useWatchlistsServed();
  const groups = useWatchlists();
  const mutate = useWatchlistMutation();
  const holding = (groups.data ?? []).filter((g) => g.items.some((i) => i.symbol === symbol));
  if (holding.length === 0) {
    const target = pickGroup(groups.data);
    return (
      <button
        type="button"
        aria-label="加入自选"
        disabled={!served || !target || mutate.isPending}
        className="text-fg-muted hover:text-warn disabled:opacity-40"
        onClick={() => target && mutate.mutate({ kind: "add", id: target.id, symbols: [symbol] })}
      >
        <StarIcon className="size-4" />
      </button>
    );
  }
  return (
    <Popover>
      <PopoverTrigger asChild>
        <button type="button" aria-label="自选分组" className="text-warn">
          <StarIcon className="size-4 fill-current" />
        </button>
      </PopoverTrigger>
      <PopoverContent className="w-56 space-y-1">
        <div className="text-xs font-semibold">所在分组</div>
        {holding.map((g) => (
          <div key={g.id} className="flex items-center justify-between text-xs">
            <span>{g.name}</span>
            <Button variant="ghost" size="sm" disabled={mutate.isPending} onClick={() => mutate.mutate({ kind: "remove", id: g.id, symbol })}>
              移出
            </Button>
          </div>
        ))}
      </PopoverContent>
    </Popover>
  );
}

// Each value keeps the room of its widest usual text (in character widths; a
// CJK unit counts two), so a live quote does not shift the figures after it,
// and the row stays on one line in a 1280-pixel window.
function Figure({ name, value, room }: { name: string; value: string; room: number }) {
  return (
    <span className="inline-flex items-baseline gap-1 whitespace-nowrap">
      <span className="text-fg-muted">{name}</span>
      <span className="num inline-block" style={{ minWidth: `${room}ch` }}>
        {value}
      </span>
    </span>
  );
}

const PHASE_MARKETS = new Set(["cn", "hk", "us", "cf"]);
const CURRENCY_SUFFIXED = new Set(["HKD", "USD"]);

export function StockHeader({ overview, meta }: { overview: StockOverview; meta: Meta | null }) {
  const sec = overview.security;
  const symbol = sec.symbol;
  const live = useQuote(symbol);
  const q = overlayQuote(overview.quote, live);
  const precision = sec.price_precision ?? 2;
  const market = sec.market ?? null;
  const currency = sec.currency && CURRENCY_SUFFIXED.has(sec.currency) ? sec.currency : null;
  const nav = useNavStore.getState;
  const marketPhase = useMarketPhase(PHASE_MARKETS.has(market ?? "") ? (market as "cn" | "hk" | "us" | "cf") : "cn");
  const phase = q.phase ?? (PHASE_MARKETS.has(market ?? "") ? marketPhase : null);
  return (
    <div className="shrink-0 space-y-1.5 border-b bg-bg px-4 py-2" data-testid="stock-header">
      <div className="flex h-7 items-center gap-2 whitespace-nowrap">
        <span className="text-base font-semibold">{sec.name ?? codeOf(symbol)}</span>
        <span className="text-xs text-fg-muted">{codeOf(symbol)}</span>
        <MarketBadge market={market} />
        {sec.is_st && <span className="text-xs text-warn">ST</span>}
        <WatchStar symbol={symbol} />
        <span data-testid="stock-price">
          <FlashPrice symbol={symbol} fallback={overview.quote?.price} precision={precision} className="inline-block min-w-[6rem] text-lg font-semibold" />
        </span>
        <ChangeText value={q.change} kind="abs" precision={precision} className="inline-block min-w-[4.5rem]" />
        <ChangeText value={q.change_pct} className="inline-block min-w-[4.5rem]" />
        {q.suspended && <span className="text-xs text-warn">停牌</span>}
        {phase && <span className="text-xs text-fg-muted">{label("phase", phase)}</span>}
        <FreshnessBadge meta={meta} compact />
      </div>
      {/* A narrow window takes a second line of figures rather than hide the last ones. */}
      <div className="flex min-h-5 flex-wrap items-center gap-x-4 gap-y-0.5 text-xs" data-testid="stock-figures">
        <Figure name="今开" room={8} value={fmtPrice(q.open, precision)} />
        <Figure name="最高" room={8} value={fmtPrice(q.high, precision)} />
        <Figure name="最低" room={8} value={fmtPrice(q.low, precision)} />
        <Figure name="昨收" room={8} value={fmtPrice(q.prev_close, precision)} />
        <Figure name="成交量" room={10} value={fmtVolume(q.volume, market)} />
        <Figure name="成交额" room={10} value={fmtMoney(q.amount, currency)} />
        <Figure name="换手率" room={6} value={fmtPct(q.turnover_pct, 2, false)} />
        <Figure name="总市值" room={9} value={fmtCompact(q.total_mv)} />
      </div>
      <div className="flex min-h-7 items-center gap-2">
        {(overview.tags ?? []).map((t) => (
          <TagPill key={t} tag={t} />
        ))}
        <span className="flex-1" />
        <Button variant="outline" size="sm" onClick={() => nav().openSymbol(symbol, "chart")}>
          图表
        </Button>
        <Button variant="outline" size="sm" onClick={() => useAlertUnreadStore.getState().openDialog({ type: "price", symbol, name: sec.name })}>
          新建提醒
        </Button>
        <Button variant="outline" size="sm" onClick={() => nav().navigate({ tab: "stock", sub: "ai" })}>
          AI 报告
        </Button>
      </div>
    </div>
  );
}
