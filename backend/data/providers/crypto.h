// The crypto provider: public coin quotes from CoinGecko and perpetual-futures
// funding rates from Binance and OKX (no account, no trading interface).
//
// Callers: the source router through bind_crypto_providers (capabilities
// "crypto.spot" and "crypto.funding"), the tests.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "core/base/table.h"
#include "data/router/capability.h"

namespace qx::crypto {

// The coin quote table (not the canonical spot table).
inline constexpr std::array<std::string_view, 7> QUOTE_COLUMNS = {"symbol",     "name",       "price", "change_pct",
                                                                  "market_cap", "volume_24h", "ts"};
inline constexpr std::array<std::string_view, 6> FUNDING_COLUMNS = {"exchange",          "symbol",    "rate",
                                                                    "interval_h", "next_funding_time", "mark_price"};
inline constexpr int DEFAULT_LIMIT = 100;

// CoinGecko: the answer list (a JSON value) as the quote table; duplicate
// symbols keep their first row. A list is required (ParseError otherwise).
Table coingecko_quotes(const Json& answer);
// Binance: a list of premium-index answers as the funding table.
Table binance_funding(const Json& answers);
// OKX: a list of funding-rate answers as the funding table.
Table okx_funding(const Json& answers);
// Hours between a funding time and the next one (epoch milliseconds), when
// both are present and the next is later; nullopt otherwise.
std::optional<double> okx_interval_h(double funding_ms, double next_ms);

RawAnswer fetch_coingecko(const Json& params, const FetchContext& ctx);
RawAnswer fetch_binance(const Json& params, const FetchContext& ctx);
RawAnswer fetch_okx(const Json& params, const FetchContext& ctx);
std::optional<Table> normalize_coingecko(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_binance(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_okx(const RawAnswer& raw, const Json& params);

}  // namespace qx::crypto
