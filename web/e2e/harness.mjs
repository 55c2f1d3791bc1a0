// Pieces shared by the end-to-end programs: ports, child processes, the
// backend started like the shell starts it, the fake shell bridge, the preview
// server of the built interface and the browser.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const ROOT = path.resolve(WEB, "..");
export const BACKEND = process.env.QUIBEX_BACKEND || path.join(ROOT, "build", "bin", "quibex-backend");
// The bundle built with the test hooks (npm run build:e2e, or web-dist-e2e in a build folder).
export const DIST = process.env.QUIBEX_WEB_DIST || path.join(WEB, "dist-e2e");
export const ARTIFACTS = process.env.QUIBEX_ARTIFACTS || path.join(ROOT, "build", "test-artifacts");
export const CHROMIUM = process.env.QUIBEX_CHROMIUM || "/usr/bin/chromium";
export const SEED_TOOL = process.env.QUIBEX_DEV_SEED || path.join(path.dirname(BACKEND), "quibex-dev-seed");
export const FAKE_UPSTREAM = process.env.QUIBEX_FAKE_UPSTREAM || path.join(path.dirname(BACKEND), "fake-upstream");
/** The programs a run over a seeded folder and the fake upstream needs, by what they are. */
export const SEEDED_TOOLS = { backend: BACKEND, "fake upstream": FAKE_UPSTREAM, "seed tool": SEED_TOOL };
/** The providers' recorded answers, one folder per source family. */
export const PROVIDER_FIXTURES = path.join(ROOT, "backend", "data", "providers", "tests", "fixtures");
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

/**
 * Fails early when one of the programs (by what it is) or the built interface
 * is missing; makes the artifacts folder and a fresh temporary folder named
 * after the run. Answers that folder and the data folder inside it (not made).
 */
export function prepareRun(name, tools = { backend: BACKEND }) {
  for (const [what, p] of Object.entries(tools)) if (!existsSync(p)) throw new Error(`no ${what} at ${p}: build it first`);
  if (!existsSync(path.join(DIST, "index.html"))) throw new Error(`no built interface in ${DIST}: build web_dist first`);
  mkdirSync(ARTIFACTS, { recursive: true });
  const tmp = mkdtempSync(path.join(os.tmpdir(), `quibex-web-${name}-`));
  return { tmp, dataDir: path.join(tmp, "data") };
}

/** The n weekdays ending on `end` (an ISO date), oldest first: seeded daily bars' dates. */
export function weekdays(end, n) {
  const out = [];
  for (let d = new Date(`${end}T00:00:00Z`); out.length < n; d = new Date(d.getTime() - 86_400_000)) {
    const w = d.getUTCDay();
    if (w !== 0 && w !== 6) out.push(d.toISOString().slice(0, 10));
  }
  return out.reverse();
}

