// Index constituents (CSIndex) and the Shenwan industry classification: the
// first-level industries, the members of one industry index with weights, and
// an industry index's daily history. Each implementation is a site adapter
// (the answer as a raw table under the sites' Chinese column names) and one
// of the normalisers below; bind_csindex_sw_providers() binds them.
//
// Callers: the registry (bound records), the reference sync through the
// router, tests. Thread-safety: pure functions, safe from any thread.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/table.h"

namespace qx::csindex_sw {

// The exchange named in a CSIndex list to a symbol prefix.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> EXCHANGE_NAMES = {{
    {"上海证券交易所", "SH"}, {"深圳证券交易所", "SZ"}, {"北京证券交易所", "BJ"}}};

// An industry code without a trailing ".SI" ("801010.SI" -> "801010").
std::string strip_si(std::string_view code);

// Raw: 日期, 成分券代码, 成分券名称, 交易所 -> index_symbol, symbol, name, as_of.
Table norm_index_members(const Table& raw, std::string_view index_symbol);
// Raw: 行业代码, 行业名称, 成份个数 -> code, name, count.
Table norm_sw_l1(const Table& raw);
// Raw: 证券代码, 证券名称, 最新权重 -> symbol, name, weight (stocks only).
Table norm_sw_members(const Table& raw);
// Raw: 日期, 开盘, 最高, 最低, 收盘 -> date, open, high, low, close.
Table norm_sw_daily(const Table& raw);

// The CSIndex spreadsheet's bilingual headers ("成分券代码Constituent Code")
// cut to their Chinese names; other columns kept.
Table csindex_columns(const Table& sheet);

}  // namespace qx::csindex_sw
