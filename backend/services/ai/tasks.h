// The AI task framework: the task table (fourteen rows, chat first), the
// registry of task registrations (every startable task registers one at
// start; tests register their own), the records passed between the task code
// and the assistant service, the three structured outputs, the effort ladder,
// instruction templates and the layout of a task's user message.
//
// The registry is filled before the backend serves (register_task is not
// meant to race with runs); lookups are thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx {
struct Runtime;
}

namespace qx::ai {

struct TaskRow {
  std::string_view task;
  std::string_view label;
  std::string_view model;  // alias: opus, sonnet, haiku
  std::string_view effort;
  std::int64_t max_tokens;
  bool streaming;
  std::int64_t typical_in;
  std::int64_t typical_out;
};

const std::vector<TaskRow>& task_table();
const TaskRow* task_row(std::string_view task);
// The table's ids without chat: the tasks that can be started.
std::vector<std::string> all_tasks();
// The model id of the row's alias.
std::string default_model(std::string_view task);
std::string model_of_alias(std::string_view alias);
// The effort moved up the ladder (low, medium, high, xhigh, max), stopping at max.
std::string bump_effort(std::string_view effort, int steps);
inline constexpr std::int64_t kDebateTypicalIn = 25000;
inline constexpr std::int64_t kDebateTypicalOut = 10000;

struct Issue {
  std::string path;
  std::string message;
};

struct TaskInput {
  std::string title;
  std::string display;  // empty: none
  std::string data_md;
  std::map<std::string, std::string> template_vars;
  std::vector<std::string> stale;
  Json extra;
};

struct TaskOutcome {
  std::string text;
  std::string display_text;
  std::optional<Json> parsed;
  std::string conversation_id;
  std::string model;
  Json extra;
};

struct StructuredOutput {
  Json schema;
  // Reads the answer into the wire record: the record as JSON, or the issues.
  std::function<std::vector<Issue>(const Json& answer)> read;
  std::function<std::vector<Issue>(Runtime&, const Json& params, const Json& parsed)> validate;
  std::function<std::string(const Json& parsed)> render;
  std::string result_kind;
  std::string error_code;
  std::string status_text;
  std::function<Json(Runtime&, const Json& params, const Json& parsed)> to_result;    // optional
  std::function<std::string(const std::optional<Json>& last_parsed)> error_code_of;  // optional
};

struct TaskSpec {
  std::string name;
  // Reads the request's params into the parameter record (unknown fields
  // ignored); returns the record as JSON or the issues.
  std::function<Json(const Json& params, std::vector<Issue>& issues)> read_params;
  std::function<TaskInput(Runtime&, const Json& params)> build;
  std::function<void(Runtime&, const Json& params)> precheck;  // optional; throws QxError
  std::function<int(const Json& params)> effort_bump;          // optional
  std::optional<StructuredOutput> output;
  std::function<std::optional<Json>(Runtime&, const Json& params, const TaskOutcome&)> finish;  // optional
  std::string result_kind;  // empty: the task id
  bool background_only = false;
  std::string system_prompt = "system.md";
  bool use_tools = true;
  bool retry = true;
};

// Stores (replaces) the registration under its name.
void register_task(TaskSpec spec);
std::shared_ptr<const TaskSpec> find_task(std::string_view name);
void clear_tasks();  // tests

// Fills $name, ${name} and $$ of the prompt file; a placeholder without a
// value throws std::runtime_error naming it. Trailing line breaks removed.
std::string render_template(std::string_view file, const std::map<std::string, std::string>& vars);
// The same over a text (the file's content).
std::string render_template_text(std::string_view text, const std::map<std::string, std::string>& vars);
// <data>…</data>, an empty line, <task name="…">instruction</task>, scrubbed
// (news_scoring: its fenced items, a line break and the task element).
Json task_user_content(const TaskSpec& spec, const TaskInput& input, const std::string& now_line,
                       const std::vector<std::string>& extra_secrets);

// The three structured outputs' schemas.
Json news_scoring_schema();
Json nl_screen_schema();
Json strategy_gen_schema();

// The correction message of a structured answer that failed its check.
std::string retry_message(const std::vector<Issue>& issues);

}  // namespace qx::ai
