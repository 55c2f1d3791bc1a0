// The core route groups against the real backend: settings (with the
// settings_changed notice over the WebSocket), secrets (never echoed, never
// logged), jobs and sync tasks, the system routes, the WebSocket protocol,
// and the two export tools.
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::BackendOptions;
using testing::BackendProcess;
using testing::HttpOptions;
using testing::WsClient;

constexpr auto kWait = qx::testing::kHangGuard;

BackendOptions options() {
  BackendOptions o;
  o.env["QUIBEX_KEYRING"] = "memory";
  return o;
}

// A started backend with helpers for token-carrying requests.
struct Backend {
  BackendProcess p{options()};

  testing::HttpResult call(const std::string& method, const std::string& path, const std::string& body = {}) {
    HttpOptions o;
    o.headers = {{"X-Quibex-Token", p.token()}, {"Content-Type", "application/json"}};
    return testing::http_request(method, p.base_url() + path, body, o);
  }
  // The answer's JSON, after checking the status.
  json expect(int status, const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return r.body.empty() ? json() : json::parse(r.body, nullptr, false);
  }
  std::unique_ptr<WsClient> ws(const std::string& token) {
    auto c = std::make_unique<WsClient>();
    c->connect(p.port(), "/ws?token=" + token);
    return c;
  }
  std::unique_ptr<WsClient> ws() { return ws(p.token()); }
  // Stops the backend so that its log is complete.
  void stop() {
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(20s));
  }
  std::string log_text() {
    std::ifstream in(p.data_dir() / "logs" / "backend.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

json next_json(WsClient& c, std::chrono::milliseconds timeout = kWait) {
  auto ev = c.receive(timeout);
  if (!ev) return json();
  if (auto* m = std::get_if<WsClient::Message>(&*ev)) return json::parse(m->text);
  return json{{"closed", std::get<WsClient::Close>(*ev).code}};
}

// The next settings_changed notice; other system notices (a network change
// makes the source router publish its breakers' states) are skipped.
json next_settings_changed(WsClient& c) {
  for (;;) {
    json m = next_json(c);
    if (m.is_null() || m.contains("closed")) return m;
    if (m["type"] == "system" && m["data"]["kind"] == "settings_changed") return m;
  }
}

void expect_error(const json& body, const std::string& code, const std::string& message) {
  EXPECT_EQ(body["error"]["code"], code) << body.dump();
  EXPECT_EQ(body["error"]["message"], message) << body.dump();
}

void expect_envelope(const json& body, const std::string& source) {
  ASSERT_TRUE(body.is_object()) << body.dump();
  EXPECT_EQ(body["meta"]["source"], source) << body.dump();
  EXPECT_TRUE(body["meta"]["as_of"].is_string()) << body.dump();
}

// ---------------------------------------------------------------------------

TEST(SettingsRoutes, ListChangeAndNoticeOverTheWebSocket) {
  Backend b;
  json all = b.expect(200, "GET", "/api/v1/settings");
  expect_envelope(all, "db");
  std::vector<std::string> keys;
  for (auto& [k, v] : all["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, config::settings_keys());
  EXPECT_EQ(keys.size(), 29u);
  EXPECT_EQ(all["data"]["ui.theme"], "dark");
  EXPECT_EQ(all["data"]["ai.monthly_budget_usd"], 50);
  EXPECT_TRUE(all["data"]["ai.monthly_budget_usd"].is_number_integer());

  auto listener = b.ws();
  auto silent = b.ws();
  ASSERT_EQ(next_json(*listener)["type"], "hello");
  ASSERT_EQ(next_json(*silent)["type"], "hello");
  listener->send(R"({"op":"subscribe","topics":["system"]})");
  listener->send(R"({"op":"ping"})");
  ASSERT_EQ(next_json(*listener)["type"], "pong");

  json changed = b.expect(200, "PATCH", "/api/v1/settings", R"({"ui.theme":"light"})");
  expect_envelope(changed, "db");
  EXPECT_EQ(changed["data"]["ui.theme"], "light");
  EXPECT_EQ(changed["data"].size(), 29u);
  EXPECT_EQ(next_settings_changed(*listener),
            json::parse(R"({"type":"system","data":{"kind":"settings_changed","keys":["ui.theme"]}})"));
  EXPECT_EQ(b.expect(200, "GET", "/api/v1/settings")["data"]["ui.theme"], "light");

  // A change of the network settings re-applies the policy and still answers.
  json net = b.expect(200, "PATCH", "/api/v1/settings", R"({"network.proxy_mode":"off","ui.updown":"green_up"})");
  EXPECT_EQ(net["data"]["network.proxy_mode"], "off");
  EXPECT_EQ(next_settings_changed(*listener)["data"]["keys"], json::parse(R"(["network.proxy_mode","ui.updown"])"));
  EXPECT_EQ(b.expect(200, "GET", "/api/v1/system/network")["data"]["mode"], "off");

  // Refusals change nothing and publish nothing.
  json empty = b.expect(400, "PATCH", "/api/v1/settings", "{}");
  expect_error(empty, "BAD_REQUEST", "没有要修改的设置");
  EXPECT_EQ(empty["error"]["detail"], json::parse(R"({"key":null})"));
  expect_error(b.expect(400, "PATCH", "/api/v1/settings", R"(["ui.theme"])"), "BAD_REQUEST", "参数校验失败");
  json bad = b.expect(400, "PATCH", "/api/v1/settings", R"({"ui.theme":"pink"})");
  expect_error(bad, "BAD_REQUEST", "ui.theme：只能是 dark / light / system 之一");
  EXPECT_EQ(bad["error"]["detail"]["key"], "ui.theme");
  expect_error(b.expect(400, "PATCH", "/api/v1/settings", R"({"ui.nope":1})"), "BAD_REQUEST",
               "未知的设置项：ui.nope");

  // The refusals published nothing, and the socket that never subscribed got
  // nothing at all: its next frame is its pong.
  listener->send(R"({"op":"ping"})");
  for (json m = next_json(*listener); m["type"] != "pong"; m = next_json(*listener)) {
    ASSERT_EQ(m["type"], "system") << m.dump();
    EXPECT_NE(m["data"]["kind"], "settings_changed") << m.dump();
  }
  silent->send(R"({"op":"ping"})");
  EXPECT_EQ(next_json(*silent)["type"], "pong");
}

TEST(SecretRoutes, StatusStoreDeleteAndTheValueIsNeverShownOrLogged) {
  Backend b;
  const std::string value = "tok-Zq81-never-shown-9d2f";
  json list = b.expect(200, "GET", "/api/v1/secrets");
  expect_envelope(list, "keychain");
  ASSERT_EQ(list["data"].size(), config::secret_defs().size());
  EXPECT_EQ(list["data"][0]["name"], "anthropic_api_key");
  EXPECT_EQ(list["data"][0]["is_set"], false);

  json nope = b.expect(404, "PUT", "/api/v1/secrets/nope", R"({"value":"x1234"})");
  expect_error(nope, "NOT_FOUND", "资源不存在");
  EXPECT_EQ(nope["error"]["detail"], json::parse(R"({"resource":"secret","id":"nope"})"));
  EXPECT_EQ(b.expect(404, "DELETE", "/api/v1/secrets/nope")["error"]["detail"]["resource"], "secret");
  expect_error(b.expect(400, "PUT", "/api/v1/secrets/tushare_token", "{}"), "BAD_REQUEST", "参数校验失败");
  expect_error(b.expect(400, "PUT", "/api/v1/secrets/tushare_token", R"({"value":"   "})"), "BAD_REQUEST",
               "密钥不能为空");
  EXPECT_EQ(b.expect(400, "PUT", "/api/v1/secrets/anthropic_api_key", R"({"value":"abcdefgh"})")["error"]["code"],
            "BAD_REQUEST");
  for (const char* bad : {R"({"value":"tok\u0000tail"})", R"({"value":"tok\r\nX-Injected: 1"})"}) {
    json refused = b.expect(400, "PUT", "/api/v1/secrets/tushare_token", bad);
    expect_error(refused, "BAD_REQUEST", "参数校验失败");
    EXPECT_EQ(refused["error"]["detail"]["errors"][0]["loc"], json::parse(R"(["body","value"])")) << refused.dump();
  }

  std::vector<std::string> bodies;
  auto r = b.call("PUT", "/api/v1/secrets/tushare_token", json{{"value", value}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  bodies.push_back(r.body);
  json put = json::parse(r.body);
  EXPECT_EQ(put["data"], json::parse(R"({"name":"tushare_token","label":"Tushare Token","is_set":true,"used_by":["备用数据源"]})"));
  r = b.call("GET", "/api/v1/secrets");
  bodies.push_back(r.body);
  for (const json listed = json::parse(r.body); const auto& s : listed["data"]) {
    EXPECT_EQ(s["is_set"], s["name"] == "tushare_token") << s.dump();
  }
  r = b.call("GET", "/api/v1/settings");
  bodies.push_back(r.body);
  r = b.call("GET", "/api/v1/system/logs?lines=2000");
  bodies.push_back(r.body);

  // The assistant checks its channel; without a key there is nothing to check.
  json verify = b.expect(200, "POST", "/api/v1/secrets/anthropic_api_key/verify");
  EXPECT_EQ(verify["data"], json::parse(R"({"ok":false,"message":"还没有设置 API Key","models":null})"));

  r = b.call("DELETE", "/api/v1/secrets/tushare_token");
  ASSERT_EQ(r.status, 200) << r.body;
  bodies.push_back(r.body);
  EXPECT_EQ(json::parse(r.body)["data"]["is_set"], false);

  for (const auto& body : bodies) EXPECT_EQ(body.find(value), std::string::npos) << body;
  b.stop();
  std::string log = b.log_text();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(value), std::string::npos);
}

TEST(JobAndSyncRoutes, ListsRefusalsAndValidation) {
  Backend b;
  json tasks = b.expect(200, "GET", "/api/v1/sync/tasks");
  expect_envelope(tasks, "computed");
  ASSERT_EQ(tasks["data"].size(), 42u);
  const json& first = tasks["data"][0];
  std::vector<std::string> members;
  for (auto& [k, v] : first.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "schedule_text", "phase_no", "enabled", "runnable",
                                               "next_run_at", "last_success_at", "last_error"}));
  json news_poll;
  for (const auto& t : tasks["data"]) {
    if (t["id"] == "news_poll") news_poll = t;
    if (!t["enabled"].get<bool>()) {
      EXPECT_TRUE(t["next_run_at"].is_null()) << t.dump();
    }
  }
  ASSERT_FALSE(news_poll.is_null());
  EXPECT_EQ(news_poll["enabled"], false);

  json disabled = b.expect(409, "POST", "/api/v1/sync/tasks/news_poll/run");
  expect_error(disabled, "CONFLICT", "该任务将在第 2 期启用");
  EXPECT_EQ(disabled["error"]["detail"], json::parse(R"({"reason":"task_disabled"})"));
  json unknown = b.expect(404, "POST", "/api/v1/sync/tasks/no_such_task/run");
  EXPECT_EQ(unknown["error"]["detail"], json::parse(R"({"resource":"sync_task","id":"no_such_task"})"));

  json cancel = b.expect(404, "POST", "/api/v1/jobs/0123456789abcdef/cancel");
  expect_error(cancel, "NOT_FOUND", "资源不存在");
  EXPECT_EQ(cancel["error"]["detail"], json::parse(R"({"resource":"job","id":"0123456789abcdef"})"));
  EXPECT_EQ(b.expect(404, "GET", "/api/v1/jobs/0123456789abcdef")["error"]["detail"]["resource"], "job");

  for (std::string limit : {"201", "0", "x"}) {
    json bad = b.expect(400, "GET", "/api/v1/jobs?limit=" + limit);
    expect_error(bad, "BAD_REQUEST", "参数校验失败");
    EXPECT_EQ(bad["error"]["detail"]["errors"][0]["loc"], json::parse(R"(["query","limit"])")) << limit;
  }
  json jobs = b.expect(200, "GET", "/api/v1/jobs?status=queued,%20running,&limit=200");
  expect_envelope(jobs, "computed");
  EXPECT_TRUE(jobs["data"].is_array());
}

TEST(SystemRoutes, StatusNetworkLogsAndWsTypes) {
  Backend b;
  json status = b.expect(200, "GET", "/api/v1/system/status");
  expect_envelope(status, "computed");
  const json& s = status["data"];
  EXPECT_EQ(s["version"], "0.1.0");
  EXPECT_EQ(s["dev"], false);
  EXPECT_EQ(s["data_dir"], b.p.data_dir().string());
  EXPECT_TRUE(s["db_size_mb"]["duckdb"].is_number());
  EXPECT_TRUE(s["db_size_mb"]["sqlite"].is_number());
  EXPECT_EQ(s["network"]["mode"], "auto");
  EXPECT_EQ(s["ai"]["key_set"], false);
  EXPECT_EQ(s["ai"]["provider"], "api");
  EXPECT_EQ(s["ai"]["budget_usd"], 50.0);
  EXPECT_EQ(s["sources_down"], 0);

  json net = b.expect(200, "GET", "/api/v1/system/network");
  EXPECT_EQ(net["data"]["mode"], "auto");
  EXPECT_EQ(net["data"]["sources"].size(), 28u);

  json zero = b.expect(400, "GET", "/api/v1/system/logs?lines=0");
  expect_error(zero, "BAD_REQUEST", "参数校验失败");
  const json& e = zero["error"]["detail"]["errors"][0];
  EXPECT_EQ(e["loc"], json::parse(R"(["query","lines"])"));
  EXPECT_EQ(e["type"], "greater_than_equal");
  for (const char* k : {"msg", "path", "message"}) EXPECT_TRUE(e[k].is_string()) << k;
  EXPECT_EQ(b.expect(400, "GET", "/api/v1/system/logs?lines=2001")["error"]["message"], "参数校验失败");
  // The start-up tasks write to the log while these reads run, so the single
  // last line is placed between the reads on either side of it: at or after
  // the last line read before it, and among the lines read after it.
  json before = b.expect(200, "GET", "/api/v1/system/logs");
  ASSERT_FALSE(before["data"].empty());
  json one = b.expect(200, "GET", "/api/v1/system/logs?lines=1");
  expect_envelope(one, "computed");
  ASSERT_EQ(one["data"].size(), 1u);
  EXPECT_FALSE(one["data"][0].get<std::string>().empty());
  json many = b.expect(200, "GET", "/api/v1/system/logs");
  EXPECT_LE(many["data"].size(), 200u);
  const json& after = many["data"];
  const auto from = std::find(after.begin(), after.end(), before["data"].back());
  ASSERT_NE(from, after.end()) << before.dump() << "\n" << many.dump();
  EXPECT_NE(std::find(from, after.end(), one["data"][0]), after.end()) << one.dump() << "\n" << many.dump();

  json types = b.expect(200, "GET", "/api/v1/system/ws-types");
  expect_envelope(types, "computed");
  EXPECT_EQ(types["data"], json::object());
}

// The connectivity test asks the endpoint map where each service is, so with
// the outside replaced by the fake upstream every probe stays on loopback.
TEST(SystemRoutes, ConnectivityTestGoesThroughTheEndpointMap) {
  fake::FakeUpstream fake;
  fake.on("GET", "/sina.hq/list=sh000001", fake::Reply::text("var hq_str_sh000001=\"\";"));
  fake.on("GET", "/em.push2/api/qt/clist/get", fake::Reply::json("{}"));
  fake.on("GET", "/em.datacenter/api/data/v1/get", fake::Reply::json("{}", 500));
  fake.on("GET", "/csindex/", fake::Reply::text("<html></html>"));
  fake.on("GET", "/cls/", fake::Reply::text("<html></html>"));
  fake.on("GET", "/yahoo.query1/v8/finance/chart/AAPL", fake::Reply::json("{}"));
  fake.on("GET", "/cboe/api/global/delayed_quotes/options/AAPL.json", fake::Reply::json("{}"));
  fake.on("GET", "/github.raw/datasets/s-and-p-500-companies/main/data/constituents.csv", fake::Reply::text("Symbol\n"));
  fake.on("GET", "/anthropic/v1/models", fake::Reply::json("{}", 401));
  BackendOptions o = options();
  o.env["QUIBEX_UPSTREAM"] = fake.url();
  o.args = {"--no-scheduler"};
  BackendProcess p(o);
  HttpOptions h;
  h.headers = {{"X-Quibex-Token", p.token()}};
  auto r = testing::http_request("POST", p.base_url() + "/api/v1/system/sources/test", "", h);
  ASSERT_EQ(r.status, 200) << r.body;
  json results = json::parse(r.body)["data"];
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"sina", "/sina.hq/list=sh000001", "ok"},
      {"em", "/em.push2/api/qt/clist/get?pn=1&pz=1&fs=m:1+t:2&fields=f12", "ok"},
      {"em_datacenter", "/em.datacenter/api/data/v1/get?reportName=RPT_LICO_FN_CPD&columns=SECURITY_CODE&pageSize=1",
       "http_error"},
      {"csindex", "/csindex/", "ok"},
      {"cls", "/cls/", "ok"},
      {"yahoo", "/yahoo.query1/v8/finance/chart/AAPL?range=1d", "ok"},
      {"cboe", "/cboe/api/global/delayed_quotes/options/AAPL.json", "ok"},
      {"github", "/github.raw/datasets/s-and-p-500-companies/main/data/constituents.csv", "ok"},
      {"anthropic", "/anthropic/v1/models", "ok"},  // no key: 401 counts as reachable
  };
  ASSERT_EQ(results.size(), expected.size()) << results.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [source, path, status] = expected[i];
    SCOPED_TRACE(results[i].dump());
    EXPECT_EQ(results[i]["source"], source);
    EXPECT_EQ(results[i]["url"], fake.url(path));
    EXPECT_EQ(results[i]["status"], status);
  }
  EXPECT_EQ(results[2]["http_status"], 500);
  // The quote host wants its referer, as every other request to it carries.
  EXPECT_EQ(fake.requests("/sina.hq")[0].header("referer"), "https://finance.sina.com.cn/");
}

