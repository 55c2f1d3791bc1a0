import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { realtime } from "@/api/live";
import { findBackend, forgetBackend } from "@/lib/backend";
import { BackendGate } from "./BackendGate";
import { installShortcuts, matchShortcut, type Shortcut } from "./shortcuts";

const server = setupServer();
beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());

// A stand-in for the shell's injected bridge: commands answered by `answer`
// (an Error rejects with its text, as the shell does), events through emit;
// `logExists`: whether the shell finds the backend's log.
const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
function installBridge(answer: (cmd: string) => unknown, logExists = true) {
  const calls: string[] = [];
  window.quibexShell = {
    isShell: true,
    invoke: async (cmd: string) => {
      calls.push(cmd);
      const a = answer(cmd);
      if (a instanceof Error) throw a.message;
      return a;
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    openUrl: async () => null,
    reveal: async () => null,
    openFile: async () => null,
    paths: async () => ({ dataDir: "/data/com.quibex.app", logFile: "/data/com.quibex.app/logs/backend.log", logExists }),
    notifications: {
      isPermissionGranted: async () => true,
      requestPermission: async () => "granted",
      notify: () => {},
    },
  };
  return calls;
}

function nativeEvent(event: string, payload: unknown) {
  for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
}

afterEach(() => {
  cleanup();
  delete window.quibexShell;
  listeners.clear();
  forgetBackend();
  forgetClient();
  realtime.stop();
  server.resetHandlers();
  vi.useRealTimers();
});

describe("findBackend", () => {
  it("outside the shell takes the development backend at once", async () => {
    expect(await findBackend()).toEqual({ port: 8765, token: "loc-probe" });
  });

  it("asks the shell every 300 ms and caches only a healthy record", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    let answers = 0;
    const calls = installBridge((cmd) => {
      if (cmd !== "backend_info") return null; // no failure kept
      answers++;
      if (answers <= 2) return null; // no ready line yet
      if (answers === 3) return { port: 4001, token: "stale" }; // port of a crashed backend
      return { port: 4002, token: "good" };
    });
    server.use(
      http.get("http://127.0.0.1:4001/health", () => HttpResponse.error()),
      http.get("http://127.0.0.1:4002/health", () => HttpResponse.json({ status: "ok", version: "0.1.0" })),
    );
    const p = findBackend();
    for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(300);
    await expect(p).resolves.toEqual({ port: 4002, token: "good" });
    expect(calls.filter((c) => c === "backend_info")).toHaveLength(4);
    // Cached: no further questions.
    const asked = calls.length;
    await findBackend();
    expect(calls).toHaveLength(asked);
  });

  it("ends the search at the reason the shell keeps for an ended backend", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const reason = "用户数据库文件已损坏，无法打开：/data/com.quibex.app/user.sqlite3。";
    let polls = 0;
    installBridge((cmd) => (cmd === "backend_info" ? (polls++, null) : polls >= 3 ? reason : null));
    const p = findBackend().catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(1000);
    expect(await p).toBe(reason);
    expect(polls).toBe(3);
  });

  it("fails with BACKEND_TIMEOUT once the limit has passed", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    installBridge(() => null);
    const p = findBackend(2000).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(3000);
    expect(await p).toBe("BACKEND_TIMEOUT");
  });
});

