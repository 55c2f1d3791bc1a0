#include "services/analysis/indicators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "core/base/table.h"
#include "services/analysis/tests/series_testing.h"

namespace qx::indicators {
namespace {

using namespace qx::primitives;  // the formulas below read like the indicator table
using testing_series::NaN;
using testing_series::same_series;

// Bars with their own storage; frame() borrows it.
struct Bars : OwnedBars {

  static Bars from_close(const Series& c) {
    Bars b;
    b.close = c;
    b.open = c;
    b.high = c;
    b.low = c;
    for (std::size_t i = 0; i < c.size(); ++i) {
      b.high[i] = c[i] + 1;
      b.low[i] = c[i] - 1;
    }
    b.volume.assign(c.size(), 1000);
    return b;
  }

  // Daily-like bars: random walk closes, highs and lows around them, volume
  // and turnover, with a few bars missing entirely and a few single holes.
  static Bars random(std::size_t n, unsigned seed, double hole_ratio = 0.02) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 0.02);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Bars b;
    double p = 50;
    for (std::size_t i = 0; i < n; ++i) {
      double o = p;
      p *= std::exp(step(rng));
      double c = std::round(p * 100) / 100;
      double h = std::round(std::max(o, c) * (1 + 0.01 * u(rng)) * 100) / 100;
      double l = std::round(std::min(o, c) * (1 - 0.01 * u(rng)) * 100) / 100;
      // Some flat bars so that equal closes and zero ranges occur.
      if (u(rng) < 0.03) h = l = o = c;
      b.open.push_back(o);
      b.high.push_back(h);
      b.low.push_back(l);
      b.close.push_back(c);
      b.volume.push_back(std::round(1e5 * (0.5 + u(rng))));
      b.amount.push_back(b.volume.back() * c);
      b.turnover_pct.push_back(0.5 + u(rng));
      b.ts.push_back(static_cast<std::int64_t>(i) * 86'400'000);
      if (u(rng) < hole_ratio) b.close.back() = NaN;
      if (u(rng) < hole_ratio) b.high.back() = NaN;
      if (u(rng) < hole_ratio) b.volume.back() = NaN;
    }
    return b;
  }
};

Series lin(const Series& a, double ka, const Series& b, double kb) {
  Series out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = ka * a[i] + kb * b[i];
  return out;
}
Series scale(const Series& a, double k) {
  Series out(a);
  for (double& v : out) v *= k;
  return out;
}
Series sub(const Series& a, const Series& b) { return lin(a, 1, b, -1); }
Series add(const Series& a, const Series& b) { return lin(a, 1, b, 1); }
Series cmp(const Series& a, const Series& b, const std::function<bool(double, double)>& f) {
  Series out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]) ? 1.0 : 0.0;
  return out;
}

// ---- registry ---------------------------------------------------------------

TEST(Registry, HasTheNineteenIndicatorsInOrder) {
  std::vector<std::string> ids;
  for (const auto& e : REGISTRY) ids.emplace_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"MA", "EMA", "BOLL", "SAR", "VOL", "MACD", "KDJ", "RSI", "CCI", "WR", "DMI",
                                           "OBV", "VR", "VRATIO", "TURN", "ATR", "PSY", "BIAS", "MTM"}));
  EXPECT_EQ(REGISTRY.find("KD"), nullptr);
  EXPECT_THROW(REGISTRY.at("ma"), std::out_of_range);

  const auto& boll_p = REGISTRY.at("BOLL").params[1];
  EXPECT_EQ(boll_p.key, "P");
  EXPECT_EQ(boll_p.min, 0.5);
  EXPECT_EQ(boll_p.max, 5);
  EXPECT_EQ(boll_p.step, 0.1);
  EXPECT_FALSE(boll_p.integer);
  EXPECT_EQ(REGISTRY.at("MA").params.size(), 4u);
  EXPECT_EQ(REGISTRY.at("MA").params[0].max, 500);
  EXPECT_EQ(REGISTRY.at("RSI").params[2].max, 250);
  EXPECT_EQ(REGISTRY.at("SAR").params[2].min, 5);
  EXPECT_EQ(REGISTRY.at("DMI").outputs[1].label, "\u2212DI");
  EXPECT_EQ(REGISTRY.at("MACD").outputs[2].kind, "bar");
  EXPECT_EQ(REGISTRY.at("SAR").outputs[0].kind, "dot");
  for (const char* id : {"VOL", "OBV", "VR"}) EXPECT_EQ(REGISTRY.at(id).precision, 0) << id;
  for (const auto& e : REGISTRY) {
    EXPECT_EQ(e.variadic, e.id == "MA" || e.id == "EMA" || e.id == "RSI" || e.id == "BIAS") << e.id;
  }
}

