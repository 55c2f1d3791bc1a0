#!/usr/bin/python3
"""A plain pandas reference of the backtest benchmark's block strategy, for the
benchmark only: entry when the 5-day average of the back-adjusted close
crosses above the 20-day one, RSI(14) is below 70 and volume exceeds 1.5 times
its 20-day average (never for ST stocks); exit when the averages cross back;
candidates ranked by the 20-day average of the raw amount. Fills at the next
open with slippage, A-share lots, limit-up and limit-down refusals,
suspensions, commission, transfer fee and stamp duty, ten positions of at
most 20 % each, sized on the previous day's equity.

Reads the data the benchmark exported (bars.bin, symbols.txt, days.bin in
DIR) into memory first; times the signals, the day matrices and the
simulation. With --compare FILE it prints the largest difference between
its equity curve and the one in FILE (one value per line); with --ours-ms
it prints how many times slower it is than our run of the same data.

    pandas_reference.py DIR [--compare FILE] [--ours-ms MS]
"""
import argparse
import math
import pathlib
import time
from decimal import Decimal, ROUND_HALF_UP

import numpy as np
import pandas as pd

STAMP_CUT = (pd.Timestamp("2023-08-28") - pd.Timestamp("1970-01-01")).days
CASH, MAX_POS, MAX_W, BPS, MIN_COMM, SLIP, LOT = 1_000_000.0, 10, 20.0, 2.5, 5.0, 5 / 10000, 100.0


def load(d):
    names = [line.split() for line in open(d / "symbols.txt", encoding="utf-8")]
    st = np.array([n[1] == "1" for n in names])
    lim = [float(n[2]) for n in names]
    raw = np.fromfile(d / "bars.bin", dtype=np.uint8)
    rows = len(raw) // (4 + 4 + 8 * 5)
    cols = {"sym": np.frombuffer(raw, np.int32, rows, 0), "date": np.frombuffer(raw, np.int32, rows, 4 * rows)}
    off = 8 * rows
    for name in ("open", "close", "volume", "amount", "f"):
        cols[name] = np.frombuffer(raw, np.float64, rows, off)
        off += 8 * rows
    return st, lim, pd.DataFrame(cols), np.fromfile(d / "days.bin", dtype=np.int32)


def signals(df, st):
    # The averages are taken over whole cents, so that two averages of equal
    # prices compare equal (a plain float rolling mean can leave them a last
    # bit apart and cross where the backend, summing exactly, does not).
    df = df.assign(c=df["close"] * df["f"], cc=(df["close"] * 100).round() * df["f"])
    g = df.groupby("sym", sort=False)
    ma5 = g["cc"].rolling(5).sum().droplevel(0) / 5 / 100
    ma20 = g["cc"].rolling(20).sum().droplevel(0) / 20 / 100
    vol_ma = g["volume"].rolling(20).mean().droplevel(0)
    rank = g["amount"].rolling(20).mean().droplevel(0)
    diff = g["c"].diff()
    up = diff.clip(lower=0).groupby(df["sym"]).ewm(alpha=1 / 14, adjust=False).mean().droplevel(0)
    ab = diff.abs().groupby(df["sym"]).ewm(alpha=1 / 14, adjust=False).mean().droplevel(0)
    rsi = (up / ab * 100).where(ab != 0)
    ma5p = ma5.groupby(df["sym"]).shift()
    ma20p = ma20.groupby(df["sym"]).shift()
    entry = (ma5 > ma20) & (ma5p <= ma20p) & (rsi < 70) & (df["volume"] > 1.5 * vol_ma) & ~st[df["sym"].to_numpy()]
    exit_ = (ma20 > ma5) & (ma20p <= ma5p)
    return df.assign(entry=entry, exit=exit_, rank=rank.fillna(-np.inf), prev=g["close"].shift())


def matrices(df, days, symbols):
    at = np.searchsorted(days, df["date"].to_numpy())
    on = (at < len(days)) & (days[np.minimum(at, len(days) - 1)] == df["date"].to_numpy())
    rows = df[on]
    d, j = at[on], rows["sym"].to_numpy()
    shape = (len(days), symbols)
    m = {}
    for name, fill in (("O", np.nan), ("C", np.nan), ("F", np.nan), ("PREV", np.nan), ("R", -np.inf)):
        m[name] = np.full(shape, fill)
    m["O"][d, j] = rows["open"].to_numpy()
    m["C"][d, j] = rows["close"].to_numpy()
    m["F"][d, j] = rows["f"].to_numpy()
    m["PREV"][d, j] = rows["prev"].to_numpy()
    r = rows["rank"].to_numpy()
    m["R"][d, j] = np.where(np.isfinite(r), r, -np.inf)
    has = np.zeros(shape, bool)
    has[d, j] = np.isfinite(rows["open"].to_numpy()) & np.isfinite(rows["close"].to_numpy())
    m["HAS"] = has
    for name, col in (("E", "entry"), ("X", "exit")):
        a = np.zeros(shape, bool)
        a[d, j] = rows[col].to_numpy()
        m[name] = a & has
    return m