describe("BackendGate", () => {
  beforeEach(() => {
    server.use(
      http.get("http://127.0.0.1:4100/health", () => HttpResponse.json({ status: "ok", version: "0.1.0" })),
      http.get("http://127.0.0.1:4100/api/v1/*", () => HttpResponse.json({ data: {} })),
    );
  });

  it("waits, hints after 8 s, then shows the page", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    let ready = false;
    installBridge(() => (ready ? { port: 4100, token: "t" } : null));
    render(<BackendGate>page</BackendGate>);
    expect(screen.getByText("正在启动数据服务…")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(screen.getByText("首次启动需要解压数据服务，可能要 15 秒左右")).toBeTruthy();
    ready = true;
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(screen.getByText("page")).toBeTruthy();
    expect(screen.queryByText("正在启动数据服务…")).toBeNull();
  });

  it("shows the banner when the backend exits under a ready page", async () => {
    let alive = true;
    installBridge(() => (alive ? { port: 4100, token: "t" } : null));
    render(<BackendGate>page</BackendGate>);
    await screen.findByText("page");
    // The shell forgets the record before it reports the exit.
    alive = false;
    act(() => nativeEvent("backend-exited", 1));
    expect(await screen.findByText("数据服务已退出")).toBeTruthy();
    expect(screen.getByText("page")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重启" })).toBeTruthy();
  });

  it("shows the failure screen when the backend exits before it was found", async () => {
    installBridge(() => null);
    render(<BackendGate>page</BackendGate>);
    expect(screen.getByText("正在启动数据服务…")).toBeTruthy();
    act(() => nativeEvent("backend-exited", 3));
    expect(await screen.findByText("数据服务没有启动成功")).toBeTruthy();
  });

  it("shows the reason the backend gave for a failed start", async () => {
    const reason = "数据文件夹无法写入：/data/com.quibex.app（只读文件系统）。请把它放到可写的磁盘上或改正它的权限，再重启数据服务";
    installBridge((cmd) => (cmd === "backend_failure" ? reason : null));
    render(<BackendGate>page</BackendGate>);
    act(() => nativeEvent("backend-exited", 1));
    expect(await screen.findByText(reason)).toBeTruthy();
  });

  it("shows the reason of a start that failed before the page listened", async () => {
    // The shell reported the exit while the page was still loading: no event comes.
    const reason = "行情数据库文件已损坏，无法打开：/data/com.quibex.app/market.duckdb。";
    installBridge((cmd) => (cmd === "backend_failure" ? reason : null));
    render(<BackendGate>page</BackendGate>);
    expect(await screen.findByText(reason)).toBeTruthy();
    expect(screen.getByText("数据服务没有启动成功")).toBeTruthy();
  });

  it("ignores the late exit report of a child that a restart already replaced", async () => {
    installBridge(() => ({ port: 4100, token: "t" }));
    render(<BackendGate>page</BackendGate>);
    await screen.findByText("page");
    act(() => nativeEvent("backend-exited", null));
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(screen.queryByText("数据服务已退出")).toBeNull();
  });

  it("shows a restart failure on the failure screen", async () => {
    let alive = true;
    installBridge((cmd) =>
      cmd === "restart_backend" ? new Error("无法启动 quibex-backend") : alive ? { port: 4100, token: "t" } : null,
    );
    render(<BackendGate>page</BackendGate>);
    await screen.findByText("page");
    alive = false;
    act(() => nativeEvent("backend-exited", null));
    await screen.findByText("数据服务已退出");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "重启" }));
    });
    expect(await screen.findByText("数据服务没有启动成功")).toBeTruthy();
    expect(screen.getByText("无法启动 quibex-backend")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "查看日志位置" }));
    expect(await screen.findByText("日志位置：/data/com.quibex.app/logs/backend.log")).toBeTruthy();
  });

  it("answers every refused restart on the failure screen, after the log's place too", async () => {
    // A backend that never started wrote no log: the screen points at none.
    const reason = "数据文件夹无法写入：/data/com.quibex.app（只读文件系统）。请把它放到可写的磁盘上或改正它的权限，再重启数据服务";
    const calls = installBridge(
      (cmd) => (cmd === "backend_failure" ? reason : cmd === "restart_backend" ? new Error(reason) : null),
      false,
    );
    render(<BackendGate>page</BackendGate>);
    expect(await screen.findByText(reason)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "查看日志位置" }));
    expect(await screen.findByText("还没有日志：数据服务没有写下过日志")).toBeTruthy();
    expect(screen.queryByText(/^日志位置：/)).toBeNull();
    for (const tries of [1, 2]) {
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "重启数据服务" }));
      });
      expect(await screen.findByText(`第 ${tries} 次重启未成功`)).toBeTruthy();
      expect(screen.getByText(reason)).toBeTruthy();
    }
    expect(calls.filter((c) => c === "restart_backend")).toHaveLength(2);
  });

  it("counts a restart whose new start fails again, and forgets the count once the backend is up", async () => {
    const reason = "数据文件夹无法写入：/data/com.quibex.app（磁盘空间不足）。请腾出磁盘空间后重启数据服务";
    let up = false;
    installBridge((cmd) => {
      if (cmd === "backend_failure") return up ? null : reason;
      return cmd === "backend_info" && up ? { port: 4100, token: "t" } : null;
    });
    render(<BackendGate>page</BackendGate>);
    expect(await screen.findByText(reason)).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "重启数据服务" }));
    });
    act(() => nativeEvent("backend-exited", 1));
    expect(await screen.findByText("第 1 次重启未成功")).toBeTruthy();
    expect(screen.getByText(reason)).toBeTruthy();
    up = true;
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "重启数据服务" }));
    });
    await screen.findByText("page");
    up = false;
    act(() => nativeEvent("backend-exited", 1));
    await screen.findByText("数据服务已退出");
    installBridge((cmd) => (cmd === "restart_backend" ? new Error(reason) : null));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "重启" }));
    });
    expect(await screen.findByText("第 1 次重启未成功")).toBeTruthy();
  });

  it("keeps waiting for a restarted backend when the replaced one reports its end late", async () => {
    const reason = "数据文件夹无法写入：/data/com.quibex.app（磁盘空间不足）。请腾出磁盘空间后重启数据服务";
    let late: ((why: null) => void) | null = null;
    let restarted = false;
    installBridge((cmd) => {
      if (cmd !== "backend_failure") return null;
      if (!restarted) return reason;
      // The shell answers the old child's report after the new start began.
      return late ? null : new Promise((resolve) => (late = resolve));
    });
    render(<BackendGate>page</BackendGate>);
    expect(await screen.findByText(reason)).toBeTruthy();
    restarted = true;
    act(() => nativeEvent("backend-exited", 1));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "重启数据服务" }));
    });
    expect(await screen.findByText("正在启动数据服务…")).toBeTruthy();
    await act(async () => late!(null));
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(screen.getByText("正在启动数据服务…")).toBeTruthy();
    expect(screen.queryByText("数据服务没有启动成功")).toBeNull();
  });

  it("in a browser ignores backend-exited", async () => {
    render(<BackendGate>page</BackendGate>);
    await screen.findByText("page");
    act(() => nativeEvent("backend-exited", 1));
    expect(screen.queryByText("数据服务已退出")).toBeNull();
  });
});

