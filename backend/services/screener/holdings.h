// Tracked investors' holdings: one investor's holdings in a report period
// with the change against the period before (US 13F positions or mainland
// top-ten float holdings), the consensus of the enabled US institutions, the
// mainland holder search, a US stock's tracked institutions, and the issuer
// name matching the 13F download falls back on. Everything is read from the
// market database (us13f_filings, us13f_holdings, float_holders).
//
// Failures: 404 NOT_FOUND for an unknown investor ("大佬"), an investor
// without data ("持仓") or an unknown period ("报告期"); empty lists
// otherwise. Thread-safety: read-only; safe from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/gurus.h"
#include "schemas/stock.h"

namespace qx {
struct Runtime;
}

namespace qx::screener::holdings {

inline constexpr double CHANGE_PCT_BAND = 1.0;
inline constexpr std::size_t CN_HOLDERS_LIMIT = 500;
inline constexpr std::string_view US_DELAY = "13F 为季度披露，最多延迟 45 天，不代表当前持仓";
inline constexpr std::string_view CN_DELAY =
    "十大流通股东来自定期报告，披露有延迟，不代表当前持仓；\"退出\"可能只是跌出了前十大";
inline constexpr std::string_view CN_SCOPE_NOTE = "十大流通股东只覆盖自选股";
inline constexpr std::string_view NO_PREV_NOTE = "没有上一期数据，无法比较变动";
inline constexpr std::string_view US_SOURCE = "SEC EDGAR 13F";
inline constexpr std::string_view CN_SOURCE = "东方财富十大流通股东";

struct Change {
  std::string type;  // new, add, reduce, hold
  std::optional<double> pct;
};
// prev_row: the holding's row in the previous period exists (its shares may
// be missing); prev_period: the investor has a previous period at all.
Change change_of(std::optional<double> shares, std::optional<double> prev_shares, bool prev_row, bool prev_period);

struct PeriodHoldings {
  std::vector<schemas::GuruHolding> rows;
  std::optional<double> total_value;
  std::optional<std::int32_t> filed_date;
};

// Periods newest first.
std::vector<std::int32_t> us_periods(Runtime& rt, std::string_view cik);
PeriodHoldings us_holdings(Runtime& rt, std::string_view cik, std::int32_t period,
                           const std::vector<std::int32_t>& periods);
std::vector<std::int32_t> cn_periods(Runtime& rt, std::string_view keyword);
PeriodHoldings cn_holdings(Runtime& rt, std::string_view keyword, std::int32_t period,
                           const std::vector<std::int32_t>& periods);

struct HoldingsAnswer {
  schemas::GuruHoldings data;
  std::optional<std::string> note;
};
HoldingsAnswer holdings(Runtime& rt, std::int64_t id, std::optional<std::int32_t> period);

std::optional<std::int32_t> default_period(Runtime& rt);
struct ConsensusAnswer {
  std::vector<schemas::ConsensusRow> rows;
  std::optional<std::int32_t> period;
};
ConsensusAnswer consensus(Runtime& rt, std::optional<std::int32_t> period, std::int64_t min_gurus = 2);

std::optional<std::int32_t> latest_cn_report(Runtime& rt);
std::vector<schemas::CnHolderType> cn_holder_types(Runtime& rt, std::optional<std::int32_t> report_date);
std::vector<schemas::CnHolderRow> cn_holders(Runtime& rt, const std::optional<std::string>& holder_type,
                                             const std::optional<std::string>& query,
                                             std::optional<std::int32_t> report_date);

std::vector<schemas::GuruPosition> positions_for_symbol(Runtime& rt, std::string_view symbol);

std::string norm_issuer(std::string_view name);
// CUSIP -> ticker (without prefix) where the normalised issuer name matches
// exactly one stored US stock.
std::map<std::string, std::string> match_by_name(Runtime& rt, const std::map<std::string, std::string>& issuers);

}  // namespace qx::screener::holdings
