// The page's side of the desktop shell. Inside the shell a bridge object,
// window.quibexShell, is injected before the page's scripts: commands answer
// with promises (a rejection carries the failure's text), events arrive
// through listen, and the native facilities (links, reveal, file dialog,
// notifications) hang off the same object. In an ordinary browser
// (development) it does not exist and callers take the fallbacks of
// isShell() === false.

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface ShellPaths {
  dataDir: string;
  logFile: string;
  /** Whether the log file is there with something in it. */
  logExists: boolean;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface ShellNotifications {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<NotificationPermission>;
  notify(options: { title: string; body?: string }): void;
}

export interface QuibexShell {
  isShell: boolean;
  platform?: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void>;
  openUrl(url: string): Promise<unknown>;
  reveal(paths: string | string[]): Promise<unknown>;
  openFile(options: { filters: FileFilter[] }): Promise<string | null>;
  paths(): Promise<ShellPaths>;
  notifications: ShellNotifications;
}

declare global {
  interface Window {
    quibexShell?: QuibexShell;
  }
}

export function shell(): QuibexShell | null {
  if (typeof window === "undefined") return null;
  const s = window.quibexShell;
  return s && s.isShell && typeof s.invoke === "function" ? s : null;
}

/** True when the page runs inside the desktop shell. */
export function isShell(): boolean {
  return shell() !== null;
}

function toError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return new Error((reason as { message: string }).message);
  }
  return new Error(String(reason));
}

function required(): QuibexShell {
  const s = shell();
  if (!s) throw new Error("不在桌面程序中运行");
  return s;
}

async function call<T>(fn: (s: QuibexShell) => Promise<unknown>): Promise<T> {
  const s = required();
  try {
    return (await fn(s)) as T;
  } catch (e) {
    throw toError(e);
  }
}

/** Calls a shell command; fails when there is no shell or the command fails. */
export function invokeShell<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return call<T>((s) => s.invoke(cmd, args));
}

/** Listens to one named shell event; returns the function that stops listening. */
export function listenShell(event: string, fn: (payload: unknown) => void): () => void {
  const s = shell();
  if (!s) return () => {};
  let off: (() => void) | null = null;
  let stopped = false;
  s.listen(event, (e) => {
    if (!stopped) fn(e?.payload);
  }).then(
    (unlisten) => {
      if (stopped) unlisten();
      else off = unlisten;
    },
    () => {},
  );
  return () => {
    stopped = true;
    off?.();
  };
}

/** Opens an outside link in the default browser (the shell re-checks the scheme). */
export async function openUrl(url: string): Promise<void> {
  if (!/^https?:\/\//i.test(url)) throw new Error("只能打开 http 或 https 链接");
  await call((s) => s.openUrl(url));
}

/** Shows files of the data folder selected in the file manager. */
export async function revealInFinder(paths: string | string[]): Promise<void> {
  await call((s) => s.reveal(Array.isArray(paths) ? paths : [paths]));
}

/** The native one-file dialog; the chosen path, or null when cancelled. */
export function openFileDialog(filters: FileFilter[]): Promise<string | null> {
  return call<string | null>((s) => s.openFile({ filters }));
}

/** The data folder and the backend's log file (and whether it exists), as the shell knows them. */
export function shellPaths(): Promise<ShellPaths> {
  return call<ShellPaths>((s) => s.paths());
}
