// Futures basis and spreads. Basis: the daily spot price against the near and
// the dominant contract, computed from the prices (spot minus futures; the
// source's own basis columns differ in sign between sources and are never
// read), stored by the job cf_basis (a 250-trading-day backfill that resumes
// at missing dates, then the day itself). Spreads: the shipped calendar and
// inter-commodity definitions (futures_spreads.json) with where the current
// value stands in its own history; they describe, they never advise.
//
// Errors: unknown variety NOT_FOUND "期货品种"; unknown spread NOT_FOUND "价差".
// Thread-safety: plain functions; the definitions are parsed once.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/json.h"
#include "core/base/table.h"
#include "schemas/futures.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::derivatives {

inline constexpr std::string_view CF_BASIS_TASK = "cf_basis";
inline constexpr std::string_view BASIS_BACKFILL_SCOPE = "backfill";
inline constexpr int BASIS_BACKFILL_DAYS = 250;
inline constexpr double BASIS_UNIT_LIMIT = 0.5;
inline constexpr int SPREAD_MIN_VALUES = 60;

inline constexpr std::string_view BASIS_EXPLAIN =
    "基差 = 现货价 − 期货价。基差为正表示期货低于现货（期货贴水），为负表示期货高于现货（期货升水）。现货价来自数据源汇总的市场报价，不同地区、品级会有差异。";
inline constexpr std::string_view UNIT_NOTE = "现货与期货报价单位不一致，暂不显示基差";
inline constexpr std::string_view NO_BASIS_NOTE = "这个品种还没有基差数据";
inline constexpr std::string_view INTER_NOTE = "用各自主力连续合约近似，两边的主力合约月份可能不同";
inline constexpr std::string_view CAL_NOTE = "合约曲线从开始运行起每天积累，跨期价差的历史也从那时开始";

// ---- basis -----------------------------------------------------------------------

// Rows of futures_basis_daily from a spot-price table: varieties outside
// `known` dropped; a dominant rate beyond the unit limit (units differ) nulls
// all four basis values and keeps prices and codes.
Table compute_rows(const Table& spot, const std::set<std::string>& known);
// Fetches one date (days) without cache and stores its rows; rows written.
std::int64_t fetch_basis_day(Runtime& rt, std::int32_t date);
// The days the next cf_basis run works on (oldest first).
std::vector<std::int32_t> basis_days(Runtime& rt);
// Job cf_basis: {days, written, failed}.
Json run_cf_basis(Runtime& rt, jobs::JobContext& ctx);
// The last `days` rows of a variety, oldest first, with the notes.
std::pair<std::vector<schemas::BasisDay>, PartMeta> basis_series(Runtime& rt, std::string_view code, int days = 250);
// The latest dominant basis rate of every variety (each its own latest date).
std::vector<std::pair<std::string, double>> latest_basis_rates(Runtime& rt);

// ---- spreads ---------------------------------------------------------------------

const std::vector<schemas::SpreadDef>& spread_defs();
schemas::SpreadDef get_def(std::string_view id);
// Parses a definitions file's text (a JSON list); std::runtime_error when malformed.
std::vector<schemas::SpreadDef> parse_spread_defs(std::string_view text);

struct Contract {
  std::string contract;
  std::string month;  // "YYYY-MM"
};
// Among contracts delivering in month number `month` later than `after`
// ("YYYY-MM"), the earliest (equal months: the smaller code).
std::optional<Contract> pick_contract(const std::vector<Contract>& contracts, int month, std::string_view after);

struct SpreadStats {
  std::optional<double> mean, std, zscore, percentile_pct;
};
// Over the non-null values; fewer than 60 gives all null.
SpreadStats spread_stats(const std::vector<std::optional<double>>& values);

struct SpreadPoints {
  std::vector<std::int32_t> dates;
  std::vector<std::optional<double>> values;
};
SpreadPoints inter_series(Runtime& rt, const schemas::SpreadDef& def, int days);
SpreadPoints calendar_series(Runtime& rt, const schemas::SpreadDef& def, int days);
std::pair<schemas::SpreadSeries, PartMeta> get_spread_series(Runtime& rt, std::string_view id, int days = 500);

}  // namespace qx::derivatives
