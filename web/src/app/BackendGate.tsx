// Holds the interface back until the local backend answers, and shows what
// went wrong when it does not: a start failure with a restart button, or, once
// the page is up, a banner when the backend exits underneath it.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { apiGet, call } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { realtime } from "@/api/live";
import { invalidateKeys, queryClient } from "@/api/queryClient";
import type { SystemStatus } from "@/api/records";
import { logFolder } from "@/format/platform";
import { fetchSettings } from "@/stores/settings";
import { Button } from "@/widgets/ui/button";
import { announcedBackendHealthy, backendFailure, findBackend } from "@/lib/backend";
import { RESTART_EVENT, restartBackend } from "./restart";
import { isShell, listenShell, shellPaths } from "@/lib/shell";

export type GatePhase = "waiting" | "ready" | "failed";

const HINT_MS = 8000;

function prefetch(): void {
  void queryClient.prefetchQuery({ queryKey: queryKeys.settings(), queryFn: fetchSettings, staleTime: Infinity });
  void queryClient.prefetchQuery({
    queryKey: queryKeys.system.status(),
    queryFn: async ({ signal }): Promise<SystemStatus> => (await call((api) => api.GET("/api/v1/system/status", { signal }))).data,
    staleTime: 10_000,
  });
  void queryClient.prefetchQuery({
    queryKey: queryKeys.watchlists.all(),
    queryFn: async ({ signal }) => (await apiGet<unknown>("/watchlists", undefined, signal)).data,
  });
}

function Spinner() {
  return (
    <span
      className="inline-block size-4 rounded-full border-2 border-brand border-t-transparent"
      style={{ animation: "qx-spin 0.8s linear infinite" }}
      aria-hidden
    />
  );
}

export function BackendGate({ children }: { children: ReactNode }) {
  const [phase, setPhase] = useState<GatePhase>("waiting");
  const [hint, setHint] = useState(false);
  const [exited, setExited] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Restarts that failed since the backend was last found; the failure screen
  // counts them, so that a failure that reads as the one before still shows
  // that the press was taken.
  const [restarts, setRestarts] = useState(0);
  // A restart was asked for and its outcome is not known yet.
  const restarting = useRef(false);
  // Only the newest start may change the gate: a restart begun while an older
  // discovery still runs makes that discovery's outcome irrelevant.
  const run = useRef(0);

  const restartFailed = useCallback(() => {
    if (!restarting.current) return;
    restarting.current = false;
    setRestarts((n) => n + 1);
  }, []);

  const start = useCallback(async () => {
    const id = ++run.current;
    setPhase("waiting");
    setHint(false);
    setError(null);
    const timer = setTimeout(() => {
      if (run.current === id) setHint(true);
    }, HINT_MS);
    try {
      await findBackend(60_000);
      if (run.current !== id) return;
      setPhase("ready");
      setExited(false);
      restarting.current = false;
      setRestarts(0);
      realtime.start();
      invalidateKeys([[]]);
      prefetch();
    } catch (e) {
      if (run.current !== id) return;
      restartFailed();
      setError(e instanceof Error ? e.message : String(e));
      setPhase("failed");
    } finally {
      clearTimeout(timer);
    }
  }, [restartFailed]);

  useEffect(() => {
    void start();
    const onRestart = () => void start();
    window.addEventListener(RESTART_EVENT, onRestart);
    const unlisten = isShell()
      ? listenShell("backend-exited", () => {
          const id = run.current;
          void (async () => {
            // The stopped child of a restart can report its end after the new
            // child is up, or while it starts; that report says nothing about
            // the running backend, nor about the start under way.
            if (await announcedBackendHealthy()) return;
            const why = await backendFailure();
            if (run.current !== id) return;
            restartFailed();
            realtime.stop();
            setExited(true);
            // A page that is up stays usable and shows the banner; before the
            // backend was ever found the failure screen says it at once.
            setPhase((p) => (p === "ready" ? "ready" : "failed"));
            if (why) {
              // The backend said why its start failed: that stays on the
              // screen, not the time-out of the search still running.
              run.current++;
              setError(why);
            }
          })();
        })
      : () => {};
    return () => {
      window.removeEventListener(RESTART_EVENT, onRestart);
      unlisten();
      run.current++;
    };
  }, [start, restartFailed]);

  const restart = useCallback(async () => {
    restarting.current = true;
    try {
      await restartBackend();
    } catch (e) {
      restartFailed();
      setError(e instanceof Error ? e.message : String(e));
      setPhase("failed");
    }
  }, [restartFailed]);

  if (phase === "waiting") {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-4 bg-bg" data-testid="gate-waiting">
        <div className="text-3xl font-semibold tracking-wide">quibex</div>
        <div className="flex items-center gap-2 text-[13px] text-fg-muted">
          <Spinner />
          正在启动数据服务…
        </div>
        {hint && <div className="text-xs text-fg-subtle">首次启动需要解压数据服务，可能要 15 秒左右</div>}
      </div>
    );
  }

  if (phase === "failed") {
    return <GateFailed error={error} restarts={restarts} onRestart={restart} />;
  }

  return (
    <>
      {exited && (
        <div
          className="fixed inset-x-0 top-0 z-[100] flex h-9 items-center justify-center gap-3 bg-danger text-[13px] text-white"
          role="alert"
          data-testid="backend-exited"
        >
          数据服务已退出
          <Button
            variant="outline"
            size="xs"
            className="border-white/70 text-white hover:bg-white/15"
            onClick={() => void restart()}
          >
            重启
          </Button>
        </div>
      )}
      {children}
    </>
  );
}

function GateFailed({
  error,
  restarts,
  onRestart,
}: {
  error: string | null;
  restarts: number;
  onRestart: () => Promise<void>;
}) {
  const [logText, setLogText] = useState<string | null>(null);
  const showLog = async () => {
    // The shell knows the real data folder and whether a log is there (a
    // backend that never got going wrote none); elsewhere the default one is named.
    let file: string | null = `${logFolder()}backend.log`;
    if (isShell()) {
      try {
        const paths = await shellPaths();
        file = paths.logExists === false ? null : paths.logFile || file;
      } catch {
        // keep the default
      }
    }
    setLogText(file === null ? "还没有日志：数据服务没有写下过日志" : `日志位置：${file}`);
  };
  // Why it failed stays on the screen beside the log's place: a refused
  // restart answers in the same words, and the count of tries says it was heard.
  const line = "max-w-xl px-4 text-center font-mono text-xs break-all text-fg-muted";
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 bg-bg" data-testid="gate-failed">
      <div className="text-base font-semibold">数据服务没有启动成功</div>
      {error && <div className={line}>{error}</div>}
      {restarts > 0 && (
        <div className="text-xs text-fg-subtle" data-testid="gate-restarts">
          {`第 ${restarts} 次重启未成功`}
        </div>
      )}
      {logText && <div className={line}>{logText}</div>}
      <div className="flex gap-2">
        <Button size="sm" onClick={() => void onRestart()}>
          重启数据服务
        </Button>
        <Button size="sm" variant="outline" onClick={() => void showLog()}>
          查看日志位置
        </Button>
      </div>
    </div>
  );
}
