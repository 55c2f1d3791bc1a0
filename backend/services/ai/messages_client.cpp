#include "services/ai/util.h"
#include "services/ai/messages_client.h"

#include <exception>
#include <thread>

#include "data/http.h"

namespace qx::ai {
namespace {

// The error message of an error body, else the start of the body.
std::string error_message(std::string_view body) {
  Json j = parse_json(body);
  if (j.is_object() && j.contains("error")) {
    std::string m = str_at(j["error"], "message");
    if (!m.empty()) return m;
  }
  return std::string(body.substr(0, 200));
}

int status_of_error_type(const std::string& type) {
  if (type == "overloaded_error") return 529;
  if (type == "rate_limit_error") return 429;
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "permission_error") return 403;
  if (type == "not_found_error") return 404;
  return 500;
}

bool transient(int status) { return status == 429 || status >= 500; }

// Reads the event stream of one answer into the final message.
class Assembler {
 public:
  Assembler(const EventFn& on_event) : on_event_(on_event) {}

  void line(std::string_view l) {
    if (l.empty()) {
      dispatch();
      return;
    }
    if (l.front() == ':') return;
    if (l.rfind("data:", 0) == 0) {
      std::string_view d = l.substr(5);
      if (!d.empty() && d.front() == ' ') d.remove_prefix(1);
      if (!data_.empty()) data_ += '\n';
      data_.append(d);
    }
  }
  void end(std::string_view rest) {
    if (!rest.empty()) line(rest);
    dispatch();
  }
  bool delivered() const { return delivered_; }
  bool stopped() const { return stopped_; }

  Json final_message() {
    Json m = message_.is_object() ? message_ : Json::object();
    Json content = Json::array();
    for (auto& b : blocks_)
      if (!b.is_null()) content.push_back(b);
    m["content"] = std::move(content);
    m["stop_reason"] = stop_reason_;
    if (!stop_details_.is_null()) m["stop_details"] = stop_details_;
    m["usage"] = usage_;
    return m;
  }

 private:
  void dispatch() {
    if (data_.empty()) return;
    std::string d = std::move(data_);
    data_.clear();
    Json ev = parse_json(d);
    if (!ev.is_object()) throw ApiConnectionError("unreadable event in the answer stream");
    const std::string type = str_at(ev, "type");
    if (type == "message_start") {
      message_ = ev.value("message", Json::object());
      usage_ = message_.value("usage", Json::object());
      message_.erase("content");
      delivered_ = true;
      on_event_({"message_start", {}, usage_, {}, {}, {}});
    } else if (type == "content_block_start") {
      const std::size_t i = ev.value("index", 0);
      if (blocks_.size() <= i) blocks_.resize(i + 1);
      if (partial_.size() <= i) partial_.resize(i + 1);
      blocks_[i] = ev.value("content_block", Json::object());
      if (str_at(blocks_[i], "type") == "tool_use") blocks_[i]["input"] = Json::object();
      const std::string t = str_at(blocks_[i], "text");
      if (str_at(blocks_[i], "type") == "text" && !t.empty()) text(t);
    } else if (type == "content_block_delta") {
      const std::size_t i = ev.value("index", 0);
      if (i >= blocks_.size()) throw ApiConnectionError("answer stream: delta of an unknown block");
      const Json delta = ev.value("delta", Json::object());
      const std::string dt = str_at(delta, "type");
      Json& b = blocks_[i];
      if (dt == "text_delta") {
        const std::string t = str_at(delta, "text");
        b["text"] = str_at(b, "text") + t;
        text(t);
      } else if (dt == "thinking_delta") {
        b["thinking"] = str_at(b, "thinking") + str_at(delta, "thinking");
      } else if (dt == "signature_delta") {
        b["signature"] = str_at(b, "signature") + str_at(delta, "signature");
      } else if (dt == "input_json_delta") {
        partial_[i] += str_at(delta, "partial_json");
      }
    } else if (type == "content_block_stop") {
      const std::size_t i = ev.value("index", 0);
      if (i < blocks_.size() && str_at(blocks_[i], "type") == "tool_use") {
        if (!partial_[i].empty()) {
          Json input = parse_json(partial_[i]);
          if (input.is_discarded()) throw ToolInputError("tool input is not valid JSON");
          blocks_[i]["input"] = std::move(input);
        }
      }
    } else if (type == "message_delta") {
      const Json delta = ev.value("delta", Json::object());
      if (delta.contains("stop_reason")) stop_reason_ = delta["stop_reason"];
      if (delta.contains("stop_details")) stop_details_ = delta["stop_details"];
      if (ev.contains("usage") && ev["usage"].is_object())
        for (const auto& [k, v] : ev["usage"].items()) usage_[k] = v;
    } else if (type == "message_stop") {
      stopped_ = true;
    } else if (type == "error") {
      const Json err = ev.value("error", Json::object());
      throw ApiStatusError(status_of_error_type(str_at(err, "type")), str_at(err, "message"), std::nullopt);
    }
  }

