// The HTTP application in process: every layer is exercised by calling its
// handler with plain requests (no server, no sockets).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/app/app.h"
#include "core/app/envelope.h"
#include "core/base/errors.h"
#include "core/http/gzip.h"
#include "test_support.h"

namespace at {

using qx::schema::Rules;

// The member's initialiser, the range and the default here are read back in three places: the
// /logs handler, the validation cases (0 and 2001 fail, 3 passes) and the OpenAPI test, which
// expects minimum 1, maximum 2000 and default 200. Change one number and those expectations must
// follow.
struct LinesQuery {
  std::int64_t lines = 200;
  // with_default() is what makes the parameter optional, so a request without it gets 200. A
  // member initialiser alone is not enough, as SizeQuery::n shows.
  static void rules(Rules<LinesQuery>& r) { r(&LinesQuery::lines).ge(1).le(2000).with_default(); }
};
QX_RECORD(LinesQuery, lines)

struct LogsOut {
  std::vector<std::string> lines;
};
QX_RECORD(LogsOut, lines)

struct SizeQuery {
  // No rules, so n is required in spite of its initialiser: /text without n is answered 400 with
  // type "missing".
  std::int64_t n = 0;
};
QX_RECORD(SizeQuery, n)

struct JobPath {
  // Comes from the URL, because the route template /jobs/{job_id} names it.
  std::string job_id;
  // Not named in the template, so it is described as a query parameter, and being optional it is
  // not required.
  std::optional<std::string> reason;
};
QX_RECORD(JobPath, job_id, reason)

// A path parameter that would repeat, and one known by its wire name.
struct ListPath {
  std::vector<std::string> ids;
};
QX_RECORD(ListPath, ids)

struct RenamedPath {
  std::string item;
  // The wire name replaces the C++ one in route templates: {item_id} binds to this member, while
  // {item} makes create_app throw.
  static void rules(Rules<RenamedPath>& r) { r(&RenamedPath::item).name("item_id"); }
};
QX_RECORD(RenamedPath, item)

struct NewItem {
  std::string name;
  std::int64_t qty = 1;
  // An item such as {"name":"","qty":0} breaks both rules, and the validation test relies on the
  // name's failure being reported first. {"name":"a"} passes, with qty falling back to 1.
  static void rules(Rules<NewItem>& r) {
    r(&NewItem::name).min_length(1);
    r(&NewItem::qty).ge(1).with_default();
  }
};
QX_RECORD(NewItem, name, qty)

struct NewOrder {
  std::vector<NewItem> items;
};
QX_RECORD(NewOrder, items)

struct Tick {
  std::int64_t n = 0;
};
QX_RECORD(Tick, n)

// A library's failure for a write another program kept out.
struct LockedFile : std::runtime_error, qx::DatabaseBusy {
  // This text must turn up in the log line for the refusal but not in the client's answer. The
  // DatabaseBusy base is what sets this exception apart from the plain runtime_error of /boom: it
  // ends in 409 instead of 500.
  LockedFile() : std::runtime_error("database is locked") {}
};

// Each route isolates one behaviour of the application. The handler's parameter types decide what
// is read from the request (query, path or body), and its return type decides how the answer is
// written. With the group's prefix, "/logs" is served as /api/v1/test/logs.
void add_test_routes(qx::RouteGroup& g) {
  g.get("/logs", [](const qx::Call&, const LinesQuery& q) {
     qx::Envelope<LogsOut> out;
     // The cast cannot meet a negative number, since the rules of LinesQuery have already held the
     // value to 1..2000.
     out.data.lines.assign(static_cast<std::size_t>(q.lines), "x");
     return out;
   }).summary("test logs");
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void. The same goes for the next two routes.
  g.get("/boom", [](const qx::Call&) -> qx::Empty { throw std::runtime_error("kaboom"); });
  g.get("/busy", [](const qx::Call&) -> qx::Empty { throw qx::conflict("busy"); });
  g.get("/locked", [](const qx::Call&) -> qx::Empty { throw LockedFile(); });
  // Returns a raw Response, so the body is exactly n bytes with no JSON around it. The compression
  // test needs that to hit its threshold to the byte.
  g.get("/text", [](const qx::Call&, const SizeQuery& q) {
     qx::http::Response r;
     r.headers.emplace_back("content-type", "text/plain");
     r.body.assign(static_cast<std::size_t>(q.n), 'a');
     return r;
   }).content_type("text/plain");
  g.get("/jobs/{job_id}", [](const qx::Call&, const JobPath& p) { return qx::JobRef{p.job_id}; });
  // JobRef serves as a probe here: it carries the item count and the first name back, so one item
  // named "pen" is answered as "1:pen".
  g.post("/orders", [](const qx::Call&, const qx::NoParams&, const NewOrder& o) {
     return qx::JobRef{std::to_string(o.items.size()) + ":" + o.items.front().name};
   }).status(201);
  // An optional body type accepts both an empty body and a JSON null, and each reaches the handler
  // as an empty optional. A body that is present is still validated in full, so {"qty":2} fails
  // for want of a name.
  g.post("/maybe", [](const qx::Call&, const qx::NoParams&, const std::optional<NewItem>& item) {
    return qx::JobRef{item ? item->name : "none"};
  });
  g.get("/stream", [](const qx::Call&, const SizeQuery& q) {
    // n is captured by value because the producer runs later, when the response's stream function
    // is called. By then the handler has returned and q may no longer exist.
    return qx::SseStream<Tick>{[n = q.n](qx::EventSink<Tick>& sink) {
      for (std::int64_t i = 0; i < n; ++i) {
        // send() returns false once the receiver wants no more, and returning here is what ends a
        // long stream early.
        if (!sink.send(Tick{i})) return;
      }
      // n also selects the ending: 2 fails with an error meant for the client, 3 with an
      // unexpected one, and other values end normally. Both throws come after the ticks were sent,
      // so the failure has to travel inside the stream.
      if (n == 2) throw qx::bad_request("stop");
      if (n == 3) throw std::runtime_error("stream broke");
    }};
  });
  // Asks for the name in mixed case while the test sends it in lower case, so the lookup has to
  // ignore case.
  g.get("/header", [](const qx::Call& c) { return qx::JobRef{std::string(c.header("X-Custom"))}; });
}

// The strings alone make up 500 * 8 = 4000 bytes, well over the 1024 at which the test group's
// answers are compressed. If this answer stays uncompressed, its size is not the reason.
void add_ai_routes(qx::RouteGroup& g) {
  g.get("/big", [](const qx::Call&) {
    LogsOut out;
    out.lines.assign(500, "abcdefgh");
    return out;
  });
}

// The null entry checks that a group without a registering function is accepted: create_app must
// skip it and still build the other two.
const qx::RouteGroupDef kGroups[] = {
    {"test", "/test", add_test_routes},
    {"empty", "/empty", nullptr},
    {"ai", "/ai", add_ai_routes},
};

}  // namespace at