describe("shortcuts", () => {
  const key = (code: string, init: KeyboardEventInit = {}) => new KeyboardEvent("keydown", { code, ctrlKey: true, ...init });
  const list = (): Shortcut[] => [
    { code: "KeyK", inInputs: true, inDialogs: true, run: vi.fn() },
    { code: "BracketLeft", run: vi.fn() },
    { code: "Comma", inInputs: true, run: vi.fn() },
  ];

  afterEach(() => {
    document.body.innerHTML = "";
  });

  it("matches the physical key with the command key and nothing else", () => {
    const l = list();
    expect(matchShortcut(key("KeyK"), l, false)).toBe(l[0]);
    expect(matchShortcut(key("KeyK", { shiftKey: true }), l, false)).toBeNull();
    expect(matchShortcut(key("KeyK", { ctrlKey: false }), l, false)).toBeNull();
    expect(matchShortcut(key("KeyK", { ctrlKey: false, metaKey: true }), l, true)).toBe(l[0]);
    expect(matchShortcut(key("KeyK", { metaKey: true }), l, true)).toBeNull();
    expect(matchShortcut(key("KeyK", { isComposing: true }), l, false)).toBeNull();
  });

  it("in a text field only the shortcuts meant for inputs work", () => {
    const input = document.createElement("input");
    document.body.append(input);
    input.focus();
    const l = list();
    expect(matchShortcut(key("BracketLeft"), l, false)).toBeNull();
    expect(matchShortcut(key("KeyK"), l, false)).toBe(l[0]);
  });

  it("with a dialog open only the palette toggle works", () => {
    document.body.innerHTML = '<div role="dialog" data-state="open"></div>';
    const l = list();
    expect(matchShortcut(key("Comma"), l, false)).toBeNull();
    expect(matchShortcut(key("KeyK"), l, false)).toBe(l[0]);
  });

  it("runs the shortcut and keeps the browser's default from happening", () => {
    const l = list();
    const off = installShortcuts(l, false);
    const e = key("BracketLeft", { cancelable: true });
    window.dispatchEvent(e);
    off();
    expect(l[1].run).toHaveBeenCalledTimes(1);
    expect(e.defaultPrevented).toBe(true);
  });
});