TEST(Registry, OutputKeysKeepTheGivenParameterOrder) {
  EXPECT_EQ(output_keys(REGISTRY.at("MA"), std::vector<double>{10, 5}), (std::vector<std::string>{"MA10", "MA5"}));
  EXPECT_EQ(output_keys(REGISTRY.at("RSI"), std::vector<double>{24, 6}), (std::vector<std::string>{"RSI24", "RSI6"}));
  EXPECT_EQ(output_keys(REGISTRY.at("MACD"), std::vector<double>{5, 35, 5}),
            (std::vector<std::string>{"DIF", "DEA", "MACD"}));
  EXPECT_EQ(output_keys(REGISTRY.at("EMA"), {}), (std::vector<std::string>{"EMA12", "EMA26"}));
}

TEST(Registry, TeachingTextsCoverEveryIndicator) {
  const auto& texts = teaching();
  EXPECT_EQ(texts.size(), REGISTRY.size());
  for (const auto& e : REGISTRY) {
    auto it = texts.find(e.id);
    ASSERT_NE(it, texts.end()) << e.id;
    EXPECT_FALSE(it->second.what.empty()) << e.id;
    EXPECT_FALSE(it->second.how_to_read.empty()) << e.id;
    EXPECT_FALSE(it->second.limits.empty()) << e.id;
    EXPECT_FALSE(it->second.formula.empty()) << e.id;
  }
}

// ---- each indicator equals its formula over the primitives ------------------------

