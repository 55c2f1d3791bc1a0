/*
 * Turns one stock's daily bars into columns of feature values at the requested dates. tech_rows
 * first fixes the bar positions of those dates, then computes each indicator over the whole
 * adjusted history, and RowWriter reads the results at these positions into a FeatureBlock. The
 * block's dates must be complete before the first column is created, because columns take their
 * length from them. The price-limit and chip helpers add their A-share columns last, when the
 * options ask for them. Missing values travel as NaN through all steps.
 */
#include "services/screener/tech_features.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/base/time.h"
#include "data/symbols.h"
#include "services/analysis/bar_frame.h"
#include "services/analysis/counts.h"
#include "services/analysis/divergence.h"
#include "services/analysis/indicators.h"
#include "services/analysis/primitives.h"
#include "services/market/chips.h"

namespace qx::screener {

// A new column gets the length of date at that moment, so a date appended later would leave it
// short. The returned reference stays valid while other columns are added, since map nodes do not
// move; chip_fields holds four of them at once.
std::vector<double>& FeatureBlock::col(std::string_view key) {
  auto it = cols.find(key);
  if (it == cols.end()) {
    it = cols.emplace(std::string(key), std::vector<double>(date.size(), std::numeric_limits<double>::quiet_NaN()))
             .first;
  }
  return it->second;
}

// Null means the field was never computed, which differs from a column that exists with every
// value missing.
const std::vector<double>* FeatureBlock::find(std::string_view key) const {
  const auto it = cols.find(key);
  return it == cols.end() ? nullptr : &it->second;
}

namespace {

namespace pr = primitives;
using pr::Series;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const log::Logger lg("quibex.screener");

// Change of a against b in percent: 110 against 100 gives 10. A zero b yields an infinity or NaN,
// and both come back as missing.
double pct(double a, double b) {
  const double v = (a / b - 1.0) * 100.0;
  return std::isfinite(v) ? v : kNaN;
}

double flag(bool b) { return b ? 1.0 : 0.0; }

// Highest / lowest of the last n bars, missing until n bars exist.
Series strict(Series s, std::size_t n) {
  // With n = 250 positions 0 to 248 are blanked and 249 is the first one kept. n must be at least
  // 1, as n - 1 is unsigned.
  for (std::size_t i = 0; i < std::min(s.size(), n - 1); ++i) s[i] = kNaN;
  return s;
}

// Writes the rows: fn(i) gives the value at bar position i.
class RowWriter {
 public:
  // Both arguments are held by reference and must outlive the writer. Row r of the block belongs
  // to pos[r], so out.date and pos need equal length and order.
  RowWriter(FeatureBlock& out, const std::vector<std::size_t>& pos) : out_(out), pos_(pos) {}
  template <class F>
  void put(std::string_view key, F&& fn) {
    auto& c = out_.col(key);
    for (std::size_t r = 0; r < pos_.size(); ++r) {
      const double v = fn(pos_[r]);
      // Infinities, such as a ratio to a zero average volume, are stored as missing here, so
      // callers may divide without checking.
      c[r] = std::isfinite(v) ? v : kNaN;
    }
  }
  void series(std::string_view key, const Series& s) {
    put(key, [&](std::size_t i) { return s[i]; });
  }

