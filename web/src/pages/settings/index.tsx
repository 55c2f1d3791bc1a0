// Settings: the sub-tab's sections in one column. A `section` parameter in the
// route (status bar links, alert payloads) scrolls to that panel, outlines it
// briefly and is then dropped from the route so going back does not scroll again.

import { useEffect } from "react";
import { chunkComponent, type ChunkComponent } from "@/lib/chunkComponent";
import { useNavStore } from "@/stores/nav";
import { PhaseNotice } from "@/widgets/status";
import { PageSkeleton } from "@/widgets/page";

// Each section is a chunk of its own, drawn the moment it is in (see chunkComponent).
const SECTIONS: Record<string, ChunkComponent> = {
  general: chunkComponent(() => import("./General"), PageSkeleton),
  data: chunkComponent(() => import("./Data"), PageSkeleton),
  alerts: chunkComponent(() => import("./Alerts"), PageSkeleton),
  ai: chunkComponent(() => import("./Ai"), PageSkeleton),
  system: chunkComponent(() => import("./System"), PageSkeleton),
};

/**
 * Loads the section the page opens on (通用) ahead of its first show; the
 * shell calls it with the page's own preload. The other sections load when
 * shown, so the first panel never waits for them.
 */
export function preloadFirstSection(): Promise<unknown> {
  return SECTIONS.general.load();
}

// A slow, busy machine can take many seconds to load a section's chunk; the
// look ends anyway when the route changes (the effect's clean-up).
const ANCHOR_WAIT_MS = 60_000;

export function useSectionAnchor(): void {
  const route = useNavStore((s) => s.route);
  const section = route.params?.section;
  useEffect(() => {
    if (!section) return;
    // The section's panel is a lazy chunk and may mount well after the route
    // changes: look for it until it is there (or give up after a while), and
    // only then outline it and drop the parameter.
    const started = Date.now();
    let t: ReturnType<typeof setTimeout>;
    const look = () => {
      const el = document.getElementById(`settings-${section}`);
      if (!el && Date.now() - started < ANCHOR_WAIT_MS) {
        t = setTimeout(look, 50);
        return;
      }
      if (el) {
        el.scrollIntoView({ block: "start" });
        el.style.outline = "2px solid var(--brand)";
        // Not cleared with the effect: dropping the parameter re-runs it at once.
        setTimeout(() => (el.style.outline = ""), 600);
      }
      const others = { ...(route.params ?? {}) };
      delete others.section;
      useNavStore.getState().navigate({ ...route, params: Object.keys(others).length ? others : null }, { replace: true });
    };
    t = setTimeout(look, 50);
    return () => clearTimeout(t);
  }, [section, route]);
}

export default function SettingsPage() {
  const sub = useNavStore((s) => s.route.sub) ?? "general";
  useSectionAnchor();
  const Section = SECTIONS[sub]?.component;
  return (
    <div className="h-full overflow-y-auto p-4" data-testid="page-settings" data-sub={sub}>
      <div className="mx-auto flex max-w-[880px] flex-col gap-4">
        {Section ? <Section /> : <PhaseNotice />}
      </div>
    </div>
  );
}
