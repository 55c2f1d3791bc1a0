// The Yahoo provider family: US, Hong Kong, Japanese and Korean bars, quotes
// and market values, US company data, the Japanese and Korean top lists (all
// through yahoo_client.h), and the S&P 500 constituents file (github.raw).
// Each implementation fetches a raw answer (a table with the client's column
// names, or the information map) and a normaliser turns it into the
// capability's table.
//
// Callers: bind_all_providers (bind_yahoo_providers), tests, the benchmark.
// Thread-safety: every function may be called from any thread.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "data/providers/yahoo_client.h"
#include "data/router/capability.h"

namespace qx {
void bind_yahoo_providers();
}

namespace qx::yahoo {

inline constexpr std::size_t FAST_INFO_MAX = 20;
inline constexpr std::string_view SP500_URL = "/datasets/s-and-p-500-companies/main/data/constituents.csv";
inline constexpr std::size_t REGION_PER_SECTOR = 15;
// Tickers fetched at once by a many-ticker download (each request still waits
// on the group's rate limiter).
inline constexpr std::size_t DOWNLOAD_WORKERS = 4;

// The history range asked for each bar length in minutes ("60d" otherwise).
std::string minute_range(int minutes);

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 26> PROFILE_FIELDS = {{
    {"trailingPE", "pe_ttm"},
    {"forwardPE", "pe_forward"},
    {"priceToBook", "pb"},
    {"priceToSalesTrailing12Months", "ps_ttm"},
    {"enterpriseToEbitda", "ev_ebitda"},
    {"marketCap", "total_mv"},
    {"enterpriseValue", "enterprise_value"},
    {"sharesOutstanding", "total_shares"},
    {"floatShares", "float_shares"},
    {"beta", "beta"},
    {"grossMargins", "gross_margin_pct"},
    {"operatingMargins", "operating_margin_pct"},
    {"profitMargins", "net_margin_pct"},
    {"returnOnEquity", "roe_pct"},
    {"revenueGrowth", "revenue_yoy_pct"},
    {"earningsGrowth", "earnings_yoy_pct"},
    {"dividendYield", "dividend_yield_pct"},
    {"payoutRatio", "payout_ratio_pct"},
    {"heldPercentInstitutions", "inst_pct"},
    {"heldPercentInsiders", "insider_pct"},
    {"shortPercentOfFloat", "short_pct_float"},
    {"totalRevenue", "revenue_ttm"},
    {"totalCash", "cash"},
    {"totalDebt", "debt"},
    {"freeCashflow", "fcf_ttm"},
    {"fullTimeEmployees", "employees"},
}};
inline constexpr std::array<std::string_view, 10> PROFILE_RATIO = {
    "roe_pct",          "inst_pct",         "insider_pct",      "net_margin_pct",   "revenue_yoy_pct",
    "short_pct_float",  "earnings_yoy_pct", "gross_margin_pct", "payout_ratio_pct", "operating_margin_pct"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> PROFILE_TEXT = {{
    {"sector", "sector"},
    {"industry", "industry"},
    {"website", "website"},
    {"country", "country"},
    {"longBusinessSummary", "summary"},
    {"currency", "currency"},
    {"financialCurrency", "financial_currency"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> REGION_SECTORS = {{
    {"Technology", "科技"},
    {"Financial Services", "金融服务"},
    {"Consumer Cyclical", "可选消费"},
    {"Industrials", "工业"},
    {"Healthcare", "医疗保健"},
    {"Communication Services", "通信服务"},
    {"Consumer Defensive", "必需消费"},
    {"Basic Materials", "基础材料"},
    {"Energy", "能源"},
    {"Real Estate", "房地产"},
    {"Utilities", "公用事业"},
}};
inline constexpr std::array<std::string_view, 12> REGION_COLUMNS = {
    "symbol", "name", "sector", "price", "change_pct", "prev_close", "volume", "amount", "total_mv", "pe",
    "pe_forward", "ts"};

// ---- raw answers ----------------------------------------------------------------
// A chart as the client's table: Date (bar start, UTC instant), Open, High,
// Low, Close, Volume; attributes "zone" (the exchange's zone name) and
// "gmtoffset" (seconds).
Table chart_table(const ChartSeries& s);

// ---- normalisers -----------------------------------------------------------------
Table norm_history(const Table& raw, std::string_view symbol);
Table norm_minute(const Table& raw, int minutes);
Table norm_fast_quote(const Table& raw, SysTime now);
Table norm_caps(const Table& raw);
Table norm_download_spot(const Table& raw);
Table norm_download_long(const Table& raw);
Table norm_sp500(std::string_view csv);
Table norm_institutions(const Table& raw);
Table norm_insider(const Table& raw);
Table norm_short(const Json& info);
Table norm_profile(const Json& info);
Table norm_region_top(const Table& raw);

// The information map: the quote-summary modules merged into one object of
// raw values ({raw: n} unwrapped).
Json merge_info(const Json& summary);

}  // namespace qx::yahoo
