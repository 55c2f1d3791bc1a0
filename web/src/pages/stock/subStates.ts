// The stock page's sub-tab states, kept out of the page module: the sub-tab
// bar lives in the entry chunk and must not pull the page's chunk in with it.

import { useSecurity } from "@/api/queries";
import type { SubState } from "@/pages/registry";
import { useNavStore } from "@/stores/nav";
import { stockSubStates } from "./logic";

/** The sub-tab bar's states for the current symbol (none before its record arrives). */
export function useStockSubStates(): Record<string, SubState> {
  const symbol = useNavStore((s) => s.symbol);
  const security = useSecurity(symbol);
  return stockSubStates(security.data);
}
