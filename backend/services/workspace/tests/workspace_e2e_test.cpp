// Recorded views and daily reports in the real backend over a seeded data
// folder at a fixed time (Friday 2026-03-13, 18:00 China time): a view is
// recorded at the day's stored close, decisions_eval run by hand judges the
// view that came due, its sync_done and the desktop notice reach a WebSocket
// client, and a second run judges and notifies nothing; a US pre-market report
// generated through the route runs task report_post, holds three sections and
// is not pushed; the routes' refusals; the post-close report job with automatic
// push stores one desktop notice and sends one message to a fake Feishu bot. At
// 07:15 on a mainland holiday the morning report job writes the US close and
// the pre-market one skips the day. In the morning session a price rule created
// over HTTP fires on the fake upstream's quote: the alert reaches a WebSocket
// client, a signed message the fake Feishu bot (the webhook never in the log),
// the watchlist's and the stock overview's tags; with the desktop channel
// switched off the next rule's event records it as disabled. At the close an
// indicator rule fires once through alerts_eod run by hand; the alert routes'
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"
#include "data/symbols.h"
#include "fake_upstream.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Two symbols over ten weekdays: the stock at 100, then 103 from the 9th;
// the index flat at 10. The calendar runs through March.
fs::path write_seed(const fs::path& dir) {
  json seed{{"securities", json::array()}, {"trade_calendar", json::array()}, {"bars_daily", json::array()}};
  seed["securities"].push_back({{"symbol", "SH:600519"}, {"market", "cn"}, {"code", "600519"}, {"type", "stock"},
                                {"name", "贵州茅台"}, {"currency", "CNY"}});
  seed["securities"].push_back({{"symbol", "SH:000300"}, {"market", "cn"}, {"code", "000300"}, {"type", "index"},
                                {"name", "沪深300"}, {"currency", "CNY"}});
  // Friday the 27th is a mainland holiday.
  for (const auto& d : testing::weekdays_ending("2026-03-31", 22))
    seed["trade_calendar"].push_back({{"market", "cn"}, {"date", d}, {"is_open", d != "2026-03-27"}});
  for (const auto& d : testing::weekdays_ending("2026-03-13", 10)) {
    const double stock = d >= "2026-03-09" ? 103.0 : 100.0;
    for (auto [sym, c] : {std::pair<const char*, double>{"SH:600519", stock}, {"SH:000300", 10.0}})
      seed["bars_daily"].push_back({{"symbol", sym}, {"date", d}, {"open", c}, {"high", c}, {"low", c}, {"close", c},
                                    {"volume", 1000.0}});
  }
  const fs::path file = dir / "workspace_seed.json";
  std::ofstream(file) << seed.dump();
  return file;
}

class WorkspaceBackend : public ::testing::Test {
 protected:
  static inline fs::path tmp, dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  static void SetUpTestSuite() { start("2026-03-13T10:00:00Z"); }
  static void start(const std::string& now) {
    tmp = testing::make_temp_dir("qx-workspace-seed");
    dir = testing::seeded_data_dir("workspace", QX_DEV_SEED, write_seed(tmp));
    // A view recorded on the 2nd, due on the 9th.
    db::migrate_sqlite(dir / "user.sqlite3");
    db::SQLite user(dir / "user.sqlite3");
    user.execute(
        "INSERT INTO decisions (symbol, date, view, horizon_days, confidence, price, benchmark, tags, due_date, "
        "created_at) VALUES ('SH:600519', '2026-03-02', 'bull', 5, 4, 100, 'SH:000300', '[]', '2026-03-09', "
        "'2026-03-02T08:00:00+00:00')");
    fake = std::make_unique<fake::FakeUpstream>();
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, now));
  }
  static void TearDownTestSuite() {
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
    fs::remove_all(tmp);
  }

  using Answer = testing::ApiAnswer;
  static Answer call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return testing::api_call(*p, method, path, body);
  }
  static json wait_job(const std::string& id) {
    json job = testing::wait_job(*p, id);
    EXPECT_FALSE(job.is_null()) << "job " << id << " did not finish";
    return job;
  }
  static json run_task(const std::string& task) {
    auto a = call("POST", "/sync/tasks/" + task + "/run");
    EXPECT_EQ(a.status, 200) << a.body;
    return wait_job(a.body["data"].value("job_id", ""));
  }

  // A fake Feishu bot on the fake upstream: its webhook and signing secret
  // stored and the Feishu channel switched on. The path the bot answers on.
  static inline const std::string FEISHU_HOOK = "/open-apis/bot/v2/hook/0f6b1c2e-7a9d-4e3b-9c1a-5d2e8f7a6b4c";
  static std::string connect_feishu_bot() {
    fake->on("POST", "/feishu" + FEISHU_HOOK, fake::Reply::json(R"({"code":0,"msg":"success"})"));
    EXPECT_EQ(call("PUT", "/secrets/feishu_webhook", json{{"value", "https://open.feishu.cn" + FEISHU_HOOK}}.dump())
                  .status,
              200);
    EXPECT_EQ(call("PUT", "/secrets/feishu_secret", R"({"value":"e2e-sign-secret"})").status, 200);
    EXPECT_EQ(call("PATCH", "/settings", R"({"alerts.channel_feishu":true})").status, 200);
    return "/feishu" + FEISHU_HOOK;
  }
  // The messages the fake bot received.
  static std::vector<fake::LoggedRequest> feishu_messages() {
    std::vector<fake::LoggedRequest> sent;
    for (const auto& r : fake->requests())
      if (r.path == "/feishu" + FEISHU_HOOK) sent.push_back(r);
    return sent;
  }
};

