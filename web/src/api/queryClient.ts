// The page's one query cache and its defaults.

import { QueryClient } from "@tanstack/react-query";
import { isApiError } from "./errors";
import type { QueryKey } from "./keys";

// Only failures that a second try can cure are retried: an outside source that
// was briefly down, a backend hiccup, or a dropped connection. Everything else
// (not found, bad request, data not ready) would fail the same way again.
const RETRYABLE = new Set(["SOURCE_UNAVAILABLE", "INTERNAL", "NETWORK"]);

export function shouldRetry(failureCount: number, error: unknown): boolean {
  return isApiError(error) && RETRYABLE.has(error.code) && failureCount < 2;
}

export function retryDelay(attempt: number): number {
  return Math.min(1000 * 2 ** attempt, 8000);
}

export function makeQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 30_000,
        gcTime: 600_000,
        refetchOnWindowFocus: false,
        retry: shouldRetry,
        retryDelay,
      },
      mutations: { retry: false },
    },
  });
}

export const queryClient = makeQueryClient();

/**
 * Marks the keys' queries stale and asks the shown ones again. A first load
 * still under way would otherwise be joined by that refetch and its answer,
 * which may have been made before the change, kept as fresh for the query's
 * stale time (a keyword added while its list first loads stays missing): such
 * a load is dropped first, so that the refetch asks anew. Resolves once the
 * shown queries have answered again: a writing action that awaits it holds
 * its button until the page shows what it changed. Pages never call the
 * cache's own invalidate or refetch after a change (a unit row looks for such
 * calls).
 */
export function invalidateKeys(keys: readonly QueryKey[], client: QueryClient = queryClient): Promise<void> {
  const refetched: Promise<void>[] = [];
  for (const key of keys) {
    const filters = { queryKey: key as unknown[] };
    for (const query of client.getQueryCache().findAll(filters)) {
      if (query.state.data === undefined && query.state.fetchStatus === "fetching") void query.cancel({ silent: true });
    }
    refetched.push(client.invalidateQueries(filters));
  }
  return Promise.all(refetched).then(() => undefined);
}
