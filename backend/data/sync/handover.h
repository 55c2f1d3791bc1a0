// The jobs whose real work belongs to other subsystems (end-of-day alerts,
// recorded views, screening features and their history, preset performance,
// money-flow signals with their statistics and history, paper trading, the
// daily reports, the sentiment history). These modules keep only the timing
// rules: which trading day a job works for, when it waits or gives up, what
// runs first, what it marks and publishes, and which link of the first-run
// chain it starts.
//
// Each callee is a slot of HandoverCallees that its subsystem fills when it is
// built. A task counts as enabled only while all of its callees are filled:
// install_handover() installs the bodies of those tasks and, for the others,
// a disabled reason naming what they wait for ("waits for the screener's
// compute_features"). An exception from a callee fails the job.
//
// Callers: the backend's entry (install_handover, after the runtime is built),
// the task registry (run entries), tests. Thread-safety: fill the callees and
// install before the scheduler starts; the entries run on job threads.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::sync::handover {

using Progress = std::function<void(double done, double total, const std::string& text)>;
using Cancelled = std::function<bool()>;

struct HandoverCallees {
  // Alert engine: end-of-day evaluation of one market (its result record);
  // signal events handed over after `signals` (rows, date).
  std::function<Json(Runtime&, std::string_view market)> alerts_run_eod;
  std::function<void(Runtime&, const Json& rows, std::int32_t date)> alerts_on_signals;
  // Recorded views: {evaluated, correct, prices_fixed}.
  std::function<Json(Runtime&)> evaluate_due;
  // Screener: rows written for the market's dates (events: fill the event
  // fields; honoured for a single date).
  std::function<std::int64_t(Runtime&, std::string_view market, const std::vector<std::int32_t>& dates, bool events,
                             const Progress&, const Cancelled&)>
      compute_features;
  // Preset id -> result count of the day.
  std::function<Json(Runtime&, std::int32_t date)> store_preset_results;
  // The day's signal events as rows (a JSON array of objects).
  std::function<Json(Runtime&, std::int32_t date, const Cancelled&)> compute_daily;
  std::function<std::int64_t(Runtime&, std::optional<std::int32_t> start, std::optional<std::int32_t> end)>
      fill_forward;
  // Preset id -> days advanced.
  std::function<Json(Runtime&, std::int32_t date)> advance_day;
  std::function<std::int64_t(Runtime&, SysTime)> compute_stats;
  // Signal history up to `end` over `years`: events written.
  std::function<std::int64_t(Runtime&, std::int32_t end, int years, const Progress&, const Cancelled&)>
      signals_backfill;
  // Preset performance history: preset id -> simulated days.
  std::function<Json(Runtime&, const Progress&, const Cancelled&)> perf_backfill;
  // Paper trading: {versions, days, failed}.
  std::function<Json(Runtime&, std::optional<std::string> market, jobs::JobContext&)> paper_run_all;
  // Report builder: market, type ("pre"/"post"), date (nullopt: its default),
  // automatic push -> {report_id, date, ...}.
  std::function<Json(Runtime&, std::string_view market, std::string_view type, std::optional<std::int32_t> date,
                     bool auto_push)>
      generate_report;
  // Market sentiment: days written; rows scored from the start date (nullopt: all).
  std::function<std::int64_t(Runtime&)> sentiment_backfill_cn;
  std::function<std::int64_t(Runtime&)> sentiment_backfill_us;
  std::function<std::int64_t(Runtime&, std::string_view market, std::optional<std::int32_t> start)> recompute;
};

// The process's callees (empty until their subsystems fill them).
HandoverCallees& callees();

inline constexpr std::string_view ALERTS_EOD = "alerts_eod";
inline constexpr std::string_view DECISIONS_EVAL = "decisions_eval";
inline constexpr std::string_view FEATURES = "features";
inline constexpr std::string_view FEATURES_BACKFILL = "features_backfill";
inline constexpr std::string_view PERF_BACKFILL = "perf_backfill";
inline constexpr std::string_view SIGNALS = "signals";
inline constexpr std::string_view SIGNAL_STATS = "signal_stats";
inline constexpr std::string_view SIGNALS_BACKFILL = "signals_backfill";
inline constexpr std::string_view PAPER = "paper";
inline constexpr std::string_view REPORT_PRE = "report_pre";
inline constexpr std::string_view REPORT_POST = "report_post";
inline constexpr std::string_view SENTIMENT_BACKFILL = "sentiment_backfill";

inline constexpr std::array<std::string_view, 3> MARKETS = {"cn", "hk", "us"};  // alerts_eod
inline constexpr int BACKFILL_DAYS = 400;                                       // features_backfill
inline constexpr int CATCHUP_DAYS = 10;                                         // features
// signals, China time; a weekday's last scheduled run (17:35) already gives up.
inline constexpr int GIVE_UP_HOUR = 17, GIVE_UP_MINUTE = 40;

Json run_alerts_eod(Runtime& rt, jobs::JobContext& ctx);
Json run_decisions_eval(Runtime& rt, jobs::JobContext& ctx);
Json run_features(Runtime& rt, jobs::JobContext& ctx);
Json run_features_backfill(Runtime& rt, jobs::JobContext& ctx);
Json run_perf_backfill(Runtime& rt, jobs::JobContext& ctx);
Json run_signals(Runtime& rt, jobs::JobContext& ctx);
Json run_signal_stats(Runtime& rt, jobs::JobContext& ctx);
Json run_signals_backfill(Runtime& rt, jobs::JobContext& ctx);
Json run_paper(Runtime& rt, jobs::JobContext& ctx);
Json run_report_pre(Runtime& rt, jobs::JobContext& ctx);
Json run_report_post(Runtime& rt, jobs::JobContext& ctx);
Json run_sentiment_backfill(Runtime& rt, jobs::JobContext& ctx);

// What a task still waits for ("" when all its callees are filled).
std::string waits_for(std::string_view task);
// Installs the bodies of the tasks whose callees are filled and the waiting
// reasons of the others.
void install_handover();

}  // namespace qx::sync::handover
