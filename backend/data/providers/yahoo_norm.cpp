// The Yahoo provider's normalisers: from the client's tables and the
// information map to the canonical tables.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/providers/market_wire.h"
#include "data/providers/yahoo.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::yahoo {
namespace {

using data::DAILY_COLUMNS;
using data::MINUTE_COLUMNS;
using data::SPOT_COLUMNS;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

std::int32_t utc_day(std::int64_t us) {
  return static_cast<std::int32_t>(us >= 0 ? us / kMicrosPerDay : -((-us + kMicrosPerDay - 1) / kMicrosPerDay));
}

double fin(double v) { return std::isfinite(v) ? v : nan_value(); }

// The zone a bar's date is read in: New York for US symbols; else the
// exchange zone the answer names, else the market's own; nullopt: the
// answer's fixed offset.
std::optional<tz::Zone> bar_zone(std::string_view symbol, const Table& raw) {
  std::string market;
  try {
    market = data::market_of(symbol);
  } catch (const std::exception&) {
  }
  if (market == "us") return tz::Zone::NewYork;
  if (auto it = raw.attrs.find("zone"); it != raw.attrs.end())
    if (auto z = tz::zone_from_name(it->second)) return z;
  return tz::zone_of_market(market);
}

std::int64_t gmtoffset_us(const Table& raw) {
  auto it = raw.attrs.find("gmtoffset");
  if (it == raw.attrs.end()) return 0;
  try {
    return std::stoll(it->second) * 1'000'000LL;
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t close_time_us(std::int32_t day, bool hong_kong) {
  using namespace std::chrono;
  return hong_kong ? to_micros(tz::at_local(day, hours(16) + minutes(10), tz::Zone::HongKong))
                   : to_micros(tz::at_local(day, hours(16), tz::Zone::NewYork));
}

const Column& need(const Table& raw, std::string_view source, std::string_view name) {
  const auto* c = raw.find(name);
  if (!c) mwire::parse_fail(source, name, "column missing");
  return *c;
}

Column numbers(const Table& raw, std::string_view name, std::string out) {
  Column c(out, ColType::F64);
  if (const auto* src = raw.find(name)) c = data::to_num(*src);
  else c.resize(raw.rows());
  c.name = std::move(out);
  return c;
}

// One ticker's daily rows (with a close) in New York dates, ascending.
struct Bar {
  std::int32_t date;
  double open, high, low, close, volume;
};

std::vector<Bar> bars_of(const Table& raw, std::size_t begin, std::size_t end, std::optional<tz::Zone> zone,
                         std::int64_t offset_us) {
  const auto& d = raw.col("Date");
  const auto& o = raw.col("Open");
  const auto& h = raw.col("High");
  const auto& l = raw.col("Low");
  const auto& c = raw.col("Close");
  const auto& v = raw.col("Volume");
  std::vector<Bar> out;
  for (std::size_t i = begin; i < end; ++i) {
    auto t = d.integer(i);
    double close = c.number(i);
    if (!t || std::isnan(close)) continue;
    std::int32_t day = zone ? tz::local_date(from_micros(*t), *zone) : utc_day(*t + offset_us);
    out.push_back(Bar{day, o.number(i), h.number(i), l.number(i), close, v.number(i)});
  }
  return out;
}

Table daily_table(const std::vector<Bar>& bars) {
  Table t = data::empty_table(DAILY_COLUMNS);
  for (const auto& b : bars) {
    t.col("date").push_int(b.date);
    t.col("open").push(b.open);
    t.col("high").push(b.high);
    t.col("low").push(b.low);
    t.col("close").push(b.close);
    t.col("volume").push(b.volume);
    t.col("amount").push(nan_value());
    t.col("turnover_pct").push(nan_value());
  }
  return t;
}

// Row ranges of each ticker of a long download table, in order of appearance.
std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> ticker_groups(const Table& raw) {
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> out;
  const auto* tk = raw.find("Ticker");
  if (!tk) return out;
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    std::string t(tk->text(i).value_or(""));
    if (out.empty() || out.back().first != t) out.push_back({t, {i, i + 1}});
    else out.back().second.second = i + 1;
  }
  return out;
}

}  // namespace

Table norm_history(const Table& raw, std::string_view symbol) {
  if (raw.empty()) return data::empty_table(DAILY_COLUMNS);
  const std::string src = "yahoo.history";
  for (auto c : {"Date", "Open", "High", "Low", "Close", "Volume"}) need(raw, src, c);
  auto bars = bars_of(raw, 0, raw.rows(), bar_zone(symbol, raw), gmtoffset_us(raw));
  Table t = daily_table(bars);
  if (!bars.empty()) {
    bool hk = symbol.starts_with("HK:") || symbol.starts_with("HKI:");
    t.as_of_us = close_time_us(bars.back().date, hk);
  }
  return t;
}

Table norm_minute(const Table& raw, int minutes) {
  Table t = data::empty_table(MINUTE_COLUMNS);
  if (raw.empty()) return t;
  const std::string src = "yahoo.history_minute";
  const auto& d = need(raw, src, "Date");
  const auto& o = need(raw, src, "Open");
  const auto& h = need(raw, src, "High");
  const auto& l = need(raw, src, "Low");
  const auto& c = need(raw, src, "Close");
  const auto& v = need(raw, src, "Volume");
  const std::int64_t len = static_cast<std::int64_t>(minutes) * 60'000'000LL;
  std::optional<std::int64_t> latest;
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto start = d.integer(i);
    double close = c.number(i);
    if (!start || std::isnan(close)) continue;
    t.col("ts").push_int(*start + len);
    t.col("open").push(o.number(i));
    t.col("high").push(h.number(i));
    t.col("low").push(l.number(i));
    t.col("close").push(close);
    t.col("volume").push(v.number(i));
    t.col("amount").push(nan_value());
    latest = *start + len;
  }
  t.as_of_us = latest;
  return t;
}