namespace {

using qx::Json;
using qx::http::Request;
using qx::http::Response;

// Given to the runtime when an app is built and sent by the tests in the x-quibex-token header or
// the WebSocket query, so both sides agree.
constexpr const char* kToken = "tok-secret-123";

// Names are compared exactly, case included, and the first match wins. A missing header and an
// empty one both give "", so tests that must prove absence use has_header instead.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

bool has_header(const Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.first == name) return true;
  }
  return false;
}

// A failed decompression marks the test as failed but still returns "", so the caller's own
// comparison runs and reports as well.
std::string gunzip(const std::string& data) {
  auto out = qx::http::gzip_decompress(data, 1 << 24);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// GoogleTest constructs a new fixture for each test, so both apps are fresh every time and a
// handler replaced in one test cannot affect another.
class AppTest : public ::testing::Test {
 protected:
  std::shared_ptr<qx::App> make(bool dev) {
    auto rt = qx::Runtime::create(std::nullopt, kToken, dev);
    return qx::create_app(rt, at::kGroups);
  }

  // Splits the target at the first '?': "/api/v1/test/logs?lines=0" gives the path
  // "/api/v1/test/logs" and the query "lines=0". Without a '?' the path is the whole target and
  // the query stays empty. Nothing is percent-decoded. The target is copied, not moved, because it
  // is still read afterwards.
  static Request request(std::string method, std::string target, qx::http::Headers headers = {},
                         std::string body = {}) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }

  // Passing headers replaces the default list instead of adding to it. {} therefore means a
  // request without a token, and a test that wants another header must repeat the token.
  Response get(const qx::App& app, std::string target, qx::http::Headers headers = {{"x-quibex-token", kToken}}) {
    return app.handle(request("GET", std::move(target), std::move(headers)));
  }

  // The two apps share token and routes and differ only in development mode, so any difference
  // between their answers comes from that flag.
  std::shared_ptr<qx::App> app_ = make(false);
  std::shared_ptr<qx::App> dev_ = make(true);
};