/** Migrates a data folder and writes a seed file's rows into it with the seed tool. */
export function seedDataDir(dataDir, seedFile) {
  return new Promise((resolve, reject) => {
    const c = spawn(SEED_TOOL, ["--data-dir", dataDir, seedFile], { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    c.stderr.on("data", (d) => (err = (err + d).slice(-2000)));
    c.on("error", reject);
    c.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${path.basename(SEED_TOOL)} failed (${code}): ${err.trim()}`))));
  });
}

/**
 * The fake upstream over every provider family plus the given folders of our
 * own answers, linked under tmp. Ours load after the families (so their routes
 * win) in the order given. Answers the child and its address.
 */
export async function startFakeUpstream(tmp, own = []) {
  const dir = path.join(tmp, "upstream");
  mkdirSync(dir);
  for (const family of readdirSync(PROVIDER_FIXTURES)) symlinkSync(path.join(PROVIDER_FIXTURES, family), path.join(dir, family));
  own.forEach((folder, i) => symlinkSync(folder, path.join(dir, `zz${i}_${path.basename(folder)}`)));
  const child = spawn(FAKE_UPSTREAM, ["--fixtures", dir, "--port", "0", "--log", path.join(tmp, "upstream.log")], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  children.add(child);
  const url = await new Promise((resolve, reject) => {
    let buf = "";
    const t = setTimeout(() => reject(new Error("the fake upstream printed no address")), WAIT);
    child.stdout.on("data", (d) => {
      buf += d.toString();
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(buf);
      if (m) {
        clearTimeout(t);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => {
      children.delete(child);
      clearTimeout(t);
      reject(new Error(`the fake upstream ended (${code})`));
    });
  });
  return { child, url };
}

/**
 * A backend child in development mode with its own token, like the shell
 * starts it; without its scheduler unless `scheduler` is set (the news
 * pipeline polls only on the scheduler's rounds).
 */
export class Backend {
  constructor(dataDir, env = {}, { scheduler = false } = {}) {
    this.dataDir = dataDir;
    this.env = env;
    this.scheduler = scheduler;
    this.token = randomBytes(16).toString("hex");
    this.port = null;
    this.exited = null;
    this.onExit = null;
  }

  start() {
    return new Promise((resolve, reject) => {
      const args = ["--dev", "--port", "0", "--data-dir", this.dataDir, ...(this.scheduler ? [] : ["--no-scheduler"]), "--stdin-watch"];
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
    const opts = window.__qxShellOptions || {};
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
      // Recorded so a test can see what would have opened in the browser.
      openUrl: (url) => {
        (window.__qxOpenedUrls = window.__qxOpenedUrls || []).push(url);
        return Promise.resolve(null);
      },
      // A program may ask (shellOptions of openShellPage) for reveals to be
      // recorded, for a path the file dialog answers and for granted
      // notifications; without it the shell refuses and answers nothing.
      reveal: (paths) => {
        if (!opts.recordReveal) return Promise.reject("not in this test");
        (window.__qxRevealed = window.__qxRevealed || []).push(paths);
        return Promise.resolve(null);
      },
      openFile: () => Promise.resolve(opts.openFile ?? null),
      paths: () => call("paths"),
      notifications: Object.freeze({
        isPermissionGranted: () => Promise.resolve(!!opts.notifications),
        requestPermission: () => Promise.resolve(opts.notifications ? "granted" : "denied"),
        notify: (n) => {
          if (opts.notifications) (window.__qxNotified = window.__qxNotified || []).push(n);
        },
      }),
    });
  })();
`;

/**
 * Serves the built interface with `vite preview` on a port the system picks
 * (read back from the address vite prints: two programs starting at once
 * could both find a fixed port free, and one would then use the other's
 * server); answers the page URL and the child.
 */
export async function startPreview() {
  // Each program serves its own built folder on its own port, so a preview
  // of another program running at the same time is no conflict.
  const vite = spawn(
    process.execPath,
    [path.join(WEB, "node_modules", "vite", "bin", "vite.js"), "preview", "--port", "0", "--host", "127.0.0.1", "--outDir", DIST, "--bypass-lock"],
    // Under CI (the variable is set there) vite colours its output even into a
    // pipe, which splits the printed address with escape codes.
    { cwd: WEB, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, NO_COLOR: "1" } },
  );
  children.add(vite);
  let viteStderr = "";
  vite.stderr.on("data", (d) => (viteStderr += d));
  const port = await new Promise((resolve, reject) => {
    let buf = "";
    const t = setTimeout(
      () => reject(new Error(`vite preview printed no address: ${JSON.stringify(buf)} ${viteStderr.trim()}`)),
      WAIT,
    );
    vite.stdout.on("data", (d) => {
      buf += d.toString();
      // Escape codes are dropped as well, in case colour is forced anyway.
      const m = /Local:\s+http:\/\/127\.0\.0\.1:(\d+)/.exec(buf.replace(/\x1b\[[0-9;]*m/g, ""));
      if (m) {
        clearTimeout(t);
        resolve(Number(m[1]));
      }
    });
    vite.on("exit", (code) => {
      children.delete(vite);
      clearTimeout(t);
      reject(new Error(`vite preview exited with ${code}: ${viteStderr.trim()}`));
    });
  });
  await waitHttp(`http://127.0.0.1:${port}/`, WAIT);
  // The backend admits the development server's origin, which is localhost.
  return { pageUrl: `http://localhost:${port}/`, vite };
}

// QX_CPU_THROTTLE=N (a number above 1) runs every page as on a machine N times
// slower: Chromium slows each page's main thread N-fold (the DevTools
// protocol's CPU throttling), so that a wait missing from a program, or a race
// in the interface, that a slow and busy machine would show comes up here too.
const CPU_THROTTLE = Number(process.env.QX_CPU_THROTTLE) > 1 ? Number(process.env.QX_CPU_THROTTLE) : null;
const throttled = new WeakMap();

/** Slows the page's main thread by CPU_THROTTLE (once per page; a page closed meanwhile is let be). */
function throttle(page) {
  if (!throttled.has(page)) {
    throttled.set(
      page,
      page
        .context()
        .newCDPSession(page)
        .then((cdp) => cdp.send("Emulation.setCPUThrottlingRate", { rate: CPU_THROTTLE }))
        .catch((e) => {
          if (!page.isClosed()) throw e;
        }),
    );
  }
  return throttled.get(page);
}

/**
 * What every context the programs open gets: WAIT as the bound of every
 * Playwright wait and action not given one (its own default of 30 s is within
 * reach of a loaded machine; the bound only guards against a hang), and the
 * CPU throttling of QX_CPU_THROTTLE for every page it opens, pages opened by
 * the page itself included; context.newPage answers once its page is slowed.
 */
function prepareContext(context) {
  context.setDefaultTimeout(WAIT);
  if (!CPU_THROTTLE) return context;
  context.on("page", (page) => void throttle(page).catch((e) => log(`could not slow a page down: ${e}`)));
  const newPage = context.newPage.bind(context);
  context.newPage = async (...a) => {
    const page = await newPage(...a);
    await throttle(page);
    return page;
  };
  return context;
}

/** Chromium; every context it opens (browser.newPage's own included) is prepared as prepareContext says. */
export async function launchBrowser() {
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
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...a) => prepareContext(await newContext(...a));
  return browser;
}

/**
 * A page in its own context with the fake shell bridge pointing at the
 * backend (or at what a function answers when asked: null while none is
 * announced); `commands` answers further shell commands by name, a thrown
 * error becoming the command's error; `shellOptions` ({ recordReveal,
 * openFile: path, notifications: true }) changes the bridge's native
 * facilities as described in BRIDGE_INIT. Every request is appended to
 * `requests` when given, page errors are kept in `page.errors`.
 */
export async function openShellPage(browser, backend, dataDir, requests = null, commands = {}, shellOptions = null) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1, locale: "zh-CN" });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  if (requests) page.on("request", (r) => requests.push({ url: new URL(r.url()), method: r.method() }));
  await page.exposeFunction("__qxBridge", async (cmd) => {
    if (cmd === "backend_info") {
      const b = typeof backend === "function" ? backend() : backend;
      return { value: b ? { port: b.port, token: b.token } : null };
    }
    if (cmd === "paths") return { value: { dataDir, logFile: path.join(dataDir, "logs", "backend.log") } };
    if (Object.hasOwn(commands, cmd)) {
      try {
        return { value: (await commands[cmd]()) ?? null };
      } catch (e) {
        return { error: String(e.message ?? e) };
      }
    }
    return { error: `unknown command ${cmd}` };
  });
  if (shellOptions) await page.addInitScript((o) => (window.__qxShellOptions = o), shellOptions);
  await page.addInitScript(BRIDGE_INIT);
  return page;
}

/**
 * Opens `route` the way a restart on it would: stores it under quibex.nav
 * (with `symbol` and `lastSub`, each kept as stored when not given), reloads
 * and waits until the route's page is shown (its sub-tab too, when named).
 * The page must show the interface built with the test hooks. The key is
 * written only at a moment the interface has no write of its own route due
 * (it writes one 500 ms after a change, and a write still due is made as the
 * page is left, which would put the route before back over the edit).
 * Every program and benchmark opens a stored route through here.
 */
export async function openRoute(page, route, { symbol, lastSub } = {}) {
  await page
    .waitForFunction(
      ({ route, symbol, lastSub }) => {
        const due = window.__qxTest?.navWriteDue;
        if (typeof due !== "function" || due()) return false;
        const stored = JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data ?? {};
        const data = { route, symbol: symbol ?? stored.symbol ?? "SH:000001", lastSub: lastSub ?? stored.lastSub ?? {} };
        localStorage.setItem("quibex.nav", JSON.stringify({ v: 1, data }));
        return true;
      },
      { route, symbol, lastSub },
      { timeout: WAIT },
    )
    .catch((e) => {
      throw new Error(`the stored route could not be edited (no test hooks, or a write of the route stays due): ${e.message}`);
    });
  await page.reload();
  await page
    .waitForFunction(
      ({ tab, sub }) => {
        const main = document.querySelector('[data-testid="shell-layout"] main');
        return !!main?.querySelector(`[data-testid="page-${tab}"]`) && (!sub || main.dataset.sub === sub);
      },
      route,
      { timeout: WAIT },
    )
    .catch(async (e) => {
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("quibex.nav") ?? "null")?.data?.route ?? null).catch(() => null);
      throw new Error(`${JSON.stringify(route)} was not shown after the reload (stored: ${JSON.stringify(stored)}): ${e.message}`);
    });
}

