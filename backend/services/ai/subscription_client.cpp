/*
 * Runs one model request by driving a local command-line child over JSON lines and turning its
 * output into events and one final message. stream() builds the command line, starts the child,
 * writes a handshake and the flattened prompt, then loops over output lines until a result arrives
 * or an exception ends the request. Tool calls come back over the same pipes: answer_mcp runs the
 * tool inside the read loop and queues its outcome, and the later tool_result line picks that
 * outcome up for the closing event. verify_subscription uses auth_status to decide whether the
 * local login is usable.
 */
#include "services/ai/subscription_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>

#include "core/base/log.h"
#include "services/ai/guard.h"
#include "services/ai/util.h"

namespace qx::ai {
namespace {

namespace fs = std::filesystem;

const log::Logger sub_log("quibex.ai.subscription");

// Tool names carry this prefix on the child's side (mcp__quibex__) and are bare on ours.
// subscription_argv adds it and stream() strips it, so both must keep using this constant.
const std::string kPrefix = "mcp__" + std::string(kMcpName) + "__";
// The authentication method Claude Code reports for a Claude subscription login.
constexpr std::string_view kSubscriptionAuth = "claude.ai";

// Maps an error kind to the text shown to the user; a kind missing from the table gets the generic
// sentence, so new kinds need no change here to be reported.
std::string error_text(const std::string& kind) {
  static const std::map<std::string, std::string> texts = {
      {"authentication_failed", "本机 Claude Code 没有登录或登录已失效，请在终端运行 claude 并登录"},
      {"billing_error", "Claude 订阅不可用（未订阅或已过期）"},
      {"rate_limit", "Claude 订阅额度已用完或请求太频繁，请稍后再试"},
      {"invalid_request", "请求被 Claude Code 拒绝"},
      {"server_error", "Claude 服务暂时不可用，请稍后再试"}};
  auto it = texts.find(kind);
  return it == texts.end() ? std::string("Claude Code 调用出错") : it->second;
}

// Writes a whole line to the child's standard input (blocking; a child that
// closed its input makes the write fail, which the read side then reports).
void write_line(int fd, const Json& j) {
  // The newline ends the message for the reader, so the dumped JSON must itself stay on one line.
  const std::string line = dump_json(j) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    // A pipe may accept part of the line, so done advances by what was taken and the loop sends
    // the rest. A full pipe (EAGAIN) is retried after 1 ms; other errors drop the remainder
    // silently.
    if (w > 0) done += static_cast<std::size_t>(w);
    else if (w < 0 && errno == EINTR) continue;
    else if (w < 0 && errno == EAGAIN) ::usleep(1000);
    else return;
  }
}

// The child of one request: killed with its group when the request ends.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& cwd,
        const std::vector<std::pair<std::string, std::string>>& env)
      : p_(spawn_child(argv, cwd, env)) {}
  ~Child() {
    ::close(p_.in);
    ::close(p_.out);
    ::close(p_.err);
    // Runs on every way out of stream(), including a thrown Cancelled or ChannelError, which is
    // how cancel and time-out stop the child.
    kill_group(p_.pid);
  }
  // A copy would close the same descriptors and kill the same group a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int in() const { return p_.in; }
  // The next complete line of standard output; nullopt at its end. Throws
  // Cancelled on cancel, ChannelError past the deadline.
  std::optional<std::string> next_line(const CancelFlag& cancel, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      // Buffered lines are handed out before cancel and deadline are looked at, so one read that
      // brought three lines serves three calls without polling.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // After end of output, a last line without a newline is still delivered once; the call after
      // that returns nullopt.
      if (!out_open_) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, {});
      }
      if (cancel && cancel->load()) throw Cancelled();
      if (std::chrono::steady_clock::now() >= deadline)
        throw ChannelError("timeout", "Claude Code 没有在规定时间内完成");
      // poll ignores a negative descriptor, so a closed error stream no longer wakes the loop
      // while output is still being read.
      pollfd fds[2] = {{p_.out, POLLIN, 0}, {err_open_ ? p_.err : -1, POLLIN, 0}};
      const int n = ::poll(fds, 2, 50);
      // The 50 ms limit bounds how long a silent child can delay the cancel and deadline checks; a
      // time-out or an interrupted poll just goes round again.
      if (n <= 0) continue;
      char chunk[16384];
      // The error stream is drained along with the output because a child blocked on a full error
      // pipe would stop producing lines. Hang-up also leads to a read, whose 0 marks the stream
      // closed.
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::read(p_.err, chunk, sizeof chunk);
        if (got > 0) err_tail_ = (err_tail_ + std::string(chunk, static_cast<std::size_t>(got))).substr(0, 4000);
        else if (got == 0 || errno != EAGAIN) err_open_ = false;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::read(p_.out, chunk, sizeof chunk);
        if (got > 0) buf_.append(chunk, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EAGAIN) out_open_ = false;
      }
    }
  }

 private:
  ChildPipes p_;
  // buf_ holds bytes read from standard output but not yet returned, possibly ending in half a
  // line.
  std::string buf_, err_tail_;
  bool out_open_ = true, err_open_ = true;
};