def cents(x):
    return int((Decimal(repr(float(x))) * 100).quantize(Decimal(1), ROUND_HALF_UP))


def limit_cents(prev, pct, up):
    factor = 100 + Decimal(repr(pct)) if up else 100 - Decimal(repr(pct))
    return int((Decimal(repr(float(prev))) * factor).quantize(Decimal(1), ROUND_HALF_UP))


def cost(exit_, amount, date):
    commission = max(amount * BPS / 10000, MIN_COMM)
    stamp = amount * (0.001 if date < STAMP_CUT else 0.0005) if exit_ else 0.0
    return commission + amount * 0.00001 + stamp + amount * 0.0 / 10000


def simulate(m, days, lim):
    O, C, F, PREV, R, HAS, E, X = (m[k] for k in ("O", "C", "F", "PREV", "R", "HAS", "E", "X"))
    J = O.shape[1]
    last_close, last_f = np.full(J, np.nan), np.full(J, np.nan)
    state = {"cash": CASH, "prev": CASH}
    positions, pend_x, pend_e, equity = [], [], [], []

    def held(j):
        return next((p for p in positions if p["j"] == j), None)

    def try_exit(d, j, b):
        if not HAS[d, j]:
            return False
        if lim[j] and cents(b) <= limit_cents(PREV[d, j], lim[j], False):
            return False
        p = held(j)
        positions.remove(p)
        amount = p["qty0"] * F[d, j] / p["f"] * (b * (1 - SLIP))
        state["cash"] += amount - cost(True, amount, days[d])
        return True

    def try_entry(d, j, b, base):
        if not HAS[d, j] or (lim[j] and cents(b) >= limit_cents(PREV[d, j], lim[j], True)):
            return
        p = b * (1 + SLIP)
        date = days[d]
        available = min(base * min(1.0 / MAX_POS, MAX_W / 100), state["cash"])
        available -= cost(False, available, date)
        qty = math.floor(max(available, 0.0) / p / LOT) * LOT
        while qty > 0 and qty * p + cost(False, qty * p, date) > state["cash"] + 1e-9:
            qty -= LOT
        if qty <= 0:
            return
        amount = qty * p
        state["cash"] -= amount + cost(False, amount, date)
        positions.append({"j": j, "qty0": qty, "f": F[d, j]})

    for d in range(len(days)):
        if d >= 1:
            base, still = state["prev"], []
            for j in pend_x:
                if held(j) is not None and not try_exit(d, j, O[d, j]):
                    still.append(j)
            pend_x = still
            for j in pend_e:
                if len(positions) >= MAX_POS:
                    break
                if held(j) is None:
                    try_entry(d, j, O[d, j], base)
            pend_e = []
        last_close = np.where(HAS[d], C[d], last_close)
        last_f = np.where(HAS[d], F[d], last_f)
        for p in positions:
            if HAS[d, p["j"]] and p["j"] not in pend_x and X[d, p["j"]]:
                pend_x.append(p["j"])
        cand = np.flatnonzero(E[d])
        cand = cand[np.argsort(-R[d, cand], kind="stable")]
        free = MAX_POS - (len(positions) - len(pend_x))
        pend_e = []
        for j in cand:
            if len(pend_e) >= free:
                break
            if held(j) is None and j not in pend_x:
                pend_e.append(j)
        total = 0.0
        for p in positions:
            total += p["qty0"] * last_f[p["j"]] / p["f"] * last_close[p["j"]]
        equity.append(state["cash"] + total)
        state["prev"] = equity[-1]
    return equity


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir", type=pathlib.Path)
    ap.add_argument("--compare", type=pathlib.Path)
    ap.add_argument("--ours-ms", type=float)
    a = ap.parse_args()
    st, lim, df, days = load(a.dir)
    t = time.perf_counter()
    eq = simulate(matrices(signals(df, st), days, len(lim)), days, lim)
    secs = time.perf_counter() - t
    line = f"{secs:.2f} s, final equity {eq[-1]:.2f}"
    if a.ours_ms:
        line += f" ({secs / (a.ours_ms / 1000):.1f} x our time; target >= 10 x)"
    if a.compare:
        ours = [float(x) for x in open(a.compare, encoding="utf-8")]
        diffs = [abs(x - y) for x, y in zip(ours, eq)]
        k = max(range(len(diffs)), key=diffs.__getitem__)
        line += f"; largest difference to our equity curve {diffs[k]:.6g} on day {k} of {len(eq)}"
        if len(ours) != len(eq):
            line += f" (lengths differ: ours {len(ours)}, pandas {len(eq)})"
    print(line, flush=True)


if __name__ == "__main__":
    main()
