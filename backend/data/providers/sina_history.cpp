// The Sina site's histories: mainland daily and minute bars, backward
// adjustment factors, index, ETF, Hong Kong, US and international futures
// daily bars, and the mainland trading calendar. The mainland daily
// histories and the calendar come from the site's packed files (sina_klc.h):
// the K-line service answers only the last one to two thousand bars.
#include <algorithm>
#include <cmath>

#include "core/base/tz.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/market_wire.h"
#include "data/providers/sina.h"
#include "data/providers/sina_klc.h"
#include "data/providers/sina_site.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::sina {
namespace {

using data::DAILY_COLUMNS;
using data::MINUTE_COLUMNS;
using KeyMap = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kKLinePath = "/quotes_service/api/json_v2.php/CN_MarketData.getKLineData";
constexpr std::string_view kUsDailyPath = "/usstock/api/jsonp.php/var%20_X=/US_MinKService.getDailyK";
constexpr std::string_view kHkDailyPath = "/hk/api/jsonp_v2.php/var%20_X=/HK_StockService.getHKDayKLine";
constexpr std::string_view kGfDailyPath =
    "/futures/api/jsonp.php/var%20_X=/GlobalFuturesService.getGlobalFuturesDailyKLine";
// 1992-05-04 was a trading day that the site's calendar lacks.
constexpr std::string_view kMissingTradeDay = "1992-05-04";

const KeyMap kShortKeys = {{"d", "date"}, {"o", "open"}, {"h", "high"}, {"l", "low"},
                           {"c", "close"}, {"v", "volume"}, {"a", "amount"}};
const KeyMap kLongKeys = {{"date", "date"},   {"open", "open"},     {"high", "high"},    {"low", "low"},
                          {"close", "close"}, {"volume", "volume"}, {"amount", "amount"}};

// The body as a list of records; "null" or an empty body (a code the site
// does not know) is an empty list.
Json records_of(std::string_view impl, std::string_view body) {
  auto t = data::trim_text(body);
  if (t.empty() || t == "null") return Json::array();
  Json j = mwire::parse_json_body(impl, body);
  if (j.is_null()) return Json::array();
  return j;
}

std::string sina_code(std::string_view impl, std::string_view symbol) {
  try {
    return data::to_sina(symbol);
  } catch (const std::exception& e) {
    throw ProviderError("BadParams", std::string(impl) + ": " + e.what(), false);
  }
}

// YYYYMMDD or ISO date text as days; nullopt when absent.
std::optional<std::int32_t> date_param(const Json& params, std::string_view name) {
  auto t = mwire::text_param(params, name);
  return t ? data::as_date(*t) : std::nullopt;
}

// Keeps the rows of a raw table whose `date` lies in [start, end].
Table within(const Table& raw, std::optional<std::int32_t> start, std::optional<std::int32_t> end) {
  if ((!start && !end) || !raw.has("date")) return raw;
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto t = text_cell(raw, "date", i);
    auto d = t ? data::as_date(*t) : std::nullopt;
    if (!d || (start && *d < *start) || (end && *d > *end)) continue;
    keep.push_back(i);
  }
  return raw.take(keep);
}

// The whole unadjusted daily history in the site's packed daily file
// (`hisdata_klc2` for stocks and funds, `hisdata` for indices); an empty
// file (a code without data) is an empty table. `date` is ISO text.
Table packed_daily(std::string_view impl, const std::string& path, const data::HeaderList& query,
                   const FetchContext& ctx) {
  auto body = get_site("sina.finance", path, query, ctx, false);
  auto text = klc_payload(impl, body);
  if (text.empty()) return Table();
  Column date("date", ColType::Text);
  Column open("open", ColType::F64), high("high", ColType::F64), low("low", ColType::F64);
  Column close("close", ColType::F64), volume("volume", ColType::F64), amount("amount", ColType::F64);
  for (const auto& b : decode_klc_daily(impl, text)) {
    date.push_text(iso_date(b.date));
    open.push(b.open);
    high.push(b.high);
    low.push(b.low);
    close.push(b.close);
    volume.push(b.volume);
    amount.push(b.amount);
  }
  return Table({std::move(date), std::move(open), std::move(high), std::move(low), std::move(close),
                std::move(volume), std::move(amount)});
}

