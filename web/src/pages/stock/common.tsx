// Pieces every stock view shares: the not-served guard around a query view,
// and the security link the list pages use.

import type { ReactNode } from "react";
import type { UseQueryResult } from "@tanstack/react-query";
import type { Unwrapped } from "@/api/client";
import { useRouteServed } from "@/api/routes";
import { codeOf, readTokens } from "@/format";
import { useThemeStore } from "@/stores/theme";
import { type TabId, useNavStore } from "@/stores/nav";
import { PhaseNotice, QueryView } from "@/widgets/status";
import { Skeleton } from "@/widgets/ui/misc";
import { stockRoute } from "./api";

/** A query's view, or the not-built notice while the backend does not serve its route. */
export function StockQueryView<T>({
  route,
  query,
  isEmpty,
  empty,
  render,
  skeleton,
}: {
  route: string;
  query: UseQueryResult<Unwrapped<T>>;
  isEmpty?: (data: T) => boolean;
  empty?: ReactNode;
  render: (data: T, answer: Unwrapped<T>) => ReactNode;
  skeleton?: ReactNode;
}) {
  const served = useRouteServed(stockRoute(route));
  if (served === false) return <PhaseNotice />;
  return (
    <QueryView
      query={query}
      skeleton={skeleton ?? <Skeleton className="h-24 w-full" />}
      isEmpty={isEmpty ? (a) => isEmpty(a.data) : undefined}
      empty={empty}
      render={(a) => render(a.data, a)}
    />
  );
}

/**
 * A security's name (its code without one) as a button that opens the stock
 * page, or the given tab; with the command key held it opens the chart.
 */
export function SymbolLink({ symbol, name, tab }: { symbol: string; name?: string | null; tab?: TabId }) {
  return (
    <button
      type="button"
      title={symbol}
      className="truncate text-left hover:text-brand"
      onClick={(e) => useNavStore.getState().openSymbol(symbol, e.metaKey || e.ctrlKey ? "chart" : (tab ?? "stock"))}
    >
      {name || codeOf(symbol)}
    </button>
  );
}

/** The current colour tokens, for chart colours given outside an option builder. */
export function useTokens() {
  const version = useThemeStore((s) => s.tokensVersion);
  return readTokens(version);
}
