#!/usr/bin/env node
// Keeps the interface's imports flowing one way: the shared floor (widgets,
// format, lib, api, stores and the other folders outside pages/) below the
// pages, each page below the page registry, the registry below the app.
// Fails on
//   - any import cycle among the source files, counting type-only imports and
//     lazy import() calls (a cycle through a lazy import still ties the files
//     together: none of them can be read or moved on its own);
//   - a page file importing another page's folder or a file directly in pages/
//     (the registry);
//   - a file outside pages/ importing a page folder, or the registry imported
//     from anywhere but the app (app/, main.tsx);
//   - the registry importing a page other than lazily, which would pull the
//     page into the entry chunk;
//   - the shared floor importing app/: what both need (finding the backend,
//     the shell bridge) lives on the floor, so the app can be rebuilt or
//     tested without the floor coming along;
//   - the query cache's useMutation imported anywhere but lib/write.ts: a
//     mutation is made with useWriteMutation there, which holds a second
//     start of a write until the first has answered.
// Test files (and the test set-up in test/) count for cycles (nothing imports
// them, so they close none) but not for the direction: a test sits above
// everything and may import whatever it exercises.
//
//   node scripts/check-imports.mjs [<src dir>]     (default: the web's src/)

import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const EXTENSIONS = [".ts", ".tsx", ".mts", ".js", ".jsx", ".mjs"];
const SOURCE = /\.(ts|tsx|mts|js|jsx|mjs)$/;
const REGISTRY = "pages/registry.tsx";

function sourceFiles(root) {
  return readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && SOURCE.test(e.name) && !e.name.endsWith(".d.ts"))
    .map((e) => path.relative(root, path.join(e.parentPath, e.name)).split(path.sep).join("/"))
    .sort();
}