// The share counts the site keeps for a stock, as (day, shares) steps in
// date order: a list of {"date", "amount"} with the amount in 10,000 shares,
// inside a script assignment. A code without counts answers "(null)".
std::vector<std::pair<std::int32_t, double>> share_steps(std::string_view impl, const std::string& code,
                                                          const FetchContext& ctx) {
  auto body = get_site("sina.stock", "/stock/api/jsonp.php/var%20KKE_ShareAmount_" + code +
                                         "=/StockService.getAmountBySymbol",
                       {{"_", "20"}, {"symbol", code}}, ctx, true);
  std::vector<std::pair<std::int32_t, double>> steps;
  if (body.find('[') == std::string::npos && body.find("(null)") != std::string::npos) return steps;
  Json items = mwire::parse_json_body(impl, body);
  if (!items.is_array()) mwire::parse_fail(impl, "share counts", "not a list");
  for (const auto& it : items) {
    auto date = it.is_object() && it.contains("date") ? mwire::text_of(it["date"]) : std::nullopt;
    auto day = date ? data::as_date(*date) : std::nullopt;
    if (!day) mwire::parse_fail(impl, "share count date");
    double amount = mwire::num_at(it, "amount");
    if (std::isnan(amount)) mwire::parse_fail(impl, "share count amount");
    steps.emplace_back(*day, amount * 10000);
  }
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return steps;
}

// Each bar's shares outstanding (the last count on or before its day) and
// turnover as a fraction of them; missing before the first count and where
// the count is not above 0.
void add_turnover(Table& raw, const std::vector<std::pair<std::int32_t, double>>& steps) {
  Column shares("outstanding_share", ColType::F64), turnover("turnover", ColType::F64);
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto t = text_cell(raw, "date", i);
    auto day = t ? data::as_date(*t) : std::nullopt;
    double n = nan_value();
    if (day) {
      auto after = std::upper_bound(steps.begin(), steps.end(), *day,
                                    [](std::int32_t d, const auto& step) { return d < step.first; });
      if (after != steps.begin() && std::prev(after)->second > 0) n = std::prev(after)->second;
    }
    shares.push(n);
    turnover.push(raw.col("volume").number(i) / n);
  }
  raw.set(std::move(shares));
  raw.set(std::move(turnover));
}

std::string company_path(std::string_view code, std::string_view file) {
  return "/realstock/company/" + std::string(code) + "/" + std::string(file);
}

// The daily history of a stock or fund (`hisdata_klc2`) or of an index
// (`hisdata`, with the fixed `d` parameter the site's own page sends).
FetchRawFn packed(std::string impl, bool index) {
  return [impl, index](const Json& params, const FetchContext& ctx) -> RawAnswer {
    auto code = sina_code(impl, mwire::require_symbol(params, impl));
    if (index) return packed_daily(impl, company_path(code, "hisdata/klc_kl.js"), {{"d", "2020_2_4"}}, ctx);
    return packed_daily(impl, company_path(code, "hisdata_klc2/klc_kl.js"), {}, ctx);
  };
}

// Minute bars from the K-line service (its last 1970 bars).
FetchRawFn minute_kline(std::string impl) {
  return [impl](const Json& params, const FetchContext& ctx) -> RawAnswer {
    auto code = sina_code(impl, mwire::require_symbol(params, impl));
    std::string scale = mwire::text_param(params, "period").value_or("1");
    data::HeaderList q = {{"symbol", code}, {"scale", scale}, {"ma", "no"}, {"datalen", "1970"}};
    auto body = get_site("sina.money", kKLinePath, q, ctx, false);
    KeyMap keys = {{"day", "day"},     {"open", "open"},     {"high", "high"},    {"low", "low"},
                   {"close", "close"}, {"volume", "volume"}, {"amount", "amount"}};
    return mwire::records_table(impl, records_of(impl, body), keys, {"day", "close"});
  };
}

FetchRawFn short_daily(std::string impl, std::string endpoint, std::string_view path,
                       std::function<std::string(std::string_view)> code_of) {
  return [impl, endpoint, path, code_of](const Json& params, const FetchContext& ctx) -> RawAnswer {
    auto code = code_of(mwire::require_symbol(params, impl));
    auto body = get_site(endpoint, path, {{"symbol", code}}, ctx, false);
    // Records come with one-letter keys or with whole words, by service.
    Json items = records_of(impl, body);
    bool words = items.is_array() && !items.empty() && items.front().is_object() && items.front().contains("date");
    if (words) return mwire::records_table(impl, items, kLongKeys, {"date", "close"});
    return mwire::records_table(impl, items, kShortKeys, {"d", "c"});
  };
}

