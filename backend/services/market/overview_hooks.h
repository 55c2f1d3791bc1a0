// Lends the market-overview operations to the data jobs that call them
// without knowing this subsystem: the live breadth and the sentiment
// recompute of the limit-pool job, the end-of-day jobs' breadth step and
// US/Hong Kong sentiment refresh, and the history derivation and rescoring
// that the sentiment_backfill task's hand-over body calls.
// Called once by the entry before the hand-over bodies are installed and the
// scheduler starts (not thread-safe against a running scheduler).
#pragma once

namespace qx::market {

void install_overview_hooks();

}  // namespace qx::market
