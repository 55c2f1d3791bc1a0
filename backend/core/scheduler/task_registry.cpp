#include "core/scheduler/task_registry.h"

#include <stdexcept>

#include "core/jobs/job_labels.h"

namespace qx::sched {

namespace {

// Owners of the bodies, as named in a disabled row's reason.
constexpr std::string_view kRefSync = "the reference-data sync";
constexpr std::string_view kBackfill = "the A-share history backfill";
constexpr std::string_view kCnEod = "the mainland end-of-day sync";
constexpr std::string_view kCnFlows = "the mainland flow and limit-pool sync";
constexpr std::string_view kCnExtra = "the mainland holders, chips, financials and events sync";
constexpr std::string_view kOverseas = "the overseas end-of-day sync";
constexpr std::string_view kFutures = "the derivatives subsystem";
constexpr std::string_view kOptions = "the option snapshot job";
constexpr std::string_view k13f = "the 13F download";
constexpr std::string_view kMarketViews = "the market views subsystem";
constexpr std::string_view kScreener = "the screener subsystem";
constexpr std::string_view kBacktest = "the backtesting subsystem";
constexpr std::string_view kAlerts = "the workspace and alerts subsystem";
constexpr std::string_view kCleanup = "the cleanup and backup job";
constexpr std::string_view kNews = "the news pipeline";
constexpr std::string_view kNewsScoring = "the news scoring of the AI assistant";

std::vector<TaskDef> build_tasks() {
  return {
      {"cn_symbols", "每日 08:45；启动时若当天未执行", 1, {"45 8 * * *"}, true, "not_today", true, kRefSync},
      {"cn_calendar", "每月 1 日 08:30；启动时若表为空", 1, {"30 8 1 * *"}, true, "empty:trade_calendar", true,
       kRefSync},
      {"cn_groups", "每周六 10:00；启动时若表为空", 1, {"0 10 * * sat"}, true, "empty:groups", true, kRefSync},
      {"cn_backfill", "首次启动后；每日 20:00 续传", 1, {"0 20 * * *"}, true, "once", true, kBackfill},
      {"cn_eod", "交易日 15:35，16:30 重试", 1, {"35 15 * * mon-fri", "30 16 * * mon-fri"}, true, "", true, kCnEod},
      {"cn_index_eod", "交易日 15:40", 1, {"40 15 * * mon-fri"}, true, "", true, kCnEod},
      {"cn_valuation", "交易日 18:30；全 A 每周日", 2, {"30 18 * * mon-fri,sun"}, true, "", true, kCnEod},
      {"cn_flows", "交易日 15:45", 2, {"45 15 * * mon-fri"}, true, "", true, kCnFlows},
      {"cn_zt", "交易日 15:10；交易时段每 5 分钟", 2, {"10 15 * * mon-fri"}, true, "", true, kCnFlows},
      {"sentiment_backfill", "回填首次完成后执行一次", 2, {}, true, "", true, kMarketViews},
      {"cn_lhb", "交易日 18:00、20:00", 2, {"0 18,20 * * mon-fri"}, true, "", true, kCnFlows},
      {"cn_margin", "交易日 09:20", 2, {"20 9 * * mon-fri"}, true, "", true, kCnFlows},
      {"cn_holders", "每周日 09:00", 2, {"0 9 * * sun"}, true, "", true, kCnExtra},
      {"cn_cyq_em", "交易日 16:00", 2, {"0 16 * * mon-fri"}, true, "", true, kCnExtra},
      {"cn_fin", "每日 19:00（财报季）", 2, {"0 19 * 1,4,7,8,10 *", "0 19 20-31 3 *"}, true, "", true, kCnExtra},
      {"cn_events", "每日 07:30；启动时若当天未执行", 3, {"30 7 * * *"}, true, "", true, kCnExtra},
      {"hot_snap", "09:00–23:00 每 30 分钟", 2, {"0,30 9-22 * * *", "0 23 * * *"}, true, "", true, kCnExtra},
      {"us_groups", "每周六 09:00；启动时若表为空", 1, {"0 9 * * sat"}, true, "empty_gics", true, kRefSync},
      {"us_eod", "每日 06:30", 1, {"30 6 * * *"}, true, "", true, kOverseas},
      {"hk_eod", "港股交易日 16:40", 2, {"40 16 * * mon-fri"}, true, "once", true, kOverseas},
      {"cf_eod", "交易日 15:30", 2, {"30 15 * * mon-fri"}, true, "once", true, kFutures},
      {"cf_basis", "交易日 17:00；第一次运行回补 250 个交易日", 4, {"0 17 * * mon-fri"}, true, "", true, kFutures},
      {"jpkr_eod", "交易日 16:30", 2, {"30 16 * * mon-fri"}, true, "once", true, kOverseas},
      {"gl_eod", "每日 06:00", 2, {"0 6 * * *"}, true, "once", true, kOverseas},
      {"us13f", "每周日 10:00；2、5、8、11 月 1–20 日每天 10:00", 4, {"0 10 * * sun", "0 10 1-20 2,5,8,11 *"},
       true, "", true, k13f},
      {"cot", "每周六 08:00", 4, {"0 8 * * sat"}, true, "", true, kFutures},
      {"options_snap", "美股每日 06:40；A 股交易日 15:40", 3, {"40 6 * * *", "40 15 * * mon-fri"}, true, "", true,
       kOptions},
      {"pm_snap", "每 10 分钟", 4, {"*/10 * * * *"}, true, "", true, kFutures},
      {"news_poll", "每 15 秒检查", 2, {}, false, "", false, kNews},
      {"news_scoring", "每 5 分钟", 2, {}, false, "", false, kNewsScoring},
      {"features", "A 股交易日 16:00；美股在 us_eod 后", 3, {"0 16 * * mon-fri", "40 6 * * *"}, true, "", true,
       kScreener},
      {"signals", "交易日 16:20（特征没好时每 15 分钟重试，最多 6 次）", 3,
       {"20,35,50 16 * * mon-fri", "5,20,35 17 * * mon-fri"}, true, "", true, kScreener},
      {"signal_stats", "每周日 03:00", 3, {"0 3 * * sun"}, true, "", true, kScreener},
      {"features_backfill", "回填首次完成后执行一次", 3, {}, true, "", true, kScreener},
      {"perf_backfill", "特征回补后执行一次", 3, {}, true, "", true, kScreener},
      {"signals_backfill", "净值回补后执行一次", 3, {}, true, "", true, kScreener},
      {"paper", "A 股交易日 16:40；美股每日 06:50", 4, {"40 16 * * mon-fri", "50 6 * * *"}, true, "", true,
       kBacktest},
      {"alerts_eod", "A 股 15:50；港股 16:50；美股 07:00（数据未到时每 15 分钟重试，最多 6 次）", 2,
       {"50,5,20,35 15-17 * * mon-fri", "50,5,20,35 16-18 * * mon-fri", "0,15,30,45 7-8 * * *"}, true, "", true,
       kAlerts},
      {"report_pre", "交易日 08:30", 2, {"30 8 * * mon-fri"}, true, "", true, kAlerts},
      {"report_post", "交易日 16:50；美股 07:15", 2, {"50 16 * * mon-fri", "15 7 * * *"}, true, "", true, kAlerts},
      {"decisions_eval", "每日 17:00", 4, {"0 17 * * *"}, true, "", true, kAlerts},
      {"cleanup", "每日 03:30", 1, {"30 3 * * *"}, true, "", true, kCleanup},
  };
}

}  // namespace

std::string TaskDef::name() const { return jobs::job_label(id); }

std::optional<CronTrigger> TaskDef::trigger() const {
  if (cron.empty()) return std::nullopt;
  return CronTrigger(cron, tz::Zone::Shanghai);
}

const std::vector<TaskDef>& TASKS() {
  static const std::vector<TaskDef> tasks = build_tasks();
  return tasks;
}

const TaskDef* TaskRegistry::get(std::string_view id) const {
  for (const auto& t : TASKS())
    if (t.id == id) return &t;
  return nullptr;
}

void TaskRegistry::set_body(std::string_view id, TaskBody body) {
  const TaskDef* row = get(id);
  if (!row) throw std::invalid_argument("unknown task " + std::string(id));
  if (!row->has_body) throw std::invalid_argument("task " + std::string(id) + " takes no body");
  if (!body) throw std::invalid_argument("empty body for task " + std::string(id));
  std::lock_guard lk(mu_);
  bodies_.insert_or_assign(std::string(id), std::move(body));
}

TaskBody TaskRegistry::body(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = bodies_.find(id);
  return it == bodies_.end() ? TaskBody{} : it->second;
}

void TaskRegistry::set_waits_for(std::string_view id, std::string text) {
  std::lock_guard lk(mu_);
  waits_.insert_or_assign(std::string(id), std::move(text));
}

bool TaskRegistry::enabled(std::string_view id) const { return get(id) && disabled_reason(id).empty(); }

std::string TaskRegistry::disabled_reason(std::string_view id) const {
  const TaskDef* row = get(id);
  if (!row) return {};
  if (row->phase_no > CURRENT_PHASE) return "phase " + std::to_string(row->phase_no) + " is not delivered yet";
  if (!row->has_body) return "runs as an interval entry of " + std::string(row->body_owner) + ", not as a job";
  if (!body(id)) {
    std::lock_guard lk(mu_);
    if (auto it = waits_.find(id); it != waits_.end() && !it->second.empty()) return it->second;
    return "its body is not built yet (provided by " + std::string(row->body_owner) + ")";
  }
  return {};
}

TaskRegistry& task_registry() {
  static TaskRegistry registry;
  return registry;
}

}  // namespace qx::sched
