// Paper trading of frozen strategy versions: one simulated account per
// version, advanced once per trading day after the close by re-running the
// backtest pipeline with the frozen snapshot from the version's signal day
// (the last trading day on or before the freeze date, in the market's zone
// and calendar) and copying out, for every day not yet written, the fills
// of the previous day's orders, the day's equity and holdings and the
// orders decided after its close. Days already written never change.
//
// A day's writes (settled orders, equity, positions, new orders and
// last_date) form one transaction, so an interrupted run never writes a day
// twice. Every run that did a day rewrites the expected curve
// (backtests/paper_v<id>/expected.parquet, a temporary file renamed over
// it) from its last simulation; the deviation check compares it with the
// account at the newest written day before the curve's last day.
//
// Failures are QxError: 404 NOT_FOUND (resource "version"), the runner's
// data refusals (400), DATA_NOT_READY before the first written day, the
// strategy's own CODE_* failures. Code strategies run in a pool of one
// worker process, never in the backend. Safe from any thread; runs of one
// version are serialised by the job of the `paper` task.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/time.h"
#include "schemas/strategies.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::backtest::paper {

inline constexpr std::int64_t MIN_ALERT_DAYS = 10;
inline constexpr const char* HELD_ALREADY = "已经持有";
inline constexpr const char* SLOTS_FULL = "仓位已满";
inline constexpr const char* NO_CASH = "资金不足";
inline constexpr const char* NOT_HELD = "已不在持仓中";

struct Account {
  std::int64_t version_id = 0;
  std::int32_t start_date = 0;
  double cash = 0, equity = 0, initial_cash = 0;
  std::string updated_at;
  std::optional<std::int32_t> last_date;
  bool deviation_alert = false;
};

// The version's market and the first trading day after the freeze date.
std::int32_t start_date_of(const std::string& market, SysTime frozen_at);

// The `settings` of a version snapshot as a checked settings record.
schemas::BacktestSettings snapshot_settings(const Json& snapshot);
// Inserts the account unless the version has one.
void create_account(Runtime& rt, std::int64_t version_id, SysTime frozen_at,
                    const schemas::BacktestSettings& settings);
std::optional<Account> account(Runtime& rt, std::int64_t version_id);
// The account, created from the version's snapshot and freeze time when
// missing; 404 (resource "version") for an unknown version.
Account ensure_account(Runtime& rt, std::int64_t version_id);

// The expected curve: one row per trading day of the simulation it was
// taken from; benchmark closes scaled to the initial cash (NaN when none).
struct Curve {
  std::vector<std::int32_t> dates;
  std::vector<double> equity, benchmark;
};
void write_expected(Runtime& rt, std::int64_t version_id, const Curve& curve);
std::optional<Curve> read_expected(Runtime& rt, std::int64_t version_id);

schemas::Deviation deviation(Runtime& rt, std::int64_t version_id);
// The deviation; sends one notice when the flag turns on (with an alert
// engine) and stores the flag.
schemas::Deviation check_deviation(Runtime& rt, std::int64_t version_id);

std::optional<schemas::PaperBrief> brief(Runtime& rt, std::int64_t version_id);
schemas::PaperState state(Runtime& rt, std::int64_t version_id);
std::vector<schemas::PaperOrder> orders(Runtime& rt, std::int64_t version_id, std::int64_t days = 30);

// Advances one version to last_day (default: the market's last closed
// session); the number of days written after the signal day.
std::int64_t run_version(Runtime& rt, std::int64_t version_id, std::optional<std::int32_t> last_day = std::nullopt,
                         jobs::JobContext* ctx = nullptr);
// Advances every paper-enabled version (of one market when given):
// {versions, days, failed}. A version's QxError is logged and counted, and
// the walk goes on; anything else, a cancellation included, ends it.
Json run_all(Runtime& rt, std::optional<std::string> market = std::nullopt, jobs::JobContext* ctx = nullptr);

}  // namespace qx::backtest::paper