// The rows fix the order of the checks. An unknown path is 401 without a token and 404 with one,
// so the token is checked before routing. /health is exempt only in that exact spelling, as
// /health/ gives 401. OPTIONS passes without a token and is then routed as usual: 405 on a known
// path, 404 on an unknown one.
TEST_F(AppTest, TokenCheck) {
  struct Case {
    bool dev;
    std::string method;
    std::string path;
    // nullopt sends no token header at all, while "" sends an empty one. Both must be refused.
    std::optional<std::string> token;
    int status;
  };
  // One character too long. Together with the row that drops the first character, it shows that a
  // near match of either length is refused.
  const std::string wrong = std::string(kToken) + "x";
  const std::vector<Case> cases = {
      {false, "GET", "/health", std::nullopt, 200},
      {false, "GET", "/health", "wrong", 200},
      {false, "GET", "/health/", std::nullopt, 401},
      {false, "GET", "/api/v1/system/status", std::nullopt, 401},
      {false, "GET", "/api/v1/system/status", wrong, 401},
      {false, "GET", "/api/v1/system/status", std::string(kToken).substr(1), 401},
      {false, "GET", "/api/v1/system/status", "", 401},
      {false, "GET", "/api/v1/system/status", kToken, 404},
      {false, "GET", "/api/v1/nope", std::nullopt, 401},
      {false, "GET", "/api/v1/nope", kToken, 404},
      {false, "GET", "/openapi.json", std::nullopt, 401},
      {false, "GET", "/openapi.json", kToken, 200},
      {true, "GET", "/openapi.json", std::nullopt, 200},
      {false, "GET", "/docs", std::nullopt, 401},
      {false, "GET", "/docs", kToken, 404},
      {true, "GET", "/docs", std::nullopt, 200},
      {true, "GET", "/docs/oauth2-redirect", std::nullopt, 200},
      {true, "GET", "/api/v1/test/logs", std::nullopt, 401},
      {true, "GET", "/api/v1/test/logs", "loc-probe", 401},
      {false, "OPTIONS", "/api/v1/test/logs", std::nullopt, 405},
      {false, "OPTIONS", "/api/v1/nope", std::nullopt, 404},
      {false, "DELETE", "/health", std::nullopt, 405},
  };
  for (const auto& c : cases) {
    qx::http::Headers h;
    if (c.token) h.emplace_back("x-quibex-token", *c.token);
    Response r = (c.dev ? dev_ : app_)->handle(request(c.method, c.path, h));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " dev=" << c.dev;
    if (c.status == 401) {
      // The body is the same for a missing and a wrong token, so the answer does not tell the two
      // apart.
      EXPECT_EQ(r.body, R"({"error":{"code":"UNAUTHORIZED","message":"未授权：令牌缺失或错误","detail":null}})");
      EXPECT_EQ(header(r, "content-type"), "application/json");
    }
  }
}

TEST_F(AppTest, HealthAndRouteFailures) {
  Response health = get(*app_, "/health", {});
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0"})");

  Response nope = get(*app_, "/api/v1/nope");
  EXPECT_EQ(nope.body, R"({"error":{"code":"NOT_FOUND","message":"接口不存在","detail":{"resource":"route"}}})");

  // The path exists but not for this method, so the answer is 405 with an Allow header listing
  // what is served, unlike the 404 for an unknown path.
  Response del = app_->handle(request("DELETE", "/api/v1/test/logs", {{"x-quibex-token", kToken}}));
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.body, R"({"error":{"code":"BAD_REQUEST","message":"不支持的请求方法","detail":null}})");
  EXPECT_EQ(header(del, "allow"), "GET");

  Response busy = get(*app_, "/api/v1/test/busy");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body,
            R"({"error":{"code":"CONFLICT","message":"当前状态不允许此操作","detail":{"reason":"busy"}}})");

  Response job = get(*app_, "/api/v1/test/jobs/j%201");  // the path is decoded by the server
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(get(*app_, "/api/v1/test/jobs/abc").body, R"({"job_id":"abc"})");
  // A path parameter matches one non-empty segment: an empty one finds no route, and neither does
  // "a/b", which spans a slash.
  EXPECT_EQ(get(*app_, "/api/v1/test/jobs/").status, 404);
  EXPECT_EQ(get(*app_, "/api/v1/test/jobs/a/b").status, 404);
  EXPECT_EQ(get(*app_, "/api/v1/test/header", {{"x-quibex-token", kToken}, {"x-custom", "v"}}).body,
            R"({"job_id":"v"})");
}

