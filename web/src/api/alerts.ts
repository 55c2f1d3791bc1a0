// Queries and mutations over the alert routes, shared by the bell, the alert
// centre and the rule dialog.

import { useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { useAlertUnreadStore } from "@/stores/alerts";
import { apiGet, apiRequest } from "./client";
import { queryKeys } from "./keys";
import { invalidateKeys } from "./queryClient";
import type { AlertEventPage } from "./records";

export function useAlertRules() {
  return useQuery({
    queryKey: queryKeys.alerts.rules(),
    queryFn: async ({ signal }) => (await apiGet<unknown[]>("/alerts", undefined, signal)).data,
    staleTime: 60_000,
  });
}

export function useAlertEvents(unreadOnly: boolean, limit = 50) {
  return useInfiniteQuery({
    queryKey: [...queryKeys.alerts.events(unreadOnly), limit],
    initialPageParam: null as number | null,
    queryFn: async ({ pageParam, signal }) =>
      (
        await apiGet<AlertEventPage>(
          "/alerts/events",
          { unread_only: unreadOnly, limit, before: pageParam ?? undefined },
          signal,
        )
      ).data,
    getNextPageParam: (last) => {
      const c = last?.next_cursor;
      if (c === null || c === undefined || c === "") return undefined;
      const n = Number(c);
      return Number.isFinite(n) ? n : undefined;
    },
    staleTime: 30_000,
  });
}

/** Sets the bell's count from the backend; failures leave it as it is. */
export async function refreshUnread(): Promise<void> {
  try {
    const { data } = await apiGet<{ count: number }>("/alerts/events/unread-count");
    if (data && typeof data.count === "number") useAlertUnreadStore.getState().setUnread(data.count);
  } catch {
    // the next connect or read tries again
  }
}

export async function markRead(ids: number[] | null, all = false): Promise<void> {
  await apiRequest("POST", "/alerts/events/read", { body: { ids, all } });
  await refreshUnread();
}

export function useMarkRead() {
  return useWriteMutation({
    mutationFn: ({ ids, all }: { ids: number[] | null; all?: boolean }) => markRead(ids, all ?? false),
    onSuccess: () => invalidateKeys([queryKeys.alerts.eventsAll()]),
  });
}

export async function saveAlertRule(id: number | null | undefined, body: unknown): Promise<unknown> {
  const res =
    id === null || id === undefined
      ? await apiRequest("POST", "/alerts", { body })
      : await apiRequest("PATCH", `/alerts/${encodeURIComponent(String(id))}`, { body });
  await invalidateKeys([queryKeys.alerts.all()]);
  return res.data;
}

export async function deleteAlertRule(id: number): Promise<void> {
  await apiRequest("DELETE", `/alerts/${encodeURIComponent(String(id))}`);
  await invalidateKeys([queryKeys.alerts.all()]);
}

export async function testChannel(channel: string): Promise<unknown> {
  return (await apiRequest("POST", "/alerts/test", { body: { channel } })).data;
}

