#include "services/analysis/candles.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "services/analysis/primitives.h"

namespace qx::analysis {

const std::array<CandlePattern, 15> PATTERNS = {{
    {"hammer", "锤子线", "bull", 1, "锤子"},
    {"hanging_man", "上吊线", "bear", 1, "上吊"},
    {"inverted_hammer", "倒锤子线", "bull", 1, "倒锤子"},
    {"shooting_star", "射击之星", "bear", 1, "射击之星"},
    {"bullish_engulfing", "看涨吞没", "bull", 2, "吞没"},
    {"bearish_engulfing", "看跌吞没", "bear", 2, "吞没"},
    {"doji", "十字星", "watch", 1, "十字星"},
    {"morning_star", "早晨之星", "bull", 3, "早晨之星"},
    {"evening_star", "黄昏之星", "bear", 3, "黄昏之星"},
    {"three_white_soldiers", "红三兵", "bull", 3, "红三兵"},
    {"three_black_crows", "三只乌鸦", "bear", 3, "三只乌鸦"},
    {"piercing", "刺透形态", "bull", 2, "刺透"},
    {"dark_cloud", "乌云盖顶", "bear", 2, "乌云"},
    {"bullish_harami", "看涨孕线", "watch", 2, "孕线"},
    {"bearish_harami", "看跌孕线", "watch", 2, "孕线"},
}};

const CandlePattern* find_candle_pattern(std::string_view kind) {
  for (const auto& p : PATTERNS) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

std::string_view trend_word(int context) { return context > 0 ? "上涨" : context < 0 ? "下跌" : "横盘"; }

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Bar {
  double o, h, l, c;
  double body() const { return std::fabs(c - o); }
  double range() const { return h - l; }
  double upper() const { return h - std::max(o, c); }
  double lower() const { return std::min(o, c) - l; }
  bool up() const { return c > o; }
  bool down() const { return c < o; }
  double body_top() const { return std::max(o, c); }
  double body_bottom() const { return std::min(o, c); }
  double mid() const { return (o + c) / 2.0; }
  bool holds(double v) const { return v >= body_bottom() && v <= body_top(); }
  // A range that is present and not zero.
  bool has_range() const { return range() > 0 || range() < 0; }
};

double at(std::span<const double> x, std::size_t i) { return i < x.size() ? x[i] : kNaN; }
}  // namespace

std::vector<PatternHit> detect(std::span<const double> open, std::span<const double> high,
                               std::span<const double> low, std::span<const double> close, std::size_t i,
                               std::span<const double> atr, std::span<const double> ma10) {
  std::vector<PatternHit> hits;
  if (i < 1 || i >= close.size()) return hits;
  const double a = at(atr, i - 1);
  auto bar = [&](std::size_t j) { return Bar{at(open, j), at(high, j), at(low, j), at(close, j)}; };
  const Bar bi = bar(i);
  if (std::isnan(a) || !bi.has_range()) return hits;
  const int tr = primitives::trend_context(close, i, ma10);
  auto is_long = [&](const Bar& b) { return b.body() >= 0.6 * a; };
  auto is_small = [&](const Bar& b) { return b.body() <= 0.3 * a; };

  // One bar.
  const double body = bi.body(), range = bi.range();
  if (bi.lower() >= 2 * body && bi.upper() <= 0.1 * range && range >= 0.5 * a) {
    if (tr == -1) hits.push_back({"hammer", tr});
    if (tr == 1) hits.push_back({"hanging_man", tr});
  }
  if (bi.upper() >= 2 * body && bi.lower() <= 0.1 * range && range >= 0.5 * a) {
    if (tr == -1) hits.push_back({"inverted_hammer", tr});
    if (tr == 1) hits.push_back({"shooting_star", tr});
  }
  if (body <= 0.1 * range && range >= 0.5 * a) hits.push_back({"doji", tr});

  // Two bars.
  const Bar bp = bar(i - 1);
  if (bp.has_range()) {
    if (bp.down() && bi.up() && bi.o <= bp.c && bi.c >= bp.o && bi.body() > bp.body() && tr == -1)
      hits.push_back({"bullish_engulfing", tr});
    if (bp.up() && bi.down() && bi.o >= bp.c && bi.c <= bp.o && bi.body() > bp.body() && tr == 1)
      hits.push_back({"bearish_engulfing", tr});
    if (bp.down() && is_long(bp) && bi.o < bp.c && bi.c > bp.mid() && bi.c < bp.o && tr == -1)
      hits.push_back({"piercing", tr});
    if (bp.up() && is_long(bp) && bi.o > bp.c && bi.c < bp.mid() && bi.c > bp.o && tr == 1)
      hits.push_back({"dark_cloud", tr});
    if (bp.down() && is_long(bp) && is_small(bi) && bi.body_top() <= bp.o && bi.body_bottom() >= bp.c && tr == -1)
      hits.push_back({"bullish_harami", tr});
    if (bp.up() && is_long(bp) && is_small(bi) && bi.body_top() <= bp.c && bi.body_bottom() >= bp.o && tr == 1)
      hits.push_back({"bearish_harami", tr});
  }

  // Three bars.
  if (i >= 2) {
    const Bar bq = bar(i - 2);
    if (bp.has_range() && bq.has_range()) {
      const int tq = primitives::trend_context(close, i - 2, ma10);
      if (bq.down() && is_long(bq) && is_small(bp) && bp.body_top() <= bq.c + 0.1 * a && bi.up() && bi.c > bq.mid() &&
          tq == -1)
        hits.push_back({"morning_star", tq});
      if (bq.up() && is_long(bq) && is_small(bp) && bp.body_bottom() >= bq.c - 0.1 * a && bi.down() &&
          bi.c < bq.mid() && tq == 1)
        hits.push_back({"evening_star", tq});
      auto soldier = [&](const Bar& b) { return b.up() && b.body() >= 0.4 * a && b.upper() <= 0.3 * b.body(); };
      if (soldier(bq) && soldier(bp) && soldier(bi) && bp.c > bq.c && bi.c > bp.c && bq.holds(bp.o) && bp.holds(bi.o))
        hits.push_back({"three_white_soldiers", tr});
      auto crow = [&](const Bar& b) { return b.down() && b.body() >= 0.4 * a && b.lower() <= 0.3 * b.body(); };
      if (crow(bq) && crow(bp) && crow(bi) && bp.c < bq.c && bi.c < bp.c && bq.holds(bp.o) && bp.holds(bi.o))
        hits.push_back({"three_black_crows", tr});
    }
  }
  return hits;
}

std::vector<ScanHit> scan(const BarFrame& f, std::size_t first) {
  std::vector<ScanHit> out;
  const std::size_t n = f.size;
  if (n == 0 || f.close.size() < n || f.high.size() < n || f.low.size() < n || f.open.size() < n) return out;
  const auto a = primitives::atr(f.high, f.low, f.close, 14);
  const auto m = primitives::MA(f.close, 10);
  for (std::size_t i = std::max<std::size_t>(1, first); i < n; ++i) {
    for (const auto& h : detect(f.open, f.high, f.low, f.close, i, a, m)) out.push_back({i, h.kind, h.context});
  }
  return out;
}

}  // namespace qx::analysis