Table norm_fast_quote(const Table& raw, SysTime now) {
  Table t = data::empty_table(SPOT_COLUMNS);
  if (raw.empty()) return t;
  const std::string src = "yahoo.fast_info";
  const auto& sym = need(raw, src, "symbol");
  auto col = [&](std::string_view n) { return numbers(raw, n, std::string(n)); };
  auto last = col("last_price"), prev = col("previous_close"), open = col("open"), hi = col("day_high"),
       lo = col("day_low"), vol = col("last_volume"), cap = col("market_cap");
  const std::int64_t now_us = to_micros(now);
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    double price = fin(last.f64[i]);
    auto s = sym.text(i);
    if (std::isnan(price) || !s) continue;
    double pc = fin(prev.f64[i]);
    std::string name;
    try {
      name = data::code_of(*s);
    } catch (const std::exception&) {
      name = std::string(*s);
    }
    Table& r = t;
    const std::size_t row = r.rows();
    r.col("symbol").push_text(std::string(*s));
    r.col("name").push_text(name);
    r.col("price").push(price);
    r.col("prev_close").push(pc);
    r.col("change").push(std::isnan(pc) ? nan_value() : price - pc);
    r.col("change_pct").push(std::isnan(pc) || pc == 0 ? nan_value() : (price / pc - 1) * 100.0);
    r.col("open").push(fin(open.f64[i]));
    r.col("high").push(fin(hi.f64[i]));
    r.col("low").push(fin(lo.f64[i]));
    r.col("volume").push(fin(vol.f64[i]));
    r.col("amount").push(nan_value());
    r.col("total_mv").push(fin(cap.f64[i]));
    r.col("suspended").push_bool(false);
    r.col("ts").push_int(now_us);
    for (auto& c : r.columns())
      if (c.size() == row) c.push_null();
  }
  t.as_of_us = now_us;
  return t;
}

Table norm_caps(const Table& raw) {
  Table t({Column("symbol", ColType::Text), Column("total_mv", ColType::F64)});
  if (raw.empty()) return t;
  const auto& sym = need(raw, "yahoo.fast_info", "symbol");
  auto cap = numbers(raw, "market_cap", "market_cap");
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    double v = fin(cap.f64[i]);
    auto s = sym.text(i);
    if (std::isnan(v) || !s) continue;
    t.col("symbol").push_text(std::string(*s));
    t.col("total_mv").push(v);
  }
  return t;
}

