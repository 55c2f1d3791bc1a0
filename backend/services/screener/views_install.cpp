/*
 * Fills the backend's registries and hook slots with the screener's functions, so that their users
 * can call them without including the screener.
 */
#include "services/screener/views_install.h"

#include "core/app/runtime.h"
#include "core/scheduler/task_registry.h"
#include "services/market/screener_lookups.h"
#include "services/screener/calendar.h"
#include "services/screener/gurus.h"
#include "services/screener/holdings.h"
#include "services/screener/us13f.h"

namespace qx::screener {

void install_views() {
  calendar::install_calendar_hooks();
  sched::task_registry().set_body(us13f::TASK, us13f::run);
  runtime_builders().gurus_seed = [](Runtime& rt) { gurus::import_seed(rt); };
  // Bound by reference, because the assignments must reach the shared object.
  auto& look = screener_lookups();
  look.soon_symbols = calendar::soon_symbols;
  look.guru_positions = holdings::positions_for_symbol;
}

}  // namespace qx::screener
