// The assistant's explanation of one stored prediction market: the market
// check, the texts of its data pack (market information, the month's price
// history by day, the event's other markets, the assets the relation rules
// attach, related news and the Kalshi spread of a pair) and the text the
// tool get_pm_market returns for a market id. Reads the prediction-market
// store, its relation rules and pairs, the bar service and the news feed;
// changes nothing but the store's own refresh of a stale market row.
// Thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "schemas/pm.h"

namespace qx {
struct Runtime;
}

namespace qx::ai::tasks {

inline constexpr std::size_t kPmDescMax = 1500;
inline constexpr int kPmHistoryDays = 30;
inline constexpr std::size_t kPmSiblingsMax = 10;
inline constexpr int kPmNewsHours = 72;
inline constexpr std::size_t kPmNewsMax = 10;

// The price-history text: the last price of each UTC day for the last 30
// days ("没有价格历史" without points), then the 24-hour and 7-day changes of
// the current Yes price in percentage points.
std::string pm_history_text(const std::vector<schemas::PmHistoryPoint>& points, std::optional<double> yes_now,
                            SysTime now);

// NOT_FOUND (resource pm_market) unless the market is stored.
void check_pm_market(Runtime& rt, const std::string& market_id);
// The market information, a line break, "概率走势：", a line break and the
// price-history text.
std::string pm_market_text(Runtime& rt, const std::string& market_id);

void register_pm_explain();

}  // namespace qx::ai::tasks
