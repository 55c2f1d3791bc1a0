// The only translation unit of the backend that includes the network library:
// it compiles slowly, so everything of it stays here behind core/http/server.h.
#include "core/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "core/base/base64.h"
#include "core/base/errors.h"
#include "core/base/log.h"

namespace qx::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// A close asked for by the application waits this long for the client's close
// frame; a close at server stop much less, since the desktop shell kills the
// backend soon after asking it to stop.
constexpr auto kAppCloseTimeout = 5000ms;
constexpr auto kStopCloseTimeout = 250ms;
// After refusing a request, its unread body is drained for a while so that the
// client reads the refusal instead of a connection reset.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 64 << 20;

const log::Logger& lg() {
  static const log::Logger logger("quibex.http");
  return logger;
}

void log_failure(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    lg().exception(what, ex);
  } catch (...) {
    lg().error("{}: unknown failure", what);
  }
}

bool iequals_server(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences are decoded; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// A header the application set that would break the answer's framing.
bool unsafe_header(std::string_view name, std::string_view value) {
  return name.empty() || name.find_first_of(" \t\r\n:") != std::string_view::npos ||
         value.find_first_of("\r\n") != std::string_view::npos;
}

// The Date header's value, formatted once per second (loop thread only).
const std::string& http_date() {
  static std::time_t cached_at = 0;
  static std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    cached_at = now;
  }
  return text;
}

// ---------------------------------------------------------------------------
// Worker pool: threads start on demand up to the limit and then stay. Each
// task is a plain function; a queue under one lock keeps the hand-off cheap.
class WorkerPool {
 public:
  explicit WorkerPool(int max_threads) : max_(static_cast<std::size_t>(std::max(1, max_threads))) {}
  ~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(m_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(std::function<void()> task) {
    bool wake = false;
    {
      std::lock_guard lk(m_);
      if (stopping_) return;
      queue_.push_back(std::move(task));
      if (queue_.size() > idle_ && threads_.size() < max_) {
        int n = static_cast<int>(threads_.size()) + 1;
        threads_.emplace_back([this, n] { run(n); });
      } else {
        wake = idle_ > 0;
      }
    }
    if (wake) cv_.notify_one();
  }

 private:
  void run(int n) {
    log::set_thread_name(fmt::format("worker-{}", n));
    std::unique_lock lk(m_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        task();
      } catch (...) {
        log_failure("worker task failed", std::current_exception());
      }
      task = nullptr;  // its captures die outside the lock
      lk.lock();
    }
  }

  const std::size_t max_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Posting from outside the server (WebSocket sends, Server::post) goes through
// this gate, which the server closes before its event loop is destroyed, so a
// connection the application still holds can never touch a dead loop.
struct LoopGate {
  std::mutex m;
  net::io_context* ioc = nullptr;

  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(m);
    if (!ioc) return false;
    net::post(*ioc, std::forward<F>(f));
    return true;
  }
  void close() {
    std::lock_guard lk(m);
    ioc = nullptr;
  }
};

// An open connection as the stop sequence sees it. Loop thread only.
struct Conn {
  virtual ~Conn() = default;
  virtual void on_stop() = 0;      // the stop has begun
  virtual void force_close() = 0;  // the grace time is over
};

using WsStream = websocket::stream<beast::tcp_stream>;

class WsConnImpl final : public WsConnection, public std::enable_shared_from_this<WsConnImpl> {
 public:
  explicit WsConnImpl(std::shared_ptr<LoopGate> gate) : gate_(std::move(gate)) {}

  void send_text(std::string text) override {
    bool post_drain = false;
    {
      std::lock_guard lk(m_);
      if (closing_ || ended_) return;
      queue_.push_back(std::move(text));
      if (!writing_ && !drain_posted_) drain_posted_ = post_drain = true;
    }
    if (post_drain) gate_->post([self = shared_from_this()] { self->drain(); });
  }

