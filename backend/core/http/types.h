// Plain request, response and WebSocket types between the network server and
// the application. Nothing here depends on the server library, so routes,
// services and tests never include it.
// Values are plain data (copy them freely); WsConnection is thread-safe.
#pragma once
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {
class QxError;
}

namespace qx::http {

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct Request {
  std::string method;   // "GET", "POST", ... (upper case)
  std::string target;   // raw request target, e.g. "/api/v1/jobs?limit=5"
  std::string path;     // percent-decoded path without the query
  std::string query;    // raw query text after '?', not decoded
  Headers headers;      // lower-case names
  std::string body;
  std::string remote_addr;  // peer IP address, e.g. "127.0.0.1"

  // First header with this (case-insensitive) name, or empty.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Writes one chunk of a streamed body (server-sent events). Returns false when
// the client has gone away or the server is stopping; the producer should stop
// then. Blocks until the chunk is handed to the socket. An empty chunk writes
// nothing. Call it from one thread at a time, and only while the producer
// runs (the writer is dead once the producer has returned).
using ChunkWriter = std::function<bool(std::string_view chunk)>;

struct Response {
  int status = 200;
  Headers headers;  // e.g. {"content-type", "application/json"}
  std::string body;
  // When set, the body is streamed: headers are sent first (chunked transfer
  // encoding, `body` is ignored), then the producer runs on a worker thread and
  // writes chunks until it returns.
  std::function<void(const ChunkWriter&)> stream;
  // With a streamed body: when set, the server keeps a read pending on the
  // connection while the producer runs and sets the flag as soon as the
  // client closes or resets it. Such a connection is closed after the answer,
  // which its head announces (Connection: close).
  std::shared_ptr<std::atomic<bool>> client_gone;

  void set_header(std::string_view name, std::string value);  // replaces; the name is stored in lower case
  std::string_view header(std::string_view name) const;       // case-insensitive; empty when absent
};

// A JSON answer: the status and body given, content type application/json.
Response json_response(int status, std::string body);
// The error body {"error":{"code","message","detail"}} with the error's status.
Response error_response(const QxError& error);

// One open WebSocket connection. Thread-safe: send and close may be called from
// any thread and never block; sends are queued and written in the order of the
// calls. Holding a connection after the server is gone is harmless (calls do
// nothing).
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues one text frame. Ignored once the connection is closing or closed.
  virtual void send_text(std::string text) = 0;
  // Sends a close frame with this code and reason, then closes. Messages still
  // queued and not yet being written are dropped (a client too slow to read
  // them must not hold the close back). Only the first call counts.
  virtual void close(std::uint16_t code, std::string reason = {}) = 0;
  // False once close() was called or the connection ended.
  virtual bool is_open() const = 0;
  // Messages queued but not yet written (for slow-client policies).
  virtual std::size_t pending() const = 0;
};

// The application's side of WebSocket connections. Called on the I/O thread;
// handlers must not block (hand blocking work to a worker). on_open runs once
// the upgrade is accepted (it may close the connection at once); on_close runs
// exactly once per opened connection, when it has ended for any reason.
// Binary frames are not passed on.
struct WsHandler {
  std::function<void(const std::shared_ptr<WsConnection>&, const Request&)> on_open;
  std::function<void(const std::shared_ptr<WsConnection>&, std::string_view text)> on_message;
  std::function<void(const std::shared_ptr<WsConnection>&)> on_close;
};

}  // namespace qx::http