Json rpc_result(const Json& id, Json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
Json rpc_error(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// A tool call announced by the child, kept until its tool_result arrives; name is without the
// prefix.
struct Call {
  std::string name;
  Json input;
};

}  // namespace

std::vector<std::string> subscription_argv(const fs::path& tool, const Json& params, int max_turns) {
  std::vector<std::string> argv = {tool.string(),
                                   "--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                                   "--system-prompt", system_text(params.value("system", Json())),
                                   "--tools", "",
                                   "--max-turns", std::to_string(max_turns),
                                   "--permission-mode", "dontAsk",
                                   "--setting-sources=",
                                   "--include-partial-messages",
                                   "--no-session-persistence",
                                   "--disable-slash-commands"};
  // Model and effort are passed on only when set, which leaves the choice to the child otherwise.
  if (const std::string model = str_at(params, "model"); !model.empty()) argv.insert(argv.end(), {"--model", model});
  const Json oc = params.value("output_config", Json::object());
  if (const std::string effort = str_at(oc, "effort"); !effort.empty()) argv.insert(argv.end(), {"--effort", effort});
  if (oc.is_object() && oc.contains("format") && oc["format"].is_object() && oc["format"].contains("schema"))
    argv.insert(argv.end(), {"--json-schema", dump_json(oc["format"]["schema"])});
  const Json tools = params.value("tools", Json::array());
  if (tools.is_array() && !tools.empty()) {
    std::string allowed;
    // Builds a comma-separated list: tools a and b give "mcp__quibex__a,mcp__quibex__b".
    for (const auto& t : tools) allowed += (allowed.empty() ? "" : ",") + kPrefix + str_at(t, "name");
    argv.insert(argv.end(), {"--mcp-config",
                             dump_json(Json{{"mcpServers", {{kMcpName, {{"type", "sdk"}, {"name", kMcpName}}}}}}),
                             "--strict-mcp-config", "--allowedTools", allowed});
  }
  return argv;
}

FinalMessage SubscriptionClient::stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) {
  // Declared before child, so it is destroyed after it: the child is killed before its working
  // folder's object goes away.
  ScratchDir dir(o_.workdir);
  // A missing, zero or negative limit becomes 16000 in the child's environment.
  const std::int64_t max_tokens = params.value("max_tokens", std::int64_t{16000});
  Child child(subscription_argv(o_.tool, params, o_.max_turns), dir.path(),
              {{"CLAUDE_CODE_MAX_OUTPUT_TOKENS", std::to_string(max_tokens > 0 ? max_tokens : 16000)}});
  // One deadline covers the whole request, not each line. It is tested in next_line, so time spent
  // inside run_tool counts but is noticed only once reading resumes.
  const auto deadline = std::chrono::steady_clock::now() + o_.timeout;
  const Json tools = params.value("tools", Json::array());

  // Kept so that the reply to this handshake can be recognised below. The prompt is written
  // straight after it, without waiting for that reply.
  const std::string init_id = "req_1_" + random_hex(8);
  write_line(child.in(), {{"type", "control_request"},
                          {"request_id", init_id},
                          {"request", {{"subtype", "initialize"}, {"hooks", nullptr}}}});
  write_line(child.in(), {{"type", "user"},
                          {"message", {{"role", "user"}, {"content", render_prompt(params.value("messages", Json::array()))}}},
                          {"parent_tool_use_id", nullptr},
                          {"session_id", "default"}});

  std::map<std::string, Call> calls;                          // tool_use id -> call
  // The tools/call handling below uses no tool_use id, so outcomes are matched by name, first in,
  // first out. With two calls t1 and t2 of one tool giving A then B, the first tool_result takes A
  // and the second B; this relies on results arriving in run order.
  std::map<std::string, std::deque<ToolOutcome>> outcomes;  // tool name -> outcomes in run order
  std::string last_text;

  // Answers one MCP message from the child. It runs on the reading thread, so no further output is
  // handled until the tool returns, and an exception from run_tool ends the request.
  auto answer_mcp = [&](const Json& msg) -> Json {
    const Json id = msg.value("id", Json());
    const std::string method = str_at(msg, "method");
    if (method == "initialize")
      return rpc_result(id, {{"protocolVersion", "2024-11-05"},
                             {"capabilities", {{"tools", Json::object()}}},
                             {"serverInfo", {{"name", kMcpName}, {"version", "1.0.0"}}}});
    // A notification has no id, but the control request that carried it still needs a response, so
    // an empty result is returned.
    if (method == "notifications/initialized") return {{"jsonrpc", "2.0"}, {"result", Json::object()}};
    if (method == "tools/list") {
      Json list = Json::array();
      for (const auto& t : tools)
        list.push_back({{"name", t["name"]}, {"description", t.value("description", "")},
                        {"inputSchema", t.value("input_schema", Json::object())}});
      return rpc_result(id, {{"tools", list}});
    }
    if (method == "tools/call") {
      const Json p = msg.value("params", Json::object());
      const std::string name = str_at(p, "name");
      const Json input = p.value("arguments", Json::object());
      std::optional<ToolOutcome> out = o_.run_tool ? o_.run_tool(name, input, cancel) : std::nullopt;
      // A missing run_tool and a timed-out tool end up here alike: the model receives an error
      // answer and the conversation goes on.
      if (!out) {
        const std::string summary = o_.summary_for ? o_.summary_for(name, input) : name;
        out = ToolOutcome{"查询超时，请稍后再试", true, summary + "（失败：查询超时）", {}};
      }
      // Queued before the answer is sent, so it is there when the matching tool_result is read.
      // The summary, error flag and stale list are used then; the child gets the scrubbed content.
      outcomes[name].push_back(*out);
      Json result = {{"content", Json::array({{{"type", "text"}, {"text", scrub_secrets(out->content, o_.extra_secrets)}}})}};
      if (out->is_error) result["isError"] = true;
      return rpc_result(id, result);
    }
    return rpc_error(id, -32601, "Method '" + method + "' not found");
  };

  while (auto line = child.next_line(cancel, deadline)) {
    const std::string text = trim(*line);
    if (text.empty() || text.front() != '{') continue;  // the tool's own diagnostics
    const Json m = parse_json(text);
    // Lines not starting with a brace were skipped above, but one that does and yields no object
    // ends the request, since a protocol message would be lost.
    if (!m.is_object()) throw ChannelError("upstream", "Claude Code 的输出无法解析");
    const std::string type = str_at(m, "type");
    if (type == "control_response") {
      const Json r = m.value("response", Json::object());
      // Only a failed handshake matters here; other control responses are ignored.
      if (str_at(r, "request_id") == init_id && str_at(r, "subtype") == "error")
        throw ChannelError("cli_failed", "Claude Code 调用出错");
    } else if (type == "control_request") {
      // Unsupported requests get an error response instead of silence, with the request_id echoed
      // so the child can pair it.
      const Json req = m.value("request", Json::object());
      Json response;
      if (str_at(req, "subtype") == "mcp_message" && str_at(req, "server_name") == kMcpName)
        response = {{"subtype", "success"},
                    {"request_id", m.value("request_id", Json())},
                    {"response", {{"mcp_response", answer_mcp(req.value("message", Json::object()))}}}};
      else
        response = {{"subtype", "error"}, {"request_id", m.value("request_id", Json())}, {"error", "不支持的请求"}};
      write_line(child.in(), {{"type", "control_response"}, {"response", response}});
    } else if (type == "stream_event") {
      const Json ev = m.value("event", Json::object());
      // Forwards top-level text pieces only; deltas with a parent tool call or of another type are
      // dropped.
      if (m.value("parent_tool_use_id", Json()).is_null() && str_at(ev, "type") == "content_block_delta" &&
          str_at(ev.value("delta", Json::object()), "type") == "text_delta")
        on_event({"text", str_at(ev["delta"], "text"), {}, {}, {}, {}});
    } else if (type == "assistant") {
      const Json msg = m.value("message", Json::object());
      // The error may sit on the outer line or inside the message; either one aborts with its kind
      // as the error code.
      std::string kind = str_at(m, "error");
      if (kind.empty()) kind = str_at(msg, "error");
      if (!kind.empty()) throw ChannelError(kind, error_text(kind));
      std::string texts;
      for (const auto& b : msg.value("content", Json::array())) {
        const std::string bt = str_at(b, "type");
        if (bt == "text") texts += str_at(b, "text");
        if (bt != "tool_use") continue;
        const std::string full = str_at(b, "name");
        // Tools of other origin are neither reported nor stored, so their results find no entry in
        // calls and are skipped too.
        if (!full.starts_with(kPrefix)) continue;
        const std::string name = full.substr(kPrefix.size());
        const Json input = b.value("input", Json::object());
        calls[str_at(b, "id")] = {name, input};
        const std::string summary = o_.summary_for ? o_.summary_for(name, input) : name;
        on_event({"qx_tool", "", {}, {{"id", str_at(b, "id")}, {"name", name}, {"status", "started"}, {"summary", summary}},
                  Json::array(), nullptr});
      }
      // A message holding only tool calls must not wipe earlier text, which is the last fallback
      // for the answer.
      if (!texts.empty()) last_text = texts;
    } else if (type == "user") {
      const Json content = m.value("message", Json::object()).value("content", Json());
      if (!content.is_array()) continue;
      for (const auto& b : content) {
        if (str_at(b, "type") != "tool_result") continue;
        auto it = calls.find(str_at(b, "tool_use_id"));
        if (it == calls.end()) continue;
        // Copied because the erase invalidates it; erasing also means a repeated result for the
        // same id is not reported twice.
        const Call call = it->second;
        calls.erase(it);
        std::optional<ToolOutcome> out;
        // The queue is empty when the call never reached answer_mcp; the block's own is_error then
        // decides the status.
        if (auto& q = outcomes[call.name]; !q.empty()) {
          out = std::move(q.front());
          q.pop_front();
        }
        const bool failed = out ? out->is_error : b.value("is_error", false);
        const std::string status = failed ? "error" : "finished";
        const std::string summary =
            out ? out->summary : (o_.summary_for ? o_.summary_for(call.name, call.input) : call.name) + "（失败）";
        Json stale = Json::array();
        if (out)
          for (const auto& s : out->stale) stale.push_back(s);
        // Carries the same id as the "started" event, so a receiver can pair the two.
        on_event({"qx_tool", "", {},
                  {{"id", str_at(b, "tool_use_id")}, {"name", call.name}, {"status", status}, {"summary", summary}},
                  stale, {{"name", call.name}, {"summary", summary}, {"status", status}}});
      }
    } else if (type == "result") {
      const std::string subtype = str_at(m, "subtype");
      // Running out of turns is treated as a truncated answer, not a failure: it skips the throw
      // and is reported with stop reason "max_tokens".
      const bool max_turns = subtype == "error_max_turns";
      if (m.value("is_error", false) && !max_turns) {
        std::string detail;
        if (m.contains("errors") && m["errors"].is_array())
          for (const auto& e : m["errors"])
            if (e.is_string()) detail += (detail.empty() ? "" : "；") + e.get<std::string>();
        // Error strings joined with "；" come first; the result text is used only when there are
        // none.
        if (detail.empty()) detail = str_at(m, "result");
        throw ChannelError("result_error", detail.empty() ? std::string("Claude Code 调用出错")
                                                          : "Claude Code 调用出错：" + std::string(utf8_prefix(detail, 200)));
      }
      std::string answer;
      // Structured output wins over the result text, which wins over the last assistant text.
      if (m.contains("structured_output") && !m["structured_output"].is_null()) answer = json_text(m["structured_output"]);
      else if (!str_at(m, "result").empty()) answer = str_at(m, "result");
      else answer = last_text;
      std::string stop = max_turns ? "max_tokens" : str_at(m, "stop_reason");
      // The tools have already run inside this request, so "tool_use" is turned into "end_turn" to
      // keep the caller from expecting a call to serve.
      if (stop.empty() || stop == "tool_use") stop = "end_turn";
      std::string model = str_at(params, "model");
      // Prefers the model the child says it used over the requested one; with several entries the
      // first key is taken.
      if (m.contains("modelUsage") && m["modelUsage"].is_object() && !m["modelUsage"].empty())
        model = m["modelUsage"].begin().key();
      Json content = Json::array();
      if (!answer.empty()) content.push_back({{"type", "text"}, {"text", answer}});
      FinalMessage fm;
      fm.message = {{"model", model},
                    {"content", content},
                    {"stop_reason", stop},
                    {"usage", m.value("usage", Json::object())},
                    {"qx_subscription", true}};
      fm.request_id = "subscription:" + str_at(m, "session_id");
      return fm;
    }
  }
  // Reached when standard output ends without a result line, for example because the child exited
  // early.
  throw ChannelError("no_result", "Claude Code 没有返回结果");
}

