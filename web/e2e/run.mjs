#!/usr/bin/env node
// End-to-end checks of the built interface in Chromium against the real
// backend (development mode, no scheduler, a fresh data folder). The page is
// served by `vite preview`; a fake shell bridge stands in for the desktop
// program, answering backend_info from the backend this script started and
// restart_backend by starting a new one, and emitting backend-exited when the
// child ends. Prints "web_e2e: N passed, M failed, K skipped"; exits 1 on a failure.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, existsSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const ROOT = path.resolve(WEB, "..");
const BACKEND = process.env.QUIBEX_BACKEND || path.join(ROOT, "build", "bin", "quibex-backend");
const DIST = process.env.QUIBEX_WEB_DIST || path.join(WEB, "dist");
const ARTIFACTS = process.env.QUIBEX_ARTIFACTS || path.join(ROOT, "build", "test-artifacts");
const CHROMIUM = process.env.QUIBEX_CHROMIUM || "/usr/bin/chromium";
const PREFERRED_PORT = 1420;
// Generous: the machine running the tests may be loaded.
const WAIT = 60_000;

const children = new Set();

function log(...a) {
  console.log("[web_e2e]", ...a);
}

function freePort() {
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

function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

async function stopChild(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = new Promise((resolve) => setTimeout(() => resolve("late"), graceMs));
  if ((await Promise.race([gone, timer])) === "late") {
    child.kill("SIGKILL");
    await gone;
  }
}

async function waitHttp(url, ms, gone = () => null) {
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
class Backend {
  constructor(dataDir) {
    this.dataDir = dataDir;
    this.token = randomBytes(16).toString("hex");
    this.port = null;
    this.exited = null;
    this.onExit = null;
  }

  start() {
    return new Promise((resolve, reject) => {
      const args = ["--dev", "--port", "0", "--data-dir", this.dataDir, "--no-scheduler", "--stdin-watch"];
      const child = spawn(BACKEND, args, {
        env: { ...process.env, QUIBEX_TOKEN: this.token },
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
const BRIDGE_INIT = `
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

async function main() {
  if (!existsSync(BACKEND)) throw new Error(`no backend at ${BACKEND}: build quibex-backend first`);
  if (!existsSync(path.join(DIST, "index.html"))) throw new Error(`no built interface in ${DIST}: build web_dist first`);
  mkdirSync(ARTIFACTS, { recursive: true });
  const tmp = mkdtempSync(path.join(os.tmpdir(), "quibex-web-e2e-"));
  const dataDir = path.join(tmp, "data");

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
  const pageUrl = `http://localhost:${port}/`;

  const browser = await chromium.launch({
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

  const results = [];
  let backend = null;
  // What backend_info answers: the current backend once the test says so (or
  // any object with port and token).
  let announced = null;
  let page = null;

  async function emitExited(code) {
    if (!page) return;
    await page
      .evaluate((c) => window.__quibexShellEmit("backend-exited", c), code)
      .catch(() => {});
  }

  async function startBackend() {
    const b = new Backend(dataDir);
    await b.start();
    b.onExit = (code) => {
      // The shell forgets port and token before it tells the page.
      if (announced === b) announced = null;
      void emitExited(code);
    };
    return b;
  }

  async function newPage() {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1, locale: "zh-CN" });
    const p = await context.newPage();
    p.errors = [];
    p.on("pageerror", (e) => p.errors.push(String(e)));
    await p.exposeFunction("__qxBridge", async (cmd) => {
      if (cmd === "backend_info") return { value: announced ? { port: announced.port, token: announced.token } : null };
      if (cmd === "paths") return { value: { dataDir, logFile: path.join(dataDir, "logs", "backend.log") } };
      if (cmd === "restart_backend") {
        try {
          const old = backend;
          announced = null;
          if (old) {
            old.onExit = null; // the old child's exit during a restart is not news
            await old.stop();
          }
          backend = await startBackend();
          announced = backend;
          return { value: null };
        } catch (e) {
          return { error: String(e.message ?? e) };
        }
      }
      return { error: `unknown command ${cmd}` };
    });
    await p.addInitScript(BRIDGE_INIT);
    return p;
  }

  async function test(name, fn) {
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
      if (page) await page.screenshot({ path: path.join(ARTIFACTS, `web-e2e-failure-${results.length}.png`) }).catch(() => {});
    }
  }

  const rootVar = (name) =>
    page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim().toLowerCase(), name);

  try {
    await test("the gate waits for /health, then shows the layout", async () => {
      page = await newPage();
      await page.goto(pageUrl);
      await page.getByText("正在启动数据服务…").waitFor({ timeout: WAIT });
      await page.screenshot({ path: path.join(ARTIFACTS, "web-gate-waiting.png") });
      // The page keeps asking while no backend has announced itself ...
      await page.waitForTimeout(1200);
      if (!(await page.getByText("正在启动数据服务…").isVisible())) throw new Error("the gate let the page through without a backend");
      // ... and while the announced port does not answer /health (a crashed backend's stale port).
      announced = { port: await freePort(), token: "stale" };
      await page.waitForTimeout(1500);
      if (!(await page.getByText("正在启动数据服务…").isVisible())) throw new Error("the gate accepted a port whose /health failed");
      backend = await startBackend();
      announced = backend;
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await page.getByRole("navigation", { name: "主导航" }).getByText("市场").waitFor();
      await page.getByTestId("status-bar").waitFor();
    });

    await test("the main layout renders without page errors (screenshot kept)", async () => {
      if (!backend) throw new Error("no backend");
      // The status has loaded and the realtime link is up (no reconnect notice).
      const bar = page.getByTestId("status-bar");
      await bar.getByText(/^v\d/).waitFor({ timeout: WAIT });
      await bar.getByText("实时推送已断开，正在重连…").waitFor({ state: "detached", timeout: WAIT });
      await page.waitForTimeout(500);
      const file = path.join(ARTIFACTS, "web-main-layout.png");
      await page.screenshot({ path: file });
      log(`screenshot: ${file}`);
      if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
      if ((await page.getAttribute("html", "data-theme")) !== "dark") throw new Error("the default theme is not dark");
      if ((await rootVar("--up")) !== "#f23645") throw new Error("rising prices are not red by default");
    });

    await test("ui.updown green_up in the settings flips the rise and fall colours", async () => {
      if (!backend) throw new Error("no backend");
      const probe = await backend.api("GET", "/settings");
      if (probe.status === 404 || probe.status === 405 || probe.status === 501) {
        return { skip: `GET /api/v1/settings answers ${probe.status}: the settings routes are not in this backend yet` };
      }
      const res = await backend.api("PATCH", "/settings", { "ui.updown": "green_up" });
      if (res.status !== 200) throw new Error(`PATCH /settings answered ${res.status}: ${JSON.stringify(res.json)}`);
      // The backend tells the page through settings_changed; the layout applies it.
      await page.waitForFunction(() => document.documentElement.dataset.updown === "green_up", null, { timeout: WAIT });
      if ((await rootVar("--up")) !== "#089981") throw new Error("rising prices are not green after the switch");
      if ((await rootVar("--down")) !== "#f23645") throw new Error("falling prices are not red after the switch");
      await page.screenshot({ path: path.join(ARTIFACTS, "web-green-up.png") });
      await backend.api("PATCH", "/settings", { "ui.updown": "red_up" });
    });

    await test("a backend stopped from outside shows 数据服务已退出 and restarts", async () => {
      if (!backend) throw new Error("no backend");
      const old = backend;
      old.child.kill("SIGTERM");
      const banner = page.getByTestId("backend-exited");
      await banner.getByText("数据服务已退出").waitFor({ timeout: WAIT });
      const restart = banner.getByRole("button", { name: "重启" });
      await restart.waitFor();
      await page.screenshot({ path: path.join(ARTIFACTS, "web-backend-exited.png") });
      await restart.click();
      await page.getByTestId("shell-layout").waitFor({ timeout: WAIT });
      await banner.waitFor({ state: "detached", timeout: WAIT });
      if (backend === old || !backend || backend.token === old.token) throw new Error("no new backend was started");
      // The page talks to the new backend with the new token.
      const status = await page.evaluate(
        async ([p, t]) => (await fetch(`http://127.0.0.1:${p}/health`, { headers: { "X-Quibex-Token": t } })).status,
        [backend.port, backend.token],
      );
      if (status !== 200) throw new Error(`the new backend's /health answered ${status}`);
      // The realtime link is up again, with the new backend's token.
      const bar = page.getByTestId("status-bar");
      await bar.getByText(/^v\d/).waitFor({ timeout: WAIT });
      await bar.getByText("实时推送已断开，正在重连…").waitFor({ state: "detached", timeout: WAIT });
      if (page.errors.length) throw new Error("page errors: " + page.errors.join("; "));
    });
  } finally {
    await browser.close().catch(() => {});
    if (backend) await backend.stop().catch(() => {});
    // Wait for the preview server to end: it records itself per project, and
    // the next run refuses to start while that record names a live process.
    await stopChild(vite);
    for (const c of children) c.kill("SIGKILL");
    rmSync(tmp, { recursive: true, force: true });
  }

  const count = (s) => results.filter((r) => r.status === s).length;
  console.log(`web_e2e: ${count("passed")} passed, ${count("failed")} failed, ${count("skipped")} skipped`);
  return count("failed") === 0 ? 0 : 1;
}

for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    for (const c of children) c.kill("SIGKILL");
    process.exit(1);
  });
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error("[web_e2e]", e.stack ?? e);
    for (const c of children) c.kill("SIGKILL");
    console.log("web_e2e: 0 passed, 1 failed, 0 skipped");
    process.exit(1);
  },
);
