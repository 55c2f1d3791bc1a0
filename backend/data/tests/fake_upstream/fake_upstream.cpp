#include "fake_upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "core/base/digest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/json.h"

namespace qx::fake {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_str(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Reply reply_from_json(const nlohmann::json& j, const std::filesystem::path& dir) {
  Reply r;
  r.status = j.value("status", 200);
  if (j.contains("body_file")) r.body = read_file(dir / j["body_file"].get<std::string>());
  else if (j.contains("body")) r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  if (j.contains("headers"))
    for (const auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
  r.gzip = j.value("gzip", false);
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.body_delay = std::chrono::milliseconds(j.value("body_delay_ms", 0));
  r.close_after = j.value("close_after", false);
  auto action = j.value("action", std::string("respond"));
  if (action == "close") r.action = Action::CloseWithoutAnswer;
  else if (action == "reset") r.action = Action::Reset;
  else if (action == "hang") r.action = Action::Hang;
  else if (action != "respond") throw std::runtime_error("unknown action " + action);
  if (j.contains("pieces")) {
    for (const auto& pj : j["pieces"])
      r.pieces.push_back({pj.value("text", std::string()), std::chrono::milliseconds(pj.value("delay_ms", 0))});
    auto end = j.value("stream_end", std::string("finish"));
    if (end == "hang") r.stream_end = StreamEnd::Hang;
    else if (end == "cut") r.stream_end = StreamEnd::Cut;
    else if (end != "finish") throw std::runtime_error("unknown stream_end " + end);
  }
  if (j.contains("redirect")) {
    if (!j.contains("status")) r.status = 302;
    r.headers.emplace_back("Location", j["redirect"].get<std::string>());
  }
  return r;
}

// '*' stands for any run of characters (so a final '*' makes a prefix).
bool path_matches(std::string_view pattern, std::string_view path) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == path;
  if (path.substr(0, star) != pattern.substr(0, star)) return false;
  auto rest = pattern.substr(star + 1);
  for (std::size_t at = star; at <= path.size(); ++at)
    if (path_matches(rest, path.substr(at))) return true;
  return false;
}

}  // namespace

bool query_signed(std::string_view query, const QuerySignature& sig) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::string> given;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (key == sig.param) {
      given = std::move(value);
    } else {
      pairs.emplace_back(std::move(key), std::move(value));
    }
  }
  if (!given) return false;
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [k, v] : pairs) text += (text.empty() ? "" : "&") + k + "=" + v;
  for (const auto& d : sig.digests) text = hex_digest(d, text);
  return text == *given;
}

// ---- replies -----------------------------------------------------------------

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::json(std::string body, int status) {
  Reply r = text(std::move(body), status);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::close_without_answer() {
  Reply r;
  r.action = Action::CloseWithoutAnswer;
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.action = Action::Reset;
  return r;
}

Reply Reply::stream(std::vector<Piece> pieces, StreamEnd end) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.pieces = std::move(pieces);
  r.stream_end = end;
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.action = Action::Hang;
  return r;
}

