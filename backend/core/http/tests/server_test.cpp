// The network server against real sockets: a raw client for exact control of
// keep-alive, chunk arrival and connection ends, the test WebSocket client,
// and libcurl for a real client's upload behaviour.
#include "core/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <latch>
#include <semaphore>

#include "core/base/log.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"

namespace qx::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WsClient;

constexpr auto kWait = qx::testing::kHangGuard;

// ---------------------------------------------------------------------------
// A blocking HTTP/1.1 client on a plain socket.
class RawConn {
 public:
  struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  explicit RawConn(int port) {
    fd_ = open_socket(port);
    if (fd_ < 0) throw std::runtime_error("connect failed");
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // True when a TCP connection to the port is accepted by the kernel.
  static bool can_connect(int port) {
    int fd = open_socket(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::optional<Head> read_head() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Head h;
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    h.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      h.headers[name] = value;
      pos = e + 2;
    }
    return h;
  }

  std::optional<std::string> read_exact(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // One chunk of a chunked body; "" for the last chunk; nullopt on time-out/end.
  std::optional<std::string> read_chunk() {
    std::size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
    buf_.erase(0, e + 2);
    auto data = read_exact(size + 2);
    if (!data) return std::nullopt;
    return data->substr(0, size);
  }

  // A whole answer: head and body (by content length, or chunked).
  std::optional<std::pair<Head, std::string>> read_response() {
    auto head = read_head();
    if (!head) return std::nullopt;
    std::string body;
    if (head->headers["transfer-encoding"] == "chunked") {
      for (;;) {
        auto c = read_chunk();
        if (!c) return std::nullopt;
        if (c->empty()) break;
        body += *c;
      }
    } else if (head->headers.count("content-length")) {
      auto b = read_exact(std::stoul(head->headers["content-length"]));
      if (!b) return std::nullopt;
      body = *b;
    }
    return std::pair{*head, body};
  }

  // True when the peer closes the connection (end of stream or reset) in time.
  bool wait_closed(std::chrono::milliseconds timeout = kWait) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
  }

 private:
  static int open_socket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

std::string get(std::string_view target, std::string_view extra_headers = {}) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", target, extra_headers);
}

std::string post(std::string_view target, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", target, body.size(), body);
}

// ---------------------------------------------------------------------------
// Runs a Server on 127.0.0.1, port 0, in a thread.
struct Running {
  std::unique_ptr<Server> server;
  int port = 0;
  std::thread thread;
  std::promise<bool> served;
  std::future<bool> result = served.get_future();
  std::atomic<bool> stop_hook_ran{false};

  Running(ServerOptions options, Server::Handler handler, WsHandler ws = {},
          std::function<void()> start_hook = {}, std::function<void()> stop_hook = {}) {
    server = std::make_unique<Server>(options, std::move(handler), std::move(ws),
                                      [](const Request& r) { return r.path == "/ws"; });
    port = server->bind("127.0.0.1", 0);
    thread = std::thread([this, start_hook = std::move(start_hook), stop_hook = std::move(stop_hook)] {
      try {
        served.set_value(server->serve(start_hook, [&] {
          if (stop_hook) stop_hook();
          stop_hook_ran = true;
        }));
      } catch (...) {
        served.set_exception(std::current_exception());
      }
    });
  }
  ~Running() {
    server->request_stop();
    thread.join();
  }

