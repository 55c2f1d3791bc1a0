// Lends the market-overview operations to the data jobs that call them
// without knowing this subsystem: the live breadth and the sentiment
// recompute of the limit-pool job, the end-of-day jobs' breadth step and
// US/Hong Kong sentiment refresh, the body of the sentiment_backfill task.
// Called once by the entry before the scheduler starts (not thread-safe
// against a running scheduler).
#pragma once

namespace qx::market {

void install_overview_hooks();

}  // namespace qx::market
