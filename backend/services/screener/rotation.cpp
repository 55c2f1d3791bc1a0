/*
 * Turns stored daily closes into relative strength points for a set of sectors. build_rrg
 * validates its arguments, loads one benchmark series and the sector table, and cuts that table
 * into per-code runs. Each run goes through series_of, and through to_weekly for weekly charts,
 * before rrg_series joins it to the benchmark by date and normalises it twice. Sectors with too
 * little data are collected by name and end up in the note rather than raising an error. The steps
 * rely on dates ascending within each code, which the queries' ORDER BY provides.
 */
#include "services/screener/rotation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "data/symbol_input.h"
#include "data/sync/reference.h"

namespace qx::screener::rotation {

// The table column (the screener also has a field column of its own).
using ::qx::Column;
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ISO year and week of a date, as one comparable number.
std::int64_t iso_week(std::int32_t days) {
  // 1970-01-01 was a Thursday; ISO weekday 1 (Monday) .. 7 (Sunday).
  const int weekday = static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;
  // Example: 2021-01-01 is a Friday (weekday 5), so its Thursday is 2020-12-31, day index 365 of
  // 2020; 365 / 7 + 1 = 53 gives 202053. Days on both sides of New Year therefore share one key.
  const std::int32_t thursday = days - weekday + 4;  // the week's Thursday decides its year
  int y;
  unsigned m, d;
  civil_from_days(thursday, y, m, d);
  const std::int32_t week = (thursday - days_from_civil(y, 1, 1)) / 7 + 1;
  return static_cast<std::int64_t>(y) * 100 + week;
}

// Population mean and deviation of the w values ending at i, or nullopt
// when one of them is missing.
bool window_stats(const std::vector<double>& v, std::size_t i, int w, double& mean, double& sd) {
  // Must come first: i + 1 - w is unsigned and would wrap around for a window that starts before
  // the series.
  if (i + 1 < static_cast<std::size_t>(w)) return false;
  double sum = 0;
  for (std::size_t k = i + 1 - w; k <= i; ++k) {
    if (!std::isfinite(v[k])) return false;
    sum += v[k];
  }
  mean = sum / w;
  double sq = 0;
  for (std::size_t k = i + 1 - w; k <= i; ++k) sq += (v[k] - mean) * (v[k] - mean);
  sd = std::sqrt(sq / w);
  return true;
}

// Takes the half-open row range [begin, end). Rows with a missing date or close are dropped, not
// filled, so the two vectors stay parallel.
Closes series_of(const Table& t, std::size_t begin, std::size_t end) {
  Closes c;
  const Column& date = t.col("date");
  const Column& close = t.col("close");
  for (std::size_t i = begin; i < end; ++i) {
    if (date.is_null(i) || close.is_null(i) || !std::isfinite(close.number(i))) continue;
    c.dates.push_back(static_cast<std::int32_t>(*date.integer(i)));
    c.closes.push_back(close.number(i));
  }
  return c;
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

}  // namespace

Closes to_weekly(const Closes& daily) {
  Closes out;
  for (std::size_t i = 0; i < daily.dates.size(); ++i) {
    // The final element is kept even when its week is still running, so the newest weekly point
    // can move as days are added.
    const bool last_of_week =
        i + 1 == daily.dates.size() || iso_week(daily.dates[i + 1]) != iso_week(daily.dates[i]);
    if (!last_of_week) continue;
    out.dates.push_back(daily.dates[i]);
    out.closes.push_back(daily.closes[i]);
  }
  return out;
}

std::vector<RrgPoint> rrg_series(const Closes& sector, const Closes& bench, int w, std::size_t* common) {
  std::vector<std::int32_t> dates;
  std::vector<double> rs;
  // Merge join on exact dates, advancing whichever side is older. Weekly series carry their own
  // last trading date, so a week in which sector and benchmark ended on different days is dropped.
  for (std::size_t i = 0, j = 0; i < sector.dates.size() && j < bench.dates.size();) {
    if (sector.dates[i] < bench.dates[j]) {
      ++i;
    } else if (bench.dates[j] < sector.dates[i]) {
      ++j;
    } else {
      dates.push_back(sector.dates[i]);
      rs.push_back(100.0 * sector.closes[i] / bench.closes[j]);
      ++i;
      ++j;
    }
  }
  if (common) *common = dates.size();
  const std::size_t n = dates.size();
  std::vector<double> ratio(n, NaN), roc(n, NaN), mom(n, NaN);
  double mean = 0, sd = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A z-score shifted to 100: for w = 3 and strengths 98, 100, 102 the mean is 100 and sd 1.633,
    // giving 101.22. The threshold scales with the strength so that rounding noise in a flat
    // window isn't divided into a large score; such points stay NaN.
    if (window_stats(rs, i, w, mean, sd) && sd > ZERO_STD * std::abs(rs[i])) ratio[i] = 100 + (rs[i] - mean) / sd;
    if (!std::isfinite(ratio[i])) ratio[i] = NaN;
    if (i > 0 && std::isfinite(ratio[i]) && std::isfinite(ratio[i - 1])) {
      roc[i] = 100 * (ratio[i] / ratio[i - 1] - 1);
      if (!std::isfinite(roc[i])) roc[i] = NaN;
    }
    // The first ratio exists at index w - 1, the first roc at w, and so the first momentum at 2w -
    // 1. One NaN in roc blanks the momentum of every window containing it.
    if (window_stats(roc, i, w, mean, sd) && sd > ZERO_STD) mom[i] = 100 + (roc[i] - mean) / sd;
  }
  std::vector<RrgPoint> out;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(ratio[i]) && std::isfinite(mom[i])) out.push_back({dates[i], ratio[i], mom[i]});
  return out;
}

