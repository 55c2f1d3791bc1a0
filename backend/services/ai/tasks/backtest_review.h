// The assistant's review of one finished backtest run: the run checks (it
// exists, it succeeded, it is an ordinary run), the texts of its data pack
// (overview, metrics, warnings, monthly returns, trades, drawdown periods and
// the strategy's latest walk-forward and sensitivity runs) and the parts the
// tool get_backtest returns. The texts read the run store and the strategy
// library; they never change either. Thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace qx {
struct Runtime;
}

namespace qx::ai::tasks {

inline constexpr std::size_t kReviewCodeLines = 60;
inline constexpr std::size_t kTopTrades = 5;
inline constexpr std::size_t kTopDrawdowns = 3;

// One fall of the equity curve from a peak to its lowest point, and the day
// it got back to the peak (none while it has not).
struct DrawdownPeriod {
  std::int32_t start = 0;
  std::int32_t trough = 0;
  std::optional<std::int32_t> recovery;
  double depth_pct = 0;  // (trough / peak - 1) x 100
};
// The deepest three periods of a curve (days since 1970-01-01), deepest
// first, the earlier first on equal depth.
std::vector<DrawdownPeriod> drawdown_periods(std::span<const std::int32_t> dates, std::span<const double> equity);
// "没有回撤", or CSV "开始,谷底,恢复,幅度%" ("未恢复" for a period still open).
std::string drawdowns_text(const std::vector<DrawdownPeriod>& periods);

// The number text of a metric by its kind (pct, ratio, int, days, num).
std::string metric_text(const Json& value, std::string_view kind);

// The run's checks: NOT_FOUND (resource backtest), 409 run_not_finished or
// unsupported_kind.
void check_review_run(Runtime& rt, const std::string& run_id);
// "回测概况：…", "绩效指标：…", "自动检查警告：…" of a checked run.
std::vector<std::string> backtest_parts(Runtime& rt, const std::string& run_id);

void register_backtest_review();

}  // namespace qx::ai::tasks