std::map<std::string, Series> reference(const std::string& id, const Bars& b) {
  const Series &C = b.close, &H = b.high, &L = b.low, &V = b.volume;
  const Series PC = REF(C, 1);
  if (id == "MA") return {{"MA5", MA(C, 5)}, {"MA10", MA(C, 10)}, {"MA20", MA(C, 20)}, {"MA60", MA(C, 60)}};
  if (id == "EMA") return {{"EMA12", EMA(C, 12)}, {"EMA26", EMA(C, 26)}};
  if (id == "BOLL") {
    Series mid = MA(C, 20), sd = STD(C, 20);
    return {{"MID", mid}, {"UPPER", lin(mid, 1, sd, 2)}, {"LOWER", lin(mid, 1, sd, -2)}};
  }
  if (id == "SAR") return {{"SAR", sar(H, L, C, 10, 2, 20).first}};
  if (id == "VOL") return {{"VOL", V}, {"MAVOL1", MA(V, 5)}, {"MAVOL2", MA(V, 10)}};
  if (id == "MACD") {
    Series dif = sub(EMA(C, 12), EMA(C, 26)), dea = EMA(dif, 9);
    return {{"DIF", dif}, {"DEA", dea}, {"MACD", scale(sub(dif, dea), 2)}};
  }
  if (id == "KDJ") {
    Series hh = HHV(H, 9), ll = LLV(L, 9), rsv(C.size());
    for (std::size_t i = 0; i < C.size(); ++i) rsv[i] = hh[i] - ll[i] == 0 ? 50 : (C[i] - ll[i]) / (hh[i] - ll[i]) * 100;
    Series k = SMA(rsv, 3, 1), d = SMA(k, 3, 1);
    return {{"K", k}, {"D", d}, {"J", lin(k, 3, d, -2)}};
  }
  if (id == "RSI") {
    Series d = sub(C, PC), up(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) up[i] = std::isnan(d[i]) ? NaN : std::max(d[i], 0.0);
    std::map<std::string, Series> out;
    for (long n : {6, 12, 24}) out["RSI" + std::to_string(n)] = scale(safe_div(SMA(up, n, 1), SMA(ABS(d), n, 1)), 100);
    return out;
  }
  if (id == "CCI") {
    Series typ(C.size());
    for (std::size_t i = 0; i < typ.size(); ++i) typ[i] = (H[i] + L[i] + C[i]) / 3.0;
    return {{"CCI", safe_div(sub(typ, MA(typ, 14)), scale(AVEDEV(typ, 14), 0.015))}};
  }
  if (id == "WR") {
    auto wr = [&](long n) { return safe_div(scale(sub(HHV(H, n), C), 100), sub(HHV(H, n), LLV(L, n))); };
    return {{"WR1", wr(10)}, {"WR2", wr(6)}};
  }
  if (id == "DMI") {
    Series tr = SUM(MAX(MAX(sub(H, L), ABS(sub(H, PC))), ABS(sub(L, PC))), 14);
    Series hd = sub(H, REF(H, 1)), ld = sub(REF(L, 1), L), dmp(C.size()), dmm(C.size());
    for (std::size_t i = 0; i < C.size(); ++i) {
      dmp[i] = hd[i] > 0 && hd[i] > ld[i] ? hd[i] : 0;
      dmm[i] = ld[i] > 0 && ld[i] > hd[i] ? ld[i] : 0;
    }
    Series pdi = safe_div(scale(SUM(dmp, 14), 100), tr), mdi = safe_div(scale(SUM(dmm, 14), 100), tr);
    Series adx = MA(scale(safe_div(ABS(sub(mdi, pdi)), add(mdi, pdi)), 100), 6);
    return {{"PDI", pdi}, {"MDI", mdi}, {"ADX", adx}, {"ADXR", scale(add(adx, REF(adx, 6)), 0.5)}};
  }
  if (id == "OBV") {
    Series step(C.size(), 0.0);
    for (std::size_t i = 1; i < C.size(); ++i) step[i] = C[i] > PC[i] ? V[i] : (C[i] < PC[i] ? -V[i] : 0.0);
    Series obv = SUM(step, 0);
    return {{"OBV", obv}, {"MAOBV", MA(obv, 30)}};
  }
  if (id == "VR") {
    Series th = SUM(IF(cmp(C, PC, std::greater<>()), V, 0.0), 26);
    Series tl = SUM(IF(cmp(C, PC, std::less<>()), V, 0.0), 26);
    Series tq = SUM(IF(cmp(C, PC, std::equal_to<>()), V, 0.0), 26);
    Series vr = safe_div(scale(lin(th, 2, tq, 1), 100), lin(tl, 2, tq, 1));
    return {{"VR", vr}, {"MAVR", MA(vr, 6)}};
  }
  if (id == "VRATIO") return {{"VRATIO", safe_div(V, MA(REF(V, 1), 5))}};
  if (id == "TURN") return {{"TURN", b.turnover_pct}, {"MATURN", MA(b.turnover_pct, 5)}};
  if (id == "ATR") {
    Series tr = true_range(H, L, C);
    return {{"TR", tr}, {"ATR", MA(tr, 14)}};
  }
  if (id == "PSY") {
    Series psy = COUNT(cmp(C, PC, std::greater<>()), 12);
    for (double& v : psy) v = v / 12.0 * 100.0;
    return {{"PSY", psy}, {"PSYMA", MA(psy, 6)}};
  }
  if (id == "BIAS") {
    std::map<std::string, Series> out;
    for (long n : {6, 12, 24}) out["BIAS" + std::to_string(n)] = scale(safe_div(sub(C, MA(C, n)), MA(C, n)), 100);
    return out;
  }
  if (id == "MTM") {
    Series m = sub(C, REF(C, 12));
    return {{"MTM", m}, {"MTMMA", MA(m, 6)}};
  }
  return {};
}

TEST(Library, EveryIndicatorMatchesItsFormulaOnBarsWithHoles) {
  for (unsigned seed : {11u, 12u}) {
    const Bars b = Bars::random(1500, seed);
    for (const auto& e : REGISTRY) {
      SCOPED_TRACE(std::string(e.id) + " seed " + std::to_string(seed));
      SeriesMap got = e.compute(b.frame(), {});
      auto want = reference(std::string(e.id), b);
      ASSERT_EQ(got.size(), want.size());
      std::vector<std::string> keys;
      for (const auto& item : got) {
        keys.push_back(item.key);
        auto it = want.find(item.key);
        ASSERT_NE(it, want.end()) << item.key;
        EXPECT_TRUE(same_series(item.values, it->second, 1e-12)) << item.key;
      }
      if (!e.variadic) {
        std::vector<std::string> expected_keys;
        for (const auto& o : e.outputs) expected_keys.emplace_back(o.key);
        EXPECT_EQ(keys, expected_keys);
      } else {
        EXPECT_EQ(keys, output_keys(e, {}));
      }
    }
  }
}

