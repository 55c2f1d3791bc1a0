// Perpetual-futures funding rates: one request per coin, each paced by the
// group's limiter; any failing request fails the whole call (the router then
// tries the next exchange), a region refusal (451) included.
#include <cmath>

#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/crypto.h"
#include "data/providers/misc_support.h"

namespace qx::crypto {

namespace {

std::vector<std::string> coins_of(const Json& params, std::string_view impl) {
  const Json& symbols = misc::member(params, "symbols");
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (s.rfind("CC:", 0) == 0) s = s.substr(3);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!s.empty()) out.push_back(std::move(s));
  };
  if (symbols.is_string()) {
    add(symbols.get<std::string>());
  } else if (symbols.is_array()) {
    for (const auto& s : symbols)
      if (s.is_string()) add(s.get<std::string>());
  } else {
    throw not_applicable_error(std::string(impl) + " needs symbols (coin tickers)");
  }
  return out;
}

Table empty_funding() {
  return Table(std::vector<Column>{Column("exchange", ColType::Text), Column("symbol", ColType::Text),
                                   Column("rate", ColType::F64), Column("interval_h", ColType::F64),
                                   Column("next_funding_time", ColType::Instant), Column("mark_price", ColType::F64)});
}

struct FundingRows {
  Table t = empty_funding();
  void add(std::string_view exchange, std::string symbol, double rate, std::optional<double> interval_h,
           std::optional<double> next_ms, double mark) {
    auto& c = t.columns();
    c[0].push_text(std::string(exchange));
    c[1].push_text(std::move(symbol));
    c[2].push(rate);
    c[3].push(interval_h ? *interval_h : nan_value());
    if (next_ms && std::isfinite(*next_ms) && *next_ms != 0) c[4].push_int(static_cast<std::int64_t>(*next_ms) * 1000);
    else c[4].push_null();
    c[5].push(mark);
  }
};

RawAnswer per_coin(std::string_view impl, std::string_view endpoint, std::string_view path, std::string_view key,
                   std::string_view suffix, const Json& params, const FetchContext& ctx) {
  auto coins = coins_of(params, impl);
  auto answers = std::make_shared<Json>(Json::array());
  bool first = true;
  for (const auto& coin : coins) {
    auto options = misc::options_for(ctx, first);
    first = false;
    options.params.emplace_back(std::string(key), coin + std::string(suffix));
    auto r = misc::fetch(impl, "crypto", "GET", data::endpoint_url(endpoint, path), options);
    answers->push_back(misc::parse_body(impl, r.body));
  }
  return std::shared_ptr<const Json>(std::move(answers));
}

const Json& json_of(const RawAnswer& raw) {
  static const Json empty = Json::array();
  const auto* p = std::get_if<std::shared_ptr<const Json>>(&raw);
  return p && *p ? **p : empty;
}

}  // namespace

std::optional<double> okx_interval_h(double funding_ms, double next_ms) {
  if (!std::isfinite(funding_ms) || !std::isfinite(next_ms) || next_ms <= funding_ms) return std::nullopt;
  return (next_ms - funding_ms) / 3'600'000.0;
}

Table binance_funding(const Json& answers) {
  FundingRows rows;
  auto one = [&](const Json& a) {
    auto symbol = misc::text_at(a, "symbol");
    if (!symbol) misc::parse_fail("crypto.binance_premium_index", "symbol", "missing from the answer");
    std::string coin = *symbol;
    if (coin.size() >= 4 && coin.compare(coin.size() - 4, 4, "USDT") == 0) coin.resize(coin.size() - 4);
    double next = misc::num_at(a, "nextFundingTime");
    rows.add("binance", coin, misc::num_at(a, "lastFundingRate"), std::nullopt,
             std::isfinite(next) ? std::optional<double>(next) : std::nullopt, misc::num_at(a, "markPrice"));
  };
  for (const auto& a : answers) {
    // The endpoint answers a list when asked without a symbol.
    if (a.is_array()) {
      for (const auto& x : a) one(x);
    } else {
      one(a);
    }
  }
  return std::move(rows.t);
}

Table okx_funding(const Json& answers) {
  FundingRows rows;
  for (const auto& a : answers) {
    const Json& data = misc::member(a, "data");
    if (!data.is_array()) misc::parse_fail("crypto.okx_funding_rate", "data", "missing from the answer");
    for (const auto& e : data) {
      auto inst = misc::text_at(e, "instId");
      if (!inst) continue;
      std::string coin = inst->substr(0, inst->find('-'));
      double funding = misc::num_at(e, "fundingTime");
      double next = misc::num_at(e, "nextFundingTime");
      rows.add("okx", coin, misc::num_at(e, "fundingRate"), okx_interval_h(funding, next),
               std::isfinite(next) ? std::optional<double>(next) : std::nullopt, nan_value());
    }
  }
  return std::move(rows.t);
}

RawAnswer fetch_binance(const Json& params, const FetchContext& ctx) {
  return per_coin("crypto.binance_premium_index", "binance.fapi", "/fapi/v1/premiumIndex", "symbol", "USDT", params,
                  ctx);
}

RawAnswer fetch_okx(const Json& params, const FetchContext& ctx) {
  auto raw = per_coin("crypto.okx_funding_rate", "okx", "/api/v5/public/funding-rate", "instId", "-USDT-SWAP",
                      params, ctx);
  // OKX answers its own errors with status 200 and a non-zero code.
  for (const auto& a : json_of(raw)) {
    auto code = misc::text_at(a, "code");
    if (code && *code != "0")
      throw ProviderError("UpstreamError", "crypto.okx_funding_rate: code " + *code + ": " +
                                               misc::text_at(a, "msg").value_or(""));
  }
  return raw;
}

std::optional<Table> normalize_binance(const RawAnswer& raw, const Json&) { return binance_funding(json_of(raw)); }
std::optional<Table> normalize_okx(const RawAnswer& raw, const Json&) { return okx_funding(json_of(raw)); }

}  // namespace qx::crypto
