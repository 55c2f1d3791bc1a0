// The live news list of one scope (all news or the watchlist's): toolbar with
// the stored filters, the list of clusters with pushed items merged without
// moving a list the reader has scrolled down, and the detail column.

import { useQueryClient } from "@tanstack/react-query";
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { openUrl } from "@/lib/shell";
import { realtime, useQuotes } from "@/api/live";
import { DigestButton, DigestPanel } from "./Digest";
import type { Meta } from "@/api/records";
import { useWatchlists } from "@/api/watchlists";
import { changeClass, fmtDateTime, fmtPct, fmtTime, label } from "@/format";
import { SymbolLink } from "@/widgets/symbol";
import { isWebUrl } from "@/lib/url";
import { useNavStore } from "@/stores/nav";
import { usePersisted } from "@/stores/storage";
import { confirmDialog } from "@/widgets/confirm";
import { sourceLabel } from "@/widgets/describeError";
import { Segmented, useDebounced } from "@/widgets/inputs";
import { EmptyState, ErrorView, FreshnessBadge, InfoTip, PhaseNotice } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Input } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { newsListKey, useNewsCluster, useNewsList, useNewsServed, useNewsSources, type NewsListParams, type NewsPages } from "./api";
import {
  DEFAULT_FILTERS,
  apiScope,
  asNewsItem,
  displayTitle,
  filtersKey,
  hasOwnTitle,
  holdItem,
  liveDecision,
  mergeNews,
  watchSymbols,
  type NewsFilters,
  type NewsScope,
} from "./logic";
import type { NewsItem, NewsSource, NewsSymbol } from "./records";

const HEAT_TIP = "热度按来源权威性、报道家数、条数、是否加红、涉及证券计算，07 §3.5";
const ALL_SOURCES = "__all__";

function OpenOriginal({ url }: { url: string | null | undefined }) {
  if (!url) return null;
  // Anything but a web address stays plain text and is never opened.
  if (!isWebUrl(url)) return <span className="text-fg-muted">{url}</span>;
  return (
    <Button
      variant="link"
      size="xs"
      className="px-0"
      onClick={async () => {
        if (await confirmDialog({ title: "在浏览器中打开？", description: url, confirmText: "打开" })) await openUrl(url);
      }}
    >
      打开原文
    </Button>
  );
}

function SymbolChips({ symbols, quotes, max }: { symbols: NewsSymbol[]; quotes: Record<string, { change_pct?: number | null } | undefined>; max: number }) {
  if (symbols.length === 0) return null;
  const shown = symbols.slice(0, max);
  return (
    <div className="flex flex-wrap items-center gap-1.5 text-xs" onClick={(e) => e.stopPropagation()}>
      {shown.map((s) => {
        const pct = quotes[s.symbol]?.change_pct;
        return (
          <span key={s.symbol} className="inline-flex items-center gap-1 rounded-sm border px-1">
            <SymbolLink symbol={s.symbol} name={s.name} />
            {pct !== undefined && pct !== null && <span className={`tabular-nums ${changeClass(pct)}`}>{fmtPct(pct)}</span>}
          </span>
        );
      })}
      {symbols.length > max && <span className="text-fg-muted">+{symbols.length - max}</span>}
    </div>
  );
}