TEST(WebSocket, TokenHelloErrorsAndPing) {
  Backend b;
  auto bad = b.ws("bad");
  auto ev = bad->receive(kWait);
  ASSERT_TRUE(ev);
  auto* close = std::get_if<WsClient::Close>(&*ev);
  ASSERT_NE(close, nullptr) << "a message arrived before the close";
  EXPECT_EQ(close->code, 4401);

  auto c = b.ws();
  json hello = next_json(*c);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["data"]["version"], "0.1.0");
  EXPECT_TRUE(hello["data"]["server_time"].get<std::string>().ends_with("+00:00")) << hello.dump();

  c->send(R"({"topics":["jobs"]})");
  EXPECT_EQ(next_json(*c), json::parse(R"({"type":"error","data":{"code":"BAD_REQUEST","message":"消息无法解析：缺少 op 字段"}})"));
  json symbols = json::array();
  for (int i = 0; i < 301; ++i) symbols.push_back(fmt::format("SH:{}", 600000 + i));
  c->send(json{{"op", "set_quotes"}, {"symbols", symbols}}.dump());
  EXPECT_EQ(next_json(*c)["data"]["message"], "消息无法解析：报价代码最多 300 个");
  for (int i = 0; i < 2; ++i) {
    c->send(R"({"op":"ping"})");
    EXPECT_EQ(next_json(*c), json::parse(R"({"type":"pong","data":{}})"));
  }
  EXPECT_FALSE(c->is_closed());
}

