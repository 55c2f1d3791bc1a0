// The backend's network server: HTTP/1.1 (keep-alive, size limits, streamed
// answers) and WebSocket on one port, one event loop on the thread that calls
// serve(), plain handlers on a pool of worker threads. The backend's entry
// builds one Server over the HTTP application; tests build small ones.
// Nothing here exposes the network library: requests and answers are the plain
// types of core/http/types.h.
//
// Thread-safety: request_stop, started, stop_requested, post and run_blocking
// may be called from any thread; bind and serve from one thread, once each, in
// that order.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/http/types.h"

namespace qx::http {

struct ServerOptions {
  std::size_t max_body_bytes = 8 << 20;   // larger request bodies are answered 413
  std::size_t max_header_bytes = 16 << 10;  // larger request heads are answered 431
  int worker_threads = 64;                // started on demand, kept once started
  // How long requests still running when the stop begins may take to finish.
  std::chrono::milliseconds graceful_stop{5000};
  // A keep-alive connection waiting this long for its next request is closed;
  // also the limit for receiving one request.
  std::chrono::seconds idle_timeout{60};
  // A write the client does not take within this time ends the connection.
  std::chrono::seconds write_timeout{60};
  std::size_t ws_max_message_bytes = 1 << 20;  // a larger incoming frame closes the connection (1009)
  // An idle WebSocket is pinged after half of this; no answer by the end closes it.
  std::chrono::seconds ws_idle_timeout{120};
};

class Server {
 public:
  // Runs on a worker thread. A thrown QxError becomes its error body; any
  // other exception, or a status outside 200..599, becomes 500 INTERNAL (logged).
  using Handler = std::function<Response(const Request&)>;

  // is_ws_path decides which upgrade requests become WebSocket connections;
  // other upgrade requests and plain requests to those paths go to handler.
  Server(ServerOptions options, Handler handler, WsHandler ws_handler,
         std::function<bool(const Request&)> is_ws_path);
  // Only once serve() has returned (or was never called). Waits for handlers
  // still running on worker threads (the backend ends its process without
  // destroying the server, so a stuck handler never blocks it).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket with address reuse and binds it without listening, so
  // that connections are refused until serve() listens. host is a numeric
  // address or "localhost". Returns the bound port (the one chosen when port
  // is 0). Throws std::runtime_error when the address is invalid or taken.
  int bind(const std::string& host, int port);

  // Runs the event loop on the calling thread until the server has stopped.
  // First runs start_hook on a worker thread (the loop already runs, so the hook
  // may post to it and wait); when it throws, logs the failure, never listens
  // and returns false. Otherwise listens, sets started(), and serves until
  // request_stop(), SIGTERM or SIGINT. Then it stops accepting, closes
  // WebSockets (1001) and idle keep-alive connections at once, gives requests
  // in flight at most graceful_stop, closes what is left, runs stop_hook on a
  // worker thread (a failure there is logged), and returns true.
  // A stop asked for while the start hook runs skips listening.
  // Throws std::logic_error when bind() was not called.
  bool serve(const std::function<void()>& start_hook, const std::function<void()>& stop_hook);

  // Asks the server to stop; returns at once. Safe from any thread, any time
  // (before serve() it makes serve() stop right after the start hook).
  void request_stop();
  bool started() const;         // true once listening (stays true)
  bool stop_requested() const;  // by request_stop() or a signal

  // Runs fn on the event-loop thread. Returns false (and drops fn) once a stop
  // was asked for. fn must not block; an exception from it is logged.
  bool post(std::function<void()> fn);
  // Runs fn on the worker pool (blocking work of loop-side code). An exception
  // from it is logged.
  void run_blocking(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::http
