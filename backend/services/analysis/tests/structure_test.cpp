// Chart patterns and the Chan structure on hand-built price paths.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "services/analysis/chan.h"
#include "services/analysis/chart_patterns.h"
#include "services/analysis/tests/signals_testing.h"

namespace qx::analysis {
namespace {

using testing::Bars;
using testing::path;

const ChartPattern* find_kind(const std::vector<ChartPattern>& ps, std::string_view kind) {
  for (const auto& p : ps)
    if (p.kind == kind) return &p;
  return nullptr;
}

// Two highs 1.5 % and 12 bars apart with a low of 108 between them.
std::vector<std::pair<int, double>> double_top_way() { return {{0, 100}, {20, 120}, {26, 108}, {32, 121.8}}; }

TEST(FindPatterns, DoubleTopConfirmedByACloseBelowTheNeck) {
  auto way = double_top_way();
  way.push_back({41, 100});  // falls 2.42 a bar: bar 39 is the first close below 108 x 0.99
  way.push_back({70, 100});
  const Bars b = Bars::from_path(path(way));
  PatternParams prm;
  prm.pct = 0.05;
  const auto ps = find_patterns(b.frame(), prm);
  const auto* p = find_kind(ps, "double_top");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, "confirmed");
  EXPECT_EQ(p->bias, "bear");
  ASSERT_EQ(p->points.size(), 3u);
  EXPECT_EQ(p->points[0].i, 20);
  EXPECT_EQ(p->points[1].i, 26);
  EXPECT_EQ(p->points[2].i, 32);
  EXPECT_EQ(p->confirm_i, 39);
  EXPECT_EQ(p->at, 39);
  ASSERT_TRUE(p->target);
  EXPECT_NEAR(*p->target, 108 - (121.8 - 108), 1e-9);
  ASSERT_TRUE(p->neckline);
  EXPECT_EQ(p->neckline->at(60), 108);
}

TEST(FindPatterns, DoubleTopFailsWhenACloseRisesAboveTheHigherHighFirst) {
  auto way = double_top_way();
  way.push_back({36, 110});
  way.push_back({40, 123.1});  // 1.07 % above 121.8
  way.push_back({70, 123.1});
  const Bars b = Bars::from_path(path(way));
  PatternParams prm;
  prm.pct = 0.05;
  const auto ps = find_patterns(b.frame(), prm);
  const auto* p = find_kind(ps, "double_top");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, "failed");
  EXPECT_FALSE(p->target);
  EXPECT_FALSE(p->confirm_i);
  EXPECT_EQ(p->at, 32);
  // Sorted by (at, first point).
  for (std::size_t k = 1; k < ps.size(); ++k) EXPECT_LE(ps[k - 1].at, ps[k].at);
}

TEST(FindPatterns, ThresholdChangesThePivots) {
  auto way = double_top_way();
  way.push_back({41, 100});
  way.push_back({70, 100});
  const Bars b = Bars::from_path(path(way));
  PatternParams coarse;
  coarse.pct = 0.15;  // the 108 dip is no swing at 15 %
  EXPECT_EQ(find_kind(find_patterns(b.frame(), coarse), "double_top"), nullptr);
}

// Head and shoulders: left shoulder at bar 20, head at 30, right shoulder
// at 30 + gap.
Bars head_shoulders(int right_gap) {
  const int hd = 30, s2 = hd + right_gap;
  return Bars::from_path(path({{0, 100},
                               {20, 120},
                               {25, 110},
                               {hd, 130},
                               {hd + right_gap / 2, 110},
                               {s2, 120},
                               {s2 + 10, 100},
                               {s2 + 30, 100}}));
}

TEST(FindPatterns, HeadAndShouldersSymmetryBounds) {
  PatternParams prm;
  prm.pct = 0.05;
  struct Case {
    int gap;
    bool found;
  };
  for (const Case c : {Case{10, true}, Case{20, true}, Case{25, false}}) {
    const auto ps = find_patterns(head_shoulders(c.gap).frame(), prm);
    const auto* p = find_kind(ps, "head_shoulders_top");
    EXPECT_EQ(p != nullptr, c.found) << c.gap;
    if (!p) continue;
    EXPECT_EQ(p->status, "confirmed");
    // Neck at 110 (flat), head 130: target 110 - 20.
    ASSERT_TRUE(p->target);
    EXPECT_NEAR(*p->target, 90, 1e-9);
  }
}