Table norm_download_spot(const Table& raw) {
  Table t = data::empty_table(SPOT_COLUMNS);
  t.add("pe", ColType::F64);
  if (raw.empty()) return t;
  const std::string src = "yahoo.download_batch";
  for (auto c : {"Ticker", "Date", "Open", "High", "Low", "Close", "Volume"}) need(raw, src, c);
  std::optional<std::int64_t> latest;
  for (const auto& [ticker, range] : ticker_groups(raw)) {
    auto bars = bars_of(raw, range.first, range.second, tz::Zone::NewYork, 0);
    if (bars.size() < 2) continue;
    const auto& b = bars.back();
    const auto& before = bars[bars.size() - 2];
    const std::size_t row = t.rows();
    t.col("symbol").push_text(data::from_yahoo_us(ticker));
    t.col("name").push_text(ticker);
    t.col("price").push(b.close);
    t.col("prev_close").push(before.close);
    t.col("change").push(b.close - before.close);
    t.col("change_pct").push(before.close == 0 ? nan_value() : (b.close / before.close - 1) * 100.0);
    t.col("open").push(b.open);
    t.col("high").push(b.high);
    t.col("low").push(b.low);
    t.col("volume").push(b.volume);
    t.col("amount").push(nan_value());
    t.col("suspended").push_bool(false);
    auto ts = close_time_us(b.date, false);
    t.col("ts").push_int(ts);
    if (!latest || ts > *latest) latest = ts;
    for (auto& c : t.columns())
      if (c.size() == row) c.push_null();
  }
  t.as_of_us = latest;
  return t;
}

Table norm_download_long(const Table& raw) {
  std::vector<std::string> cols = {"symbol"};
  cols.insert(cols.end(), DAILY_COLUMNS.begin(), DAILY_COLUMNS.end());
  Table out = data::empty_table(cols);
  if (raw.empty()) return out;
  const std::string src = "yahoo.download_batch";
  for (auto c : {"Ticker", "Date", "Open", "High", "Low", "Close", "Volume"}) need(raw, src, c);
  std::optional<std::int32_t> last;
  for (const auto& [ticker, range] : ticker_groups(raw)) {
    auto bars = bars_of(raw, range.first, range.second, tz::Zone::NewYork, 0);
    std::string symbol = data::from_yahoo_us(ticker);
    for (const auto& b : bars) {
      out.col("symbol").push_text(symbol);
      out.col("date").push_int(b.date);
      out.col("open").push(b.open);
      out.col("high").push(b.high);
      out.col("low").push(b.low);
      out.col("close").push(b.close);
      out.col("volume").push(b.volume);
      out.col("amount").push(nan_value());
      out.col("turnover_pct").push(nan_value());
      if (!last || b.date > *last) last = b.date;
    }
  }
  if (last) out.as_of_us = close_time_us(*last, false);
  return out;
}

// ---- S&P 500 ----------------------------------------------------------------

namespace {

// RFC 4180 records: quoted fields may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> csv_records(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
      }
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Table norm_sp500(std::string_view csv) {
  const std::string src = "github.sp500_csv";
  if (csv.starts_with("\xEF\xBB\xBF")) csv.remove_prefix(3);
  auto rows = csv_records(csv);
  if (rows.empty()) mwire::parse_fail(src, "header", "missing");
  const auto& head = rows.front();
  auto index = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < head.size(); ++i)
      if (data::trim_text(head[i]) == name) return i;
    return std::nullopt;
  };
  auto sym = index("Symbol"), sec = index("Security"), sector = index("GICS Sector"), sub = index("GICS Sub-Industry");
  if (!sym) mwire::parse_fail(src, "Symbol", "column missing");
  if (!sec) mwire::parse_fail(src, "Security", "column missing");
  if (!sector) mwire::parse_fail(src, "GICS Sector", "column missing");
  Table t({Column("symbol", ColType::Text), Column("name", ColType::Text), Column("en_name", ColType::Text),
           Column("gics_sector", ColType::Text), Column("gics_sub_industry", ColType::Text)});
  auto cell = [](const std::vector<std::string>& r, std::optional<std::size_t> i) -> std::optional<std::string> {
    if (!i || *i >= r.size()) return std::nullopt;
    return r[*i];
  };
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const auto& r = rows[k];
    auto s = cell(r, sym);
    if (!s || data::trim_text(*s).empty()) continue;
    auto name = cell(r, sec);
    t.col("symbol").push_text(data::us_symbol(*s));
    t.col("name").push_text(data::norm_en_name(name ? std::optional<std::string_view>(*name) : std::nullopt));
    if (name) t.col("en_name").push_text(*name); else t.col("en_name").push_null();
    if (auto g = cell(r, sector)) t.col("gics_sector").push_text(*g); else t.col("gics_sector").push_null();
    if (auto g = cell(r, sub)) t.col("gics_sub_industry").push_text(*g); else t.col("gics_sub_industry").push_null();
  }
  return t;
}

// ---- holders, insiders, short interest, profile --------------------------------

