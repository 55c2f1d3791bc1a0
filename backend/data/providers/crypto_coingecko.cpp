// CoinGecko coin quotes (one request for the top of the market-cap list) and
// the family's binding.
#include <set>

#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/crypto.h"
#include "data/providers/misc_support.h"
#include "data/router/registration.h"

namespace qx::crypto {

namespace {
constexpr std::string_view kSource = "crypto.coingecko_markets";
}

Table coingecko_quotes(const Json& answer) {
  if (!answer.is_array()) misc::parse_fail(kSource, "body", "the answer is not a list");
  Table t = data::empty_table(QUOTE_COLUMNS);
  auto& c = t.columns();
  std::set<std::string> seen;
  bool any_symbol = false;
  for (const auto& item : answer) {
    auto sym = misc::text_at(item, "symbol");
    if (!sym) continue;
    any_symbol = true;
    std::string symbol = "CC:";
    for (char ch : *sym) symbol += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!seen.insert(symbol).second) continue;
    c[0].push_text(symbol);
    if (auto n = misc::text_at(item, "name")) c[1].push_text(*n);
    else c[1].push_null();
    c[2].push(misc::num_at(item, "current_price"));
    c[3].push(misc::num_at(item, "price_change_percentage_24h"));
    c[4].push(misc::num_at(item, "market_cap"));
    c[5].push(misc::num_at(item, "total_volume"));
    auto ts = misc::text_at(item, "last_updated");
    auto parsed = ts ? parse_iso_time(*ts) : std::nullopt;
    if (parsed) c[6].push_int(to_micros(*parsed));
    else c[6].push_null();
  }
  // Single coins without a symbol are skipped; a list where none has one has
  // changed shape.
  if (!answer.empty() && !any_symbol) misc::parse_fail(kSource, "symbol", "missing from every coin");
  return t;
}

RawAnswer fetch_coingecko(const Json& params, const FetchContext& ctx) {
  int limit = DEFAULT_LIMIT;
  double asked = misc::num_at(params, "limit");
  if (std::isfinite(asked)) {
    if (asked < 1 || asked > 250) throw not_applicable_error("crypto.coingecko_markets: limit must be 1 to 250");
    limit = static_cast<int>(asked);
  }
  auto options = misc::options_for(ctx, true);
  options.params = {{"vs_currency", "usd"},
                    {"order", "market_cap_desc"},
                    {"per_page", std::to_string(limit)},
                    {"page", "1"},
                    {"price_change_percentage", "24h"}};
  auto r = misc::fetch(kSource, "crypto", "GET", data::endpoint_url("coingecko", "/api/v3/coins/markets"), options);
  return std::shared_ptr<const Json>(std::make_shared<Json>(misc::parse_body(kSource, r.body)));
}

std::optional<Table> normalize_coingecko(const RawAnswer& raw, const Json&) {
  const auto* p = std::get_if<std::shared_ptr<const Json>>(&raw);
  if (!p || !*p) return data::empty_table(QUOTE_COLUMNS);
  return coingecko_quotes(**p);
}

}  // namespace qx::crypto

namespace qx {

void bind_crypto_providers() {
  bind_impl("crypto.coingecko_markets", crypto::fetch_coingecko, crypto::normalize_coingecko);
  bind_impl("crypto.binance_premium_index", crypto::fetch_binance, crypto::normalize_binance);
  bind_impl("crypto.okx_funding_rate", crypto::fetch_okx, crypto::normalize_okx);
}

}  // namespace qx
