// The option routes the chain view and the Sell Put page share: the sell-put
// pool and its additions.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiRequest, queryGet } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import type { components } from "@/lib/api-types";
import { useWriteMutation } from "@/lib/write";
import { errorText } from "@/widgets/describeError";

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
 * Adds or updates a pool entry; the pool is asked again. A failure is a toast
 * with its message unless `showsRefusal`: a dialog says it once, inside,
 * naming the fields by their labels.
 */
export function useSavePool(onSaved?: () => void, showsRefusal = false) {
  const qc = useQueryClient();
  return useWriteMutation({
    mutationFn: (body: PoolBody) => apiRequest<unknown>("POST", "/options/pool", { body }),
    onSuccess: () => {
      invalidateKeys([queryKeys.options.pool()], qc);
      onSaved?.();
    },
    onError: (e) => {
      if (!showsRefusal) toast.error(errorText(e));
    },
  });
}