Table norm_institutions(const Table& raw) {
  Table t({Column("holder", ColType::Text), Column("shares", ColType::F64), Column("value", ColType::F64),
           Column("pct_held_ratio", ColType::F64), Column("date_reported", ColType::Date)});
  if (raw.empty()) return t;
  const std::string src = "yahoo.institutional_holders";
  const auto& holder = need(raw, src, "Holder");
  auto shares = numbers(raw, "Shares", "shares");
  auto value = numbers(raw, "Value", "value");
  auto pct = numbers(raw, "pctHeld", "pct_held_ratio");
  Column date = raw.has("Date Reported") ? data::to_date_series(raw.col("Date Reported")) : Column();
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    if (auto h = holder.text(i)) t.col("holder").push_text(std::string(*h)); else t.col("holder").push_null();
    t.col("shares").push(shares.f64[i]);
    t.col("value").push(value.f64[i]);
    t.col("pct_held_ratio").push(pct.f64[i]);
    if (date.size() > i && !date.is_null(i)) t.col("date_reported").push_int(date.i64[i]);
    else t.col("date_reported").push_null();
  }
  return t;
}

Table norm_insider(const Table& raw) {
  Table t({Column("date", ColType::Date), Column("insider", ColType::Text), Column("position", ColType::Text),
           Column("transaction", ColType::Text), Column("shares", ColType::F64), Column("value", ColType::F64)});
  if (raw.empty()) return t;
  const std::string src = "yahoo.insider_transactions";
  Column date = data::to_date_series(need(raw, src, "Start Date"));
  const auto& insider = need(raw, src, "Insider");
  auto shares = numbers(raw, "Shares", "shares");
  auto value = numbers(raw, "Value", "value");
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    if (date.is_null(i)) continue;
    t.col("date").push_int(date.i64[i]);
    if (auto s = insider.text(i)) t.col("insider").push_text(std::string(*s)); else t.col("insider").push_null();
    auto pos = raw.has("Position") ? raw.col("Position").text(i) : std::nullopt;
    if (pos) t.col("position").push_text(std::string(*pos)); else t.col("position").push_null();
    auto tr = raw.has("Transaction") ? raw.col("Transaction").text(i) : std::nullopt;
    std::string trans = tr ? std::string(data::trim_text(*tr)) : std::string();
    if (trans.empty() && raw.has("Text"))
      if (auto x = raw.col("Text").text(i)) trans = std::string(*x);
    if (trans.empty() && !tr) t.col("transaction").push_null();
    else t.col("transaction").push_text(trans);
    t.col("shares").push(shares.f64[i]);
    t.col("value").push(value.f64[i]);
  }
  return t;
}

Table norm_short(const Json& info) {
  const std::string src = "yahoo.info";
  Table t({Column("short_pct_float", ColType::F64), Column("short_ratio_days", ColType::F64),
           Column("shares_short", ColType::F64), Column("as_of", ColType::Date)});
  auto get = [&](const char* key) {
    auto it = info.is_object() ? info.find(key) : info.end();
    return it == info.end() ? std::optional<double>() : number_of(*it, src, key);
  };
  auto pct = get("shortPercentOfFloat");
  t.col("short_pct_float").push(pct ? *pct * 100.0 : nan_value());
  t.col("short_ratio_days").push(get("shortRatio").value_or(nan_value()));
  t.col("shares_short").push(get("sharesShort").value_or(nan_value()));
  if (auto d = get("dateShortInterest")) t.col("as_of").push_int(utc_day(static_cast<std::int64_t>(*d) * 1'000'000LL));
  else t.col("as_of").push_null();
  return t;
}

Table norm_profile(const Json& info) {
  const std::string src = "yahoo.info_profile";
  std::vector<Column> cols;
  for (const auto& [key, col] : PROFILE_FIELDS) cols.emplace_back(std::string(col), ColType::F64);
  for (const auto& [key, col] : PROFILE_TEXT) cols.emplace_back(std::string(col), ColType::Text);
  Table t(std::move(cols));
  bool any_key = false;
  for (const auto& [key, col] : PROFILE_FIELDS) {
    std::optional<double> v;
    if (info.is_object())
      if (auto it = info.find(std::string(key)); it != info.end()) v = number_of(*it, src, key);
    if (v && std::find(PROFILE_RATIO.begin(), PROFILE_RATIO.end(), col) != PROFILE_RATIO.end()) *v *= 100.0;
    t.col(col).push(v.value_or(nan_value()));
    if (v && (col == "pe_ttm" || col == "pb" || col == "total_mv")) any_key = true;
  }
  for (const auto& [key, col] : PROFILE_TEXT) {
    std::optional<std::string> v;
    if (info.is_object())
      if (auto it = info.find(std::string(key)); it != info.end()) v = text_of(*it);
    if (v) {
      auto trimmed = data::trim_text(*v);
      if (trimmed.empty()) v.reset();
      else v = std::string(trimmed);
    }
    if (v) t.col(col).push_text(*v); else t.col(col).push_null();
    if (v && (col == "sector" || col == "industry")) any_key = true;
  }
  if (!any_key) return Table({Column("total_mv", ColType::F64)});
  return t;
}