TEST(FindPatterns, TriangleBreakoutsConfirmOrFail) {
  PatternParams prm;
  prm.pct = 0.02;
  // Highs 116, 114, 112 falling 0.1 a bar and lows 100, 102, 104 rising 0.1
  // a bar (height 17 at bar 20); the fall after bar 70 breaks the lower side
  // on bar 74 (close 104 < 105.4 x 0.99).
  const auto sym = find_patterns(
      Bars::from_path(path({{0, 105}, {10, 117}, {20, 100}, {30, 116}, {40, 102}, {50, 114}, {60, 104}, {70, 112},
                            {78, 96}, {90, 96}}))
          .frame(),
      prm);
  const auto* t = find_kind(sym, "triangle_symmetric");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->status, "confirmed");
  EXPECT_EQ(t->bias, "bear");
  EXPECT_EQ(t->confirm_i, 74);
  ASSERT_TRUE(t->target);
  EXPECT_NEAR(*t->target, 104 - 17, 1e-9);
  ASSERT_EQ(t->lines.size(), 2u);
  EXPECT_EQ(t->lines[0].i2, 74);
  EXPECT_EQ(t->points.size(), 6u);
  // A flat top and rising lows breaking down: an ascending triangle that failed.
  const auto asc = find_patterns(
      Bars::from_path(path({{0, 105}, {10, 111}, {20, 100}, {30, 110}, {40, 102}, {50, 110}, {60, 104}, {70, 110},
                            {78, 96}, {90, 96}}))
          .frame(),
      prm);
  const auto* a = find_kind(asc, "triangle_ascending");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, "failed");
  EXPECT_EQ(a->bias, "bull");
  EXPECT_FALSE(a->target);
}

// A 25-bar rise of 30 %, then a tight flag on low volume.
Bars bull_flag(double last_low) {
  Bars b;
  for (int i = 0; i < 20; ++i) b.push(100, 100.5, 99.5, 100, 1000);
  for (int i = 1; i <= 10; ++i) {
    const double c = 100 + 3 * i;
    b.push(c - 3, c + 0.2, c - 3.2, c, 3000);
  }  // pole: lowest low 99.5 (bar 19 is the first of the lowest), top 130.2 at bar 29
  for (int i = 0; i < 8; ++i) b.push(127, 128.5, 125.5, 127, 800);
  b.push(127, 128, last_low, 127.5, 800);
  return b;
}

TEST(FindPatterns, FlagLastBarCountsForTheMidpointNotForTheBox) {
  const auto ok = find_patterns(bull_flag(120.0).frame());
  const auto* f = find_kind(ok, "bull_flag");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status, "forming");
  ASSERT_TRUE(f->zone);
  EXPECT_EQ(f->zone->top, 128.5);
  EXPECT_EQ(f->zone->bottom, 125.5);  // the last bar's 120 is not in the box
  EXPECT_EQ(f->points.back().i, 29);
  const auto bad = find_patterns(bull_flag(113.0).frame());  // below every candidate pole's midpoint (114 .. 114.85)
  EXPECT_EQ(find_kind(bad, "bull_flag"), nullptr);
}

TEST(FindPatterns, FlatAndShortSeriesFindNothing) {
  EXPECT_TRUE(find_patterns(Bars::from_path(std::vector<double>(200, 10.0)).frame()).empty());
  EXPECT_TRUE(find_patterns(Bars{}.frame()).empty());
  EXPECT_TRUE(find_patterns(Bars::from_path({1.0}).frame()).empty());
}

// ---- Chan -------------------------------------------------------------------------

using chan::Merged;