  void close(std::uint16_t code, std::string reason) override {
    {
      std::lock_guard lk(m_);
      if (closing_ || ended_) return;
      closing_ = true;
      queue_.clear();
    }
    gate_->post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->start_close(code, std::move(reason), kAppCloseTimeout);
    });
  }

  bool is_open() const override {
    std::lock_guard lk(m_);
    return !closing_ && !ended_;
  }

  std::size_t pending() const override {
    std::lock_guard lk(m_);
    return queue_.size() + (writing_ ? 1 : 0);
  }

  // --- loop thread only below ---
  void attach(std::shared_ptr<WsStream> ws, std::shared_ptr<net::steady_timer> teardown) {
    ws_ = std::move(ws);
    ws_->text(true);
    teardown_ = std::move(teardown);
  }

  // The session has ended: nothing more is written; the stream is released
  // once the last operation on it has completed.
  void detach() {
    {
      std::lock_guard lk(m_);
      ended_ = true;
      queue_.clear();
    }
    ws_.reset();
    if (teardown_) {
      teardown_->cancel();
      teardown_.reset();
    }
  }

  void start_close(std::uint16_t code, std::string reason, std::chrono::milliseconds teardown_after) {
    if (!ws_) return;
    {
      std::lock_guard lk(m_);
      closing_ = true;
      queue_.clear();
    }
    auto deadline = std::chrono::steady_clock::now() + teardown_after;
    if (!teardown_at_ || deadline < *teardown_at_) {
      teardown_at_ = deadline;
      teardown_->expires_at(deadline);
      teardown_->async_wait([self = shared_from_this(), t = teardown_](beast::error_code ec) {
        if (!ec) self->force_close();
      });
    }
    if (close_started_) return;
    close_started_ = true;
    if (reason.size() > 123) reason.resize(123);  // the limit of a close frame
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [self = shared_from_this(), ws = ws_](beast::error_code) {});
  }

  void force_close() {
    if (ws_) beast::get_lowest_layer(*ws_).close();
  }

 private:
  void drain() {
    {
      std::lock_guard lk(m_);
      drain_posted_ = false;
      if (writing_ || queue_.empty()) return;
      if (!ws_) {
        queue_.clear();
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    write_current();
  }

  void write_current() {
    ws_->async_write(net::buffer(current_), [self = shared_from_this(), ws = ws_](beast::error_code ec, std::size_t) {
      self->on_written(ec);
    });
  }

  void on_written(beast::error_code ec) {
    {
      std::lock_guard lk(m_);
      writing_ = false;
      if (ec || !ws_ || closing_ || queue_.empty()) {
        if (ec) queue_.clear();
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    write_current();
  }

  std::shared_ptr<LoopGate> gate_;
  mutable std::mutex m_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool drain_posted_ = false;
  bool closing_ = false;
  bool ended_ = false;
  // loop thread only
  std::shared_ptr<WsStream> ws_;
  std::shared_ptr<net::steady_timer> teardown_;
  std::optional<std::chrono::steady_clock::time_point> teardown_at_;
  bool close_started_ = false;
  std::string current_;
};

// Shared by one streamed answer's chunk writer and the event loop.
struct StreamState {
  std::mutex one_writer;
  std::atomic<bool> gone{false};
};

// The pending read of a streamed answer's connection (see watch_client).
struct ClientWatch {
  explicit ClientWatch(net::io_context& ioc) : done(ioc, net::steady_timer::time_point::max()) {}
  net::steady_timer done;  // cancelled when the read has ended
  bool finished = false;
};

struct ChunkOp {
  std::string data;
  bool done = false;  // guarded by Impl::chunk_m
  bool ok = false;
};

}  // namespace

// ---------------------------------------------------------------------------
struct Server::Impl {
  enum class Phase { idle, starting, serving, stopping, done };

  Impl(ServerOptions o, Handler h, WsHandler w, std::function<bool(const Request&)> is_ws)
      : opts(o), handler(std::move(h)), ws_handler(std::move(w)), is_ws_path(std::move(is_ws)),
        gate(std::make_shared<LoopGate>()), pool(o.worker_threads) {
    gate->ioc = &ioc;
  }

  ServerOptions opts;
  Handler handler;
  WsHandler ws_handler;
  std::function<bool(const Request&)> is_ws_path;

  std::atomic<bool> started{false};
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> finished{false};
  bool serve_called = false;
  bool result = false;

  // Chunk writers on worker threads wait here for their write to complete.
  std::mutex chunk_m;
  std::condition_variable chunk_cv;
  bool loop_done = false;

  // Loop thread only.
  Phase phase = Phase::idle;
  std::unordered_set<Conn*> conns;
  int busy_requests = 0;
  int ws_sessions = 0;

  std::shared_ptr<LoopGate> gate;
  net::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::signal_set> signals;
  std::optional<net::steady_timer> stop_wake;
  // Declared last: destroyed (threads joined) before the loop goes away.
  WorkerPool pool;

  // ---- worker hand-off ----------------------------------------------------
  // Runs fn on the pool and resumes the awaiting coroutine on the loop with
  // its value. fn must not throw.
  template <class Fn>
  auto on_worker(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    return net::async_initiate<decltype(net::use_awaitable), void(R)>(
        [this](auto handler, Fn fn) {
          using H = decltype(handler);
          auto h = std::make_shared<H>(std::move(handler));
          pool.submit([h, fn = std::move(fn)]() mutable {
            R value = fn();
            auto ex = net::get_associated_executor(*h);
            net::post(ex, [h, value = std::move(value)]() mutable {
              H handler = std::move(*h);
              handler(std::move(value));
            });
          });
        },
        net::use_awaitable, std::move(fn));
  }

  Response call_handler(const Request& req) {
    try {
      return handler(req);
    } catch (const QxError& e) {
      return error_response(e);
    } catch (const std::exception& e) {
      lg().exception(fmt::format("unhandled failure in {} {}", req.method, req.path), e);
    } catch (...) {
      lg().error("unhandled failure in {} {}", req.method, req.path);
    }
    return error_response(internal_error());
  }

  // ---- connections --------------------------------------------------------
  struct HttpConn final : Conn {
    Impl& impl;
    beast::tcp_stream stream;
    bool registered = true;
    bool busy = false;

    HttpConn(Impl& i, tcp::socket s) : impl(i), stream(std::move(s)) { impl.conns.insert(this); }
    ~HttpConn() override {
      set_busy(false);
      unregister();
    }
    void unregister() {
      if (registered) impl.conns.erase(this);
      registered = false;
    }
    void set_busy(bool b) {
      if (b == busy) return;
      busy = b;
      impl.busy_requests += b ? 1 : -1;
    }
    void on_stop() override {
      if (!busy) force_close();
    }
    void force_close() override {
      beast::error_code ec;
      stream.socket().close(ec);
    }
  };

  struct WsReg final : Conn {
    Impl& impl;
    std::shared_ptr<WsConnImpl> conn;
    WsReg(Impl& i, std::shared_ptr<WsConnImpl> c) : impl(i), conn(std::move(c)) {
      impl.conns.insert(this);
      ++impl.ws_sessions;
    }
    ~WsReg() override {
      conn->detach();
      impl.conns.erase(this);
      --impl.ws_sessions;
    }
    void on_stop() override {
      conn->start_close(static_cast<std::uint16_t>(websocket::close_code::going_away), {}, kStopCloseTimeout);
    }
    void force_close() override { conn->force_close(); }
  };

  static std::optional<std::pair<int, const char*>> refusal_for(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return std::pair{431, "请求头过大"};
    if (ec == bhttp::error::body_limit) return std::pair{413, "请求体过大"};
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      return std::pair{400, "请求格式错误"};
    }
    return std::nullopt;  // timeouts, resets, aborts: just close
  }

  // Fills the parts of a request beyond the network message; false when the
  // target is not a path.
  static bool split_target(std::string_view target, Request& out) {
    std::string_view t = target;
    if (t.starts_with("http://") || t.starts_with("https://")) {
      auto authority = t.find("//") + 2;
      auto slash = t.find_first_of("/?", authority);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (t.starts_with('?')) {
        out.path = "/";
        out.query = std::string(t.substr(1));
        return true;
      }
    }
    if (t == "*") {
      out.path = "*";
      return true;
    }
    if (!t.starts_with('/')) return false;
    auto q = t.find('?');
    auto raw_path = t.substr(0, q);
    if (q != std::string_view::npos) out.query = std::string(t.substr(q + 1));
    auto hash = raw_path.find('#');
    if (hash != std::string_view::npos) raw_path = raw_path.substr(0, hash);
    out.path = percent_decode(raw_path);
    return true;
  }

  net::awaitable<void> linger(HttpConn& conn) {
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.expires_after(kLingerTime);
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [rec, n] = co_await conn.stream.async_read_some(net::buffer(sink), kAwait);
      if (rec) break;
      total += n;
    }
  }

  // A WebSocket handshake the protocol asks to refuse (RFC 6455 4.2.1-4.2.2):
  // a version other than 13 (426, naming the version spoken here) or a key
  // that is not 16 bytes in Base64 (400).
  struct HandshakeRefusal {
    int status;
    const char* message;
  };
  static std::optional<HandshakeRefusal> handshake_refusal(const bhttp::request<bhttp::string_body>& msg) {
    if (msg[bhttp::field::sec_websocket_version] != "13") return HandshakeRefusal{426, "只支持 WebSocket 协议版本 13"};
    const auto key = base64_decode(msg[bhttp::field::sec_websocket_key]);
    if (!key || key->size() != 16) return HandshakeRefusal{400, "WebSocket 握手的密钥无效"};
    return std::nullopt;
  }

  net::awaitable<void> refuse(HttpConn& conn, int status, const char* message,
                              std::optional<std::pair<bhttp::field, std::string_view>> header = std::nullopt) {
    auto body = error_response(QxError("BAD_REQUEST", status, message));
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "application/json");
    if (header) res.set(header->first, header->second);
    res.keep_alive(false);
    res.body() = std::move(body.body);
    res.prepare_payload();
    conn.stream.expires_after(opts.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(conn.stream, res, kAwait);
    if (!ec) co_await linger(conn);
  }

  template <class Fields>
  static void copy_headers(const Response& res, Fields& out) {
    out.set(bhttp::field::date, http_date());
    for (const auto& [name, value] : res.headers) {
      if (unsafe_header(name, value)) {
        lg().warning("dropped a malformed response header: {}", name);
        continue;
      }
      if (iequals_server(name, "content-length") || iequals_server(name, "transfer-encoding") || iequals_server(name, "connection")) continue;
      if (iequals_server(name, "date")) {
        out.set(bhttp::field::date, value);
      } else {
        out.insert(name, value);
      }
    }
  }

  net::awaitable<bool> write_plain(HttpConn& conn, Response& res, unsigned version, bool keep_alive, bool head) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    copy_headers(res, out);
    out.keep_alive(keep_alive);
    bool no_body = res.status == 204 || res.status == 304;
    if (no_body) {
      // nothing: these answers never carry a body nor its length
    } else if (head) {
      out.content_length(res.body.size());
    } else {
      out.body() = std::move(res.body);
      out.prepare_payload();
    }
    conn.stream.expires_after(opts.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(conn.stream, out, kAwait);
    co_return !ec;
  }

  // Runs on a worker: hands one chunk to the loop and waits until it is written.
  bool write_chunk(const std::shared_ptr<StreamState>& state, beast::tcp_stream* stream, std::string_view chunk) {
    if (chunk.empty()) return !state->gone;
    std::lock_guard one(state->one_writer);
    if (state->gone) return false;
    auto op = std::make_shared<ChunkOp>();
    op->data.assign(chunk);
    bool posted = gate->post([this, stream, op] {
      stream->expires_after(opts.write_timeout);
      net::async_write(*stream, bhttp::make_chunk(net::buffer(op->data)), [this, op](beast::error_code ec, std::size_t) {
        {
          std::lock_guard lk(chunk_m);
          op->done = true;
          op->ok = !ec;
        }
        chunk_cv.notify_all();
      });
    });
    bool ok = false;
    if (posted) {
      std::unique_lock lk(chunk_m);
      chunk_cv.wait(lk, [&] { return op->done || loop_done; });
      ok = op->done && op->ok;
    }
    if (!ok) state->gone = true;
    return ok;
  }

  net::awaitable<bool> write_streamed(HttpConn& conn, Response& res, unsigned version, bool keep_alive, bool head) {
    bhttp::response<bhttp::empty_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    copy_headers(res, out);
    out.keep_alive(keep_alive);
    out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    conn.stream.expires_after(opts.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(conn.stream, sr, kAwait);
    if (ec) co_return false;
    if (head) co_return true;

    auto state = std::make_shared<StreamState>();
    ChunkWriter writer = [this, state, stream = &conn.stream](std::string_view chunk) {
      return write_chunk(state, stream, chunk);
    };
    // A client that goes away is otherwise noticed only by the next failed
    // chunk write; a read kept pending tells the producer at once.
    std::shared_ptr<ClientWatch> watch;
    if (res.client_gone) {
      watch = std::make_shared<ClientWatch>(ioc);
      spawn(watch_client(conn.stream.socket(), watch, res.client_gone), "client watch failed");
    }
    co_await on_worker([&res, &writer] {
      try {
        res.stream(writer);
      } catch (...) {
        log_failure("streamed answer failed", std::current_exception());
      }
      return std::monostate{};
    });
    if (watch) {
      // The pending read must end before the connection goes.
      beast::error_code ignored;
      conn.stream.socket().cancel(ignored);
      if (!watch->finished) co_await watch->done.async_wait(kAwait);
    }
    if (state->gone) co_return false;
    conn.stream.expires_after(opts.write_timeout);
    auto [ec2, n2] = co_await net::async_write(conn.stream, bhttp::make_chunk_last(), kAwait);
    // Bytes the watch read are gone: a watched connection is not reused.
    co_return !ec2 && !watch;
  }

  // Reads (and drops) whatever the client sends until the connection ends or
  // the read is cancelled; an end or reset sets `gone`.
  net::awaitable<void> watch_client(tcp::socket& socket, std::shared_ptr<ClientWatch> watch,
                                    std::shared_ptr<std::atomic<bool>> gone) {
    std::array<char, 256> buf;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kAwait);
      if (ec) {
        if (ec != net::error::operation_aborted) gone->store(true);
        break;
      }
    }
    watch->finished = true;
    watch->done.cancel();
  }

  net::awaitable<void> http_session(tcp::socket socket) {
    beast::error_code ec0;
    auto remote = socket.remote_endpoint(ec0);
    std::string remote_addr = ec0 ? std::string() : remote.address().to_string();
    HttpConn conn(*this, std::move(socket));
    beast::flat_buffer buf;
    for (;;) {
      if (phase != Phase::serving) co_return;  // stopping: no further request on this connection
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
      parser.body_limit(static_cast<std::uint64_t>(opts.max_body_bytes));
      conn.stream.expires_after(opts.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(conn.stream, buf, parser, kAwait);
      if (ec) {
        if (auto refusal = refusal_for(ec)) co_await refuse(conn, refusal->first, refusal->second);
        co_return;
      }
      conn.set_busy(true);
      auto& msg = parser.get();
      if (!parser.is_done()) {
        if (msg.version() >= 11 && iequals_server(msg[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await net::async_write(conn.stream, net::buffer(kContinue), kAwait);
          if (wec) co_return;
        }
        auto [rec, rn] = co_await bhttp::async_read(conn.stream, buf, parser, kAwait);
        if (rec) {
          if (auto refusal = refusal_for(rec)) co_await refuse(conn, refusal->first, refusal->second);
          co_return;
        }
      }

      Request request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      if (!split_target(request.target, request)) {
        co_await refuse(conn, 400, "请求格式错误");
        co_return;
      }
      request.headers.reserve(std::distance(msg.begin(), msg.end()));
      for (const auto& f : msg) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        request.headers.emplace_back(std::move(name), std::string(f.value()));
      }
      request.remote_addr = remote_addr;
      const bool head = msg.method() == bhttp::verb::head;
      const unsigned version = msg.version();
      bool keep_alive = msg.keep_alive();

      if (websocket::is_upgrade(msg) && is_ws_path && is_ws_path(request)) {
        if (const auto refusal = handshake_refusal(msg)) {
          // Either way the client learns the version spoken here.
          co_await refuse(conn, refusal->status, refusal->message,
                          std::pair{bhttp::field::sec_websocket_version, std::string_view("13")});
          co_return;
        }
        conn.unregister();
        conn.set_busy(false);
        co_await ws_session(std::move(conn.stream), parser.release(), std::move(request));
        co_return;
      }
      request.body = std::move(msg.body());

      Response res = co_await on_worker([this, &request] { return call_handler(request); });
      if (res.status < 200 || res.status > 599) {
        lg().error("handler answered {} {} with status {}", request.method, request.path, res.status);
        res = error_response(internal_error());
      }
      // A watched stream's connection is closed after it (the watch may have
      // read bytes of a next request): its head says so, or a keep-alive
      // client would send its next request into a closing connection.
      keep_alive = keep_alive && phase == Phase::serving && !iequals_server(res.header("connection"), "close") &&
                   !(res.stream && res.client_gone);
      bool ok = res.stream ? co_await write_streamed(conn, res, version, keep_alive, head)
                           : co_await write_plain(conn, res, version, keep_alive, head);
      conn.set_busy(false);
      if (!ok) co_return;
      if (!keep_alive) {
        beast::error_code ec2;
        conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec2);
        co_return;
      }
    }
  }

  net::awaitable<void> ws_session(beast::tcp_stream stream, bhttp::request<bhttp::string_body> req, Request request) {
    auto ws = std::make_shared<WsStream>(std::move(stream));
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(kAppCloseTimeout);
    timeouts.idle_timeout = opts.ws_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
    ws->read_message_max(opts.ws_max_message_bytes);
    // Each message in one frame: cut into frames of the 4 KB write buffer, a
    // 75 KB quotes message cost every client some twenty sends and wake-ups.
    ws->auto_fragment(false);
    auto [aec] = co_await ws->async_accept(req, kAwait);
    if (aec) co_return;

    auto conn = std::make_shared<WsConnImpl>(gate);
    conn->attach(ws, std::make_shared<net::steady_timer>(ioc));
    WsReg reg(*this, conn);
    if (phase != Phase::serving) reg.on_stop();
    if (ws_handler.on_open) {
      try {
        ws_handler.on_open(conn, request);
      } catch (...) {
        log_failure("websocket open handler failed", std::current_exception());
        conn->close(static_cast<std::uint16_t>(websocket::close_code::internal_error), {});
      }
    }
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await ws->async_read(buf, kAwait);
      if (rec) break;
      if (ws->got_text() && ws_handler.on_message) {
        auto data = buf.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        try {
          ws_handler.on_message(conn, text);
        } catch (...) {
          log_failure("websocket message handler failed", std::current_exception());
        }
      }
      buf.consume(buf.size());
    }
    beast::get_lowest_layer(*ws).close();
    conn->detach();
    if (ws_handler.on_close) {
      try {
        ws_handler.on_close(conn);
      } catch (...) {
        log_failure("websocket close handler failed", std::current_exception());
      }
    }
  }

  // ---- lifecycle -------------------------------------------------------------
  template <class Coroutine>
  void spawn(Coroutine&& c, const char* what) {
    net::co_spawn(ioc, std::forward<Coroutine>(c), [what](std::exception_ptr e) { log_failure(what, e); });
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAwait);
      if (ec) {
        if (ec == net::error::operation_aborted || phase != Phase::serving) co_return;
        lg().warning("accept failed: {}", ec.message());
        net::steady_timer pause(ioc, 50ms);  // e.g. out of descriptors: do not spin
        co_await pause.async_wait(kAwait);
        continue;
      }
      if (phase != Phase::serving) co_return;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      spawn(http_session(std::move(socket)), "connection failed");
    }
  }

  void begin_stop() {
    if (stop_wake) stop_wake->cancel();
  }

  void finish(bool ok) {
    result = ok;
    phase = Phase::done;
    finished = true;
    {
      std::lock_guard lk(chunk_m);
      loop_done = true;
    }
    chunk_cv.notify_all();
    if (signals) signals->cancel();
    ioc.stop();
  }

  net::awaitable<void> lifecycle(const std::function<void()>& start_hook, const std::function<void()>& stop_hook) {
    phase = Phase::starting;
    bool ok = co_await on_worker([&start_hook] {
      try {
        if (start_hook) start_hook();
        return true;
      } catch (...) {
        log_failure("start hook failed", std::current_exception());
        return false;
      }
    });
    if (!ok) {
      finish(false);
      co_return;
    }

    bool listening = false;
    bool listen_failed = false;
    if (!stop_flag) {
      try {
        acceptor->listen(net::socket_base::max_listen_connections);
        listening = true;
      } catch (const std::exception& e) {
        lg().exception("cannot listen", e);
        listen_failed = true;
      }
    }
    if (listening) {
      phase = Phase::serving;
      started = true;
      spawn(accept_loop(), "accept loop failed");
      stop_wake.emplace(ioc, net::steady_timer::time_point::max());
      while (!stop_flag) co_await stop_wake->async_wait(kAwait);
    }

    // Stop: no new connections; WebSockets and idle keep-alive connections
    // close now; requests in flight get the grace time.
    phase = Phase::stopping;
    beast::error_code ec;
    acceptor->close(ec);
    std::vector<Conn*> open(conns.begin(), conns.end());
    for (Conn* c : open) c->on_stop();
    auto deadline = std::chrono::steady_clock::now() + opts.graceful_stop;
    net::steady_timer poll(ioc);
    while ((busy_requests > 0 || ws_sessions > 0) && std::chrono::steady_clock::now() < deadline) {
      poll.expires_after(10ms);
      co_await poll.async_wait(kAwait);
    }
    if (busy_requests > 0) lg().warning("{} request(s) still running after the graceful stop time", busy_requests);
    open.assign(conns.begin(), conns.end());
    for (Conn* c : open) c->force_close();

    co_await on_worker([&stop_hook] {
      try {
        if (stop_hook) stop_hook();
      } catch (...) {
        log_failure("stop hook failed", std::current_exception());
      }
      return std::monostate{};
    });
    finish(!listen_failed);
  }
};

