// Start-up wiring of the sync jobs, called by the backend's entry: the task
// bodies of the jobs built here, and the clock the providers read for "now"
// and China "today".
//
// Callers: backend/core/main.cpp only. Thread-safety: call on the main
// thread while the backend starts, before the scheduler runs.
#pragma once

namespace qx {
struct Runtime;
}

namespace qx::sync {

// Installs the bodies of cn_calendar, cn_symbols, cn_groups and us_groups, and of
// cn_backfill once a per-symbol loader is installed (without one the task
// stays disabled instead of failing at every start).
void install_bodies();

// Gives the providers the runtime's clock. With QUIBEX_TEST_NOW (an ISO time
// with offset) and a loopback QUIBEX_UPSTREAM, first sets the runtime clock
// to run from that time at normal speed (a test clock for the real backend,
// logged as a warning); without a loopback upstream the variable is ignored
// with a warning. A malformed time is ignored the same way.
void install_runtime_clock(Runtime& rt);

}  // namespace qx::sync
