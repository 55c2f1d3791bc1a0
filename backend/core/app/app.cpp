#include "core/app/app.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "core/app/envelope.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/origins.h"
#include "core/base/version.h"
#include "core/http/gzip.h"

namespace qx {
namespace {

const log::Logger app_log("quibex.app");

constexpr std::string_view kDevServerOrigin = "http://localhost:1420";
constexpr std::string_view kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
// The cross-origin standard's always-safe request headers, plus ours.
constexpr std::string_view kAllowHeaders = "Accept, Accept-Language, Content-Language, Content-Type, X-Quibex-Token";
constexpr std::array<std::string_view, 5> kAllowHeaderNames = {"accept", "accept-language", "content-language",
                                                              "content-type", "x-quibex-token"};
constexpr std::string_view kAiPrefix = "/api/v1/ai/";
// Past this size the default level costs more time than the bytes it saves
// on loopback; the fastest level still shrinks JSON to about a fifth.
constexpr std::size_t kFastGzipBytes = 64 * 1024;

struct Health {
  std::string status;
  std::string version;
};
QX_RECORD(Health, status, version)

std::string lower_app(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_app(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void add_vary(http::Response& r, std::string_view value) {
  for (auto& [k, v] : r.headers) {
    if (k == "vary") {
      v += ", ";
      v += value;
      return;
    }
  }
  r.headers.emplace_back("vary", std::string(value));
}

http::Response text_answer(int status, std::string_view type, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(type));
  r.body = std::move(body);
  return r;
}

QxError route_not_found() { return QxError("NOT_FOUND", 404, "接口不存在", Json{{"resource", "route"}}); }
QxError method_not_allowed() { return QxError("BAD_REQUEST", 405, "不支持的请求方法"); }

void maybe_gzip(const http::Request& req, http::Response& resp, http::GzipMemo& memo) {
  if (resp.stream || resp.body.size() < kGzipMinBytes) return;
  // The assistant's streams must reach the client as they are produced.
  if (req.path.starts_with(kAiPrefix)) return;
  if (!resp.header("content-encoding").empty()) return;
  if (!http::accepts_gzip(req.header("accept-encoding"))) return;
  // Large answers are mostly cached ones sent again unchanged; small ones
  // compress faster than a memo could find them.
  resp.body = resp.body.size() >= kFastGzipBytes ? memo.compress(resp.body, 1) : http::gzip_compress(resp.body, 6);
  resp.set_header("content-encoding", "gzip");
  add_vary(resp, "Accept-Encoding");
}

http::Response preflight(const http::Request& req, std::string_view origin, bool admitted) {
  std::vector<std::string> failures;
  if (!admitted) failures.emplace_back("origin");
  std::string_view wanted = req.header("access-control-request-headers");
  while (!wanted.empty()) {
    auto comma = wanted.find(',');
    auto name = lower_app(trim_app(wanted.substr(0, comma)));
    wanted = comma == std::string_view::npos ? std::string_view{} : wanted.substr(comma + 1);
    if (!name.empty() && std::find(kAllowHeaderNames.begin(), kAllowHeaderNames.end(), name) == kAllowHeaderNames.end()) {
      failures.emplace_back("headers");
      break;
    }
  }
  http::Response r;
  if (failures.empty()) {
    r = text_answer(200, "text/plain; charset=utf-8", "OK");
  } else {
    std::string text = "Disallowed CORS";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? ", " : " ") + failures[i];
    r = http::error_response(QxError("BAD_REQUEST", 400, text));
  }
  r.headers.emplace_back("vary", "Origin");
  r.headers.emplace_back("access-control-allow-methods", std::string(kAllowMethods));
  r.headers.emplace_back("access-control-max-age", "600");
  r.headers.emplace_back("access-control-allow-headers", std::string(kAllowHeaders));
  if (admitted) r.headers.emplace_back("access-control-allow-origin", std::string(origin));
  return r;
}

std::string query_value(std::string_view raw, std::string_view name) {
  std::string out;
  for (auto& [k, v] : schema::parse_query(raw)) {
    if (k == name) out = std::move(v);
  }
  return out;
}

}  // namespace

bool origin_allowed(std::string_view origin, bool dev) {
  if (origin == kShellOrigin || origin == kShellHttpOrigin || origin == kDevServerOrigin) return true;
  if (!dev) return false;
  constexpr std::string_view prefix = "http://localhost:";
  if (!origin.starts_with(prefix) || origin.size() == prefix.size()) return false;
  for (char c : origin.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// ---------------------------------------------------------------------------
// Layers

http::Response App::handle(const http::Request& request) const {
  try {
    return with_cors(request);
  } catch (const std::exception& e) {
    return http::error_response(route_detail::logged_failure(e));
  } catch (...) {
    app_log.error("unhandled error: unknown failure");
  }
  return http::error_response(internal_error());
}

std::function<http::Response(const http::Request&)> App::handler() const {
  return [self = shared_from_this()](const http::Request& r) { return self->handle(r); };
}

http::Response App::with_cors(const http::Request& req) const {
  std::string_view origin = req.header("origin");
  bool admitted = !origin.empty() && origin_allowed(origin, rt_->dev);
  if (req.method == "OPTIONS" && !origin.empty() && req.has_header("access-control-request-method")) {
    return preflight(req, origin, admitted);
  }
  http::Response resp = with_token(req);
  if (admitted) {
    resp.set_header("access-control-allow-origin", std::string(origin));
    add_vary(resp, "Origin");
  }
  return resp;
}

bool App::token_ok(const http::Request& req) const {
  if (req.method == "OPTIONS") return true;
  if (std::find(OPEN_PATHS.begin(), OPEN_PATHS.end(), req.path) != OPEN_PATHS.end()) return true;
  if (rt_->dev && std::find(DEV_OPEN_PATHS.begin(), DEV_OPEN_PATHS.end(), req.path) != DEV_OPEN_PATHS.end()) {
    return true;
  }
  return constant_time_equal(req.header("x-quibex-token"), rt_->token);
}

http::Response App::with_token(const http::Request& req) const {
  if (!token_ok(req)) return http::error_response(unauthorized());
  http::Response resp = with_handlers(req);
  maybe_gzip(req, resp, *gzip_memo_);
  return resp;
}

http::Response App::with_handlers(const http::Request& req) const {
  try {
    auto m = routes_.match(req.method, req.path);
    if (!m.route) {
      if (m.allowed.empty()) throw route_not_found();
      http::Response r = http::error_response(method_not_allowed());
      std::string allow;
      for (const auto& method : m.allowed) allow += (allow.empty() ? "" : ", ") + method;
      r.headers.emplace_back("allow", std::move(allow));
      return r;
    }
    Call call{*rt_, req};
    return m.route->invoke(call, *m.route, m.values);
  } catch (const QxError& e) {
    return http::error_response(e);
  } catch (const schema::ValidationError& e) {
    return http::error_response(QxError("BAD_REQUEST", 400, "参数校验失败", schema::validation_detail(e.errors())));
  } catch (const std::exception& e) {
    return http::error_response(route_detail::logged_failure(e));
  } catch (...) {
    app_log.error("unhandled error: unknown failure");
  }
  return http::error_response(internal_error());
}

// ---------------------------------------------------------------------------
// WebSocket slot and hooks

http::WsHandler App::ws_handler() const {
  auto self = shared_from_this();
  http::WsHandler h;
  h.on_open = [self](const std::shared_ptr<http::WsConnection>& c, const http::Request& r) {
    if (self->ws_.on_open) return self->ws_.on_open(c, r);
    // Until the hub exists: only the token check, then silence.
    if (!constant_time_equal(query_value(r.query, "token"), self->rt_->token)) c->close(4401);
  };
  h.on_message = [self](const std::shared_ptr<http::WsConnection>& c, std::string_view text) {
    if (self->ws_.on_message) self->ws_.on_message(c, text);
  };
  h.on_close = [self](const std::shared_ptr<http::WsConnection>& c) {
    if (self->ws_.on_close) self->ws_.on_close(c);
  };
  return h;
}

void App::set_ws_handler(http::WsHandler handler) { ws_ = std::move(handler); }

void App::start(LoopPost post) {
  if (rt_->bus) rt_->bus->bind_loop(post);
  if (rt_->ai) {
    rt_->ai->bind_loop(post);
    rt_->ai->reload();
  }
  // The server runs this hook on a worker thread already: starting here is
  // "on a worker, and wait".
  rt_->start();
  app_log.info("runtime started");
}

void App::stop_hook() {
  if (rt_->ai) {
    try {
      rt_->ai->aclose();
    } catch (const std::exception& e) {
      app_log.exception("assistant close failed", e);
    }
  }
  rt_->stop();
  app_log.info("runtime stopped");
}

// ---------------------------------------------------------------------------
// Building

std::shared_ptr<App> create_app(std::shared_ptr<Runtime> runtime, std::span<const RouteGroupDef> groups) {
  if (!runtime) throw std::invalid_argument("create_app needs a runtime");
  std::shared_ptr<App> app(new App());
  app->rt_ = std::move(runtime);
  app->gzip_memo_ = std::make_shared<http::GzipMemo>();
  RouteTable& table = app->routes_;
  for (const auto& g : groups) {
    RouteGroup group(table, std::string(g.name), std::string(kApiPrefix) + std::string(g.prefix));
    if (g.add_routes) g.add_routes(group);
  }

  RouteGroup root(table, "system", "");
  root.get("/health", [](const Call&) { return Health{"ok", kVersion}; }).summary("存活检查").open();

  const App* self = app.get();
  root.get("/openapi.json", [self](const Call&) {
        return text_answer(200, "application/json", self->openapi_);
      }).hidden();
  if (app->rt_->dev) {
    app_log.warning("development mode: any http://localhost:<port> origin is admitted; /docs and /openapi.json need no token");
    root.get("/docs", [](const Call&) {
          http::Response r = text_answer(200, "text/html; charset=utf-8", std::string(docs_page_html()));
          // The page must work offline: it may load nothing from elsewhere.
          r.headers.emplace_back("content-security-policy",
                                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                 "connect-src 'self'");
          return r;
        }).hidden();
    root.get("/docs/oauth2-redirect", [](const Call&) {
          return text_answer(200, "text/html; charset=utf-8",
                             "<!doctype html><meta charset=\"utf-8\"><title>quibex</title>"
                             "<p>This API signs in with its token; there is nothing to redirect.</p>");
        }).hidden();
  }
  app->openapi_ = table.openapi_json(kAppTitle, kVersion);
  return app;
}

}  // namespace qx