// An origin must match as a whole, so a longer host, a trailing slash, an empty or non-numeric
// port and the wrong scheme are all refused. Development mode adds other localhost ports, such as
// 5173, but loosens nothing else in the table.
TEST_F(AppTest, CrossOriginRules) {
  struct Case {
    std::string origin;
    bool normal;  // admitted outside development mode
    bool dev;     // admitted in development mode
  };
  const std::vector<Case> cases = {
      {"quibex://localhost", true, true},
      {"http://quibex.localhost", true, true},
      {"http://localhost:1420", true, true},
      {"http://localhost:5173", false, true},
      {"http://localhost:1420.evil.test", false, false},
      {"http://localhost:1420/", false, false},
      {"http://localhost:", false, false},
      {"http://localhost:14a0", false, false},
      {"https://localhost:1420", false, false},
      {"http://127.0.0.1:1420", false, false},
      {"http://quibex.localhost.evil.test", false, false},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    for (bool dev : {false, true}) {
      const qx::App& app = dev ? *dev_ : *app_;
      bool admitted = dev ? c.dev : c.normal;
      SCOPED_TRACE(c.origin + (dev ? " dev" : ""));

      // The preflight carries no token, as browsers send none with it, so it has to be answered
      // ahead of the token check. The requested headers are listed in mixed case with a space
      // after the comma, and must be accepted in that form.
      Response pre = app.handle(request("OPTIONS", "/api/v1/test/logs",
                                        {{"origin", c.origin},
                                         {"access-control-request-method", "GET"},
                                         {"access-control-request-headers", "X-Quibex-Token, content-type"}}));
      EXPECT_EQ(pre.status, admitted ? 200 : 400);
      // For a refused origin header() returns "", so this one comparison covers both outcomes. The
      // max-age below is expected even on a refused preflight.
      EXPECT_EQ(header(pre, "access-control-allow-origin"), admitted ? c.origin : "");
      EXPECT_EQ(header(pre, "access-control-max-age"), "600");
      EXPECT_FALSE(has_header(pre, "access-control-allow-credentials"));

      // Also on the token check's refusal.
      Response refused = get(app, "/api/v1/test/logs", {{"origin", c.origin}});
      EXPECT_EQ(refused.status, 401);
      EXPECT_EQ(header(refused, "access-control-allow-origin"), admitted ? c.origin : "");
      EXPECT_FALSE(has_header(refused, "access-control-allow-credentials"));

      Response ok = get(app, "/health", {{"origin", c.origin}});
      EXPECT_EQ(header(ok, "access-control-allow-origin"), admitted ? c.origin : "");
      if (admitted) {
        // The answer depends on the Origin header, so caches must be told to keep the variants
        // apart.
        EXPECT_EQ(header(ok, "vary"), "Origin");
      }
    }
  }
  // The origin and method are acceptable here, so only the unlisted request header can cause the
  // 400.
  Response bad_header = app_->handle(request("OPTIONS", "/api/v1/test/logs",
                                             {{"origin", "http://localhost:1420"},
                                              {"access-control-request-method", "GET"},
                                              {"access-control-request-headers", "x-other"}}));
  EXPECT_EQ(bad_header.status, 400);
  Response no_origin = get(*app_, "/health", {});
  EXPECT_FALSE(has_header(no_origin, "access-control-allow-origin"));
}

TEST_F(AppTest, ValidationFailuresHaveTheErrorShape) {
  Response zero = get(*app_, "/api/v1/test/logs?lines=0");
  EXPECT_EQ(zero.status, 400);
  Json body = Json::parse(zero.body);
  EXPECT_EQ(body["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(body["error"]["message"], "参数校验失败");
  ASSERT_EQ(body["error"]["detail"]["errors"].size(), 1u);
  // Compares the serialised text, which pins the order of the keys too. "loc" starts with the part
  // of the request that failed, while "path" leaves that part out: ["query","lines"] becomes
  // "lines".
  EXPECT_EQ(body["error"]["detail"]["errors"][0].dump(),
            R"({"loc":["query","lines"],"msg":"应大于或等于 1","type":"greater_than_equal",)"
            R"("path":"lines","message":"应大于或等于 1"})");

  struct Case {
    std::string method, target, body;
    int status;
    std::string first_loc, first_type;
  };
  // The rows keep the ways a body can fail apart: an empty body is "missing", cut-off text is
  // "json_invalid", and "[]", valid JSON of the wrong kind, is "model_attributes_type". In the
  // orders row with two items, the index 1 in the location points at the second one.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/test/logs?lines=2001", "", 400, R"(["query","lines"])", "less_than_equal"},
      {"GET", "/api/v1/test/logs?lines=ten", "", 400, R"(["query","lines"])", "int_parsing"},
      {"GET", "/api/v1/test/logs?lines=3", "", 200, "", ""},
      {"GET", "/api/v1/test/text", "", 400, R"(["query","n"])", "missing"},
      {"POST", "/api/v1/test/orders", R"({"items":[{"name":"a"},{"name":"","qty":0}]})", 400,
       R"(["body","items",1,"name"])", "string_too_short"},
      {"POST", "/api/v1/test/orders", R"({"items":[{"name":"a"}]})", 201, "", ""},
      {"POST", "/api/v1/test/orders", R"({"items":)", 400, R"(["body"])", "json_invalid"},
      {"POST", "/api/v1/test/orders", "", 400, R"(["body"])", "missing"},
      {"POST", "/api/v1/test/orders", "[]", 400, R"(["body"])", "model_attributes_type"},
      {"POST", "/api/v1/test/maybe", "", 200, "", ""},
      {"POST", "/api/v1/test/maybe", "null", 200, "", ""},
      {"POST", "/api/v1/test/maybe", R"({"qty":2})", 400, R"(["body","name"])", "missing"},
  };
  for (const auto& c : cases) {
    Response r = app_->handle(request(c.method, c.target, {{"x-quibex-token", kToken}}, c.body));
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " -> " << r.body;
    // Only failures carry an error list; rows expecting 200 or 201 leave the last two columns
    // empty.
    if (c.status != 400) continue;
    Json e = Json::parse(r.body)["error"]["detail"]["errors"][0];
    EXPECT_EQ(e["loc"].dump(), c.first_loc) << c.target << " " << c.body;
    EXPECT_EQ(e["type"], c.first_type) << c.target << " " << c.body;
    EXPECT_EQ(e["message"], e["msg"]);
    // A failure of the body as a whole names no member, so nothing is left for the path.
    if (c.first_loc == R"(["body"])") {
      EXPECT_EQ(e["path"], "");
    }
  }
  EXPECT_EQ(app_->handle(request("POST", "/api/v1/test/orders", {{"x-quibex-token", kToken}},
                                 R"({"items":[{"name":"pen"}]})")).body,
            R"({"job_id":"1:pen"})");
}

TEST_F(AppTest, UnexpectedFailureIsLoggedOnceAndServingGoesOn) {
  // Must exist before the request, since it only sees what is logged during its lifetime.
  qx::testing_support::LogCapture capture;
  Response r = get(*app_, "/api/v1/test/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"code":"INTERNAL","message":"内部错误，详见日志","detail":null}})");
  std::string log = capture.text();
  EXPECT_EQ(capture.count("unhandled error: kaboom"), 1) << log;
  EXPECT_NE(log.find(" ERROR "), std::string::npos) << log;
  EXPECT_NE(log.find("std::runtime_error: kaboom"), std::string::npos) << log;  // the trace
  // The cause belongs in the log only; the client gets the general message.
  EXPECT_EQ(r.body.find("kaboom"), std::string::npos);
  // A QxError is the user's answer, never logged as a failure; a busy user
  // database is a refusal in words, logged as one.
  get(*app_, "/api/v1/test/busy");
  Response locked = get(*app_, "/api/v1/test/locked");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.body,
            R"({"error":{"code":"CONFLICT","message":"用户数据库繁忙，写入未完成，请稍后重试","detail":{"reason":"database_busy"}}})");
  // The capture keeps accumulating, so a count of still 1 shows that neither /busy nor /locked
  // added an "unhandled error" to the one from /boom.
  log = capture.text();
  EXPECT_EQ(capture.count("unhandled error"), 1) << log;
  EXPECT_EQ(capture.count("request refused, the user database is busy: database is locked"), 1) << log;
  const auto refused = log.find("request refused");
  // Cuts out the start of the log line that holds the match, to read its level. With the newline
  // at 99 and the match at 120 it takes 21 characters from 100, up to and including the 'r' of
  // "request". On the first line rfind gives npos, and the unsigned wrap-around makes the start 0
  // and the length refused + 1, which is the same cut.
  const auto line = log.substr(log.rfind('\n', refused) + 1, refused - log.rfind('\n', refused));
  EXPECT_NE(line.find(" INFO "), std::string::npos) << log;
  EXPECT_EQ(get(*app_, "/api/v1/test/logs?lines=1").status, 200);
}