// Memoised so a merged item repaints only its own line among up to 200; off
// screen a line skips style, layout and paint (content-visibility), so the
// list's new layout costs the lines in view rather than all of them.
const Row = memo(function Row({
  item,
  chosen,
  quotes,
  onOpen,
}: {
  item: NewsItem;
  chosen: boolean;
  quotes: Record<string, { change_pct?: number | null } | undefined>;
  onOpen: (item: NewsItem) => void;
}) {
  const own = hasOwnTitle(item);
  const title = displayTitle(item);
  return (
    <li
      data-testid="news-row"
      data-cluster={item.cluster_id}
      className={`cursor-pointer border-b px-3 py-2 [contain-intrinsic-size:auto_64px] [content-visibility:auto] hover:bg-bg-hover ${chosen ? "bg-bg-active" : ""}`}
      onClick={() => onOpen(item)}
    >
      <div className="flex items-center gap-2 text-[11px] text-fg-muted">
        <span className="tabular-nums">{fmtTime(item.published_at)}</span>
        {item.important && <span className="rounded-sm border border-warn px-1 text-warn">重要</span>}
        <span className="inline-flex items-center gap-0.5" onClick={(e) => e.stopPropagation()}>
          热度 {Math.round(item.heat)}
          <InfoTip text={HEAT_TIP} />
        </span>
        <span>{sourceLabel(item.source)}</span>
        {item.ai_topic && <span className="rounded-sm border px-1">{label("newsTopic", item.ai_topic)}</span>}
      </div>
      <button
        type="button"
        aria-current={chosen || undefined}
        className={`mt-0.5 block w-full text-left text-[13px] ${own ? "" : "font-semibold"}`}
        onClick={(e) => {
          e.stopPropagation();
          onOpen(item);
        }}
      >
        {title}
      </button>
      {own && item.content && <p className="mt-0.5 line-clamp-2 text-xs text-fg-muted">{item.content}</p>}
      {(item.symbols.length > 0 || item.dup_count > 1) && (
        <div className="mt-1 flex items-center gap-3">
          <SymbolChips symbols={item.symbols} quotes={quotes} max={5} />
          {item.dup_count > 1 && (
            <button
              type="button"
              className="shrink-0 text-xs text-brand hover:underline"
              onClick={(e) => {
                e.stopPropagation();
                onOpen(item);
              }}
            >
              另有 {item.dup_count - 1} 条相关报道 ▸
            </button>
          )}
        </div>
      )}
    </li>
  );
});

