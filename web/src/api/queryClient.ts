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

export function invalidateKeys(keys: readonly QueryKey[], client: QueryClient = queryClient): void {
  for (const key of keys) void client.invalidateQueries({ queryKey: key as unknown[] });
}