TEST_F(AppTest, CompressionThresholdAndExclusions) {
  qx::http::Headers gz = {{"x-quibex-token", kToken}, {"accept-encoding", "br, gzip, deflate"}};
  // 1023 and 1024 lie on either side of the threshold: a body of exactly 1024 bytes is already
  // compressed.
  for (int n : {1023, 1024, 5000}) {
    Response r = get(*app_, "/api/v1/test/text?n=" + std::to_string(n), gz);
    bool packed = n >= 1024;
    EXPECT_EQ(header(r, "content-encoding"), packed ? "gzip" : "") << n;
    EXPECT_EQ(packed ? gunzip(r.body) : r.body, std::string(static_cast<std::size_t>(n), 'a'));
    if (packed) {
      EXPECT_NE(header(r, "vary").find("Accept-Encoding"), std::string::npos);
    }
  }
  Response json = get(*app_, "/api/v1/test/logs?lines=1000", gz);
  EXPECT_EQ(header(json, "content-encoding"), "gzip");
  EXPECT_EQ(Json::parse(gunzip(json.body))["data"]["lines"].size(), 1000u);

  Response plain = get(*app_, "/api/v1/test/logs?lines=1000");
  EXPECT_FALSE(has_header(plain, "content-encoding"));
  // A quality of 0 means the client refuses gzip, so merely finding the word in the header must
  // not turn compression on.
  Response refused = get(*app_, "/api/v1/test/logs?lines=1000", {{"x-quibex-token", kToken}, {"accept-encoding", "gzip;q=0"}});
  EXPECT_FALSE(has_header(refused, "content-encoding"));
  Response ai = get(*app_, "/api/v1/ai/big", gz);
  // Rules out the size threshold as the reason for the missing encoding, which leaves the /ai
  // group's exclusion.
  EXPECT_GT(ai.body.size(), 1024u);
  EXPECT_FALSE(has_header(ai, "content-encoding"));
  Response described = get(*app_, "/openapi.json", gz);
  EXPECT_EQ(header(described, "content-encoding"), "gzip");
}

