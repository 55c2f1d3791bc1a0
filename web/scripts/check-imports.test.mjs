// The import checker against small trees (fixtures/imports/README.md): it must
// pass a clean tree, find a ring of static, type-only and re-export imports,
// find a cycle closed only by a lazy import(), and name each wrong direction,
// the shared floor reaching up into the app among them, and each mutation made
// past the write guard.
//
//   node --test scripts/check-imports.test.mjs    (CTest web_imports_checker)

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { checkImports } from "./check-imports.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const tree = (name) => path.join(HERE, "fixtures", "imports", name);
const run = (name) =>
  spawnSync(process.execPath, [path.join(HERE, "check-imports.mjs"), tree(name)], { encoding: "utf8" });

test("a clean tree passes, whatever its comments, strings and tests say", () => {
  const result = checkImports(tree("clean"));
  assert.deepEqual({ cycles: result.cycles, layers: result.layers }, { cycles: [], layers: [] });
  const cli = run("clean");
  assert.equal(cli.status, 0, cli.stderr);
  assert.match(cli.stdout, /imports of 8 files: no cycle, no import across pages/);
});

test("cycles are found through static, type-only, re-export and lazy imports", () => {
  const cases = [
    ["cycle", ["lib/a.ts", "lib/b.ts", "lib/c.ts"], "lib/a.ts -> lib/b.ts -> lib/c.ts -> lib/a.ts"],
    ["lazy-cycle", ["widgets/dialog.tsx", "widgets/host.ts"], "widgets/dialog.tsx -> widgets/host.ts -> widgets/dialog.tsx"],
  ];
  for (const [name, files, ring] of cases) {
    const { cycles, layers } = checkImports(tree(name));
    assert.deepEqual(cycles, [{ files, path: ring.split(" -> ") }], name);
    assert.deepEqual(layers, [], name);
    const cli = run(name);
    assert.equal(cli.status, 1, name);
    assert.match(cli.stderr, new RegExp(`import cycle of ${files.length} file\\(s\\): ${ring.replace(/[.]/g, "\\.")}`), name);
  }
});

test("each import against the direction is named with its file and what to do", () => {
  const { cycles, layers } = checkImports(tree("cross-page"));
  assert.deepEqual(
    layers.map((l) => [l.from, l.spec]),
    [
      ["pages/a/index.tsx", "@/pages/b/shared"],
      ["pages/b/index.tsx", "../registry"],
      ["pages/registry.tsx", "./a"],
      ["widgets/banner.tsx", "@/pages/a"],
    ],
  );
  assert.match(layers[0].why, /page "a" imports page "b"/);
  assert.match(layers[1].why, /only the app imports the page registry/);
  assert.match(layers[2].why, /only lazily/);
  assert.match(layers[3].why, /shared floor imports page "a"/);
  // The page that imports the registry closes a cycle through the registry's lazy import of it.
  assert.deepEqual(cycles.map((c) => c.files), [["pages/b/index.tsx", "pages/registry.tsx"]]);
  const cli = run("cross-page");
  assert.equal(cli.status, 1);
  assert.match(cli.stderr, /pages\/a\/index\.tsx imports @\/pages\/b\/shared: page "a" imports page "b"/);
});

test("the shared floor may not import the app; pages, tests and the app itself may", () => {
  const { cycles, layers } = checkImports(tree("floor-to-app"));
  assert.deepEqual(cycles, []);
  assert.deepEqual(
    layers.map((l) => [l.from, l.spec]),
    [
      ["api/client.ts", "@/app/shell"],
      ["notify/native.ts", "../app/main"],
    ],
  );
  for (const l of layers) assert.match(l.why, /shared floor imports the app; move what both use to lib\//);
  const cli = run("floor-to-app");
  assert.equal(cli.status, 1);
  assert.match(cli.stderr, /api\/client\.ts imports @\/app\/shell: the shared floor imports the app/);
});

test("only the write guard takes useMutation; a test and a type-only import may", () => {
  const { cycles, layers } = checkImports(tree("mutation"));
  assert.deepEqual(cycles, []);
  assert.deepEqual(
    layers.map((l) => [l.from, l.spec]),
    [
      ["pages/a/index.tsx", "@tanstack/react-query"],
      ["widgets/form.tsx", "@tanstack/react-query"],
    ],
  );
  for (const l of layers) assert.match(l.why, /useMutation is taken only by lib\/write\.ts/);
  const cli = run("mutation");
  assert.equal(cli.status, 1);
  assert.match(cli.stderr, /pages\/a\/index\.tsx imports @tanstack\/react-query: useMutation is taken only by lib\/write\.ts/);
});
