// The market-overview operations the end-of-day jobs call: the mainland
// breadth of the day (cn_eod) and the refresh of the US and Hong Kong
// sentiment inputs (us_eod, hk_eod). They belong to the market-overview
// services, which fill these slots when they are built; the jobs never
// depend on that subsystem's types.
//
// While a slot is empty the job logs one debug line and skips the step; its
// `ok` is unaffected. Once filled, any exception a slot raises is logged
// ("breadth failed", "us sentiment update failed", "hk sentiment update
// failed") and the job goes on.
//
// Callers: cn_eod, us_eod, hk_eod; the builder of the market-overview
// services fills them. Thread-safety: fill at start, before the scheduler
// runs; afterwards only read (from job threads).
#pragma once
#include <functional>
#include <string_view>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx {
struct Runtime;
struct FetchResult;
}  // namespace qx

namespace qx::sync {

struct EodHooks {
  // The mainland breadth data of a `cn.spot` answer (null: fetch it) at a time:
  // an object with market "cn", date (ISO), phase, up, down, flat, limit_up,
  // limit_down, broken, histogram, amount, amount_prev, amount_est. Raises
  // QxError SOURCE_UNAVAILABLE when neither a spot answer nor stored bars exist.
  std::function<Json(Runtime&, const FetchResult* spot, SysTime now)> compute_cn_breadth;
  // Upserts the market_breadth_daily row of breadth data (market, date, up,
  // down, flat, limit_up, limit_down, broken, amount).
  std::function<void(Runtime&, const Json& breadth)> save_breadth;
  // Rewrites the US sentiment inputs of the last 5 days from stored bars and
  // rescores from the earliest of them.
  std::function<void(Runtime&)> update_us_latest;
  // The same for market "hk" or "us".
  std::function<void(Runtime&, std::string_view market)> update_bars_latest;
};

// The process's slots (empty until the market-overview services fill them).
EodHooks& eod_hooks();

}  // namespace qx::sync
