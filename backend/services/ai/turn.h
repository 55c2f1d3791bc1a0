// The turn engine: everything that follows one user message in a
// conversation. Streamed model requests through the current channel's
// client, the tools the model asks for between them (at most max_rounds
// rounds; the next request's calls get the limit text; one more ends the turn
// truncated), stop reasons, stored rows, one usage row per request (kept even
// when the turn is rolled back), warnings, the cancel path and the mapping of
// every failure to the error the user sees.
//
// run_turn runs on the stream's worker thread and blocks; the caller holds the
// conversation's lock for its whole length. Cancel (the flag set from another
// thread) frees everything at once: the transfer is aborted by the client, a
// running tool is abandoned (its late result dropped), the partial answer is
// stored without waiting on anything.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/ai/client.h"
#include "services/ai/conversations.h"
#include "services/ai/guard.h"
#include "services/ai/pricing.h"
#include "services/ai/usage.h"

namespace qx::ai {

inline constexpr std::string_view kToolLimitText = "已达到本轮工具调用上限，请根据已有信息直接回答，不要再调用工具。";

// Process-wide beta switches; the engine turns one off when the API rejects it.
struct Features {
  std::atomic<bool> fallback{true};
  std::atomic<bool> binding{true};
};

struct ToolOutcome {
  std::string content;
  bool is_error = false;
  std::string summary;
  std::vector<std::string> stale;
};

struct TurnSpec {
  std::string task;
  std::string model;
  std::string effort = "high";
  std::int64_t max_tokens = 16000;
  Json output_format;  // null: none
  bool stream_text = true;
  int max_rounds = 8;
  Json system;                // null: the standard system blocks
  std::optional<Json> tools;  // none: the full tool list; empty array: none
};

struct UsageSum {
  Tokens tokens;
  std::int64_t micros = 0;
  Json event() const;  // the usage event payload
};

struct TurnState {
  std::vector<std::string> text_parts;
  std::string stop_reason;
  bool refused = false, truncated = false, fallback = false, cancelled = false;
  UsageSum usage;
  std::vector<std::pair<std::string, std::string>> warnings;  // code, message; one per code
  std::vector<std::string> stale;
  Json final_blocks;
  struct Error {
    std::string code, message;
  };
  std::optional<Error> error;
  bool any_text = false;
  int replacements = 0;  // words the stream filter replaced
  Json last_message;

  void warn(std::string code, std::string message);
  void add_stale(const std::vector<std::string>& names);
};

// What the engine needs of the assistant service.
struct TurnEnv {
  // The current client (read anew for every request); throws AI_KEY_MISSING.
  std::function<std::shared_ptr<ModelClient>()> client;
  std::function<bool()> metered;
  Features* features = nullptr;
  std::function<void(const UsageRecord&)> record_usage;
  std::function<ToolOutcome(const std::string& name, const Json& input)> run_tool;
  std::function<std::string(const std::string& name, const Json& input)> summary_for;
  Json standard_system;  // the system blocks
  Json tools;            // the full tool list
  std::vector<std::string> extra_secrets;  // scrubbed from tool results besides the registered ones
  std::chrono::milliseconds tool_timeout{30'000};
};

using EmitFn = std::function<void(const SseEvent&)>;

// One tool call on its own thread, abandoned (its late result dropped) after
// the time-out (nullopt) or on cancel (throws Cancelled): the tools only read,
// so nothing is left half done.
std::optional<ToolOutcome> run_tool_limited(const std::function<ToolOutcome(const std::string&, const Json&)>& run,
                                            std::chrono::milliseconds timeout, const std::string& name,
                                            const Json& input, const CancelFlag& cancel);

void run_turn(TurnEnv& env, ConvHandle& conv, const TurnSpec& spec, const Json& user_blocks,
              const std::optional<std::string>& display, TurnState& state, const EmitFn& emit,
              const CancelFlag& cancel);

struct MappedError {
  std::string code;
  std::string message;
  Json detail;
};
MappedError map_error(std::exception_ptr e, const std::string& model);

// The request parameters of one request (betas listed under "betas").
Json build_params(const std::string& model, const std::string& effort, std::int64_t max_tokens, const Json& system,
                  const Json& tools, const Json& messages, const Json& output_format, const Features& features);
// The blocks to store and send again after a fallback answer.
Json sanitize_for_replay(const Json& blocks);

}  // namespace qx::ai
