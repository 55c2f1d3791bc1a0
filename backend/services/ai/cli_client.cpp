/*
 * Answers a model request by running a command-line agent once. CliClient::stream flattens the
 * system text, tool descriptions and messages into one prompt, runs the agent through run_child in
 * a scratch folder, and turns its output into a text event plus a message of text and tool_use
 * blocks. With tools, the agent replies in the JSON shape of envelope_schema, which parse_envelope
 * takes apart; the results come back in a later request and are rendered by render_cli_prompt. No
 * conversation state is kept between requests, so each prompt carries the whole conversation.
 * find_cli and verify_cli locate the command and test its login.
 */
#include "services/ai/util.h"
#include "services/ai/cli_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "services/ai/child_process.h"
#include "services/ai/compat_client.h"
#include "services/ai/guard.h"

extern char** environ;

namespace qx::ai {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreamble =
    "你在一个股票分析应用里回答问题。不要运行命令、不要读写本机文件、不要联网；只根据下面给出的说明和数据回答。\n\n";
// Applies to tool results in the history before the current question; results of the current turn
// are rendered in full.
constexpr std::size_t kOldToolChars = 2000;
// Linux refuses a single argument longer than 32 pages (MAX_ARG_STRLEN).
constexpr std::size_t kMaxArgBytes = 131072 - 1;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Joins the last n non-blank lines with spaces, for one-line error messages. With five such lines
// and n = 3 the loop starts at index 2; with n or fewer it starts at 0.
std::string last_lines(const std::string& text, int n) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    l = trim(l);
    if (!l.empty()) lines.push_back(l);
  }
  std::string out;
  for (std::size_t i = lines.size() > static_cast<std::size_t>(n) ? lines.size() - n : 0; i < lines.size(); ++i)
    out += (out.empty() ? "" : " ") + lines[i];
  return out;
}

std::string role_label(const std::string& role) { return role == "assistant" ? "助手" : "用户"; }