// Messages of the socket until `done` says stop or the limit passes.
void read_socket(testing::WsClient& ws, std::chrono::milliseconds limit, const std::function<bool(const json&)>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = ws.receive(200ms);
    if (!ev) continue;
    auto* m = std::get_if<testing::WsClient::Message>(&*ev);
    if (!m) return;
    if (done(json::parse(m->text, nullptr, false))) return;
  }
}

TEST_F(WorkspaceBackend, ViewsAreRecordedJudgedOnceAndNotified) {
  auto created = call("POST", "/decisions",
                      json{{"symbol", " sh:600519 "}, {"view", "bear"}, {"horizon_days", 5}, {"confidence", 3},
                           {"tags", {" 白酒 ", "白酒", ""}}}
                          .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const json& d = created.body["data"];
  EXPECT_EQ(d["symbol"], "SH:600519");
  EXPECT_EQ(d["name"], "贵州茅台");
  EXPECT_EQ(d["date"], "2026-03-13");
  EXPECT_EQ(d["due_date"], "2026-03-20");
  EXPECT_EQ(d["price"], 103.0);
  EXPECT_EQ(d["tags"], json::array({"白酒"}));
  EXPECT_EQ(d["benchmark"], "SH:000300");
  EXPECT_TRUE(d["correct"].is_null());

  testing::WsClient ws;
  ws.connect(p->port(), "/ws?token=" + p->token());
  ws.send(R"({"op":"subscribe","topics":["system","alerts"]})");
  json job = run_task("decisions_eval");
  EXPECT_EQ(job["status"], "succeeded") << job;
  EXPECT_EQ(job["result"], (json{{"evaluated", 1}, {"correct", 1}, {"prices_fixed", 0}})) << job;
  bool done = false, alerted = false;
  read_socket(ws, 15s, [&](const json& msg) {
    const json& data = msg.contains("data") ? msg["data"] : msg;
    if (data.is_object() && data.value("kind", "") == "sync_done" && data.value("task_id", "") == "decisions_eval")
      done = true;
    if (data.is_object() && data.value("title", "") == "到期复盘：1 条判断，其中 1 条与实际走势一致") {
      alerted = true;
      EXPECT_EQ(data["payload"]["route"], "decisions") << data;
    }
    return done && alerted;
  });
  EXPECT_TRUE(done);
  EXPECT_TRUE(alerted);

  job = run_task("decisions_eval");
  EXPECT_EQ(job["result"], (json{{"evaluated", 0}, {"correct", 0}, {"prices_fixed", 0}})) << job;
  auto events = call("GET", "/alerts/events");
  int notices = 0;
  for (const auto& e : events.body["data"]["items"])
    if (e.value("title", "").rfind("到期复盘", 0) == 0) ++notices;
  EXPECT_EQ(notices, 1) << events.body;

  auto judged = call("GET", "/decisions?status=evaluated");
  ASSERT_EQ(judged.body["data"].size(), 1u) << judged.body;
  EXPECT_NEAR(judged.body["data"][0]["outcome_ret_pct"].get<double>(), 3.0, 1e-9);
  EXPECT_NEAR(judged.body["data"][0]["outcome_excess_pct"].get<double>(), 3.0, 1e-9);
  auto stats = call("GET", "/decisions/stats");
  EXPECT_EQ(stats.body["data"]["n"], 2);
  EXPECT_EQ(stats.body["data"]["evaluated"], 1);
  EXPECT_TRUE(stats.body["data"]["accuracy_ratio"].is_null());

  auto patched = call("PATCH", "/decisions/" + std::to_string(d["id"].get<int>()), R"({"reason":"估值偏高"})");
  EXPECT_EQ(patched.body["data"]["reason"], "估值偏高") << patched.body;
  EXPECT_EQ(patched.body["data"]["tags"], json::array({"白酒"}));
}

TEST_F(WorkspaceBackend, ViewRefusals) {
  auto futures = call("POST", "/decisions", R"({"symbol":"CF:RB0","view":"bull","horizon_days":5,"confidence":3})");
  EXPECT_EQ(futures.status, 400);
  EXPECT_EQ(futures.body["error"]["message"], "只支持股票、ETF 或指数") << futures.body;
  auto both = call("POST", "/decisions",
                   R"({"symbol":"SH:600519","view":"bull","horizon_days":5,"confidence":3,)"
                   R"("date":"2026-03-08","benchmark":"???"})");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body["error"]["message"], "判断记录不合法");
  EXPECT_EQ(both.body["error"]["detail"]["errors"].size(), 2u) << both.body;
  auto unknown = call("POST", "/decisions", R"({"symbol":"SH:688999","view":"bull","horizon_days":5,"confidence":3})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"]["code"], "SYMBOL_NOT_FOUND");
  auto view = call("POST", "/decisions", R"({"symbol":"SH:600519","view":"up","horizon_days":5,"confidence":3})");
  EXPECT_EQ(view.status, 400);
  EXPECT_EQ(view.body["error"]["message"], "参数校验失败");
  EXPECT_EQ(call("DELETE", "/decisions/999").status, 404);
  EXPECT_EQ(call("PATCH", "/decisions/abc", "{}").status, 400);
  // A code without its market, or one its market cannot have, is malformed,
  // not of an unsupported kind; so is such a benchmark.
  for (const char* typed : {"SH600519", "600519", "SZ:1", "HK:7OO", "US:BRK..B"}) {
    auto malformed = call("POST", "/decisions",
                          json{{"symbol", typed}, {"view", "bull"}, {"horizon_days", 5}, {"confidence", 3}}.dump());
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.body["error"]["message"], data::bad_symbol_message(typed)) << malformed.body;
    EXPECT_EQ(malformed.body["error"]["detail"]["errors"][0]["message"], data::bad_symbol_message(typed)) << malformed.body;
  }
  for (const char* typed : {"000300", "SZ:1", "HK:123456", "sh:000300.SH"}) {
    auto benchmark = call("POST", "/decisions",
                          json{{"symbol", "SH:600519"}, {"view", "bull"}, {"horizon_days", 5}, {"confidence", 3},
                               {"benchmark", typed}}.dump());
    EXPECT_EQ(benchmark.body["error"]["detail"]["errors"][0],
              json({{"path", "benchmark"}, {"message", data::bad_symbol_message(typed)}})) << benchmark.body;
  }
  // A benchmark is kept in its one spelling.
  auto spelled = call("POST", "/decisions",
                      R"({"symbol":"SH:600519","view":"bull","horizon_days":5,"confidence":3,"benchmark":"hk:000700"})");
  ASSERT_EQ(spelled.status, 200) << spelled.body;
  EXPECT_EQ(spelled.body["data"]["benchmark"], "HK:00700");
  EXPECT_EQ(call("DELETE", "/decisions/" + std::to_string(spelled.body["data"]["id"].get<int>())).status, 200);
}

