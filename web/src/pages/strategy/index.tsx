// The strategy tab (策略): the strategy list, and one editor per open
// strategy (sub-tab "s:<id>"), the run comparison, every strategy's frozen
// versions and discovery, with the AI generation dialog over all of them.

import { useEffect } from "react";
import { useRouteServed } from "@/api/routes";
import { useNavStore } from "@/stores/nav";
import { useStrategyTabStore } from "@/stores/strategy";
import { PhaseNotice, SectionCard } from "@/widgets/status";
import { RunComparison } from "./Compare";
import { StrategyEditor } from "./Editor";
import { StrategyList } from "./List";
import { DiscoverPage } from "./Discover";
import { StrategyGenDialog, useGenDialog } from "./StrategyGen";
import { VersionList } from "./Versions";

function EditorTab({ id }: { id: string }) {
  const known = useStrategyTabStore((s) => s.tabs.some((t) => t.id === id));
  // A deep link may open a strategy whose tab is not in the strip yet.
  useEffect(() => {
    if (!known) useStrategyTabStore.getState().touch(id);
  }, [id, known]);
  return <StrategyEditor key={id} id={id} />;
}

/** A link to an earlier generation (genConversationId) reopens the dialog on it, then leaves the route. */
function useGenLink() {
  const route = useNavStore((s) => s.route);
  const id = route.tab === "strategy" ? (route.params?.genConversationId ?? null) : null;
  useEffect(() => {
    if (!id) return;
    useGenDialog.getState().show({ conversationId: id });
    const rest = Object.fromEntries(Object.entries(route.params ?? {}).filter(([k]) => k !== "genConversationId"));
    useNavStore.getState().navigate({ tab: "strategy", sub: route.sub ?? "home", params: Object.keys(rest).length ? rest : null }, { replace: true });
  }, [id, route]);
}

export default function StrategyPage() {
  const sub = useNavStore((s) => (s.route.tab === "strategy" ? (s.route.sub ?? "home") : "home"));
  useGenLink();
  const served = useRouteServed("/api/v1/strategies");
  const m = /^s:(\d+)$/.exec(sub);
  let body;
  if (served === undefined) body = null;
  else if (!served) body = <PhaseNotice />;
  else if (m) body = <EditorTab id={m[1]} />;
  else if (sub === "compare") body = <RunComparison />;
  else if (sub === "versions")
    body = (
      <div className="p-3">
        <SectionCard title="定版策略">
          <VersionList strategyId={null} />
        </SectionCard>
      </div>
    );
  else if (sub === "discover") body = <DiscoverPage />;
  else body = <StrategyList />;
  return (
    <div className="h-full overflow-y-auto" data-testid="page-strategy" data-sub={sub}>
      {body}
      <StrategyGenDialog />
    </div>
  );
}
