#!/usr/bin/env node
// Checks where the chart's test hooks (window.__qxTest) were built in: never in
// the product's bundle, which the shell ships, and in the bundle the end-to-end
// programs build (so this search would see them if the flag leaked).
//
//   node scripts/check-test-hooks.mjs --absent <web-dist> [--present <web-dist-e2e>]

import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";

const MARK = "__qxTest";

function filesUnder(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => path.join(e.parentPath, e.name));
}

function holding(dir) {
  return filesUnder(dir).filter((f) => readFileSync(f, "latin1").includes(MARK));
}

const want = { absent: [], present: [] };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const kind = argv[i].replace(/^--/, "");
  if (!Object.hasOwn(want, kind) || argv[i + 1] === undefined) {
    console.error("usage: check-test-hooks.mjs --absent <dir> [--present <dir>]");
    process.exit(2);
  }
  want[kind].push(argv[i + 1]);
}

let failed = false;
for (const dir of want.absent) {
  const found = holding(dir);
  if (found.length > 0) {
    failed = true;
    console.error(`${MARK} is built into ${found.map((f) => path.relative(dir, f)).join(", ")} of ${dir}`);
  } else console.log(`no ${MARK} in ${dir}`);
}
for (const dir of want.present) {
  if (holding(dir).length === 0) {
    failed = true;
    console.error(`no ${MARK} in ${dir}: the end-to-end build lost its test hooks`);
  } else console.log(`${MARK} present in ${dir}`);
}
process.exit(failed ? 1 : 0);
