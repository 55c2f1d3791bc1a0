// The page's realtime client and alert notifier, wired to the real stores, and
// the hooks through which views use them.

import { useEffect, useMemo, useSyncExternalStore } from "react";
import { toast } from "sonner";
import { findBackend, forgetBackend } from "@/lib/backend";
import { AlertNotifier, applyDelivered } from "@/notify/notifier";
import { systemNotify } from "@/notify/desktop";
import { useAlertUnreadStore } from "@/stores/alerts";
import { useJobStore, useQuoteStore } from "@/stores/live";
import { openDeepLink, useNavStore } from "@/stores/nav";
import { markRead, refreshUnread } from "./alerts";
import { forgetClient } from "./client";
import { queryKeys } from "./keys";
import { invalidateKeys, queryClient } from "./queryClient";
import { RealtimeClient, type SocketLike } from "./realtime";
import type { Quote } from "./records";

export const notifier = new AlertNotifier({
  toast: (t) =>
    toast(t.title, {
      description: t.description,
      duration: t.duration,
      action: t.action ? { label: t.action.label, onClick: t.action.onClick } : undefined,
    }),
  systemNotify: (title, body) => void systemNotify(title, body),
  incUnread: () => useAlertUnreadStore.getState().incUnread(),
  invalidateEvents: () => invalidateKeys([queryKeys.alerts.eventsAll()]),
  openDeepLink: (link) => openDeepLink(link),
  markRead: (id) => markRead([id]),
  openAlertCentre: () => useNavStore.getState().navigate({ tab: "mine", sub: "alerts" }),
});

export const realtime = new RealtimeClient({
  findBackend: () => findBackend(),
  forgetBackend: () => {
    forgetBackend();
    forgetClient();
  },
  createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  mergeQuotes: (quotes) => useQuoteStore.getState().merge(quotes),
  upsertJob: (job) => useJobStore.getState().upsert(job),
  invalidate: (keys) => invalidateKeys(keys),
  onAlert: (event) => notifier.handleAlertEvent(event),
  onAlertDelivered: (message) => applyDelivered(queryClient, message),
  refreshUnread: () => void refreshUnread(),
});

export function useRealtimeConnected(): boolean {
  return useSyncExternalStore(
    (cb) => realtime.subscribeStatus(cb),
    () => realtime.getConnected(),
  );
}

/** Live quotes of the symbols while the calling view is mounted. */
export function useQuotes(symbols: readonly string[]): Record<string, Quote | undefined> {
  const joined = symbols.join(",");
  useEffect(() => {
    if (!joined) return;
    return realtime.retainQuotes(joined.split(","));
  }, [joined]);
  const bySymbol = useQuoteStore((s) => s.bySymbol);
  return useMemo(() => {
    const out: Record<string, Quote | undefined> = {};
    for (const sym of joined ? joined.split(",") : []) out[sym] = bySymbol[sym];
    return out;
  }, [bySymbol, joined]);
}

export function useQuote(symbol: string | null | undefined): Quote | undefined {
  useEffect(() => {
    if (!symbol) return;
    return realtime.retainQuotes([symbol]);
  }, [symbol]);
  return useQuoteStore((s) => (symbol ? s.bySymbol[symbol] : undefined));
}