// Content rendered for the flattened prompt. names: tool_use id to name (null:
// the no-tools form); cut: the limit of tool results (0: none).
std::string render_content(const Json& content, const std::map<std::string, std::string>* names, std::size_t cut) {
  if (content.is_string()) return content.get<std::string>();
  std::vector<std::string> parts;
  // Blocks of other types leave r empty and are dropped, so they add no blank line to the prompt.
  for (const auto& b : content) {
    const std::string t = str_at(b, "type");
    std::string r;
    if (t == "text") {
      r = str_at(b, "text");
    } else if (t == "tool_use") {
      r = "[调用工具 " + str_at(b, "name") + "] " + json_text(b.value("input", Json::object()));
    } else if (t == "tool_result") {
      std::string text = content_text(b.value("content", Json()));
      if (!names) {
        r = "[工具结果]\n" + text;
      } else {
        // A result carries just the id of its call, so the tool name comes from the map; an
        // unknown id gives an empty name.
        auto it = names->find(str_at(b, "tool_use_id"));
        std::string name = it == names->end() ? std::string() : it->second;
        if (b.value("is_error", false)) name += "（出错）";
        if (cut && utf8_length(text) > cut) text = std::string(utf8_prefix(text, cut)) + "\n……（之前的结果已截短）";
        r = "[工具结果 " + name + "]\n" + text;
      }
    }
    if (!r.empty()) parts.push_back(std::move(r));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n") + p;
  return out;
}

// Tells a message that merely returns tool results from a real question, since both have the role
// "user". An empty array or plain string content does not count as tool results.
bool only_tool_results(const Json& m) {
  if (str_at(m, "role") != "user" || !m["content"].is_array() || m["content"].empty()) return false;
  for (const auto& b : m["content"])
    if (str_at(b, "type") != "tool_result") return false;
  return true;
}

// Builds the schema of the agent's reply. Each call's name is limited to the tools offered, and
// its arguments travel as a string of JSON, so one fixed shape serves tools with different input
// schemas. All three top-level keys are required, hence the unused one is sent empty: no calls
// with "final", an empty answer with "tool_calls".
Json envelope_schema(const Json& tools) {
  Json names = Json::array();
  for (const auto& t : tools) names.push_back(str_at(t, "name"));
  Json call = {{"type", "object"},
               {"properties", {{"name", {{"type", "string"}, {"enum", names}}}, {"input_json", {{"type", "string"}}}}},
               {"required", {"name", "input_json"}},
               {"additionalProperties", false}};
  return {{"type", "object"},
          {"properties",
           {{"kind", {{"type", "string"}, {"enum", {"tool_calls", "final"}}}},
            {"calls", {{"type", "array"}, {"items", call}}},
            {"answer", {{"type", "string"}}}}},
          {"required", {"kind", "calls", "answer"}},
          {"additionalProperties", false}};
}

// Explains the envelope protocol and lists each tool with its argument schema. A task schema, if
// there is one, is spelled out here as text because the envelope takes the place of the schema
// given to the agent, where the answer is merely a string.
std::string tool_text(const Json& tools, const Json& task_schema) {
  std::string out =
      "\n\n## 应用提供的数据工具\n\n"
      "需要行情、财务、新闻等数据时，不要自己运行命令或联网，而是在输出里请求调用下面的工具，由应用执行后把结果\n"
      "加到对话里再交给你。每次输出一个 JSON 对象：\n"
      "- 需要数据：kind 为 \"tool_calls\"，calls 里列出要调用的工具（name 是工具名，input_json 是参数的 JSON 字符串，\n"
      "  必须符合该工具的参数 Schema），answer 留空字符串。互不依赖的查询放在同一次里一起请求。\n"
      "- 数据够了：kind 为 \"final\"，calls 为空数组，answer 写给用户看的完整回答。\n"
      "已经拿到的结果不要重复请求。工具报错时根据错误说明修正参数，或者说明取不到数据。\n\n"
      "可用工具：\n";
  bool first = true;
  for (const auto& t : tools) {
    if (!first) out += "\n";
    first = false;
    out += "- " + str_at(t, "name") + "：" + str_at(t, "description") + "\n  参数 Schema：" +
           json_text(t.value("input_schema", Json::object()));
  }
  if (!task_schema.is_null())
    out += "\n\n最终回答（answer）本身必须是一个 JSON 对象的文本，不要加代码块标记，符合下面的 JSON Schema：\n" +
           json_text(task_schema);
  return out;
}

}  // namespace