TEST_F(AppTest, EventStreams) {
  qx::http::Headers gz = {{"x-quibex-token", kToken}, {"accept-encoding", "gzip"}};
  // Fetches the response, then plays the server by calling its stream function with a sink that
  // collects chunks. The producer runs inside that call, not inside get(). The client accepts gzip
  // on purpose, to show that event streams are left uncompressed.
  auto run = [&](int n, std::size_t stop_after = 1000) {
    Response r = get(*app_, "/api/v1/test/stream?n=" + std::to_string(n), gz);
    EXPECT_EQ(header(r, "content-type"), "text/event-stream");
    EXPECT_FALSE(has_header(r, "content-encoding"));
    EXPECT_TRUE(static_cast<bool>(r.stream));
    std::vector<std::string> chunks;
    if (r.stream) {
      r.stream([&](std::string_view c) {
        chunks.emplace_back(c);
        // The chunk is stored before the answer is given, so stop_after = 2 returns true for the
        // first and false for the second, leaving exactly two chunks.
        return chunks.size() < stop_after;
      });
    }
    return chunks;
  };
  EXPECT_EQ(run(1), (std::vector<std::string>{"data: {\"n\":0}\r\n\r\n"}));
  // Two ticks and then the error event make three chunks. By the time of the throw the stream has
  // begun, so the error arrives as an event with the usual error body.
  auto failed = run(2);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[2],
            "event: error\r\ndata: {\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"stop\",\"detail\":null}}\r\n\r\n");
  {
    qx::testing_support::LogCapture capture;
    // An unexpected failure ends the stream with the general INTERNAL error, and its own text goes
    // to the log once.
    auto broke = run(3);
    EXPECT_NE(broke.back().find("INTERNAL"), std::string::npos);
    EXPECT_EQ(capture.count("unhandled error: stream broke"), 1);
  }
  EXPECT_EQ(run(50, 2).size(), 2u);  // the producer stops once the client is gone
  EXPECT_EQ(get(*app_, "/api/v1/test/stream?n=-").status, 400);  // validated before streaming
}

TEST_F(AppTest, OpenApiDescribesEveryRoute) {
  Json doc = Json::parse(app_->openapi_json());
  EXPECT_TRUE(doc["openapi"].get<std::string>().starts_with("3."));
  EXPECT_EQ(doc["info"]["title"], "quibex");
  EXPECT_EQ(doc["info"]["version"], "0.1.0");
  // Bound as const so that later lookups cannot insert keys; operator[] on a non-const Json would
  // add a null for a missing one.
  const Json& paths = doc["paths"];
  EXPECT_FALSE(paths.contains("/openapi.json"));
  EXPECT_FALSE(paths.contains("/docs"));
  // In OpenAPI an empty security list on an operation lifts the document-wide requirement, which
  // matches /health being served without a token.
  EXPECT_EQ(paths["/health"]["get"]["security"], Json::array());

  const Json& logs = paths["/api/v1/test/logs"]["get"];
  EXPECT_EQ(logs["tags"], Json::array({"test"}));
  EXPECT_EQ(logs["summary"], "test logs");
  ASSERT_EQ(logs["parameters"].size(), 1u);
  const Json& lines = logs["parameters"][0];
  EXPECT_EQ(lines["name"], "lines");
  EXPECT_EQ(lines["in"], "query");
  // Follows from with_default() in LinesQuery, not from the member's type.
  EXPECT_EQ(lines["required"], false);
  EXPECT_EQ(lines["schema"]["type"], "integer");
  EXPECT_EQ(lines["schema"]["minimum"], 1);
  EXPECT_EQ(lines["schema"]["maximum"], 2000);
  EXPECT_EQ(lines["schema"]["default"], 200);
  EXPECT_EQ(logs["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/Envelope_LogsOut_");
  EXPECT_EQ(logs["responses"]["default"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ErrorBody");

  const Json& job = paths["/api/v1/test/jobs/{job_id}"]["get"];
  EXPECT_EQ(job["parameters"][0]["in"], "path");
  EXPECT_EQ(job["parameters"][0]["required"], true);
  EXPECT_EQ(job["parameters"][1]["in"], "query");
  EXPECT_EQ(job["parameters"][1]["required"], false);

  const Json& orders = paths["/api/v1/test/orders"]["post"];
  EXPECT_EQ(orders["requestBody"]["required"], true);
  EXPECT_TRUE(orders["responses"].contains("201"));
  EXPECT_EQ(paths["/api/v1/test/maybe"]["post"]["requestBody"]["required"], false);
  EXPECT_TRUE(paths["/api/v1/test/stream"]["get"]["responses"]["200"]["content"].contains("text/event-stream"));
  EXPECT_TRUE(paths["/api/v1/test/text"]["get"]["responses"]["200"]["content"].contains("text/plain"));

  // Every reference resolves, and operation ids are unique.
  const Json& schemas = doc["components"]["schemas"];
  std::vector<std::string> refs;
  // A std::function because the lambda calls itself by name, which a plain auto lambda cannot do.
  // It visits objects and arrays to any depth and collects the value of each "$ref" key.
  std::function<void(const Json&)> walk = [&](const Json& j) {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "$ref") refs.push_back(it.value());
        else walk(it.value());
      }
    } else if (j.is_array()) {
      for (const auto& e : j) walk(e);
    }
  };
  walk(doc);
  // Without this the loop below would pass on a document with no references at all.
  EXPECT_GT(refs.size(), 5u);
  for (const auto& ref : refs) {
    // Has to stop the test on failure, because the next line cuts off a fixed 21 characters, the
    // length of this prefix, to get the schema's name.
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    EXPECT_TRUE(schemas.contains(ref.substr(21))) << ref;
  }
  std::set<std::string> ids;
  for (const auto& [path, item] : paths.items()) {
    // insert().second is false when the id is already in the set, so a repeated operation id fails
    // at its second appearance.
    for (const auto& [method, op] : item.items()) EXPECT_TRUE(ids.insert(op["operationId"]).second) << path;
  }
  EXPECT_EQ(doc["components"]["securitySchemes"]["QuibexToken"]["name"], "X-Quibex-Token");
  EXPECT_TRUE(schemas.contains("NewOrder"));
  EXPECT_TRUE(schemas.contains("Meta"));
  EXPECT_TRUE(schemas.contains("Delay"));

  Response served = get(*app_, "/openapi.json");
  EXPECT_EQ(served.body, app_->openapi_json());
  EXPECT_EQ(header(served, "content-type"), "application/json");
}

