// Tab id to page. A page may add sub-tabs of its own (the strategy page's open
// strategies) and disable sub-tabs with a reason (the stock page, for
// securities that lack a kind of data).
//
// Every page is its own chunk, loaded the first time its tab opens; until then
// a skeleton fills the content area at its final size so nothing around it
// moves, and the page is drawn the moment its chunk is in (never behind
// React's reveal delay for suspended content, see chunkComponent). Hooks the sub-tab bar calls stay in the entry chunk. The chart page,
// whose chart library is the biggest wait of any first open, is loaded ahead
// (with the indicator catalogue and the current symbol's record it asks
// first) once the shell is idle, and the library is warmed with a chart made
// off screen at the next idle moment.

import type { ComponentType } from "react";
import type { QueryClient } from "@tanstack/react-query";
import { securityQuery } from "@/api/queries";
import { catalogueQuery } from "@/chart/catalogue";
import { chunkComponent, type ChunkComponent } from "@/lib/chunkComponent";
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

/** A page in a chunk of its own: its skeleton until the chunk is in, drawn at once when preloaded. */
export function lazyPage(load: () => Promise<PageModule>): ChunkComponent {
  return chunkComponent(load, PageSkeleton);
}

const page = (load: () => Promise<PageModule>) => ({ component: lazyPage(load).component });

const chart = lazyPage(() => import("./chart"));

// Settings (⌘,): the page and the section it opens on (通用) are loaded once
// the shell is idle, the other sections only when shown.
const settings = lazyPage(() => import("./settings"));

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