// Works in two phases under one deadline. The first feeds stdin and drains stdout and stderr in a
// single poll loop; doing these one after another could deadlock, with the child blocked on a full
// output pipe while the parent waits to write. It ends when both outputs are closed, and the
// second phase waits for the exit. Both check cancel, which may be null, and the deadline on each
// pass.
ChildResult run_child(const std::vector<std::string>& argv, const fs::path& cwd,
                      const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                      const CancelFlag& cancel, const std::vector<std::pair<std::string, std::string>>& extra_env) {
  const ChildPipes child = spawn_child(argv, cwd, extra_env);
  const pid_t pid = child.pid;
  const int out[2] = {child.out, -1};
  const int err[2] = {child.err, -1};
  int fin = child.in;
  // Without input the pipe is closed at once, so a child that reads stdin gets end of file instead
  // of waiting. An empty string is closed on the first pass of the loop.
  if (!stdin_text) {
    ::close(fin);
    fin = -1;
  } else {
    ::fcntl(fin, F_SETFL, O_NONBLOCK);
  }
  std::size_t written = 0;
  ChildResult r;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  // Closes the descriptors on return and on every throw. It holds a pointer to fin because the
  // loop may already have closed it and set it to -1, and closing the old number again could hit
  // an unrelated descriptor.
  struct Closer {
    int a, b;
    int* c;
    ~Closer() {
      ::close(a);
      ::close(b);
      if (*c >= 0) ::close(*c);
    }
  } closer{out[0], err[0], &fin};
  char buf[16384];
  while (out_open || err_open) {
    if (cancel && cancel->load()) {
      kill_group(pid);
      throw Cancelled();
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill_group(pid);
      throw std::runtime_error(argv[0] + " did not finish in time");
    }
    if (fin >= 0 && written >= stdin_text->size()) {
      ::close(fin);
      fin = -1;
    }
    // poll ignores negative descriptors, so finished streams are masked with -1. The 50 ms timeout
    // bounds how long a cancel or the deadline goes unnoticed while the child is silent.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {fin, POLLOUT, 0}};
    int n = ::poll(fds, 3, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t w = ::write(fin, stdin_text->data() + written, stdin_text->size() - written);
      // A short write just advances the offset. On a write error other than EAGAIN the rest is
      // dropped by marking it as written, and the next pass closes the pipe.
      if (w > 0) written += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EAGAIN) written = stdin_text->size();  // the child closed its input
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is handled by reading too, since data may still be buffered after the child has
      // closed its end; the stream counts as closed when read returns 0 or fails.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EAGAIN) (i == 0 ? out_open : err_open) = false;
    }
  }
  int st = 0;
  // A child can close its outputs and keep running, so a blocking wait could outlast the deadline.
  // WNOHANG with a 10 ms sleep keeps cancel and the limit working here as well.
  while (true) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (cancel && cancel->load()) {
      kill_group(pid);
      throw Cancelled();
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill_group(pid);
      throw std::runtime_error(argv[0] + " did not finish in time");
    }
    ::usleep(10'000);
  }
  ::kill(-pid, SIGKILL);  // nothing of the request outlives it
  // A child ended by a signal has no exit status and is reported as -1, which callers treat as a
  // failure like any nonzero status.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string cli_label(std::string_view channel) { return channel == "codex" ? "Codex 订阅" : "Antigravity 订阅"; }

// Searches the path entries first and then fixed install places, which helps when the backend runs
// with a short PATH. Any channel other than "codex" and "antigravity" looks for "claude".
std::optional<fs::path> find_cli(std::string_view channel, const std::string& search_path) {
  const std::string cmd = channel == "codex" ? "codex" : channel == "antigravity" ? "agy" : "claude";
  std::string path = search_path;
  if (path.empty())
    if (const char* p = std::getenv("PATH")) path = p;
  std::istringstream in(path);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    // An empty entry conventionally means the current directory; skipping it keeps the working
    // directory from deciding which program runs.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / cmd;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  const char* home = std::getenv("HOME");
  std::vector<std::string> candidates = {"~/.local/bin/" + cmd, "/opt/homebrew/bin/" + cmd, "/usr/local/bin/" + cmd};
  if (cmd == "claude") candidates.insert(candidates.begin() + 1, "~/.claude/local/claude");
  for (auto c : candidates) {
    if (c.rfind("~/", 0) == 0) {
      // Without HOME the "~/" candidates cannot be expanded and are passed over; the absolute ones
      // are still tried.
      if (!home || !*home) continue;
      c = std::string(home) + c.substr(1);
    }
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return fs::path(c);
  }
  return std::nullopt;
}

// A single message is sent bare. Otherwise all but the last go into a labelled history block and
// the last follows as the new message, so four messages give three history entries and one
// question.
std::string render_prompt(const Json& messages) {
  if (!messages.is_array() || messages.empty()) return {};
  const std::string last = render_content(messages.back()["content"], nullptr, 0);
  if (messages.size() == 1) return last;
  std::string hist;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    if (!hist.empty()) hist += "\n\n";
    hist += "[" + role_label(str_at(messages[i], "role")) + "]\n" + render_content(messages[i]["content"], nullptr, 0);
  }
  return "<conversation_history>\n" + hist + "\n</conversation_history>\n\n以上是之前的对话记录。下面是用户的新消息：\n\n" +
         last;
}

