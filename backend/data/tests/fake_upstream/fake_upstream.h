// The project's fake upstream: a small HTTP/1.1 server on 127.0.0.1 that plays
// scripted answers in place of the outside services, for tests that must run
// without the internet. It answers with a status, body and headers, gzip
// bodies, redirects, delays before the answer or between headers and body,
// closes the connection without an answer, resets it, or hangs; and it logs
// every request (method, path, query, headers, body, arrival time, connection)
// so tests can check batching, headers and spacing.
//
// Used in-process by tests (FakeUpstream) and standalone by the
// `fake-upstream --fixtures DIR --port N` program. All members are safe to
// call from any thread while the server runs.
//
// Fixture folder format (load_fixtures):
//   routes.json: a list of routes, each
//     {"method": "GET", "path": "/sina.hq/*", "query": "list=",
//      "signed_query": {"param": "sign", "digests": ["sha1", "md5"]},
//      "replies": [ reply, ... ]}      (or the reply's fields directly on the route)
//   "signed_query" (optional) makes the route answer only requests whose
//   query carries a valid signature: the query's other pairs sorted by key
//   and joined "k=v&k=v" (as sent), put through the digests in turn (each
//   giving lower-case hex), equal to the value of `param`. A route without it
//   declared earlier then answers the badly signed ones.
//   a reply: {"status": 200, "body": "text" | "body_file": "name",
//             "headers": {"Content-Type": "..."}, "gzip": false,
//             "delay_ms": 0, "body_delay_ms": 0,
//             "action": "respond" | "close" | "reset" | "hang",
//             "redirect": "http://..." (sets 302 and Location)}
//   Each immediate subfolder may hold a routes.json of its own (loaded after
//   the top one, subfolders by name).
//   body_file names are relative to the routes file's folder and sent byte for byte (GBK
//   answers are kept as GBK files). Every other file is served for GET at
//   "/<its path relative to the folder>".
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qx::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Action {
  Respond,             // send the answer
  CloseWithoutAnswer,  // read the request, then close the connection (the client sees an empty reply)
  Reset,               // read the request, then reset the connection (RST)
  Hang,                // read the request and never answer (until the client or the server goes)
};

// One piece of a streamed body and the pause before it.
struct Piece {
  std::string text;
  std::chrono::milliseconds delay{0};
};

// What a streamed reply does after its last piece: end the body, keep the
// connection open without another byte (until the client goes), or close the
// connection without ending the body (a cut transfer).
enum class StreamEnd { Finish, Hang, Cut };

struct Reply {
  int status = 200;
  std::string body;
  Headers headers;  // Content-Type defaults to "text/plain; charset=utf-8"
  bool gzip = false;  // send the body gzip-compressed with Content-Encoding: gzip
  std::chrono::milliseconds delay{0};       // before the first byte of the answer
  std::chrono::milliseconds body_delay{0};  // between the headers and the body
  Action action = Action::Respond;
  bool close_after = false;  // answer with Connection: close and close
  // When not empty, the body is streamed in chunked transfer coding, one
  // chunk per piece, each after its delay (body is then unused).
  std::vector<Piece> pieces;
  StreamEnd stream_end = StreamEnd::Finish;

  static Reply text(std::string body, int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply redirect(std::string location, int status = 302);
  static Reply close_without_answer();
  static Reply reset();
  static Reply hang();
  // A streamed answer (Content-Type text/event-stream unless headers say otherwise).
  static Reply stream(std::vector<Piece> pieces, StreamEnd end = StreamEnd::Finish);
};

// A query signature a route checks (see the fixture folder format above).
struct QuerySignature {
  std::string param;                 // the member carrying the signature
  std::vector<std::string> digests;  // "md5", "sha1", "sha256", applied in turn
};

struct Route {
  std::string method;          // "" matches any method
  std::string path;            // exact path; '*' stands for any run of characters
  std::string query_contains;  // "" matches any query
  std::vector<Reply> script;   // answered in turn; the last one repeats
  std::optional<QuerySignature> signed_query = std::nullopt;  // unset: no signature check
};

struct LoggedRequest {
  std::string method;
  std::string target;  // as sent (absolute form when the client used us as a proxy)
  std::string path;    // without the query, not decoded
  std::string query;   // raw text after '?'
  Headers headers;     // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::chrono::system_clock::time_point wall;
  std::size_t connection = 0;  // 1-based number of the accepted connection

  std::string header(std::string_view name) const;  // "" when absent
};

class FakeUpstream {
 public:
  // Listens on 127.0.0.1 (port 0: any free port) and serves at once.
  explicit FakeUpstream(std::uint16_t port = 0);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  // Adds a route; when several match, the one added last answers. Requests
  // that match nothing get 404 "no route".
  void add(Route route);
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, std::vector<Reply> script);
  // Loads a fixtures folder (format above).
  void load_fixtures(const std::filesystem::path& dir);

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view path_prefix) const;
  std::size_t connections() const { return connections_.load(); }
  // When the server noticed that the client closed the connection (1-based
  // number) while a reply waited, hung or streamed; nullopt when it has not.
  std::optional<std::chrono::steady_clock::time_point> peer_closed_at(std::size_t connection) const;
  void clear_log();
  // Called on the connection's thread for every request, after logging.
  void set_on_request(std::function<void(const LoggedRequest&)> hook);

  // Stops listening, closes every connection and joins the threads. Idempotent.
  void stop();

  // A loopback port with nothing listening (connecting to it is refused).
  static std::uint16_t closed_port();

 private:
  struct RouteState {
    Route route;
    std::size_t next = 0;
  };
  void accept_loop();
  void serve(int fd, std::size_t conn_no);
  Reply pick(const LoggedRequest& req);
  // Sleeps up to d; false when the server stops or the peer goes away first.
  bool pause(int fd, std::chrono::milliseconds d);
  // Sends a streamed reply's chunks; false when the connection is done with.
  bool send_pieces(int fd, const Reply& reply);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;

  mutable std::mutex mu_;  // everything below
  std::vector<RouteState> routes_;
  std::map<std::string, std::string> files_;  // path -> file content
  std::vector<LoggedRequest> log_;
  std::function<void(const LoggedRequest&)> hook_;
  std::set<int> open_fds_;
  std::map<int, std::size_t> fd_conn_;  // open socket -> connection number
  std::map<std::size_t, std::chrono::steady_clock::time_point> peer_closed_;
  std::vector<std::thread> workers_;
};

// Builds a gzip stream of the data (used by the server and by tests).
std::string gzip(std::string_view data);

// Whether the raw query carries the signature `sig` describes.
bool query_signed(std::string_view query, const QuerySignature& sig);

}  // namespace qx::fake
