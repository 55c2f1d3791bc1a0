// Which routes the running backend serves, read once from its API description.
// Views over a route that is not served show the not-built notice instead of
// asking for it: the interface may be newer than the backend it talks to.

import { useQuery } from "@tanstack/react-query";
import { findBackend } from "@/lib/backend";
import { errorFromBody, isAbortError, networkError } from "./errors";

export const ROUTES_KEY = ["system", "routes"] as const;

async function fetchRoutes(signal?: AbortSignal): Promise<string[]> {
  const backend = await findBackend();
  let res: Response;
  try {
    res = await fetch(`http://127.0.0.1:${backend.port}/openapi.json`, { headers: { "X-Quibex-Token": backend.token }, signal });
  } catch (e) {
    if (isAbortError(e)) throw e;
    throw networkError();
  }
  if (!res.ok) throw errorFromBody(res.status, null);
  const doc = (await res.json()) as { paths?: Record<string, unknown> };
  return Object.keys(doc.paths ?? {});
}

/** The served paths (as the API description writes them, e.g. "/api/v1/watchlists/{group_id}"). */
export function useServedRoutes() {
  return useQuery({
    queryKey: ROUTES_KEY,
    queryFn: ({ signal }) => fetchRoutes(signal),
    staleTime: Infinity,
  });
}

/** True or false once the description has loaded; undefined before. */
export function useRouteServed(path: string): boolean | undefined {
  const { data } = useServedRoutes();
  return data ? data.includes(path) : undefined;
}