function isFile(p) {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

// Resolves a specifier the way the bundler does for this project ("@/" is
// src/, relative paths, an omitted extension or index file); null for a
// package or anything outside the tree.
function resolve(root, fromRel, spec) {
  const bare = spec.replace(/[?#].*$/, "");
  let base;
  if (bare.startsWith("@/")) base = path.join(root, bare.slice(2));
  else if (bare.startsWith("./") || bare.startsWith("../")) base = path.join(root, path.dirname(fromRel), bare);
  else return null;
  const candidates = [base, ...EXTENSIONS.map((e) => base + e), ...EXTENSIONS.map((e) => path.join(base, "index" + e))];
  for (const c of candidates) {
    const rel = path.relative(root, c).split(path.sep).join("/");
    if (!rel.startsWith("..") && SOURCE.test(c) && isFile(c)) return rel;
  }
  return null;
}

// Every import, export-from and import() of a file, with whether it is lazy.
// The compiler's own pre-processor finds them, so strings and comments that
// merely look like imports are not counted.
function importsOf(text) {
  const info = ts.preProcessFile(text, true, true);
  return info.importedFiles.map((f) => {
    const before = text.slice(Math.max(0, f.pos - 40), f.pos);
    return { spec: f.fileName, lazy: /\bimport\s*\(\s*["'`]?$/.test(before) };
  });
}

function pageOf(rel) {
  const m = /^pages\/([^/]+)\//.exec(rel);
  return m ? m[1] : null;
}

const TEST = /\.test\.(ts|tsx|mts|js|jsx|mjs)$/;

// The top of the tree: the app and the entry file.
const isApp = (rel) => rel.startsWith("app/") || rel === "main.tsx";
// Everything below pages/ and the app: widgets/, format/, lib/, api/, stores/,
// chart/, ai/, alerts/, options/, notify/ and any folder added beside them.
const isFloor = (rel) => !isApp(rel) && !rel.startsWith("pages/");

const QUERY_CACHE = "@tanstack/react-query";
const WRITE_GUARD = "lib/write.ts";

// Whether the file takes useMutation (as a value) from the query cache's package.
function importsUseMutation(rel, text) {
  const file = ts.createSourceFile(rel, text, ts.ScriptTarget.Latest, false);
  return file.statements.some((s) => {
    if (!ts.isImportDeclaration(s) || !ts.isStringLiteral(s.moduleSpecifier) || s.moduleSpecifier.text !== QUERY_CACHE) return false;
    const named = s.importClause?.namedBindings;
    if (s.importClause?.isTypeOnly || !named || !ts.isNamedImports(named)) return false;
    return named.elements.some((e) => !e.isTypeOnly && (e.propertyName ?? e.name).text === "useMutation");
  });
}

function layerProblem(from, to, lazy) {
  if (TEST.test(from) || from.startsWith("test/")) return null;
  const fromPage = pageOf(from);
  const toPage = pageOf(to);
  const toPagesTop = to.startsWith("pages/") && toPage === null;
  if (to === REGISTRY) {
    if (isApp(from)) return null;
    return "only the app imports the page registry; move what is shared to widgets/, format/, lib/ or stores/";
  }
  if (isFloor(from) && isApp(to)) {
    return "the shared floor imports the app; move what both use to lib/ (or the floor folder it belongs to)";
  }
  if (toPagesTop) return "a file directly in pages/ is the registry's; move what is shared to widgets/, format/, lib/ or stores/";
  if (toPage === null || toPage === fromPage) return null;
  if (from === REGISTRY) return lazy ? null : "the registry imports a page only lazily (import()), so the page stays its own chunk";
  if (fromPage !== null) return `page "${fromPage}" imports page "${toPage}"; move what both use to widgets/, format/, lib/ or stores/`;
  return `the shared floor imports page "${toPage}"; move the piece out of the page`;
}

// Tarjan's strongly connected components; each component of more than one
// file (or a file importing itself) holds at least one cycle.
function cyclicComponents(graph) {
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const found = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v)) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) === index.get(v)) {
      const comp = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        comp.push(w);
      } while (w !== v);
      if (comp.length > 1 || graph.get(v).has(v)) found.push(comp.sort());
    }
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found;
}

// One shortest cycle through the component's first file, to print.
function oneCycle(graph, comp) {
  const inside = new Set(comp);
  const start = comp[0];
  const prev = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift();
    for (const w of graph.get(v)) {
      if (!inside.has(w)) continue;
      if (w === start) {
        const cycle = [start];
        for (let u = v; u !== start; u = prev.get(u)) cycle.splice(1, 0, u);
        return [...cycle, start];
      }
      if (!prev.has(w)) {
        prev.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}

// Returns { files, cycles: [{ files, path }], layers: [{ from, to, spec, why }] }.
export function checkImports(root) {
  const files = sourceFiles(root);
  const graph = new Map(files.map((f) => [f, new Set()]));
  const layers = [];
  for (const from of files) {
    const text = readFileSync(path.join(root, from), "utf8");
    if (from !== WRITE_GUARD && !TEST.test(from) && !from.startsWith("test/") && importsUseMutation(from, text)) {
      layers.push({ from, to: null, spec: QUERY_CACHE, why: "useMutation is taken only by lib/write.ts; make the mutation with its useWriteMutation, which holds a second start of a write until the first has answered" });
    }
    for (const { spec, lazy } of importsOf(text)) {
      const to = resolve(root, from, spec);
      if (to === null || !graph.has(to)) continue;
      graph.get(from).add(to);
      const why = layerProblem(from, to, lazy);
      if (why !== null) layers.push({ from, to, spec, why });
    }
  }
  const cycles = cyclicComponents(graph).map((comp) => ({ files: comp, path: oneCycle(graph, comp) }));
  return { files: files.length, cycles, layers };
}

export function report({ files, cycles, layers }) {
  const lines = [];
  for (const c of cycles) {
    lines.push(`import cycle of ${c.files.length} file(s): ${c.path.join(" -> ")}`);
    if (c.files.length > c.path.length - 1) lines.push(`  all files in it: ${c.files.join(", ")}`);
  }
  for (const l of layers) lines.push(`${l.from} imports ${l.spec}: ${l.why}`);
  if (lines.length === 0) lines.push(`imports of ${files} files: no cycle, no import across pages`);
  return lines.join("\n");
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "src"));
  const result = checkImports(root);
  const failed = result.cycles.length > 0 || result.layers.length > 0;
  (failed ? console.error : console.log)(report(result));
  process.exit(failed ? 1 : 0);
}
