// Tab id to page. A page may add sub-tabs of its own (the strategy page's open
// strategies) and disable sub-tabs with a reason (the stock page, for
// securities that lack a kind of data).

import type { ComponentType } from "react";
import type { TabId } from "@/stores/nav";
import ChartPage from "./chart";
import MarketPage from "./market";
import MinePage from "./mine";
import NewsPage from "./news";
import OpportunitiesPage from "./opportunities";
import ScreenerPage from "./screener";
import SettingsPage from "./settings";
import SourcesPage from "./sources";
import StockPage, { useStockSubStates } from "./stock";
import StrategyPage from "./strategy";

export interface DynamicSub {
  id: string;
  label: string;
  after: string;
  dirty?: boolean;
  onClose?: () => void;
}

export interface SubState {
  disabled: boolean;
  reason?: string;
}

export interface PageEntry {
  component: ComponentType;
  useDynamicSubs?: () => DynamicSub[];
  useSubStates?: () => Record<string, SubState>;
}

export type PageRegistry = Record<TabId, PageEntry>;

export const PAGES: PageRegistry = {
  market: { component: MarketPage },
  chart: { component: ChartPage },
  stock: { component: StockPage, useSubStates: useStockSubStates },
  screener: { component: ScreenerPage },
  strategy: { component: StrategyPage },
  opportunities: { component: OpportunitiesPage },
  news: { component: NewsPage },
  mine: { component: MinePage },
  sources: { component: SourcesPage },
  settings: { component: SettingsPage },
};