NormalizeFn basic_norm(std::string impl) {
  return [impl](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return norm_daily_basic(mwire::raw_table(impl, raw));
  };
}

// Rows kept where both columns have a value.
Table keep_rows(const Table& t, std::string_view a, std::string_view b) {
  std::vector<std::size_t> keep;
  const auto& ca = t.col(a);
  const auto& cb = t.col(b);
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (!ca.is_null(i) && !cb.is_null(i) && !(cb.type == ColType::F64 && std::isnan(cb.f64[i]))) keep.push_back(i);
  return t.take(keep);
}

Table daily_from(const Table& raw) {
  Table t;
  Column date = raw.has("date") ? data::to_date_series(raw.col("date")) : Column("date", ColType::Date);
  date.name = "date";
  if (!raw.has("date")) date.resize(raw.rows());
  t.set(std::move(date));
  for (auto name : {"open", "high", "low", "close", "volume", "amount"}) t.set(num_column(raw, name, name));
  return t;
}

}  // namespace

Table norm_daily_basic(const Table& raw) {
  Table t = daily_from(raw);
  Column turnover("turnover_pct", ColType::F64);
  turnover.resize(t.rows());
  t.set(std::move(turnover));
  Table out = keep_rows(t, "date", "close");
  return data::ensure_columns(out, DAILY_COLUMNS);
}

Table norm_a_daily(const Table& raw) {
  Table t = daily_from(raw);
  Column turnover = num_column(raw, "turnover", "turnover_pct");
  for (auto& v : turnover.f64) v *= 100;  // the site gives a fraction
  t.set(std::move(turnover));
  t.set(num_column(raw, "outstanding_share", "outstanding_share"));
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (!t.col("date").is_null(i)) keep.push_back(i);
  std::vector<std::string> cols(DAILY_COLUMNS.begin(), DAILY_COLUMNS.end());
  cols.push_back("outstanding_share");
  return data::ensure_columns(t.take(keep), cols);
}

Table norm_hfq(const Table& raw) {
  Table t;
  Column d = raw.has("date") ? data::to_date_series(raw.col("date")) : Column("ex_date", ColType::Date);
  d.name = "ex_date";
  if (!raw.has("date")) d.resize(raw.rows());
  t.set(std::move(d));
  t.set(num_column(raw, "hfq_factor", "hfq_factor"));
  Table kept = keep_rows(t, "ex_date", "hfq_factor");
  std::vector<std::size_t> order(kept.rows());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& ex = kept.col("ex_date").i64;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return ex[a] < ex[b]; });
  return kept.take(order);
}

Table norm_trade_dates(const Table& raw) {
  Column d = raw.has("trade_date") ? data::to_date_series(raw.col("trade_date")) : Column("trade_date", ColType::Date);
  d.name = "trade_date";
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (!d.is_null(i)) keep.push_back(i);
  Table t({std::move(d)});
  return t.take(keep);
}

Table norm_a_minute(const Table& raw) {
  Table t;
  Column ts("ts", ColType::Instant);
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto when = text_cell(raw, "day", i);
    auto utc = when ? data::local_text_to_utc(*when, tz::Zone::Shanghai) : std::nullopt;
    if (utc) ts.push_int(to_micros(*utc));
    else ts.push_null();
  }
  t.set(std::move(ts));
  for (auto name : {"open", "high", "low", "close", "volume", "amount"}) t.set(num_column(raw, name, name));
  return data::ensure_columns(keep_rows(t, "ts", "close"), MINUTE_COLUMNS);
}

