// Finds the local backend. Inside the shell the backend's port and per-launch
// token come from the shell command backend_info, which stays null until the
// backend printed its ready line; a record only counts once /health answers on
// that port, so a stale port left by a crashed backend is never cached; a
// backend that has ended (backend_failure) ends the search at once. In an
// ordinary browser the development backend is assumed on its fixed port.

import { invokeShell, isShell } from "./shell";

export interface BackendRecord {
  port: number;
  token: string;
}

export const DEV_PORT = 8765;
export const DEV_TOKEN = "loc-probe";
const POLL_MS = 300;
const HEALTH_TIMEOUT_MS = 3000;

let cached: BackendRecord | null = null;
let inflight: Promise<BackendRecord> | null = null;
// Raised by forgetBackend so that a discovery started before it cannot cache
// the record it finds afterwards.
let generation = 0;

function isRecord(v: unknown): v is BackendRecord {
  if (!v || typeof v !== "object") return false;
  const r = v as Record<string, unknown>;
  return typeof r.port === "number" && Number.isInteger(r.port) && r.port > 0 && typeof r.token === "string" && r.token !== "";
}

async function healthy(port: number): Promise<boolean> {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), HEALTH_TIMEOUT_MS);
  try {
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: ctrl.signal, cache: "no-store" });
    return res.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function discover(limitMs: number, gen: number): Promise<BackendRecord> {
  const start = Date.now();
  // The elapsed time is tested before each attempt: an attempt begun in time
  // runs to its end even when that passes the limit.
  while (Date.now() - start < limitMs) {
    let info: unknown = null;
    try {
      info = await invokeShell("backend_info");
    } catch {
      info = null;
    }
    if (isRecord(info) && (await healthy(info.port))) {
      const record = { port: info.port, token: info.token };
      if (gen === generation) cached = record;
      return record;
    }
    // A backend that has ended is not waited for. The shell keeps why, since
    // it may report the end before this page listens for it.
    const why = await backendFailure();
    if (why !== null) throw new Error(why);
    await sleep(POLL_MS);
  }
  throw new Error("BACKEND_TIMEOUT");
}

/**
 * The backend record. Fails with the shell's reason as the message once the
 * backend has ended, or with BACKEND_TIMEOUT after limitMs.
 */
export function findBackend(limitMs = 60_000): Promise<BackendRecord> {
  if (cached) return Promise.resolve(cached);
  if (!isShell()) {
    cached = { port: DEV_PORT, token: DEV_TOKEN };
    return Promise.resolve(cached);
  }
  if (inflight) return inflight;
  const gen = generation;
  const p = discover(limitMs, gen).finally(() => {
    if (inflight === p) inflight = null;
  });
  inflight = p;
  return p;
}

/** The cached record, without discovering. */
export function currentBackend(): BackendRecord | null {
  return cached;
}

/**
 * Whether the shell announces a backend that answers /health. The shell
 * forgets the record before it reports an exit, so a backend-exited that
 * arrives while this holds is the late report of a child already replaced
 * (a restart), not of the running backend.
 */
export async function announcedBackendHealthy(): Promise<boolean> {
  try {
    const info = await invokeShell("backend_info");
    return isRecord(info) && (await healthy(info.port));
  } catch {
    return false;
  }
}

/**
 * Why the shell's backend is not running: the reason it gave for a start
 * that failed (a data folder it cannot write, a damaged database file), or
 * the shell's words for an end without one; null while it starts or runs.
 */
export async function backendFailure(): Promise<string | null> {
  try {
    const why = await invokeShell("backend_failure");
    return typeof why === "string" && why !== "" ? why : null;
  } catch {
    return null;
  }
}

export function forgetBackend(): void {
  cached = null;
  inflight = null;
  generation++;
}