  bool wait_started() {
    auto deadline = Clock::now() + kWait;
    while (!server->started()) {
      if (Clock::now() > deadline || result.wait_for(0s) == std::future_status::ready) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // serve()'s value once it has returned in time.
  std::optional<bool> wait_served(std::chrono::milliseconds timeout = kWait) {
    if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result.get();
  }
};

// Echoes what the handler saw, so the tests can check the request's parts.
Response echo(const Request& r) {
  if (r.path == "/missing") {
    Response res = json_response(404, R"({"error":"nope"})");
    res.set_header("X-Extra", "yes");
    return res;
  }
  if (r.path == "/throw") throw std::runtime_error("boom");
  if (r.path == "/bad-status") return json_response(42, "{}");
  if (r.path == "/inject") {
    Response res = json_response(200, "{}");
    res.set_header("x-split", "1\r\nset-cookie: stolen=1");
    return res;
  }
  Response res;
  res.set_header("content-type", "text/plain");
  res.body = fmt::format("{}|{}|{}|{}|{}|{}", r.method, r.path, r.query, r.body, r.header("x-probe"), r.remote_addr);
  return res;
}

const std::string kInternal = R"({"error":{"code":"INTERNAL","message":"内部错误，详见日志","detail":null}})";
const std::string kTooLarge = R"({"error":{"code":"BAD_REQUEST","message":"请求体过大","detail":null}})";

// ---------------------------------------------------------------------------
TEST(HttpServer, KeepAliveConnectionCarriesRequestsAndAnswers) {
  Running rs({}, echo);
  ASSERT_TRUE(rs.wait_started());
  ASSERT_GT(rs.port, 0);

  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {get("/health"), 200, "GET|/health||||127.0.0.1"},
      {get("/a%20b/%E4%B8%AD?q=%41+b&x", "X-Probe: hello\r\n"), 200, "GET|/a b/中|q=%41+b&x||hello|127.0.0.1"},
      {get("/bad%zzpercent%4"), 200, "GET|/bad%zzpercent%4||||127.0.0.1"},
      {post("/items", "{\"a\":1}"), 200, "POST|/items||{\"a\":1}||127.0.0.1"},
      {get("/missing"), 404, R"({"error":"nope"})"},
      {get("/throw"), 500, kInternal},
      {get("/bad-status"), 500, kInternal},
      {get("/inject"), 200, "{}"},
  };

  RawConn c(rs.port);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    c.send(k.request);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.status, k.status);
    EXPECT_EQ(r->second, k.body);
    if (k.status == 404) {
      EXPECT_EQ(r->first.headers["x-extra"], "yes");
    }
    EXPECT_FALSE(r->first.headers.count("x-split"));
    EXPECT_FALSE(r->first.headers.count("set-cookie"));
    EXPECT_TRUE(r->first.headers["date"].ends_with(" GMT")) << r->first.headers["date"];
  }
  // Pipelined requests are answered in order on the same connection.
  c.send(get("/p1") + get("/p2"));
  auto p1 = c.read_response();
  auto p2 = c.read_response();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->second, "GET|/p1||||127.0.0.1");
  EXPECT_EQ(p2->second, "GET|/p2||||127.0.0.1");
  // HEAD: the length of the body, no body.
  c.send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n");
  auto h = c.read_head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->headers["content-length"], std::to_string(std::string("HEAD|/h||||127.0.0.1").size()));
  // "Connection: close" ends the connection after the answer.
  c.send(get("/last", "Connection: close\r\n"));
  ASSERT_TRUE(c.read_response());
  EXPECT_TRUE(c.wait_closed());
}

TEST(HttpServer, OversizedAndMalformedRequestsAreRefusedWithTheErrorBody) {
  ServerOptions opts;
  opts.max_body_bytes = 1024;
  opts.max_header_bytes = 2048;
  std::atomic<int> handled{0};
  Running rs(opts, [&](const Request& r) {
    ++handled;
    return echo(r);
  });
  ASSERT_TRUE(rs.wait_started());

  auto body_error = [](int status, const char* message) {
    return std::pair{status, fmt::format(R"({{"error":{{"code":"BAD_REQUEST","message":"{}","detail":null}}}})", message)};
  };
  struct Case {
    std::string name;
    std::string request;
    std::pair<int, std::string> expected;
  } cases[] = {
      {"declared body too large", post("/u", std::string(1025, 'x')), body_error(413, "请求体过大")},
      {"chunked body too large",
       "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
           "\r\n10\r\n" + std::string(16, 'y') + "\r\n0\r\n\r\n",
       body_error(413, "请求体过大")},
      {"head too large", get("/h", "X-Big: " + std::string(4096, 'h') + "\r\n"), body_error(431, "请求头过大")},
      {"not http", "HELLO THERE\r\n\r\n", body_error(400, "请求格式错误")},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", body_error(400, "请求格式错误")},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", body_error(400, "请求格式错误")},
      {"target not a path", "GET nopath HTTP/1.1\r\nHost: t\r\n\r\n", body_error(400, "请求格式错误")},
  };
  EXPECT_EQ(cases[0].expected.second, kTooLarge);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(rs.port);
    c.send(k.request);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.status, k.expected.first);
    EXPECT_EQ(r->first.headers["content-type"], "application/json");
    EXPECT_EQ(r->second, k.expected.second);
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_EQ(handled, 0);
  // A body exactly at the limit is served.
  RawConn c(rs.port);
  c.send(post("/u", std::string(1024, 'x')));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.status, 200);
}

