// The popularity-lists provider: Eastmoney's popularity ranking of A-shares
// and one stock's rank history, Xueqiu's three hot lists, Tonghuashun's hot
// stocks and ApeWisdom's ranking of US tickers by Reddit mentions.
//
// Each implementation has two layers: a site adapter that turns the answer
// into a raw table (Eastmoney, Xueqiu) or a parsed JSON value (Tonghuashun,
// ApeWisdom), and the normaliser that builds the popularity list from it.
//
// Callers: the source router through bind_hot_providers (cn.hot_rank,
// cn.hot_hist, cn.xq_hot, cn.ths_hot, us.social), the popularity snapshot job
// and the tests.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/table.h"
#include "data/router/capability.h"

namespace qx::hot {

inline constexpr std::array<std::string_view, 6> HOT_COLUMNS = {"rank",   "symbol",    "name",
                                                                "metric", "rank_prev", "metric_prev"};
// kind -> the Xueqiu list's sort order and the measure column its table carries.
struct XqFunc {
  std::string_view kind;
  std::string_view order_by;
  std::string_view measure;
};
inline constexpr std::array<XqFunc, 3> XQ_FUNCS = {{
    {"follow", "follow", "关注"}, {"tweet", "tweet", "讨论"}, {"deal", "deal", "交易"}}};
// The scope every Xueqiu list is asked for.
inline constexpr std::string_view XQ_SCOPE = "最热门";
// Tonghuashun hot-list windows.
inline constexpr std::array<std::string_view, 2> THS_HOT_PERIODS = {"hour", "day"};

// An empty popularity list.
Table empty_hot();
// "SH:600519" from a prefixed code ("SH600519", "sz000001"); nullopt for
// anything else (Hong Kong or US codes).
std::optional<std::string> prefixed_symbol(std::string_view code);

// Normalisers over the raw tables / values (exposed for tests).
Table hot_rank_from_raw(const Table& raw);       // columns 当前排名, 代码, 股票名称
Table hot_hist_from_raw(const Table& raw);       // columns 时间, 排名 -> date, rank
Table xq_hot_from_raw(const Table& raw);         // columns 股票代码, 股票简称, and 关注 / 讨论 / 交易
Table ths_hot_from_answer(const Json& answer);   // data.stock_list
Table apewisdom_from_answer(const Json& answer);  // results

// Site adapters: answer bodies to the raw tables above (exposed for tests).
Table em_rank_raw(std::string_view list_body, std::string_view names_body);
Table em_hist_raw(std::string_view body);
Table xq_raw(std::string_view body, std::string_view kind);

RawAnswer fetch_hot_rank(const Json& params, const FetchContext& ctx);
RawAnswer fetch_hot_hist(const Json& params, const FetchContext& ctx);
RawAnswer fetch_xq_hot(const Json& params, const FetchContext& ctx);
RawAnswer fetch_ths_hot(const Json& params, const FetchContext& ctx);
RawAnswer fetch_apewisdom(const Json& params, const FetchContext& ctx);
std::optional<Table> normalize_hot_rank(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_hot_hist(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_xq_hot(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_ths_hot(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_apewisdom(const RawAnswer& raw, const Json& params);

}  // namespace qx::hot
