// The screener's signal, statistics and preset-performance slots of the
// end-of-day hand-over jobs, and the watchlist's signal look-up.
#include "core/app/runtime.h"
#include "data/sync/handover.h"
#include "services/market/screener_lookups.h"
#include "services/screener/preset_perf.h"
#include "services/screener/signal_stats.h"
#include "services/screener/signals.h"

namespace qx::screener {
namespace {
// Starting from an object rather than a bare Json makes an empty map come out as an empty object,
// so a run that counted nothing still returns the same shape.
Json counts_json(const std::map<std::string, std::int64_t>& m) {
  Json out = Json::object();
  for (const auto& [id, n] : m) out[id] = n;
  return out;
}
}  // namespace

// Each assignment overwrites its slot, so a repeated call leaves the same state. The lambdas
// capture nothing and take the Runtime on every call, so no slot outlives the runtime it works on.
void install_signal_callees() {
  auto& c = sync::handover::callees();
  // The events leave as JSON records, so the hand-over side needs no knowledge of SignalEvent.
  c.compute_daily = [](Runtime& rt, std::int32_t d, const sync::handover::Cancelled& cancelled) {
    return events_json(compute_daily(rt, d, cancelled));
  };
  c.fill_forward = [](Runtime& rt, std::optional<std::int32_t> start, std::optional<std::int32_t> end) {
    return fill_forward(rt, start, end);
  };
  c.advance_day = [](Runtime& rt, std::int32_t d) { return counts_json(advance_day(rt, d)); };
  c.compute_stats = [](Runtime& rt, SysTime now) { return compute_stats(rt, now); };
  c.signals_backfill = [](Runtime& rt, std::int32_t end, int years, const sync::handover::Progress& progress,
                          const sync::handover::Cancelled& cancelled) {
    return backfill(rt, end, years, progress, cancelled);
  };
  c.perf_backfill = [](Runtime& rt, const sync::handover::Progress& progress,
                       const sync::handover::Cancelled& cancelled) {
    return counts_json(perf_backfill(rt, progress, cancelled));
  };
  // This slot belongs to the market lookups, a different table from the hand-over callees above.
  screener_lookups().hit_symbols = hit_symbols;
}

}  // namespace qx::screener