TEST(ChanMerge, ContainmentFollowsTheDirectionSetAtTheStart) {
  struct Case {
    const char* name;
    std::vector<double> high, low;
    std::vector<Merged> want;
  };
  const Case cases[] = {
      // Rising bar, then an inside bar: merged upward (keeps the high, takes the higher low).
      {"inside after rise", {10, 12, 11.5}, {9, 10, 10.5}, {{10, 9, 0, 0, 0, 0}, {12, 10.5, 1, 2, 1, 2}}},
      // Falling bar, then an outside bar: merged downward (lower high, lower low).
      {"outside after fall", {12, 11, 11.5}, {10, 9, 8.5}, {{12, 10, 0, 0, 0, 0}, {11, 8.5, 1, 2, 1, 2}}},
      // Equal high: i_high stays with the first bar holding it.
      {"equal high", {10, 12, 12}, {9, 10, 11}, {{10, 9, 0, 0, 0, 0}, {12, 11, 1, 2, 1, 2}}},
      {"missing bar skipped", {10, NAN, 12}, {9, NAN, 10}, {{10, 9, 0, 0, 0, 0}, {12, 10, 2, 2, 2, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chan::merge_bars(c.high, c.low), c.want) << c.name;
}

TEST(ChanMerge, APrefixMergesLikeTheFullSeriesExceptItsLastBar) {
  const Bars b = Bars::random(700, 9);
  const auto all = chan::merge_bars(b.high, b.low);
  for (std::size_t m : {2u, 50u, 333u, 699u}) {
    const Bars p = b.prefix(m);
    auto part = chan::merge_bars(p.high, p.low);
    ASSERT_FALSE(part.empty());
    part.pop_back();
    ASSERT_LE(part.size(), all.size());
    EXPECT_EQ(part, std::vector<Merged>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(part.size()))) << m;
  }
}

chan::Fractal top(std::size_t m, double p) { return {true, m, m, p}; }
chan::Fractal bot(std::size_t m, double p) { return {false, m, m, p}; }

TEST(ChanStrokeEnds, GapAndReplacementRules) {
  struct Case {
    const char* name;
    std::vector<chan::Fractal> fx;
    std::vector<chan::Fractal> want;
  };
  const Case cases[] = {
      {"higher top replaces", {bot(1, 5), top(6, 10), top(8, 11)}, {bot(1, 5), top(8, 11)}},
      {"lower top ignored", {bot(1, 5), top(6, 10), top(8, 9)}, {bot(1, 5), top(6, 10)}},
      {"bottom 3 bars after the top ignored", {bot(1, 5), top(6, 10), bot(9, 4)}, {bot(1, 5), top(6, 10)}},
      {"bottom 4 bars after the top taken", {bot(1, 5), top(6, 10), bot(10, 4)}, {bot(1, 5), top(6, 10), bot(10, 4)}},
      {"bottom above the top ignored", {top(1, 10), bot(6, 11)}, {top(1, 10)}},
  };
  for (const auto& c : cases) EXPECT_EQ(chan::stroke_ends(c.fx, 4), c.want) << c.name;
}

std::vector<chan::Stroke> zigzag_strokes(const std::vector<double>& prices) {
  std::vector<chan::Fractal> ends;
  for (std::size_t k = 0; k < prices.size(); ++k) {
    const bool is_top = k + 1 < prices.size() ? prices[k] > prices[k + 1] : prices[k] > prices[k - 1];
    ends.push_back({is_top, k * 5, k * 5, prices[k]});
  }
  return chan::strokes(ends);
}

TEST(ChanCenters, OverlapOfThreeStrokesAndStrictJoining) {
  // Strokes 0..2 overlap in [12, 16]; strokes 3 (18 -> 14) and 4 (14 -> 20)
  // overlap it strictly and join; zg/zd stay those of the first three.
  const auto st = zigzag_strokes({10, 16, 12, 18, 14, 20});
  auto cs = chan::centers(st);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].first, 0u);
  EXPECT_EQ(cs[0].zg, 16);
  EXPECT_EQ(cs[0].zd, 12);
  EXPECT_EQ(cs[0].last, 4u);
  EXPECT_EQ(cs[0].gg, 20);
  EXPECT_EQ(cs[0].dd, 10);
  // Strokes 0..2 (10-20, 20-5, 5-8) do not all overlap: the search moves on
  // by one stroke and finds 1..3.
  const auto falling = chan::centers(zigzag_strokes({10, 20, 5, 8, 2, 4}));
  ASSERT_FALSE(falling.empty());
  EXPECT_EQ(falling[0].first, 1u);
  EXPECT_EQ(falling[0].zg, 8);
  EXPECT_EQ(falling[0].zd, 5);
}

TEST(ChanSegments, FeatureSequenceTopEndsAnUpSegment) {
  // Down strokes of the up segment: [15,20], [17,25], [12,22]: the middle one
  // is a top, so the segment is strokes 0..2 and a down segment starts at 3.
  const auto st = zigzag_strokes({10, 20, 15, 25, 17, 22, 12, 14, 8});
  const std::vector<chan::Segment> want = {{0, 3, true, true}, {3, 8, false, false}};
  EXPECT_EQ(chan::segments(st), want);
  EXPECT_TRUE(chan::segments({}).empty());
}

TEST(ChanTurns, StrengthAndTypeOne) {
  // Two centres stepping down; the leaving stroke of the lower one ends
  // lower than the entering stroke with a smaller MACD area: a bull type-1.
  const auto st = zigzag_strokes({30, 26, 29, 25, 28, 20, 23, 19, 22, 17});
  const auto cs = chan::centers(st);
  ASSERT_EQ(cs.size(), 2u);
  std::vector<double> hist(60, 0.0);
  for (std::size_t i = st[4].a.i; i <= st[4].b.i; ++i) hist[i] = -1.0;  // entering: area 6
  for (std::size_t i = st[cs[1].last].a.i; i <= st[cs[1].last].b.i; ++i) hist[i] = -0.5;  // leaving: 3
  EXPECT_EQ(chan::strength(st[4], hist), 6);
  // The first centre's last stroke falls below its zd and the next stroke
  // stays below it: a bear type-3 at that stroke's end (bar 30) comes first.
  const std::vector<chan::Turn> want = {{3, "bear", 5, 30, 23}, {1, "bull", 8, 45, 17}};
  EXPECT_EQ(chan::turns(st, cs, hist), want);
  // With the leaving stroke as strong as the entering one there is no type 1.
  for (std::size_t i = st[8].a.i; i <= st[8].b.i; ++i) hist[i] = -1.0;
  EXPECT_EQ(chan::turns(st, cs, hist).size(), 1u);
}

}  // namespace
}  // namespace qx::analysis