/** The window sizes every layout check runs at: the smallest the app is made for and a common large one. */
export const LAYOUT_SIZES = [
  [1280, 800],
  [1920, 1080],
];

/** Runs check(width) at each layout size (letting the page settle), then gives the page its own size back. */
export async function atLayoutSizes(page, check) {
  const own = page.viewportSize();
  try {
    for (const [width, height] of LAYOUT_SIZES) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(150);
      await check(width);
    }
  } finally {
    if (own) await page.setViewportSize(own);
  }
}

/**
 * How an element's text fails to show whole, or null when it does: "wraps"
 * (its text runs onto more than one line), "cut" (wider than its box without
 * an ellipsis, or reaching past a clipping box around it). With `ellipsis`
 * true, text that ends in an ellipsis counts as shown (its tooltip carries it).
 */
export function textFault(locator, { ellipsis = false } = {}) {
  return locator.evaluate((el, ellipsis) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top);
    if (tops.length && Math.max(...tops) - Math.min(...tops) > 4) return "wraps";
    const endsInEllipsis = (e) => getComputedStyle(e).textOverflow === "ellipsis";
    if (el.scrollWidth > el.clientWidth + 1 && !(ellipsis && endsInEllipsis(el))) return "cut";
    const right = el.getBoundingClientRect().right;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === "visible") continue;
      if (right > a.getBoundingClientRect().right + 0.5 && !(ellipsis && endsInEllipsis(a))) return "cut";
      break;
    }
    return null;
  }, ellipsis);
}

