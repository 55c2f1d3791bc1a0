// The CFTC provider: the weekly Commitments of Traders positions (legacy
// report, futures only) of the contracts the derivatives pages watch, read
// from the CFTC public reporting service (one Socrata query per call).
//
// Callers: the source router through bind_cftc_providers (capability
// "cot.legacy"), the tests and the benchmark (parse_positions).
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/table.h"
#include "data/router/capability.h"

namespace qx::cftc {

// The service's field names and the columns they fill, in order (the columns
// of the positions table). The service spells the spread field "postions".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> FIELDS = {{
    {"report_date_as_yyyy_mm_dd", "report_date"},
    {"cftc_contract_market_code", "market_code"},
    {"market_and_exchange_names", "market_name"},
    {"open_interest_all", "oi"},
    {"noncomm_positions_long_all", "nc_long"},
    {"noncomm_positions_short_all", "nc_short"},
    {"noncomm_postions_spread_all", "nc_spread"},
    {"comm_positions_long_all", "comm_long"},
    {"comm_positions_short_all", "comm_short"},
    {"nonrept_positions_long_all", "nonrept_long"},
    {"nonrept_positions_short_all", "nonrept_short"},
}};

inline constexpr int SOCRATA_LIMIT = 50000;

// The query parameters of one call ($select, $where, $order, $limit), values
// unencoded. `since_iso` is a date in ISO form. Codes are quoted with single
// quotes, a quote inside a code doubled.
std::vector<std::pair<std::string, std::string>> socrata_query(const std::vector<std::string>& codes,
                                                               std::string_view since_iso);

// The positions table of an answer body, read by a streaming reader straight
// into columns. A body that is not a JSON list gives an empty table (with a
// warning in the log); records without a report date or market code are
// skipped; numbers that do not read are NaN. Malformed or truncated JSON
// fails with ProviderError "ParseError" naming the source.
Table parse_positions(std::string_view body);

// An empty positions table.
Table empty_positions();

// fetch_raw of cftc.socrata: the body as text. Unusable parameters (no codes,
// a since that is no date) fail before any request with not_applicable_error.
RawAnswer fetch_positions(const Json& params, const FetchContext& ctx);
std::optional<Table> normalize_positions(const RawAnswer& raw, const Json& params);

}  // namespace qx::cftc