// ---- documented edge cases ---------------------------------------------------------

TEST(Library, ShortFrameHasKdjFromTheFirstBarButNoMa20) {
  Bars b = Bars::from_close({10, 11, 12, 11, 13});
  BarFrame f = b.frame();
  auto m = ma(f, std::vector<double>{20});
  EXPECT_TRUE(same_series(m.at("MA20"), Series(5, NaN)));
  auto k = kdj(f, {});
  // First RSV: (10 - 9) / (11 - 9) x 100 = 50; K and D are seeded with it.
  EXPECT_DOUBLE_EQ(k.at("K")[0], 50);
  EXPECT_DOUBLE_EQ(k.at("D")[0], 50);
  for (const auto& item : k) {
    for (double v : item.values) EXPECT_FALSE(std::isnan(v)) << item.key;
  }
}

TEST(Library, FlatWindowGivesRsv50ButNoWr) {
  Bars b;
  b.close = b.high = b.low = b.open = Series(12, 7.0);
  b.volume = Series(12, 100);
  BarFrame f = b.frame();
  auto k = kdj(f, {});
  EXPECT_TRUE(same_series(k.at("K"), Series(12, 50.0)));
  EXPECT_TRUE(same_series(k.at("J"), Series(12, 50.0)));
  EXPECT_TRUE(same_series(wr(f, {}).at("WR1"), Series(12, NaN)));
  EXPECT_TRUE(same_series(_wr(f, 6), Series(12, NaN)));
  // No change at all: RSI has nothing to divide by.
  EXPECT_TRUE(same_series(rsi(f, std::vector<double>{6}).at("RSI6"), Series(12, NaN)));
}

TEST(Library, RsiStartsOnTheSecondBar) {
  EXPECT_TRUE(same_series(rsi_one(Series{10, 11, 10.5}, 6), {NaN, 100, 100.0 * (1.0 * 5 / 6) / (1.0 * 5 / 6 + 0.5 / 6)},
                          1e-15));
  EXPECT_TRUE(same_series(rsi_one(Series{10, 9}, 6), {NaN, 0}));
  EXPECT_TRUE(same_series(rsi_one(Series{10, 10, 11}, 6), {NaN, NaN, 100}));
  EXPECT_TRUE(same_series(rsi_one(Series{10, NaN, 11}, 6), {NaN, NaN, NaN}));
}

TEST(Library, DmiWithoutDirectionalMovementHasNoDx) {
  // Bars 0..6 rise; bars 7 and 8 repeat bar 6 (no directional movement); then rises.
  Bars b;
  Series hi{10, 11, 12, 13, 14, 15, 15.5, 15.5, 15.5, 16, 17, 18, 19, 20};
  Series lo{9, 10, 11, 12, 13, 14, 14, 14, 14, 15, 16, 17, 18, 19};
  b.high = hi;
  b.low = lo;
  b.close = hi;
  b.open = lo;
  // N = 2: the window of bars 7 and 8 has no movement, so PDI = MDI = 0 at bar 8.
  auto d = dmi(b.frame(), std::vector<double>{2, 3});
  EXPECT_DOUBLE_EQ(d.at("PDI")[8], 0);
  EXPECT_DOUBLE_EQ(d.at("MDI")[8], 0);
  const Series& adx = d.at("ADX");
  // ADX over M = 3 is missing for bars 8, 9, 10 whose windows contain bar 8.
  EXPECT_FALSE(std::isnan(adx[7]));
  for (int i : {8, 9, 10}) EXPECT_TRUE(std::isnan(adx[i])) << i;
  EXPECT_FALSE(std::isnan(adx[11]));
  EXPECT_TRUE(std::isnan(d.at("ADXR")[9]));
  EXPECT_DOUBLE_EQ(d.at("ADXR")[7], (adx[7] + adx[4]) / 2);
}