void bind_histories() {
  // The A-share daily: the whole history from the packed daily file, cut to
  // `start` and `end` here (the file has no range), with the turnover rate
  // from the site's share counts (the file carries none).
  bind_impl(
      "sina.stock_zh_a_daily",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        const std::string impl = "sina.stock_zh_a_daily";
        auto code = sina_code(impl, mwire::require_symbol(params, impl));
        Table raw = packed_daily(impl, company_path(code, "hisdata_klc2/klc_kl.js"), {}, ctx);
        raw = within(raw, date_param(params, "start"), date_param(params, "end"));
        if (raw.rows() > 0) add_turnover(raw, share_steps(impl, code, ctx));
        return raw;
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
        return norm_a_daily(mwire::raw_table("sina.stock_zh_a_daily", raw));
      });

  bind_impl(
      "sina.stock_zh_a_daily_hfq",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        const std::string impl = "sina.stock_zh_a_daily_hfq";
        auto code = sina_code(impl, mwire::require_symbol(params, impl));
        auto body = get_site("sina.finance", "/realstock/company/" + code + "/hfq.js", {}, ctx, false);
        Json j = mwire::parse_json_body(impl, body);
        if (!j.is_object() || !j.contains("data")) mwire::parse_fail(impl, "data", "missing");
        return mwire::records_table(impl, j["data"], {{"d", "date"}, {"f", "hfq_factor"}}, {"d", "f"});
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
        return norm_hfq(mwire::raw_table("sina.stock_zh_a_daily_hfq", raw));
      });

  bind_impl("sina.stock_zh_index_daily", packed("sina.stock_zh_index_daily", true),
            basic_norm("sina.stock_zh_index_daily"));
  bind_impl("sina.fund_etf_hist_sina", packed("sina.fund_etf_hist_sina", false),
            basic_norm("sina.fund_etf_hist_sina"));
  bind_impl("sina.stock_zh_a_minute", minute_kline("sina.stock_zh_a_minute"),
            [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return norm_a_minute(mwire::raw_table("sina.stock_zh_a_minute", raw));
            });

  bind_impl(
      "sina.tool_trade_date_hist_sina",
      [](const Json&, const FetchContext& ctx) -> RawAnswer {
        const std::string impl = "sina.tool_trade_date_hist_sina";
        auto body = get_site("sina.finance", "/realstock/company/klc_td_sh.txt", {}, ctx, false);
        auto dates = decode_klc_dates(impl, klc_payload(impl, body));
        const std::int32_t missing = *parse_iso_date(kMissingTradeDay);
        if (auto at = std::lower_bound(dates.begin(), dates.end(), missing); at == dates.end() || *at != missing)
          dates.insert(at, missing);
        Column c("trade_date", ColType::Date);
        for (auto d : dates) c.push_int(d);
        return Table({std::move(c)});
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
        return norm_trade_dates(mwire::raw_table("sina.tool_trade_date_hist_sina", raw));
      });

  auto plain = [](std::string_view impl) {
    return [impl = std::string(impl)](std::string_view symbol) { return sina_code(impl, symbol); };
  };
  bind_impl("sina.stock_hk_daily",
            short_daily("sina.stock_hk_daily", "sina.quotes", kHkDailyPath, plain("sina.stock_hk_daily")),
            basic_norm("sina.stock_hk_daily"));
  bind_impl("sina.stock_hk_index_daily_sina",
            short_daily("sina.stock_hk_index_daily_sina", "sina.quotes", kHkDailyPath,
                        plain("sina.stock_hk_index_daily_sina")),
            basic_norm("sina.stock_hk_index_daily_sina"));
  auto lower_code = [](std::string_view impl) {
    return [impl = std::string(impl)](std::string_view symbol) {
      auto c = sina_code(impl, symbol);
      for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return c;
    };
  };
  // The whole history is asked: `period` and `start` of the capability are
  // accepted and ignored (this source has no range).
  bind_impl("sina.stock_us_daily",
            short_daily("sina.stock_us_daily", "sina.stock", kUsDailyPath, lower_code("sina.stock_us_daily")),
            basic_norm("sina.stock_us_daily"));
  bind_impl("sina.index_us_stock_sina",
            short_daily("sina.index_us_stock_sina", "sina.stock", kUsDailyPath, plain("sina.index_us_stock_sina")),
            basic_norm("sina.index_us_stock_sina"));
  bind_impl(
      "sina.futures_foreign_hist",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        const std::string impl = "sina.futures_foreign_hist";
        auto symbol = mwire::require_symbol(params, impl);
        if (!symbol.starts_with("GF:")) throw ProviderError("BadParams", impl + ": not a GF symbol " + symbol, false);
        auto body = get_site("sina.stock2", kGfDailyPath, {{"symbol", symbol.substr(3)}}, ctx, false);
        return mwire::records_table(impl, records_of(impl, body), kLongKeys, {"date", "close"});
      },
      basic_norm("sina.futures_foreign_hist"));
}

}  // namespace qx::sina
