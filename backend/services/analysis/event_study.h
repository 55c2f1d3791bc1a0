// Event study: how the price moved a few trading days after the bars on
// which an analyzer's signal held, against the same moves over all days.
// Callers: the analyzers (history of their card). Stateless; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "services/analysis/analyzer.h"

namespace qx::analysis {

inline constexpr int DEFAULT_HORIZONS[] = {5, 20};

// `daily`: a daily frame (dates from its ts, closes) in time order, or null.
// `event_dates`: days since 1970-01-01, any order, repeats allowed; dates
// that are not rows of `daily`, or lie before the study window (the last
// int(365.25 x max_years) days), are ignored. Events are thinned so that
// kept rows are at least `dedupe_bars` rows apart (counted from the last
// kept row). Returns per horizon h the statistic of close(i+h)/close(i)-1
// over kept rows i with row i+h present, and the baseline over every window
// row with row i+h present: n, share strictly above 0, mean and median in
// percent (6 decimals; null when n is 0). The note is "这只股票上没有出现过这个信号"
// when the first horizon has no sample, "样本太少（{n} 次），仅供参考" below 10,
// else null. A null or empty frame gives lookback_years 0, empty statistics
// and the first note.
schemas::HistoryStats event_study(const BarFrame* daily, std::span<const std::int32_t> event_dates,
                                  std::string signal, std::span<const int> horizons = DEFAULT_HORIZONS,
                                  int dedupe_bars = 5, int max_years = 10);

// For each bar index of ctx.bars (in the given order), the daily date at
// which the event study counts it: for "1d" or without `daily` the bar's own
// date; for "1w" the last daily date on or after the weekly bar's date and
// before the next weekly bar's (the frame's last daily date for the last
// week). Indices with no such date, or out of range, are dropped.
std::vector<std::int32_t> week_end_dates(const AnalysisContext& ctx, std::span<const std::size_t> indices);

}  // namespace qx::analysis