TEST(HttpServer, RealClientUploadsGetContinueOrTheRefusal) {
  std::atomic<std::size_t> seen{0};
  Running rs({}, [&](const Request& r) {
    seen = r.body.size();
    return json_response(200, "{}");
  });
  ASSERT_TRUE(rs.wait_started());
  std::string url = fmt::format("http://127.0.0.1:{}/upload", rs.port);
  // libcurl asks "Expect: 100-continue" for bodies this large.
  auto ok = testing::http_request("POST", url, std::string(2 << 20, 'a'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(seen, std::size_t{2} << 20);
  auto refused = testing::http_request("POST", url, std::string((8 << 20) + 1, 'a'));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, kTooLarge);
}

TEST(HttpServer, StreamedChunksArriveOneByOneAndTheWriterSeesTheClientLeave) {
  std::binary_semaphore next{0};
  std::promise<bool> writer_result;
  Running rs({}, [&](const Request& r) {
    Response res;
    res.set_header("content-type", "text/event-stream");
    if (r.path == "/events") {
      res.stream = [&](const ChunkWriter& write) {
        for (int i = 1; i <= 3; ++i) {
          EXPECT_TRUE(write(fmt::format("data: {}\n\n", i)));
          // The next event only once the client has read this one: a buffered
          // stream would stall here.
          if (!next.try_acquire_for(kWait)) return;
        }
      };
    } else {
      res.stream = [&](const ChunkWriter& write) {
        bool ok = true;
        auto deadline = Clock::now() + kWait;
        while (ok && Clock::now() < deadline) {
          ok = write(std::string(16384, 'z'));
        }
        writer_result.set_value(ok);
      };
    }
    return res;
  });
  ASSERT_TRUE(rs.wait_started());

  RawConn c(rs.port);
  c.send(get("/events"));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  for (int i = 1; i <= 3; ++i) {
    auto chunk = c.read_chunk();
    ASSERT_TRUE(chunk) << "event " << i << " did not arrive on its own";
    EXPECT_EQ(*chunk, fmt::format("data: {}\n\n", i));
    next.release();
  }
  auto last = c.read_chunk();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");
  // The connection stays usable after a streamed answer.
  c.send(get("/events"));
  ASSERT_TRUE(c.read_head());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c.read_chunk());
    next.release();
  }

  {
    RawConn gone(rs.port);
    gone.send(get("/flood"));
    ASSERT_TRUE(gone.read_head());
  }
  auto f = writer_result.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST(HttpServer, AWatchedStreamLearnsOfAGoneClientWhileNothingIsWritten) {
  std::promise<bool> noticed;
  std::atomic<int> streams{0};
  Running rs({}, [&](const Request& r) {
    Response res;
    res.set_header("content-type", "text/event-stream");
    res.client_gone = std::make_shared<std::atomic<bool>>(false);
    if (r.path == "/ends") {
      res.stream = [](const ChunkWriter& write) { write("data: last\n\n"); };
      return res;
    }
    res.stream = [&, gone = res.client_gone](const ChunkWriter& write) {
      const int n = ++streams;
      EXPECT_TRUE(write("data: 1\n\n"));
      // Nothing more is written: only the pending read can tell.
      auto deadline = Clock::now() + kWait;
      while (!gone->load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (n == 1) noticed.set_value(gone->load());
    };
    return res;
  });
  ASSERT_TRUE(rs.wait_started());
  {
    RawConn c(rs.port);
    c.send(get("/idle"));
    ASSERT_TRUE(c.read_head());
    ASSERT_TRUE(c.read_chunk());
  }
  auto f = noticed.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The server goes on serving.
  RawConn again(rs.port);
  again.send(get("/idle"));
  ASSERT_TRUE(again.read_head());
  ASSERT_TRUE(again.read_chunk());
  EXPECT_EQ(streams.load(), 2);

  // The server closes a watched stream's connection once it has ended (the
  // watch may have read the start of a next request): its head says so, so
  // that a keep-alive client opens a new connection for its next request.
  RawConn ends(rs.port);
  ends.send(get("/ends"));
  auto answer = ends.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, "data: last\n\n");
  EXPECT_EQ(answer->first.headers["connection"], "close");
  EXPECT_TRUE(ends.wait_closed());
}

