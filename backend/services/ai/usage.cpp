#include "services/ai/usage.h"

#include <cstdio>

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/db/sqlite.h"

namespace qx::ai {
namespace {

const log::Logger usage_log("quibex.ai.usage");

std::string money2(std::int64_t micros) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", micros_to_usd(micros));
  return buf;
}

db::Value opt_text(const std::optional<std::string>& s) { return s ? db::Value(*s) : db::Value(); }

// The month's running total in whole micro-dollars, kept by the table's
// triggers on every insert, delete and change of ai_usage.
constexpr const char* kMonthTotal = "SELECT COALESCE(MAX(cost_micros), 0) FROM ai_usage_months WHERE month = ?";

}  // namespace

UsageBook::UsageBook(std::shared_ptr<db::SQLite> sqlite, Now now, Budget budget)
    : sqlite_(std::move(sqlite)), now_(std::move(now)), budget_(std::move(budget)) {}

void UsageBook::set_notifier(Notifier n) {
  std::lock_guard lk(mu_);
  notifier_ = std::move(n);
}

std::int64_t UsageBook::month_cost_locked(const std::string& month) {
  if (auto it = month_cost_.find(month); it != month_cost_.end()) return it->second;
  const auto range = month_range_utc(month);
  if (!range) throw std::invalid_argument("not a month: " + month);
  // The table's key is the zero-padded month ("2026-1" is read as 2026-01).
  const auto start = parse_iso_time(range->start);
  const std::int64_t sum = sqlite_->scalar(kMonthTotal, {start ? current_month(*start) : month}).as_int();
  month_cost_[month] = sum;
  return sum;
}

std::int64_t UsageBook::month_cost_micros(std::optional<std::string_view> month) {
  std::string m = month ? std::string(*month) : current_month(now_());
  std::lock_guard lk(mu_);
  return month_cost_locked(m);
}

void UsageBook::record(const UsageRecord& r) {
  std::lock_guard lk(mu_);
  const SysTime now = now_();
  const std::string month = current_month(now);
  const std::int64_t before = month_cost_locked(month);
  sqlite_->execute(
      "INSERT INTO ai_usage (ts, task, model, input_tokens, output_tokens, cache_write_tokens, cache_read_tokens, "
      "cost_usd, stop_reason, request_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {iso_seconds(now), r.task, r.model, r.tokens.input, r.tokens.output, r.tokens.cache_write, r.tokens.cache_read,
       micros_to_usd(r.cost_micros), opt_text(r.stop_reason), opt_text(r.request_id)});
  const std::int64_t after = before + r.cost_micros;
  month_cost_[month] = after;
  try {
    notices(before, after);
  } catch (const std::exception& e) {
    usage_log.exception("budget notice failed", e);
  }
}

void UsageBook::notices(std::int64_t before, std::int64_t after) {
  const std::int64_t budget = usd_to_micros(budget_());
  if (budget <= 0 || !notifier_) return;
  const Json payload = {{"route", "settings"}, {"sub", "ai"}, {"section", "budget"}};
  // 80 % compared in whole micro-dollars: before*5 < budget*4 <= after*5.
  if (before * 5 < budget * 4 && after * 5 >= budget * 4)
    notifier_("AI 费用已用到本月预算的 80%", "本月 $" + money2(after) + " / 预算 $" + money2(budget), payload);
  if (before < budget && after >= budget)
    notifier_("AI 费用已达到本月预算", "AI 功能暂停到下月 1 日，或者在设置里调高预算", payload);
}

Json UsageBook::report(std::optional<std::string> month) {
  const std::string m = month ? *month : current_month(now_());
  const auto range = month_range_utc(m);
  if (!range) throw bad_request("month 格式应为 YYYY-MM", Json{{"month", m}});
  auto group = [&](const std::string& key_sql, const char* order) {
    Json rows = Json::array();
    const std::string sql = "SELECT " + key_sql +
                            " AS k, COUNT(*) AS calls, COALESCE(SUM(input_tokens), 0) AS i, "
                            "COALESCE(SUM(output_tokens), 0) AS o, "
                            "COALESCE(SUM(CAST(ROUND(cost_usd * 1000000) AS INTEGER)), 0) AS c "
                            "FROM ai_usage WHERE ts >= ? AND ts < ? GROUP BY k ORDER BY " +
                            order;
    for (const auto& row : sqlite_->query(sql, {range->start, range->end})) {
      rows.push_back({{"key", row["k"].opt_text().value_or("")},
                      {"calls", row["calls"].as_int()},
                      {"input_tokens", row["i"].as_int()},
                      {"output_tokens", row["o"].as_int()},
                      {"cost_usd", round_to(micros_to_usd(row["c"].as_int()), 6)}});
    }
    return rows;
  };
  Json by_task = group("task", "c DESC, k");
  Json by_model = group("model", "c DESC, k");
  // The China date: the UTC time plus 8 hours.
  Json by_day = group("substr(datetime(ts, '+8 hours'), 1, 10)", "k");
  std::int64_t total = 0;
  for (const auto& r : by_task) total += usd_to_micros(r["cost_usd"].get<double>());
  Json out;
  out["month"] = m;
  out["total_cost_usd"] = round_to(micros_to_usd(total), 6);
  out["budget_usd"] = budget_();
  out["by_task"] = std::move(by_task);
  out["by_model"] = std::move(by_model);
  out["by_day"] = std::move(by_day);
  return out;
}

}  // namespace qx::ai
