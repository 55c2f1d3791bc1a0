// Simulated performance of the preset screens: an equal-weight portfolio of
// each preset's first TOP_N picks, rebalanced every REBALANCE_EVERY trading
// days at the next open under A-share price limits and trading costs,
// against the CSI 300. The curve (preset_equity) advances one day in the
// daily signals job and is rebuilt whenever its saved state (the cursor of
// sync_state "perf"/<preset id>) does not end on the previous trading day.
//
// Frozen strategy versions are listed beside the presets through the
// frozen_versions() hook, which the saved-strategies subsystem fills; while
// it is empty only presets are listed and "v<digits>" ids answer 404.
//
// Missing prices never stop a simulation; storage failures and the job's
// cancellation pass through. Thread-safety: runs on job and route threads;
// each call reads through the calling thread's cursor.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"

namespace qx {
struct Runtime;
namespace schemas {
struct PerfSummary;
struct PerfDetail;
}  // namespace schemas
}  // namespace qx

namespace qx::screener {

inline constexpr std::string_view PERF_TASK = "perf";
inline constexpr std::size_t TOP_N = 20;
inline constexpr int REBALANCE_EVERY = 5;
inline constexpr std::string_view BENCH = "SH:000300";
inline constexpr double COMMISSION_BPS = 2.5;
inline constexpr double SLIPPAGE_BPS = 5.0;

extern const char* const METHOD_NOTE;
extern const char* const FROZEN_NOTE;

struct SimState {
  std::optional<std::int32_t> last_date;
  std::int64_t k = -1;
  double cash = 1.0;
  std::vector<std::pair<std::string, double>> holdings;  // symbol -> shares, in holding order
  std::optional<std::vector<std::string>> pending_targets;
  std::vector<std::string> pending_exits;
  std::optional<double> bench0;

  std::string dump() const;
  // Nothing for empty text, malformed JSON or unexpected keys.
  static std::optional<SimState> load(std::string_view text);
};

// One row of preset_equity (without the preset id).
struct EquityRow {
  std::int32_t date = 0;
  double equity = 1.0;
  std::optional<double> bench;
  std::int64_t n_holdings = 0;
  double turnover_ratio = 0;
};

// Adjusted prices and limit rules of a set of symbols over a range.
class Prices {
 public:
  Prices() = default;
  Prices(Runtime& rt, const std::vector<std::string>& symbols, std::int32_t start, std::int32_t end);

  std::optional<double> open(const std::string& s, std::int32_t d) const;
  std::optional<double> close(const std::string& s, std::int32_t d) const;
  std::optional<double> last_close(const std::string& s, std::int32_t d) const;
  bool can_buy(const std::string& s, std::int32_t d) const;
  bool can_sell(const std::string& s, std::int32_t d) const;

  struct Series;

 private:
  const Series* find(const std::string& s) const;
  std::map<std::string, std::shared_ptr<const Series>, std::less<>> series_;
};

// Advances the state by one trading day; the day's row.
EquityRow step(SimState& state, std::int32_t day, const std::vector<std::string>& picks, const Prices& prices,
               std::optional<double> bench_close);

// A preset's picks per day over a range: the stored results in pick order.
std::map<std::int32_t, std::vector<std::string>> picks_of(Runtime& rt, std::string_view id, std::int32_t start,
                                                          std::int32_t end);

// Simulates from scratch over the days, replaces the preset's rows, saves the state.
std::vector<EquityRow> simulate(Runtime& rt, std::string_view id, const std::vector<std::int32_t>& days);

// Advances every preset to trading day d: rows written per preset id.
std::map<std::string, std::int64_t> advance_day(Runtime& rt, std::int32_t d);

// Stores every preset's results for every cn feature day, then rebuilds every curve.
std::map<std::string, std::int64_t> perf_backfill(Runtime& rt,
                                                  const std::function<void(double, double, const std::string&)>& progress = {},
                                                  const std::function<bool()>& cancelled = {});

std::vector<std::int32_t> feature_days(Runtime& rt);

// The nine curve figures, in display order (null when not a finite number).
std::vector<std::pair<std::string, std::optional<double>>> metrics(const std::vector<EquityRow>& rows);

std::vector<schemas::PerfSummary> summaries(Runtime& rt);
std::optional<std::string> status_note(Runtime& rt);
schemas::PerfDetail detail(Runtime& rt, std::string_view id, int years = 1);

// One selection day's picks and the mean returns that followed them.
struct PickGroup {
  std::int32_t date = 0;
  std::vector<std::string> symbols;
  std::optional<double> ret_5d_pct, ret_20d_pct;
};

// A frozen strategy version's paper-trading curve, as the saved-strategies
// subsystem provides it.
struct FrozenCurve {
  std::string id;    // "v" + version id
  std::string name;  // strategy name, " v", version number
  std::vector<EquityRow> rows;  // ascending; bench by date from the expected curve, turnover 0
  std::optional<std::int64_t> picks_today;
  std::optional<SysTime> updated_at;  // UTC
  std::vector<PickGroup> recent;  // filled entry orders grouped by signal date, newest first, 10 groups
};

// The hook: `list` gives every frozen version (newest frozen first, then
// highest id), `find` one by version id (nothing when unknown). Empty until
// the saved-strategies subsystem fills it at start.
struct FrozenVersions {
  std::function<std::vector<FrozenCurve>(Runtime&)> list;
  std::function<std::optional<FrozenCurve>(Runtime&, std::int64_t version_id)> find;
};
FrozenVersions& frozen_versions();

}  // namespace qx::screener
