// Start-up wiring of the domestic futures services: the bodies of cf_eod,
// cf_basis, cot and pm_snap, the futures loader of the one-symbol history load, the
// minimum-step reader of the price display and the runtime builders that
// register the main contracts as securities and import the prediction-market
// relation seed (a failure of either aborts the start).
// Called once by the entry before the runtime is created.
#pragma once

namespace qx::derivatives {

void install_futures();

}  // namespace qx::derivatives
