#include "data/providers/tencent.h"

#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "core/base/tz.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/json_scan.h"
#include "data/providers/misc_support.h"
#include "data/router/registration.h"
#include "data/symbols.h"

namespace qx::tencent {

namespace {

constexpr std::string_view kSource = "tencent.stock_zh_a_hist_tx";
// The service answers at most this many bars per request; one calendar year
// holds about 245 trading days.
constexpr int kMaxBars = 640;
// The first trading day of the mainland exchanges' year.
constexpr int kFirstYear = 1990;

std::optional<std::int32_t> day_param(const Json& params, std::string_view key) {
  auto v = misc::text_at(params, key);
  if (!v || v->empty()) return std::nullopt;
  auto d = data::as_date(*v);
  if (!d) throw not_applicable_error(std::string(kSource) + ": " + std::string(key) + " is no date: " + *v);
  return *d;
}

// Reads the bar arrays of the answer ("data.<code>.day") into the raw columns.
void read_bars(misc::JsonScan& js, Table& t, std::string_view code, std::int32_t first_day, std::int32_t last_day) {
  using Kind = misc::JsonScan::Kind;
  // The STAR market's volumes come in shares, the others' in hands.
  const double volume_unit = code.substr(0, 5) == "sh688" || code.substr(0, 5) == "sh689" ? 0.01 : 1.0;
  auto& c = t.columns();
  std::array<std::string, 9> bufs;
  std::array<std::string_view, 9> field;
  std::array<bool, 9> is_object{};
  js.expect('[');
  for (bool first = true; js.next_element(first); first = false) {
    if (js.next() != Kind::Array) misc::parse_fail(kSource, "day", "a bar that is not a list");
    js.expect('[');
    std::size_t n = 0;
    for (bool f = true; js.next_element(f); f = false, ++n) {
      const Kind k = js.next();
      if (n >= field.size()) {
        js.skip();
        continue;
      }
      is_object[n] = k == Kind::Object || k == Kind::Array;
      if (k == Kind::String) field[n] = js.string(bufs[n]);
      else if (k == Kind::Scalar) field[n] = js.scalar();
      else {
        js.skip();
        field[n] = {};
      }
    }
    if (n < 6) misc::parse_fail(kSource, "day", "a bar with fewer than 6 fields");
    auto day = data::as_date(field[0]);
    if (day && (*day < first_day || *day > last_day)) continue;
    if (day) c[0].push_text(std::string(field[0]));
    else c[0].push_null();
    // Field order of the service: date, open, close, high, low, volume.
    c[1].push(data::to_num(field[1]));
    c[2].push(data::to_num(field[3]));
    c[3].push(data::to_num(field[4]));
    c[4].push(data::to_num(field[2]));
    c[5].push(data::to_num(field[5]) * volume_unit);
    // Then, on newer answers, an object of corporate actions (or a blank),
    // the turnover in percent and the amount in 10^4 yuan.
    double turnover = nan_value(), amount = nan_value();
    if (n >= 9) {
      turnover = data::to_num(field[7]);
      amount = data::to_num(field[8]);
    } else if (n == 8 && !is_object[6]) {
      turnover = data::to_num(field[6]);
      amount = data::to_num(field[7]);
    }
    c[7].push(turnover);
    c[6].push(amount * 1e4);
  }
}

}  // namespace

Table bars_raw(std::string_view body, std::string_view code, std::int32_t first_day, std::int32_t last_day) {
  using Kind = misc::JsonScan::Kind;
  std::vector<Column> cols;
  cols.emplace_back("date", ColType::Text);
  for (const char* n : {"open", "high", "low", "close", "volume", "amount", "turnover"}) cols.emplace_back(n, ColType::F64);
  Table t(std::move(cols));
  // The answer may come wrapped in an assignment ("kline_day=…").
  const auto open = body.find('{');
  const auto close = body.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    misc::parse_fail(kSource, "body", "no JSON object in the answer");
  misc::JsonScan js(kSource, body.substr(open, close - open + 1));
  std::string key_buf;
  bool have_data = false, have_code = false;
  js.expect('{');
  for (bool first = true; js.next_member(first); first = false) {
    const std::string key(js.string(key_buf));
    js.expect(':');
    if (key != "data" || js.next() != Kind::Object) {
      js.skip();
      continue;
    }
    have_data = true;
    js.expect('{');
    for (bool f2 = true; js.next_member(f2); f2 = false) {
      const std::string entry(js.string(key_buf));
      js.expect(':');
      if (entry != code || js.next() != Kind::Object) {
        js.skip();
        continue;
      }
      have_code = true;
      js.expect('{');
      bool bars_read = false;
      for (bool f3 = true; js.next_member(f3); f3 = false) {
        const std::string name(js.string(key_buf));
        js.expect(':');
        const bool is_day = name.size() >= 3 && name.compare(name.size() - 3, 3, "day") == 0;
        if (!bars_read && is_day && js.next() == Kind::Array) {
          read_bars(js, t, code, first_day, last_day);
          bars_read = true;
        } else {
          js.skip();
        }
      }
    }
  }
  js.finish();
  if (!have_data) misc::parse_fail(kSource, "data", "missing from the answer");
  if (!have_code) misc::parse_fail(kSource, "data." + std::string(code), "missing from the answer");
  return t;  // no bars: none in the window (before the listing, a suspension)
}

Table daily_from_raw(const Table& raw) {
  Table out = data::empty_table(data::DAILY_COLUMNS);
  if (raw.empty()) return out;
  if (!raw.has("date")) misc::parse_fail(kSource, "date", "missing column");
  Column dates = data::to_date_series(raw.col("date"));
  auto num = [&](std::string_view n) { return raw.has(n) ? data::to_num(raw.col(n)) : Column(); };
  Column open = num("open"), high = num("high"), low = num("low"), close = num("close"), volume = num("volume"),
         amount = num("amount"), turnover = num("turnover");
  auto at = [](const Column& c, std::size_t i) { return i < c.f64.size() ? c.f64[i] : nan_value(); };
  auto& o = out.columns();
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    if (dates.is_null(i)) continue;
    o[0].push_int(dates.i64[i]);
    o[1].push(at(open, i));
    o[2].push(at(high, i));
    o[3].push(at(low, i));
    o[4].push(at(close, i));
    o[5].push(at(volume, i) * 100);
    o[6].push(at(amount, i));
    o[7].push(at(turnover, i));  // already percent
  }
  return out;
}