std::string nested_arrays(int depth, std::string_view inner = "0") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Text nested past the reader's bound is refused before any value is built:
// the route answers 400 naming the depth, the socket answers an error, nothing
// is stored, and the backend serves on.
TEST(NestingBound, DeepBodiesAndMessagesAreRefusedAndTheBackendServesOn) {
  Backend b;
  const json settings_before = b.expect(200, "GET", "/api/v1/settings")["data"];
  auto expect_depth_refusal = [](const json& body) {
    expect_error(body, "BAD_REQUEST", "参数校验失败");
    const json& errors = body["error"]["detail"]["errors"];
    ASSERT_EQ(errors.size(), 1u) << body.dump();
    EXPECT_EQ(errors[0]["loc"], json::array({"body"}));
    EXPECT_EQ(errors[0]["msg"], "JSON 嵌套层数超过 256");
    EXPECT_EQ(errors[0]["message"], "JSON 嵌套层数超过 256");
    EXPECT_EQ(errors[0]["type"], "json_too_deep");
    EXPECT_EQ(errors[0]["path"], "");
  };
  auto expect_serving = [&] { EXPECT_EQ(b.call("GET", "/health").status, 200); };

  const std::string drawings = "/api/v1/chart/drawings/SH:600519";
  auto drawing_body = [](const std::string& styles) {
    return R"({"drawings":[{"id":"d1","name":"segment","points":[],"styles":)" + styles + "}]}";
  };
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
  };
  const std::vector<Case> refused = {
      {"settings body of 60,000 nested arrays", "PATCH", "/api/v1/settings", nested_arrays(60000)},
      {"a valid change beside a deep value", "PATCH", "/api/v1/settings",
       R"({"ui.theme":"light","ui.updown":)" + nested_arrays(60000, "\"green_up\"") + "}"},
      {"drawing styles of 100,000 levels", "PUT", drawings, drawing_body(R"({"a":)" + nested_arrays(100000) + "}")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_depth_refusal(b.expect(400, c.method, c.path, c.body));
    expect_serving();
  }
  // No code is known here: nothing was stored, and reading is refused too.
  EXPECT_EQ(b.expect(404, "GET", drawings)["error"]["code"], "SYMBOL_NOT_FOUND");

  auto c = b.ws();
  ASSERT_EQ(next_json(*c)["type"], "hello");
  c->send(R"({"op":"ping","x":)" + nested_arrays(100000) + "}");
  const json deep = next_json(*c);
  EXPECT_EQ(deep["type"], "error");
  EXPECT_EQ(deep["data"], json::parse(R"({"code":"BAD_REQUEST","message":"消息无法解析：JSON 嵌套层数超过 256"})"));
  c->send("{oops");
  const json malformed = next_json(*c);
  EXPECT_EQ(malformed["data"]["code"], "BAD_REQUEST");
  EXPECT_TRUE(malformed["data"]["message"].get<std::string>().starts_with("消息无法解析：")) << malformed.dump();
  c->send(R"({"op":"ping"})");
  EXPECT_EQ(next_json(*c)["type"], "pong");
  EXPECT_FALSE(c->is_closed());
  expect_serving();

  EXPECT_EQ(b.expect(200, "GET", "/api/v1/settings")["data"], settings_before);
}

