// Our own client of the Anthropic Messages API: a streamed POST /v1/messages
// read event by event into the final message, and GET /v1/models for the key
// check. The key comes only from the caller (the secret store) and travels as
// a secret header; redirects are never followed. Two retries of transient
// failures (no connection, 429, 5xx) happen only before any event was passed
// on. Thread-safe: every call is independent.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/ai/client.h"

namespace qx::data {
struct RequestOptions;
struct Response;
}  // namespace qx::data

namespace qx::ai {

// Splits a byte stream into lines (LF, with a CR before it dropped); a line
// split across pieces, and a UTF-8 character split across them, stays whole.
class LineSplitter {
 public:
  template <class F>
  void feed(std::string_view piece, F&& on_line) {
    buf_.append(piece);
    std::size_t start = 0, nl;
    while ((nl = buf_.find('\n', start)) != std::string::npos) {
      std::string_view line(buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
      start = nl + 1;
    }
    buf_.erase(0, start);
  }
  // The unfinished last line (empty when the stream ended with a newline).
  std::string rest() const { return buf_; }

 private:
  std::string buf_;
};

// Sends `ro` as a POST to `url` through the HTTP client group `group`, its
// answer fed through `lines` to `on_line` as it arrives, and returns the
// response whatever its status. Raising `cancel` ends the transfer with
// Cancelled; an exception from `on_line` ends it and is rethrown as it was;
// any other transport failure is thrown as its data::FetchError, for the
// caller to retry or report. Redirects are never followed.
data::Response post_lines(const std::string& group, const std::string& url, data::RequestOptions ro, const CancelFlag& cancel,
                          LineSplitter& lines, const std::function<void(std::string_view)>& on_line);

struct MessagesOptions {
  std::string base_url;  // e.g. the endpoint "anthropic"
  std::string api_key;
  std::string group = "anthropic";  // HTTP client group (its proxy)
  std::chrono::milliseconds total{600'000};
  std::chrono::milliseconds connect{15'000};
  int retries = 2;
  std::chrono::milliseconds retry_pause{500};
};

class MessagesClient : public ModelClient {
 public:
  explicit MessagesClient(MessagesOptions o);
  FinalMessage stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) override;
  // GET /v1/models?limit=1; throws ApiStatusError or ApiConnectionError.
  void list_models_probe();

 private:
  MessagesOptions o_;
};

}  // namespace qx::ai
