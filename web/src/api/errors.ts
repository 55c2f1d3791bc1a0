// The one error type of every backend call. Backend failures keep the code of
// the backend's error body; the interface adds NETWORK (no answer at all),
// INTERNAL (an answer without a readable error) and STREAM_CLOSED (an event
// stream that ended early).

export class ApiError extends Error {
  readonly code: string;
  readonly status: number;
  readonly detail: Record<string, unknown> | null;

  constructor(code: string, message: string, status = 0, detail: Record<string, unknown> | null = null) {
    super(message);
    this.name = "ApiError";
    this.code = code;
    this.status = status;
    this.detail = detail;
  }
}

export function isApiError(e: unknown): e is ApiError {
  return e instanceof ApiError;
}

// By name, not by class: an abort raised by fetch may come from another realm
// (a worker, a frame, the test runner's sandbox) whose Error is not ours.
export function isAbortError(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "AbortError";
}

export function networkError(): ApiError {
  return new ApiError("NETWORK", "无法连接数据服务", 0);
}

/** The ApiError of a failed answer, from its parsed body when it has one. */
export function errorFromBody(status: number, body: unknown): ApiError {
  const err =
    body && typeof body === "object" && (body as { error?: unknown }).error && typeof (body as { error: unknown }).error === "object"
      ? ((body as { error: Record<string, unknown> }).error)
      : null;
  const code = typeof err?.code === "string" && err.code ? err.code : "INTERNAL";
  const message = typeof err?.message === "string" && err.message ? err.message : `请求失败（HTTP ${status}）`;
  const detail = err?.detail && typeof err.detail === "object" ? (err.detail as Record<string, unknown>) : null;
  return new ApiError(code, message, status, detail);
}
