// Column lists and calendar helpers that the money-flow, financial-statement
// and event providers export to the sync jobs that store their results.
//
// Callers: the market-structure and report-period jobs, the providers' tests.
// Constant tables and pure functions; safe on any thread.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qx::prov {

// The flow parts in order: name on the site and column key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FLOW_PARTS = {{
    {"主力", "main"}, {"超大单", "xl"}, {"大单", "l"}, {"中单", "m"}, {"小单", "s"}}};

inline constexpr std::array<std::string_view, 13> FLOW_COLUMNS = {
    "date", "close", "change_pct", "main_net", "main_pct", "xl_net", "xl_pct",
    "l_net", "l_pct", "m_net", "m_pct", "s_net", "s_pct"};

inline constexpr std::array<std::string_view, 9> MARGIN_COLUMNS = {
    "symbol", "date", "rz_balance", "rz_buy", "rz_repay", "rq_balance_shares", "rq_sell_shares",
    "rq_repay_shares", "rzrq_balance"};

inline constexpr std::array<std::string_view, 15> FIN_PERIOD_COLUMNS = {
    "symbol", "period", "eps", "revenue", "revenue_yoy_pct", "revenue_qoq_pct", "net_profit",
    "net_profit_yoy_pct", "net_profit_qoq_pct", "bvps", "roe_pct", "ocfps", "gross_margin_pct",
    "industry", "announce_date"};

// The `n` latest quarter ends (Dec 31, Sep 30, Jun 30, Mar 31) strictly before
// `today` (days since 1970-01-01), newest first.
std::vector<std::int32_t> latest_periods(std::int32_t today, int n = 2);

}  // namespace qx::prov
