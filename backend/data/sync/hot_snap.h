// The popularity snapshot job (task `hot_snap`): every 30 minutes it stores
// the Eastmoney popularity ranking, the Tonghuashun hot list of the day and
// ApeWisdom's Reddit ranking in `hot_snapshots`, all rows of one run under
// one time (the current UTC minute, without zone), so that two runs within a
// minute replace each other's rows. A failing feed is recorded and skipped;
// the task's success is marked when one feed or more was written.
//
// Callers: the entry installs run() with TaskRegistry::set_body; tests.
// Thread-safety: run() is called on a job thread; it touches only the runtime's
// thread-safe members.
#pragma once
#include <array>
#include <string_view>

#include "core/base/json.h"
#include "core/base/table.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::sync::hot_snap {

inline constexpr std::string_view TASK = "hot_snap";

struct Feed {
  std::string_view name;        // stored as `source`
  std::string_view capability;  // fetched through the router
  std::string_view period;      // the `period` parameter, or empty for none
};
inline constexpr std::array<Feed, 3> FEEDS = {{
    {"em", "cn.hot_rank", ""}, {"ths", "cn.ths_hot", "day"}, {"apewisdom", "us.social", ""}}};

// The rows of one feed's list as stored: source, ts (the given UTC
// microseconds), symbol, rank, name, metric, metric_prev, rank_prev; rows
// without a symbol and repeated symbols (after the first) dropped.
Table snapshot_rows(const Table& list, std::string_view source, std::int64_t ts_us);

// The job body. Returns {"written": {feed: rows}, "errors": {feed: message}}.
// Publishes sync_done (ok = no feed failed) with "em 50 行；ths 100 行；
// apewisdom 失败". JobCancelled propagates.
Json run(Runtime& rt, jobs::JobContext& ctx);

}  // namespace qx::sync::hot_snap