// The refusal of text that does not read says why in Chinese words only; the
// reader's own English description goes to the log.
void expect_chinese_words(const std::string& text) {
  std::string words = text;  // the format's name is the one Latin word allowed
  for (auto at = words.find("JSON"); at != std::string::npos; at = words.find("JSON")) words.erase(at, 4);
  EXPECT_EQ(std::count_if(words.begin(), words.end(), [](unsigned char c) { return std::isalpha(c); }), 0) << text;
}

// A number beyond the double range is text that does not read: every body
// holding one is refused naming the member that holds it, a socket message
// holding one is answered as unparsable, and nothing is stored.
TEST(NumberRange, NumbersBeyondTheDoubleRangeAreRefusedOnEveryChannel) {
  Backend b;
  const char* lists[] = {"/api/v1/settings", "/api/v1/watchlists", "/api/v1/chart/layouts", "/api/v1/strategies"};
  std::vector<json> before;
  for (const char* l : lists) before.push_back(b.expect(200, "GET", l)["data"]);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    json loc;  // where the number sits
  };
  const Case cases[] = {
      {"settings", "PATCH", "/api/v1/settings", R"({"ui.font_scale":1e309})", json::array({"body", "ui.font_scale"})},
      {"watchlist", "POST", "/api/v1/watchlists", R"({"name":"w","sort":-1e400})", json::array({"body", "sort"})},
      {"drawings", "PUT", "/api/v1/chart/drawings/SH:600519",
       R"({"drawings":[{"id":"d1","name":"segment","points":[{"value":1e309}],"styles":{}}]})",
       json::array({"body", "drawings", 0, "points", 0, "value"})},
      {"layout", "POST", "/api/v1/chart/layouts", R"({"name":"l","layout":{"w":1e309}})", json::array({"body", "layout", "w"})},
      {"screener run", "POST", "/api/v1/screener/run", R"({"market":"cn","limit":1e309})", json::array({"body", "limit"})},
      {"backtest", "POST", "/api/v1/backtests", R"({"mode":"blocks","settings":{"initial_cash":1e309}})",
       json::array({"body", "settings", "initial_cash"})},
      {"strategy", "POST", "/api/v1/strategies", R"({"name":"s","mode":"blocks","definition":{"v":-1e400}})",
       json::array({"body", "definition", "v"})},
      {"validate", "POST", "/api/v1/strategies/validate", R"({"mode":"blocks","definition":{"v":1e309}})",
       json::array({"body", "definition", "v"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json body = b.expect(400, c.method, c.path, c.body);
    expect_error(body, "BAD_REQUEST", "参数校验失败");
    const json& errors = body["error"]["detail"]["errors"];
    ASSERT_EQ(errors.size(), 1u) << body.dump();
    EXPECT_EQ(errors[0]["loc"], c.loc);
    EXPECT_EQ(errors[0]["type"], "json_invalid");
    EXPECT_EQ(errors[0]["msg"], "数字超出范围");
  }
  // Malformed text the same way, in its own words.
  const json malformed = b.expect(400, "PATCH", "/api/v1/settings", R"({"ui.theme":)");
  EXPECT_EQ(malformed["error"]["detail"]["errors"][0]["msg"], "JSON 格式错误") << malformed.dump();
  expect_chinese_words(malformed["error"]["detail"]["errors"][0]["msg"].get<std::string>());
  for (std::size_t i = 0; i < std::size(lists); ++i) EXPECT_EQ(b.expect(200, "GET", lists[i])["data"], before[i]) << lists[i];

  auto c = b.ws();
  ASSERT_EQ(next_json(*c)["type"], "hello");
  for (const char* text : {R"({"op":"ping","x":1e309})", R"({"op":"set_quotes","symbols":[-1e400]})"}) {
    SCOPED_TRACE(text);
    c->send(text);
    const json refused = next_json(*c);
    EXPECT_EQ(refused["type"], "error");
    EXPECT_EQ(refused["data"]["code"], "BAD_REQUEST");
    EXPECT_EQ(refused["data"]["message"], "消息无法解析：数字超出范围");
  }
  c->send("{oops");
  const json malformed_message = next_json(*c);
  EXPECT_EQ(malformed_message["data"]["message"], "消息无法解析：JSON 格式错误");
  expect_chinese_words(malformed_message["data"]["message"].get<std::string>());
  c->send(R"({"op":"ping"})");
  EXPECT_EQ(next_json(*c)["type"], "pong");
  EXPECT_FALSE(c->is_closed());
  c.reset();
  b.stop();
  const std::string log = b.log_text();
  EXPECT_NE(log.find("number overflow parsing '1e309'"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("parse error"), std::string::npos);
}

// A whole number the JSON reader keeps (as unsigned, or as a double past 64
// bits) but no integer member can hold is refused as too large or too small,
// in a body, a path or a query alike; a real fraction is refused as one.
TEST(NumberRange, WholeNumbersBeyondTheIntegerRangeAreRefusedAsSuch) {
  Backend b;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* loc;
    const char* msg;
  };
  const char* kTooLarge = "数字太大，超出整数范围";
  const char* kTooSmall = "数字太小，超出整数范围";
  const Case cases[] = {
      {"POST", "/api/v1/backtests", R"({"strategy_id":99999999999999999999,"settings":{}})",
       R"(["body","strategy_id"])", kTooLarge},
      {"POST", "/api/v1/backtests", R"({"strategy_id":18446744073709551615,"settings":{}})",
       R"(["body","strategy_id"])", kTooLarge},
      {"POST", "/api/v1/backtests", R"({"strategy_id":-99999999999999999999,"settings":{}})",
       R"(["body","strategy_id"])", kTooSmall},
      {"POST", "/api/v1/backtests", R"({"strategy_id":1.5,"settings":{}})", R"(["body","strategy_id"])",
       "应为整数，不能带小数"},
      {"GET", "/api/v1/strategies/99999999999999999999", "", R"(["path","strategy_id"])", kTooLarge},
      {"GET", "/api/v1/strategies/-99999999999999999999", "", R"(["path","strategy_id"])", kTooSmall},
      {"GET", "/api/v1/jobs?limit=99999999999999999999", "", R"(["query","limit"])", kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const json body = b.expect(400, c.method, c.path, c.body);
    expect_error(body, "BAD_REQUEST", "参数校验失败");
    const json& errors = body["error"]["detail"]["errors"];
    ASSERT_EQ(errors.size(), 1u) << body.dump();
    EXPECT_EQ(errors[0]["loc"], json::parse(c.loc));
    EXPECT_EQ(errors[0]["msg"], c.msg);
  }
}

// ---------------------------------------------------------------------------

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun run_tool(const std::string& name) {
  const char* build = std::getenv("QUIBEX_BUILD_DIR");
  std::filesystem::path exe = std::filesystem::path(build ? build : ".") / "bin" / name;
  ToolRun r;
  FILE* f = ::popen(exe.string().c_str(), "r");
  if (!f) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ExportTools, ApiDescriptionAndSettingsDefaults) {
  auto api = run_tool("quibex-export-openapi");
  ASSERT_EQ(api.status, 0);
  json doc = json::parse(api.out);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  for (const char* path : {"/api/v1/settings", "/api/v1/secrets/{name}", "/api/v1/jobs/{job_id}/cancel",
                           "/api/v1/sync/tasks", "/api/v1/system/ws-types", "/health"}) {
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }
  for (const char* name : {"WsTypes", "WsHello", "WsSystem", "JobRecord", "SyncTaskInfo", "SecretStatus", "Settings"}) {
    EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
  }
  EXPECT_EQ(api.out.substr(0, 3), "{\n ");
  EXPECT_NE(api.out[3], ' ');
  EXPECT_NE(api.out.find("全部设置"), std::string::npos);  // not escaped

  auto settings = run_tool("quibex-export-settings");
  ASSERT_EQ(settings.status, 0);
  json defaults = json::parse(settings.out);
  ASSERT_EQ(defaults.size(), 29u);
  std::vector<std::string> keys;
  for (auto& [k, v] : defaults.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(defaults["ui.theme"], "dark");
  EXPECT_EQ(settings.out.substr(0, 4), "{\n  ");
  EXPECT_NE(settings.out[4], ' ');
}

}  // namespace
}  // namespace qx