// WebSocket side of the tests: "/ws?token=good" echoes, anything else is
// closed with 4401 from on_open, "burst" sends 200 numbered messages from
// another thread.
struct WsProbe {
  std::atomic<int> opened{0}, closed{0};
  std::mutex m;
  std::shared_ptr<WsConnection> last;
  std::string last_query;

  WsHandler handler() {
    WsHandler h;
    h.on_open = [this](const std::shared_ptr<WsConnection>& c, const Request& r) {
      ++opened;
      {
        std::lock_guard lk(m);
        last = c;
        last_query = r.query;
      }
      if (r.query != "token=good") {
        c->close(4401, "unauthorized");
        return;
      }
      c->send_text("hello");
    };
    h.on_message = [](const std::shared_ptr<WsConnection>& c, std::string_view text) {
      if (text == "burst") {
        std::thread([c] {
          for (int i = 0; i < 200; ++i) c->send_text(std::to_string(i));
        }).detach();
        return;
      }
      c->send_text("echo:" + std::string(text));
    };
    h.on_close = [this](const std::shared_ptr<WsConnection>& c) {
      EXPECT_FALSE(c->is_open());
      ++closed;
    };
    return h;
  }
};

std::string text_of(const std::optional<WsClient::Event>& e) {
  if (!e) return "<nothing>";
  if (auto* m = std::get_if<WsClient::Message>(&*e)) return m->text;
  return "<close " + std::to_string(std::get<WsClient::Close>(*e).code) + ">";
}

bool wait_for(const std::function<bool()>& cond) {
  auto deadline = Clock::now() + kWait;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HttpServer, WebSocketEchoesInOrderAndTheAppCanCloseWith4401) {
  WsProbe probe;
  ServerOptions opts;
  opts.ws_max_message_bytes = 4096;
  Running rs(opts, echo, probe.handler());
  ASSERT_TRUE(rs.wait_started());

  WsClient ws;
  ws.connect(rs.port, "/ws?token=good");
  EXPECT_EQ(text_of(ws.receive()), "hello");
  ws.send("one");
  ws.send("two");
  EXPECT_EQ(text_of(ws.receive()), "echo:one");
  EXPECT_EQ(text_of(ws.receive()), "echo:two");
  ws.send("burst");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(text_of(ws.receive()), std::to_string(i));
  {
    std::lock_guard lk(probe.m);
    EXPECT_TRUE(probe.last->is_open());
  }
  ws.close();
  ASSERT_TRUE(wait_for([&] { return probe.closed == 1; }));
  {
    // A connection the app still holds after its end ignores further use.
    std::lock_guard lk(probe.m);
    EXPECT_FALSE(probe.last->is_open());
    probe.last->send_text("late");
    EXPECT_EQ(probe.last->pending(), 0u);
  }

  WsClient bad;
  bad.connect(rs.port, "/ws?token=wrong");
  auto e = bad.receive();
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<WsClient::Close>(*e)) << text_of(e);
  EXPECT_EQ(std::get<WsClient::Close>(*e).code, 4401);
  EXPECT_EQ(std::get<WsClient::Close>(*e).reason, "unauthorized");
  ASSERT_TRUE(wait_for([&] { return probe.closed == 2; }));

  // A frame over the size limit ends the connection with 1009.
  WsClient big;
  big.connect(rs.port, "/ws?token=good");
  ASSERT_EQ(text_of(big.receive()), "hello");
  big.send(std::string(4097, 'b'));
  auto too_big = big.receive();
  ASSERT_TRUE(too_big && std::holds_alternative<WsClient::Close>(*too_big)) << text_of(too_big);
  EXPECT_EQ(std::get<WsClient::Close>(*too_big).code, 1009);
  ASSERT_TRUE(wait_for([&] { return probe.closed == 3; }));

  // Upgrades elsewhere go to the plain handler, which answers them.
  WsClient other;
  try {
    other.connect(rs.port, "/missing");
    ADD_FAILURE() << "upgrade to a plain path succeeded";
  } catch (const std::runtime_error& ex) {
    EXPECT_NE(std::string(ex.what()).find("HTTP 404"), std::string::npos) << ex.what();
  }
  // And a plain GET of the WebSocket path reaches the handler too.
  RawConn c(rs.port);
  c.send(get("/ws"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.status, 200);
}

