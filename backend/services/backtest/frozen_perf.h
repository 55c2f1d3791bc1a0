// The paper-trading curves of frozen strategy versions as the screener's
// performance page shows them beside the preset curves: equity from
// `paper_equity`, the benchmark by date from the version's expected curve,
// today's entry signals and the recent filled entries per signal day.
//
// Callers: the backend's entry, once at start, fills the screener's
// frozen-version hook with these two look-ups. Both only read; a version
// without an account or equity rows gives an empty curve.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "services/screener/preset_perf.h"

namespace qx::backtest::paper {

// Every frozen version, newest freeze first, then highest id first.
std::vector<screener::FrozenCurve> frozen_curves(Runtime &rt);
// One version; nothing for an unknown id.
std::optional<screener::FrozenCurve> frozen_curve(Runtime &rt,
                                                  std::int64_t version_id);

void install_frozen_perf();

} // namespace qx::backtest::paper