TEST_F(AppTest, DocsPageIsSelfContained) {
  Response r = get(*dev_, "/docs", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8");
  EXPECT_NE(header(r, "content-security-policy").find("default-src 'none'"), std::string::npos);
  EXPECT_NE(r.body.find("/openapi.json"), std::string::npos);
  // Each of these marks a resource fetched from elsewhere. The page may refer to /openapi.json on
  // its own server but must load nothing from outside.
  for (const char* outside : {"<script src", "<link", "http://", "https://", "cdn"}) {
    EXPECT_EQ(r.body.find(outside), std::string::npos) << outside;
  }
}

// Route mistakes have to surface as std::logic_error while the app is being built, not when the
// first request arrives. Each group holds a single faulty route, so each throw has one possible
// cause.
TEST(AppBuild, BrokenDeclarationsAreRefused) {
  auto rt = qx::Runtime::create(std::nullopt, kToken);
  // The template asks for {missing}, but SizeQuery has only n, so nothing could receive the value.
  auto no_member = [](qx::RouteGroup& g) {
    g.get("/x/{missing}", [](const qx::Call&, const at::SizeQuery&) { return qx::Empty{}; });
  };
  const qx::RouteGroupDef groups[] = {{"bad", "/bad", no_member}};
  EXPECT_THROW(qx::create_app(rt, groups), std::logic_error);
  // The brace is never closed, so the template itself cannot be parsed.
  auto malformed = [](qx::RouteGroup& g) { g.get("/x/{a", [](const qx::Call&) { return qx::Empty{}; }); };
  const qx::RouteGroupDef groups2[] = {{"bad", "/bad", malformed}};
  EXPECT_THROW(qx::create_app(rt, groups2), std::logic_error);
  // One path segment holds one value, so a list member cannot be bound to it.
  auto list_in_path = [](qx::RouteGroup& g) {
    g.get("/x/{ids}", [](const qx::Call&, const at::ListPath&) { return qx::Empty{}; });
  };
  const qx::RouteGroupDef groups3[] = {{"bad", "/bad", list_in_path}};
  EXPECT_THROW(qx::create_app(rt, groups3), std::logic_error);
  // The path names the member by its wire name, not by its C++ name.
  auto cpp_name = [](qx::RouteGroup& g) {
    g.get("/x/{item}", [](const qx::Call&, const at::RenamedPath&) { return qx::Empty{}; });
  };
  const qx::RouteGroupDef groups4[] = {{"bad", "/bad", cpp_name}};
  EXPECT_THROW(qx::create_app(rt, groups4), std::logic_error);
  // The counterpart of the case above: with the wire name the app builds, and the request below
  // shows that the segment really lands in the renamed member.
  auto wire_name = [](qx::RouteGroup& g) {
    g.get("/x/{item_id}", [](const qx::Call&, const at::RenamedPath& p) { return qx::JobRef{p.item}; });
  };
  const qx::RouteGroupDef groups5[] = {{"good", "/good", wire_name}};
  auto app = qx::create_app(rt, groups5);
  Request req;
  req.method = "GET";
  req.target = req.path = "/api/v1/good/x/abc";
  req.headers = {{"x-quibex-token", kToken}};
  Response r = app->handle(req);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["job_id"], "abc");
}

// ---------------------------------------------------------------------------
// WebSocket slot and hooks

class FakeConnection : public qx::http::WsConnection {
 public:
  void send_text(std::string text) override { sent.push_back(std::move(text)); }
  // Keeps the code and drops the reason. 0 stands for "not closed", which is what is_open() tests.
  void close(std::uint16_t code, std::string) override { closed = code; }
  bool is_open() const override { return closed == 0; }
  std::size_t pending() const override { return 0; }
  std::vector<std::string> sent;
  std::uint16_t closed = 0;
};

