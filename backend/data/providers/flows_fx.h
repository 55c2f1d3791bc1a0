// Sector flows, sector quotes, exchange rates and GitHub projects:
// Tonghuashun's money flow by industry and by concept, Sina's sector quotes,
// the CFETS spot quotes and the Yahoo daily history for the US and Hong Kong
// dollar against the yuan, and active, much-starred quantitative-trading
// projects on GitHub.
//
// Site adapters turn each answer into a raw table with the site columns the
// normalisers read ("行业", "净额", "货币对", "Close", ...); the normalisers
// build the canonical tables below.
//
// Callers: the source router through bind_flows_fx_providers
// (cn.industry_flow, cn.concept_flow, cn.sina_sectors, fx.usdcny, fx.hkdcny,
// gh.quant_repos), the tests and the benchmark.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/table.h"
#include "data/router/capability.h"

namespace qx::flows {

inline constexpr std::array<std::string_view, 8> FLOW_COLUMNS = {
    "name", "change_pct", "inflow", "outflow", "net", "count", "leader", "leader_change_pct"};
inline constexpr std::array<std::string_view, 8> SECTOR_COLUMNS = {
    "code", "name", "count", "change_pct", "amount", "leader", "leader_symbol", "leader_change_pct"};
inline constexpr std::array<std::string_view, 3> RATE_COLUMNS = {"pair", "rate", "ts"};
inline constexpr std::array<std::string_view, 8> REPO_COLUMNS = {"repo",  "url",      "description", "stars",
                                                                 "language", "topics", "pushed_at",   "topic"};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> THS_PERIOD = {{
    {"1d", "即时"}, {"3d", "3日排行"}, {"5d", "5日排行"}, {"10d", "10日排行"}, {"20d", "20日排行"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> SINA_KIND = {{
    {"industry", "新浪行业"}, {"concept", "概念"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> CFETS_PAIR = {{
    {"USDCNY", "USD/CNY"}, {"HKDCNY", "HKD/CNY"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> YAHOO_TICKER = {{
    {"USDCNY", "CNY=X"}, {"HKDCNY", "HKDCNY=X"}}};
inline constexpr std::array<std::string_view, 5> TOPICS = {"quantitative-trading", "algorithmic-trading", "quant",
                                                           "backtesting", "trading-strategies"};
inline constexpr int ACTIVE_DAYS = 90;
inline constexpr int DEFAULT_PER_TOPIC = 15;

// ---- Tonghuashun flows -------------------------------------------------------

// The text of the failure (kind "SiteRefused") of a flow page the site refused
// because the request lacks the hexin-v token its page script computes.
inline constexpr std::string_view THS_HEXIN_REFUSAL =
    "同花顺资金流页面要求请求头 hexin-v，该值由同花顺网页脚本在浏览器中逐次计算，本程序不计算它，请改用其他数据源";

// The raw table of one flow page (an HTML fragment): the site's columns of
// the window ("即时": 序号 行业 行业指数 行业-涨跌幅 流入资金 流出资金 净额
// 公司家数 领涨股 领涨股-涨跌幅 当前价; the N-day windows: 序号 行业 公司家数
// 行业指数 阶段涨跌幅 流入资金 流出资金 净额), and the page count the page
// names (1 when it names none). A page of script without the table (the
// site's answer to a request without hexin-v) fails with SiteRefused and the
// text THS_HEXIN_REFUSAL; any other page without a table of that shape fails
// with ParseError naming "行业".
struct FlowPage {
  Table raw;
  int pages = 1;
};
FlowPage ths_flow_page(std::string_view source, std::string_view html, bool instant);
// The flow table from the raw table (8 columns; rows without net dropped).
Table flow_from_raw(const Table& raw);

// ---- Sina sectors ----------------------------------------------------------------

// The raw table of a sector answer (GBK already decoded): label, 板块,
// 公司家数, 平均价格, 涨跌额, 涨跌幅, 总成交量, 总成交额, 股票代码,
// 个股-涨跌幅, 个股-当前价, 个股-涨跌额, 股票名称.
Table sina_sector_raw(std::string_view text);
Table sectors_from_raw(const Table& raw);

// ---- exchange rates ------------------------------------------------------------------

// The raw CFETS quote table (货币对, 买报价, 卖报价) of an answer body.
Table cfets_raw(std::string_view body);
// The rate table of a pair from it; empty outside trading hours (a missing or
// non-positive bid or ask), so the router moves on to the Yahoo rates.
Table cfets_rate(const Table& raw, std::string_view pair, std::int64_t now_us);
// The raw daily history (Date as a UTC instant, Close) of a chart answer.
Table yahoo_history_raw(std::string_view body);
// The rate table from it: the last positive close and its bar time.
Table yahoo_rate(const Table& raw, std::string_view pair);

// ---- GitHub ------------------------------------------------------------------------------

// The search query of one topic: "topic:<t> pushed:><today - ACTIVE_DAYS>".
std::string github_query(std::string_view topic, std::int32_t today);
// The repository table from the groups [{"topic":..., "items":[...]}, ...].
Table repos_from_groups(const Json& groups);

// ---- parsing of Tencent bars lives in tencent.h -------------------------------------

RawAnswer fetch_industry_flow(const Json& params, const FetchContext& ctx);
RawAnswer fetch_concept_flow(const Json& params, const FetchContext& ctx);
RawAnswer fetch_sina_sectors(const Json& params, const FetchContext& ctx);
RawAnswer fetch_cfets(const Json& params, const FetchContext& ctx);
RawAnswer fetch_yahoo_fx(const Json& params, const FetchContext& ctx);
RawAnswer fetch_github(const Json& params, const FetchContext& ctx);
std::optional<Table> normalize_flow(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_sina_sectors(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_cfets(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_yahoo_fx(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_github(const RawAnswer& raw, const Json& params);

}  // namespace qx::flows
