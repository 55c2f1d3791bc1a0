// Start-up wiring of the end-of-day jobs and cleanup.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/scheduler/task_registry.h"
#include "data/router/provider_context.h"
#include "data/router/runtime_router.h"
#include "data/sync/cleanup.h"
#include "data/sync/eod.h"
#include "data/sync/eod_util.h"

namespace qx::sync {

void install_eod() {
  auto& registry = sched::task_registry();
  registry.set_body(cn_eod::TASK, cn_eod::run);
  registry.set_body(cn_index_eod::TASK, cn_index_eod::run);
  registry.set_body(cn_valuation::TASK, cn_valuation::run);
  registry.set_body(us_eod::TASK, us_eod::run);
  registry.set_body(hk_eod::TASK, hk_eod::run);
  registry.set_body(gl_eod::TASK, gl_eod::run);
  registry.set_body(jpkr_eod::TASK, jpkr_eod::run);
  registry.set_body(cleanup::TASK, cleanup::run);

  auto& builders = runtime_builders();
  // The providers' whole-market US and Hong Kong batches read these universes.
  auto base = std::move(builders.provider_context);
  builders.provider_context = [base = std::move(base)](Runtime& rt) {
    if (base) base(rt);
    const Runtime* r = &rt;
    ProviderOps ops = runtime_provider_ops(rt);
    ops.us_universe = [r] { return us_eod::universe(*r); };
    ops.hk_universe = [r] {
      std::vector<std::string> out;
      for (auto& s : hk_eod::universe(*r))
        if (s.starts_with("HK:")) out.push_back(std::move(s));
      return out;
    };
    provider_context().inject(std::move(ops));
  };
  // The search index was loaded a step earlier: reload it so the commodities are found from the first start.
  builders.register_commodities = [](Runtime& rt) {
    if (gl_eod::register_commodities(rt) > 0) eod::reload_search(rt);
  };
}

}  // namespace qx::sync