/**
 * How many writes `act` starts (a double click, Enter pressed twice): the
 * page's requests of `method` whose path below /api/v1 matches `path` are held
 * back until `act` has ended, so that all it starts comes before the first
 * answer, as on a slow machine; then they go on, and `settled` (what the page
 * shows once the write has answered) is awaited. Other requests pass.
 */
export async function writesOf(page, method, path, act, settled) {
  const seen = [];
  const held = [];
  let holding = true;
  let firstSent;
  const sent = new Promise((resolve) => (firstSent = resolve));
  const handler = (route) => {
    const request = route.request();
    const at = new URL(request.url()).pathname.replace(/^\/api\/v1/, "");
    if (request.method() !== method || !path.test(at)) return route.fallback();
    seen.push(at);
    firstSent();
    if (!holding) return route.continue();
    held.push(route);
  };
  await page.route("**/api/v1/**", handler);
  let timer;
  try {
    await act();
    await Promise.race([
      sent,
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no ${method} ${path} was sent`)), WAIT))),
    ]);
    holding = false;
    await Promise.all(held.map((r) => r.continue()));
    await settled();
  } finally {
    clearTimeout(timer);
    await page.unroute("**/api/v1/**", handler);
  }
  return seen.length;
}

/** Fails unless `act` (see writesOf) started exactly one write. */
export async function expectOneWrite(page, method, path, act, settled) {
  const n = await writesOf(page, method, path, act, settled);
  if (n !== 1) throw new Error(`${n} × ${method} ${path} for one action`);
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

/**
 * Ends what a program started: closes the browser, stops the backend, then
 * each other child in turn (waiting for the preview server to end), kills any
 * left and removes the temporary folder.
 */
export async function tearDown({ browser, backend, stop = [], tmp }) {
  await browser?.close().catch(() => {});
  await backend?.stop().catch(() => {});
  for (const c of stop) if (c) await stopChild(c);
  for (const c of children) c.kill("SIGKILL");
  if (tmp) rmSync(tmp, { recursive: true, force: true });
}

/**
 * The usual start of a run over a seeded folder: the checks and temporary
 * folder of prepareRun, the seed file's rows (`seed` may be a function of the
 * temporary folder answering the file), the fake upstream over the providers'
 * answers plus the `own` folders, the backend (`env` over the upstream's
 * address and the in-memory keyring), the preview server and the browser.
 * Answers all of them and `end`, which tears them down.
 */
export async function startSeededRun(name, { seed, own = [], env = {}, scheduler = false }) {
  const { tmp, dataDir } = prepareRun(name, SEEDED_TOOLS);
  await seedDataDir(dataDir, typeof seed === "function" ? seed(tmp) : seed);
  const upstream = await startFakeUpstream(tmp, own);
  const backend = new Backend(dataDir, { QUIBEX_UPSTREAM: upstream.url, QUIBEX_KEYRING: "memory", ...env }, { scheduler });
  await backend.start();
  const { pageUrl, vite } = await startPreview();
  const browser = await launchBrowser();
  const end = () => tearDown({ browser, backend, stop: [vite, upstream.child], tmp });
  return { tmp, dataDir, upstream, backend, pageUrl, vite, browser, end };
}

/**
 * Runs a program's main, which answers the exit code; children are killed
 * when the program is interrupted, and an error thrown out of main counts as
 * one failure in the summary line under `name`.
 */
export function runProgram(name, main) {
  killChildrenOnSignal();
  main().then(
    (code) => process.exit(code),
    (e) => {
      console.error("[web_e2e]", e.stack ?? e);
      for (const c of children) c.kill("SIGKILL");
      console.log(`${name}: 0 passed, 1 failed, 0 skipped`);
      process.exit(1);
    },
  );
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

/**
 * An AI task's event stream as the backend writes it, for page checks that
 * route the task request: meta, a status line, the result, usage and done.
 */
export function aiStream(conversationId, result) {
  const frame = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
  return (
    frame("meta", { conversation_id: conversationId, model: "test", effort: null }) +
    frame("status", { text: "正在生成…" }) +
    frame("result", result) +
    frame("usage", { input_tokens: 1, output_tokens: 1, cache_read_tokens: 0, cache_write_tokens: 0, cost_usd: 0 }) +
    frame("done", { conversation_id: conversationId, stop_reason: "end_turn" })
  );
}

/** Routes the AI settings answer so that AI buttons count the channel as ready. */
export async function routeAiReady(page) {
  await page.route(/\/api\/v1\/ai\/config$/, async (route) => {
    const resp = await route.fetch();
    const json = await resp.json();
    json.data = { ...json.data, ready: true, budget_usd: Math.max(10, json.data?.budget_usd ?? 0), month_cost_usd: 0 };
    return route.fulfill({ response: resp, json });
  });
}

/**
 * Hovers the echarts chart inside `host` over series `seriesIndex`'s point at
 * `dataIndex` (counted from the end when negative) and answers the tooltip's
 * text, its box and the chart's box in page pixels, once it shows.
 */
export async function chartTooltip(page, host, dataIndex, seriesIndex = 0) {
  const at = await host.evaluate(
    (el, [dataIndex, seriesIndex]) =>
      new Promise((resolve) => {
        const inst = el.matches("[_echarts_instance_]") ? el : el.querySelector("[_echarts_instance_]");
        const point = () => {
          const chart = window.__qxTest.echartsOf(inst);
          // The point where the chart is drawn at the element's present width, not the width before a resize.
          if (!chart || chart.getWidth() !== inst.clientWidth) return requestAnimationFrame(point);
          const series = chart.getModel().getSeriesByIndex(seriesIndex);
          const data = series.getData();
          const i = dataIndex < 0 ? data.count() + dataIndex : dataIndex;
          const [x, y] = chart.convertToPixel({ seriesIndex }, [i, data.get(data.mapDimension("y"), i)]);
          // Inside the plot, where the axis pointer answers, even at a gap.
          const area = series.coordinateSystem.getArea();
          const inY = Number.isFinite(y) ? Math.max(area.y + 2, Math.min(y, area.y + area.height - 2)) : area.y + area.height / 2;
          const r = inst.getBoundingClientRect();
          resolve({ x: r.left + x, y: r.top + inY });
        };
        point();
      }),
    [dataIndex, seriesIndex],
  );
  await page.mouse.move(at.x - 6, at.y);
  await page.mouse.move(at.x, at.y, { steps: 3 });
  const shown = await host.evaluateHandle(
    (el) =>
      new Promise((resolve) => {
        const inst = el.matches("[_echarts_instance_]") ? el : el.querySelector("[_echarts_instance_]");
        const look = () => {
          // The tooltip is the chart's own element beside its canvas layer.
          const tip = [...inst.children].find((c) => !c.querySelector("canvas") && c.style.display !== "none" && c.style.opacity !== "0" && c.innerText.trim());
          if (!tip) return requestAnimationFrame(look);
          const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
          resolve({ text: tip.innerText, tip: box(tip.getBoundingClientRect()), chart: box(inst.getBoundingClientRect()) });
        };
        look();
      }),
  );
  return shown.jsonValue();
}

/**
 * The page boxes of the echarts chart inside `host`: its legend, and every
 * text it drew that starts with one of `texts` (a mark's label, say); `settled`
 * once the chart is drawn at its element's present width.
 */
export function chartBoxes(host, texts) {
  return host.evaluate((el, texts) => {
    const inst = el.matches("[_echarts_instance_]") ? el : el.querySelector("[_echarts_instance_]");
    const chart = window.__qxTest.echartsOf(inst);
    const origin = inst.getBoundingClientRect();
    const onPage = (rect, m) => {
      const r = rect.clone();
      if (m) r.applyTransform(m);
      return { left: origin.left + r.x, top: origin.top + r.y, right: origin.left + r.x + r.width, bottom: origin.top + r.y + r.height };
    };
    const legendModel = chart.getModel().getComponent("legend");
    const group = legendModel ? chart.getViewOfComponentModel(legendModel).group : null;
    const found = chart
      .getZr()
      .storage.getDisplayList()
      .filter((d) => typeof d.style?.text === "string" && texts.some((t) => d.style.text.startsWith(t)))
      .map((d) => ({ text: d.style.text, ...onPage(d.getBoundingRect(), d.transform) }));
    // Drawn at the element's present width, not the width before a resize.
    const settled = chart.getWidth() === inst.clientWidth;
    return { legend: group ? onPage(group.getBoundingRect(), group.transform) : null, found, settled };
  }, texts);
}

/** Whether two page boxes share any area. */
export const boxesMeet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/**
 * How the K-line chart under test hook `key` writes its volume pane: the last
 * 均量 1 (its value and the legend's text of it, the chart's own formatting),
 * the text it gives a figure of many decimals (`probe` shares), the texts of
 * the pane's value axis, and the legends as drawn with the crosshair on the
 * first bar, where 均量 1 (a five-bar average) has no value: `firstValue` is
 * the text drawn after its title, `drawn` every text drawn meanwhile.
 */
export async function volumePane(page, key) {
  return page.evaluate(async ([key, wait]) => {
    const chart = window.__qxTest[key].chart;
    const ind = chart.getIndicators({ name: "QX_VOL" })[0];
    const value = Number(ind.result.at(-1).MAVOL1.toFixed(ind.precision));
    const probe = 12_345_678.9;
    const [axis] = chart.getYAxes({ paneId: ind.paneId });
    const format = chart.getFormatter().formatBigNumber;
    if (ind.result[0].MAVOL1 !== null) throw new Error(`the first bar has 均量 1 ${ind.result[0].MAVOL1}`);
    // The legends are drawn on canvases: their texts are caught as drawn.
    const drawn = [];
    const proto = CanvasRenderingContext2D.prototype;
    const fillText = proto.fillText;
    proto.fillText = function (text, ...rest) {
      drawn.push(String(text));
      return fillText.call(this, text, ...rest);
    };
    const title = "均量 1: ";
    try {
      // Left of every bar the crosshair stands on the first one.
      chart.executeAction("onCrosshairChange", { x: -1e6, y: 1 });
      const until = performance.now() + wait;
      while (!drawn.includes(title) && performance.now() < until) await new Promise((r) => requestAnimationFrame(r));
    } finally {
      proto.fillText = fillText;
      chart.executeAction("onCrosshairChange", null);
    }
    const at = drawn.indexOf(title);
    return {
      value,
      legend: format(String(value)),
      probe,
      probeLegend: format(String(probe)),
      ticks: axis.getTicks().map((t) => t.text),
      firstValue: at < 0 ? null : drawn[at + 1],
      drawn,
    };
  }, [key, WAIT]);
}

/**
 * Why a volume pane (see volumePane) does not read in `unit` of `shares`
 * shares each (手 of 100 for the mainland, 股 of 1 elsewhere), legend and axis
 * alike, with a legend's figure to two decimals in 万 / 亿 whatever the
 * decimals of the prices, and a missing figure as "—"; null when it does.
 */
export function volumeFault(got, unit, shares) {
  for (const [value, legend] of [
    [got.value, got.legend],
    [got.probe, got.probeLegend],
  ]) {
    const m = new RegExp(`^(-?\\d+(?:\\.(\\d+))?)(万亿|亿|万)?${unit}$`).exec(legend);
    const scale = { 万: 1e4, 亿: 1e8, 万亿: 1e12 }[m?.[3]] ?? 1;
    if (!m || (m[2]?.length ?? 0) > 2 || Number(m[1]) !== Number((value / shares / scale).toFixed(2)))
      return `均量 1 of ${value} shares reads ${legend}, not to two decimals in ${unit}`;
  }
  if (got.firstValue !== "—" || got.drawn.includes("n/a"))
    return `on the first bar, where 均量 1 has no value, the legend reads ${JSON.stringify(got.firstValue)} (drawn: ${JSON.stringify(got.drawn)})`;
  if (got.ticks.length === 0 || got.ticks.some((t) => !t.endsWith(unit))) return `the volume axis reads ${got.ticks.join(", ")}`;
  return null;
}
