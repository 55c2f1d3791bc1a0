// Installs the futures job bodies, hooks and the registration builder.
#include "services/derivatives/futures_install.h"

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/scheduler/task_registry.h"
#include "data/securities/backfill.h"
#include "data/securities/lookup.h"
#include "data/sync/eod_util.h"
#include "services/derivatives/cot.h"
#include "services/derivatives/futures_basis.h"
#include "services/derivatives/futures_daily.h"
#include "services/derivatives/pm_data.h"
#include "services/derivatives/pm_relations.h"

namespace qx::derivatives {

void install_futures() {
  auto& registry = sched::task_registry();
  registry.set_body(CF_EOD_TASK, run_cf_eod);
  registry.set_body(CF_BASIS_TASK, run_cf_basis);
  registry.set_body(COT_TASK, run_cot);
  registry.set_body(PM_SNAP_TASK, run_pm_snap);
  set_backfill_one_cf([](Runtime& rt, std::string_view symbol) { return backfill_one_cf(rt, symbol); });
  set_cf_price_step([](std::string_view symbol) -> std::optional<double> {
    auto code = variety_code(symbol);
    if (!code) return std::nullopt;
    auto all = by_code();
    auto it = all.find(*code);
    return it == all.end() ? std::nullopt : it->second.tick;
  });
  runtime_builders().pm_seed = [](Runtime& rt) { import_seed(rt); };
  // The search index was loaded a step earlier: reload it so the main contracts are found from the first start.
  runtime_builders().register_futures = [](Runtime& rt) {
    if (load_varieties().empty()) return;
    register_varieties(rt);
    sync::eod::reload_search(rt);
  };
}

}  // namespace qx::derivatives
