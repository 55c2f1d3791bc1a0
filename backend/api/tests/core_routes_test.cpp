// The job, sync-task, settings and secret routes in process, over a runtime
// with real jobs, a task registry whose bodies the test installs, an
// assistant stand-in and a bus listener: the paths the real backend cannot
// show yet (no task has a body there, no assistant exists).
#include "core/testing/eventually.h"
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "api/routers.h"
#include "core/app/app.h"
#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "core/jobs/job_manager.h"
#include "core/scheduler/scheduler.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "routes-token-0123";

using qx::testing::eventually;

// Counts reloads; fails them while `fail` is set.
struct FakeAi : AiService {
  std::atomic<int> reloads{0};
  std::atomic<bool> fail{false};
  void bind_loop(LoopPost) override {}
  void reload() override {
    ++reloads;
    if (fail) throw std::runtime_error("assistant unavailable");
  }
  bool ready() const override { return false; }
  void aclose() override {}
};

// A job body that runs until released (or cancelled).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  Json wait(jobs::JobContext& ctx) {
    std::unique_lock lk(mu);
    while (!open) {
      ctx.check_cancelled();
      cv.wait_for(lk, 5ms);
    }
    return nullptr;
  }
};

struct Fixture {
  sched::TaskRegistry registry;
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<App> app;
  std::shared_ptr<FakeAi> ai = std::make_shared<FakeAi>();
  std::mutex events_mu;
  std::vector<Json> system_events;

  Fixture() {
    RuntimeOptions o;
    o.token = kToken;
    o.start_scheduler = false;
    o.registry = &registry;
    o.secrets = std::make_shared<config::SecretStore>(std::make_shared<config::MemoryKeyring>());
    RuntimeBuilders none;
    o.builders = &none;
    rt = Runtime::create(std::move(o));
    rt->ai = ai;
    rt->bus->add_listener([this](std::string_view topic, const Json& data) {
      if (topic != "system") return;
      std::lock_guard lk(events_mu);
      system_events.push_back(data);
    });
    rt->jobs->start();
    app = create_app(rt, api::routers());
  }
  ~Fixture() { rt->jobs->stop(); }

  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = {}) {
    http::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers = {{"x-quibex-token", kToken}, {"content-type", "application/json"}};
    r.body = body;
    auto resp = app->handle(r);
    return {resp.status, Json::parse(resp.body)};
  }
  std::vector<Json> events() {
    std::lock_guard lk(events_mu);
    return system_events;
  }
};

