// Evaluation of compiled block documents and conditions on small hand-built
// bar tables, the refusals of invalid input, and the no-look-ahead property
// of every node kind over random series with holes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "core/base/errors.h"
#include "services/analysis/candles.h"
#include "services/analysis/divergence.h"
#include "services/backtest/tests/block_testing.h"
#include "services/backtest/block_eval.h"

namespace qx::backtest {
namespace {

using testing::NaN;

using testing::J;

// Bars with the given closes; open = previous close, high/low 1 % around.
OwnedBars bars_of(const std::vector<double>& close) {
  OwnedBars b;
  for (std::size_t i = 0; i < close.size(); ++i) {
    double c = close[i];
    // Opening at the previous close leaves no gaps between bars; the first bar has no predecessor
    // and opens at its own close.
    double o = i ? close[i - 1] : c;
    b.open.push_back(o);
    b.close.push_back(c);
    b.high.push_back(std::max(o, c) * 1.01);
    b.low.push_back(std::min(o, c) * 0.99);
    b.volume.push_back(1000 + static_cast<double>(i));
    b.amount.push_back(c * 1000);
    b.turnover_pct.push_back(1.0);
  }
  return b;
}

Flags flags(std::initializer_list<int> v) { return Flags(v.begin(), v.end()); }

// The closes drop from 12 to 3 and climb back through 5, giving one cross each way. The close
// equals 5 on bar 5 and exceeds it on bar 6, and the upward cross is expected on bar 6: touching
// the line is not yet a cross.
TEST(BlockEval, FirstBarsAndWindows) {
  OwnedBars b = bars_of({10, 11, 12, 3, 4, 5, 6, 7});
  BarFrame f = b.frame();
  auto cond = [&](std::string_view text) { return compile_condition(J(text))(f); };
  // change_pct is empty on the first bar, so even ">= -100" fails there.
  EXPECT_EQ(cond(R"({"op":">=","left":{"field":"change_pct"},"right":-100})"), flags({0, 1, 1, 1, 1, 1, 1, 1}));
  // A cross is never true on the first bar, even with a above b there.
  EXPECT_EQ(cond(R"({"cross":"up","a":{"field":"close"},"b":5})"), flags({0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(cond(R"({"cross":"down","a":{"field":"close"},"b":5})"), flags({0, 0, 0, 1, 0, 0, 0, 0}));
  // consecutive 3 over bars 0-2; within 3 over bar 0 only.
  EXPECT_EQ(cond(R"({"consecutive":3,"cond":{"op":">","left":{"field":"close"},"right":9}})"),
            flags({0, 0, 1, 0, 0, 0, 0, 0}));
  // Bars 0 and 1 stay false although bar 0 satisfies the comparison, because a window of 3 is not
  // complete before bar 2.
  EXPECT_EQ(cond(R"({"within":3,"cond":{"op":"<","left":{"field":"close"},"right":10.5}})"),
            flags({0, 0, 1, 1, 1, 1, 1, 1}));
  // Only bar 0 closes at 10, and bar 2 ends the only complete window that contains it.
  EXPECT_EQ(cond(R"({"within":3,"cond":{"op":"==","left":{"field":"close"},"right":10}})"),
            flags({0, 0, 1, 0, 0, 0, 0, 0}));
  // Window 1 is the condition itself.
  EXPECT_EQ(cond(R"({"within":1,"cond":{"op":"==","left":{"field":"close"},"right":10}})"),
            flags({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cond(R"({"not":{"op":">","left":{"field":"close"},"right":9}})"), flags({0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(BlockEval, EmptyValuesCompareFalse) {
  OwnedBars b = bars_of({10, 11, 12, 13});
  // The hole is made after the bars are built, so the opens stay present: bar 2 still opens at 11,
  // which is what MAX falls back on below.
  b.close[2] = NaN;
  BarFrame f = b.frame();
  auto cond = [&](std::string_view text) { return compile_condition(J(text))(f); };
  // In plain C++ NaN != 0 is true, so this result needs an explicit check for empty values in the
  // evaluator.
  EXPECT_EQ(cond(R"({"op":"!=","left":{"field":"close"},"right":0})"), flags({1, 1, 0, 1}));
  EXPECT_EQ(cond(R"({"op":"==","left":{"field":"close"},"right":{"field":"close"}})"), flags({1, 1, 0, 1}));
  // MAX and MIN take the present side.
  EXPECT_EQ(cond(R"({"op":">","left":{"fn":"MAX","args":[{"field":"close"},{"field":"open"}]},"right":0})"),
            flags({1, 1, 1, 1}));
  // Unlike MAX, arithmetic passes the hole on: an empty close plus 1 is empty, and the comparison
  // fails on bar 2.
  EXPECT_EQ(cond(R"({"op":">","left":{"op":"+","args":[{"field":"close"},1]},"right":0})"), flags({1, 1, 0, 1}));
  // Division by zero is empty.
  EXPECT_EQ(cond(R"({"op":"!=","left":{"op":"/","args":[{"field":"close"},0]},"right":1})"), flags({0, 0, 0, 0}));
  // A frame without turnover: the field is empty everywhere.
  b.turnover_pct.clear();
  // Takes a new frame from the bars, so the evaluator sees the emptied column.
  EXPECT_EQ(compile_condition(J(R"({"op":"!=","left":{"field":"turnover_pct"},"right":1})"))(b.frame()),
            flags({0, 0, 0, 0}));
}

// Bar 1 opens at 10.5, ranges from 10 to 12 and closes at 11 after a close of 10. The percentages
// are shares of that previous close, not of the open, which is why bar 0 has no change_pct.
TEST(BlockEval, FieldValues) {
  OwnedBars b;
  b.open = {10, 10.5, 9};
  b.high = {11, 12, 10};
  b.low = {9, 10, 9};
  b.close = {10, 11, 9.5};
  BarFrame f = b.frame();
  auto at = [&](std::string_view key, std::size_t i) { return field_values(f, key)[i]; };
  EXPECT_TRUE(std::isnan(at("change_pct", 0)));
  EXPECT_NEAR(at("change_pct", 1), 10, 1e-12);
  // (12 - 10) / 10 is 20 %.
  EXPECT_DOUBLE_EQ(at("amplitude_pct", 1), 20);
  EXPECT_NEAR(at("gap_pct", 1), 5, 1e-12);
  // (11 - 10.5) / 10 is 5 %; dividing by the open would give about 4.76.
  EXPECT_DOUBLE_EQ(at("body_pct", 1), 5);
  // The upper shadow runs from the higher of open and close to the high: (12 - 11) / 10.
  EXPECT_DOUBLE_EQ(at("upper_shadow_pct", 1), 10);
  EXPECT_DOUBLE_EQ(at("lower_shadow_pct", 1), 5);
  // Position of the close within the bar's range: (11 - 10) / (12 - 10), as a percentage.
  EXPECT_DOUBLE_EQ(at("close_pos", 1), 50);
  // Bar 2 opens at its low of 9, so nothing lies below the body.
  EXPECT_DOUBLE_EQ(at("lower_shadow_pct", 2), 0);
  EXPECT_TRUE(std::isnan(at("volume", 0)));  // absent column
  // An unknown key yields empty values instead of an exception.
  EXPECT_TRUE(std::isnan(at("nothing", 1)));
  // With high equal to low the range is zero and the position has no value.
  b.high[1] = b.low[1] = 11;
  EXPECT_TRUE(std::isnan(field_values(b.frame(), "close_pos")[1]));
}

TEST(BlockEval, StrategyRankReasonsAndExit) {
  OwnedBars b = bars_of({1, 2, 3});
  Json doc = J(R"({"version":1,"params":{"n":20},"entry":{"all":[
      {"op":">","left":{"field":"close"},"right":{"ind":"MA","params":[{"param":"n"}]}},
      {"any":[{"pattern":"hammer"},{"op":"<","left":{"field":"close"},"right":2.5}]}]},
    "rank":{"expr":{"field":"close"},"order":"asc"}})");
  BlocksStrategy s = compile_blocks(doc);
  SignalOut out = s(b.frame());
  ASSERT_TRUE(out.rank);
  // An ascending rank comes back negated, so the smallest close carries the largest value.
  EXPECT_EQ(*out.rank, (Series{-1, -2, -3}));
  // The document has no exit, yet the flags still cover all three bars, as zeros.
  EXPECT_EQ(out.exit, flags({0, 0, 0}));
  EXPECT_EQ(out.entry, flags({0, 0, 0}));  // MA20 is empty on 3 bars
  // Each member of the top-level `all` has its own reason, while a nested `any` is joined into a
  // single text.
  EXPECT_EQ(out.entry_reason, (std::vector<std::string>{"收盘价 > MA(20)", "出现锤子线 或 收盘价 < 2.5"}));
  EXPECT_TRUE(out.exit_reason.empty());
  EXPECT_EQ(s.rank_order(), "asc");
  EXPECT_EQ(s.params(), (ParamMap{{"n", 20}}));

  // The override replaces values and adds names; reasons show values.
  ParamMap over = {{"n", 2}, {"extra", 1.5}};
  BlocksStrategy s2 = compile_blocks(doc, &over);
  // The added name is kept although no node refers to it.
  EXPECT_EQ(s2.params(), (ParamMap{{"n", 2}, {"extra", 1.5}}));
  EXPECT_EQ(s2.entry_reason().front(), "收盘价 > MA(2)");
  // MA(2) is empty, 1.5 and 2.5, so the first condition holds on bars 1 and 2. Bar 2 then fails
  // the second one, since its close of 3 is not below 2.5 and it is no hammer.
  EXPECT_EQ(s2(b.frame()).entry, flags({0, 1, 0}));

  // An entry `any` is one reason; risk and filters come from the document.
  Json any = J(R"({"version":1,"entry":{"any":[{"pattern":"doji"},{"pattern":"hammer"}]},
    "exit":{"op":"<","left":{"field":"close"},"right":0},
    "risk":{"stop_loss_pct":8,"max_hold_days":{"param":"h"}},"params":{"h":5},"filters":{"min_price":2}})");
  BlocksStrategy s3 = compile_blocks(any);
  EXPECT_EQ(s3.entry_reason(), (std::vector<std::string>{"出现十字星 或 出现锤子线"}));
  EXPECT_EQ(s3.exit_reason(), (std::vector<std::string>{"收盘价 < 0"}));
  // The stop loss is written directly and the 5 days are resolved through parameter h; the two
  // rules left out stay nullopt rather than becoming zero.
  EXPECT_EQ(s3.risk(), (RiskValues{8.0, std::nullopt, std::nullopt, 5.0}));
  Filters want;
  want.min_price = 2;
  EXPECT_EQ(s3.filters(), want);
  // Without a rank in the document the series is absent, not filled with zeros.
  EXPECT_FALSE(s3(b.frame()).rank);
}

TEST(BlockEval, Refusals) {
  try {
    // Holds two errors at once, a wrong version and an unknown pattern. The exception's message is
    // the first of them and the detail lists both, so a caller can show them all.
    compile_blocks(J(R"({"version":2,"entry":{"pattern":"x"}})"));
    // In GoogleTest this records a failure and returns; it does not throw, so the handler below
    // cannot swallow it.
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "DSL_INVALID");
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_EQ(e.message(), "version 应为 1");
    // Stops the test here if the detail is absent, since the next lines dereference it.
    ASSERT_TRUE(e.detail());
    EXPECT_EQ((*e.detail())["errors"].size(), 2u);
    EXPECT_EQ((*e.detail())["errors"][1]["path"], "entry.pattern");
  }
  try {
    // A single condition is refused with a different code and a general message; the precise cause
    // is found only in the detail, under paths that start at "condition".
    compile_condition(J(R"({"op":">","left":{"param":"n"},"right":1})"));
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "BAD_REQUEST");
    EXPECT_EQ(e.message(), "条件不合法");
    EXPECT_EQ((*e.detail())["errors"][0]["path"], "condition.left");
  }
  Json params = J(R"({"n":3})");
  // The condition refused above compiles once the parameter object defines n.
  EXPECT_NO_THROW(compile_condition(J(R"({"op":">","left":{"param":"n"},"right":1})"), &params));
}

TEST(BlockEval, RowsNumberedFromAnyStart) {
  // A condition over the rows 100.. of a longer table answers per row in order.
  std::vector<double> close;
  // The last ten closes alternate between 40 on even and 60 on odd bars, so the close rises on
  // every second row.
  for (int i = 0; i < 110; ++i) close.push_back(i < 100 ? 50 : (i % 2 ? 60 : 40));
  OwnedBars b = bars_of(close);
  BarFrame tail_frame = tail(b.frame(), 10);
  // Row 0 of the tail has no earlier row in the frame, so REF is empty there and the comparison
  // fails. From row 1 on, 60 over 40 holds on the odd rows.
  Flags got = compile_condition(J(R"({"op":">","left":{"field":"close"},"right":{"fn":"REF","args":[{"field":"close"},1]}})"))(tail_frame);
  EXPECT_EQ(got, flags({0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
}

// A random walk with holes, as stored bars with a few missing days.
OwnedBars random_bars(std::size_t n, unsigned seed, double holes = 0.03) {
  // The C++ standard fixes the engine's sequence but not the algorithms of the distributions, so a
  // seed may give other bars under another standard library. Tests should not rely on exact prices
  // for a given seed.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.02);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  OwnedBars b;
  double p = 20;
  for (std::size_t i = 0; i < n; ++i) {
    double o = p * std::exp(0.02 * (u(rng) - 0.5));
    // The walk continues from the unrounded price; only the stored columns are rounded, so
    // rounding errors do not build up.
    p = o * std::exp(step(rng));
    double c = std::round(p * 100) / 100;
    b.open.push_back(std::round(o * 100) / 100);
    b.close.push_back(c);
    // The factor is at least 1 and rounding keeps order, so the high never falls below the open or
    // the close; the low mirrors this.
    b.high.push_back(std::round(std::max(o, c) * (1 + 0.01 * u(rng)) * 100) / 100);
    b.low.push_back(std::round(std::min(o, c) * (1 - 0.01 * u(rng)) * 100) / 100);
    b.volume.push_back(std::round(1e6 * (0.5 + u(rng))));
    b.amount.push_back(b.volume.back() * c);
    b.turnover_pct.push_back(u(rng) * 3);
    // The number is drawn even when holes is 0, so one seed gives the same prices with and without
    // holes. A hole empties all columns of the bar, while p keeps walking underneath it.
    if (u(rng) < holes) {
      for (auto* col : {&b.open, &b.high, &b.low, &b.close, &b.volume, &b.amount, &b.turnover_pct}) col->back() = NaN;
    }
  }
  return b;
}

TEST(BlockEval, DivergenceWithinMarksFollowingBars) {
  // Find a series whose first MACD bottom divergence is confirmed on bar 40.
  for (unsigned seed = 0; seed < 5000; ++seed) {
    // Passing 0 leaves no holes, so the search works on complete bars.
    OwnedBars b = random_bars(80, seed, 0);
    std::vector<std::size_t> confirmed;
    for (const auto& d : analysis::find_divergences(b.frame(), "MACD")) {
      if (d.kind == "bottom") confirmed.push_back(d.confirmed_i);
    }
    // Besides the first confirmation on bar 40, a second one must not come before bar 50. The
    // loops below check bars 0 to 49 and would otherwise meet flags from another divergence.
    if (confirmed.empty() || confirmed.front() != 40 || (confirmed.size() > 1 && confirmed[1] < 50)) continue;
    // Within 5 counts the confirming bar itself, so bars 40 to 44 are marked and bar 45 is not.
    Flags got = compile_condition(J(R"({"divergence":"macd_bottom","within":5})"))(b.frame());
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(got[i], i >= 40 && i <= 44 ? 1 : 0) << "bar " << i;
    // Leaving out `within` marks the confirming bar alone.
    Flags one = compile_condition(J(R"({"divergence":"macd_bottom"})"))(b.frame());
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(one[i], i == 40 ? 1 : 0) << "bar " << i;
    return;
  }
  // Reached only when none of the 5000 seeds fits, so the test cannot pass without having checked
  // a series.
  FAIL() << "no series with a divergence on bar 40";
}

// Empty values are NaN, which never equals itself under ==, so bit patterns are compared. This is
// also stricter for numbers: 0.0 and -0.0 count as different, and so does a difference in the last
// digit.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every node kind over bars[0..k] equals the full table's values at 0..k.
TEST(BlockEval, NoLookAhead) {
  // Each text is used as a rank expression, because the rank exposes the raw numbers where a
  // condition would show only 0 or 1. A new expression kind is covered only once it is added here.
  const std::vector<std::string> exprs = {
      R"({"field":"close"})", R"({"field":"change_pct"})", R"({"field":"close_pos"})",
      R"({"field":"upper_shadow_pct"})", R"({"ind":"MA","params":[20]})", R"({"ind":"EMA","params":[12]})",
      R"({"ind":"RSI","params":[14]})", R"({"ind":"MACD","out":"DEA"})", R"({"ind":"BOLL","params":[20,2.5],"out":"UPPER"})",
      R"({"ind":"KDJ","out":"J"})", R"({"ind":"DMI","out":"ADX"})", R"({"ind":"ATR","out":"ATR"})",
      R"({"ind":"OBV","out":"OBV"})", R"({"ind":"CCI","out":"CCI"})", R"({"ind":"SAR","out":"SAR"})",
      R"({"fn":"REF","args":[{"field":"close"},3]})", R"({"fn":"MA","args":[{"field":"volume"},20]})",
      R"({"fn":"EMA","args":[{"field":"close"},9]})", R"({"fn":"SUM","args":[{"field":"amount"},5]})",
      R"({"fn":"STD","args":[{"field":"close"},20]})", R"({"fn":"HHV","args":[{"field":"high"},30]})",
      R"({"fn":"LLV","args":[{"field":"low"},30]})", R"({"fn":"ROC","args":[{"field":"close"},10]})",
      R"({"fn":"WMA","args":[{"field":"close"},10]})", R"({"fn":"AVEDEV","args":[{"field":"close"},14]})",
      R"({"fn":"SLOPE","args":[{"field":"close"},7]})", R"({"fn":"ABS","args":[{"field":"change_pct"}]})",
      R"({"fn":"MAX","args":[{"field":"open"},{"field":"close"}]})",
      R"({"fn":"MIN","args":[{"field":"open"},{"field":"close"}]})",
      R"({"fn":"BARSLAST","args":[{"op":">","left":{"field":"change_pct"},"right":3}]})",
      R"({"fn":"COUNT","args":[{"op":">","left":{"field":"close"},"right":{"field":"open"}},10]})",
      R"({"op":"/","args":[{"field":"volume"},{"fn":"MA","args":[{"field":"volume"},5]}]})",
      R"({"op":"-","args":[{"field":"close"},{"op":"*","args":[2,{"ind":"ATR","out":"ATR"}]}]})",
  };
  // Divergences matter most here: they are confirmed on a later bar than the turn they describe,
  // so marking them too early would show up as a difference between prefix and whole.
  const std::vector<std::string> conds = {
      R"({"divergence":"macd_top","within":3})", R"({"divergence":"rsi_bottom"})",
      R"({"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}})",
      R"({"within":4,"cond":{"op":">","left":{"field":"gap_pct"},"right":0.5}})",
      R"({"consecutive":2,"cond":{"op":"<","left":{"field":"change_pct"},"right":0}})",
      R"({"all":[{"op":">","left":{"field":"close"},"right":20},{"not":{"pattern":"doji"}}]})",
      R"({"any":[{"op":"!=","left":{"field":"turnover_pct"},"right":1},{"op":"==","left":{"field":"close"},"right":20}]})",
  };
  OwnedBars full = random_bars(700, 11);
  BarFrame whole = full.frame();
  // These are prefix lengths, not bar indexes. They include 1 and 2 bars, 19 and 20 on both sides
  // of the first full 20-bar window, and 699, one bar short of the whole table.
  std::vector<std::size_t> cuts = {1, 2, 5, 19, 20, 33, 61, 150, 299, 450, 699};
  auto prefix = [&](std::size_t k) {
    // The prefix views the columns of `full` without copying them, so `full` must stay alive and
    // unchanged while a prefix is in use.
    return BarFrame{k,
                    {},
                    whole.open.first(k),
                    whole.high.first(k),
                    whole.low.first(k),
                    whole.close.first(k),
                    whole.volume.first(k),
                    whole.amount.first(k),
                    whole.turnover_pct.first(k)};
  };
  for (const auto& text : exprs) {
    // The doji entry is there because a document without an entry is refused; only the rank is
    // examined.
    Json doc = {{"version", 1}, {"entry", J(R"({"pattern":"doji"})")}, {"rank", {{"expr", J(text)}}}};
    BlocksStrategy s = compile_blocks(doc);
    Series all = *s(whole).rank;
    for (std::size_t k : cuts) {
      Series part = *s(prefix(k)).rank;
      for (std::size_t i = 0; i < k; ++i) {
        // ASSERT ends the test at the first difference, which names the earliest bar affected
        // instead of printing hundreds of later ones.
        ASSERT_TRUE(same_bits(part[i], all[i])) << text << " cut " << k << " bar " << i << ": " << part[i] << " vs "
                                                << all[i];
      }
    }
  }
  std::size_t patterns_seen = 0;
  for (const auto& p : analysis::PATTERNS) {
    CompiledCondition c = compile_condition(Json{{"pattern", p.kind}});
    Flags all = c(whole);
    // Adds 1 when the pattern occurs at least once in the whole series, however often it does.
    patterns_seen += std::find(all.begin(), all.end(), 1) != all.end();
    for (std::size_t k : cuts) {
      Flags part = c(prefix(k));
      for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(part[i], all[i]) << p.kind << " cut " << k << " bar " << i;
    }
  }
  // Comparing all-zero flags proves nothing, so at least five patterns have to occur in this
  // series.
  EXPECT_GE(patterns_seen, 5u);
  for (const auto& text : conds) {
    CompiledCondition c = compile_condition(J(text));
    Flags all = c(whole);
    std::size_t hits = 0;
    for (auto v : all) hits += v;
    for (std::size_t k : cuts) {
      Flags part = c(prefix(k));
      for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(part[i], all[i]) << text << " cut " << k << " bar " << i;
    }
    // The conditions are held to more than the patterns: every one must be true on some bar.
    EXPECT_GT(hits, 0u) << text << " never holds: the property says nothing";
  }
}

}  // namespace
}  // namespace qx::backtest
