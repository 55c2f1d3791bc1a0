#include "services/analysis/chart_compare.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "data/symbols.h"
#include "data/text.h"
#include "services/analysis/bar_service.h"

namespace qx {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The date a bar is matched by: its own for days, its period's end for weeks
// and months.
std::int32_t match_date(std::int32_t days, std::string_view period) {
  if (period == "1w") {
    const int weekday = ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; Monday = 0
    return days + (6 - weekday);
  }
  if (period == "1M") {
    int y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    return m == 12 ? days_from_civil(y + 1, 1, 1) - 1 : days_from_civil(y, m + 1, 1) - 1;
  }
  return days;
}

std::vector<std::int32_t> match_dates(const Table& t, std::string_view period) {
  const Column& date = t.col("date");
  std::vector<std::int32_t> out(t.rows());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = match_date(static_cast<std::int32_t>(date.integer(i).value_or(0)), period);
  }
  return out;
}

std::optional<double> present_chart_compare(double v) {
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  return v;
}

std::string name_of(const Series& s) { return s.sec && s.sec->name ? *s.sec->name : s.symbol; }

PartMeta eod_part(const Series& s) {
  PartMeta p;
  p.source = s.source;
  p.delay = Delay::eod;
  p.stale = s.stale;
  return p;
}

}  // namespace

std::vector<std::string> split_symbols(std::string_view given) {
  // Read as a whole first, so that a full-width comma parts codes too.
  const std::string whole = data::nfkc_text(given);
  std::string_view text = whole;
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) out.push_back(data::read_symbol(part));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::optional<double>> align_closes(const Table& base, const Table& other, std::string_view period) {
  const std::vector<std::int32_t> bd = match_dates(base, period);
  const std::vector<std::int32_t> od = match_dates(other, period);
  const Column& close = other.col("close");
  std::vector<std::optional<double>> out(bd.size());
  std::size_t j = 0;  // bars of `other` dated on or before the current base bar
  for (std::size_t i = 0; i < bd.size(); ++i) {
    while (j < od.size() && od[j] <= bd[i]) ++j;
    if (j > 0) out[i] = present_chart_compare(close.number(j - 1));
  }
  return out;
}

std::pair<schemas::CompareData, Meta> build_compare(BarService& bars, std::string_view base,
                                                    const std::vector<std::string>& others, std::string_view period,
                                                    std::string_view adjust, std::optional<std::int64_t> start,
                                                    std::optional<std::int64_t> end, SysTime now) {
  if (period != "1d" && period != "1w" && period != "1M") throw unsupported_period(period);
  std::vector<std::string> symbols;
  for (const auto& s : others) {
    if (s.empty() || s == base || std::find(symbols.begin(), symbols.end(), s) != symbols.end()) continue;
    symbols.push_back(s);
  }
  if (symbols.size() > MAX_COMPARE_SYMBOLS) {
    throw bad_request("对比标的最多 " + std::to_string(MAX_COMPARE_SYMBOLS) + " 个", Json{{"count", symbols.size()}});
  }

  const Series bs = bars.series(base, period, adjust, now);
  std::vector<std::size_t> keep;
  const Column& ts = bs.df->col("ts");
  for (std::size_t i = 0; i < bs.df->rows(); ++i) {
    const std::int64_t t = ts.integer(i).value_or(0);
    if ((!start || t >= *start) && (!end || t < *end)) keep.push_back(i);
  }
  const Table kept = bs.df->take(keep);

  schemas::CompareData data;
  data.base = std::string(base);
  data.period = schema::value_of<Period>(period).value_or(Period::d1);
  data.timestamps.reserve(kept.rows());
  for (std::size_t i = 0; i < kept.rows(); ++i) data.timestamps.push_back(*kept.col("ts").integer(i));
  NamedMap<PartMeta> parts;

  schemas::CompareSeries first{data.base, name_of(bs), {}};
  first.closes.reserve(kept.rows());
  for (std::size_t i = 0; i < kept.rows(); ++i) first.closes.push_back(present_chart_compare(kept.col("close").number(i)));
  data.series.push_back(std::move(first));
  parts.set(data.base, eod_part(bs));

  for (const auto& sym : symbols) {
    try {
      const Series os = bars.series(sym, period, adjust, now);
      data.series.push_back({sym, name_of(os), align_closes(kept, *os.df, period)});
      parts.set(sym, eod_part(os));
    } catch (const QxError& e) {
      // An unknown or malformed code is the user's mistake, refused whole; a failing source only marks its series.
      if (e.code() == "SYMBOL_NOT_FOUND" || !data::is_well_formed_symbol(sym)) throw;
      data.series.push_back({sym, sym, std::vector<std::optional<double>>(kept.rows())});
      PartMeta p;
      p.stale = true;
      p.note = e.message();
      parts.set(sym, std::move(p));
    }
  }
  return {std::move(data), merge_meta(parts)};
}

}  // namespace qx
