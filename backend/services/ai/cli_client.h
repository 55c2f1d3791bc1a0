// The command-line agent channels (Codex "codex", Antigravity "agy"): one
// child process per request, run from an argument vector (never a shell) in a
// fresh 0700 "qx-*" folder under the channel's working folder, removed in
// every case, with an allow-listed environment (no token, no keys). The model
// answers in a JSON envelope that either asks for tools or gives the final
// answer; the backend runs the tools. Cancel kills the child's whole process
// group at once. Thread-safe: each request has its own child and folder.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "services/ai/child_process.h"
#include "services/ai/client.h"

namespace qx::ai {

struct ChildResult {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments in cwd; stdin_text is written and
// closed. Throws Cancelled when cancel is set and std::runtime_error after the
// limit (the turn engine's unexpected failure) or when it cannot be started;
// in each case the child's whole process group is killed and reaped first.
ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                      const CancelFlag& cancel, const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// The agent's command: the command names on the search path (PATH when
// empty), then the candidate paths ("~" expanded); nullopt when none exists.
std::optional<std::filesystem::path> find_cli(std::string_view channel, const std::string& search_path = {});
std::string cli_label(std::string_view channel);

class CliClient : public ModelClient {
 public:
  CliClient(std::string channel, std::filesystem::path tool, std::string model, std::filesystem::path workdir);
  FinalMessage stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) override;
  std::chrono::milliseconds timeout{900'000};

 private:
  std::string channel_, label_;
  std::filesystem::path tool_;
  std::string model_;
  std::filesystem::path workdir_;
};

// The key check without calling a model ("login status" / "models").
struct CliCheck {
  bool ok = false;
  std::string message;
  std::optional<std::vector<std::string>> models;
};
CliCheck verify_cli(std::string_view channel, const std::string& search_path = {});

// The flattened conversation (no tools) and the one with this turn's tool rounds.
std::string render_prompt(const Json& messages);
std::string render_cli_prompt(const Json& messages);
// The final answer and tool calls of an envelope answer (a non-JSON answer is final).
struct Envelope {
  std::string answer;
  Json calls = Json::array();  // tool_use blocks
};
Envelope parse_envelope(std::string_view answer);

}  // namespace qx::ai
