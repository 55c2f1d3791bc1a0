// What the turn engine needs of a model channel: one streamed request with the
// request parameters (model, max_tokens, system, messages, tools, thinking,
// output_config, cache_control, fallbacks, and "betas", the beta names the
// Messages API sends as its header), events while it runs, then the final
// message in the Messages API's plain shape (model, content blocks,
// stop_reason, usage, optional stop_details; qx_unpriced / qx_subscription on
// the channels that are not priced).
//
// The failures a channel raises are the types below; anything else reaching
// the turn engine is a fault of the program. A client may be used by several
// turns at once (each stream call is independent) and is closed once.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace qx::ai {

// Set by another thread to abandon a request or a turn at once.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct StreamEvent {
  std::string type;   // "message_start" (usage), "text" (text), "qx_tool" (tool, stale, log)
  std::string text;
  Json usage;
  Json tool;
  Json stale;
  Json log;
};
using EventFn = std::function<void(const StreamEvent&)>;

struct FinalMessage {
  Json message;
  std::optional<std::string> request_id;
};

class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // Runs one request; throws the failures below (Cancelled when `cancel` is
  // set while it runs).
  virtual FinalMessage stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) = 0;
  virtual void close() {}
};

// The request was abandoned through its cancel flag.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// The Messages API answered with an error status (or an error event).
class ApiStatusError : public std::runtime_error {
 public:
  ApiStatusError(int status, std::string message, std::optional<std::string> request_id)
      : std::runtime_error(message), status(status), request_id(std::move(request_id)) {}
  int status;
  std::optional<std::string> request_id;
};

// The Messages API could not be reached, timed out or broke off its answer.
class ApiConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the subscription, compatible or command-line channels with
// its user-facing message; kind names its class (connection, timeout,
// http_<status>, upstream, no_result, cli_failed, result_error, ...).
class ChannelError : public std::runtime_error {
 public:
  ChannelError(std::string kind, std::string message) : std::runtime_error(message), kind(std::move(kind)) {}
  std::string kind;
};

// A tool call's input is not readable JSON (the turn engine may retry).
class ToolInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qx::ai
