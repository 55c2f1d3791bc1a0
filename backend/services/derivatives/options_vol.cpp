/*
 * Computes historical volatility, ranks the current implied volatility within its history, and
 * picks out unusual option trades. iv_history reads the rows of iv_daily in date order and passes
 * them to iv_rank, and ivr_now keeps just the rank. options_activity chooses between the stored
 * and the live chain, lets analyze do the counting, and turns the failures it catches into an
 * empty result with a note.
 */
#include "services/derivatives/options_vol.h"

#include <algorithm>
#include <cmath>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "data/store/calendar.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/options_table.h"

namespace qx::options {

std::optional<double> hv(std::span<const double> closes, std::size_t n) {
  std::vector<double> pos;
  for (double c : closes) {
    if (std::isfinite(c) && c > 0) pos.push_back(c);
  }
  // n returns need n + 1 positive closes, and the sample variance divides by n - 1, hence n of at
  // least 2. For n = 2, closes of 100, 110 and 121 give two equal log returns of about 0.0953, so
  // the result is about 0. The factor of 252 trading days makes it a yearly figure.
  if (n < 2 || pos.size() < n + 1) return std::nullopt;
  std::vector<double> ret;
  for (std::size_t i = pos.size() - n; i < pos.size(); ++i) ret.push_back(std::log(pos[i] / pos[i - 1]));
  double mean = 0;
  for (double x : ret) mean += x;
  mean /= double(n);
  double ss = 0;
  for (double x : ret) ss += (x - mean) * (x - mean);
  return finite_opt(std::sqrt(ss / double(n - 1)) * std::sqrt(252.0));
}

std::optional<double> ivr_of(std::size_t n, double lo, double hi, double current) {
  // A flat history has no range to divide by and gives null. With a low of 0.10, a high of 0.30
  // and a current 0.15 the rank is 25; a current value outside the range gives a rank below 0 or
  // above 100.
  if (n < IV_MIN_DAYS || !(hi > lo)) return std::nullopt;
  return finite_opt((current - lo) / (hi - lo) * 100);
}

IvRank iv_rank(std::span<const std::pair<std::int32_t, std::optional<double>>> history,
               std::optional<double> current) {
  std::vector<std::pair<std::int32_t, double>> vals;
  for (const auto& [d, v] : history) {
    if (v) vals.emplace_back(d, *v);
  }
  // The oldest values are cut from the front, so history must come in ascending date order. Nulls
  // were dropped first, so the window counts days with a value.
  if (vals.size() > IV_WINDOW) vals.erase(vals.begin(), vals.end() - IV_WINDOW);
  if (vals.empty()) return {std::nullopt, std::nullopt, "还没有 IV 历史"};
  if (!current) return {};
  if (vals.size() < IV_MIN_DAYS) {
    return {std::nullopt, std::nullopt,
            "IV 历史不足 60 天（从 " + iso_date(vals.front().first) + " 开始积累），IV Rank 暂不可用"};
  }
  double lo = vals.front().second, hi = lo;
  std::size_t below = 0;
  for (const auto& [d, v] : vals) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    // Only values strictly below the current one count: 90 of 120 gives a percentile of 75, and
    // days equal to it add nothing.
    if (v < *current) ++below;
  }
  IvRank out;
  out.ivr = ivr_of(vals.size(), lo, hi, *current);
  out.ivp = double(below) / double(vals.size()) * 100;
  if (vals.size() != IV_WINDOW) out.note = "基于 " + std::to_string(vals.size()) + " 天的历史计算";
  return out;
}

