// The opportunities tab: each sub-tab's view is a chunk of its own, loaded
// when first shown; a sub-tab without a view shows the honest notice.

import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import { useNavStore } from "@/stores/nav";
import { PhaseNotice } from "@/widgets/status";
import { Skeleton } from "@/widgets/ui/misc";

const VIEWS: Record<string, LazyExoticComponent<ComponentType>> = {
  radar: lazy(() => import("./Radar")),
  pm: lazy(() => import("./Pm")),
  futures: lazy(() => import("./Futures")),
  cot: lazy(() => import("./Cot")),
  global: lazy(() => import("./Global")),
};

export default function OpportunitiesPage() {
  const sub = useNavStore((s) => (s.route.tab === "opportunities" ? s.route.sub : null)) ?? "radar";
  const View = VIEWS[sub];
  return (
    <div className="h-full overflow-y-auto" data-testid="page-opportunities">
      {View ? (
        <Suspense fallback={<Skeleton className="m-4 h-64" />}>
          <View />
        </Suspense>
      ) : (
        <PhaseNotice />
      )}
    </div>
  );
}
