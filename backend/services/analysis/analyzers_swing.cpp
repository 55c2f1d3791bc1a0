// Trend channel and Fibonacci retracement analyzers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "services/analysis/drawings.h"
#include "services/analysis/indicators.h"
#include "services/analysis/primitives.h"
#include "services/analysis/signal_analyzers.h"
#include "services/analysis/signal_analyzers_util.h"

namespace qx::analysis {

using detail::finite;
using indicators::Pivot;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr ParamSpec kChannelParams[] = {
    {.name = "lookback", .kind = ParamKind::integer, .default_value = 120, .min = 2, .max = 100000},
    {.name = "pivot_k", .kind = ParamKind::integer, .default_value = 5, .min = 1, .max = 50},
    {.name = "min_len", .kind = ParamKind::integer, .default_value = 30, .min = 1, .max = 100000},
    {.name = "max_len", .kind = ParamKind::integer, .default_value = 120, .min = 2, .max = 100000},
    {.name = "k_std", .kind = ParamKind::number, .default_value = 2.0, .min = 0, .max = 10},
};
constexpr ParamSpec kFibParams[] = {
    {.name = "lookback", .kind = ParamKind::integer, .default_value = 250, .min = 2, .max = 100000},
    {.name = "min_leg_pct", .kind = ParamKind::number, .default_value = 15, .min = 0, .max = 1000, .min_exclusive = true},
};

// The last present close (the reading's "current price"); NaN when none.
double last_close(std::span<const double> c) {
  for (std::size_t i = c.size(); i-- > 0;)
    if (finite(c[i])) return c[i];
  return kNaN;
}

struct TrendLine {
  Pivot pi, pj;
  double slope = 0;
  int touches = 0;
  bool broken = false;
  double at(std::size_t t) const { return pi.price + slope * (static_cast<double>(t) - static_cast<double>(pi.i)); }
};

// The best trend line through two of the last 6 lows (rising) or highs
// (falling) that no close undercuts (overshoots) by more than tol between
// them, and at most one close after the second.
std::optional<TrendLine> trend_line(const std::vector<Pivot>& pivots, std::span<const double> close, bool rising,
                                    double tol, long lookback) {
  const auto n = static_cast<std::int64_t>(close.size());
  std::vector<Pivot> cand;
  for (const auto& p : pivots)
    if (p.kind == (rising ? 'L' : 'H') && p.i >= std::max<std::int64_t>(0, n - lookback)) cand.push_back(p);
  if (cand.size() > 6) cand.erase(cand.begin(), cand.end() - 6);
  auto beyond = [&](double c, double line) { return rising ? c < line - tol : c > line + tol; };
  std::optional<TrendLine> best;
  for (std::size_t a = 0; a < cand.size(); ++a) {
    for (std::size_t b = a + 1; b < cand.size(); ++b) {
      const Pivot &pi = cand[a], &pj = cand[b];
      if (rising ? !(pj.price > pi.price) : !(pj.price < pi.price)) continue;
      TrendLine l{pi, pj, (pj.price - pi.price) / static_cast<double>(pj.i - pi.i)};
      bool reject = false;
      for (std::int64_t t = pi.i; !reject && t <= pj.i; ++t) reject = beyond(close[static_cast<std::size_t>(t)], l.at(static_cast<std::size_t>(t)));
      int after = 0;
      for (std::int64_t t = pj.i + 1; !reject && t < n; ++t) {
        if (beyond(close[static_cast<std::size_t>(t)], l.at(static_cast<std::size_t>(t))) && ++after > 1) reject = true;
      }
      if (reject) continue;
      for (const auto& c : cand) l.touches += std::fabs(c.price - l.at(static_cast<std::size_t>(c.i))) <= tol;
      l.broken = beyond(close[static_cast<std::size_t>(n - 1)], l.at(static_cast<std::size_t>(n - 1)));
      if (!best || l.touches > best->touches || (l.touches == best->touches && l.pj.i > best->pj.i)) best = l;
    }
  }
  return best;
}
}  // namespace

ChannelAnalyzer::ChannelAnalyzer()
    : Analyzer({AnalysisType::channel, "趋势线与通道", AnalysisLevel::beginner, 40, kChannelParams}) {}