schemas::IvHistory iv_history(Runtime& rt, std::string_view underlying, std::int64_t days,
                              std::optional<std::int32_t> today) {
  schemas::IvHistory out;
  out.underlying = std::string(underlying);
  Table t;
  if (rt.duck && rt.duck->table_exists("iv_daily")) {
    t = rt.duck->df("SELECT date, iv30, hv20, hv60 FROM iv_daily WHERE underlying = ? ORDER BY date",
                    {std::string(underlying)});
  }
  if (t.empty()) {
    out.note = "还没有 IV 历史（期权链快照每天积累）";
    return out;
  }
  // Microseconds since the epoch divided by those in a day give the UTC day number, the unit of
  // the stored dates.
  const std::int32_t from = today.value_or(std::int32_t(to_micros(rt.now()) / 86'400'000'000LL)) - std::int32_t(days);
  std::vector<std::pair<std::int32_t, std::optional<double>>> hist;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const std::int32_t d = *date_cell(t, "date", i);
    auto iv = num_cell(t, "iv30", i);
    // The rank uses the whole history; days limits only the series returned. That is why ivr_now
    // can ask for 0 days and still get a rank.
    hist.emplace_back(d, iv);
    if (iv) out.current_iv30 = iv;
    if (d >= from) {
      out.dates.push_back(IsoDate{d});
      out.iv30.push_back(iv);
      out.hv20.push_back(num_cell(t, "hv20", i));
      out.hv60.push_back(num_cell(t, "hv60", i));
    }
  }
  IvRank r = iv_rank(hist, out.current_iv30);
  out.ivr = r.ivr;
  out.ivp = r.ivp;
  out.note = r.note;
  return out;
}

std::optional<double> ivr_now(Runtime& rt, std::string_view underlying) { return iv_history(rt, underlying, 0).ivr; }

bool is_unusual(std::optional<double> volume, std::optional<double> oi, std::optional<double> mid) {
  const double v = volume.value_or(0);
  if (v < 500) return false;
  // Without open interest to compare with, the volume must reach 1000 instead of 500. A volume of
  // 600 against an open interest of 250 passes, and at a mid of 2 its value, 600 * 2 * 100 =
  // 120000, passes the last test too.
  if (oi && *oi > 0) {
    if (v < 2 * *oi) return false;
  } else if (v < 1000) {
    return false;
  }
  return mid.has_value() && v * *mid * 100 >= 100000;
}

Activity analyze(std::span<const schemas::OptionRow> rows) {
  Activity out;
  std::vector<const schemas::OptionRow*> cand;
  for (const auto& r : rows) {
    if (r.dte <= ACTIVITY_MAX_DTE && is_unusual(r.volume, r.oi, r.mid)) cand.push_back(&r);
  }
  // The largest traded value comes first, and equal ones keep their chain order. is_unusual has
  // already required a mid, so no candidate is ranked on a missing price.
  std::stable_sort(cand.begin(), cand.end(), [](const auto* a, const auto* b) {
    return a->volume.value_or(0) * a->mid.value_or(0) > b->volume.value_or(0) * b->mid.value_or(0);
  });
  for (std::size_t i = 0; i < cand.size() && i < ACTIVITY_TOP_N; ++i) {
    const auto& r = *cand[i];
    schemas::UnusualOption u;
    u.contract = r.contract;
    u.cp = r.cp;
    u.strike = r.strike;
    u.expiry = r.expiry;
    u.volume = r.volume;
    u.oi = r.oi;
    if (r.oi && *r.oi != 0) u.vol_oi_ratio = finite_opt(r.volume.value_or(0) / *r.oi);
    u.iv = r.iv;
    out.unusual_options.push_back(std::move(u));
  }
  // These sums cover all rows, not just the candidates, and a missing figure counts as 0. A ratio
  // stays null when the call side is 0.
  double coi = 0, poi = 0, cv = 0, pv = 0;
  for (const auto& r : rows) {
    (r.cp == "C" ? coi : poi) += r.oi.value_or(0);
    (r.cp == "C" ? cv : pv) += r.volume.value_or(0);
  }
  if (coi > 0) out.put_call_oi_ratio = poi / coi;
  if (cv > 0) out.put_call_volume_ratio = pv / cv;
  return out;
}

std::pair<Activity, PartMeta> options_activity(Runtime& rt, std::string_view symbol) {
  try {
    Snapshot snap = latest_snapshot(rt, symbol);
    // A snapshot from the last US session or later is used as it is; an older or missing one makes
    // chain_rows try the live source.
    const bool fresh = snap.date && *snap.date >= last_session_date("us", rt.now());
    ChainRows c = chain_rows(rt, symbol, fresh);
    if (c.rows.empty()) {
      return {Activity{}, part_meta_from(c.meta.source, c.meta.as_of, c.meta.delay, c.meta.stale, "没有期权数据")};
    }
    Activity a = analyze(c.rows);
    PartMeta m = c.meta;
    m.note = m.note ? *m.note + "；" + std::string(DIRECTION_NOTE) : std::string(DIRECTION_NOTE);
    return {std::move(a), m};
  } catch (const QxError& e) {
    return {Activity{}, part_meta_from(std::nullopt, std::nullopt, std::nullopt, true, "没有期权数据：" + e.message())};
  } catch (const std::invalid_argument&) {
    // The router does not know the capability (its providers are not registered).
    return {Activity{}, part_meta_from(std::nullopt, std::nullopt, std::nullopt, true, "没有期权数据：数据源未登记")};
  }
}

}  // namespace qx::options
