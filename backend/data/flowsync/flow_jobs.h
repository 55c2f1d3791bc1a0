// The mainland market-structure and report-period jobs: money flows
// (cn_flows), limit pools and the day's breadth row (cn_zt), the dragon-tiger
// list with its monthly backfill and seats (cn_lhb), margin detail
// (cn_margin), holder counts and float holders (cn_holders), the source's
// chip figures (cn_cyq_em), period results (cn_flows' sibling cn_fin) and the
// event calendar refresh (cn_events). Each follows the sync-job conventions
// (data/sync/common.h) and writes through flow_store.h.
//
// The breadth computation, the sentiment recompute and the event calendar's
// operations belong to later subsystems; they reach these jobs through
// flow_hooks(), empty until those subsystems fill them.
//
// Callers: the backend's entry (install_flow_bodies), the tests.
// Thread-safety: the jobs run on job threads; flow_hooks() must be filled at
// start, before the scheduler runs.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "data/flowsync/flow_store.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::flowsync {

inline constexpr std::string_view CN_FLOWS = "cn_flows";
inline constexpr std::string_view CN_ZT = "cn_zt";
inline constexpr std::string_view CN_LHB = "cn_lhb";
inline constexpr std::string_view CN_MARGIN = "cn_margin";
inline constexpr std::string_view CN_HOLDERS = "cn_holders";
inline constexpr std::string_view CN_CYQ_EM = "cn_cyq_em";
inline constexpr std::string_view CN_FIN = "cn_fin";
inline constexpr std::string_view CN_EVENTS = "cn_events";
inline constexpr std::array<int, 5> DISCLOSURE_MONTHS = {1, 4, 7, 8, 10};
inline constexpr int WINDOW_DAYS = 92;

// The operations other subsystems lend these jobs.
struct FlowHooks {
  // The live mainland breadth: its date and figures. Raises QxError when unavailable.
  std::function<std::pair<std::int32_t, LiveBreadth>(Runtime&)> compute_cn_breadth;
  // Recomputes the market's sentiment from the date on.
  std::function<void(Runtime&, std::string_view market, std::int32_t from)> recompute;
  // The event calendar: rows written by each step.
  std::function<std::vector<std::int32_t>(std::int32_t today)> disclosure_periods;
  std::function<std::int64_t(Runtime&, std::int32_t period)> update_cn_earnings;
  std::function<std::int64_t(Runtime&, std::int32_t start, std::int32_t end)> update_cn_unlocks;
  std::function<std::int64_t(Runtime&, const std::vector<std::int32_t>& periods, std::int32_t start,
                             std::int32_t end)>
      update_cn_dividends;
  std::function<std::int64_t(Runtime&, std::int32_t start, std::int32_t end)> update_cn_ipo;
  std::function<std::int64_t(Runtime&, std::int32_t start, int days)> update_macro;

  bool calendar_installed() const {
    return disclosure_periods && update_cn_earnings && update_cn_unlocks && update_cn_dividends && update_cn_ipo &&
           update_macro;
  }
};
FlowHooks& flow_hooks();

Json run_cn_flows(Runtime& rt, jobs::JobContext& ctx);
Json run_cn_zt(Runtime& rt, jobs::JobContext& ctx);
Json run_cn_lhb(Runtime& rt, jobs::JobContext& ctx);
Json run_cn_margin(Runtime& rt, jobs::JobContext& ctx);
Json run_cn_holders(Runtime& rt, jobs::JobContext& ctx);
Json run_cn_cyq_em(Runtime& rt, jobs::JobContext& ctx);
Json run_cn_fin(Runtime& rt, jobs::JobContext& ctx);
Json run_cn_events(Runtime& rt, jobs::JobContext& ctx);

// Per-stock and whole-market holder loads (rows written).
std::int64_t update_counts(Runtime& rt, const std::string& symbol);
std::int64_t update_float(Runtime& rt, const std::string& symbol, std::int32_t report_date);
// 0 when the table has fewer than MIN_ALL_ROWS rows (nothing is replaced then).
std::int64_t update_float_all(Runtime& rt, std::int32_t report_date);

// Installs the bodies of the jobs above; cn_events only when the event
// calendar's operations are in flow_hooks() (otherwise it stays disabled,
// its reason naming the missing calendar).
void install_flow_bodies();

}  // namespace qx::flowsync
