// Tab id to page. A page may add sub-tabs of its own (the strategy page's open
// strategies) and disable sub-tabs with a reason (the stock page, for
// securities that lack a kind of data).
//
// Every page is its own chunk, loaded the first time its tab opens; until then
// a skeleton fills the content area at its final size so nothing around it
// moves. Hooks the sub-tab bar calls stay in the entry chunk. The chart page,
// whose chart library is the biggest wait of any first open, is loaded ahead
// (with the indicator catalogue and the current symbol's record it asks
// first) once the shell is idle, and the library is warmed with a chart made
// off screen at the next idle moment.

import { Suspense, lazy, useState, type ComponentType } from "react";
import type { QueryClient } from "@tanstack/react-query";
import { securityQuery } from "@/api/queries";
import { catalogueQuery } from "@/chart/catalogue";
import { chunkComponent } from "@/lib/chunkComponent";
import { afterIdle } from "@/lib/idle";
import { useNavStore, type DynamicSub, type SubState, type TabId } from "@/stores/nav";
import { useStockSubStates } from "@/stores/stockSubs";
import { useStrategySubs } from "@/stores/strategy";
import { PageSkeleton } from "@/widgets/page";

export interface PageEntry {
  component: ComponentType;
  /** Loads what the page's first open waits for; the shell calls it once it has painted and is idle. */
  preload?: (client: QueryClient) => Promise<unknown>;
  useDynamicSubs?: () => DynamicSub[];
  useSubStates?: () => Record<string, SubState>;
}

export type PageRegistry = Record<TabId, PageEntry>;

type PageModule = { default: ComponentType };

export function lazyPage(load: () => Promise<PageModule>): { component: ComponentType; load: () => Promise<PageModule> } {
  // The preload and the first render share one import; a failed one is tried
  // again on the next ask rather than kept.
  let pending: Promise<PageModule> | null = null;
  // Once the chunk is in, the page renders at once. React's lazy suspends on
  // its first render even when the import has already finished, and a page
  // revealed after its skeleton has been shown is held back by React's
  // throttle for revealing suspended content (300 ms), which a preloaded page
  // must not pay.
  let loaded: ComponentType | null = null;
  const once = () =>
    (pending ??= load().then(
      (m) => {
        loaded = m.default;
        return m;
      },
      (e: unknown) => {
        pending = null;
        throw e;
      },
    ));
  const Page = lazy(once);
  return {
    load: once,
    component: function LazyPage() {
      // Chosen once per mount: swapping the lazy wrapper for the page while it
      // is shown would mount the page afresh.
      const [Ready] = useState(() => loaded);
      if (Ready) return <Ready />;
      return (
        <Suspense fallback={<PageSkeleton />}>
          <Page />
        </Suspense>
      );
    },
  };
}

const page = (load: () => Promise<PageModule>) => ({ component: lazyPage(load).component });

const chart = lazyPage(() => import("./chart"));

// Settings (⌘,) is drawn the moment its chunk is in, never behind React's
// reveal delay for a page shown after its skeleton; the page and the section
// it opens on (通用) are loaded once the shell is idle, the other sections only
// when shown.
const settings = chunkComponent(() => import("./settings"), PageSkeleton);

export const PAGES: PageRegistry = {
  market: page(() => import("./market")),
  chart: {
    component: chart.component,
    preload: async (client) => {
      // The chart asks for its bars once the symbol's record (its price
      // precision) and the catalogue are in; both come along with the chunk.
      const symbol = useNavStore.getState().symbol;
      await Promise.all([chart.load(), client.prefetchQuery(catalogueQuery()), symbol ? client.prefetchQuery(securityQuery(symbol)) : null]);
      const { warmChartLibrary } = await import("@/chart/controller");
      await afterIdle();
      await warmChartLibrary();
    },
  },
  stock: { ...page(() => import("./stock")), useSubStates: useStockSubStates },
  screener: page(() => import("./screener")),
  strategy: { ...page(() => import("./strategy")), useDynamicSubs: useStrategySubs },
  opportunities: page(() => import("./opportunities")),
  news: page(() => import("./news")),
  mine: page(() => import("./mine")),
  sources: page(() => import("./sources")),
  settings: {
    component: settings.component,
    preload: async () => {
      await settings.load();
      await (await import("./settings")).preloadFirstSection();
    },
  },
};
