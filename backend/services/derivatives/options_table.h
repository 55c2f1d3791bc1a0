// Cells of outside and stored option tables read as the chain module's
// values: numbers (null, NaN and infinities give null), dates, the contract
// fields of one row, and the SSE risk-indicator fetch. Shared by the chain
// module, the snapshot job and the sell-put screen.
// Plain functions; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/table.h"
#include "core/base/time.h"
#include "data/router/capability.h"
#include "services/derivatives/options_chain.h"

namespace qx::options {

// The columns latest_snapshot and the screen read from options_chain_snap.
inline constexpr std::string_view SNAP_READ_COLUMNS =
    "underlying, snap_date, contract, expiry, strike, cp, bid, ask, last, iv, delta, gamma, theta, vega, oi, volume, "
    "greeks_source, underlying_price, ts";

std::optional<double> finite_opt(std::optional<double> v);
// The cell as a number, null when the column is missing or the cell is no finite number.
std::optional<double> num_cell(const Table& t, std::string_view column, std::size_t row);
std::optional<std::int32_t> date_cell(const Table& t, std::string_view column, std::size_t row);
// The contract fields of one row (cp, strike and expiry when the table has them).
RawOption raw_option(const Table& t, std::size_t row);
std::vector<RawOption> raw_options(const Table& t, std::size_t from, std::size_t to);
std::optional<double> first_number(const Column& c, std::size_t from, std::size_t to);
std::optional<SysTime> latest_instant(const Column& c, std::size_t from, std::size_t to);

// The SSE risk indicators of the date, or of the previous trading day when
// that date's table comes back empty; with the router's answer used.
std::pair<Table, FetchResult> sse_greeks(Runtime& rt, std::int32_t date);

}  // namespace qx::options