TEST(Library, SarNeedsNPlusOneBars) {
  Bars eleven = Bars::random(11, 3, 0.0);
  auto s1 = sar_full(eleven.frame(), std::vector<double>{1});
  EXPECT_TRUE(same_series(s1.first, Series(11, NaN)));
  Bars ten = Bars::random(10, 3, 0.0);
  EXPECT_TRUE(same_series(sar(ten.frame(), {}).at("SAR"), Series(10, NaN)));
  auto s = sar_full(eleven.frame(), {});
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isnan(s.first[i])) << i;
  EXPECT_FALSE(std::isnan(s.first[9]));
  EXPECT_FALSE(std::isnan(s.first[10]));
  EXPECT_TRUE(s.second[9] == 1 || s.second[9] == -1);
}

TEST(Library, SarFollowsATrendAndReverses) {
  // n = 2: start at bar 1, rising (close[1] >= close[0]): SAR = lowest low 9,
  // EP = highest high 12, AF 0.1 (s = 10 %), cap 0.2.
  Series h{11, 12, 14, 15, 13}, l{9, 10, 12, 13, 8}, c{10, 11, 13, 14, 9};
  auto [v, d] = sar(h, l, c, 2, 10, 20);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_DOUBLE_EQ(v[1], 9);
  // Bar 2: 9 + 0.1 x (12 - 9) = 9.3, below the lows 10 and 9? min(9.3, 10, 9) = 9.
  EXPECT_DOUBLE_EQ(v[2], 9);
  // New high 14: EP 14, AF 0.2. Bar 3: 9 + 0.2 x 5 = 10, min with lows 12, 10 -> 10.
  EXPECT_DOUBLE_EQ(v[3], 10);
  // Bar 3 high 15: EP 15, AF stays at the cap 0.2. Bar 4: 10 + 0.2 x 5 = 11;
  // low 8 < 11: reversal to down at the EP 15.
  EXPECT_DOUBLE_EQ(v[4], 15);
  EXPECT_TRUE(same_series(d, {NaN, 1, 1, 1, -1}));
}

TEST(Library, AbsentColumnsGiveMissingLines) {
  Bars b = Bars::from_close({1, 2, 3, 4, 5, 6, 7});
  b.volume.clear();
  BarFrame f = b.frame();
  EXPECT_TRUE(same_series(vratio(f, {}).at("VRATIO"), Series(7, NaN)));
  EXPECT_TRUE(same_series(turn(f, {}).at("TURN"), Series(7, NaN)));
  EXPECT_TRUE(same_series(turn(f, {}).at("MATURN"), Series(7, NaN)));
  EXPECT_TRUE(same_series(obv(f, {}).at("OBV"), Series(7, 0.0)));
}

TEST(Library, ObvStartsAtZero) {
  Bars b = Bars::from_close({10, 11, 11, 9});
  b.volume = {100, 200, 300, 50};
  EXPECT_TRUE(same_series(obv(b.frame(), {}).at("OBV"), {0, 200, 200, 150}));
}

TEST(Library, PeriodsBelowOneAreRefused) {
  Bars b = Bars::from_close({1, 2, 3});
  EXPECT_THROW(ma(b.frame(), std::vector<double>{0}), QxError);
  EXPECT_THROW(boll(b.frame(), std::vector<double>{NaN}), QxError);
}

// ---- pivots ------------------------------------------------------------------------

TEST(Pivots, FractalWindows) {
  Series ten(10, 1.0), eleven(11, 1.0);
  ten[5] = 2;
  EXPECT_TRUE(fractal_pivots(ten, ten, 5).empty());
  eleven[5] = 2;
  Series low11(11, 1.0);
  low11[5] = 0.5;
  low11[6] = 0.2;  // not the middle bar: too close to the end to be tested
  auto p = fractal_pivots(eleven, low11, 5);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], (Pivot{5, 5, 2.0, 'H', true}));
}

TEST(Pivots, EqualHighsFiveBarsApart) {
  // Highs peak at 10 on bars 5 and 10 (k = 5): only the earlier is a pivot.
  Series h(16, 5.0), l(16, 1.0);
  h[5] = 10;
  h[10] = 10;
  std::vector<std::int64_t> ts(16);
  for (int i = 0; i < 16; ++i) ts[i] = 1000 * i;
  auto p = fractal_pivots(h, l, 5, ts);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], (Pivot{5, 5000, 10.0, 'H', true}));
}

