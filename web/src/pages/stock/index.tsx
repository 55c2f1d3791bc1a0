// The stock page: the current symbol's header and, under it, the view of the
// chosen sub-tab. Which sub-tabs a security has comes from the same section
// table the chart page uses; the page hands it to the sub-tab bar.

import { lazy, Suspense, type ReactNode } from "react";
import { useSecurity } from "@/api/queries";
import { useRouteServed } from "@/api/routes";
import { useNavStore } from "@/stores/nav";
import { useAiPageContext } from "@/ai/context";
import { EmptyState, PhaseNotice, QueryView } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Skeleton } from "@/widgets/ui/misc";
import { stockRoute, useOverview } from "./api";
import { StockHeader } from "./Header";
import { stockSubStates } from "@/stores/stockSubs";
import { isCnStock, subOf, type StockSub } from "./logic";
import { ChipsView } from "./Chips";
import { FlowsView } from "./Flows";
import { FundamentalsView } from "./Fundamentals";
import { IndicatorsView } from "./Indicators";
import { NewsView } from "./News";
import { OverviewView } from "./Overview";
import type { StockOverview } from "./records";

// The option chain brings its charts and rules in a chunk of its own.
const ChainView = lazy(() => import("@/options/ChainView"));
// So does the AI report, with the Markdown renderer.
const AiReportView = lazy(() => import("./AiReport").then((m) => ({ default: m.AiReportView })));

function SubView({ sub, overview }: { sub: StockSub; overview: StockOverview }): ReactNode {
  const sec = overview.security;
  switch (sub) {
    case "overview":
      return <OverviewView overview={overview} />;
    case "indicators":
      return <IndicatorsView symbol={sec.symbol} market={sec.market} />;
    case "chips":
      return <ChipsView symbol={sec.symbol} market={sec.market} cnStock={isCnStock(sec)} />;
    case "flows":
      return <FlowsView symbol={sec.symbol} market={sec.market} />;
    case "fundamentals":
      return <FundamentalsView symbol={sec.symbol} market={sec.market} />;
    case "news":
      return <NewsView symbol={sec.symbol} market={sec.market} />;
    case "options":
      return (
        <Suspense fallback={<Skeleton className="m-4 h-64" />}>
          <ChainView symbol={sec.symbol} market={sec.market} />
        </Suspense>
      );
    case "ai":
      return (
        <Suspense fallback={<Skeleton className="m-4 h-64" />}>
          <AiReportView symbol={sec.symbol} />
        </Suspense>
      );
    default:
      return <PhaseNotice />;
  }
}

export default function StockPage() {
  const symbol = useNavStore((s) => s.symbol);
  const routeSub = useNavStore((s) => (s.route.tab === "stock" ? s.route.sub : null));
  const security = useSecurity(symbol);
  const served = useRouteServed(stockRoute("overview"));
  const overview = useOverview(symbol);
  const states = stockSubStates(security.data);
  useAiPageContext({ symbol, name: security.data?.name ?? null });
  const sub = subOf(routeSub);

  let body: ReactNode;
  if (served === false) body = <PhaseNotice />;
  else
    body = (
      <QueryView
        query={overview}
        skeleton={<Skeleton className="m-4 h-40" />}
        render={(answer) => {
          const ov = answer.data;
          const state = sub ? states[sub] : undefined;
          const name = security.data?.name ?? ov.security.name ?? symbol;
          return (
            <>
              <StockHeader overview={ov} meta={answer.meta} />
              <div className="min-h-0 flex-1 overflow-y-auto" data-testid={`stock-sub-${sub ?? "unknown"}`}>
                {sub === null ? (
                  <PhaseNotice />
                ) : sub !== "overview" && security.isPending ? (
                  // Which sub-tabs a security has comes with its record; until
                  // then a panel could ask for data it does not have.
                  <Skeleton className="m-4 h-40" />
                ) : state?.disabled ? (
                  <EmptyState
                    title={`${name}没有这项数据`}
                    description={state.reason}
                    action={
                      <Button variant="outline" size="sm" onClick={() => useNavStore.getState().navigate({ tab: "stock", sub: "overview" })}>
                        回到概览
                      </Button>
                    }
                  />
                ) : (
                  <SubView key={`${symbol}:${sub}`} sub={sub} overview={ov} />
                )}
              </div>
            </>
          );
        }}
      />
    );
  return (
    <div className="flex h-full flex-col" data-testid="page-stock">
      {body}
    </div>
  );
}
