// The futures and crypto routes and jobs against the real backend and the
// fake upstream serving the futures, CFTC and crypto fixtures, on a Friday
// evening after the close (stored curves, no live contract list): start-up
// registration, the end-of-day job, a chart that loads a never-loaded main
// contract, the basis job with every day failing and asked again by the next run, every
// route's shape and its refusals. The market database is read after the
// backend has stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/db/duck.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::unique_ptr<testing::WsClient> system_socket(const testing::BackendProcess& p) {
  auto ws = std::make_unique<testing::WsClient>();
  ws->connect(p.port(), "/ws?token=" + p.token());
  ws->send(R"({"op":"subscribe","topics":["system"]})");
  ws->send(R"({"op":"ping"})");
  for (int i = 0; i < 5; ++i) {
    auto ev = ws->receive();
    auto* m = ev ? std::get_if<testing::WsClient::Message>(&*ev) : nullptr;
    if (!m || json::parse(m->text, nullptr, false).value("type", "") == "pong") break;
  }
  return ws;
}

// The sync_done of a task, waiting up to the limit.
json sync_done(testing::WsClient& ws, const std::string& task, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = ws.receive(200ms);
    if (!ev) continue;
    auto* m = std::get_if<testing::WsClient::Message>(&*ev);
    if (!m) break;
    json msg = json::parse(m->text, nullptr, false);
    const json& d = msg.contains("data") ? msg["data"] : msg;
    if (d.is_object() && d.value("kind", "") == "sync_done" && d.value("task_id", "") == task) return d;
  }
  return json();
}

