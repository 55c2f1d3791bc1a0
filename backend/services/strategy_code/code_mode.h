// Code-mode strategies: the static check, the source digest, and (inside a
// pool worker only) loading a strategy into the embedded interpreter and
// calling it on a frame.
//
// The interpreter is CPython started isolated (no PYTHON* variables, no user
// site). In the backend it starts on the first check and only ever parses:
// no strategy code runs in the backend. A pool worker starts it once with
// numpy and pandas imported (start_code_worker), before its system-call
// filter closes.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/strategy_code/signals.h"

namespace qx::strategy {

inline constexpr double PER_CALL_SEC = 2.0;

struct CodeIssue {
  std::optional<int> line;
  std::string message;
};
struct CodeCheck {
  std::vector<CodeIssue> errors, warnings;
};

// Steps 1 to 7 of the check; never raises for a source.
CodeCheck check_code(std::string_view src);
// Raises CODE_INVALID with the first error and detail.errors holding all
// ({path: null, line, message}).
void ensure_code_valid(std::string_view src);
// SHA-256 of the UTF-8 bytes, 64 lowercase hex characters.
std::string code_hash(std::string_view src);

// Worker only: starts the interpreter with numpy and pandas.
void start_code_worker();
// Worker only, after start_code_worker: the folders the interpreter reads
// its modules from (its search path and installation prefixes).
std::vector<std::string> code_worker_paths();
// Worker only: checks and loads a strategy (CODE_INVALID, CODE_RUNTIME,
// CODE_TIMEOUT). The top level runs under the per-call limit too.
std::unique_ptr<Strategy> load_code(std::string_view src, const ParamMap& override, double per_call_sec = PER_CALL_SEC);

}  // namespace qx::strategy