 private:
  FeatureBlock& out_;
  const std::vector<std::size_t>& pos_;
};

// The prior calendar year's last adjusted close for each bar (NaN when the
// series has no bar in that year).
Series prev_year_close(const TechSeries& s, const Series& c) {
  Series out(s.size(), kNaN);
  int year = 0;
  double last_of_prev = kNaN, last_close = kNaN;
  int last_year = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(s.date[i], y, m, d);
    if (y != year) {
      // At a change of year last_close still holds the final close of the preceding bar's year,
      // and it counts only if that year is the one directly before. Bars jumping from 2023 to 2025
      // give NaN for all of 2025. The close is updated after out[i] is set, so a bar never serves
      // as its own reference.
      last_of_prev = last_year == y - 1 ? last_close : kNaN;
      year = y;
    }
    out[i] = last_of_prev;
    last_close = c[i];
    last_year = y;
  }
  return out;
}

// Percentile of w at t among the finite values of the last n bars including t.
double window_rank(const Series& w, std::size_t t, std::size_t n) {
  // The length test comes first because t + 1 - n below would wrap around on a short history.
  if (t + 1 < n || !std::isfinite(w[t])) return kNaN;
  double below = 0, equal = 0;
  for (std::size_t j = t + 1 - n; j <= t; ++j) {
    if (!std::isfinite(w[j])) return kNaN;
    below += w[j] < w[t];
    equal += w[j] == w[t];
  }
  // Ties count half, the bar itself included: the single highest of 120 values ranks (119 + 0.5) /
  // 120 = 99.58, and 120 equal values rank 50.
  return (below + 0.5 * equal) / static_cast<double>(n) * 100.0;
}

// Whether any bar of the last n including t is set.
double any_last(const std::vector<std::uint8_t>& hit, std::size_t t, std::size_t n) {
  // Near the start the window is clipped instead of missing: t = 1 with n = 3 looks at bars 0 and
  // 1.
  const std::size_t from = t + 1 >= n ? t + 1 - n : 0;
  for (std::size_t j = from; j <= t; ++j) {
    if (hit[j]) return 1.0;
  }
  return 0.0;
}

// Works on the stored prices, not the adjusted ones, and applies the single percentage p to every
// bar. Bar 0 has no previous close, so its three flags stay missing.
void limit_fields(const TechSeries& s, double p, RowWriter& w) {
  const std::size_t n = s.size();
  Series up(n, kNaN), down(n, kNaN), broken(n, kNaN), streak(n, 0.0), count(n, 0.0);
  std::vector<std::uint8_t> is_up(n, 0);
  for (std::size_t i = 1; i < n; ++i) {
    const auto u = data::limit_price_cents(s.close[i - 1], p, true);
    const auto d = data::limit_price_cents(s.close[i - 1], p, false);
    const auto c = data::price_cents(s.close[i]);
    const auto h = data::price_cents(s.high[i]);
    // A bar that cannot be priced keeps NaN flags, while is_up stays 0, so it ends a streak and
    // adds nothing to the count. The high is not required here because only the broken flag uses
    // it.
    if (!u || !d || !c) continue;
    // Comparing in cents keeps floating-point noise from deciding whether a close sits exactly on
    // the limit.
    is_up[i] = *c >= *u;
    up[i] = flag(is_up[i]);
    down[i] = flag(*c <= *d);
    // Set when the high reached the upper limit but the close fell back below it.
    broken[i] = flag(h && *h >= *u && !is_up[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    streak[i] = is_up[i] ? (i > 0 ? streak[i - 1] : 0.0) + 1.0 : 0.0;
    // A running sum over 250 bars: bar 250 adds itself and drops bar 0. Earlier bars count
    // whatever history there is.
    count[i] = (i > 0 ? count[i - 1] : 0.0) + is_up[i] - (i >= 250 ? is_up[i - 250] : 0);
  }
  w.series("limit_up", up);
  w.series("limit_down", down);
  w.series("zt_broken", broken);
  w.series("limit_streak", streak);
  w.series("limit_up_count_250", count);
}

// h, l and c are the adjusted prices, while s still holds the stored ones; pos must be ascending,
// since its front is taken as the earliest requested bar.
void chip_fields(const TechSeries& s, const Series& h, const Series& l, const Series& c,
                 const std::vector<std::size_t>& pos, const TechOptions& o, FeatureBlock& out) {
  const std::size_t n = s.size();
  // Both early returns come before any column is created, so the chip fields are then absent from
  // the block.
  if (n < 30 || pos.empty()) return;
  if (std::none_of(s.turnover_pct.begin(), s.turnover_pct.end(), [](double t) { return std::isfinite(t); })) return;
  chips::ChipInput in;
  in.dates = s.date;
  in.ts.assign(n, 0);
  in.high = h;
  in.low = l;
  in.close = c;
  in.avg.resize(n);
  in.turnover.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Amount over volume is the day's average stored price, and the factor lifts it to the
    // adjusted scale: 1000 / 100 x 2 = 20. If it is not finite or lies outside the day's low and
    // high, the mean of high, low and close replaces it.
    const double avg = s.amount[i] / s.volume[i] * s.factor[i];
    in.avg[i] = std::isfinite(avg) && avg >= l[i] && avg <= h[i] ? avg : (h[i] + l[i] + c[i]) / 3.0;
    // Percent becomes a fraction capped at one: 3.5 gives 0.035 and 120 gives 1.
    in.turnover[i] = std::isfinite(s.turnover_pct[i]) ? std::min(s.turnover_pct[i] / 100.0, 1.0) : kNaN;
  }
  const std::size_t i0 = pos.front();
  // The history must reach back to the first requested bar plus the 20 entries its change needs.
  // With 1000 bars, the first request at position 990 and 3 rows, this asks for 10 + 3 + 20 = 33
  // entries.
  const std::size_t keep = std::min(n, (n - i0) + pos.size() + 20);
  chips::ChipResult r;
  // A failing model costs only the chip columns, which are created after this block; the fields
  // already written stay.
  try {
    r = chips::compute_chips(in, n, {}, keep);
  } catch (const std::exception& e) {
    lg.error("chips failed for {}: {}", o.symbol, e.what());
    return;
  }
  std::map<std::int32_t, std::size_t> entry;
  // The history covers only the kept tail, so its positions differ from bar positions and entries
  // are matched by date.
  for (std::size_t j = 0; j < r.history.size(); ++j) entry[r.history[j].date] = j;
  auto& profit = out.col("chip_profit_ratio");
  auto& conc = out.col("chip_conc90_pct");
  auto& chg = out.col("chip_conc90_chg20_pct");
  auto& dist = out.col("chip_avg_cost_dist_pct");
  for (std::size_t k = 0; k < pos.size(); ++k) {
    const auto it = entry.find(s.date[pos[k]]);
    if (it == entry.end()) continue;
    const auto& e = r.history[it->second];
    const auto fin = [](double v) { return std::isfinite(v) ? v : kNaN; };
    profit[k] = fin(e.profit_ratio);
    conc[k] = fin(e.conc90_pct);
    // The comparison is with the entry 20 places earlier in the history, not 20 calendar days
    // earlier.
    chg[k] = it->second >= 20 ? pct(e.conc90_pct, r.history[it->second - 20].conc90_pct) : kNaN;
    dist[k] = e.avg_cost == 0 ? kNaN : pct(c[pos[k]], e.avg_cost);
  }
}

}  // namespace

FeatureBlock tech_rows(const TechSeries& s, std::span<const std::int32_t> dates, const TechOptions& o) {
  const std::size_t n = s.size();
  std::vector<std::int32_t> wanted(dates.begin(), dates.end());
  // binary_search needs sorted input. The loop walks the bars, so a date requested twice still
  // gives one row and the rows follow bar order.
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::size_t> pos;
  FeatureBlock out;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::binary_search(wanted.begin(), wanted.end(), s.date[i])) {
      pos.push_back(i);
      out.date.push_back(s.date[i]);
    }
  }
  // Without any matching bar the block is returned with neither rows nor columns.
  if (pos.empty()) return out;
  const bool cn = o.market == "cn";

  Series o_(n), h(n), l(n), c(n), amount(n);
  for (std::size_t i = 0; i < n; ++i) {
    o_[i] = s.open[i] * s.factor[i];
    h[i] = s.high[i] * s.factor[i];
    l[i] = s.low[i] * s.factor[i];
    c[i] = s.close[i] * s.factor[i];
    // Outside the cn market the amount is estimated as stored close times volume.
    amount[i] = cn ? s.amount[i] : s.close[i] * s.volume[i];
  }
  const auto& f = s.factor;
  const auto& v = s.volume;
  RowWriter w(out, pos);
  // Price levels in the prices of their own day.
  const auto level = [&](std::string_view key, const Series& adj) {
    // Averages and MACD lines scale with price, so dividing by the row's factor restores that
    // day's price: an adjusted average of 20 with factor 2 is written as 10.
    w.put(key, [&](std::size_t i) { return adj[i] / f[i]; });
  };
  // The test guards the unsigned subtraction: the first k bars have nothing to refer to and give
  // NaN.
  const auto ref = [&](const Series& x, std::size_t i, std::size_t k) { return i >= k ? x[i - k] : kNaN; };

  // With 100 stored bars before the series, position 0 is listing day 101.
  w.put("list_days", [&](std::size_t i) { return static_cast<double>(o.list_base + static_cast<std::int64_t>(i) + 1); });
  w.put("close", [&](std::size_t i) { return s.close[i]; });
  w.put("change_pct", [&](std::size_t i) { return pct(c[i], ref(c, i, 1)); });
  for (const auto& [key, k] : {std::pair{"ret_5d_pct", 5}, {"ret_20d_pct", 20}, {"ret_60d_pct", 60},
                               {"ret_120d_pct", 120}, {"ret_250d_pct", 250}}) {
    w.put(key, [&, k = k](std::size_t i) { return pct(c[i], ref(c, i, k)); });
  }
  const Series prev_year = prev_year_close(s, c);
  w.put("ytd_pct", [&](std::size_t i) { return pct(c[i], prev_year[i]); });
  const Series hh250 = strict(pr::HHV(h, 250), 250);
  const Series ll250 = pr::LLV(l, 250);
  const Series hh60 = strict(pr::HHV(h, 60), 60);
  const Series ll60 = strict(pr::LLV(l, 60), 60);
  w.put("dist_high250_pct", [&](std::size_t i) { return pct(c[i], hh250[i]); });
  w.put("dist_low250_pct", [&](std::size_t i) { return pct(c[i], ll250[i]); });
  // The range is read one bar back, so today's move does not widen it: a 60-bar high of 12 over a
  // low of 10 gives 20.
  w.put("range60_pct", [&](std::size_t i) { return pct(ref(hh60, i, 1), ref(ll60, i, 1)); });
  // The close is held against the highs of the 60 bars before it. A window including today could
  // never be exceeded, because the close is at most today's own high. The first possible value is
  // therefore at the 61st bar.
  w.put("breakout_60", [&](std::size_t i) {
    const double ph = ref(hh60, i, 1);
    return std::isfinite(ph) && std::isfinite(c[i]) ? flag(c[i] > ph) : kNaN;
  });
  // Unlike the 60-bar breakout, this compares the day's high, so touching a new high is enough.
  w.put("new_high_250", [&](std::size_t i) {
    const double ph = ref(hh250, i, 1);
    return std::isfinite(ph) && std::isfinite(h[i]) ? flag(h[i] > ph) : kNaN;
  });
  const Series atr = pr::atr(h, l, c, 14);
  w.put("atr14_pct", [&](std::size_t i) { return atr[i] / c[i] * 100.0; });
  Series lr(n, kNaN);
  for (std::size_t i = 1; i < n; ++i) lr[i] = std::log(c[i] / c[i - 1]);
  for (auto& x : lr) x = std::isfinite(x) ? x : kNaN;
  const Series sd20 = pr::STD(lr, 20);
  // Scales the daily deviation to a year of 250 trading days: 0.02 gives 0.02 x 15.81 x 100 =
  // 31.6.
  w.put("vol20_pct", [&](std::size_t i) { return sd20[i] * std::sqrt(250.0) * 100.0; });

  const Series ma5 = pr::MA(c, 5), ma10 = pr::MA(c, 10), ma20 = pr::MA(c, 20), ma60 = pr::MA(c, 60),
               ma120 = pr::MA(c, 120), ma250 = pr::MA(c, 250);
  level("ma5", ma5);
  level("ma10", ma10);
  level("ma20", ma20);
  level("ma60", ma60);
  level("ma120", ma120);
  level("ma250", ma250);
  w.put("dist_ma20_pct", [&](std::size_t i) { return pct(c[i], ma20[i]); });
  w.put("dist_ma60_pct", [&](std::size_t i) { return pct(c[i], ma60[i]); });
  w.put("dist_ma250_pct", [&](std::size_t i) { return pct(c[i], ma250[i]); });
  // Comparisons with NaN are false, so without this check a short history would read as not
  // aligned instead of missing.
  const auto all4 = [&](std::size_t i) {
    return std::isfinite(ma5[i]) && std::isfinite(ma10[i]) && std::isfinite(ma20[i]) && std::isfinite(ma60[i]);
  };
  w.put("ma_bull_align", [&](std::size_t i) {
    return all4(i) ? flag(ma5[i] > ma10[i] && ma10[i] > ma20[i] && ma20[i] > ma60[i]) : kNaN;
  });
  w.put("ma_bear_align", [&](std::size_t i) {
    return all4(i) ? flag(ma5[i] < ma10[i] && ma10[i] < ma20[i] && ma20[i] < ma60[i]) : kNaN;
  });
  w.put("ma60_slope20_pct", [&](std::size_t i) { return pct(ma60[i], ref(ma60, i, 20)); });
  const Series slope = pr::SLOPE(c, 20);
  // Slope per bar over 20 bars relative to the close: 0.05 at a close of 10 gives 10 percent.
  w.put("slope20_pct", [&](std::size_t i) { return slope[i] * 20.0 / c[i] * 100.0; });

  const Series ema12 = pr::EMA(c, 12), ema26 = pr::EMA(c, 26);
  Series dif(n), hist(n);
  for (std::size_t i = 0; i < n; ++i) dif[i] = ema12[i] - ema26[i];
  const Series dea = pr::EMA(dif, 9);
  for (std::size_t i = 0; i < n; ++i) hist[i] = 2.0 * (dif[i] - dea[i]);
  level("macd_dif", dif);
  level("macd_dea", dea);
  level("macd_hist", hist);
  std::vector<std::uint8_t> cross(n, 0);
  // Equality on the previous bar counts as not yet above, so lines that touch and then part
  // upwards form a cross.
  for (std::size_t i = 1; i < n; ++i) cross[i] = dif[i] > dea[i] && dif[i - 1] <= dea[i - 1];
  w.put("macd_golden_3", [&](std::size_t i) {
    if (!std::isfinite(dea[i])) return kNaN;
    // A cross at bar 10 shows on bars 10, 11 and 12.
    return i < 2 ? 0.0 : any_last(cross, i, 3);
  });

  BarFrame frame;
  frame.size = n;
  frame.open = o_;
  frame.high = h;
  frame.low = l;
  frame.close = c;
  std::vector<std::uint8_t> bottom(n, 0), top(n, 0);
  for (const auto& d : analysis::find_divergences(frame, "MACD")) {
    // The mark goes on the confirming bar, so a row never shows a divergence before it could be
    // known. Positions outside the series are dropped, and any kind other than bottom is marked as
    // top.
    if (d.confirmed_i < n) (d.kind == "bottom" ? bottom : top)[d.confirmed_i] = 1;
  }
  w.put("macd_bottom_div_10", [&](std::size_t i) { return any_last(bottom, i, 10); });
  w.put("macd_top_div_10", [&](std::size_t i) { return any_last(top, i, 10); });

  w.series("rsi6", indicators::rsi_one(c, 6));
  w.series("rsi14", indicators::rsi_one(c, 14));
  const Series hh9 = pr::HHV(h, 9), ll9 = pr::LLV(l, 9);
  Series rsv(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double range = hh9[i] - ll9[i];
    // A flat nine-bar range would divide zero by zero, so it takes the midpoint 50; a missing
    // range is not equal to zero and stays missing.
    rsv[i] = range == 0 ? 50.0 : (c[i] - ll9[i]) / range * 100.0;
  }
  const Series k = pr::SMA(rsv, 3, 1), d = pr::SMA(k, 3, 1);
  // J may leave 0 to 100: K = 90 and D = 80 give 110.
  w.put("kdj_j", [&](std::size_t i) { return 3.0 * k[i] - 2.0 * d[i]; });
  const std::array<double, 2> dmi_params = {14, 6};
  w.series("adx14", indicators::dmi(frame, dmi_params).at("ADX"));

  const auto seq = analysis::seq_counts(c, 4);
  w.put("seq_up_count", [&](std::size_t i) { return static_cast<double>(seq.up[i]); });
  w.put("seq_down_count", [&](std::size_t i) { return static_cast<double>(seq.down[i]); });

  const Series sd_c = pr::STD(c, 20);
  Series bw(n, kNaN);
  for (std::size_t i = 0; i < n; ++i) {
    const double width = 4.0 * sd_c[i];
    // The bands lie two deviations either side of the average, hence the width of four: a
    // deviation of 0.5 around an average of 10 gives 0.2.
    if (ma20[i] > 0) bw[i] = width / ma20[i];
  }
  w.put("boll_pctb", [&](std::size_t i) {
    const double width = 4.0 * sd_c[i];
    // 0 is the lower band, 0.5 the average and 1 the upper band. Closes beyond the bands fall
    // outside 0 to 1, and a zero width gives a missing value.
    return width > 0 ? (c[i] - (ma20[i] - 2.0 * sd_c[i])) / width : kNaN;
  });
  w.put("boll_bw_rank_pct", [&](std::size_t i) { return window_rank(bw, i, 120); });

  w.put("volume", [&](std::size_t i) { return v[i]; });
  w.put("amount", [&](std::size_t i) { return amount[i]; });
  const Series amount20 = pr::MA(amount, 20), vol5 = pr::MA(v, 5), vol20 = pr::MA(v, 20);
  w.series("amount_ma20", amount20);
  // The average ends on the previous bar, so today's volume does not dilute its own ratio: 250
  // against an average of 100 gives 2.5.
  w.put("vol_ratio_5", [&](std::size_t i) { return v[i] / ref(vol5, i, 1); });
  w.put("vol_ratio_20", [&](std::size_t i) { return v[i] / ref(vol20, i, 1); });

  // Other markets stop here, so the columns below do not exist in their blocks.
  if (!cn) return out;
  w.put("turnover_pct", [&](std::size_t i) { return s.turnover_pct[i]; });
  const Series t60 = pr::MA(s.turnover_pct, 60);
  // Read one bar back like the volume averages, which leaves today's turnover out of its own
  // yardstick.
  w.put("turnover_ma60_pct", [&](std::size_t i) { return ref(t60, i, 1); });
  // The copy keeps the adjusted prices and adds amount and turnover as stored.
  BarFrame of = frame;
  of.amount = s.amount;
  of.turnover_pct = s.turnover_pct;
  const auto oversold = analysis::oversold_signal(of);
  w.put("oversold_yang_5", [&](std::size_t i) { return any_last(oversold.signal, i, 5); });
  if (o.limit_pct) limit_fields(s, *o.limit_pct, w);
  if (o.chips) chip_fields(s, h, l, c, pos, o, out);
  return out;
}

}  // namespace qx::screener
