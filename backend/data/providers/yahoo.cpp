// The Yahoo implementations: what each asks of the client and the raw table it
// hands to its normaliser (yahoo_norm.cpp).
#include "data/providers/yahoo.h"

#include <atomic>
#include <exception>
#include <thread>

#include "core/base/log.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/market_wire.h"
#include "data/router/provider_context.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::yahoo {
namespace {

const log::Logger yahoo_log("quibex.data.yahoo");

std::string ticker_of(std::string_view impl, std::string_view symbol) {
  try {
    return data::to_yahoo(symbol);
  } catch (const std::exception& e) {
    throw ProviderError("BadParams", std::string(impl) + ": " + e.what(), false);
  }
}

std::string market_or_empty(std::string_view symbol) {
  try {
    return data::market_of(symbol);
  } catch (const std::exception&) {
    return {};
  }
}

// The symbols of the call that belong to the record's market (others and
// texts that are no symbol are left out).
std::vector<std::string> of_market(const std::vector<std::string>& symbols, std::string_view market) {
  std::vector<std::string> out;
  for (const auto& s : symbols)
    if (market_or_empty(s) == market) out.push_back(s);
  return out;
}

std::optional<std::int64_t> start_seconds(const Json& params) {
  auto t = mwire::text_param(params, "start");
  if (!t) return std::nullopt;
  auto d = data::as_date(*t);
  if (!d) throw ProviderError("BadParams", "yahoo.history: start is no date: " + *t, false);
  return static_cast<std::int64_t>(*d) * 86'400;
}

int minutes_param(const Json& params) {
  auto t = mwire::text_param(params, "period");
  if (!t) return 5;
  double v = data::to_num(*t);
  if (std::isnan(v) || v < 1 || v > 1440) throw ProviderError("BadParams", "yahoo.history_minute: bad period " + *t, false);
  return static_cast<int>(v);
}

// ---- fast information ---------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kFastFields = {
    {"regularMarketPrice", "last_price"},     {"regularMarketPreviousClose", "previous_close"},
    {"regularMarketOpen", "open"},            {"regularMarketDayHigh", "day_high"},
    {"regularMarketDayLow", "day_low"},       {"regularMarketVolume", "last_volume"},
    {"marketCap", "market_cap"}};

// One quote request per symbol, each paced; a failing symbol is left out.
// When no symbol answered, the first failure is the call's (a consent wall or
// a changed answer must not pass for an empty market).
Table fast_info(const std::vector<std::string>& symbols, const FetchContext& ctx) {
  std::vector<Column> cols = {Column("symbol", ColType::Text)};
  for (const auto& [k, c] : kFastFields) cols.emplace_back(c, ColType::F64);
  Table t(std::move(cols));
  std::exception_ptr first_error;
  for (const auto& s : symbols) {
    if (ctx.cancelled()) throw data::FetchError("Cancelled", "yahoo.fast_info: call abandoned");
    std::string ticker;
    try {
      ticker = data::to_yahoo(s);
    } catch (const std::exception& e) {
      yahoo_log.debug("yahoo.fast_info: {} left out: no Yahoo form", s);
      continue;
    }
    try {
      Json q = client().quote(ticker, ctx, true);
      if (!q.is_object()) {
        yahoo_log.debug("yahoo.fast_info: {} left out: NoData", s);
        continue;
      }
      t.col("symbol").push_text(s);
      for (const auto& [key, col] : kFastFields) {
        std::optional<double> v;
        if (auto it = q.find(key); it != q.end()) {
          try {
            v = number_of(*it, "yahoo quote", key);
          } catch (const ProviderError&) {
          }
        }
        t.col(col).push(v.value_or(nan_value()));
      }
    } catch (const data::FetchError& e) {
      if (e.kind() == "Cancelled") throw;
      yahoo_log.debug("yahoo.fast_info: {} left out: {}", s, e.kind());
      if (!first_error) first_error = std::current_exception();
    } catch (const ProviderError& e) {
      yahoo_log.debug("yahoo.fast_info: {} left out: {}", s, e.kind());
      if (!first_error) first_error = std::current_exception();
    }
  }
  if (t.rows() == 0 && first_error) std::rethrow_exception(first_error);
  return t;
}

// ---- downloads ------------------------------------------------------------------

