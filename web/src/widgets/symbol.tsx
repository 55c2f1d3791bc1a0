// The security link every list shows (screener results, news, portfolio,
// radar, strategy versions): a name that opens the security's pages.

import { codeOf } from "@/format";
import { type TabId, useNavStore } from "@/stores/nav";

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

/**
 * A security's name followed by its code. The code is never cut (a cut code
 * reads as another security); where the two do not fit, the name gives way
 * and ends in an ellipsis. `withMarket` keeps the market prefix where one list
 * mixes markets whose codes overlap (SH:000001 and SZ:000001 are not one stock).
 */
export function NameCode({ symbol, name, withMarket = false }: { symbol: string; name?: string | null; withMarket?: boolean }) {
  const code = withMarket ? symbol : codeOf(symbol);
  return (
    <span className="flex min-w-0 items-baseline gap-1" title={name ? `${name} ${code}` : code}>
      {name && <span className="min-w-0 truncate">{name}</span>}
      <span className="num shrink-0 text-fg-subtle">{code}</span>
    </span>
  );
}
