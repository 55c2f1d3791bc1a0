// Watchlist groups and their quote rows: the queries, the mutations (each
// invalidates the groups and toasts its failure) and the choice of the group
// the panel and the palette work on.

import { useQuery } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { toast } from "sonner";
import { readStored, writeStored } from "@/stores/storage";
import { apiRequest } from "./client";
import { queryKeys } from "./keys";
import { useRouteServed } from "./routes";
import { invalidateKeys } from "./queryClient";
import type { WatchlistGroup, WatchlistRow } from "./records";

export type { WatchlistGroup, WatchlistItem, WatchlistRow } from "./records";

export const GROUP_KEY = "watchlist.group";

type GroupId = WatchlistGroup["id"];

/** The group id last picked by the user, or null. */
export function storedGroupId(): GroupId | null {
  return readStored<GroupId | null>(GROUP_KEY, 1, null);
}

export function storeGroupId(id: GroupId): void {
  writeStored(GROUP_KEY, 1, id);
}

/**
 * The group to work on: the stored one while it still exists, else the
 * default group, else the first; null without groups. Reading never writes:
 * a vanished stored id stays until the user picks a group.
 */
export function pickGroup(groups: readonly WatchlistGroup[] | null | undefined, stored: GroupId | null = storedGroupId()): WatchlistGroup | null {
  if (!groups || groups.length === 0) return null;
  if (stored !== null && stored !== undefined) {
    const hit = groups.find((g) => String(g.id) === String(stored));
    if (hit) return hit;
  }
  return groups.find((g) => g.is_default) ?? groups[0];
}

export const WATCHLISTS_PATH = "/api/v1/watchlists";

/** Whether the backend serves the watchlist routes: undefined until known. */
export const useWatchlistsServed = () => useRouteServed(WATCHLISTS_PATH);

export function useWatchlists(enabled = true) {
  const served = useWatchlistsServed() === true;
  return useQuery({
    queryKey: queryKeys.watchlists.all(),
    queryFn: async ({ signal }) => (await apiRequest<WatchlistGroup[]>("GET", "/watchlists", { signal })).data,
    // Changed only through this interface's own mutations, which invalidate it.
    staleTime: Infinity,
    enabled: enabled && served,
  });
}

export function useWatchlistQuotes(groupId: GroupId | null | undefined) {
  return useQuery({
    queryKey: queryKeys.watchlists.quotes(groupId ?? ""),
    queryFn: async ({ signal }) =>
      (await apiRequest<WatchlistRow[]>("GET", `/watchlists/${encodeURIComponent(String(groupId))}/quotes`, { signal })).data,
    enabled: groupId !== null && groupId !== undefined,
    staleTime: 60_000,
    refetchInterval: 300_000,
  });
}

const path = (id: GroupId, rest = "") => `/watchlists/${encodeURIComponent(String(id))}${rest}`;
const itemPath = (id: GroupId, symbol: string) => path(id, `/items/${encodeURIComponent(symbol)}`);

export const watchlistCalls = {
  createGroup: (name: string) => apiRequest<WatchlistGroup>("POST", "/watchlists", { body: { name } }),
  renameGroup: (id: GroupId, name: string) => apiRequest<WatchlistGroup>("PATCH", path(id), { body: { name } }),
  deleteGroup: (id: GroupId) => apiRequest<unknown>("DELETE", path(id)),
  addItems: (id: GroupId, symbols: string[]) => apiRequest<WatchlistGroup>("POST", path(id, "/items"), { body: { symbols } }),
  removeItem: (id: GroupId, symbol: string) => apiRequest<unknown>("DELETE", itemPath(id, symbol)),
  setNote: (id: GroupId, symbol: string, note: string | null) =>
    apiRequest<unknown>("PATCH", itemPath(id, symbol), { body: { note } }),
  setOrder: (id: GroupId, symbols: string[]) => apiRequest<unknown>("PUT", path(id, "/order"), { body: { symbols } }),
};

export type WatchlistAction =
  | { kind: "createGroup"; name: string }
  | { kind: "renameGroup"; id: GroupId; name: string }
  | { kind: "deleteGroup"; id: GroupId }
  | { kind: "add"; id: GroupId; symbols: string[] }
  | { kind: "remove"; id: GroupId; symbol: string }
  | { kind: "note"; id: GroupId; symbol: string; note: string | null }
  | { kind: "order"; id: GroupId; symbols: string[] }
  | { kind: "move"; from: GroupId; to: GroupId; symbol: string };

async function run(a: WatchlistAction): Promise<unknown> {
  switch (a.kind) {
    case "createGroup":
      return (await watchlistCalls.createGroup(a.name)).data;
    case "renameGroup":
      return (await watchlistCalls.renameGroup(a.id, a.name)).data;
    case "deleteGroup":
      return (await watchlistCalls.deleteGroup(a.id)).data;
    case "add":
      return (await watchlistCalls.addItems(a.id, a.symbols)).data;
    case "remove":
      return (await watchlistCalls.removeItem(a.id, a.symbol)).data;
    case "note":
      return (await watchlistCalls.setNote(a.id, a.symbol, a.note)).data;
    case "order":
      return (await watchlistCalls.setOrder(a.id, a.symbols)).data;
    case "move":
      // Added first: a failed add leaves the symbol where it was.
      await watchlistCalls.addItems(a.to, [a.symbol]);
      return (await watchlistCalls.removeItem(a.from, a.symbol)).data;
  }
}

/** One mutation for every watchlist change; adds toast "已加入自选". */
export function useWatchlistMutation() {
  return useWriteMutation({
    mutationFn: run,
    onSuccess: (_data, a) => {
      if (a.kind === "add") toast.success("已加入自选");
    },
    onError: (e) => {
      toast.error(e instanceof Error && e.message ? e.message : "操作失败");
    },
    // A half-done move (added, not removed) changed the groups too; search
    // hits carry a watchlist star.
    onSettled: () => invalidateKeys([queryKeys.watchlists.all(), ["system", "search"]]),
  });
}