TEST(JobRoutes, ListFilterReadAndCancel) {
  Fixture f;
  Gate gate;
  std::string running = f.rt->jobs->submit("demo_run", [&](jobs::JobContext& ctx) { return gate.wait(ctx); });
  std::string done = f.rt->jobs->submit("demo_done", [](jobs::JobContext&) { return Json{{"rows", 3}}; });
  ASSERT_TRUE(eventually([&] {
    auto a = f.rt->jobs->get(running);
    auto b = f.rt->jobs->get(done);
    return a && a->status == jobs::JobStatus::Running && b && b->status == jobs::JobStatus::Succeeded;
  }));

  auto [st, all] = f.call("GET", "/api/v1/jobs");
  ASSERT_EQ(st, 200) << all.dump();
  EXPECT_EQ(all["meta"]["source"], "computed");
  ASSERT_EQ(all["data"].size(), 2u);
  EXPECT_EQ(all["data"][0]["id"], done) << "newest first";
  std::vector<std::string> members;
  for (auto& [k, v] : all["data"][0].items()) members.push_back(k);
  const Json event_record = f.rt->jobs->get(done)->to_json();
  std::vector<std::string> expected;
  for (auto& [k, v] : event_record.items()) expected.push_back(k);
  EXPECT_EQ(members, expected) << "answers and job events carry the same record";
  EXPECT_EQ(all["data"][0], event_record);

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{{"status=queued,%20running,", {running}},
                                         {"status=succeeded", {done}},
                                         {"status=%20,%20", {done, running}},
                                         {"status=bogus", {}},
                                         {"kind=demo_run", {running}},
                                         {"limit=1", {done}}}) {
    auto [s, list] = f.call("GET", "/api/v1/jobs?" + c.query);
    ASSERT_EQ(s, 200) << c.query << list.dump();
    std::vector<std::string> ids;
    for (const auto& j : list["data"]) ids.push_back(j["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }

  auto [s1, one] = f.call("GET", "/api/v1/jobs/" + done);
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(one["data"]["result"], Json::parse(R"({"rows":3})"));

  auto [s2, finished] = f.call("POST", "/api/v1/jobs/" + done + "/cancel");
  EXPECT_EQ(s2, 409);
  EXPECT_EQ(finished["error"]["message"], "任务已经结束");
  EXPECT_EQ(finished["error"]["detail"], Json::parse(R"({"reason":"job_finished"})"));

  auto [s3, cancelled] = f.call("POST", "/api/v1/jobs/" + running + "/cancel");
  EXPECT_EQ(s3, 200) << cancelled.dump();
  EXPECT_EQ(cancelled["data"]["id"], running);
  EXPECT_TRUE(cancelled["data"]["status"] == "running" || cancelled["data"]["status"] == "cancelled");
  EXPECT_TRUE(eventually([&] { return f.rt->jobs->get(running)->status == jobs::JobStatus::Cancelled; }));
}

TEST(SyncRoutes, EnabledTaskRunsOnceWhileActiveAndShowsItsNextRun) {
  Fixture f;
  Gate gate;
  f.registry.set_body("cn_eod", [&](Runtime&, jobs::JobContext& ctx) { return gate.wait(ctx); });

  auto [st, tasks] = f.call("GET", "/api/v1/sync/tasks");
  ASSERT_EQ(st, 200);
  ASSERT_EQ(tasks["data"].size(), 42u);
  for (const auto& t : tasks["data"]) {
    bool is_eod = t["id"] == "cn_eod";
    EXPECT_EQ(t["enabled"], is_eod) << t.dump();
    EXPECT_EQ(t["next_run_at"].is_string(), is_eod) << t.dump();
  }

  auto [s1, first] = f.call("POST", "/api/v1/sync/tasks/cn_eod/run");
  ASSERT_EQ(s1, 200) << first.dump();
  std::string id = first["data"]["job_id"];
  EXPECT_EQ(id.size(), 16u);
  auto [s2, second] = f.call("POST", "/api/v1/sync/tasks/cn_eod/run");
  EXPECT_EQ(second["data"]["job_id"], id);
  EXPECT_EQ(f.rt->jobs->get(id)->kind, "cn_eod");

  auto [s3, later] = f.call("POST", "/api/v1/sync/tasks/cn_symbols/run");
  EXPECT_EQ(s3, 409);
  EXPECT_EQ(later["error"]["message"], "该任务将在第 1 期启用");
  gate.release();
  EXPECT_TRUE(eventually([&] { return f.rt->jobs->get(id)->status == jobs::JobStatus::Succeeded; }));
}

// A runtime without a scheduler runs the task by hand through its job
// manager, as the scheduler would: the body gets the runtime, and a second
// request while the job is active answers the same job.
TEST(SyncRoutes, HandRunWithoutASchedulerGoesThroughTheJobManager) {
  Fixture f;
  f.rt->scheduler.reset();
  Gate gate;
  std::atomic<Runtime*> seen{nullptr};
  f.registry.set_body("cn_eod", [&](Runtime& rt, jobs::JobContext& ctx) {
    seen = &rt;
    return gate.wait(ctx);
  });

  auto [s1, first] = f.call("POST", "/api/v1/sync/tasks/cn_eod/run");
  ASSERT_EQ(s1, 200) << first.dump();
  std::string id = first["data"]["job_id"];
  auto [s2, second] = f.call("POST", "/api/v1/sync/tasks/cn_eod/run");
  ASSERT_EQ(s2, 200) << second.dump();
  EXPECT_EQ(second["data"]["job_id"], id);
  EXPECT_EQ(f.rt->jobs->get(id)->kind, "cn_eod");
  EXPECT_EQ(f.call("POST", "/api/v1/sync/tasks/cn_symbols/run").first, 409);
  gate.release();
  EXPECT_TRUE(eventually([&] { return f.rt->jobs->get(id)->status == jobs::JobStatus::Succeeded; }));
  EXPECT_EQ(seen.load(), f.rt.get());
}

TEST(SettingsRoutes, FollowUpsRunOnlyForTheirKeysAndAFailureStillAnswersAndPublishes) {
  Fixture f;
  auto [s1, theme] = f.call("PATCH", "/api/v1/settings", R"({"ui.theme":"system"})");
  ASSERT_EQ(s1, 200) << theme.dump();
  EXPECT_EQ(f.ai->reloads, 0);

  f.ai->fail = true;
  auto [s2, provider] = f.call("PATCH", "/api/v1/settings", R"({"ai.provider":"deepseek","ai.effort":{}})");
  ASSERT_EQ(s2, 200) << provider.dump();
  EXPECT_EQ(provider["data"]["ai.provider"], "deepseek");
  EXPECT_EQ(f.ai->reloads, 1);
  EXPECT_EQ(f.rt->settings->get("ai.provider"), "deepseek");

  auto [s3, proxy] = f.call("PATCH", "/api/v1/settings",
                            R"({"network.proxy_mode":"manual","network.proxy_url":" http://10.1.2.3:8080 "})");
  ASSERT_EQ(s3, 200) << proxy.dump();
  EXPECT_EQ(proxy["data"]["network.proxy_url"], "http://10.1.2.3:8080");
  auto [s4, net] = f.call("GET", "/api/v1/system/network");
  EXPECT_EQ(net["data"]["mode"], "manual");
  EXPECT_EQ(net["data"]["proxy"], "http://10.1.2.3:8080");
  EXPECT_EQ(f.ai->reloads, 1);

  auto events = f.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], Json::parse(R"({"kind":"settings_changed","keys":["ui.theme"]})"));
  EXPECT_EQ(events[1], Json::parse(R"({"kind":"settings_changed","keys":["ai.provider","ai.effort"]})"));
  EXPECT_EQ(events[2]["keys"], Json::parse(R"(["network.proxy_mode","network.proxy_url"])"));

  auto [s5, refused] = f.call("PATCH", "/api/v1/settings", R"({"network.proxy_mode":"manual","network.proxy_url":""})");
  EXPECT_EQ(s5, 400);
  EXPECT_EQ(refused["error"]["message"], "手动代理模式必须填写代理地址");
  EXPECT_EQ(f.events().size(), 3u);
}

TEST(SecretRoutes, AssistantKeysReloadTheAssistant) {
  Fixture f;
  auto [s1, put] = f.call("PUT", "/api/v1/secrets/deepseek_api_key", R"({"value":"sk-deepseek-0123"})");
  ASSERT_EQ(s1, 200) << put.dump();
  EXPECT_EQ(put["data"]["is_set"], true);
  EXPECT_EQ(f.ai->reloads, 1);
  f.call("PUT", "/api/v1/secrets/finnhub_api_key", R"({"value":"fh-0123456"})");
  EXPECT_EQ(f.ai->reloads, 1);
  f.ai->fail = true;
  auto [s2, del] = f.call("DELETE", "/api/v1/secrets/deepseek_api_key");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(del["data"]["is_set"], false);
  EXPECT_EQ(f.ai->reloads, 2);
}

TEST(SystemRoutes, LogTailReadsOnlyTheEndOfALargeLog) {
  Fixture f;
  auto dir = std::filesystem::temp_directory_path() / ("qx-logs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  f.rt->paths = DataPaths{dir};
  auto [s0, missing] = f.call("GET", "/api/v1/system/logs");
  EXPECT_EQ(s0, 200);
  EXPECT_EQ(missing["data"], Json::array()) << "no log file yet";

  // 5000 lines over 64 KiB reading steps, CRLF endings on some, a byte that
  // is not UTF-8, and a last line without its end.
  std::filesystem::create_directories(dir / "logs");
  {
    std::ofstream out(dir / "logs" / "backend.log", std::ios::binary);
    for (int i = 0; i < 4999; ++i) out << "line " << i << std::string(30 + i % 17, '.') << (i % 3 ? "\n" : "\r\n");
    out << "last \xff line";
  }
  auto line = [](int i) { return "line " + std::to_string(i) + std::string(30 + i % 17, '.'); };
  struct Case {
    int lines;
    std::size_t size;
  };
  for (const auto& c : std::vector<Case>{{1, 1}, {2, 2}, {200, 200}, {2000, 2000}}) {
    auto [st, tail] = f.call("GET", "/api/v1/system/logs?lines=" + std::to_string(c.lines));
    ASSERT_EQ(st, 200);
    ASSERT_EQ(tail["data"].size(), c.size) << c.lines;
    EXPECT_EQ(tail["data"].back(), "last \xef\xbf\xbd line");
    if (c.lines > 1) {
      EXPECT_EQ(tail["data"][0], line(5000 - c.lines)) << c.lines;
      EXPECT_EQ(tail["data"][c.size - 2], line(4998));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx
