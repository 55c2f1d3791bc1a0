// The option routes the chain view and the Sell Put page share: the sell-put
// pool and its additions.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiRequest, queryGet } from "@/api/client";
import { queryKeys } from "@/api/keys";
import type { components } from "@/lib/api-types";
import { useWriteMutation } from "@/lib/write";
import { errorText, type FieldNames } from "@/widgets/describeError";

export type PoolItem = components["schemas"]["PoolItem"];

export function usePool() {
  return useQuery({ queryKey: queryKeys.options.pool(), queryFn: queryGet<PoolItem[]>("/options/pool"), staleTime: 60_000 });
}

export interface PoolBody {
  symbol: string;
  max_contracts?: number | null;
  max_capital?: number | null;
  note?: string | null;
}

/**
 * Adds or updates a pool entry; the pool is asked again, a failure is a toast
 * with its message, naming the fields a refusal names by `names`.
 */
export function useSavePool(onSaved?: () => void, names?: FieldNames) {
  const qc = useQueryClient();
  return useWriteMutation({
    mutationFn: (body: PoolBody) => apiRequest<unknown>("POST", "/options/pool", { body }),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: queryKeys.options.pool() });
      onSaved?.();
    },
    onError: (e) => toast.error(errorText(e, names)),
  });
}