std::string LoggedRequest::header(std::string_view name) const {
  auto n = lower_str(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
  out.resize(zs.total_out);
  return out;
}

// ---- server ------------------------------------------------------------------

FakeUpstream::FakeUpstream(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 256) != 0) {
    int err = errno;
    ::close(listen_fd_);
    throw std::runtime_error(std::string("fake upstream cannot listen: ") + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUpstream::~FakeUpstream() { stop(); }

std::string FakeUpstream::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeUpstream::add(Route route) {
  if (route.script.empty()) route.script.push_back(Reply{});
  std::lock_guard lk(mu_);
  routes_.push_back(RouteState{std::move(route), 0});
}

void FakeUpstream::on(std::string method, std::string path, Reply reply) {
  add(Route{std::move(method), std::move(path), "", {std::move(reply)}});
}

void FakeUpstream::on(std::string method, std::string path, std::vector<Reply> script) {
  add(Route{std::move(method), std::move(path), "", std::move(script)});
}

void FakeUpstream::load_fixtures(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(dir)) throw std::runtime_error("no fixtures folder " + dir.string());
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto rel = fs::relative(entry.path(), dir).generic_string();
    if (entry.path().filename() == "routes.json") continue;
    std::lock_guard lk(mu_);
    files_["/" + rel] = read_file(entry.path());
  }
  // Routes: the folder's routes.json, then each subfolder's (sorted by name),
  // so independent fixture sets can live side by side; body_file names are
  // relative to the folder holding the routes file.
  std::vector<fs::path> route_dirs{dir};
  std::vector<fs::path> subdirs;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_directory()) subdirs.push_back(entry.path());
  std::sort(subdirs.begin(), subdirs.end());
  route_dirs.insert(route_dirs.end(), subdirs.begin(), subdirs.end());
  for (const auto& rdir : route_dirs) {
    auto routes_file = rdir / "routes.json";
    if (!fs::exists(routes_file)) continue;
    auto doc = parse_json_unordered_or_throw(read_file(routes_file), routes_file.string());
    if (!doc.is_array()) throw std::runtime_error(routes_file.string() + " must hold a list");
    for (const auto& j : doc) {
      Route r;
      r.method = j.value("method", std::string());
      r.path = j.value("path", std::string("*"));
      r.query_contains = j.value("query", std::string());
      if (j.contains("signed_query")) {
        const auto& sj = j["signed_query"];
        QuerySignature sig{sj.value("param", std::string("sign")), sj.value("digests", std::vector<std::string>{})};
        for (const auto& d : sig.digests) {
          try {
            hex_digest(d, "");
          } catch (const std::invalid_argument& e) {
            throw std::runtime_error(e.what());  // an unknown digest fails the load, not a request
          }
        }
        r.signed_query = std::move(sig);
      }
      if (j.contains("replies")) {
        for (const auto& rj : j["replies"]) r.script.push_back(reply_from_json(rj, rdir));
      } else {
        r.script.push_back(reply_from_json(j, rdir));
      }
      add(std::move(r));
    }
  }
}

std::vector<LoggedRequest> FakeUpstream::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<LoggedRequest> FakeUpstream::requests(std::string_view path_prefix) const {
  std::lock_guard lk(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_)
    if (std::string_view(r.path).substr(0, path_prefix.size()) == path_prefix) out.push_back(r);
  return out;
}

std::optional<std::chrono::steady_clock::time_point> FakeUpstream::peer_closed_at(std::size_t connection) const {
  std::lock_guard lk(mu_);
  auto it = peer_closed_.find(connection);
  if (it == peer_closed_.end()) return std::nullopt;
  return it->second;
}

void FakeUpstream::clear_log() {
  std::lock_guard lk(mu_);
  log_.clear();
}

void FakeUpstream::set_on_request(std::function<void(const LoggedRequest&)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

void FakeUpstream::stop() {
  if (stopping_.exchange(true)) return;
  char b = 1;
  [[maybe_unused]] auto w = ::write(wake_fds_[1], &b, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::uint16_t FakeUpstream::closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listened: nothing answers on it now
  return ntohs(addr.sin_port);
}

void FakeUpstream::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t no = ++connections_;
    std::lock_guard lk(mu_);
    open_fds_.insert(fd);
    fd_conn_[fd] = no;
    workers_.emplace_back([this, fd, no] { serve(fd, no); });
  }
}

bool FakeUpstream::pause(int fd, std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!stopping_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_fds_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) {
      if (fds[1].revents) return false;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        std::lock_guard lk(mu_);
        if (auto c = fd_conn_.find(fd); c != fd_conn_.end())
          peer_closed_.emplace(c->second, std::chrono::steady_clock::now());
        return false;
      }
    }
  }
  return false;
}

Reply FakeUpstream::pick(const LoggedRequest& req) {
  std::lock_guard lk(mu_);
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    const Route& r = it->route;
    if (!r.method.empty() && r.method != req.method) continue;
    if (!path_matches(r.path, req.path)) continue;
    if (!r.query_contains.empty() && req.query.find(r.query_contains) == std::string::npos) continue;
    if (r.signed_query && !query_signed(req.query, *r.signed_query)) continue;
    std::size_t i = std::min(it->next, r.script.size() - 1);
    ++it->next;
    return r.script[i];
  }
  if (req.method == "GET" || req.method == "HEAD") {
    if (auto f = files_.find(req.path); f != files_.end()) {
      Reply r = Reply::text(f->second);
      if (req.path.ends_with(".json")) r.headers.emplace_back("Content-Type", "application/json");
      return r;
    }
  }
  return Reply::text("no route", 404);
}