TEST(Pivots, OneBarCanBeBothAndHighComesFirst) {
  Series h{5, 5, 9, 5, 5}, l{3, 3, 1, 3, 3};
  auto p = fractal_pivots(h, l, 2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].kind, 'H');
  EXPECT_EQ(p[1].kind, 'L');
  h[3] = NaN;
  EXPECT_EQ(fractal_pivots(h, l, 2).size(), 1u);
}

TEST(Pivots, Zigzag) {
  // A steady rise of more than pct: a confirmed low at bar 0 and an open high at the top.
  Series h, l;
  for (int i = 0; i < 10; ++i) {
    h.push_back(10 + i + 0.5);
    l.push_back(10 + i - 0.5);
  }
  auto rise = zigzag(h, l, 0.05);
  ASSERT_EQ(rise.size(), 2u);
  EXPECT_EQ(rise[0], (Pivot{0, 0, 9.5, 'L', true}));
  EXPECT_EQ(rise[1], (Pivot{9, 9, 19.5, 'H', false}));

  // Never moving by pct: nothing.
  EXPECT_TRUE(zigzag(Series{10, 10.2, 10.1, 10.3}, Series{9.9, 10, 10, 10.1}, 0.05).empty());

  // Up, down, up: L0 H2 L4 and an open high.
  Series h2{10, 11, 12, 11, 10, 11, 12.5}, l2{9.5, 10.5, 11.5, 10.5, 9, 10.5, 12};
  auto swings = zigzag(h2, l2, 0.1);
  ASSERT_EQ(swings.size(), 4u);
  EXPECT_EQ(swings[0], (Pivot{0, 0, 9.5, 'L', true}));
  EXPECT_EQ(swings[1], (Pivot{2, 2, 12, 'H', true}));
  EXPECT_EQ(swings[2], (Pivot{4, 4, 9, 'L', true}));
  EXPECT_EQ(swings[3], (Pivot{6, 6, 12.5, 'H', false}));
}

TEST(Pivots, DefaultZigzagPct) {
  Series c(10, 10.0), h(10, 11.0), l(10, 9.0);
  EXPECT_EQ(default_zigzag_pct(h, l, c), 0.05);
  EXPECT_EQ(default_zigzag_pct(h, l, c, "1w"), 0.10);
  // ATR/close = 0.02 everywhere: 2.5 x 0.02 = 0.05 daily; weekly clipped to 0.06.
  Series c2(200, 10.0), h2(200, 10.1), l2(200, 9.9);
  EXPECT_NEAR(default_zigzag_pct(h2, l2, c2), 0.05, 1e-12);
  EXPECT_DOUBLE_EQ(default_zigzag_pct(h2, l2, c2, "1w"), 0.06);
  Series h3(200, 12.0), l3(200, 8.0);
  EXPECT_DOUBLE_EQ(default_zigzag_pct(h3, l3, c2), 0.15);
}

// ---- table adapter -----------------------------------------------------------------

TEST(BarFrameAdapter, BorrowsFloatColumnsAndConvertsOthers) {
  Table t;
  Column ts("ts", ColType::Instant);
  ts.push_int(86'400'000'000);
  ts.push_int(2 * 86'400'000'000);
  t.set(std::move(ts));
  t.set(Column::of_f64("close", {1.5, NaN}));
  Column vol("volume", ColType::I64);
  vol.push_int(100);
  vol.push_null();
  t.set(std::move(vol));
  t.set(Column::of_text("high", {"x", "y"}));

  TableBarFrame holder(t);
  const BarFrame& f = holder;
  EXPECT_EQ(f.size, 2u);
  EXPECT_EQ(f.close.data(), t.col("close").f64.data());
  EXPECT_TRUE(same_series(Series(f.volume.begin(), f.volume.end()), {100, NaN}));
  EXPECT_TRUE(f.high.empty());
  EXPECT_TRUE(f.turnover_pct.empty());
  ASSERT_EQ(f.ts.size(), 2u);
  EXPECT_EQ(f.ts[0], 86'400'000);
  // An absent high is all missing for the indicators.
  EXPECT_TRUE(same_series(atr_ind(f, std::vector<double>{1}).at("TR"), {NaN, NaN}));
}

}  // namespace
}  // namespace qx::indicators