TEST_F(WorkspaceBackend, UsPreMarketReportThroughTheRoute) {
  auto a = call("POST", "/reports/generate", R"({"market":"us","type":"pre"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const json job = wait_job(a.body["data"]["job_id"]);
  EXPECT_EQ(job["status"], "succeeded") << job;
  EXPECT_EQ(job["kind"], "report_post") << job;
  EXPECT_FALSE(job["result"].contains("delivered")) << job;
  const std::string id = std::to_string(job["result"]["report_id"].get<int>());
  auto r = call("GET", "/reports/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string md = r.body["data"]["content_md"];
  EXPECT_EQ(md.rfind("# 2026-03-12 美股盘前", 0), 0u) << md;
  int sections = 0;
  for (std::size_t at = md.find("\n## "); at != std::string::npos; at = md.find("\n## ", at + 1)) ++sections;
  EXPECT_EQ(sections, 3) << md;
  auto list = call("GET", "/reports?market=us");
  ASSERT_EQ(list.body["data"].size(), 1u) << list.body;
  EXPECT_EQ(list.body["data"][0]["title"], "2026-03-12 美股盘前");
  EXPECT_EQ(list.body["data"][0]["has_ai"], false);

  for (const char* bad : {"/reports?limit=0", "/reports?limit=201", "/reports?market=hk"})
    EXPECT_EQ(call("GET", bad).body["error"]["message"], "参数校验失败") << bad;
  EXPECT_EQ(call("POST", "/reports/" + id + "/push", R"({"channels":[]})").body["error"]["message"], "参数校验失败");
  EXPECT_EQ(call("POST", "/reports/" + id + "/push", R"({"channels":["sms"]})").status, 400);
  EXPECT_EQ(call("GET", "/reports/999").status, 404);
  auto pushed = call("POST", "/reports/" + id + "/push", R"({"channels":["feishu"]})");
  EXPECT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.body["data"]["delivered"]["feishu"], "disabled") << pushed.body;
}

// Runs after the views and reports tests of its suite: the Feishu channel stays on afterwards.
TEST_F(WorkspaceBackend, PostCloseJobPushesToTheDesktopAndTheFeishuBot) {
  connect_feishu_bot();
  ASSERT_EQ(call("PATCH", "/settings",
                 R"({"reports.auto_push":{"cn_pre":[],"cn_post":["mac","feishu"],"us_post":[]}})")
                .status,
            200);
  const json job = run_task("report_post");
  ASSERT_EQ(job["status"], "succeeded") << job;
  EXPECT_EQ(job["result"]["date"], "2026-03-13") << job;
  EXPECT_EQ(job["result"]["delivered"]["feishu"], "ok") << job;
  EXPECT_EQ(job["result"]["delivered"]["mac"], "no_client") << job;  // no window connected
  const std::string id = std::to_string(job["result"]["report_id"].get<int>());
  auto r = call("GET", "/reports/" + id);
  EXPECT_EQ(r.body["data"]["market"], "cn") << r.body;
  EXPECT_EQ(r.body["data"]["type"], "post") << r.body;

  std::vector<json> desktop;
  const json events = call("GET", "/alerts/events").body;
  for (const auto& e : events["data"]["items"])
    if (e["payload"].is_object() && e["payload"].value("route", "") == "reports") desktop.push_back(e);
  ASSERT_EQ(desktop.size(), 1u) << events << job;
  EXPECT_EQ(desktop[0]["title"], "2026-03-13 A 股盘后复盘已生成") << desktop[0];
  EXPECT_EQ(desktop[0]["payload"]["report_id"].get<int>(), std::stoi(id)) << desktop[0];

  const auto sent = feishu_messages();
  ASSERT_EQ(sent.size(), 1u);
  const std::string text = json::parse(sent[0].body, nullptr, false)["content"].value("text", "");
  EXPECT_NE(text.find("2026-03-13 A 股盘后复盘已生成"), std::string::npos) << text;
  EXPECT_NE(text.find("（完整内容见 quibex）"), std::string::npos) << text;
}

// An indicator rule judged by the end-of-day task started by hand: per-market
// counts, one stored event that reaches the socket as delivered, and a second
// run that counts the rule as done and fires nothing.
TEST_F(WorkspaceBackend, EndOfDayRunByHandFiresOnce) {
  testing::WsClient ws;
  ws.connect(p->port(), "/ws?token=" + p->token());
  ws.send(R"({"op":"subscribe","topics":["system","alerts"]})");
  auto rule = call("POST", "/alerts",
                   R"({"name":"茅台收盘站上101","type":"indicator","symbol":"SH:600519","rule":{"condition":)"
                   R"({"op":">","left":{"field":"close"},"right":101},"trigger":"level"},"channels":["mac"]})");
  ASSERT_EQ(rule.status, 200) << rule.body;
  const auto rule_id = rule.body["data"]["id"].get<std::int64_t>();
  EXPECT_EQ(rule.body["data"]["rule"]["params"], json::object()) << rule.body;

  json job = run_task("alerts_eod");
  ASSERT_EQ(job["status"], "succeeded") << job;
  const json idle{{"checked", 0}, {"fired", 0}, {"not_ready", 0}, {"done", 0}, {"failed", 0}};
  EXPECT_EQ(job["result"], (json{{"cn", {{"checked", 1}, {"fired", 1}, {"not_ready", 0}, {"done", 0}, {"failed", 0}}},
                                 {"hk", idle},
                                 {"us", idle}}))
      << job;
  json event;
  read_socket(ws, 15s, [&](const json& msg) {
    const json& data = msg.contains("data") ? msg["data"] : msg;
    if (data.is_object() && data.value("alert_id", json()) == rule_id) event = data;
    return !event.is_null();
  });
  ASSERT_FALSE(event.is_null()) << "no alert event for the indicator rule";
  EXPECT_EQ(event["delivered"], (json{{"mac", "ok"}})) << event;
  EXPECT_EQ(event["payload"]["trade_date"], "2026-03-13") << event;

  job = run_task("alerts_eod");
  EXPECT_EQ(job["result"]["cn"], (json{{"checked", 0}, {"fired", 0}, {"not_ready", 0}, {"done", 1}, {"failed", 0}}))
      << job;
  int firings = 0;
  const auto events = call("GET", "/alerts/events");
  for (const auto& e : events.body["data"]["items"])
    if (e.value("alert_id", json()) == rule_id) ++firings;
  EXPECT_EQ(firings, 1) << events.body;
  EXPECT_EQ(call("DELETE", "/alerts/" + std::to_string(rule_id)).status, 200);
}

TEST_F(WorkspaceBackend, AlertRefusals) {
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    const char* message;
  };
  const std::string price =
      R"({"name":"n","type":"price","symbol":"SH:600519","rule":{"op":"above","value":1},"channels":["mac"]})";
  const std::vector<Case> cases = {
      {"POST", "/alerts", R"({"name":"n","type":"volume","rule":{},"channels":["mac"]})", 400, "参数校验失败"},
      {"POST", "/alerts",
       R"({"name":"n","type":"price","symbol":"SH:600519","rule":{"op":"above","value":1},"channels":["sms"]})", 400,
       "参数校验失败"},
      {"GET", "/alerts/events?limit=201", "", 400, "参数校验失败"},
      {"PATCH", "/alerts/abc", "{}", 400, "参数校验失败"},
      {"DELETE", "/alerts/1.5", "", 400, "参数校验失败"},
      {"PATCH", "/alerts/99999", R"({"name":"x"})", 404, nullptr},
      {"DELETE", "/alerts/99999", "", 404, nullptr},
  };
  for (const auto& c : cases) {
    const auto a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    if (c.message) {
      EXPECT_EQ(a.body["error"]["message"], c.message) << c.path;
    }
  }

  // Every fault of one rule in one answer, in order.
  const auto many = call("POST", "/alerts",
                         json{{"name", std::string(51, 'x')}, {"type", "price"}, {"symbol", "SH:600519"},
                              {"rule", {{"op", "above"}, {"value", 1}}}, {"channels", json::array()}}
                             .dump());
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.body["error"]["message"], "提醒设置不合法") << many.body;
  std::vector<std::string> fields;
  for (const auto& e : many.body["error"]["detail"]["errors"]) fields.push_back(e.value("path", ""));
  EXPECT_EQ(fields, (std::vector<std::string>{"name", "channels"})) << many.body;

  // A code without its market, or one its market cannot have, is named as malformed, whatever kinds the rule takes.
  for (const char* typed : {"SH600519", "600519", "SZ:1", "HK:7OO"}) {
    for (const json& rule : {json{{"type", "price"}, {"rule", {{"op", "above"}, {"value", 1}}}},
                             json{{"type", "news"}, {"rule", {{"match", "symbol"}}}}}) {
      json body = rule;
      body.update(json{{"name", "n"}, {"symbol", typed}, {"channels", {"mac"}}});
      const auto malformed = call("POST", "/alerts", body.dump());
      EXPECT_EQ(malformed.status, 400);
      const json& errors = malformed.body["error"]["detail"]["errors"];
      ASSERT_EQ(errors.size(), 1u) << malformed.body;
      EXPECT_EQ(errors[0]["path"], "symbol");
      EXPECT_EQ(errors[0]["message"], data::bad_symbol_message(typed)) << malformed.body;
    }
  }

  const auto made = call("POST", "/alerts", price);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = std::to_string(made.body["data"]["id"].get<std::int64_t>());
  const auto nulled = call("PATCH", "/alerts/" + id, R"({"symbol":null})");
  EXPECT_EQ(nulled.status, 400);
  EXPECT_EQ(nulled.body["error"]["message"], "提醒设置不合法") << nulled.body;
  EXPECT_FALSE(nulled.body["error"]["detail"]["errors"].empty()) << nulled.body;
  EXPECT_EQ(call("DELETE", "/alerts/" + id).status, 200);
}

