#include "data/store/runtime_store.h"

#include "core/app/runtime.h"
#include "data/router/runtime_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"

namespace qx {

void build_repositories(Runtime& rt) {
  if (!rt.duck) return;
  auto clock = rt.service_clock();
  rt.securities = std::make_shared<SecuritiesRepo>(rt.duck, clock);
  rt.bars_repo = std::make_shared<BarsRepo>(rt.duck);
  rt.groups = std::make_shared<GroupsRepo>(rt.duck, clock);
  rt.sync_state = std::make_shared<SyncStateRepo>(rt.duck, clock);
  // The runtime owns the repositories and outlives its slots' callers.
  SyncStateRepo* state = rt.sync_state.get();
  rt.slots.sync_last_success = [state](std::string_view task) { return state->last_success(task, ""); };
  GroupsRepo* groups = rt.groups.get();
  rt.slots.gics_groups = [groups] { return groups->count("gics"); };
}

void build_calendar(Runtime& rt) {
  // With a database the constructor loads the stored days at once.
  rt.calendar = rt.duck ? std::make_shared<TradingCalendar>(rt.duck) : std::make_shared<TradingCalendar>();
  set_calendar(rt.calendar);
}

void build_store_provider_context(Runtime& rt) {
  ProviderOps ops = runtime_provider_ops(rt);
  if (auto securities = rt.securities) {
    ops.cn_symbols = [securities] { return securities->symbols("cn"); };
    ops.shares = [securities](const std::vector<std::string>& symbols) { return securities->shares(symbols); };
  }
  provider_context().inject(std::move(ops));
}

}  // namespace qx