Result ChannelAnalyzer::analyze(const AnalysisContext& ctx) const {
  const auto& P = ctx.params;
  const long lookback = P.integer("lookback"), pivot_k = P.integer("pivot_k"), min_len = P.integer("min_len"),
             max_len = P.integer("max_len");
  const double k_std = P.num("k_std");
  const std::size_t n = ctx.n();
  const auto high = ctx.col("high"), low = ctx.col("low"), close = ctx.col("close");
  const auto ts = ctx.ts();
  Result r;

  // 1. Channel start.
  const auto zz = indicators::zigzag(high, low, indicators::default_zigzag_pct(high, low, close, ctx.period), ts);
  std::int64_t s = -1;
  for (const auto& p : zz)
    if (p.confirmed && static_cast<std::int64_t>(n) - 1 - p.i >= min_len) s = p.i;
  if (s >= 0) {
    if (static_cast<std::int64_t>(n) - 1 - s > max_len) s = static_cast<std::int64_t>(n) - max_len;
  } else {
    s = std::max<std::int64_t>(0, static_cast<std::int64_t>(n) - lookback);
  }
  const auto su = static_cast<std::size_t>(s);

  // 2. Regression over the present closes from s.
  double sx = 0, sy = 0;
  std::size_t m = 0;
  for (std::size_t i = su; i < n; ++i)
    if (finite(close[i])) sx += static_cast<double>(i - su), sy += close[i], ++m;
  double a = m ? sy / static_cast<double>(m) : kNaN, b = 0, sigma = 0;
  if (m >= 2) {
    const double mx = sx / static_cast<double>(m), my = sy / static_cast<double>(m);
    double sxx = 0, sxy = 0;
    for (std::size_t i = su; i < n; ++i) {
      if (!finite(close[i])) continue;
      const double dx = static_cast<double>(i - su) - mx;
      sxx += dx * dx, sxy += dx * (close[i] - my);
    }
    b = sxx > 0 ? sxy / sxx : 0;
    a = my - b * mx;
    if (m > 2) {
      double ss = 0;
      for (std::size_t i = su; i < n; ++i)
        if (finite(close[i])) ss += std::pow(close[i] - (a + b * static_cast<double>(i - su)), 2);
      sigma = std::sqrt(ss / static_cast<double>(m - 1));
    }
  }
  const double span = static_cast<double>(n - 1 - su);
  const double mid_end = a + b * span, up_end = mid_end + k_std * sigma, lo_end = mid_end - k_std * sigma;
  const double slope20 = finite(mid_end) && mid_end != 0 ? b * 20 / mid_end * 100 : 0;
  const std::string kind = slope20 > 2 ? "上升" : slope20 < -2 ? "下降" : "横向";

  if (finite(a) && finite(mid_end) && finite(sigma)) {
    r.drawings.push_back(segment(pt(ts[su], a), pt(ts[n - 1], mid_end), "channel_mid"));
    r.drawings.push_back(segment(pt(ts[su], a + k_std * sigma), pt(ts[n - 1], up_end), "channel"));
    r.drawings.push_back(segment(pt(ts[su], a - k_std * sigma), pt(ts[n - 1], lo_end), "channel"));
  }
  r.reading.push_back("当前处于" + kind + "通道：起点 " + fmt_date(ts[su]) + "，每 20 个交易日 " +
                      fmt_signed(slope20, 1) + "%");
  const double c = close[n - 1];
  if (finite(c) && finite(mid_end)) {
    if (c > up_end) {
      r.reading.push_back("现价已向上突破通道上轨");
    } else if (c < lo_end) {
      r.reading.push_back("现价已跌破通道下轨");
    } else {
      const double pos = up_end > lo_end ? (c - lo_end) / (up_end - lo_end) : 0.5;
      r.reading.push_back("现价位于通道的 " + fmt_int(pos * 100) + "% 位置（0% 为下轨，100% 为上轨）");
    }
  }

  // 7-8. Trend lines.
  double atr = primitives::atr(high, low, close, 14)[n - 1];
  if (!finite(atr)) atr = 0.01 * last_close(close);
  const double tol = finite(atr) ? 0.5 * atr : 0;
  const auto fractal = indicators::fractal_pivots(high, low, pivot_k, ts);
  std::optional<TrendLine> up_line, down_line;
  if (kind != "下降") up_line = trend_line(fractal, close, true, tol, lookback);
  if (kind != "上升") down_line = trend_line(fractal, close, false, tol, lookback);
  for (const bool rising : {true, false}) {
    const auto& l = rising ? up_line : down_line;
    if (!l) continue;
    const std::string name = rising ? "上升趋势线" : "下降趋势线";
    r.drawings.push_back(ray(pt(l->pi.ts, l->pi.price), pt(l->pj.ts, l->pj.price), rising ? "trend_up" : "trend_down", name));
    const std::string state = rising ? (l->broken ? "已跌破" : "目前未跌破") : (l->broken ? "已突破" : "目前未突破");
    r.reading.push_back(name + "连接 " + fmt_date(l->pi.ts) + " 和 " + fmt_date(l->pj.ts) + " 的" +
                        (rising ? "低点" : "高点") + "，被触及 " + std::to_string(l->touches) + " 次，" + state);
    for (std::size_t t = static_cast<std::size_t>(l->pj.i) + 1; t < n; ++t) {
      const double line = l->at(t);
      if (rising ? close[t] < line - tol : close[t] > line + tol) {
        r.events.push_back(rising ? event(ts[t], "trendline_break_down", "跌破趋势线", Bias::bear, close[t])
                                  : event(ts[t], "trendline_break_up", "突破趋势线", Bias::bull, close[t]));
        break;
      }
    }
  }

  // 9. Bias.
  if (up_line && up_line->broken) {
    r.bias = Bias::bear;
  } else if ((down_line && down_line->broken) || (kind == "上升" && c >= lo_end)) {
    r.bias = Bias::bull;
  } else if (kind == "下降" && c <= up_end) {
    r.bias = Bias::bear;
  } else {
    r.bias = Bias::neutral;
  }

  // 10. Event study of the 20-bar regression slope changing sign.
  const auto slope = primitives::SLOPE(close, 20);
  const primitives::Series zero(n, 0.0);
  const auto cross = kind == "下降" ? primitives::CROSS(zero, slope) : primitives::CROSS(slope, zero);
  std::vector<std::size_t> bars;
  for (std::size_t i = 0; i < n; ++i)
    if (cross[i] != 0) bars.push_back(i);
  r.history = detail::study(ctx, bars, kind == "下降" ? "20 日回归斜率由正转负之后" : "20 日回归斜率由负转正之后");
  return r;
}

