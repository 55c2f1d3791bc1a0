/*
 * Connects the option chain, volatility and snapshot code to the shared look-up table and the task
 * registry, with each lambda copying a service result into the plain structs the look-ups return.
 */
#include "services/derivatives/options_install.h"

#include "core/scheduler/task_registry.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/options_snap.h"
#include "services/derivatives/options_vol.h"
#include "services/market/option_lookups.h"

namespace qx::options {

void install_options() {
  OptionLookups& lk = option_lookups();
  lk.chain_rows = [](Runtime& rt, std::string_view underlying) {
    // The true prefers a stored snapshot to the live source. A contract's expiry leaves below as
    // its bare day number, while dte stays beside it ready for use.
    ChainRows c = chain_rows(rt, underlying, true);
    OptionChain out;
    out.rows.reserve(c.rows.size());
    for (const auto& r : c.rows) {
      out.rows.push_back({r.contract, r.cp, r.strike, r.expiry.days, r.dte, r.oi, r.volume, r.iv});
    }
    out.underlying_price = c.underlying_price;
    out.iv30 = c.iv30;
    out.part = c.meta;
    return out;
  };
  lk.iv_history = [](Runtime& rt, std::string_view underlying, int days) {
    schemas::IvHistory h = iv_history(rt, underlying, days);
    return IvHistory{h.ivr, h.ivp, h.current_iv30, h.note};
  };
  lk.options_activity = [](Runtime& rt, std::string_view symbol) {
    auto [a, part] = options_activity(rt, symbol);
    return OptionsActivity{std::move(a.unusual_options), a.put_call_oi_ratio, a.put_call_volume_ratio, part};
  };
  sched::task_registry().set_body(SNAP_TASK, run);
}

}  // namespace qx::options