// 07:15 China time on Friday 2026-03-27, a mainland holiday after a US
// session: the morning report job writes the US close of the night, the
// pre-market one skips the closed day.
class HolidayBackend : public WorkspaceBackend {
 protected:
  static void SetUpTestSuite() { start("2026-03-26T23:15:00Z"); }
};

TEST_F(HolidayBackend, MorningJobsReportTheUsCloseAndSkipTheMainlandDay) {
  json job = run_task("report_pre");
  EXPECT_EQ(job["status"], "succeeded") << job;
  EXPECT_EQ(job["result"], (json{{"skipped", "非交易日"}})) << job;

  job = run_task("report_post");
  ASSERT_EQ(job["status"], "succeeded") << job;
  EXPECT_EQ(job["result"]["date"], "2026-03-26") << job;
  EXPECT_FALSE(job["result"].contains("delivered")) << job;
  auto r = call("GET", "/reports/" + std::to_string(job["result"]["report_id"].get<int>()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["data"]["market"], "us");
  EXPECT_EQ(r.body["data"]["type"], "post");
  const std::string md = r.body["data"]["content_md"];
  EXPECT_EQ(md.rfind("# 2026-03-26 美股收盘", 0), 0u) << md;
  auto all = call("GET", "/reports");
  EXPECT_EQ(all.body["data"].size(), 1u) << all.body;
}

// The stored Sina quote lines plus one for SH:000300 at 3310.5, so a symbol
// never polled before can be asked for later in the same backend.
fake::Reply quote_lines_with_index() {
  std::ifstream in(fs::path(QX_PROVIDER_FIXTURES) / "sina" / "hq_lines.txt", std::ios::binary);
  std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto start = lines.find("var hq_str_sh000001=");
  std::string index = lines.substr(start, lines.find('\n', start) - start + 1);
  index.replace(index.find("sh000001"), 8, "sh000300");
  fake::Reply r;
  r.body = lines + index;
  r.headers = {{"Content-Type", "application/javascript; charset=GBK"}};
  return r;
}

// The same seeded backend during the Shanghai morning session (10:00 China
// time), so the poller asks for the rules' symbols on its own.
class AlertsBackend : public WorkspaceBackend {
 protected:
  static void SetUpTestSuite() { start("2026-03-13T02:00:00Z"); }
};

TEST_F(AlertsBackend, PriceAlertReachesTheDesktopFeishuAndTheWatchlist) {
  fake->load_fixtures(fs::path(QX_PROVIDER_FIXTURES) / "sina");
  connect_feishu_bot();

  testing::WsClient ws;
  ws.connect(p->port(), "/ws?token=" + p->token());
  ws.send(R"({"op":"subscribe","topics":["system","alerts"]})");
  auto rule = call("POST", "/alerts",
                   R"({"name":"茅台站上1700","type":"price","symbol":"SH:600519",)"
                   R"("rule":{"op":"above","value":1700},"channels":["mac","feishu"]})");
  ASSERT_EQ(rule.status, 200) << rule.body;
  const auto rule_id = rule.body["data"]["id"].get<std::int64_t>();

  json event;
  bool delivered = false;
  read_socket(ws, 60s, [&](const json& msg) {
    const json& data = msg.contains("data") ? msg["data"] : msg;
    if (!data.is_object()) return false;
    if (event.is_null() && data.value("alert_id", json()) == rule_id) event = data;
    if (!event.is_null() && data.value("kind", "") == "alert_delivered" && data["id"] == event["id"]) {
      EXPECT_EQ(data["delivered"]["feishu"], "ok") << data;
      delivered = true;
    }
    return delivered;
  });
  ASSERT_FALSE(event.is_null()) << "no alert event for the rule";
  EXPECT_EQ(event["delivered"], (json{{"mac", "ok"}, {"feishu", "pending"}})) << event;
  EXPECT_EQ(event["payload"]["symbol"], "SH:600519") << event;
  EXPECT_TRUE(delivered);

  const auto sent = feishu_messages();
  ASSERT_EQ(sent.size(), 1u);
  const json message = json::parse(sent[0].body, nullptr, false);
  EXPECT_EQ(message["msg_type"], "text") << sent[0].body;
  EXPECT_TRUE(message.contains("timestamp") && message.contains("sign")) << sent[0].body;
  EXPECT_EQ(p->stderr_text().find("0f6b1c2e"), std::string::npos);
  EXPECT_EQ(p->stdout_text().find("0f6b1c2e"), std::string::npos);

  auto group = call("POST", "/watchlists", R"({"name":"提醒"})");
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string gid = std::to_string(group.body["data"]["id"].get<std::int64_t>());
  ASSERT_EQ(call("POST", "/watchlists/" + gid + "/items", R"({"symbols":["SH:600519"]})").status, 200);
  auto quotes = call("GET", "/watchlists/" + gid + "/quotes");
  ASSERT_EQ(quotes.body["data"].size(), 1u) << quotes.body;
  const json& tags = quotes.body["data"][0]["tags"];
  EXPECT_NE(std::find(tags.begin(), tags.end(), "alert_today"), tags.end()) << quotes.body;
  auto overview = call("GET", "/stock/SH:600519/overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  const json& shown = overview.body["data"]["tags"];
  EXPECT_NE(std::find(shown.begin(), shown.end(), "alert_today"), shown.end()) << overview.body;

  // The desktop switched off: the next rule's event says so, with no restart.
  ASSERT_EQ(call("PATCH", "/settings", R"({"alerts.channel_mac":false})").status, 200);
  fake->on("GET", "/sina.hq/list=sh*", quote_lines_with_index());
  auto index_rule = call("POST", "/alerts",
                         R"({"name":"沪深300站上3000","type":"price","symbol":"SH:000300",)"
                         R"("rule":{"op":"above","value":3000},"channels":["mac"]})");
  ASSERT_EQ(index_rule.status, 200) << index_rule.body;
  const auto index_id = index_rule.body["data"]["id"].get<std::int64_t>();
  json second;
  read_socket(ws, 60s, [&](const json& msg) {
    const json& data = msg.contains("data") ? msg["data"] : msg;
    if (data.is_object() && data.value("alert_id", json()) == index_id) second = data;
    return !second.is_null();
  });
  ASSERT_FALSE(second.is_null()) << "no alert event for the second rule";
  EXPECT_EQ(second["delivered"], (json{{"mac", "disabled"}})) << second;
  auto events = call("GET", "/alerts/events");
  int firings = 0;
  for (const auto& e : events.body["data"]["items"])
    if (e.value("alert_id", json()) == rule_id) ++firings;
  EXPECT_EQ(firings, 1) << events.body;
}

// After the close on the seeded day, with rows written straight into the user
// database beside the backend.
class StoredRowsBackend : public WorkspaceBackend {
 protected:
  static void SetUpTestSuite() { start("2026-03-13T10:00:00Z"); }
  static bool holds(const json& items, const char* key, const json& value) {
    return std::any_of(items.begin(), items.end(), [&](const json& i) { return i.value(key, json()) == value; });
  }
};

// A prediction-market rule without a market watches every open market: it is
// stored, answered and listed like any other.
TEST_F(StoredRowsBackend, APredictionMarketRuleWithoutAMarketIsListed) {
  auto made = call("POST", "/alerts", R"({"name":"q","type":"pm","rule":{"op":"change","value":0.05}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json& rule = made.body["data"];
  EXPECT_TRUE(rule["rule"]["market_id"].is_null()) << rule;
  EXPECT_TRUE(rule["symbol"].is_null()) << rule;
  EXPECT_EQ(rule["target_text"], "全部 Polymarket 市场");
  auto list = call("GET", "/alerts");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(holds(list.body["data"], "id", rule["id"])) << list.body;
  const std::string id = std::to_string(rule["id"].get<std::int64_t>());
  EXPECT_EQ(call("DELETE", "/alerts/" + id).status, 200);
}

// One stored row that does not read never fails its list: the list answers
// the other rows, and the damaged one is marked (an alert, so that it can be
// deleted) or left out.
TEST_F(StoredRowsBackend, ARowThatDoesNotReadLeavesEveryListServing) {
  const std::string at = "'2026-03-13T09:00:00+00:00'";
  const std::string run = "'0123456789abcdef0123456789abcdef'";
  {
    db::SQLite user(dir / "user.sqlite3");
    for (const std::string& sql : std::vector<std::string>{
             "INSERT INTO alerts (name, type, symbol, rule, channels, cooldown_sec, enabled, created_at) VALUES "
             "('坏规则', 'price', 'SH:600519', '{oops', '[\"mac\"]', 3600, 1, " + at + ")",
             "INSERT INTO strategies (id, name, mode, created_at, updated_at) VALUES (901, '好策略', 'blocks', " + at +
                 ", " + at + ")",
             "INSERT INTO backtest_runs (id, strategy_id, kind, settings, status, created_at, metrics) VALUES (" + run +
                 ", 901, 'single', '{oops', 'succeeded', " + at + ", '{oops')",
             "INSERT INTO strategy_versions (id, strategy_id, version, snapshot, backtest_run_id, frozen_at) VALUES "
             "(951, 901, 1, '{oops', " + run + ", " + at + "), (952, 901, 2, '{}', " + run + ", " + at + ")",
             "INSERT INTO paper_accounts (version_id, start_date, cash, equity, updated_at, initial_cash) VALUES "
             "(951, '2026-03-13', 'oops', 1, " + at + ", 1)",
             "INSERT INTO daily_reports (market, type, date, content_md, created_at) VALUES ('cn', 'post', 'oops', "
             "'# x', " + at + "), ('cn', 'pre', '2026-03-12', '# y', " + at + ")",
             "INSERT INTO decisions (symbol, date, view, horizon_days, confidence, price, tags, due_date, created_at) "
             "VALUES ('SH:600519', 'oops', 'bull', 5, 3, 100, '{oops', '2026-03-20', " + at + ")",
             "INSERT INTO journal_entries (symbol, date, tags, created_at, updated_at) VALUES ('SH:600519', "
             "'2026-03-12', '{oops', " + at + ", " + at + "), ('SH:600519', '2026-03-12', '[\"review\"]', " + at +
                 ", " + at + ")",
             "INSERT INTO import_mappings (name, mapping) VALUES ('坏映射', '{oops'), ('好映射', '{}')",
         })
      user.execute(sql);
  }
  struct Case {
    const char* path;
    std::function<void(const json& data)> check;
    bool left_out = false;  // a row left out, told in meta.note
  };
  const Case cases[] = {
      {"/alerts",
       [](const json& d) {
         const auto bad = std::find_if(d.begin(), d.end(), [](const json& a) { return a["name"] == "坏规则"; });
         ASSERT_NE(bad, d.end()) << d;
         EXPECT_EQ((*bad)["rule_text"], "提醒设置无法读取，请删除后重新创建");
         EXPECT_EQ((*bad)["enabled"], false);
       }},
      {"/strategies",
       [](const json& d) {
         ASSERT_TRUE(holds(d, "id", 901)) << d;
         for (const auto& s : d) {
           if (s["id"] == 901) {
             EXPECT_TRUE(s["last_run"].is_null()) << s;
           }
         }
       }},
      {"/backtests", [](const json& d) { EXPECT_FALSE(holds(d, "id", "0123456789abcdef0123456789abcdef")) << d; }, true},
      {"/versions",
       [](const json& d) {
         EXPECT_TRUE(holds(d, "id", 952)) << d;
         EXPECT_FALSE(holds(d, "id", 951)) << d;
       },
       true},
      {"/reports",
       [](const json& d) {
         ASSERT_EQ(d.size(), 1u) << d;
         EXPECT_EQ(d[0]["date"], "2026-03-12");
       },
       true},
      {"/decisions", [](const json& d) { EXPECT_FALSE(holds(d, "date", "oops")) << d; }, true},
      {"/journal", [](const json& d) { EXPECT_EQ(d["items"].size(), 2u) << d; }},
      {"/journal?tag=review",
       [](const json& d) {
         ASSERT_EQ(d["items"].size(), 1u) << d;
         EXPECT_EQ(d["items"][0]["tags"], json::array({"review"}));
       }},
      {"/portfolio/import/mappings",
       [](const json& d) {
         ASSERT_EQ(d.size(), 1u) << d;
         EXPECT_EQ(d[0]["name"], "好映射");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = call("GET", c.path);
    ASSERT_EQ(a.status, 200) << a.body;
    c.check(a.body["data"]);
    if (c.left_out) EXPECT_EQ(a.body["meta"]["note"], "有 1 条记录无法读取，未列出（详见日志）");
    else EXPECT_TRUE(a.body["meta"]["note"].is_null()) << a.body["meta"];
  }
  // The marked rule is deleted like any other; changing it is refused.
  auto alerts = call("GET", "/alerts").body["data"];
  for (const auto& a : alerts) {
    if (a["name"] != "坏规则") continue;
    const std::string id = std::to_string(a["id"].get<std::int64_t>());
    EXPECT_EQ(call("PATCH", "/alerts/" + id, R"({"name":"改名"})").status, 409);
    EXPECT_EQ(call("DELETE", "/alerts/" + id).status, 200);
  }
  EXPECT_FALSE(holds(call("GET", "/alerts").body["data"], "name", "坏规则"));
}

// During the morning session, restarted on the same test date.
class AlertRestartBackend : public WorkspaceBackend {
 protected:
  static void SetUpTestSuite() { start("2026-03-13T02:00:00Z"); }
  static int events_of(std::int64_t rule_id) {
    const Answer events = call("GET", "/alerts/events?limit=200");
    int n = 0;
    for (const auto& e : events.body["data"]["items"])
      if (e.value("alert_id", json()) == rule_id) ++n;
    return n;
  }
  static bool wait_events(std::int64_t rule_id, int n) {
    for (int i = 0; i < 600 && events_of(rule_id) < n; ++i) std::this_thread::sleep_for(100ms);
    return events_of(rule_id) >= n;
  }
};

// A change-% rule fires once per trading day, a restart on the same test date
// included: the engine rebuilds its fired days from the stored events at the
// test clock's time, which the backend takes before anything reads the clock.
TEST_F(AlertRestartBackend, AChangeRuleFiresOncePerTestDateAcrossARestart) {
  fake->load_fixtures(fs::path(QX_PROVIDER_FIXTURES) / "sina");
  auto rule = call("POST", "/alerts",
                   R"({"name":"茅台涨超1%","type":"price","symbol":"SH:600519",)"
                   R"("rule":{"op":"change_pct_above","value":1},"channels":["mac"],"cooldown_sec":60})");
  ASSERT_EQ(rule.status, 200) << rule.body;
  const auto rule_id = rule.body["data"]["id"].get<std::int64_t>();
  ASSERT_TRUE(wait_events(rule_id, 1)) << "the rule never fired";

  // Ten minutes on, past the cooldown, on the same test date.
  testing::shut_down(p);
  p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, "2026-03-13T02:10:00Z"));
  fake->on("GET", "/sina.hq/list=sh*", quote_lines_with_index());
  // A second rule firing after the restart shows the quotes were judged again.
  auto index_rule = call("POST", "/alerts",
                         R"({"name":"沪深300站上3000","type":"price","symbol":"SH:000300",)"
                         R"("rule":{"op":"above","value":3000},"channels":["mac"]})");
  ASSERT_EQ(index_rule.status, 200) << index_rule.body;
  ASSERT_TRUE(wait_events(index_rule.body["data"]["id"].get<std::int64_t>(), 1)) << "no quotes after the restart";
  // A few more polls of both symbols, each judged against both rules.
  const auto polls = [&] { return fake->requests("/sina.hq/list=sh").size(); };
  const auto seen = polls();
  for (int i = 0; i < 600 && polls() < seen + 3; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(polls(), seen + 3) << "the quotes are no longer polled";
  EXPECT_EQ(events_of(rule_id), 1);
}

}  // namespace
}  // namespace qx
