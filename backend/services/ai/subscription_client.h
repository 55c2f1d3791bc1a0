// The subscription channel: the locally installed, logged-in Claude Code
// command-line tool driven over its streamed JSON mode. One child per
// request (argument vector, fresh 0700 folder, allow-listed environment, no
// built-in tools, no settings, no session kept); the conversation is
// flattened into one prompt sent on its standard input, the answer read
// line by line from its standard output. The assistant's tools are served
// in-process over the same pipes (the tool's control channel carries the
// MCP messages of an "sdk" server named "quibex"; no listener is opened).
//
// The stream yields text pieces and a "qx_tool" report for each tool call
// (started, then finished or error matched to its outcome by tool name in
// call order); the final message carries qx_subscription, so usage is priced
// at 0. Cancel kills the child's process group at once. Thread-safe: each
// request has its own child.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/ai/cli_client.h"
#include "services/ai/client.h"
#include "services/ai/turn.h"

namespace qx::ai {

inline constexpr std::string_view kMcpName = "quibex";

struct SubscriptionOptions {
  std::filesystem::path tool;
  std::filesystem::path workdir;
  // Runs one assistant tool within its time-out (nullopt: it timed out);
  // throws Cancelled when the request is cancelled meanwhile.
  std::function<std::optional<ToolOutcome>(const std::string& name, const Json& input, const CancelFlag& cancel)>
      run_tool;
  std::function<std::string(const std::string& name, const Json& input)> summary_for;
  std::vector<std::string> extra_secrets;  // scrubbed from tool answers besides the registered ones
  std::chrono::milliseconds timeout{900'000};
  int max_turns = 10;
};

class SubscriptionClient : public ModelClient {
 public:
  explicit SubscriptionClient(SubscriptionOptions o) : o_(std::move(o)) {}
  FinalMessage stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) override;

 private:
  SubscriptionOptions o_;
};

// The command line of one request (exposed for the tests).
std::vector<std::string> subscription_argv(const std::filesystem::path& tool, const Json& params, int max_turns);

struct AuthStatus {
  bool logged_in = false;
  std::string auth_method;
  std::string subscription;
};
// "auth status --json", at most 20 s; only the three fields are read.
AuthStatus auth_status(const std::filesystem::path& tool);
// The subscription check of the key-check route.
CliCheck verify_subscription(const std::string& search_path = {});

}  // namespace qx::ai
