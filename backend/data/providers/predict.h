// Prediction markets: Polymarket's market list, events, price histories and
// largest holders, and one Kalshi market's quote. Nothing is traded.
//
// Callers: bind_predict_providers (the registry at start); the prediction-
// market services, which read market objects of their own through
// parse_gamma_market and store rows with MARKET_COLUMNS.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"

namespace qx::predict {

// The columns of a market row, in this order.
inline constexpr std::array<std::string_view, 22> MARKET_COLUMNS = {
    "id",         "condition_id", "slug",      "question",  "event_id",   "event_title",
    "event_slug", "tags",         "outcomes",  "prices",    "token_ids",  "change_1h",
    "change_1d",  "change_1w",    "volume_24h", "volume",   "liquidity",  "end_date",
    "active",     "closed",       "description", "resolution_source"};

struct MarketRow {
  std::string id;
  std::optional<std::string> condition_id, slug, question, event_id, event_title, event_slug;
  std::string tags, outcomes, prices, token_ids;  // JSON array texts ("[\"a\", \"b\"]")
  double change_1h, change_1d, change_1w, volume_24h, volume, liquidity;  // NaN when absent
  std::optional<std::int64_t> end_date_us;  // UTC microseconds
  bool active = false, closed = false;
  std::optional<std::string> description, resolution_source;
};

// One market object (and its event, when known) as a row. Returns nothing,
// with the warning "pm market <id> skipped: outcomes/prices invalid", when the
// market has no outcomes, a price list of another length, or a price that is
// missing or outside 0..1. Never throws.
std::optional<MarketRow> parse_gamma_market(const Json& market, const Json* event = nullptr);

// An empty table with MARKET_COLUMNS (typed: texts, JSON texts, numbers, the
// end date an instant, the two flags booleans).
Table empty_market_table();
// Appends a row to a table made by empty_market_table.
void append_market_row(Table& table, const MarketRow& row);

// A list field: a list as it is, text holding a JSON array parsed, anything
// else an empty list.
Json list_field(const Json& value);
// Items joined as a JSON array text with ", " between them, non-ASCII kept.
std::string json_array_text(const std::vector<Json>& items);

// The normalisers (raw answer = the parsed JSON), exposed for tests and the
// benchmark. They throw ProviderError "ParseError" for an answer of the wrong shape.
Table markets_from_list(const Json& answer);
Table markets_from_event(const Json& event);
Table history_from_answer(const Json& answer);
Table holders_from_answer(const Json& answer);
Table kalshi_from_answer(const Json& answer);

}  // namespace qx::predict