RawAnswer fetch_daily(const Json& params, const FetchContext& ctx) {
  auto symbol = misc::text_at(params, "symbol");
  if (!symbol || !data::is_valid_symbol(*symbol) || data::market_of(*symbol) != "cn")
    throw not_applicable_error(std::string(kSource) + " needs a mainland symbol");
  if (data::exchange_of(*symbol) == "BJ")
    throw not_applicable_error(std::string(kSource) + ": Beijing stocks are not available from this source");
  const std::string code = data::to_sina(*symbol);
  const std::int32_t today = tz::china_date(data::now_utc());
  const std::int32_t first = day_param(params, "start").value_or(days_from_civil(kFirstYear, 1, 1));
  const std::int32_t last = std::min(day_param(params, "end").value_or(today), today);
  int y0 = 0, y1 = 0;
  unsigned m = 0, d = 0;
  civil_from_days(first, y0, m, d);
  civil_from_days(last, y1, m, d);

  Table all;
  bool started = false;
  for (int year = y0; year <= y1; ++year) {
    auto options = misc::options_for(ctx, !started);
    const std::string from = iso_date(std::max(first, days_from_civil(year, 1, 1)));
    const std::string to = iso_date(std::min(last, days_from_civil(year, 12, 31)));
    options.params = {{"param", code + ",day," + from + "," + to + "," + std::to_string(kMaxBars) + ","}};
    auto r = misc::fetch(kSource, "tencent", "GET", data::endpoint_url("tencent.web", "/appstock/app/fqkline/get"),
                         options);
    Table part = bars_raw(r.body, code, *parse_iso_date(from), *parse_iso_date(to));
    if (!started) {
      all = std::move(part);
      started = true;
    } else {
      for (std::size_t c = 0; c < all.num_cols(); ++c) {
        auto& dst = all.columns()[c];
        auto& src = part.columns()[c];
        for (std::size_t i = 0; i < src.size(); ++i) {
          if (src.type == ColType::Text) {
            if (src.is_null(i)) dst.push_null();
            else dst.push_text(std::move(src.str[i]));
          } else {
            dst.push(src.f64[i]);
          }
        }
      }
    }
  }
  return all;
}

std::optional<Table> normalize_daily(const RawAnswer& raw, const Json&) {
  const auto* t = std::get_if<Table>(&raw);
  return daily_from_raw(t ? *t : Table());
}

}  // namespace qx::tencent

namespace qx {

void bind_tencent_providers() {
  bind_impl("tencent.stock_zh_a_hist_tx", tencent::fetch_daily, tencent::normalize_daily);
}

}  // namespace qx