// Exactly 100 counts as the strong side on both axes: (100, 99.5) is "weakening".
std::string quadrant(double rs_ratio, double rs_momentum) {
  if (rs_ratio >= 100) return rs_momentum >= 100 ? "leading" : "weakening";
  return rs_momentum >= 100 ? "improving" : "lagging";
}

std::pair<Table, std::map<std::string, std::string>> _closes(Runtime& rt, std::string_view taxonomy) {
  std::map<std::string, std::string> names;
  if (taxonomy == "us_sector_etf") {
    std::vector<std::string> symbols;
    for (const auto& [ticker, name] : sync::SECTOR_ETFS) {
      // SPY is the benchmark of this taxonomy, so it isn't plotted against itself.
      if (ticker == "SPY") continue;
      symbols.push_back("US:" + std::string(ticker));
      names[std::string(ticker)] = std::string(ticker) + " " + std::string(name);
    }
    // substr counts from 1, so position 4 strips "US:" and leaves the ticker that keys names.
    Table t = rt.duck->df(
        "SELECT substr(symbol, 4) AS group_code, date, close FROM bars_daily WHERE symbol = ANY(?) "
        "ORDER BY group_code, date",
        {symbols});
    return {std::move(t), std::move(names)};
  }
  Table t = rt.duck->df(
      "SELECT group_code, date, close FROM group_daily WHERE taxonomy = 'sw_l1' ORDER BY group_code, date");
  for (const auto& r : rt.duck->rows("SELECT code, name FROM groups WHERE taxonomy = 'sw_l1'"))
    if (!r[1].is_null()) names[r[0].as_text()] = r[1].as_text();
  return {std::move(t), std::move(names)};
}