void FakeUpstream::serve(int fd, std::size_t conn_no) {
  std::string buf;
  char chunk[16384];
  bool open = true;
  auto read_more = [&]() -> bool {
    ssize_t n;
    do {
      n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while (open && !stopping_) {
    // ---- read one request
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (1u << 20) || !read_more()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    LoggedRequest req;
    req.at = std::chrono::steady_clock::now();
    req.wall = std::chrono::system_clock::now();
    req.connection = conn_no;
    std::string_view head(buf.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) break;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view target = req.target;
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
      auto slash = target.find('/', target.find("://") + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      auto line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        req.headers.emplace_back(lower_str(line.substr(0, colon)), std::string(value));
      }
      pos = e + 2;
    }
    buf.erase(0, head_end + 4);
    if (lower_str(req.header("expect")) == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (auto cl = req.header("content-length"); !cl.empty()) {
      std::size_t need = std::stoul(cl);
      while (buf.size() < need && read_more()) {
      }
      req.body = buf.substr(0, std::min(need, buf.size()));
      buf.erase(0, req.body.size());
    } else if (lower_str(req.header("transfer-encoding")) == "chunked") {
      while (true) {
        std::size_t e;
        while ((e = buf.find("\r\n")) == std::string::npos && read_more()) {
        }
        if (e == std::string::npos) break;
        std::size_t size = std::stoul(buf.substr(0, e), nullptr, 16);
        while (buf.size() < e + 2 + size + 2 && read_more()) {
        }
        req.body += buf.substr(e + 2, size);
        buf.erase(0, std::min(buf.size(), e + 2 + size + 2));
        if (size == 0) break;
      }
    }
    bool client_close = lower_str(req.header("connection")) == "close";

    std::function<void(const LoggedRequest&)> hook;
    {
      std::lock_guard lk(mu_);
      log_.push_back(req);
      hook = hook_;
    }
    if (hook) hook(req);

    // ---- answer
    Reply reply = pick(req);
    if (reply.delay.count() > 0 && !pause(fd, reply.delay)) break;
    if (reply.action == Action::CloseWithoutAnswer) break;
    if (reply.action == Action::Reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    if (reply.action == Action::Hang) {
      while (pause(fd, std::chrono::milliseconds(1000))) {
      }
      break;
    }
    if (!reply.pieces.empty()) {
      if (!send_pieces(fd, reply)) break;
      if (client_close) break;
      continue;
    }
    std::string body = reply.gzip ? gzip(reply.body) : reply.body;
    bool close_now = reply.close_after || client_close;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      if (lower_str(k) == "content-type") has_type = true;
      out += k + ": " + v + "\r\n";
    }
    if (!has_type) out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (reply.gzip) out += "Content-Encoding: gzip\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += close_now ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    bool head_only = req.method == "HEAD";
    if (reply.body_delay.count() > 0) {
      if (!send_all(fd, out) || !pause(fd, reply.body_delay)) break;
      if (!head_only && !send_all(fd, body)) break;
    } else {
      if (!head_only) out += body;
      if (!send_all(fd, out)) break;
    }
    if (close_now) break;
  }
  {
    std::lock_guard lk(mu_);
    open_fds_.erase(fd);
    fd_conn_.erase(fd);
  }
  ::close(fd);
}

bool FakeUpstream::send_pieces(int fd, const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : reply.headers) {
    if (lower_str(k) == "content-type") has_type = true;
    head += k + ": " + v + "\r\n";
  }
  if (!has_type) head += "Content-Type: text/event-stream\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
  if (!send_all(fd, head)) return false;
  for (const auto& p : reply.pieces) {
    if (p.delay.count() > 0 && !pause(fd, p.delay)) return false;
    if (p.text.empty()) continue;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", p.text.size());
    if (!send_all(fd, std::string(size) + p.text + "\r\n")) return false;
  }
  switch (reply.stream_end) {
    case StreamEnd::Finish:
      return send_all(fd, "0\r\n\r\n");
    case StreamEnd::Hang:
      while (pause(fd, std::chrono::milliseconds(1000))) {
      }
      return false;
    case StreamEnd::Cut:
      return false;
  }
  return false;
}

}  // namespace qx::fake
