// The Eastmoney provider: the A-share code table and ST list, the
// whole-market spot list, stock day and minute bars, the main indices' spot
// list and day bars, the four limit-move pools, the chip distribution and the
// valuation history. Each implementation is a site adapter (em_site.h, the
// answer as a raw table under the portal's Chinese column names) and one of
// the normalisers below (the raw table to the capability's canonical table);
// bind_eastmoney_providers() binds the pairs to their registration records.
//
// Callers: the registry (through the bound records), the money-flow,
// financial and event providers (cn_symbol), tests.
// Thread-safety: pure functions; the spot normaliser reads the provider
// context's share counts, which is safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"

namespace qx::em {

using ColumnMap = std::vector<std::pair<std::string, std::string>>;  // site column -> canonical column

extern const ColumnMap COLMAP_SPOT;
extern const ColumnMap COLMAP_INDEX_SPOT;
extern const ColumnMap COLMAP_DAILY;  // stocks; index bars use it without "换手率"
extern const ColumnMap COLMAP_MINUTE;
extern const ColumnMap COLMAP_ZT;
extern const ColumnMap COLMAP_ZB;
extern const ColumnMap COLMAP_DT;
extern const ColumnMap COLMAP_PREV_ZT;
extern const ColumnMap COLMAP_CYQ;
extern const ColumnMap COLMAP_VALUE;

enum class Pool { zt, zb, dt, prev_zt };
// The map of a pool (POOL_COLMAP).
const ColumnMap& pool_colmap(Pool pool);

// ---- helpers ---------------------------------------------------------------

// The code trimmed and left-padded with zeros to six characters.
std::string pad6(std::string_view code);
// "EX:code" for any code value the mainland classification knows (stocks and
// funds of SH, SZ, BJ), nullopt otherwise (B shares, unknown ranges).
std::optional<std::string> cn_symbol(std::string_view code);
// A date parameter as eight digits: "2026-10-16" and "20261016" are both
// accepted. Fails (not counted against the source) for anything else.
std::string eight_digit_date(std::string_view text);
// Today's date in China time from the data layer's clock, as eight digits.
std::string china_today_digits();
// The six-digit code of the SH, SZ or BJ symbol in params[key]. Anything else
// (another market, a malformed symbol, a missing parameter) is refused before
// any request with a NotApplicable error that the router does not count.
std::string a_share_code(const Json& params, std::string_view key, std::string_view impl_id);

// ---- normalisers -------------------------------------------------------------

Table norm_code_table(const Table& raw);
Table norm_st_list(const Table& raw);
// Spot list at `now` (volume from hands to shares, suspended rows take the
// previous close, market values and turnover filled from stored share counts
// through fill_from_shares).
Table norm_spot(const Table& raw, SysTime now);
Table norm_index_spot(const Table& raw, SysTime now);
// Day bars; `stock` false: index bars (turnover null).
Table norm_daily(const Table& raw, bool stock);
Table norm_minute(const Table& raw);
Table norm_pool(const Table& raw, Pool pool);
Table norm_cyq(const Table& raw);
Table norm_value(const Table& raw);

// The chip distribution of the last `days` days, computed from forward-adjusted
// day bars (site columns 日期, 开盘, 收盘, 最高, 最低, 换手率) the way the
// portal's own chart computes it, as a raw table under the portal's column
// names (profit ratio and concentrations as fractions).
Table compute_cyq(const Table& qfq_bars, std::size_t days = 90);

}  // namespace qx::em