// ---------------------------------------------------------------------------
Server::Server(ServerOptions options, Handler handler, WsHandler ws_handler,
               std::function<bool(const Request&)> is_ws_path)
    : impl_(std::make_unique<Impl>(options, std::move(handler), std::move(ws_handler), std::move(is_ws_path))) {}

Server::~Server() {
  impl_->gate->close();
  {
    std::lock_guard lk(impl_->chunk_m);
    impl_->loop_done = true;
  }
  impl_->chunk_cv.notify_all();
  impl_.reset();
}

int Server::bind(const std::string& host, int port) {
  auto& s = *impl_;
  beast::error_code ec;
  auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) throw std::runtime_error("invalid listen address: " + host);
  if (port < 0 || port > 65535) throw std::runtime_error("invalid port: " + std::to_string(port));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  tcp::acceptor acceptor(s.ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot bind {}:{}: {}", host, port, ec.message()));
  int bound = acceptor.local_endpoint(ec).port();
  if (ec) throw std::runtime_error("cannot read the bound port: " + ec.message());
  s.acceptor.emplace(std::move(acceptor));
  return bound;
}

bool Server::serve(const std::function<void()>& start_hook, const std::function<void()>& stop_hook) {
  auto& s = *impl_;
  if (!s.acceptor) throw std::logic_error("Server::serve called before bind");
  if (s.serve_called) throw std::logic_error("Server::serve called twice");
  s.serve_called = true;

  s.signals.emplace(s.ioc, SIGINT, SIGTERM);
  s.signals->async_wait([this](beast::error_code ec, int signal) {
    if (ec) return;
    lg().info("received signal {}, stopping", signal);
    request_stop();
  });
  auto work = net::make_work_guard(s.ioc);
  net::co_spawn(s.ioc, s.lifecycle(start_hook, stop_hook), [&s](std::exception_ptr e) {
    if (!e) return;
    log_failure("server lifecycle failed", e);
    if (s.phase != Impl::Phase::done) s.finish(false);  // never leave the loop running without an owner
  });
  s.ioc.run();
  s.finished = true;
  return s.result;
}

void Server::request_stop() {
  auto* s = impl_.get();
  if (s->stop_flag.exchange(true)) return;
  s->gate->post([s] { s->begin_stop(); });
}

bool Server::started() const { return impl_->started; }
bool Server::stop_requested() const { return impl_->stop_flag; }

bool Server::post(std::function<void()> fn) {
  if (impl_->stop_flag || impl_->finished) return false;
  return impl_->gate->post([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log_failure("posted task failed", std::current_exception());
    }
  });
}

void Server::run_blocking(std::function<void()> fn) { impl_->pool.submit(std::move(fn)); }

}  // namespace qx::http
