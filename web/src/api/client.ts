// One HTTP client per discovered backend. Every request carries the backend's
// per-launch token; every answer goes through unwrap, which turns the
// backend's envelope into {data, meta} and everything else into ApiError.

import createClient, { type Client } from "openapi-fetch";
import type { paths } from "@/lib/api-types";
import { findBackend } from "@/lib/backend";
import { nextTask } from "@/lib/idle";
import { ApiError, errorFromBody, isAbortError, networkError } from "./errors";
import type { Meta } from "./records";

export type Api = Client<paths>;

let clientPromise: Promise<Api> | null = null;

async function createApi(): Promise<Api> {
  const backend = await findBackend();
  const api = createClient<paths>({ baseUrl: `http://127.0.0.1:${backend.port}` });
  api.use({
    onRequest({ request }) {
      request.headers.set("X-Quibex-Token", backend.token);
      return request;
    },
    async onResponse({ response }) {
      const length = Number(response.headers.get("Content-Length"));
      const json = response.headers.get("Content-Type")?.includes("json") ?? false;
      if (!response.ok || !json || !response.body || !(length > SLICED_BYTES)) return undefined;
      return new DecodedResponse(await decodeInSlices(response.body), response);
    },
  });
  return api;
}

// A long answer (a whole market's screen, thousands of bars) is decoded a
// slice at a time, each slice in a task of its own, so the frames around its
// arrival keep drawing: decoding two megabytes at once held the page for a
// frame and more. Only JSON.parse is left in one task.
const SLICED_BYTES = 256 * 1024;
const SLICE_BYTES = 128 * 1024;

/** The body as text, as Response.text() gives it (UTF-8, a leading BOM dropped, bad bytes replaced). */
export async function decodeInSlices(body: ReadableStream<Uint8Array>): Promise<string> {
  const decoder = new TextDecoder();
  const reader = body.getReader();
  const parts: string[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    for (let at = 0; at < value.length; at += SLICE_BYTES) {
      parts.push(decoder.decode(value.subarray(at, at + SLICE_BYTES), { stream: true }));
      await nextTask();
    }
  }
  parts.push(decoder.decode());
  return parts.join("");
}

/** An answer whose body has been read already: the client's parse takes the text as it stands. */
class DecodedResponse extends Response {
  constructor(
    private readonly decoded: string,
    from: Response,
  ) {
    super(null, { status: from.status, statusText: from.statusText, headers: from.headers });
  }

  override text(): Promise<string> {
    return Promise.resolve(this.decoded);
  }

  override json(): Promise<unknown> {
    return Promise.resolve().then(() => JSON.parse(this.decoded));
  }
}

/** The shared client; the first use waits for the backend to be found. */
export function getApi(): Promise<Api> {
  if (!clientPromise) {
    const p = createApi();
    clientPromise = p;
    // A failed creation (backend not found) is dropped so the next use retries.
    p.catch(() => {
      if (clientPromise === p) clientPromise = null;
    });
  }
  return clientPromise;
}

export function forgetClient(): void {
  clientPromise = null;
}

export interface Unwrapped<T> {
  data: T;
  meta: Meta;
}

interface RawResult {
  data?: unknown;
  error?: unknown;
  response: Response;
}

/** Awaits a client request and returns its envelope's data and meta. */
export async function unwrap<T>(request: Promise<RawResult> | (() => Promise<RawResult>)): Promise<Unwrapped<T>> {
  let result: RawResult;
  try {
    result = await (typeof request === "function" ? request() : request);
  } catch (e) {
    if (isAbortError(e)) throw e;
    if (e instanceof ApiError) throw e;
    // A success answer whose body is not JSON: the backend answered, but not
    // in a form this page can use.
    if (e instanceof SyntaxError) throw new ApiError("INTERNAL", "数据服务的回答无法解析", 0);
    throw networkError();
  }
  const { response } = result;
  if (response.ok && result.data !== undefined && result.data !== null && typeof result.data === "object") {
    const body = result.data as { data?: unknown; meta?: Meta | null };
    return { data: body.data as T, meta: body.meta ?? { stale: false } };
  }
  throw errorFromBody(response.status, result.error ?? result.data);
}

type EnvelopeData<R> = R extends { data?: infer E } ? (E extends { data: infer D } ? D : never) : never;

/**
 * A request through the typed client (paths, parameters and bodies checked
 * against the generated API description), unwrapped.
 */
export async function call<R extends RawResult>(request: (api: Api) => Promise<R>): Promise<Unwrapped<EnvelopeData<R>>> {
  return unwrap<EnvelopeData<R>>(async () => request(await getApi()));
}

export type Method = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";

export interface RequestOptions {
  query?: Record<string, string | number | boolean | null | undefined>;
  body?: unknown;
  signal?: AbortSignal;
}

/**
 * A request by method and path (relative to /api/v1), for routes whose shape
 * the caller knows better than the generated description (or that the
 * description does not carry yet).
 */
export async function apiRequest<T>(method: Method, path: string, opts: RequestOptions = {}): Promise<Unwrapped<T>> {
  return unwrap<T>(async () => {
    const api = (await getApi()) as unknown as {
      request: (m: string, url: string, init: Record<string, unknown>) => Promise<RawResult>;
    };
    const query: Record<string, string | number | boolean> = {};
    for (const [k, v] of Object.entries(opts.query ?? {})) if (v !== undefined && v !== null && v !== "") query[k] = v;
    return api.request(method.toLowerCase(), "/api/v1" + path, {
      params: { query },
      body: opts.body,
      signal: opts.signal,
    });
  });
}

export const apiGet = <T>(path: string, query?: RequestOptions["query"], signal?: AbortSignal) =>
  apiRequest<T>("GET", path, { query, signal });

/** A query function that GETs the path: `queryFn: queryGet<T>(path, query)`; leaving the query aborts the request. */
export const queryGet =
  <T,>(path: string, query?: RequestOptions["query"]) =>
  ({ signal }: { signal: AbortSignal }) =>
    apiGet<T>(path, query, signal);

/** GET /api/v1 + path as binary (journal images). */
export async function fetchBlob(path: string, signal?: AbortSignal): Promise<Blob> {
  const backend = await findBackend();
  let res: Response;
  try {
    res = await fetch(`http://127.0.0.1:${backend.port}/api/v1${path}`, {
      headers: { "X-Quibex-Token": backend.token },
      signal,
    });
  } catch (e) {
    if (isAbortError(e)) throw e;
    throw networkError();
  }
  if (res.ok) return await res.blob();
  let body: unknown = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  throw errorFromBody(res.status, body);
}