Table chart_rows_long(const std::vector<ChartSeries>& series) {
  Table t({Column("Ticker", ColType::Text), Column("Date", ColType::Instant), Column("Open", ColType::F64),
           Column("High", ColType::F64), Column("Low", ColType::F64), Column("Close", ColType::F64),
           Column("Volume", ColType::F64)});
  for (const auto& s : series) {
    for (std::size_t i = 0; i < s.ts_us.size(); ++i) {
      t.col("Ticker").push_text(s.ticker);
      t.col("Date").push_int(s.ts_us[i]);
      t.col("Open").push(s.open[i]);
      t.col("High").push(s.high[i]);
      t.col("Low").push(s.low[i]);
      t.col("Close").push(s.close[i]);
      t.col("Volume").push(s.volume[i]);
    }
  }
  return t;
}

// Charts of many tickers, DOWNLOAD_WORKERS at a time; every request waits on
// the group's limiter except the very first. A ticker whose chart fails is
// left out; when every one fails, the first failure is the call's.
Table download(const std::vector<std::string>& tickers, const ChartQuery& q, const FetchContext& ctx) {
  std::vector<std::optional<ChartSeries>> results(tickers.size());
  std::vector<std::exception_ptr> errors(tickers.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < tickers.size(); i = next++) {
      if (ctx.cancelled()) return;
      try {
        results[i] = client().chart(tickers[i], q, ctx, i > 0);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t w = 1; w < std::min(DOWNLOAD_WORKERS, tickers.size()); ++w) workers.emplace_back(work);
  work();
  for (auto& th : workers) th.join();
  if (ctx.cancelled()) throw data::FetchError("Cancelled", "yahoo.download_batch: call abandoned");
  std::vector<ChartSeries> ok;
  std::exception_ptr first;
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    if (results[i]) ok.push_back(std::move(*results[i]));
    else if (errors[i] && !first) first = errors[i];
    if (errors[i]) {
      try {
        std::rethrow_exception(errors[i]);
      } catch (const std::exception& e) {
        yahoo_log.debug("yahoo.download_batch: {} left out: {}", tickers[i], e.what());
      }
    }
  }
  if (ok.empty() && first) std::rethrow_exception(first);
  return chart_rows_long(ok);
}

std::vector<std::string> us_tickers(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : of_market(symbols, "us")) {
    try {
      out.push_back(data::to_yahoo(s));
    } catch (const std::exception&) {
      yahoo_log.debug("yahoo.download_batch: {} left out: no Yahoo form", s);
    }
  }
  return out;
}

// ---- quote summary tables ----------------------------------------------------------

double raw_num(const Json& obj, const char* key, std::string_view src) {
  if (!obj.is_object()) return nan_value();
  auto it = obj.find(key);
  if (it == obj.end()) return nan_value();
  return number_of(*it, src, key).value_or(nan_value());
}

std::optional<std::string> raw_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  return it == obj.end() ? std::nullopt : text_of(*it);
}

