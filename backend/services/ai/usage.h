// The assistant's usage records (SQLite ai_usage, one row per model request),
// the month's cost, the budget notices and the monthly usage report.
//
// record() is the only writer of ai_usage. It reads the month's cost, inserts
// the row and decides the notices as one step under the book's lock, so two
// records never interleave and each threshold is announced once. The month's
// cost is read once from ai_usage_months (a running total per China month
// that triggers keep, so rows written by anything else are counted too) and
// then kept in memory, so no budget check sums the month's rows. Thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/time.h"
#include "services/ai/pricing.h"

namespace qx::db {
class SQLite;
}

namespace qx::ai {

// A system notice (title, body, payload) to the user's notification
// channels; empty while no alert engine exists.
using Notifier = std::function<void(const std::string& title, const std::string& body, const Json& payload)>;

struct UsageRecord {
  std::string task;
  std::string model;
  Tokens tokens;
  std::int64_t cost_micros = 0;
  std::optional<std::string> stop_reason;
  std::optional<std::string> request_id;
};

class UsageBook {
 public:
  using Now = std::function<SysTime()>;
  using Budget = std::function<double()>;  // the budget setting in dollars
  UsageBook(std::shared_ptr<db::SQLite> sqlite, Now now, Budget budget);

  void set_notifier(Notifier n);
  void record(const UsageRecord& r);
  // The month's cost (default: the current China month); a month text that is
  // not "YYYY-MM" throws std::invalid_argument.
  std::int64_t month_cost_micros(std::optional<std::string_view> month = std::nullopt);
  double budget_usd() const { return budget_(); }
  // {month, total_cost_usd, budget_usd, by_task, by_model, by_day}; a month
  // that is not "YYYY-MM": 400 "month 格式应为 YYYY-MM".
  Json report(std::optional<std::string> month);

 private:
  std::int64_t month_cost_locked(const std::string& month);
  void notices(std::int64_t before, std::int64_t after);

  std::shared_ptr<db::SQLite> sqlite_;
  Now now_;
  Budget budget_;
  std::mutex mu_;
  Notifier notifier_;
  std::map<std::string, std::int64_t> month_cost_;  // month -> micro-dollars
};

}  // namespace qx::ai
