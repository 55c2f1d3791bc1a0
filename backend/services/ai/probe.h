// quibex-ai-probe: a developer tool that checks, with a handful of small paid
// requests, that the Anthropic account and the Messages API accept exactly
// the request shape the assistant sends (the model list, a minimal request
// per priced model, empty input transformations, the usage keys, a two-step
// tool conversation with cleaned replay, prompt caching, a structured
// output). Without --yes it only prints the plan and its estimated cost.
//
// The key comes only from the secret store and is never printed; notes are
// scrubbed of secrets. Runs on the calling thread.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace qx::config {
class SecretStore;
}

namespace qx::ai {

// The arguments after the program name (--yes, --dev, --data-dir DIR).
// Returns the exit status: 0 plan printed or every check passed, 1 a check
// failed, 2 bad arguments or no key.
int run_ai_probe(const std::vector<std::string>& args, config::SecretStore& secrets, std::ostream& out,
                 std::ostream& err);

}  // namespace qx::ai