Table norm_region_top(const Table& raw) {
  Table t = data::empty_table(std::vector<std::string>(REGION_COLUMNS.begin(), REGION_COLUMNS.end()));
  t.col("sector") = Column("sector", ColType::Text);
  t.col("ts") = Column("ts", ColType::Instant);
  if (raw.empty()) return t;
  const std::string src = "yahoo.screen_region";
  const auto& sym = need(raw, src, "symbol");
  const auto& sector = need(raw, src, "sector");
  auto num = [&](std::string_view n) { return numbers(raw, n, std::string(n)); };
  auto price = num("regularMarketPrice"), chg = num("regularMarketChangePercent"),
       prev = num("regularMarketPreviousClose"), vol = num("regularMarketVolume"), cap = num("marketCap"),
       pe = num("trailingPE"), fpe = num("forwardPE"), time = num("regularMarketTime");
  struct Row {
    std::size_t src_row;
    std::string symbol, name, sector;
    double mv;
  };
  std::vector<Row> rows;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto ticker = sym.text(i);
    if (!ticker) continue;
    std::string tk(data::trim_text(*ticker));
    auto short_name = raw.has("shortName") ? raw.col("shortName").text(i) : std::nullopt;
    if (short_name && short_name->find('(') != std::string_view::npos) continue;
    std::string symbol;
    if (tk.size() > 2 && tk.ends_with(".T")) symbol = "JP:" + tk.substr(0, tk.size() - 2);
    else if (tk.ends_with(".KS") || tk.ends_with(".KQ")) symbol = "KR:" + tk;
    else continue;
    if (!seen.insert(symbol).second) continue;
    auto long_name = raw.has("longName") ? raw.col("longName").text(i) : std::nullopt;
    std::string name;
    if (long_name && !data::trim_text(*long_name).empty()) name = data::trim_text(*long_name);
    else if (short_name && !data::trim_text(*short_name).empty()) name = data::trim_text(*short_name);
    else name = symbol;
    rows.push_back(Row{i, symbol, name, std::string(sector.text(i).value_or("")), fin(cap.f64[i])});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (std::isnan(a.mv)) return false;
    if (std::isnan(b.mv)) return true;
    return a.mv > b.mv;
  });
  std::map<std::string, std::size_t> per_sector;
  std::optional<std::int64_t> latest;
  for (const auto& r : rows) {
    if (++per_sector[r.sector] > REGION_PER_SECTOR) continue;
    const std::size_t i = r.src_row;
    double p = fin(price.f64[i]), v = fin(vol.f64[i]);
    t.col("symbol").push_text(r.symbol);
    t.col("name").push_text(r.name);
    t.col("sector").push_text(r.sector);
    t.col("price").push(p);
    t.col("change_pct").push(fin(chg.f64[i]));
    t.col("prev_close").push(fin(prev.f64[i]));
    t.col("volume").push(v);
    t.col("amount").push(p * v);
    t.col("total_mv").push(r.mv);
    t.col("pe").push(fin(pe.f64[i]));
    t.col("pe_forward").push(fin(fpe.f64[i]));
    double ts = fin(time.f64[i]);
    if (std::isnan(ts)) {
      t.col("ts").push_null();
    } else {
      auto us = static_cast<std::int64_t>(ts) * 1'000'000LL;
      t.col("ts").push_int(us);
      if (!latest || us > *latest) latest = us;
    }
  }
  t.as_of_us = latest;
  return t;
}

Json merge_info(const Json& summary) {
  Json info = Json::object();
  if (!summary.is_object()) return info;
  for (const auto& [module, body] : summary.items()) {
    if (!body.is_object()) continue;
    for (const auto& [key, value] : body.items())
      if (!info.contains(key)) info[key] = value;
  }
  return info;
}

}  // namespace qx::yahoo