// Splits the conversation into history, the current question and the tool rounds made since. For
// question, answer, question, tool call, tool result, idx is 2: messages 0 and 1 are history, 2 is
// the question, and 3 and 4 are the rounds.
std::string render_cli_prompt(const Json& messages) {
  // Collected over all messages first, so that each result can be labelled with the name of the
  // tool that produced it.
  std::map<std::string, std::string> names;
  for (const auto& m : messages)
    if (m["content"].is_array())
      for (const auto& b : m["content"])
        if (str_at(b, "type") == "tool_use") names[str_at(b, "id")] = str_at(b, "name");
  std::ptrdiff_t idx = -1;
  // Searches backwards for the last user message that is more than tool results; stopping at any
  // user message would take a tool round for the question.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(messages.size()) - 1; i >= 0; --i)
    if (str_at(messages[i], "role") == "user" && !only_tool_results(messages[i])) {
      idx = i;
      break;
    }
  std::vector<std::string> parts;
  if (idx > 0) {
    std::string hist;
    for (std::ptrdiff_t i = 0; i < idx; ++i) {
      if (!hist.empty()) hist += "\n\n";
      hist += "[" + role_label(str_at(messages[i], "role")) + "]\n" +
              render_content(messages[i]["content"], &names, kOldToolChars);
    }
    parts.push_back("<conversation_history>\n" + hist +
                    "\n</conversation_history>\n\n以上是之前的对话记录。下面是用户的新消息：");
  }
  if (idx >= 0) parts.push_back(render_content(messages[idx]["content"], &names, 0));
  // If no question was found idx is -1, and this block then covers the conversation from message
  // 0.
  if (idx + 1 < static_cast<std::ptrdiff_t>(messages.size())) {
    std::string rounds;
    for (std::size_t i = static_cast<std::size_t>(idx + 1); i < messages.size(); ++i) {
      if (!rounds.empty()) rounds += "\n\n";
      rounds += render_content(messages[i]["content"], &names, 0);
    }
    parts.push_back("<本轮已调用的工具>\n" + rounds +
                    "\n</本轮已调用的工具>\n\n根据上面的结果继续：还需要数据就再请求工具，否则给出最终回答。");
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

// Code fences are stripped before parsing. Text that is not a JSON object becomes the answer as it
// stands, trimmed, so a reply that ignores the envelope still reaches the user.
Envelope parse_envelope(std::string_view answer) {
  Envelope e;
  const std::string text = strip_fences(answer);
  Json j = parse_json(text);
  if (!j.is_object()) {
    e.answer = trim(answer);
    return e;
  }
  e.answer = j.contains("answer") && j["answer"].is_string() ? j["answer"].get<std::string>() : std::string();
  if (str_at(j, "kind") == "tool_calls" && j.contains("calls") && j["calls"].is_array()) {
    for (const auto& c : j["calls"]) {
      // A malformed call is skipped without losing the others. Missing or empty input_json leaves
      // the input as an empty object.
      if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) continue;
      const std::string raw = str_at(c, "input_json");
      Json input = Json::object();
      if (!raw.empty()) {
        input = parse_json(raw);
        if (input.is_discarded()) input = raw;  // the tool reports that it is not an object
      }
      // The agent gives its calls no ids, so a random one is made here; render_cli_prompt later
      // uses it to match the result to the tool name.
      e.calls.push_back(
          {{"type", "tool_use"}, {"id", "toolu_cli" + random_hex(20)}, {"name", c["name"]}, {"input", input}});
    }
  }
  return e;
}

// label_ is computed from channel_, not from the moved-from parameter; this relies on channel_
// being declared before label_, as members are initialised in declaration order.
CliClient::CliClient(std::string channel, fs::path tool, std::string model, fs::path workdir)
    : channel_(std::move(channel)),
      label_(cli_label(channel_)),
      tool_(std::move(tool)),
      model_(std::move(model)),
      workdir_(std::move(workdir)) {}

// Runs one request to completion and reports the text as a single event, as nothing is passed on
// while the child runs. Failures of the agent are thrown as ChannelError; Cancelled and the
// timeout error from run_child pass through unchanged.
FinalMessage CliClient::stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) {
  const Json tools = params.value("tools", Json::array());
  const bool with_tools = !tools.empty();
  Json task_schema;
  if (params.contains("output_config") && params["output_config"].contains("format"))
    task_schema = params["output_config"]["format"].value("schema", Json());
  // The agent takes one output schema. With tools that is the envelope, and the task schema moves
  // into the prompt; without tools the task schema is used directly, or none if it is null.
  const Json out_schema = with_tools ? envelope_schema(tools) : task_schema;
  // Must live until the answer file has been read, because its destructor deletes the folder, on
  // exceptions too.
  ScratchDir dir(workdir_);
  const fs::path answer_file = dir.path() / "last.txt";
  const fs::path schema_file = dir.path() / "schema.json";
  const bool has_schema = !out_schema.is_null();
  if (has_schema) std::ofstream(schema_file, std::ios::binary) << json_text(out_schema);
  std::string prompt = std::string(kPreamble) + system_text(params.value("system", Json()));
  const Json messages = params.value("messages", Json::array());
  if (with_tools) prompt += tool_text(tools, task_schema) + "\n\n" + render_cli_prompt(messages);
  else prompt += "\n\n" + render_prompt(messages);

  std::vector<std::string> argv = {tool_.string()};
  std::optional<std::string> stdin_text;
  // Codex reads the prompt from stdin, as the final "-" asks, and so escapes the argument length
  // limit. The other branch passes the prompt as an argument and gives the child no stdin.
  if (channel_ == "codex") {
    argv.insert(argv.end(), {"exec", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config", "--ignore-rules",
                             "--sandbox", "read-only", "--color", "never", "-C", dir.path().string(), "-o",
                             answer_file.string()});
    if (!model_.empty()) argv.insert(argv.end(), {"-m", model_});
    if (has_schema) argv.insert(argv.end(), {"--output-schema", schema_file.string()});
    argv.push_back("-");
    stdin_text = prompt;
  } else {
    // Checked up front to give a clear message, since execve would refuse the argument. The limit
    // is 131071 bytes because the terminating NUL takes the last of the 131072.
    if (prompt.size() > kMaxArgBytes)
      throw ChannelError("cli_failed", label_ + "调用失败：对话内容太长，超出了命令行单个参数的长度上限，请新开一个对话或缩短问题");
    argv.insert(argv.end(), {"--print", prompt, "--output-format", has_schema ? "json" : "text",
                             "--disable-slash-commands", "--sandbox"});
    if (!model_.empty()) argv.insert(argv.end(), {"--model", model_});
    if (has_schema) argv.insert(argv.end(), {"--json-schema", schema_file.string()});
  }
  ChildResult r = run_child(argv, dir.path(), stdin_text, timeout, cancel);
  if (r.status != 0) {
    // Prefers stderr and falls back to stdout, then to the bare status number if both are blank.
    std::string detail = last_lines(r.err.empty() ? r.out : r.err, 3);
    detail = detail.empty() ? std::to_string(r.status) : std::string(utf8_prefix(detail, 200));
    throw ChannelError("cli_failed", label_ + "调用失败：" + detail);
  }
  std::error_code ec;
  // Codex is told by -o to write its last message to this file, which keeps progress output out of
  // the answer; if the file does not exist, stdout is the answer.
  std::string answer = fs::exists(answer_file, ec) ? read_file(answer_file) : r.out;
  // With "--output-format json" the answer sits inside a result object. A missing or null status
  // is accepted, any other than SUCCESS is an error, and structured_output is preferred over
  // response. Output that is not an object goes on unchanged.
  if (channel_ == "antigravity" && has_schema) {
    Json j = parse_json(answer);
    if (j.is_object()) {
      if (j.contains("status") && !j["status"].is_null() && str_at(j, "status") != "SUCCESS") {
        std::string st = j["status"].is_string() ? j["status"].get<std::string>() : dump_json(j["status"]);
        throw ChannelError("cli_failed", "Antigravity 调用失败：" + std::string(utf8_prefix(st, 100)));
      }
      if (j.contains("structured_output")) answer = json_text(j["structured_output"]);
      else answer = str_at(j, "response");
    }
  }
  std::string text;
  Json calls = Json::array();
  if (with_tools) {
    Envelope e = parse_envelope(answer);
    // With a task schema the answer must itself be JSON, so any code fence around it is removed.
    text = task_schema.is_null() ? e.answer : strip_fences(e.answer);
    calls = std::move(e.calls);
  } else {
    text = task_schema.is_null() ? trim(answer) : strip_fences(answer);
  }
  // Tool calls without text are a valid reply; having neither is an error.
  if (calls.empty() && text.empty()) throw ChannelError("no_result", label_ + "没有返回结果");
  if (!text.empty()) on_event({"text", text, {}, {}, {}, {}});
  Json content = Json::array();
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  for (auto& c : calls) content.push_back(c);
  // The stop reason follows from whether calls are present. With no model configured the channel
  // name stands in, and usage stays empty since no token counts are read from the agent.
  Json msg = {{"model", model_.empty() ? channel_ : model_},
              {"content", std::move(content)},
              {"stop_reason", calls.empty() ? "end_turn" : "tool_use"},
              {"usage", Json::object()},
              {"qx_unpriced", true}};
  return {std::move(msg), std::nullopt};
}

