// The assistant's tasks in the real backend against the fake model: the
// one-liner answered, cached, refreshed and shown on the stock overview, the
// stock report's sections and raised effort, and the refusals before any
// event (unsupported securities, parameters out of range, an empty news
// window, a missing report).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ai_fixture.h"
#include "core/db/sqlite.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"

namespace qx::ai::tasks {
namespace {

using namespace qx::ai::test;
using testing::api_request;
using testing::BackendProcess;

Json security(const std::string& symbol, const std::string& market, const std::string& type, const std::string& name) {
  return {{"symbol", symbol}, {"market", market}, {"code", symbol.substr(symbol.find(':') + 1)},
          {"exchange", symbol.substr(0, symbol.find(':'))}, {"type", type}, {"name", name}, {"delisted", false},
          {"bar_adjust", market == "cn" ? "raw" : "qfq_source"}};
}

// Securities with 60 stored sessions each, marked as synced, so the stock
// services answer from the store.
std::filesystem::path seed_file(const std::filesystem::path& dir) {
  Json secs = Json::array(), bars = Json::array(), sync = Json::array();
  const auto days = testing::weekdays_ending("2026-10-16", 60);
  auto add = [&](Json sec, const std::string& task, double base) {
    const std::string sym = sec["symbol"];
    secs.push_back(std::move(sec));
    for (std::size_t i = 0; i < days.size(); ++i) {
      const double c = base + static_cast<double>(i % 7);
      bars.push_back({{"symbol", sym}, {"date", days[i]}, {"open", c}, {"high", c + 1}, {"low", c - 1}, {"close", c},
                      {"volume", 1000}, {"source", "seed"}});
    }
    sync.push_back({{"task", task}, {"scope", sym}, {"last_success_at", "2026-10-16T08:00:00Z"}});
  };
  add(security("SH:600519", "cn", "stock", "贵州茅台"), "cn_backfill", 1500);
  add(security("HK:00700", "hk", "stock", "腾讯控股"), "hk_backfill", 400);
  add(security("JPI:N225", "jp", "index", "日经225"), "us_backfill", 38000);
  const auto file = dir / "tasks_seed.json";
  std::ofstream(file) << dump_json(Json{{"securities", secs}, {"bars_daily", bars}, {"sync_state", sync}});
  return file;
}

struct TasksE2e : ::testing::Test {
  fake::FakeUpstream up;
  std::unique_ptr<BackendProcess> be;
  std::filesystem::path dir, seed_dir;

