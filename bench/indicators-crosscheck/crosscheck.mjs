#!/usr/bin/env node
// Cross-check of the indicator engine against outside indicator libraries
// from the npm registry, and a side-by-side timing. A developer tool, not a
// test: nothing in the build or the test suite depends on it.
//
//   node bench/indicators-crosscheck/crosscheck.mjs \
//        [--dump build/bin/qx_indicators_dump] [--bars 5000] [--seed 7] [--time]
//
// It installs the pinned libraries into a temporary folder with npm, writes
// random daily-like bars, asks our qx_indicators_dump for its values, and
// compares them where the definitions coincide:
//   MA (simple average), WMA, EMA (the same first-value seed as ours in
//   @ixjb94/indicators; technicalindicators seeds with a simple average, so
//   only bars after 20 x n are compared), CCI, TR, momentum (MTM), ATR taken
//   as the simple average of TR, and Bollinger bands, whose libraries use the
//   population deviation: it is scaled by sqrt(n / (n - 1)) to our sample
//   deviation before comparing.
// Elsewhere the libraries define things differently (Wilder RSI/ATR, SAR
// start, negative %R, OBV from the first volume, no KDJ), so those are only
// timed, never compared.
//
// Libraries give the values from the first full window on (arrays shorter
// than the input, aligned at the end); both sides are compared on the bars
// where both have a value, and the first bar with a value is reported.

import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const LIBS = ["@ixjb94/indicators@1.2.4", "technicalindicators@3.1.0"];
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const dump = path.resolve(arg("--dump", process.env.QX_INDICATORS_DUMP || path.join(root, "build/bin/qx_indicators_dump")));
const nbars = Number(arg("--bars", "5000"));
const seed = Number(arg("--seed", "7"));
const timing = process.argv.includes("--time");
if (!existsSync(dump)) {
  console.error(`qx_indicators_dump not found at ${dump} (build the target or pass --dump)`);
  process.exit(2);
}

// ---- bars ------------------------------------------------------------------