// Handshakes RFC 6455 asks a server to refuse are refused before any upgrade:
// another version with 426 naming version 13, a key that is not 16 bytes in
// Base64 with 400; the app never sees them.
TEST(HttpServer, WebSocketHandshakesOfAnotherVersionOrABadKeyAreRefused) {
  WsProbe probe;
  Running rs({}, echo, probe.handler());
  ASSERT_TRUE(rs.wait_started());
  const std::string good_key = "dGhlIHNhbXBsZSBub25jZQ==";  // the RFC's sample: 16 bytes
  auto upgrade = [](const std::string& key, const std::string& version) {
    std::string h = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    if (!key.empty()) h += "Sec-WebSocket-Key: " + key + "\r\n";
    if (!version.empty()) h += "Sec-WebSocket-Version: " + version + "\r\n";
    return get("/ws?token=good", h);
  };
  struct Case {
    const char* name;
    std::string key, version;
    int status;
  } cases[] = {
      {"version 8", good_key, "8", 426},
      {"no version", good_key, "", 426},
      {"versions listed", good_key, "13, 8", 426},
      {"one-byte key", "QQ==", "13", 400},
      {"fifteen-byte key", "QUJDREVGR0hJSktMTU5P", "13", 400},
      {"seventeen-byte key", "QUJDREVGR0hJSktMTU5PUFE=", "13", 400},
      {"key not in Base64", "dGhlIHNhbXBsZSBub25jZQ!!", "13", 400},
      {"no key", "", "13", 400},
      {"a sound handshake", good_key, "13", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(rs.port);
    conn.send(upgrade(c.key, c.version));
    auto head = conn.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    if (c.status == 101) {
      EXPECT_EQ(head->headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      continue;
    }
    EXPECT_EQ(head->headers["sec-websocket-version"], "13");
    EXPECT_TRUE(conn.wait_closed());
  }
  ASSERT_TRUE(wait_for([&] { return probe.opened == 1; }));
  EXPECT_EQ(probe.opened, 1) << "only the sound handshake reached the app";
}

TEST(HttpServer, StopClosesWebSocketsAndIdleConnectionsAtOnceAndLetsRequestsFinish) {
  ServerOptions opts;
  opts.graceful_stop = 30s;  // long, so that only "at once" can explain a fast close
  std::binary_semaphore slow_entered{0}, release_slow{0};
  std::atomic<bool> slow_done{false};
  WsProbe probe;
  Running rs(
      opts,
      [&](const Request& r) {
        if (r.path == "/slow") {
          slow_entered.release();
          release_slow.try_acquire_for(kWait);
          slow_done = true;
          return json_response(200, R"({"slow":true})");
        }
        return echo(r);
      },
      probe.handler(), {}, [&] { EXPECT_TRUE(slow_done); });
  ASSERT_TRUE(rs.wait_started());

  WsClient ws;
  ws.connect(rs.port, "/ws?token=good");
  ASSERT_EQ(text_of(ws.receive()), "hello");
  RawConn idle(rs.port);
  idle.send(get("/x"));
  ASSERT_TRUE(idle.read_response());
  RawConn busy(rs.port);
  busy.send(get("/slow"));
  ASSERT_TRUE(slow_entered.try_acquire_for(kWait));

  rs.server->request_stop();
  EXPECT_TRUE(rs.server->stop_requested());
  // While the slow request is held, the WebSocket and the idle connection
  // have already been closed, and no new connection is accepted.
  auto e = ws.receive();
  ASSERT_TRUE(e && std::holds_alternative<WsClient::Close>(*e)) << text_of(e);
  EXPECT_EQ(std::get<WsClient::Close>(*e).code, 1001);
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_FALSE(RawConn::can_connect(rs.port));
  EXPECT_FALSE(rs.server->post([] {}));
  EXPECT_FALSE(rs.wait_served(50ms).has_value());
  EXPECT_FALSE(rs.stop_hook_ran);

  release_slow.release();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.status, 200);
  EXPECT_EQ(r->first.headers["connection"], "close");
  EXPECT_EQ(rs.wait_served(), std::optional<bool>(true));
  EXPECT_TRUE(rs.stop_hook_ran);
  EXPECT_EQ(probe.closed, 1);
}

// The grace the backend serves with (the options' default, 5 s): a request
// still running holds the stop that long and no longer, within three times
// the grace, a bound a loaded machine stays far inside.
TEST(HttpServer, GraceTimeBoundsAStuckRequest) {
  std::binary_semaphore entered{0}, release{0};
  Running rs(ServerOptions{}, [&](const Request&) {
    entered.release();
    release.try_acquire_for(kWait);
    return json_response(200, "{}");
  });
  ASSERT_TRUE(rs.wait_started());
  RawConn c(rs.port);
  c.send(get("/stuck"));
  ASSERT_TRUE(entered.try_acquire_for(kWait));
  const auto asked = Clock::now();
  rs.server->request_stop();
  // serve() returns while the handler still runs; its connection is cut.
  EXPECT_EQ(rs.wait_served(), std::optional<bool>(true));
  const auto held = Clock::now() - asked;
  EXPECT_GE(held, 5s);
  EXPECT_LT(held, 3 * 5s);
  EXPECT_TRUE(rs.stop_hook_ran);
  EXPECT_TRUE(c.wait_closed());
  release.release();
}

TEST(HttpServer, BindChoosesAPortAndNothingIsAcceptedBeforeListening) {
  Server server({}, echo, {}, {});
  int port = server.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  EXPECT_FALSE(server.started());
  EXPECT_FALSE(RawConn::can_connect(port));
  Server other({}, echo, {}, {});
  EXPECT_THROW(other.serve({}, {}), std::logic_error);  // not bound
  EXPECT_THROW(other.bind("not-an-address", 0), std::runtime_error);
  // Address reuse lets a restarted backend take its port at once, but never
  // the port of a server that listens.
  Running listening({}, echo);
  ASSERT_TRUE(listening.wait_started());
  EXPECT_THROW(other.bind("127.0.0.1", listening.port), std::runtime_error);
}

TEST(HttpServer, FailingStartHookNeverListens) {
  Running rs({}, echo, {}, [] { throw std::runtime_error("database broken"); });
  EXPECT_EQ(rs.wait_served(), std::optional<bool>(false));
  EXPECT_FALSE(rs.server->started());
  EXPECT_FALSE(rs.stop_hook_ran);
  EXPECT_FALSE(RawConn::can_connect(rs.port));
  EXPECT_FALSE(rs.server->post([] {}));
}

TEST(HttpServer, StartHookRunsBeforeListeningAndCanUseTheLoop) {
  Server* server = nullptr;
  std::atomic<int> port{0};
  std::atomic<bool> refused_in_hook{false}, posted_ran{false};
  std::string loop_thread, worker_thread;
  std::mutex m;
  Running rs({}, echo, {}, [&] {
    while (port == 0) std::this_thread::yield();
    refused_in_hook = !RawConn::can_connect(port);
    std::promise<void> done;
    // The loop already runs while the hook does, so the hook may wait on it.
    EXPECT_TRUE(server->post([&] {
      {
        std::lock_guard lk(m);
        loop_thread = log::thread_name();
      }
      posted_ran = true;
      done.set_value();
    }));
    done.get_future().wait();
  });
  server = rs.server.get();
  port = rs.port;
  ASSERT_TRUE(rs.wait_started());
  EXPECT_TRUE(refused_in_hook);
  EXPECT_TRUE(posted_ran);
  EXPECT_TRUE(RawConn::can_connect(rs.port));

  std::promise<std::string> name;
  rs.server->run_blocking([&] { name.set_value(log::thread_name()); });
  auto f = name.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f.get().starts_with("worker-"));
  std::lock_guard lk(m);
  EXPECT_FALSE(loop_thread.starts_with("worker-")) << loop_thread;
}

TEST(HttpServer, StopAskedBeforeServingSkipsListeningAndSignalsStopTheServer) {
  {
    Server server({}, echo, {}, {});
    int port = server.bind("127.0.0.1", 0);
    server.request_stop();
    bool stop_ran = false;
    EXPECT_TRUE(server.serve({}, [&] { stop_ran = true; }));
    EXPECT_FALSE(server.started());
    EXPECT_TRUE(stop_ran);
    EXPECT_FALSE(RawConn::can_connect(port));
  }
  Running rs({}, echo);
  ASSERT_TRUE(rs.wait_started());
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(rs.wait_served(), std::optional<bool>(true));
  EXPECT_TRUE(rs.server->stop_requested());
}

}  // namespace
}  // namespace qx::http