  void SetUp() override {
    seed_dir = testing::make_temp_dir("aitasks-seed");
    dir = testing::seeded_data_dir("aitasks", QX_DEV_SEED, seed_file(seed_dir));
    be = std::make_unique<BackendProcess>(testing::suite_options(up.url(), dir, "2026-10-16T10:00:00+08:00"));
    ASSERT_EQ(call("PUT", "/api/v1/secrets/anthropic_api_key", {{"value", kApiKey}}).status, 200);
  }
  void TearDown() override {
    testing::shut_down(be);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(seed_dir, ec);
  }
  testing::HttpResult call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return api_request(*be, method, path, body.is_null() ? std::string() : dump_json(body), std::chrono::seconds(60));
  }
  testing::HttpResult task(const std::string& name, const Json& params) {
    return call("POST", "/api/v1/ai/tasks/" + name, {{"params", params}});
  }
  std::size_t model_calls() { return up.requests("/anthropic/v1/messages").size(); }
};

TEST_F(TasksE2e, TheOneLinerIsCachedRefreshedAndShownOnTheOverview) {
  const std::string first =
      "茅台今天放量上涨，资金流入明显，短期走势偏强但估值处在历史高位，后面需要留意成交量能否持续放大以及回调的风险，"
      "同时关注行业政策变化。";
  up.on("POST", "/anthropic/v1/messages", {text_answer(first), text_answer("  茅台  横盘整理。 ")});
  auto r = task("stock_oneliner", {{"symbol", "SH:600519"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto result = events(r.body, "result");
  ASSERT_EQ(result.size(), 1u) << r.body;
  EXPECT_EQ(result[0]["kind"], "oneliner");
  const std::string clipped = result[0]["data"]["text"];
  EXPECT_EQ(clipped, "茅台今天放量上涨，资金流入明显，短期走势偏强但估值处在历史高位，后面需要留意成交量能否持续放大以及回调的风险。");
  EXPECT_TRUE(events(r.body, "delta").empty());
  const Json sent = parse_json(up.requests("/anthropic/v1/messages")[0].body);
  const std::string text = sent["messages"][0]["content"][0]["text"];
  EXPECT_NE(text.find("### 基本信息"), std::string::npos);
  EXPECT_NE(text.find("<task name=\"stock_oneliner\">"), std::string::npos);

  // The same trading day: cached, no model call, cost 0.
  auto again = task("stock_oneliner", {{"symbol", "SH:600519"}, {"unknown", 1}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(events(again.body, "result")[0]["data"]["text"], clipped);
  EXPECT_EQ(events(again.body, "done")[0]["stop_reason"], "cached");
  EXPECT_EQ(events(again.body, "usage")[0]["cost_usd"], 0);
  EXPECT_EQ(model_calls(), 1u);

  // The overview shows the stored line.
  auto ov = parse_json(call("GET", "/api/v1/stock/SH:600519/overview").body);
  EXPECT_EQ(ov["data"]["ai_oneliner"]["text"], clipped) << ov.dump();

  // refresh calls the model and replaces the row.
  auto fresh = task("stock_oneliner", {{"symbol", "SH:600519"}, {"refresh", true}});
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(events(fresh.body, "result")[0]["data"]["text"], "茅台 横盘整理。");
  EXPECT_EQ(model_calls(), 2u);
  ov = parse_json(call("GET", "/api/v1/stock/SH:600519/overview").body);
  EXPECT_EQ(ov["data"]["ai_oneliner"]["text"], "茅台 横盘整理。");
}

TEST_F(TasksE2e, TheReportStreamsItsSectionsWithTheEffortRaisedInDebate) {
  up.on("POST", "/anthropic/v1/messages",
        {text_answer("## 一句话结论\n偏强。\n## 偏多的理由\n放量。\n"), text_answer("## 一句话结论\n中性。\n")});
  auto r = task("stock_report", {{"symbol", "SH:600519"}, {"mode", "debate"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(events(r.body, "meta")[0]["effort"], "high");
  EXPECT_GE(events(r.body, "section").size(), 2u) << r.body;
  const std::string text =
      parse_json(up.requests("/anthropic/v1/messages")[0].body)["messages"][0]["content"][0]["text"];
  EXPECT_NE(text.find("用\"多空辩论\"的方式写"), std::string::npos);
  EXPECT_NE(text.find("### 筹码"), std::string::npos) << "a mainland stock has its chips section";
  ASSERT_EQ(call("PATCH", "/api/v1/settings", {{"ai.effort", {{"stock_report", "xhigh"}}}}).status, 200);
  // A Hong Kong stock: the flows note at priority 3 and no chips section.
  auto max = task("stock_report", {{"symbol", "HK:00700"}, {"mode", "debate"}});
  EXPECT_EQ(events(max.body, "meta")[0]["effort"], "max");
  const std::string hk =
      parse_json(up.requests("/anthropic/v1/messages")[1].body)["messages"][0]["content"][0]["text"];
  EXPECT_NE(hk.find("### 资金（港股）\n暂不可用：港股暂无资金数据"), std::string::npos) << hk;
  EXPECT_EQ(hk.find("筹码"), std::string::npos);
}

TEST_F(TasksE2e, RefusalsComeBeforeAnyEvent) {
  struct Case {
    std::string task;
    Json params;
    int status;
    std::string code;
  } cases[] = {
      {"stock_oneliner", {{"symbol", "JPI:N225"}}, 400, "UNSUPPORTED_MARKET"},
      {"stock_report", {{"symbol", "SH:999999"}}, 404, "SYMBOL_NOT_FOUND"},
      {"news_digest", {{"hours", 73}}, 400, "BAD_REQUEST"},
      {"news_digest", {{"hours", 24}}, 409, "CONFLICT"},
      {"report_summary", {{"report_id", 42}}, 404, "NOT_FOUND"},
      {"screener_nl", {{"presets", {" "}}}, 400, "BAD_REQUEST"},
      {"news_scoring", {{"ids", {"a"}}}, 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto r = task(c.task, c.params);
    EXPECT_EQ(r.status, c.status) << c.task << " " << r.body;
    const Json e = parse_json(r.body)["error"];
    EXPECT_EQ(e["code"], c.code) << r.body;
    if (c.task == "stock_oneliner") {
      EXPECT_EQ(e["detail"]["feature"], "stock_oneliner");
    }
    if (c.status == 409) {
      EXPECT_EQ(e["detail"]["reason"], "not_enough_data");
    }
    if (c.code == "BAD_REQUEST" && c.task == "news_digest") {
      EXPECT_EQ(e["message"], "参数校验失败");
      EXPECT_EQ(e["detail"]["errors"][0]["path"], "hours");
    }
  }
  EXPECT_EQ(model_calls(), 0u);
}

// With the scheduler running, the news pipeline's scoring round is an
// interval entry beside the news poll.
TEST(TasksSchedulerE2e, TheScoringRoundIsScheduled) {
  fake::FakeUpstream up;
  const auto dir = testing::make_temp_dir("aitasks-sched");
  {
    auto o = testing::suite_options(up.url(), dir);
    o.args.clear();
    BackendProcess be(o);
    auto log = [&] {
      std::ifstream f(dir / "logs" / "backend.log");
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    ASSERT_TRUE(testing::eventually([&] { return log().find("scheduler started with") != std::string::npos; },
                                    std::chrono::seconds(30)));
    EXPECT_EQ(log().find("news_scoring not scheduled"), std::string::npos);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qx::ai::tasks