  void text(const std::string& t) {
    delivered_ = true;
    if (!t.empty()) on_event_({"text", t, {}, {}, {}, {}});
  }

  const EventFn& on_event_;
  std::string data_;
  Json message_ = Json::object();
  std::vector<Json> blocks_;
  std::vector<std::string> partial_;
  Json usage_ = Json::object();
  Json stop_reason_;
  Json stop_details_;
  bool delivered_ = false;
  bool stopped_ = false;
};

}  // namespace

data::Response post_lines(const std::string& group, const std::string& url, data::RequestOptions ro, const CancelFlag& cancel,
                          LineSplitter& lines, const std::function<void(std::string_view)>& on_line) {
  // The transfer only reports that the piece callback stopped it; what the
  // callback threw is kept here and is the failure the caller sees.
  std::exception_ptr failure;
  ro.cancel = cancel.get();
  ro.follow_redirects = false;
  ro.on_piece = [&](std::string_view piece) {
    try {
      lines.feed(piece, on_line);
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  try {
    return data::client(group).send("POST", url, ro);
  } catch (const data::FetchError& e) {
    if (failure) std::rethrow_exception(failure);
    if (e.kind() == "Cancelled") throw Cancelled();
    throw;
  }
}

MessagesClient::MessagesClient(MessagesOptions o) : o_(std::move(o)) {}

FinalMessage MessagesClient::stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) {
  Json body = params;
  std::string betas;
  if (body.contains("betas")) {
    for (const auto& b : body["betas"]) betas += (betas.empty() ? "" : ",") + b.get<std::string>();
    body.erase("betas");
  }
  body["stream"] = true;
  const std::string text = dump_json(body);
  const auto deadline = std::chrono::steady_clock::now() + o_.total;
  for (int attempt = 0;; ++attempt) {
    if (cancel && cancel->load()) throw Cancelled();
    Assembler as(on_event);
    LineSplitter lines;
    data::RequestOptions ro;
    ro.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"},
                  {"accept", "text/event-stream"}};
    if (!betas.empty()) ro.headers.emplace_back("anthropic-beta", betas);
    ro.secret_headers = {{"x-api-key", o_.api_key}};
    ro.body = text;
    ro.timeout = data::Timeouts(o_.connect, o_.total);
    ro.deadline = deadline;
    data::Response r;
    try {
      r = post_lines(o_.group, o_.base_url + "/v1/messages", std::move(ro), cancel, lines, [&](std::string_view l) { as.line(l); });
    } catch (const data::FetchError& e) {
      if (!as.delivered() && attempt < o_.retries) {
        std::this_thread::sleep_for(o_.retry_pause * (attempt + 1));
        continue;
      }
      throw ApiConnectionError(e.kind());
    }
    std::optional<std::string> request_id;
    if (auto id = r.header("request-id"); !id.empty()) request_id = std::string(id);
    if (r.status >= 400) {
      if (transient(r.status) && attempt < o_.retries) {
        std::this_thread::sleep_for(o_.retry_pause * (attempt + 1));
        continue;
      }
      throw ApiStatusError(r.status, error_message(r.body), request_id);
    }
    try {
      as.end(lines.rest());
    } catch (const ApiStatusError& e) {
      throw ApiStatusError(e.status, e.what(), request_id);
    }
    if (!as.stopped()) {
      if (!as.delivered() && attempt < o_.retries) continue;
      throw ApiConnectionError("the answer stream ended early");
    }
    return {as.final_message(), request_id};
  }
}

void MessagesClient::list_models_probe() {
  data::RequestOptions ro;
  ro.headers = {{"anthropic-version", "2023-06-01"}};
  ro.secret_headers = {{"x-api-key", o_.api_key}};
  ro.params = {{"limit", "1"}};
  ro.timeout = data::Timeouts(o_.connect, std::chrono::milliseconds(20'000));
  ro.follow_redirects = false;
  data::Response r;
  try {
    r = data::client(o_.group).send("GET", o_.base_url + "/v1/models", ro);
  } catch (const data::FetchError& e) {
    throw ApiConnectionError(e.kind());
  }
  if (r.status >= 400) throw ApiStatusError(r.status, error_message(r.body), std::nullopt);
}

}  // namespace qx::ai
