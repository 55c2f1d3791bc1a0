// Fundamentals of a stock: the last twelve financial periods (A-shares and
// Hong Kong as reported, cumulative within the year, or A-share single
// quarters; US from statements) with up to ten dividends, the comparison with
// its industry's members and a median row, and an A-share's valuation
// history with percentile bands and the current value's percentile.
//
// Callers: the stock routes, the summary's financial block, the overview
// (rank_pct), the assistant's data pack.
// Thread-safety: stateless; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "schemas/stock.h"
#include "services/market/stock_flows.h"

namespace qx {

struct Runtime;

inline constexpr std::size_t FIN_PERIODS = 12;
inline constexpr std::size_t DIVIDENDS = 10;
inline constexpr std::string_view US_QUARTER_NOTE = "美股单季模式直接用季度报表；ROE 为单季值，未年化";
inline constexpr std::string_view HK_NOTE =
    "港股财务指标来自东方财富，按报告期累计；单季模式暂不提供，显示的是报告期数据";

// Year-on-year change in percent: null when either is missing or the earlier
// is 0; otherwise (current / |earlier| - 1) x 100. With a negative earlier
// value this is (current - |earlier|) / |earlier| on purpose: -10 -> 5 is -50.
std::optional<double> yoy(std::optional<double> current, std::optional<double> earlier);

// Period rows of a cumulative period table (columns named as FinPeriod),
// oldest first, non-numbers as null.
std::vector<schemas::FinPeriod> fin_rows(const Table& t);
// A-share cumulative periods turned into single quarters.
std::vector<schemas::FinPeriod> single_quarters(const std::vector<schemas::FinPeriod>& cumulative);
// US statement rows (period, revenue, gross_profit, net_profit, eps,
// total_assets, total_liabilities, equity, ocf, shares) as periods, the
// year-ago row 350 to 380 days back; the last 12.
std::vector<schemas::FinPeriod> us_rows(const Table& statements);
// Hong Kong indicator rows as they come; the last 12.
std::vector<schemas::FinPeriod> hk_rows(const Table& indicators);

std::vector<schemas::Dividend> cn_dividends(const Table& t);
std::vector<schemas::Dividend> us_dividends(const Table& t);
std::vector<schemas::Dividend> hk_dividends(const Table& t);

// The current value's percentile among the known positive values: none when
// the current value is missing or not positive or fewer than 20 values count.
std::optional<double> rank_pct(const std::vector<double>& values, std::optional<double> current);
// Median of the values (mean of the middle two for an even count); none when empty.
std::optional<double> median(std::vector<double> values);
// Percentile q (0-100) with linear interpolation; the values sorted ascending, not empty.
double percentile(const std::vector<double>& sorted, double q);

// Raises BAD_REQUEST "mode 取值应为 report 或 quarter" (detail mode) and
// UNSUPPORTED_MARKET "该市场暂不支持此项" (feature fundamentals); outside
// failures degrade the answer.
View<schemas::Fundamentals> build_fundamentals(Runtime& rt, std::string_view symbol, std::string_view mode = "report");
// Raises UNSUPPORTED_MARKET (feature peers) and NOT_FOUND "找不到该证券".
View<schemas::Peers> build_peers(Runtime& rt, std::string_view symbol, std::int64_t limit = 20);
// Raises BAD_REQUEST "metric 取值应为 pe_ttm、pb、ps_ttm" and UNSUPPORTED_MARKET
// (feature valuation-history).
View<schemas::ValuationHistory> build_valuation_history(Runtime& rt, std::string_view symbol,
                                                        std::string_view metric = "pe_ttm", std::int64_t years = 5);

}  // namespace qx