// Memoised: a pushed item changes the list, not the chosen item.
const Detail = memo(function Detail({ item, onOpen }: { item: NewsItem | null; onOpen: (item: NewsItem) => void }) {
  const cluster = useNewsCluster(item && item.dup_count > 1 ? item.cluster_id : null);
  const quotes = useQuotes(useMemo(() => (item?.symbols ?? []).slice(0, 20).map((s) => s.symbol), [item]));
  if (!item) return <EmptyState title="点一条新闻查看详情" />;
  const others = (cluster.data ?? []).filter((x) => x.id !== item.id);
  return (
    <div className="space-y-3 p-4 text-[13px]" data-testid="news-detail">
      <div className="text-xs text-fg-muted">
        <span title={fmtDateTime(item.published_at)}>{fmtTime(item.published_at)}</span> · {sourceLabel(item.source)} · 热度{" "}
        {Math.round(item.heat)}
        {item.important && " · 重要"}
      </div>
      <h2 className="select-text text-base font-semibold">{displayTitle(item)}</h2>
      {item.content && <div className="select-text whitespace-pre-wrap leading-relaxed">{item.content}</div>}
      {item.symbols.length > 0 && (
        <div className="space-y-1">
          <div className="text-xs text-fg-muted">相关证券</div>
          <SymbolChips symbols={item.symbols} quotes={quotes} max={20} />
        </div>
      )}
      {item.dup_count > 1 && (
        <div className="space-y-1">
          <div className="text-xs text-fg-muted">同一事件的报道</div>
          {cluster.isError ? (
            <ErrorView error={cluster.error} retry={() => void cluster.refetch()} />
          ) : cluster.isPending ? (
            <Skeleton className="h-12 w-full" />
          ) : (
            <ul className="space-y-1">
              {others.map((o) => (
                <li key={o.id}>
                  <button type="button" className="text-left text-xs hover:text-brand" onClick={() => onOpen(o)}>
                    {fmtTime(o.published_at)} · {sourceLabel(o.source)} · {displayTitle(o)}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <OpenOriginal url={item.url} />
    </div>
  );
});

// The toolbar does not change when an item is pushed: memoised, it is left
// alone while the list under it takes the item.
const FeedToolbar = memo(function FeedToolbar({
  filters,
  setFilters,
  text,
  setText,
  sources,
  meta,
  scope,
  onDigest,
}: {
  scope: "all" | "watchlist";
  onDigest: () => void;
  filters: NewsFilters;
  setFilters: (next: (prev: NewsFilters) => NewsFilters) => void;
  text: string;
  setText: (text: string) => void;
  sources: readonly NewsSource[] | undefined;
  meta: Meta | undefined;
}) {
  const sourceOptions = [
    { value: ALL_SOURCES, label: "全部" },
    ...(sources ?? []).map((s) => ({ value: s.source, label: s.label, disabled: !s.enabled, tip: s.enabled ? undefined : "已在设置中关闭" })),
  ];
  return (
    <div className="flex flex-wrap items-center gap-3 border-b px-3 py-2">
      <Segmented
        ariaLabel="新闻源"
        size="xs"
        value={filters.source ?? ALL_SOURCES}
        options={sourceOptions}
        onChange={(v) => setFilters((f) => ({ ...f, source: v === ALL_SOURCES ? null : v }))}
      />
      <label className="flex items-center gap-1.5 text-xs">
        <Checkbox
          checked={filters.important_only}
          onCheckedChange={(v) => setFilters((f) => ({ ...f, important_only: v === true }))}
        />
        只看重要
      </label>
      <Input className="h-7 w-48 text-xs" placeholder="搜索" aria-label="搜索新闻" value={text} onChange={(e) => setText(e.target.value)} />
      <div className="ml-auto flex items-center gap-2">
        <DigestButton scope={scope} onStart={onDigest} />
        {meta && <FreshnessBadge meta={meta} compact />}
      </div>
    </div>
  );
});

export function NewsFeed({ scope }: { scope: NewsScope }) {
  const served = useNewsServed();
  const [filters, setFilters] = usePersisted<NewsFilters>(filtersKey(scope), DEFAULT_FILTERS);
  const [text, setText] = useState("");
  const search = useDebounced(text.trim(), 300);
  const sources = useNewsSources();
  const watchlists = useWatchlists(scope === "watchlist");
  const watched = useMemo(() => watchSymbols(watchlists.data), [watchlists.data]);
  const watchSet = useMemo(() => new Set(watched.map((w) => w.symbol)), [watched]);

  const params: NewsListParams = useMemo(
    () => ({
      scope: apiScope(scope),
      source: filters.source,
      q: search,
      symbol: scope === "watchlist" ? filters.symbol : null,
      important_only: filters.important_only,
    }),
    [scope, filters.source, filters.symbol, filters.important_only, search],
  );
  const list = useNewsList(params);
  const queryClient = useQueryClient();

  const [chosen, setChosen] = useState<NewsItem | null>(null);
  const [digestOpen, setDigestOpen] = useState(true);
  const openDigest = useCallback(() => setDigestOpen(true), []);
  const [held, setHeld] = useState<Map<string, NewsItem>>(() => new Map());
  // Pushed items behind the refresh bar: null while the bar is down.
  const [waiting, setWaiting] = useState<ReadonlySet<string> | null>(null);
  const refreshBar = waiting !== null;
  const scroller = useRef<HTMLDivElement>(null);

  // The pipeline's reload notice refetches the list behind the reader's back;
  // items announced by a bar still wait for its click.
  const items = useMemo(() => {
    const all = (list.data?.pages ?? []).flatMap((p) => p.data.items);
    if (held.size === 0 && !waiting?.size) return all;
    return all.filter((it) => !held.has(it.id) && !waiting?.has(it.id));
  }, [list.data, held, waiting]);

  // Held items and the refresh bar belong to the list they were pushed to.
  const paramsJson = JSON.stringify(params);
  useEffect(() => {
    setHeld(new Map());
    setWaiting(null);
  }, [paramsJson]);

  const live = useRef({ scope, filters: { ...filters, symbol: params.symbol }, search, watchSet, params });
  live.current = { scope, filters: { ...filters, symbol: params.symbol }, search, watchSet, params };

  const mergeIntoCache = useCallback(
    (incoming: NewsItem[]) => {
      queryClient.setQueryData<NewsPages>(newsListKey(live.current.params), (old) =>
        old ? { ...old, pages: mergeNews(old.pages, incoming) } : old,
      );
    },
    [queryClient],
  );

  useEffect(
    () =>
      realtime.onNews((data) => {
        const item = asNewsItem(data);
        if (!item) return;
        const c = live.current;
        const decision = liveDecision(item, {
          scope: c.scope,
          filters: c.filters,
          search: c.search,
          watchSymbols: c.watchSet,
          scrollTop: scroller.current?.scrollTop ?? 0,
        });
        if (decision === "merge") mergeIntoCache([item]);
        else if (decision === "hold") setHeld((h) => holdItem(h, item));
        else if (decision === "refresh") setWaiting((w) => new Set(w ?? []).add(item.id));
      }),
    [mergeIntoCache],
  );

  // The deep link of a news alert: that cluster's first item in the detail column.
  const clusterParam = useNavStore((s) => (scope === "flow" && s.route.tab === "news" ? (s.route.params?.clusterId ?? null) : null));
  const linked = useNewsCluster(clusterParam);
  const applied = useRef<string | null>(null);
  useEffect(() => {
    if (!clusterParam || applied.current === clusterParam || !linked.data) return;
    applied.current = clusterParam;
    if (linked.data[0]) setChosen(linked.data[0]);
  }, [clusterParam, linked.data]);

  const shownSymbols = useMemo(() => {
    const seen = new Set<string>();
    for (const it of items) for (const s of it.symbols.slice(0, 5)) seen.add(s.symbol);
    return [...seen];
  }, [items]);
  const quotes = useQuotes(shownSymbols);

  if (served === false) return <PhaseNotice />;

  const firstMeta = list.data?.pages[0]?.meta;

  let body;
  if (list.data === undefined) {
    body = list.isError ? (
      <ErrorView error={list.error} retry={() => void list.refetch()} />
    ) : (
      <div className="space-y-1 p-2">
        {Array.from({ length: 6 }, (_, i) => (
          <Skeleton key={i} className="h-14 w-full" />
        ))}
      </div>
    );
  } else if (items.length === 0) {
    body = <EmptyState title="暂无新闻" description={scope === "watchlist" && watched.length === 0 ? "自选股为空" : undefined} />;
  } else {
    body = (
      <>
        <ul data-testid="news-list">
          {items.map((it) => (
            <Row key={it.id} item={it} chosen={chosen?.id === it.id} quotes={quotes} onOpen={setChosen} />
          ))}
        </ul>
        {list.isFetchNextPageError && <div className="px-3 py-1 text-xs text-danger">加载更多失败，请重试</div>}
        {list.hasNextPage && (
          <div className="p-2">
            <Button variant="outline" size="sm" disabled={list.isFetchingNextPage} onClick={() => void list.fetchNextPage()}>
              {list.isFetchingNextPage ? "加载中…" : "加载更多"}
            </Button>
          </div>
        )}
      </>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid={`news-feed-${scope}`}>
      <FeedToolbar
        filters={filters}
        setFilters={setFilters}
        text={text}
        setText={setText}
        sources={sources.data}
        meta={firstMeta}
        scope={apiScope(scope)}
        onDigest={openDigest}
      />
      {scope === "watchlist" && watched.length > 0 && (
        <div className="flex flex-wrap gap-1.5 border-b px-3 py-1.5" role="radiogroup" aria-label="自选股">
          {[{ symbol: null as string | null, name: "全部自选" }, ...watched].map((w) => {
            const active = filters.symbol === w.symbol;
            return (
              <button
                key={w.symbol ?? "all"}
                type="button"
                role="radio"
                aria-checked={active}
                className={`rounded-full border px-2 text-xs ${active ? "border-brand bg-bg-active text-fg" : "text-fg-muted hover:text-fg"}`}
                onClick={() => setFilters((f) => ({ ...f, symbol: w.symbol }))}
              >
                {w.name || w.symbol}
              </button>
            );
          })}
        </div>
      )}
      <DigestPanel scope={apiScope(scope)} open={digestOpen} setOpen={setDigestOpen} onItem={setChosen} />
      <div className="flex min-h-0 flex-1">
        <div ref={scroller} className="relative min-w-0 flex-1 overflow-y-auto" data-testid="news-scroller">
          {(refreshBar || held.size > 0) && (
            <div className="sticky top-0 z-10 flex justify-center p-1">
              {refreshBar ? (
                <Button
                  size="xs"
                  onClick={() => {
                    setWaiting(null);
                    void list.refetch();
                  }}
                >
                  有新消息，点击刷新
                </Button>
              ) : (
                <Button
                  size="xs"
                  onClick={() => {
                    mergeIntoCache([...held.values()]);
                    setHeld(new Map());
                    if (scroller.current) scroller.current.scrollTop = 0;
                  }}
                >
                  ↑ 有 {held.size} 条新消息
                </Button>
              )}
            </div>
          )}
          {body}
        </div>
        <aside className="w-[420px] shrink-0 overflow-y-auto border-l" aria-label="新闻详情">
          <Detail item={chosen} onOpen={setChosen} />
        </aside>
      </div>
    </div>
  );
}