// ---------------------------------------------------------------------------

FibAnalyzer::FibAnalyzer()
    : Analyzer({AnalysisType::fib, "斐波那契回撤", AnalysisLevel::intermediate, 60, kFibParams}) {}

namespace {
constexpr std::string_view kRatioText[] = {"0", "0.236", "0.382", "0.5", "0.618", "0.786", "1"};

struct Leg {
  std::size_t ia, ib;  // bars of start and end
  double a, b;         // prices
  bool rising;
  double amp() const { return std::fabs(b / a - 1); }
};

// Whether nothing after the leg's end (bars ib+1 .. to-1) went beyond its
// end or back to its start.
bool intact_until(const Leg& l, std::span<const double> high, std::span<const double> low, std::size_t to) {
  for (std::size_t t = l.ib + 1; t < to; ++t) {
    if (l.rising ? (high[t] > l.b || low[t] <= l.a) : (low[t] < l.b || high[t] >= l.a)) return false;
  }
  return true;
}

std::vector<Leg> legs_of(const std::vector<Pivot>& piv) {
  std::vector<Leg> out;
  for (std::size_t k = 0; k + 1 < piv.size(); ++k) {
    const auto &a = piv[k], &b = piv[k + 1];
    out.push_back(Leg{static_cast<std::size_t>(a.i), static_cast<std::size_t>(b.i), a.price, b.price, a.kind == 'L'});
  }
  return out;
}
}  // namespace