TEST(FuturesBackend, JobsAndRoutes) {
  fake::FakeUpstream fake;
  const fs::path fixtures(QX_PROVIDER_FIXTURES);
  for (const char* family : {"futures", "cftc", "crypto"}) fake.load_fixtures(fixtures / family);
  // Every spot-price day fails at first.
  fake.on("GET", "/misc_cn.spot_price/sf/*", fake::Reply::text("<html>busy</html>", 500));
  const fs::path dir = testing::make_temp_dir("qx-futures-e2e");
  {
    testing::BackendOptions o = testing::suite_options(fake.url(), dir, "2026-10-16T16:00:00+08:00");
    // The sites' request intervals, a twentieth as long: the end-of-day job
    // alone asks the fake twice per variety, whose answers need no spacing.
    o.env["QUIBEX_TEST_PACING"] = "0.05";
    testing::BackendProcess p(o);
    auto call = [&](const std::string& method, const std::string& path) {
      auto r = testing::api_request(p, method, path, "", 120s);
      return std::pair{r.status, json::parse(r.body, nullptr, false)};
    };
    auto get = [&](const std::string& path) { return call("GET", path); };
    auto run_task = [&](const std::string& task) {
      auto [s, run] = call("POST", "/api/v1/sync/tasks/" + task + "/run");
      EXPECT_TRUE(s == 200 || s == 202) << run.dump();
      if (!run["data"]["job_id"].is_string()) {
        ADD_FAILURE() << task << ": " << run.dump();
        return json();
      }
      const std::string id = run["data"]["job_id"].get<std::string>();
      json job;
      for (int i = 0; i < 1200; ++i) {
        job = get("/api/v1/jobs/" + id).second["data"];
        const std::string st = job.value("status", "");
        if (st == "succeeded" || st == "failed" || st == "cancelled") break;
        std::this_thread::sleep_for(100ms);
      }
      return job;
    };

    // Registered at start: the tick's decimals, no unknown-precision note.
    auto [ss, sec] = get("/api/v1/securities/CF:IF0");
    ASSERT_EQ(ss, 200) << sec.dump();
    EXPECT_EQ(sec["data"]["name"], "沪深300股指主连");
    EXPECT_EQ(sec["data"]["price_precision"], 1);
    EXPECT_EQ(get("/api/v1/securities/CF:TS0").second["data"]["price_precision"], 3);

    // Charting a never-loaded main contract loads its history.
    auto [cs, chart] = get("/api/v1/chart/bars?symbol=CF:AU0&period=1d&limit=10");
    ASSERT_EQ(cs, 200) << chart.dump();
    EXPECT_FALSE(chart["data"]["bars"].empty()) << chart.dump();
    const std::string chart_note = chart["meta"]["note"].is_string() ? chart["meta"]["note"].get<std::string>() : "";
    EXPECT_EQ(chart_note.find("精度"), std::string::npos) << chart_note;

    auto ws = system_socket(p);
    json eod = run_task("cf_eod");
    ASSERT_EQ(eod["status"], "succeeded") << eod.dump();
    EXPECT_EQ(eod["result"]["daily"], 67);
    EXPECT_GE(eod["result"]["curves"], 1);
    // Every shipped variety asks its own contract node; none fails before the
    // request and none lacks a source, so the run is clean.
    EXPECT_EQ(eod["result"]["failed"], 0) << eod.dump();
    EXPECT_EQ(eod["result"]["no_source"], 0) << eod.dump();
    std::set<std::string> nodes;
    for (const auto& r : fake.requests("/sina.vip/")) {
      const auto at = r.query.find("node=");
      if (at != std::string::npos) nodes.insert(r.query.substr(at + 5, r.query.find('&', at) - at - 5));
    }
    EXPECT_EQ(nodes.size(), 67u);
    json done = sync_done(*ws, "cf_eod", 30s);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["message"].get<std::string>().rfind("期货日线：{'daily': 67, 'curves': ", 0), 0u) << done.dump();

    // The basis backfill: every day fails and is reported; the next run asks them again.
    json basis = run_task("cf_basis");
    ASSERT_EQ(basis["status"], "succeeded") << basis.dump();
    EXPECT_EQ(basis["result"]["days"], 250);
    EXPECT_EQ(basis["result"]["failed"], 250);
    json bdone = sync_done(*ws, "cf_basis", 30s);
    EXPECT_EQ(bdone["ok"], false);
    EXPECT_EQ(bdone["message"], "基差 250 天，写入 0 行，250 天失败");
    // Nothing was stored or marked, so the next run asks the same days again
    // (the source's breaker, opened by the failures, is reset first).
    const auto first_day = fake.requests("/misc_cn.spot_price/sf/day-").front().path;
    call("POST", "/api/v1/system/sources/misc_cn.futures_spot_price/reset");
    fake.clear_log();
    basis = run_task("cf_basis");
    ASSERT_EQ(basis["status"], "succeeded") << basis.dump();
    EXPECT_EQ(basis["result"]["days"], 250);
    ASSERT_FALSE(fake.requests("/misc_cn.spot_price/sf/day-").empty());
    EXPECT_EQ(fake.requests("/misc_cn.spot_price/sf/day-").front().path, first_day);

    // Routes and their shapes.
    auto [vs, varieties] = get("/api/v1/futures/varieties");
    ASSERT_EQ(vs, 200);
    ASSERT_EQ(varieties["data"].size(), 67u);
    EXPECT_EQ(varieties["data"][0]["code"], "RB");
    EXPECT_EQ(varieties["data"][0]["night_end"], "23:00");
    EXPECT_TRUE(varieties["data"][6]["night_end"].is_null());  // SF trades no nights
    EXPECT_FALSE(varieties["data"][0].contains("sina_name"));

    auto [os, ov] = get("/api/v1/futures/overview");
    ASSERT_EQ(os, 200) << ov.dump();
    EXPECT_EQ(ov["data"].size(), 67u);
    EXPECT_TRUE(ov["meta"]["parts"].contains("realtime"));
    EXPECT_TRUE(ov["meta"]["parts"].contains("eod"));
    for (const char* k : {"variety", "name", "sector", "main_symbol", "price", "change_pct", "oi", "oi_change",
                          "oi_change_pct", "volume", "quadrant", "structure", "basis_pct", "eod_date"})
      EXPECT_TRUE(ov["data"][0].contains(k)) << k;
    auto [oi_s, quad] = get("/api/v1/futures/oi-quadrant");
    ASSERT_EQ(oi_s, 200);
    EXPECT_EQ(quad["data"].size(), 67u);

    auto [cus, curve] = get("/api/v1/futures/rb/curve");
    ASSERT_EQ(cus, 200) << curve.dump();
    EXPECT_EQ(curve["data"]["variety"], "RB");
    EXPECT_EQ(curve["data"]["date"], "2026-10-16");
    ASSERT_EQ(curve["data"]["points"].size(), 2u) << curve.dump();  // the continuous row is no contract
    EXPECT_EQ(curve["data"]["points"][0]["contract"], "RB2605");
    EXPECT_EQ(curve["data"]["points"][0]["month"], "2026-05");
    EXPECT_EQ(curve["meta"]["source"], "db");

    auto [bs, bas] = get("/api/v1/futures/RB/basis?days=5");
    ASSERT_EQ(bs, 200) << bas.dump();
    EXPECT_TRUE(bas["data"].empty());
    EXPECT_NE(bas["meta"]["note"].get<std::string>().find("这个品种还没有基差数据"), std::string::npos);

    auto [sps, spreads] = get("/api/v1/futures/spreads");
    ASSERT_EQ(sps, 200);
    ASSERT_FALSE(spreads["data"].empty());
    const std::string first_id = spreads["data"][0]["id"];
    auto [s1, series] = get("/api/v1/futures/spreads/" + first_id + "?days=20");
    ASSERT_EQ(s1, 200) << series.dump();
    EXPECT_LE(series["data"]["values"].size(), 20u);
    EXPECT_TRUE(series["data"]["mean"].is_null());
    // The spread route wins over the curve route of a variety named "spreads".
    EXPECT_EQ(get("/api/v1/futures/spreads/curve").first, 404);
    EXPECT_EQ(get("/api/v1/futures/spreads/curve").second["error"]["detail"]["resource"], "价差");
    EXPECT_EQ(get("/api/v1/futures/XX/curve").second["error"]["detail"]["resource"], "期货品种");

    auto [cots, cot] = get("/api/v1/futures/cot?codes=%2C%20");
    ASSERT_EQ(cots, 200) << cot.dump();
    EXPECT_TRUE(cot["data"].empty());
    EXPECT_NE(cot["meta"]["note"].get<std::string>().find("关注列表还没有确认过的市场"), std::string::npos);

    auto [fs_, fund] = get("/api/v1/crypto/funding?symbols=%20btc,,eth%20");
    ASSERT_EQ(fs_, 200) << fund.dump();
    for (const auto& r : fund["data"]) {
      for (const char* k : {"exchange", "symbol", "rate_pct", "annualized_pct", "next_funding_time", "mark_price"})
        EXPECT_TRUE(r.contains(k)) << k;
    }

    // Refusals.
    struct Refusal {
      const char* path;
      int status;
      const char* message;
    } refusals[] = {
        {"/api/v1/futures/cot?weeks=3", 400, "参数校验失败"},
        {"/api/v1/futures/cot?weeks=521", 400, "参数校验失败"},
        {"/api/v1/futures/spreads/rb_1_5?days=19", 400, "参数校验失败"},
        {"/api/v1/futures/RB/basis?days=1001", 400, "参数校验失败"},
        {"/api/v1/futures/overview?sector=metals", 400, "板块不存在"},
        {"/api/v1/futures/XX/curve", 404, nullptr},
        {"/api/v1/futures/XX/basis", 404, nullptr},
        {"/api/v1/futures/spreads/nope", 404, nullptr},
        {"/api/v1/futures/global", 503, nullptr},  // no international quote source in this upstream
    };
    for (const auto& r : refusals) {
      auto [s, body] = get(r.path);
      EXPECT_EQ(s, r.status) << r.path << " " << body.dump();
      if (r.message) {
        EXPECT_EQ(body["error"]["message"], r.message) << r.path;
      }
    }
    EXPECT_EQ(get("/api/v1/futures/overview?sector=metals").second["error"]["detail"]["errors"][0]["path"], "sector");
  }
  {
    db::DuckDB duck(dir / "market.duckdb");
    EXPECT_EQ(duck.scalar("SELECT count(*) FROM securities WHERE market = 'cf'").as_int(), 67);
    EXPECT_GT(duck.scalar("SELECT count(*) FROM futures_daily WHERE symbol = 'CF:RB0'").as_int(), 0);
    EXPECT_GT(duck.scalar("SELECT count(*) FROM bars_daily WHERE symbol = 'CF:RB0'").as_int(), 0);
    EXPECT_EQ(duck.scalar("SELECT count(*) FROM sync_state WHERE task = 'cf_backfill' AND scope = 'CF:AU0' "
                          "AND last_success_at IS NOT NULL").as_int(), 1);
    EXPECT_EQ(duck.scalar("SELECT count(*) FROM futures_curve_daily WHERE variety = 'RB' AND date = '2026-10-16'")
                  .as_int(), 2);
    EXPECT_EQ(duck.scalar("SELECT count(*) FROM sync_state WHERE task = 'cf_basis' AND last_success_at IS NOT NULL")
                  .as_int(), 0);
    EXPECT_EQ(duck.scalar("SELECT count(*) FROM futures_basis_daily").as_int(), 0);
  }
  fs::remove_all(dir);
}