TEST_F(AppTest, WebSocketSlotChecksTheTokenUntilTheHubExists) {
  // Fetched once, before a hub is set, and used again at the end of the test. The last check
  // therefore depends on this handler looking up the current hub at each call.
  auto ws = app_->ws_handler();
  auto bad = std::make_shared<FakeConnection>();
  ws.on_open(bad, request("GET", "/ws?token=nope"));
  EXPECT_EQ(bad->closed, 4401);
  auto none = std::make_shared<FakeConnection>();
  ws.on_open(none, request("GET", "/ws"));
  EXPECT_EQ(none->closed, 4401);
  auto good = std::make_shared<FakeConnection>();
  ws.on_open(good, request("GET", std::string("/ws?token=") + kToken));
  // Without a hub a connection with the right token stays open, but its messages get no answer.
  ws.on_message(good, R"({"op":"ping"})");
  ws.on_close(good);
  EXPECT_EQ(good->closed, 0);
  EXPECT_TRUE(good->sent.empty());

  int opened = 0;
  qx::http::WsHandler hub;
  hub.on_open = [&](const auto&, const auto&) { ++opened; };
  app_->set_ws_handler(hub);
  // This request carries no token and still reaches the hub, so once a hub is set the slot hands
  // the connection over without checking the token itself.
  ws.on_open(good, request("GET", "/ws"));
  EXPECT_EQ(opened, 1);
}

class FakeAi : public qx::AiService {
 public:
  // The list belongs to the test and is held by reference, so it must be alive whenever a method
  // here runs. Each recording method notes its call before it may throw, so failed calls show up
  // too.
  explicit FakeAi(std::vector<std::string>& calls) : calls_(calls) {}
  void bind_loop(qx::LoopPost post) override {
    calls_.push_back("bind");
    post_ = std::move(post);
  }
  void reload() override {
    calls_.push_back("reload");
    if (fail_reload) throw std::runtime_error("no channel");
  }
  bool ready() const override { return true; }
  void aclose() override {
    calls_.push_back("aclose");
    if (fail_close) throw std::runtime_error("close failed");
  }
  bool fail_reload = false;
  bool fail_close = false;
  qx::LoopPost post_;

 private:
  std::vector<std::string>& calls_;
};

// Stands in for the server: post runs the callback at once.
struct InlineServer {
  // Counts the callbacks handed over, so a test can tell delivery through the server's loop from
  // direct delivery.
  int posted = 0;
  bool post(std::function<void()> fn) {
    ++posted;
    fn();
    return true;
  }
};

TEST(AppHooks, StartBindsTheLoopThenStartsAndStopClosesTheAssistant) {
  auto rt = qx::Runtime::create(std::nullopt, kToken);
  std::vector<std::string> calls;
  auto ai = std::make_shared<FakeAi>(calls);
  rt->ai = ai;
  auto app = qx::create_app(rt, {});
  InlineServer server;
  app->start_hook(server);
  // The order matters: reload may already need the loop, so it has to be bound first.
  EXPECT_EQ(calls, (std::vector<std::string>{"bind", "reload"}));
  ASSERT_TRUE(ai->post_);

  // The bus now delivers to queues through the server's loop.
  auto queue = rt->bus->subscribe({"system"});
  rt->bus->publish("system", Json{{"kind", "settings_changed"}});
  // publish goes through the server's post once. As InlineServer runs the callback at once, the
  // event is in the queue by the next line; a real loop would deliver it later.
  EXPECT_EQ(server.posted, 1);
  EXPECT_EQ(queue->size(), 1u);

  // Set only now, so that the start above succeeds and only the shutdown meets the failure.
  ai->fail_close = true;
  qx::testing_support::LogCapture capture;
  app->stop_hook();  // the assistant's failure does not keep the runtime up
  EXPECT_EQ(calls.back(), "aclose");
  EXPECT_EQ(capture.count("runtime stopped"), 1);
}

// In contrast to stopping, a failure while starting is passed on to the caller of start_hook, so
// an app that could not start is not taken for a running one.
TEST(AppHooks, FailingStartSurfaces) {
  auto rt = qx::Runtime::create(std::nullopt, kToken);
  std::vector<std::string> calls;
  auto ai = std::make_shared<FakeAi>(calls);
  ai->fail_reload = true;
  rt->ai = ai;
  auto app = qx::create_app(rt, {});
  InlineServer server;
  EXPECT_THROW(app->start_hook(server), std::runtime_error);
}

// The schema-export runtime only has to describe the routes. Both hooks must accept it without
// posting anything to the server, and the OpenAPI document must still list the paths.
TEST(AppHooks, PlaceholderRuntimeHasNothingToBind) {
  auto app = qx::create_app(qx::Runtime::for_schema_export(), at::kGroups);
  InlineServer server;
  app->start_hook(server);
  app->stop_hook();
  EXPECT_EQ(server.posted, 0);
  EXPECT_FALSE(Json::parse(app->openapi_json())["paths"].empty());
}

// Covers a difference in the last character, a string that is a prefix of the other, and empty
// input, where two empty strings count as equal.
TEST(Tokens, ConstantTimeCompare) {
  EXPECT_TRUE(qx::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(qx::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(qx::constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(qx::constant_time_equal("", "a"));
  EXPECT_TRUE(qx::constant_time_equal("", ""));
}

}  // namespace