// Succeeds when the command exists, exits with 0 within 30 seconds and prints the expected output.
// The child runs in the system temporary folder without stdin, so a command that prompts for input
// gets end of file.
CliCheck verify_cli(std::string_view channel, const std::string& search_path) {
  const std::string label = cli_label(channel);
  const std::string cmd = channel == "codex" ? "codex" : "agy";
  auto tool = find_cli(channel, search_path);
  if (!tool) return {false, "找不到本机的 " + cmd + " 命令", std::nullopt};
  std::vector<std::string> argv = {tool->string()};
  if (channel == "codex") argv.insert(argv.end(), {"login", "status"});
  else argv.push_back("models");
  ChildResult r;
  try {
    r = run_child(argv, fs::temp_directory_path(), std::nullopt, std::chrono::seconds(30), nullptr);
  } catch (const std::exception&) {
    return {false, label + "检查超时", std::nullopt};
  }
  // Either stream may hold the status text, so stderr is used when stdout is empty.
  const std::string text = trim(r.out.empty() ? r.err : r.out);
  if (r.status != 0) return {false, label + "没有登录或不可用：" + std::string(utf8_prefix(text, 120)), std::nullopt};
  if (channel == "codex") {
    // Exit status 0 alone is not enough; the phrase must appear, or the output itself becomes the
    // message.
    if (text.find("Logged in") != std::string::npos) return {true, "已登录 Codex", std::nullopt};
    return {false, std::string(utf8_prefix(text, 120)), std::nullopt};
  }
  std::vector<std::string> models;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The model name is the part before the first tab, and lines without a tab, such as headings,
    // are skipped.
    auto tab = line.find('\t');
    if (tab != std::string::npos) models.push_back(line.substr(0, tab));
  }
  // No parsed models counts as a failure even with exit status 0, and the start of the output is
  // shown instead.
  if (models.empty()) return {false, std::string(utf8_prefix(text, 120)), models};
  return {true, "已登录 Antigravity，可用模型 " + std::to_string(models.size()) + " 个", models};
}

}  // namespace qx::ai
