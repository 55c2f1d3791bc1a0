// The alert engine as the rest of the backend sees it: the one notification
// sink. Data hooks (quotes, news, end-of-day bars, signal events, prediction
// markets, paper trading) hand it fresh data; `notify_system` turns a message
// no rule produced into a stored, published and delivered alert event. The
// alerts subsystem implements it (services/workspace); while nothing fills
// the runtime's slot, callers skip it. The defaults do nothing, so a fake in
// a test implements only what it watches.
//
// Thread-safety: implementations guard themselves with their own lock and
// never call into the quote poller (the poller calls price_symbols while
// holding its own mutex: lock order poller, then engine). Every hook may be
// called from any thread, the server's event loop included; none blocks on a
// network request.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "services/market/quotes.h"

namespace qx {

// What one end-of-day round over a market's indicator rules did.
struct AlertEodCounts {
  std::int64_t checked = 0;
  std::int64_t fired = 0;
  std::int64_t not_ready = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
};

// One simulated paper-trading day of a frozen strategy version.
struct PaperDay {
  std::int64_t version_id = 0;
  std::string strategy_name;
  std::int64_t version = 0;
  std::string date;  // ISO trading date
  std::vector<std::string> entries;  // display names
  std::vector<std::string> exits;
};

// An alert rule of type `strategy`: its id and whether it is switched on.
struct StrategyRuleRef {
  std::int64_t id = 0;
  bool enabled = false;
};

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
  // The day's money-flow signal events (signal_id, symbol, date, score,
  // reason), on the signals job's thread; `date` is the signal date (days
  // since 1970-01-01).
  virtual void on_signals(const Json& /*rows*/, std::int32_t /*date*/) {}
  // The indicator rules of one market ("cn", "hk", "us") judged on the last
  // session's daily bars; on the alerts_eod job's thread.
  virtual AlertEodCounts run_eod(std::string_view /*market*/) { return {}; }
  // A paper-trading day with pending entries or exits of a version whose
  // push switch is on.
  virtual void on_paper(const PaperDay& /*day*/) {}
  // A notification no rule produced (budget notices, paper deviations,
  // reports): stored, published and delivered like a rule's event. Without
  // `channels` it goes to the desktop, and to Feishu when that switch is on.
  // `payload` is an object (its `target`, else the title, names the event).
  // Returns the stored event's id (0 when nothing was stored).
  virtual std::int64_t notify_system(const std::string& /*title*/, const std::optional<std::string>& /*body*/,
                                     const Json& /*payload*/,
                                     const std::optional<std::vector<std::string>>& /*channels*/ = std::nullopt) {
    return 0;
  }
  // The strategy rules that watch a frozen version (rule `version_id`), and
  // the two changes its push switch makes to them: create an enabled one
  // (name, channels, cooldown in seconds) and switch one on or off. A
  // refusal is the engine's QxError (400 BAD_REQUEST).
  virtual std::vector<StrategyRuleRef> strategy_rules(std::int64_t /*version_id*/) { return {}; }
  virtual void create_strategy_rule(std::int64_t /*version_id*/, const std::string& /*name*/,
                                    const std::vector<std::string>& /*channels*/, std::int64_t /*cooldown_sec*/) {}
  virtual void set_rule_enabled(std::int64_t /*rule_id*/, bool /*enabled*/) {}
  // Re-reads the enabled rules (after rule or "alerts." settings changes).
  virtual void reload() {}
};

}  // namespace qx
