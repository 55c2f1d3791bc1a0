// Popularity lists: the snapshots of the East Money ranking ("em"), the THS
// hot list ("ths") and the Reddit mention counts ("apewisdom") stored by the
// hot_snap job, turned into a ranked list sorted by rank or by how much a
// stock rose over about a day, with live prices; and one stock's popularity
// history (East Money rank fetched, THS and Reddit ranks from the
// snapshots, its daily news count).
//
// Failures: 400 BAD_REQUEST for a source or sort outside its set, and for a
// malformed symbol (bad_symbol, detail symbol). No snapshots, a
// failing quote lookup or a failing history fetch degrade (empty lists,
// null prices, stale parts with notes). Thread-safety: read-only; safe from
// any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/screener_market.h"

namespace qx {
struct Runtime;
}

namespace qx::screener::popularity {

inline constexpr std::int64_t TOP_N = 100;
inline constexpr int COMPARE_AGO_H = 24;
inline constexpr int COMPARE_TOL_H = 3;
inline constexpr double K_MIN = 10.0;
inline constexpr double K_QUANTILE = 0.2;
inline constexpr std::string_view NO_HISTORY_NOTE = "热度上升需要积累 24 小时的数据";

// One current row as the rising score reads it.
struct ScoreInput {
  double rank = 0;
  std::optional<double> rank_prev, metric, metric_prev;
};
// One score per row: rank-only sources log2(previous rank / rank) with a
// missing previous rank as n + 1; otherwise log2((m + k) / (m_prev + k)).
std::vector<double> rise_scores(const std::vector<ScoreInput>& rows, bool rank_only);

struct HotAnswer {
  schemas::HotList data;
  Meta meta;
};
HotAnswer build_hot(Runtime& rt, std::string_view source = "em", std::string_view sort = "rising",
                    std::int64_t limit = 100);

struct HeatAnswer {
  schemas::HeatData data;
  Meta meta;
};
HeatAnswer build_stock_heat(Runtime& rt, std::string_view symbol, int days = 90);

}  // namespace qx::screener::popularity