// An epoch-seconds value (or its {raw} wrapper) as an ISO date text.
std::optional<std::string> date_text(const Json& obj, const char* key, std::string_view src) {
  double v = raw_num(obj, key, src);
  if (std::isnan(v)) return std::nullopt;
  return iso_date(static_cast<std::int32_t>(std::floor(v / 86'400.0)));
}

const Json& module_list(const Json& summary, const char* module, const char* list, std::string_view src) {
  if (!summary.is_object() || !summary.contains(module)) mwire::parse_fail(src, module, "missing");
  const Json& m = summary[module];
  if (!m.is_object() || !m.contains(list) || !m[list].is_array())
    mwire::parse_fail(src, std::string(module) + "." + list, "missing");
  return m[list];
}

void push_opt(Column& c, const std::optional<std::string>& v) {
  if (v) c.push_text(*v); else c.push_null();
}

Table institutions_raw(const Json& summary) {
  const std::string src = "yahoo.institutional_holders";
  const Json& list = module_list(summary, "institutionOwnership", "ownershipList", src);
  Table t({Column("Holder", ColType::Text), Column("Shares", ColType::F64), Column("Value", ColType::F64),
           Column("pctHeld", ColType::F64), Column("Date Reported", ColType::Text)});
  for (const auto& o : list) {
    if (!o.is_object()) continue;
    push_opt(t.col("Holder"), raw_text(o, "organization"));
    t.col("Shares").push(raw_num(o, "position", src));
    t.col("Value").push(raw_num(o, "value", src));
    t.col("pctHeld").push(raw_num(o, "pctHeld", src));
    push_opt(t.col("Date Reported"), date_text(o, "reportDate", src));
  }
  return t;
}

Table insider_raw(const Json& summary) {
  const std::string src = "yahoo.insider_transactions";
  const Json& list = module_list(summary, "insiderTransactions", "transactions", src);
  Table t({Column("Start Date", ColType::Text), Column("Insider", ColType::Text), Column("Position", ColType::Text),
           Column("Transaction", ColType::Text), Column("Text", ColType::Text), Column("Shares", ColType::F64),
           Column("Value", ColType::F64)});
  for (const auto& o : list) {
    if (!o.is_object()) continue;
    push_opt(t.col("Start Date"), date_text(o, "startDate", src));
    push_opt(t.col("Insider"), raw_text(o, "filerName"));
    push_opt(t.col("Position"), raw_text(o, "filerRelation"));
    // The transactions carry their kind in moneyText (often empty: the
    // normaliser then takes the text); transactionDescription belongs to the
    // insider holders module, not to this one.
    push_opt(t.col("Transaction"), raw_text(o, "moneyText"));
    push_opt(t.col("Text"), raw_text(o, "transactionText"));
    t.col("Shares").push(raw_num(o, "shares", src));
    t.col("Value").push(raw_num(o, "value", src));
  }
  return t;
}

constexpr std::string_view kInfoModules =
    "assetProfile,summaryProfile,summaryDetail,defaultKeyStatistics,financialData,price";

// ---- screener ---------------------------------------------------------------------

Json screener_query(std::string_view region, std::string_view sector) {
  return Json{{"size", REGION_PER_SECTOR + 5},
              {"offset", 0},
              {"sortField", "intradaymarketcap"},
              {"sortType", "DESC"},
              {"quoteType", "EQUITY"},
              {"query",
               {{"operator", "AND"},
                {"operands",
                 Json::array({Json{{"operator", "EQ"}, {"operands", Json::array({"region", region})}},
                              Json{{"operator", "EQ"}, {"operands", Json::array({"sector", sector})}}})}}},
              {"userId", ""},
              {"userIdType", "guid"}};
}

const std::vector<std::string> kScreenNumbers = {"regularMarketPrice", "regularMarketChangePercent",
                                                 "regularMarketPreviousClose", "regularMarketVolume", "marketCap",
                                                 "trailingPE", "forwardPE", "regularMarketTime"};

void append_quotes(Table& t, const Json& quotes, std::string_view sector_cn) {
  const std::string src = "yahoo.screen_region";
  if (!quotes.is_array()) mwire::parse_fail(src, "quotes", "not a list");
  for (const auto& q : quotes) {
    if (!q.is_object()) continue;
    auto sym = raw_text(q, "symbol");
    if (!sym) mwire::parse_fail(src, "quotes[].symbol", "missing");
    t.col("symbol").push_text(*sym);
    push_opt(t.col("shortName"), raw_text(q, "shortName"));
    push_opt(t.col("longName"), raw_text(q, "longName"));
    t.col("sector").push_text(std::string(sector_cn));
    for (const auto& k : kScreenNumbers) t.col(k).push(raw_num(q, k.c_str(), src));
  }
}

// ---- bindings ------------------------------------------------------------------------

NormalizeFn table_norm(std::string impl, std::function<Table(const Table&, const Json&)> f) {
  return [impl, f](const RawAnswer& raw, const Json& params) -> std::optional<Table> {
    return f(mwire::raw_table(impl, raw), params);
  };
}

// The Hong Kong record serves hk symbols; the other record every other
// market with a Yahoo form (US stocks and indices, Japanese and Korean indices).
FetchRawFn history_fetch(bool hong_kong) {
  return [hong_kong](const Json& params, const FetchContext& ctx) -> RawAnswer {
    const std::string impl = "yahoo.history";
    auto symbol = mwire::require_symbol(params, impl);
    auto market = market_or_empty(symbol);
    if (market.empty() || (market == "hk") != hong_kong)
      throw ProviderError("BadParams", impl + ": not served for " + symbol, false);
    ChartQuery q;
    if (auto s = start_seconds(params)) q.period1_s = *s;
    else q.range = mwire::text_param(params, "period").value_or("max");
    return chart_table(client().chart(ticker_of(impl, symbol), q, ctx, false));
  };
}

FetchRawFn minute_fetch(std::string market_a, std::string market_b) {
  return [market_a, market_b](const Json& params, const FetchContext& ctx) -> RawAnswer {
    const std::string impl = "yahoo.history_minute";
    auto symbol = mwire::require_symbol(params, impl);
    auto market = market_or_empty(symbol);
    if (market != market_a && market != market_b)
      throw ProviderError("BadParams", impl + ": not served for " + symbol, false);
    int minutes = minutes_param(params);
    ChartQuery q;
    q.interval = std::to_string(minutes) + "m";
    q.range = minute_range(minutes);
    return chart_table(client().chart(ticker_of(impl, symbol), q, ctx, false));
  };
}

using UniverseFn = std::vector<std::string> (ProviderContext::*)() const;

FetchRawFn fast_fetch(std::string market, bool capped, UniverseFn universe) {
  return [market, capped, universe](const Json& params, const FetchContext& ctx) -> RawAnswer {
    auto symbols = mwire::list_param(params, "symbols");
    bool whole = symbols.empty() && universe;
    if (whole) symbols = (provider_context().*universe)();
    if (capped && symbols.size() > FAST_INFO_MAX) symbols.resize(FAST_INFO_MAX);
    // The US quote record also quotes the Japanese and Korean indices (their
    // Yahoo codes come from the index list); no other source serves them.
    std::vector<std::string> kept;
    for (const auto& s : symbols)
      if (market_or_empty(s) == market || (market == "us" && (s.starts_with("JPI:") || s.starts_with("KRI:"))))
        kept.push_back(s);
    symbols = std::move(kept);
    if (symbols.empty() && whole) throw EmptyUniverseError("yahoo.fast_info: symbol universe not loaded yet");
    if (symbols.empty()) throw not_applicable_error("yahoo.fast_info: no symbol of this market asked");
    return fast_info(symbols, ctx);
  };
}

}  // namespace

std::string minute_range(int minutes) {
  switch (minutes) {
    case 1: return "7d";
    case 5:
    case 15:
    case 30: return "60d";
    case 60: return "730d";
    default: return "60d";
  }
}

Table chart_table(const ChartSeries& s) {
  Table t({Column("Date", ColType::Instant), Column("Open", ColType::F64), Column("High", ColType::F64),
           Column("Low", ColType::F64), Column("Close", ColType::F64), Column("Volume", ColType::F64)});
  auto& d = t.col("Date");
  d.i64 = s.ts_us;
  d.valid.assign(s.ts_us.size(), 1);
  t.col("Open").f64 = s.open;
  t.col("High").f64 = s.high;
  t.col("Low").f64 = s.low;
  t.col("Close").f64 = s.close;
  t.col("Volume").f64 = s.volume;
  t.attrs["zone"] = s.zone;
  t.attrs["gmtoffset"] = std::to_string(s.gmtoffset_s);
  return t;
}

}  // namespace qx::yahoo

namespace qx {

void bind_yahoo_providers() {
  using namespace yahoo;
  auto hist_norm = table_norm("yahoo.history", [](const Table& raw, const Json& params) {
    return norm_history(raw, mwire::text_param(params, "symbol").value_or(""));
  });
  bind_impl("yahoo.history#us", history_fetch(false), hist_norm);
  bind_impl("yahoo.history#hk", history_fetch(true), hist_norm);
  auto minute_norm = table_norm("yahoo.history_minute", [](const Table& raw, const Json& params) {
    return norm_minute(raw, minutes_param(params));
  });
  bind_impl("yahoo.history_minute#us", minute_fetch("us", "us"), minute_norm);
  bind_impl("yahoo.history_minute#hk", minute_fetch("hk", "hk"), minute_norm);

  auto quote_norm = table_norm("yahoo.fast_info", [](const Table& raw, const Json&) {
    return norm_fast_quote(raw, data::now_utc());
  });
  auto caps_norm = table_norm("yahoo.fast_info", [](const Table& raw, const Json&) { return norm_caps(raw); });
  bind_impl("yahoo.fast_info#us_quote", fast_fetch("us", true, nullptr), quote_norm);
  bind_impl("yahoo.fast_info#hk_quote", fast_fetch("hk", true, nullptr), quote_norm);
  bind_impl("yahoo.fast_info#us_caps", fast_fetch("us", false, &ProviderContext::us_universe), caps_norm);
  bind_impl("yahoo.fast_info#hk_caps", fast_fetch("hk", false, &ProviderContext::hk_universe), caps_norm);

  bind_impl(
      "yahoo.download_batch#spot",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        auto symbols = mwire::list_param(params, "symbols");
        bool whole = symbols.empty();
        if (whole) symbols = provider_context().us_universe();
        auto tickers = us_tickers(symbols);
        if (tickers.empty() && whole) throw EmptyUniverseError("yahoo.download_batch: symbol universe not loaded yet");
        if (tickers.empty()) throw not_applicable_error("yahoo.download_batch: no US symbol asked");
        ChartQuery q;
        q.range = "5d";
        return download(tickers, q, ctx);
      },
      table_norm("yahoo.download_batch", [](const Table& raw, const Json&) { return norm_download_spot(raw); }));
  bind_impl(
      "yahoo.download_batch#daily",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        auto tickers = us_tickers(mwire::list_param(params, "symbols"));
        if (tickers.empty()) throw not_applicable_error("yahoo.download_batch: no US symbol asked");
        ChartQuery q;
        q.range = mwire::text_param(params, "period").value_or("1mo");
        return download(tickers, q, ctx);
      },
      table_norm("yahoo.download_batch", [](const Table& raw, const Json&) { return norm_download_long(raw); }));

  bind_impl(
      "github.sp500_csv",
      [](const Json&, const FetchContext& ctx) -> RawAnswer {
        return data::get("github", data::endpoint_url("github.raw", SP500_URL), mwire::request_options(ctx, false))
            .body;
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
        return norm_sp500(mwire::raw_text("github.sp500_csv", raw));
      });

  auto summary_fetch = [](std::string impl, std::string modules, std::function<RawAnswer(const Json&)> shape) {
    return [impl, modules, shape](const Json& params, const FetchContext& ctx) -> RawAnswer {
      auto ticker = ticker_of(impl, mwire::require_symbol(params, impl));
      return shape(client().quote_summary(ticker, modules, ctx, false));
    };
  };
  bind_impl("yahoo.institutional_holders",
            summary_fetch("yahoo.institutional_holders", "institutionOwnership",
                          [](const Json& s) -> RawAnswer { return institutions_raw(s); }),
            table_norm("yahoo.institutional_holders", [](const Table& raw, const Json&) { return norm_institutions(raw); }));
  bind_impl("yahoo.insider_transactions",
            summary_fetch("yahoo.insider_transactions", "insiderTransactions",
                          [](const Json& s) -> RawAnswer { return insider_raw(s); }),
            table_norm("yahoo.insider_transactions", [](const Table& raw, const Json&) { return norm_insider(raw); }));
  auto info_shape = [](const Json& s) -> RawAnswer { return std::make_shared<const Json>(merge_info(s)); };
  // The short-interest figures live in defaultKeyStatistics: without that
  // module the answer holds none of them, which is no row of nulls.
  auto short_shape = [info_shape](const Json& s) -> RawAnswer {
    if (!s.is_object() || !s.contains("defaultKeyStatistics"))
      mwire::parse_fail("yahoo.info", "defaultKeyStatistics", "missing");
    return info_shape(s);
  };
  bind_impl("yahoo.info", summary_fetch("yahoo.info", std::string(kInfoModules), short_shape),
            [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return norm_short(mwire::raw_json("yahoo.info", raw));
            });
  bind_impl("yahoo.info_profile", summary_fetch("yahoo.info_profile", std::string(kInfoModules), info_shape),
            [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return norm_profile(mwire::raw_json("yahoo.info_profile", raw));
            });

  bind_impl(
      "yahoo.screen_region",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        // Without a region the Japanese list (the first the view shows).
        auto region = mwire::text_param(params, "region").value_or("jp");
        if (region != "jp" && region != "kr")
          throw ProviderError("BadParams", "yahoo.screen_region: region must be jp or kr", false);
        std::vector<Column> cols = {Column("symbol", ColType::Text), Column("shortName", ColType::Text),
                                    Column("longName", ColType::Text), Column("sector", ColType::Text)};
        for (const auto& k : kScreenNumbers) cols.emplace_back(k, ColType::F64);
        Table t(std::move(cols));
        bool first = true;
        for (const auto& [sector, cn] : REGION_SECTORS) {
          if (ctx.cancelled()) throw data::FetchError("Cancelled", "yahoo.screen_region: call abandoned");
          append_quotes(t, client().screener(screener_query(region, sector), ctx, !first), cn);
          first = false;
        }
        return t;
      },
      table_norm("yahoo.screen_region", [](const Table& raw, const Json&) { return norm_region_top(raw); }));
}

}  // namespace qx
