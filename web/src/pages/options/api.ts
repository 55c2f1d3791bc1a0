// The option routes the chain view and the Sell Put page share: the sell-put
// pool and its additions.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet, apiRequest } from "@/api/client";
import { queryKeys } from "@/api/keys";
import type { components } from "@/lib/api-types";
import { isApiError } from "@/api/errors";
import { describeError } from "@/widgets/describeError";

export type PoolItem = components["schemas"]["PoolItem"];

export const get =
  <T,>(path: string, query?: Record<string, string | number | boolean | null | undefined>) =>
  ({ signal }: { signal: AbortSignal }) =>
    apiGet<T>(path, query, signal);

export function usePool() {
  return useQuery({ queryKey: queryKeys.options.pool(), queryFn: get<PoolItem[]>("/options/pool"), staleTime: 60_000 });
}

export interface PoolBody {
  symbol: string;
  max_contracts?: number | null;
  max_capital?: number | null;
  note?: string | null;
}

/** Adds or updates a pool entry; the pool is asked again, a failure is a toast with its message. */
export function useSavePool(onSaved?: () => void) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (body: PoolBody) => apiRequest<unknown>("POST", "/options/pool", { body }),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: queryKeys.options.pool() });
      onSaved?.();
    },
    onError: (e) => toast.error(errorText(e)),
  });
}

/** The message of a failed request, for toasts and dialog lines. */
export function errorText(e: unknown): string {
  return isApiError(e) && e.message ? e.message : describeError(e).title;
}