function mulberry32(a) {
  return () => {
    a |= 0;
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function makeBars(n, s) {
  const rnd = mulberry32(s);
  const gauss = () => Math.sqrt(-2 * Math.log(rnd() + 1e-300)) * Math.cos(2 * Math.PI * rnd());
  const open = [], high = [], low = [], close = [], volume = [];
  let p = 20;
  for (let i = 0; i < n; i++) {
    const o = p;
    p = Math.min(5000, Math.max(1, p * Math.exp(0.02 * gauss())));
    const c = Math.round(p * 100) / 100;
    open.push(o);
    close.push(c);
    high.push(Math.round(Math.max(o, c) * (1 + 0.01 * rnd()) * 100) / 100);
    low.push(Math.round(Math.min(o, c) * (1 - 0.01 * rnd()) * 100) / 100);
    volume.push(Math.round(1e6 * (0.5 + rnd())));
  }
  return { open, high, low, close, volume };
}

// ---- comparison ---------------------------------------------------------------

function firstValue(arr) {
  const i = arr.findIndex((v) => v !== null && Number.isFinite(v));
  return i < 0 ? arr.length : i;
}

// ours: full-length array with null for missing; theirs: aligned at the end.
function compare(name, ours, theirs, { from = 0, scale = (v) => v } = {}) {
  const offset = ours.length - theirs.length;
  let maxRel = 0, maxAbs = 0, count = 0, worst = -1;
  for (let k = 0; k < theirs.length; k++) {
    const i = k + offset;
    if (i < from) continue;
    const a = ours[i], b = scale(theirs[k], i);
    if (a === null || !Number.isFinite(a) || !Number.isFinite(b)) continue;
    const abs = Math.abs(a - b);
    const rel = abs / Math.max(1, Math.abs(b));
    if (rel > maxRel) { maxRel = rel; worst = i; }
    maxAbs = Math.max(maxAbs, abs);
    count++;
  }
  return { name, bars: count, ours_first: firstValue(ours), theirs_first: offset, max_abs: maxAbs, max_rel: maxRel, worst_bar: worst };
}

// ---- main ------------------------------------------------------------------------

const work = mkdtempSync(path.join(tmpdir(), "qx-ind-crosscheck-"));
try {
  execFileSync("npm", ["install", "--prefix", work, "--no-save", "--no-audit", "--no-fund", "--loglevel=error", ...LIBS], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  const req = createRequire(path.join(work, "node_modules", "x.js"));
  const { IndicatorsSync } = req("@ixjb94/indicators");
  const ti = req("technicalindicators");
  const ix = new IndicatorsSync();

  const bars = makeBars(nbars, seed);
  const barsFile = path.join(work, "bars.json");
  writeFileSync(barsFile, JSON.stringify(bars));
  const ours = JSON.parse(
    execFileSync(dump, ["--input", barsFile, "--spec", "MA(5,20,60);EMA(12,26);BOLL(20,2);CCI(14);ATR(14);MTM(12)", "--prim", "WMA:10"], {
      maxBuffer: 1 << 30,
    }).toString(),
  );
  const { high, low, close } = bars;
  const I = ours.ind;
  const results = [];
  for (const n of [5, 20, 60]) {
    results.push(compare(`MA${n} vs ixjb sma`, I[`MA.MA${n}`], ix.sma(close, n)));
    results.push(compare(`MA${n} vs ti SMA`, I[`MA.MA${n}`], ti.SMA.calculate({ period: n, values: close })));
  }
  results.push(compare("WMA10 vs ixjb wma", ours.prim["WMA(10)"], ix.wma(close, 10)));
  results.push(compare("WMA10 vs ti WMA", ours.prim["WMA(10)"], ti.WMA.calculate({ period: 10, values: close })));
  for (const n of [12, 26]) {
    results.push(compare(`EMA${n} vs ixjb ema`, I[`EMA.EMA${n}`], ix.ema(close, n)));
    results.push(compare(`EMA${n} vs ti EMA (after ${20 * n} bars)`, I[`EMA.EMA${n}`], ti.EMA.calculate({ period: n, values: close }), { from: 20 * n }));
  }
  results.push(compare("CCI14 vs ixjb cci", I["CCI.CCI"], ix.cci(high, low, close, 14)));
  results.push(compare("CCI14 vs ti CCI", I["CCI.CCI"], ti.CCI.calculate({ high, low, close, period: 14 })));
  results.push(compare("TR vs ixjb tr", I["ATR.TR"], ix.tr(high, low, close)));
  results.push(compare("TR vs ti TrueRange", I["ATR.TR"], ti.TrueRange.calculate({ high, low, close })));
  results.push(compare("ATR14 (simple) vs ixjb sma(tr)", I["ATR.ATR"], ix.sma(ix.tr(high, low, close), 14)));
  results.push(compare("MTM12 vs ixjb mom", I["MTM.MTM"], ix.mom(close, 12)));
  // Bollinger: population deviation scaled to the sample deviation.
  const k = Math.sqrt(20 / 19);
  const [ixLower, ixMid, ixUpper] = ix.bbands(close, 20, 2);
  results.push(compare("BOLL MID vs ixjb bbands", I["BOLL.MID"], ixMid));
  results.push(compare("BOLL UPPER vs ixjb bbands (sample sd)", I["BOLL.UPPER"], ixUpper.map((u, j) => ixMid[j] + (u - ixMid[j]) * k)));
  results.push(compare("BOLL LOWER vs ixjb bbands (sample sd)", I["BOLL.LOWER"], ixLower.map((l, j) => ixMid[j] - (ixMid[j] - l) * k)));
  const tb = ti.BollingerBands.calculate({ period: 20, stdDev: 2, values: close });
  results.push(compare("BOLL UPPER vs ti BollingerBands (sample sd)", I["BOLL.UPPER"], tb.map((b) => b.middle + (b.upper - b.middle) * k)));

  // A plain two-pass CCI in double precision: where the libraries differ from
  // us by more than rounding, this shows which side holds.
  const naiveCci = close.map((_, i) => {
    if (i < 13) return NaN;
    const typ = [];
    for (let j = i - 13; j <= i; j++) typ.push((high[j] + low[j] + close[j]) / 3);
    const m = typ.reduce((a, b) => a + b, 0) / 14;
    const dev = typ.reduce((a, v) => a + Math.abs(v - m), 0) / 14;
    return (typ[13] - m) / (0.015 * dev);
  });
  results.push(compare("CCI14 vs plain two-pass reference", I["CCI.CCI"], naiveCci.slice(13)));

  console.log(`bars: ${nbars}, seed ${seed}; libraries: ${LIBS.join(", ")}`);
  console.log("comparison".padEnd(44), "bars".padStart(6), "first(ours/theirs)".padStart(19), "max |diff|".padStart(11), "max rel".padStart(10));
  let worst = 0;
  for (const r of results) {
    worst = Math.max(worst, r.max_rel);
    console.log(
      r.name.padEnd(44),
      String(r.bars).padStart(6),
      `${r.ours_first}/${r.theirs_first}`.padStart(19),
      r.max_abs.toExponential(2).padStart(11),
      r.max_rel.toExponential(2).padStart(10),
    );
  }
  console.log(`worst relative difference: ${worst.toExponential(2)}`);

  if (timing) {
    // The closest set each library offers to our 19 indicators with their
    // default parameters (where one has no such indicator, it is left out).
    const best = (f, reps) => {
      let b = Infinity;
      for (let r = 0; r < reps; r++) {
        const t0 = process.hrtime.bigint();
        f();
        b = Math.min(b, Number(process.hrtime.bigint() - t0) / 1e6);
      }
      return b;
    };
    console.log("\ntiming (best of runs, one thread):");
    for (const n of [5000, 250000]) {
      const b = makeBars(n, seed);
      const file = path.join(work, `bars-${n}.json`);
      writeFileSync(file, JSON.stringify(b));
      const reps = n > 10000 ? 10 : 200;
      const oursMs = JSON.parse(execFileSync(dump, ["--input", file, "--time", String(reps)], { maxBuffer: 1 << 30 }).toString()).all19_ms;
      const hh = b.high, ll = b.low, cc = b.close, vv = b.volume;
      const run = () => {
        for (const p of [5, 10, 20, 60]) ix.sma(cc, p);
        ix.ema(cc, 12); ix.ema(cc, 26); ix.bbands(cc, 20, 2); ix.psar(hh, ll, 0.02, 0.2);
        ix.sma(vv, 5); ix.sma(vv, 10); ix.macd(cc, 12, 26, 9); ix.stoch(hh, ll, cc, 9, 3, 3);
        for (const p of [6, 12, 24]) ix.rsi(cc, p);
        ix.cci(hh, ll, cc, 14); ix.willr(hh, ll, cc, 10); ix.willr(hh, ll, cc, 6);
        ix.di(hh, ll, cc, 14); ix.adx(hh, ll, 14); ix.adxr(hh, ll, 14);
        ix.sma(ix.obv(cc, vv), 30); ix.sma(vv, 5); ix.sma(vv, 5);
        ix.tr(hh, ll, cc); ix.atr(hh, ll, cc, 14);
        for (const p of [6, 12, 24]) ix.sma(cc, p);
        ix.sma(ix.mom(cc, 12), 6);
      };
      const tiRun = () => {
        for (const p of [5, 10, 20, 60]) ti.SMA.calculate({ period: p, values: cc });
        ti.EMA.calculate({ period: 12, values: cc }); ti.EMA.calculate({ period: 26, values: cc });
        ti.BollingerBands.calculate({ period: 20, stdDev: 2, values: cc });
        ti.PSAR.calculate({ high: hh, low: ll, step: 0.02, max: 0.2 });
        ti.SMA.calculate({ period: 5, values: vv }); ti.SMA.calculate({ period: 10, values: vv });
        ti.MACD.calculate({ values: cc, fastPeriod: 12, slowPeriod: 26, signalPeriod: 9, SimpleMAOscillator: false, SimpleMASignal: false });
        ti.Stochastic.calculate({ high: hh, low: ll, close: cc, period: 9, signalPeriod: 3 });
        for (const p of [6, 12, 24]) ti.RSI.calculate({ period: p, values: cc });
        ti.CCI.calculate({ high: hh, low: ll, close: cc, period: 14 });
        ti.WilliamsR.calculate({ high: hh, low: ll, close: cc, period: 10 }); ti.WilliamsR.calculate({ high: hh, low: ll, close: cc, period: 6 });
        ti.ADX.calculate({ high: hh, low: ll, close: cc, period: 14 });
        ti.SMA.calculate({ period: 30, values: ti.OBV.calculate({ close: cc, volume: vv }) });
        ti.SMA.calculate({ period: 5, values: vv }); ti.SMA.calculate({ period: 5, values: vv });
        ti.ATR.calculate({ high: hh, low: ll, close: cc, period: 14 });
        for (const p of [6, 12, 24]) ti.SMA.calculate({ period: p, values: cc });
        ti.SMA.calculate({ period: 6, values: ti.ROC.calculate({ period: 12, values: cc }) });
      };
      run(); tiRun();
      const ixMs = best(run, reps);
      const tiMs = best(tiRun, n > 10000 ? 3 : 20);
      console.log(`  ${String(n).padStart(6)} bars: ours ${oursMs.toFixed(3)} ms, @ixjb/indicators ${ixMs.toFixed(3)} ms, technicalindicators ${tiMs.toFixed(3)} ms`);
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
