// Pieces shared by the end-to-end programs: ports, child processes, the
// backend started like the shell starts it, the fake shell bridge, the preview
// server of the built interface and the browser.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const ROOT = path.resolve(WEB, "..");
export const BACKEND = process.env.QUIBEX_BACKEND || path.join(ROOT, "build", "bin", "quibex-backend");
export const DIST = process.env.QUIBEX_WEB_DIST || path.join(WEB, "dist");
export const ARTIFACTS = process.env.QUIBEX_ARTIFACTS || path.join(ROOT, "build", "test-artifacts");
export const CHROMIUM = process.env.QUIBEX_CHROMIUM || "/usr/bin/chromium";
export const PREFERRED_PORT = 1420;
// Generous: the machine running the tests may be loaded.
export const WAIT = 60_000;

export const children = new Set();

export function log(...a) {
  console.log("[web_e2e]", ...a);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

export async function stopChild(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = new Promise((resolve) => setTimeout(() => resolve("late"), graceMs));
  if ((await Promise.race([gone, timer])) === "late") {
    child.kill("SIGKILL");
    await gone;
  }
}

export async function waitHttp(url, ms, gone = () => null) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const why = gone();
    if (why) throw new Error(`${url} will not answer: ${why}`);
    try {
      const r = await fetch(url);
      if (r.ok) return;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${url} did not answer within ${ms} ms`);
}

/** A backend child in development mode with its own token, like the shell starts it. */
export class Backend {
  constructor(dataDir, env = {}) {
    this.dataDir = dataDir;
    this.env = env;
    this.token = randomBytes(16).toString("hex");
    this.port = null;
    this.exited = null;
    this.onExit = null;
  }

  start() {
    return new Promise((resolve, reject) => {
      const args = ["--dev", "--port", "0", "--data-dir", this.dataDir, "--no-scheduler", "--stdin-watch"];
      const child = spawn(BACKEND, args, {
        env: { ...process.env, ...this.env, QUIBEX_TOKEN: this.token },
        stdio: ["pipe", "pipe", "pipe"],
      });
      this.child = child;
      children.add(child);
      let buf = "";
      const timer = setTimeout(() => reject(new Error("the backend printed no ready line")), WAIT);
      child.stdout.on("data", (d) => {
        buf += d.toString();
        let i;
        while ((i = buf.indexOf("\n")) >= 0) {
          const line = buf.slice(0, i);
          buf = buf.slice(i + 1);
          const m = /^QUIBEX_READY (\{.*\})\s*$/.exec(line);
          if (m && this.port === null) {
            this.port = JSON.parse(m[1]).port;
            clearTimeout(timer);
            resolve(this);
          }
        }
      });
      let err = "";
      child.stderr.on("data", (d) => {
        err = (err + d.toString()).slice(-4000);
      });
      child.on("exit", (code, signal) => {
        children.delete(child);
        this.exited = { code, signal };
        clearTimeout(timer);
        if (this.port === null) reject(new Error(`the backend ended before it was ready (${code ?? signal}): ${err}`));
        this.onExit?.(code);
      });
    });
  }

  /** Like the shell: "shutdown" on standard input, killed if still there after a while. */
  async stop() {
    if (!this.child || this.exited) return;
    const done = new Promise((r) => this.child.once("exit", r));
    try {
      this.child.stdin.write("shutdown\n");
    } catch {
      // already gone
    }
    const t = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await done;
    clearTimeout(t);
  }

  async api(method, p, body) {
    const r = await fetch(`http://127.0.0.1:${this.port}/api/v1${p}`, {
      method,
      headers: { "X-Quibex-Token": this.token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let json = null;
    try {
      json = await r.json();
    } catch {
      json = null;
    }
    return { status: r.status, json };
  }
}

// Installed into every page before its scripts run, like the shell's own
// bridge: commands go to this script through an exposed function, and events
// are delivered through window.__quibexShellEmit as the shell delivers them.
export const BRIDGE_INIT = `
  (() => {
    const listeners = new Map();
    window.__quibexShellEmit = (event, payload) => {
      for (const h of Array.from(listeners.get(event) || [])) h({ event, payload });
    };
    const call = (op, arg) => window.__qxBridge(op, arg ?? null).then((r) => {
      if (r && r.error !== undefined) throw r.error;
      return r ? r.value : null;
    });
    window.quibexShell = Object.freeze({
      isShell: true,
      platform: "linux",
      invoke: (cmd, args) => call(cmd, args),
      listen: (event, handler) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        return Promise.resolve(() => listeners.get(event).delete(handler));
      },
      openUrl: () => Promise.resolve(null),
      reveal: () => Promise.reject("not in this test"),
      openFile: () => Promise.resolve(null),
      paths: () => call("paths"),
      notifications: Object.freeze({
        isPermissionGranted: () => Promise.resolve(false),
        requestPermission: () => Promise.resolve("denied"),
        notify: () => {},
      }),
    });
  })();
`;

/** Serves the built interface with `vite preview`; answers the page URL and the child. */
export async function startPreview() {
  let port = PREFERRED_PORT;
  if (!(await portFree(port))) {
    port = await freePort();
    log(`port ${PREFERRED_PORT} is taken; serving the page on ${port}`);
  }
  const vite = spawn(
    process.execPath,
    [path.join(WEB, "node_modules", "vite", "bin", "vite.js"), "preview", "--port", String(port), "--strictPort", "--host", "127.0.0.1", "--outDir", DIST],
    { cwd: WEB, stdio: ["ignore", "pipe", "pipe"] },
  );
  children.add(vite);
  let viteStderr = "";
  let viteExit = null;
  vite.stderr.on("data", (d) => (viteStderr += d));
  vite.on("exit", (code) => {
    children.delete(vite);
    viteExit = `vite preview exited with ${code}: ${viteStderr.trim()}`;
  });
  await waitHttp(`http://127.0.0.1:${port}/`, WAIT, () => viteExit);
  // The backend admits the development server's origin, which is localhost.
  return { pageUrl: `http://localhost:${port}/`, vite };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** Runs one named check into results; a failure keeps a screenshot of the page. */
export async function runTest(results, name, fn, page) {
  const started = Date.now();
  try {
    const outcome = await fn();
    if (outcome && outcome.skip) {
      results.push({ name, status: "skipped", reason: outcome.skip });
      log(`SKIP ${name}: ${outcome.skip}`);
    } else {
      results.push({ name, status: "passed" });
      log(`PASS ${name} (${Date.now() - started} ms)`);
    }
  } catch (e) {
    results.push({ name, status: "failed", error: e });
    log(`FAIL ${name}: ${e.stack ?? e}`);
    const p = typeof page === "function" ? page() : page;
    if (p) await p.screenshot({ path: path.join(ARTIFACTS, `web-e2e-failure-${path.basename(process.argv[1] ?? "run", ".mjs")}-${results.length}.png`) }).catch(() => {});
  }
}

/** Prints the summary line and answers the exit code. */
export function summarise(results, name = "web_e2e") {
  const count = (s) => results.filter((r) => r.status === s).length;
  console.log(`${name}: ${count("passed")} passed, ${count("failed")} failed, ${count("skipped")} skipped`);
  return count("failed") === 0 ? 0 : 1;
}

/** Kills every child this program started when it is interrupted. */
export function killChildrenOnSignal() {
  for (const sig of ["SIGINT", "SIGTERM"]) {
    process.on(sig, () => {
      for (const c of children) c.kill("SIGKILL");
      process.exit(1);
    });
  }
}

/**
 * Serious or critical axe findings on the page (or under the selectors). The
 * rise and fall colours are the market's convention and are left out.
 */
export async function axeFindings(page, include = ["body"]) {
  await page.addScriptTag({ path: path.join(WEB, "node_modules", "axe-core", "axe.min.js") });
  return page.evaluate(async (sel) => {
    const r = await window.axe.run({ include: sel, exclude: [".text-up", ".text-down"] }, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
  }, include);
}