RrgAnswer build_rrg(Runtime& rt, std::string_view taxonomy, std::string_view benchmark, std::string_view freq,
                    int tail) {
  if (taxonomy != "sw_l1" && taxonomy != "us_sector_etf")
    throw bad_request("taxonomy 取值应为 sw_l1 或 us_sector_etf", Json{{"taxonomy", taxonomy}});
  data::require_symbol(benchmark);
  std::string bench_symbol(benchmark);
  if (taxonomy == "us_sector_etf") {
    bench_symbol = US_BENCH;
  } else if (benchmark != "SH:000300" && benchmark != "SH:000001" && benchmark != "SH:000905") {
    throw bad_request("benchmark 取值应为 SH:000300、SH:000001、SH:000905", Json{{"benchmark", benchmark}});
  }
  if (freq != "weekly" && freq != "daily") throw bad_request("freq 取值应为 weekly 或 daily", Json{{"freq", freq}});
  const bool weekly = freq == "weekly";
  const int w = weekly ? WINDOW_WEEKLY : WINDOW_DAILY;
  // Weekly with tail 8 needs 2 * 10 + 8 + 1 = 29 shared dates, which yield at most 10 complete
  // points.
  const std::size_t need = static_cast<std::size_t>(2 * w + tail + 1);

  const Table bt = rt.duck->df("SELECT date, close FROM bars_daily WHERE symbol = ? ORDER BY date", {bench_symbol});
  Closes bench = series_of(bt, 0, bt.rows());
  if (weekly && !bench.dates.empty()) bench = to_weekly(bench);
  auto [table, names] = _closes(rt, taxonomy);

  RrgAnswer out;
  out.data.taxonomy = std::string(taxonomy);
  out.data.benchmark = bench_symbol;
  out.data.freq = std::string(freq);
  std::vector<std::string> left_out;
  std::optional<std::int32_t> latest;
  const Column& code = table.col("group_code");
  // Walks runs of equal codes, which works only because the table is sorted by group_code;
  // unsorted rows would split a sector into several series.
  for (std::size_t b = 0; b < table.rows();) {
    std::size_t e = b;
    const std::string c(code.text(b).value_or(""));
    while (e < table.rows() && code.text(e).value_or("") == c) ++e;
    Closes s = series_of(table, b, e);
    b = e;
    if (weekly) s = to_weekly(s);
    const auto name_it = names.find(c);
    const std::string name = name_it == names.end() ? c : name_it->second;
    std::size_t common = 0;
    const auto points = bench.dates.empty() ? std::vector<RrgPoint>{} : rrg_series(s, bench, w, &common);
    // Both tests matter: enough shared dates can still give too few points when flat windows leave
    // gaps. The size test also keeps points.size() - tail below from wrapping.
    if (points.size() < static_cast<std::size_t>(tail) || common < need) {
      left_out.push_back(name);
      continue;
    }
    schemas::RrgSeries r;
    r.code = c;
    r.name = name;
    for (std::size_t i = points.size() - tail; i < points.size(); ++i)
      r.tail.push_back({IsoDate{points[i].date}, round3(points[i].rs_ratio), round3(points[i].rs_momentum)});
    // Uses the unrounded values, so a ratio of 99.9996 is shown as 100 but still classed as below
    // 100.
    r.quadrant = quadrant(points.back().rs_ratio, points.back().rs_momentum);
    // Sectors may end on different dates; the newest one dates the whole answer.
    latest = std::max(latest.value_or(points.back().date), points.back().date);
    out.data.series.push_back(std::move(r));
  }
  // Codes of the group table without any close are left out too.
  std::set<std::string, std::less<>> seen;
  // Holds every code that had rows, whether charted or already left out above, so no name is
  // listed twice.
  for (std::size_t i = 0; i < table.rows(); ++i) seen.emplace(code.text(i).value_or(""));
  for (const auto& [c, name] : names)
    if (!seen.count(c)) left_out.push_back(name);
  std::string note(APPROX_NOTE);
  if (!left_out.empty()) {
    note += "；数据不足未显示：";
    for (std::size_t i = 0; i < left_out.size(); ++i) note += (i ? "、" : "") + left_out[i];
  }
  NamedMap<PartMeta> parts;
  // With no sector charted there is no date to report, but the note still names what was left out.
  parts.set("rrg", latest ? db_meta(*latest, "cn", note)
                          : part_meta_from(std::nullopt, std::nullopt, std::nullopt, false, note));
  out.meta = merge_meta(parts);
  return out;
}

}  // namespace qx::screener::rotation
