// Test helper: the one bound of every test wait that only guards against a
// hang. Such a wait ends at the event it waits for; the bound is reached only
// when that event never comes, so it is wide on purpose: a loaded machine, a
// sanitized build or a slow worker start must never reach it, and a wait that
// does reach it fails the test instead of hanging the run. A time a behaviour
// under test is held to (a time-out the backend keeps, a "not within" check)
// is no hang guard and keeps its own figure.
#pragma once
#include <chrono>

namespace qx::testing {

inline constexpr std::chrono::seconds kHangGuard{60};

}  // namespace qx::testing
