/*
 * Runs one Messages-shaped request as a streamed chat-completions call and rebuilds the answer in
 * the Messages shape. stream() translates the parameters through compat_messages, posts the body,
 * and lets a line callback fold the data lines into text, tool slots, usage and finish reason; the
 * final message is built from these once the transfer ends. Transport failures pass through
 * fail_network and error statuses through http_text, and both surface as ChannelError. The state
 * of an answer lives in locals of the attempt, so the client itself holds only its options.
 */
#include "services/ai/util.h"
#include "services/ai/compat_client.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "data/http.h"
#include "services/ai/guard.h"
#include "services/ai/messages_client.h"

namespace qx::ai {
namespace {

std::string http_text(int status) {
  switch (status) {
    case 401: return "API Key 无效或已失效，请在设置 → AI 中更新";
    case 402: return "账户余额不足";
    case 403: return "这个 API Key 没有权限";
    case 404: return "模型不存在或接口地址不对，请在设置 → AI 中重新选择模型";
    case 429: return "请求太频繁或额度已用完，请稍后再试";
    default: return "请求失败（" + std::to_string(status) + "）";
  }
}
// Has to name the same statuses as the explicit cases of http_text. For these the fixed sentence
// stands alone; for others stream() appends the start of the response body, so a 500 shows its
// number and then the server's own words.
bool own_text(int s) { return s == 401 || s == 402 || s == 403 || s == 404 || s == 429; }

// Unknown values fall to end_turn together with "stop". stream() corrects that to tool_use when
// tool calls were collected.
std::string stop_of(const std::string& finish) {
  if (finish == "tool_calls" || finish == "function_call") return "tool_use";
  if (finish == "length") return "max_tokens";
  if (finish == "content_filter") return "refusal";
  return "end_turn";
}

// One tool call being put together from stream fragments; its position in the vector is the index
// the server gave. args stays raw text until the stream has ended, because a fragment alone is
// seldom readable JSON.
struct Slot {
  std::string id, name, args;
};

// A timeout while connecting counts as unreachable rather than slow, so it gets the connection
// message with its hint. A FetchError that is not a NetworkError takes that path too, since the
// cast yields null.
[[noreturn]] void fail_network(const data::FetchError& e, const CompatOptions& o) {
  const auto* ne = dynamic_cast<const data::NetworkError*>(&e);
  if (ne && ne->timeout() && ne->kind() != "ConnectTimeout")
    throw ChannelError("timeout", o.label + "响应超时，请稍后再试");
  const std::string hint = o.channel == "local" ? "本机模型服务没有启动（例如 Ollama 要先运行）" : "请检查网络和代理设置";
  throw ChannelError("connection", "无法连接" + o.label + "：" + hint);
}

}  // namespace

std::string compat_label(std::string_view channel) {
  if (channel == "deepseek") return "DeepSeek API";
  if (channel == "zhipu") return "智谱 API";
  return "本地模型";
}

std::string compat_key_name(std::string_view channel) {
  if (channel == "deepseek") return "deepseek_api_key";
  if (channel == "zhipu") return "zhipu_api_key";
  return {};
}

// Drops the whole opening line, so a language tag goes with the fence: "```json\n{}\n```" becomes
// "{}". The closing fence may be missing, and text without an opening fence is only trimmed.
std::string strip_fences(std::string_view text) {
  std::string t = trim(text);
  if (t.rfind("```", 0) != 0) return t;
  auto nl = t.find('\n');
  std::string rest = nl == std::string::npos ? std::string() : t.substr(nl + 1);
  std::string r = trim(rest);
  if (r.size() >= 3 && r.compare(r.size() - 3, 3, "```") == 0) r.erase(r.size() - 3);
  return trim(r);
}

// One input message can become several output messages, since every tool result needs a message of
// its own. Block types other than text, tool_use and tool_result are dropped.
Json compat_messages(const Json& params, bool structured) {
  Json out = Json::array();
  std::string sys = system_text(params.value("system", Json()));
  if (structured) {
    // params is const, so indexing cannot create a missing key: structured may be true only if
    // this whole path exists, which stream() checks beforehand.
    const Json schema = params["output_config"]["format"]["schema"];
    sys += "\n\n只输出一个 JSON 对象，不要输出其他文字或代码块标记。它必须符合下面的 JSON Schema：\n" + dump_json(schema);
  }
  if (!sys.empty()) out.push_back({{"role", "system"}, {"content", sys}});
  for (const auto& m : params.value("messages", Json::array())) {
    const std::string role = str_at(m, "role");
    const Json& content = m["content"];
    if (role == "assistant") {
      std::string text;
      Json calls = Json::array();
      if (content.is_string()) text = content.get<std::string>();
      else
        for (const auto& b : content) {
          const std::string t = str_at(b, "type");
          if (t == "text") text += str_at(b, "text");
          if (t == "tool_use") {
            const Json input = b.value("input", Json::object());
            // Chat completions carries arguments as JSON text, not as an object. A null or empty
            // input is sent as "{}", so the text always reads as an object in that case.
            calls.push_back({{"id", str_at(b, "id")},
                             {"type", "function"},
                             {"function", {{"name", str_at(b, "name")},
                                           {"arguments", input.empty() ? std::string("{}") : dump_json(input)}}}});
          }
        }
      // A turn made only of tool calls gets null content instead of an empty string.
      Json msg = {{"role", "assistant"}, {"content", text.empty() ? Json() : Json(text)}};
      if (!calls.empty()) msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
    } else if (content.is_string()) {
      out.push_back({{"role", "user"}, {"content", content}});
    } else {
      std::string text;
      for (const auto& b : content) {
        const std::string t = str_at(b, "type");
        // Results are pushed as they are met while text is held until after the loop. The tool
        // messages thus directly follow the assistant message that made the calls, as the protocol
        // demands, even if the text block came first.
        if (t == "tool_result")
          out.push_back({{"role", "tool"}, {"tool_call_id", str_at(b, "tool_use_id")},
                         {"content", content_text(b.value("content", Json()))}});
        else if (t == "text") text += (text.empty() ? "" : "\n") + str_at(b, "text");
      }
      if (!text.empty()) out.push_back({{"role", "user"}, {"content", text}});
    }
  }
  return out;
}

CompatClient::CompatClient(CompatOptions o) : o_(std::move(o)) {}

FinalMessage CompatClient::stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) {
  const bool structured = params.contains("output_config") && params["output_config"].contains("format") &&
                          params["output_config"]["format"].contains("schema");
  // Kept apart from structured: the retry gives up response_format, but the schema in the system
  // message and the fence stripping still apply.
  bool json_mode = structured;
  Json body;
  body["model"] = o_.model;
  body["messages"] = compat_messages(params, structured);
  body["max_tokens"] = params.value("max_tokens", 16000);
  body["stream"] = true;
  // Without this option a streamed answer carries no token counts.
  body["stream_options"] = {{"include_usage", true}};
  if (params.contains("tools") && !params["tools"].empty()) {
    Json tools = Json::array();
    for (const auto& t : params["tools"])
      tools.push_back({{"type", "function"},
                       {"function", {{"name", str_at(t, "name")},
                                     {"description", str_at(t, "description")},
                                     {"parameters", t.value("input_schema", Json{{"type", "object"}})}}}});
    body["tools"] = std::move(tools);
  }
  // A second pass happens only after a 400 that names response_format. The accumulators are
  // declared inside the loop, so nothing from the refused attempt leaks into the next.
  for (int attempt = 0;; ++attempt) {
    // body is shared by the attempts, so the field has to be removed explicitly on the retry.
    if (json_mode) body["response_format"] = {{"type", "json_object"}};
    else body.erase("response_format");
    std::string model, finish;
    Json usage = Json::object();
    std::string text;
    std::vector<Slot> slots;
    bool done = false;
    LineSplitter lines;
    // Takes one line of the event stream; blank lines and fields other than data are ignored, as
    // is everything after [DONE]. It captures the attempt's locals by reference and must not
    // outlive them.
    auto on_line = [&](std::string_view raw) {
      if (done) return;
      std::string l = trim(raw);
      if (l.rfind("data:", 0) != 0) return;
      std::string payload = trim(std::string_view(l).substr(5));
      if (payload == "[DONE]") {
        done = true;
        return;
      }
      Json c = parse_json(payload);
      if (!c.is_object()) return;
      // An error can arrive inside a stream that began with a success status, so it is checked per
      // chunk. It may be a plain string or an object; without a message the whole value is shown,
      // cut to 200.
      if (c.contains("error")) {
        const Json& e = c["error"];
        std::string m = e.is_string() ? e.get<std::string>() : str_at(e, "message");
        if (m.empty()) m = dump_json(e);
        throw ChannelError("upstream", o_.label + "返回错误：" + std::string(utf8_prefix(m, 200)));
      }
      if (auto m = str_at(c, "model"); !m.empty()) model = m;
      if (c.contains("usage") && c["usage"].is_object()) {
        const Json& u = c["usage"];
        usage = {{"input_tokens", u.value("prompt_tokens", 0)}, {"output_tokens", u.value("completion_tokens", 0)}};
      }
      for (const auto& ch : c.value("choices", Json::array())) {
        const Json delta = ch.value("delta", Json::object());
        if (auto t = str_at(delta, "content"); !t.empty()) {
          text += t;
          // Structured text is held back because fences can only be removed from the whole answer;
          // it goes out as a single event after the stream.
          if (!structured) on_event({"text", t, {}, {}, {}, {}});
        }
        for (const auto& tc : delta.value("tool_calls", Json::array())) {
          // Fragments of one call share an index. The id is replaced when present, while name and
          // arguments are concatenated: {"a": followed by 1} under index 0 gives {"a":1}.
          const std::size_t i = tc.value("index", 0);
          if (slots.size() <= i) slots.resize(i + 1);
          if (auto id = str_at(tc, "id"); !id.empty()) slots[i].id = id;
          const Json fn = tc.value("function", Json::object());
          slots[i].name += str_at(fn, "name");
          slots[i].args += str_at(fn, "arguments");
        }
        if (ch.contains("finish_reason") && ch["finish_reason"].is_string()) finish = ch["finish_reason"];
      }
    };
    data::RequestOptions ro;
    ro.headers = {{"content-type", "application/json"}};
    if (o_.key) ro.secret_headers = {{"authorization", "Bearer " + *o_.key}};
    ro.body = dump_json(body);
    ro.timeout = data::Timeouts(std::chrono::milliseconds(15'000), std::chrono::milliseconds(600'000));
    // Computed anew for each attempt, so a retry gets its full 600 seconds. The steady clock keeps
    // it unaffected by changes of the system time.
    ro.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600'000);
    data::Response r;
    try {
      r = post_lines(o_.group, o_.base_url + "/chat/completions", std::move(ro), cancel, lines, on_line);
    } catch (const data::FetchError& e) {
      fail_network(e, o_);
    }
    if (r.status >= 400) {
      const std::string head = r.body.substr(0, 300);
      if (r.status == 400 && json_mode && attempt == 0 && head.find("response_format") != std::string::npos) {
        json_mode = false;
        continue;
      }
      std::string msg = o_.label + "：" + http_text(r.status);
      if (!own_text(r.status)) msg += "。" + std::string(utf8_prefix(head, 120));
      throw ChannelError("http_" + std::to_string(r.status), msg);
    }
    // Ends a last line that arrived without its newline, so that its data still reaches on_line.
    if (!done) lines.feed("\n", on_line);
    // Final message.
    if (structured) text = strip_fences(text);
    Json content = Json::array();
    if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
    for (const auto& s : slots) {
      Json input = Json::object();
      // A call without arguments keeps the empty object; only text that is present and unreadable
      // raises ToolInputError.
      if (!s.args.empty()) {
        input = parse_json(s.args);
        if (input.is_discarded()) throw ToolInputError("tool arguments are not valid JSON");
      }
      // A missing id is made up, because the tool result of the next request refers to the call by
      // it.
      content.push_back({{"type", "tool_use"},
                         {"id", s.id.empty() ? "call_" + random_hex(12) : s.id},
                         {"name", s.name},
                         {"input", std::move(input)}});
    }
    if (structured && !text.empty()) on_event({"text", text, {}, {}, {}, {}});
    std::string stop = stop_of(finish.empty() ? "stop" : finish);
    // Collected calls outweigh a plain "stop" or a missing finish reason. max_tokens and refusal
    // are left as they are.
    if (stop == "end_turn" && !slots.empty()) stop = "tool_use";
    Json msg = {{"model", model.empty() ? o_.model : model},
                {"content", std::move(content)},
                {"stop_reason", stop},
                {"usage", usage},
                {"qx_unpriced", true}};
    return {std::move(msg), std::nullopt};
  }
}

// An answer without a data array gives an empty list, and entries without an id are skipped. Error
// statuses show only the fixed text, without the body that stream() may add.
std::vector<std::string> CompatClient::list_models() {
  data::RequestOptions ro;
  if (o_.key) ro.secret_headers = {{"authorization", "Bearer " + *o_.key}};
  ro.timeout = data::Timeouts(std::chrono::milliseconds(20'000));
  ro.follow_redirects = false;
  data::Response r;
  try {
    r = data::client(o_.group).send("GET", o_.base_url + "/models", ro);
  } catch (const data::FetchError& e) {
    fail_network(e, o_);
  }
  if (r.status >= 400) throw ChannelError("http_" + std::to_string(r.status), o_.label + "：" + http_text(r.status));
  std::vector<std::string> ids;
  Json j = parse_json(r.body);
  if (j.is_object() && j.contains("data") && j["data"].is_array())
    for (const auto& e : j["data"])
      if (auto id = str_at(e, "id"); !id.empty()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace qx::ai
