// Test helper: a blocking WebSocket client for tests of the server and of the
// real backend (text frames only). Every wait has a time-out, so a test never
// hangs on a silent server.
// Not thread-safe: one test thread drives one WsClient.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/testing/hang_guard.h"

namespace qx::testing {

class WsClient {
 public:
  struct Message {
    std::string text;
  };
  // The server's close frame (code and reason), or 1006 with an empty reason
  // when the connection ended without one.
  struct Close {
    int code = 0;
    std::string reason;
  };
  using Event = std::variant<Message, Close>;

  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to 127.0.0.1:port and performs the upgrade for target (path and
  // query) with the extra request headers. Throws std::runtime_error when the
  // connection or the upgrade fails (the message names the HTTP status when
  // the server answered without upgrading).
  void connect(int port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               std::chrono::milliseconds timeout = kHangGuard);

  // Sends one text frame. Throws std::runtime_error when the connection is gone.
  void send(const std::string& text);

  // The next message or the close, waiting at most timeout; nullopt when
  // nothing arrived in time. After a close, every call returns that close.
  std::optional<Event> receive(std::chrono::milliseconds timeout = kHangGuard);

  // Sends a close frame and waits (bounded) for the server's answer. Harmless
  // when already closed.
  void close(std::uint16_t code = 1000, const std::string& reason = {});

  bool is_closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::testing