AuthStatus auth_status(const fs::path& tool) {
  AuthStatus s;
  // Failures are logged at debug level and not passed on, so a tool that cannot be run or gives
  // unreadable output counts as not logged in.
  try {
    ScratchDir dir(fs::temp_directory_path() / "quibex-claude-auth");
    ChildResult r = run_child({tool.string(), "auth", "status", "--json"}, dir.path(), std::nullopt,
                              std::chrono::seconds(20), make_cancel_flag());
    // Blank output becomes an empty object, which leaves logged_in false without a parse error.
    Json j = trim(r.out).empty() ? Json::object() : parse_json(r.out);
    if (!j.is_object()) return s;
    s.logged_in = j.value("loggedIn", false);
    s.auth_method = str_at(j, "authMethod");
    s.subscription = str_at(j, "subscriptionType");
  } catch (const std::exception& e) {
    sub_log.debug("claude auth status failed: {}", e.what());
  }
  return s;
}

CliCheck verify_subscription(const std::string& search_path) {
  auto tool = find_cli("subscription", search_path);
  if (!tool) return {false, "找不到本机的 Claude Code", std::nullopt};
  const AuthStatus a = auth_status(*tool);
  if (!a.logged_in) return {false, "Claude Code 没有登录，请在终端运行 claude 并登录", std::nullopt};
  // Being logged in is not enough: another method is refused because, as the message says, calls
  // would be billed at API rates.
  if (a.auth_method != kSubscriptionAuth)
    return {false, "Claude Code 登录的不是 Claude 订阅账号，调用会按 API 计费", std::nullopt};
  static const std::map<std::string, std::string> plans = {
      {"pro", "Pro"}, {"max", "Max"}, {"team", "Team"}, {"enterprise", "Enterprise"}};
  // The plan only decorates the message: "max" adds "（Max）", while an unknown plan still passes
  // without a suffix.
  auto it = plans.find(a.subscription);
  return {true, "已登录 Claude 订阅" + (it == plans.end() ? std::string() : "（" + it->second + "）"), std::nullopt};
}

}  // namespace qx::ai