Result FibAnalyzer::analyze(const AnalysisContext& ctx) const {
  const long lookback = ctx.params.integer("lookback");
  const double min_leg = ctx.params.num("min_leg_pct") / 100;
  const std::size_t n = ctx.n();
  const auto high = ctx.col("high"), low = ctx.col("low"), close = ctx.col("close");
  const auto ts = ctx.ts();
  const int prec = ctx.price_precision;
  Result r;

  const auto all = indicators::zigzag(high, low, indicators::default_zigzag_pct(high, low, close, ctx.period), ts);
  std::vector<Pivot> window;
  for (const auto& p : all)
    if (p.i >= static_cast<std::int64_t>(n) - lookback) window.push_back(p);
  const auto legs = legs_of(window);
  double threshold = min_leg;
  if (legs.size() >= 3) {
    std::vector<double> amps;
    for (const auto& l : legs) amps.push_back(l.amp());
    std::sort(amps.begin(), amps.end());
    const std::size_t h = amps.size() / 2;
    const double median = amps.size() % 2 ? amps[h] : (amps[h - 1] + amps[h]) / 2;
    threshold = std::max(min_leg, 1.5 * median);
  }
  std::optional<Leg> ref;
  for (std::size_t k = legs.size(); k-- > 0;) {
    if (legs[k].amp() >= threshold && intact_until(legs[k], high, low, n)) {
      ref = legs[k];
      break;
    }
  }
  bool fallback = false;
  if (!ref) {
    fallback = true;
    const std::size_t from = n > static_cast<std::size_t>(lookback) ? n - static_cast<std::size_t>(lookback) : 0;
    std::optional<std::size_t> hi, lo;
    for (std::size_t i = from; i < n; ++i) {
      if (finite(high[i]) && (!hi || high[i] > high[*hi])) hi = i;
      if (finite(low[i]) && (!lo || low[i] < low[*lo])) lo = i;
    }
    if (!hi || !lo) {
      r.reading.push_back("没有找到明显的波段，改用近 " + std::to_string(lookback) + " 个交易日的最高价和最低价");
      return r;
    }
    if (*lo < *hi) {
      ref = Leg{*lo, *hi, low[*lo], high[*hi], true};
    } else {
      ref = Leg{*hi, *lo, high[*hi], low[*lo], false};
    }
  }
  const Leg& leg = *ref;
  const double A = leg.a, B = leg.b, C = close[n - 1];
  const double rpos = A == B ? 0 : (C - B) / (A - B);
  std::vector<FibLevel> levels;
  for (double ratio : RATIOS) levels.push_back({ratio, round_value(B + ratio * (A - B))});

  r.reading.push_back("参考波段：" + fmt_date(ts[leg.ia]) + " " + fmt_price(A, prec) + " → " + fmt_date(ts[leg.ib]) + " " +
                      fmt_price(B, prec) + "，" + (leg.rising ? "上涨" : "下跌") + " " +
                      fmt_fixed(std::fabs(B / A - 1) * 100, 1) + "%");
  if (fallback)
    r.reading.push_back("没有找到明显的波段，改用近 " + std::to_string(lookback) + " 个交易日的最高价和最低价");
  if (finite(C)) {
    r.reading.push_back("现价 " + fmt_price(C, prec) + " " + (leg.rising ? "回撤了这段涨幅的 " : "收复了这段跌幅的 ") +
                        fmt_fixed(rpos * 100, 1) + "%");
  }
  r.reading.push_back("0.382、0.5、0.618 三个位置分别在 " + fmt_price(levels[2].price, prec) + "、" +
                      fmt_price(levels[3].price, prec) + "、" + fmt_price(levels[4].price, prec));
  if (finite(C) && C != 0) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < levels.size(); ++k)
      if (std::fabs(levels[k].price / C - 1) < std::fabs(levels[best].price / C - 1)) best = k;
    const double dist = (levels[best].price / C - 1) * 100;
    std::string line = "离现价最近的是 " + std::string(kRatioText[best]) + " 位置（" + fmt_price(levels[best].price, prec) +
                       "，距现价 " + fmt_signed(dist, 1) + "%）";
    if (std::fabs(dist) <= 1) line += "，正在测试这个位置";
    r.reading.push_back(line);
  }

  // 7. Bias from the position; bull and bear swap on a falling leg.
  Bias bias = Bias::neutral;
  if (finite(rpos)) {
    if (rpos < 0.236) bias = Bias::bull;
    else if (rpos >= 0.382 && rpos <= 0.618) bias = Bias::watch;
    else if (rpos > 0.786) bias = Bias::bear;
  }
  if (!leg.rising && bias == Bias::bull) bias = Bias::bear;
  else if (!leg.rising && bias == Bias::bear) bias = Bias::bull;
  r.bias = bias;

  r.drawings.push_back(fib(pt(ts[leg.ia], A), pt(ts[leg.ib], B), levels, leg.rising ? "up" : "down"));

  // 9. Event study: legs like the reference reaching their 0.618 level while intact.
  std::vector<std::size_t> bars;
  for (const auto& l : legs_of(all)) {
    if (l.rising != leg.rising || !(l.amp() >= threshold)) continue;
    const double level = l.b + 0.618 * (l.a - l.b);
    // Bar t counts while every bar before it kept the leg intact.
    for (std::size_t t = l.ib + 1; t < n; ++t) {
      if (l.rising ? low[t] <= level : high[t] >= level) {
        bars.push_back(t);
        break;
      }
      if (l.rising ? (high[t] > l.b || low[t] <= l.a) : (low[t] < l.b || high[t] >= l.a)) break;
    }
  }
  std::sort(bars.begin(), bars.end());
  r.history = detail::study(ctx, bars, leg.rising ? "上涨波段回撤到 0.618 位置之后" : "下跌波段反弹到 0.618 位置之后");
  return r;
}

}  // namespace qx::analysis
