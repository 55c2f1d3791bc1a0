#!/usr/bin/env node
// Derivatives pages: the opportunities tab's own chunks (the page and its
// sub-tab views, the shared chart and table chunks left out), raw and gzip,
// against their budget. Needs QUIBEX_WEB_DIST (a built web-dist).
//   node bench/web/derivatives_bench.mjs

import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { DIST } from "../../web/e2e/harness.mjs";

const BUDGET_RAW = 250 * 1024;
const BUDGET_GZIP = 80 * 1024;
const OWN = /^(opportunities|Radar|Futures|Cot|Global|futuresLogic)-[\w-]+\.js$/;

const dir = path.join(DIST, "assets");
let raw = 0;
let gz = 0;
const files = readdirSync(dir).filter((f) => OWN.test(f));
for (const f of files) {
  const b = readFileSync(path.join(dir, f));
  raw += b.length;
  gz += gzipSync(b, { level: 9 }).length;
}
if (!files.some((f) => f.startsWith("opportunities-"))) {
  console.error(`no opportunities chunk in ${dir}`);
  process.exit(1);
}
const ok = raw <= BUDGET_RAW && gz <= BUDGET_GZIP;
console.log(
  `opportunities chunks (${files.length} files): ${(raw / 1024).toFixed(1)} KB, gzip ${(gz / 1024).toFixed(1)} KB ` +
    `(budget ≤ ${BUDGET_RAW / 1024} KB / ${BUDGET_GZIP / 1024} KB) ${ok ? "ok" : "MISS"}`,
);
