// The alert engine as the quote poller sees it: the symbols of enabled price
// alerts (polled while their market is open) and the hand-off of changed
// quotes. The alerts subsystem implements it; while nothing fills the
// runtime's slot, callers skip it.
//
// Thread-safety: implementations guard themselves with their own lock and
// never call into the quote poller (the poller calls price_symbols while
// holding its own mutex: lock order poller, then engine).
#pragma once
#include <set>
#include <string>
#include <vector>

#include "core/base/table.h"
#include "services/market/quotes.h"

namespace qx {

class AlertEngine {
 public:
  virtual ~AlertEngine() = default;
  // The symbols of the enabled price alerts.
  virtual std::set<std::string> price_symbols() const = 0;
  // Checks the changed quotes against the alerts; called on the poller thread.
  virtual void on_quotes(const std::vector<Quote>& quotes) = 0;
  // News hand-off, on the news pipeline's thread after its batch committed:
  // ids of new clusters, of clusters that turned important, and of items the
  // scoring round scored. An engine without news alerts ignores it.
  virtual void on_news(const std::vector<std::string>& /*new_clusters*/,
                       const std::vector<std::string>& /*turned_important*/,
                       const std::vector<std::string>& /*scored*/) {}
  // Prediction-market hand-off, on the pm_snap job's thread after its rows
  // were stored: the market rows of the snapshot (prices as JSON text). An
  // engine without prediction-market alerts ignores it.
  virtual void on_pm_snapshot(const Table& /*rows*/) {}
};

}  // namespace qx