// The prediction-market snapshot job and routes over the Polymarket fixtures.
TEST(PmBackend, SnapshotAndRoutes) {
  fake::FakeUpstream fake;
  fake.load_fixtures(fs::path(QX_PROVIDER_FIXTURES) / "predict");
  const fs::path dir = testing::make_temp_dir("qx-pm-e2e");
  {
    testing::BackendProcess p(testing::suite_options(fake.url(), dir, "2026-10-16T10:19:59+00:00"));
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      auto r = testing::api_request(p, method, path, body, 60s);
      return std::pair{r.status, json::parse(r.body, nullptr, false)};
    };
    auto get = [&](const std::string& path) { return call("GET", path); };

    // Before the first snapshot: empty lists with the waiting note.
    auto [s0, empty] = get("/api/v1/pm/markets");
    ASSERT_EQ(s0, 200) << empty.dump();
    EXPECT_TRUE(empty["data"].empty());
    EXPECT_TRUE(empty["meta"]["stale"].get<bool>());

    auto ws = system_socket(p);
    auto [rs, run] = call("POST", "/api/v1/sync/tasks/pm_snap/run");
    ASSERT_TRUE(rs == 200 || rs == 202) << run.dump();
    bool updated = false;
    json done;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && done.is_null()) {
      auto ev = ws->receive(200ms);
      if (!ev) continue;
      auto* m = std::get_if<testing::WsClient::Message>(&*ev);
      if (!m) break;
      json msg = json::parse(m->text, nullptr, false);
      const json& d = msg.contains("data") ? msg["data"] : msg;
      if (!d.is_object()) continue;
      if (d.value("kind", "") == "data_updated" && d.value("scope", "") == "pm") updated = true;
      if (d.value("kind", "") == "sync_done" && d.value("task_id", "") == "pm_snap") done = d;
    }
    EXPECT_TRUE(updated);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["message"], "2 个市场");  // the two well-formed markets of the fixture

    auto [ms, markets] = get("/api/v1/pm/markets?q=%20fed&sort=change_1d");
    ASSERT_EQ(ms, 200) << markets.dump();
    ASSERT_EQ(markets["data"].size(), 1u);
    const json& m = markets["data"][0];
    EXPECT_EQ(m["id"], "501");
    EXPECT_EQ(m["yes_price"], 0.62);
    for (const char* k : {"id", "question", "slug", "url", "event_id", "event_title", "tags", "outcomes", "prices",
                          "yes_price", "change_1h", "change_1d", "change_1w", "volume_24h", "volume", "liquidity",
                          "end_date", "active", "closed", "watched"})
      EXPECT_TRUE(m.contains(k)) << k;
    EXPECT_EQ(get("/api/v1/pm/tags").first, 200);
    EXPECT_EQ(get("/api/v1/pm/movers?window=1h&min_volume_24h=0").first, 200);

    auto [ds, detail] = get("/api/v1/pm/markets/501");
    ASSERT_EQ(ds, 200) << detail.dump();
    EXPECT_EQ(detail["data"]["market"]["id"], "501");
    EXPECT_FALSE(detail["data"]["history"].empty());
    EXPECT_TRUE(detail["meta"]["parts"].contains("market"));
    EXPECT_TRUE(detail["meta"]["parts"].contains("history"));
    auto [hs, holders] = get("/api/v1/pm/markets/501/holders");
    ASSERT_EQ(hs, 200) << holders.dump();
    for (const auto& h : holders["data"]) {
      const std::string w = h["wallet"];
      EXPECT_TRUE(w.size() <= 10 || w.find("…") != std::string::npos) << w;
    }
    EXPECT_EQ(get("/api/v1/pm/markets/501/history?interval=1w").first, 200);

    EXPECT_EQ(call("POST", "/api/v1/pm/watch", R"({"market_id":"501"})").first, 200);
    auto [wl, watch] = get("/api/v1/pm/watch");
    ASSERT_EQ(watch["data"].size(), 1u);
    EXPECT_EQ(watch["data"][0]["watched"], true);
    EXPECT_EQ(call("DELETE", "/api/v1/pm/watch/501").first, 200);
    EXPECT_EQ(call("DELETE", "/api/v1/pm/watch/501").first, 200);
    EXPECT_TRUE(get("/api/v1/pm/watch").second["data"].empty());

    // Relations: the shipped seed was imported at start; every problem in one answer; a note-only patch.
    auto [rls, rels] = get("/api/v1/pm/relations");
    ASSERT_EQ(rls, 200);
    ASSERT_FALSE(rels["data"].empty());
    EXPECT_EQ(rels["data"][0]["origin"], "seed");
    EXPECT_FALSE(get("/api/v1/pm/markets/501").second["data"]["related"].empty());  // the seed's Fed rule
    auto [bs, badrel] = call("POST", "/api/v1/pm/relations",
                             R"({"match_type":"regex","pattern":"","targets":[{"symbol":"AAPL","relation":""}]})");
    EXPECT_EQ(bs, 400) << badrel.dump();
    EXPECT_EQ(badrel["error"]["message"], "关联规则不合法");
    EXPECT_EQ(badrel["error"]["detail"]["errors"].size(), 4u) << badrel.dump();
    auto [cs, created] = call("POST", "/api/v1/pm/relations",
                              R"({"match_type":"keyword","pattern":"cuts","targets":[{"symbol":"US:TLT","relation":"利率"}]})");
    ASSERT_EQ(cs, 200) << created.dump();
    const std::string rid = std::to_string(created["data"]["id"].get<std::int64_t>());
    auto [ps, patched] = call("PATCH", "/api/v1/pm/relations/" + rid, R"({"note":"仅备注"})");
    ASSERT_EQ(ps, 200) << patched.dump();
    EXPECT_EQ(patched["data"]["pattern"], "cuts");
    EXPECT_EQ(patched["data"]["note"], "仅备注");
    EXPECT_EQ(call("DELETE", "/api/v1/pm/relations/" + rid).first, 200);
    EXPECT_EQ(call("DELETE", "/api/v1/pm/relations/" + rid).second["error"]["detail"]["resource"], "关联规则");

    // Pairs and spreads against the Kalshi fixture.
    auto [pcs, pair] = call("POST", "/api/v1/pm/pairs", R"({"pm_market_id":"501","kalshi_ticker":" kxfed "})");
    ASSERT_EQ(pcs, 200) << pair.dump();
    ASSERT_TRUE(pair["data"]["id"].is_number_integer());
    EXPECT_EQ(call("POST", "/api/v1/pm/pairs", R"({"pm_market_id":"501","kalshi_ticker":" "})").second["error"]["message"],
              "Kalshi 代码不能为空");
    EXPECT_EQ(get("/api/v1/pm/pairs").second["data"][0]["kalshi_ticker"], "KXFED");
    auto [sps, spreads] = get("/api/v1/pm/spreads");
    ASSERT_EQ(sps, 200) << spreads.dump();
    ASSERT_EQ(spreads["data"].size(), 1u) << spreads.dump();
    EXPECT_EQ(spreads["data"][0]["pm_yes"], 0.62);
    const std::string pid = std::to_string(pair["data"]["id"].get<std::int64_t>());
    EXPECT_EQ(call("DELETE", "/api/v1/pm/pairs/" + pid).first, 200);
    EXPECT_EQ(call("DELETE", "/api/v1/pm/pairs/" + pid).second["error"]["detail"]["resource"], "配对");

    struct Refusal {
      const char* path;
      int status;
    } refusals[] = {
        {"/api/v1/pm/markets?sort=price", 400},          {"/api/v1/pm/markets?limit=0", 400},
        {"/api/v1/pm/movers?window=2h", 400},            {"/api/v1/pm/movers?limit=201", 400},
        {"/api/v1/pm/markets/501/history?interval=2d", 400},
    };
    for (const auto& r : refusals) {
      auto [s, body] = get(r.path);
      EXPECT_EQ(s, r.status) << r.path << " " << body.dump();
      EXPECT_EQ(body["error"]["message"], "参数校验失败") << r.path;
    }

    // The radar lists all five sections over what is stored.
    auto [ras, radar] = get("/api/v1/opportunities/radar");
    ASSERT_EQ(ras, 200) << radar.dump();
    std::vector<std::string> keys;
    for (const auto& sec : radar["data"]["sections"]) keys.push_back(sec["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"stocks", "futures", "cot", "pm", "sentiment"})) << radar.dump();
    EXPECT_TRUE(radar["data"]["notes"].empty()) << radar.dump();
  }
  {
    // A table the radar reads has gone: its section becomes a note, the others stay.
    db::DuckDB duck(dir / "market.duckdb");
    duck.execute("DROP TABLE futures_curve_daily");
    duck.close();
  }
  {
    testing::BackendProcess p(testing::suite_options(fake.url(), dir, "2026-10-16T10:19:59+00:00"));
    auto r = testing::api_request(p, "GET", "/api/v1/opportunities/radar", "", 60s);
    json radar = json::parse(r.body, nullptr, false);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(radar["data"]["notes"].size(), 1u) << r.body;
    EXPECT_EQ(radar["data"]["notes"][0].get<std::string>().rfind("期货持仓量变化：暂时取不到（", 0), 0u) << r.body;
    EXPECT_EQ(radar["data"]["sections"].size(), 4u) << r.body;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx
