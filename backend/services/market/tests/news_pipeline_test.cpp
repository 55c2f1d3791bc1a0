// The news pipeline on a manual clock against the fake upstream playing the
// wires (answers in the shapes of the news fixtures), over a real migrated
// user database: tick scheduling, adaptive intervals, the important list,
// batch rules, events, restarts and failing wires or batches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/testing/hang_guard.h"
#include "data/endpoints.h"
#include "data/router/registration.h"
#include "data/router/source_router.h"
#include "fake_upstream.h"
#include "services/alerts/alert_engine.h"
#include "services/market/news_pipeline.h"
#include "services/market/news_query.h"

namespace qx {
void bind_news_providers();
}

namespace qx::news {
namespace {

SysTime china_news_pipeline(unsigned hh, unsigned mm, unsigned ss = 0) {
  return tz::from_local(*tz::make_local(2026, 10, 16, hh, mm, ss), tz::Zone::Shanghai);
}
std::int64_t epoch(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Twelve distinct Han characters per number, so items never share a text.
std::string han(int i) {
  std::string out;
  for (int k = 0; k < 12; ++k) {
    char32_t c = 0x4E00 + char32_t(i * 12 + k) * 3;
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

struct ClsItem {
  int n;
  SysTime at;
  std::string level = "C";
  std::string content = {};  // empty: han(n)
};
std::string cls_body(const std::vector<ClsItem>& items) {
  Json list = Json::array();
  for (const auto& i : items)
    list.push_back({{"id", i.n}, {"title", ""}, {"content", i.content.empty() ? han(i.n) : i.content},
                    {"ctime", epoch(i.at)}, {"level", i.level}});
  return Json{{"errno", 0}, {"data", {{"roll_data", list}}}}.dump();
}
std::vector<ClsItem> cls_range(int from, int to, SysTime at) {
  std::vector<ClsItem> out;
  for (int i = from; i < to; ++i) out.push_back({i, at - std::chrono::seconds(i)});
  return out;
}

class Alerts : public AlertEngine {
 public:
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> calls;
  std::set<std::string> price_symbols() const override { return {}; }
  void on_quotes(const std::vector<Quote>&) override {}
  void on_news(const std::vector<std::string>& fresh, const std::vector<std::string>& turned,
               const std::vector<std::string>&) override {
    std::lock_guard lk(mu);
    calls.emplace_back(fresh, turned);
  }
};

struct World {
  fake::FakeUpstream fake;
  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(china_news_pipeline(15, 0));
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<Alerts> alerts = std::make_shared<Alerts>();
  std::mutex mu;
  std::vector<Json> pushed;
  int data_updated = 0;

  World() {
    static std::once_flag once;
    std::call_once(once, [] {
      load_providers();
      bind_news_providers();
    });
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "news");
    data::set_endpoint_override(fake.url());
    dir = std::filesystem::temp_directory_path() /
          ("qx-news-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->settings = std::make_shared<config::SettingsStore>();
    rt->bus = std::make_shared<EventBus>();
    rt->clock = clock;
    RouterOptions o;
    o.fetch_threads = 2;
    rt->router = std::make_shared<SourceRouter>(o);
    rt->alerts = alerts;
    rt->bus->add_listener([this](std::string_view topic, const Json& data) {
      std::lock_guard lk(mu);
      if (topic == "news") pushed.push_back(data);
      if (topic == "system" && data.value("kind", "") == "data_updated") ++data_updated;
    });
    rt->news = std::make_shared<NewsPipeline>(*rt);
  }
  ~World() {
    rt->news.reset();
    data::clear_endpoint_override();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  NewsPipeline& news() { return *rt->news; }
  void cls(std::string body) { fake.on("GET", "/cls/v1/roll/get_roll_list", fake::Reply::json(std::move(body))); }
  std::size_t asked(std::string_view prefix) { return fake.requests(prefix).size(); }
  std::int64_t count(std::string_view where = "1") {
    return rt->sqlite->scalar("SELECT count(*) FROM news WHERE " + std::string(where)).as_int();
  }
  RawNews raw(std::string source, SysTime at, std::string content, bool important = false) {
    return RawNews{std::move(source), china_iso(at), std::nullopt, std::move(content), std::nullopt, important};
  }
};

TEST(NewsPipeline, TickPollsDueSourcesAndAdaptsIntervals) {
  World w;
  w.cls(cls_body(cls_range(0, 20, china_news_pipeline(14, 59))));
  w.news().tick();
  EXPECT_EQ(w.asked("/cls/"), 2u);  // the feed and the important list
  EXPECT_EQ(w.asked("/em.np/"), 1u);
  EXPECT_EQ(w.asked("/sina.zhibo/"), 1u);
  EXPECT_EQ(w.asked("/ths.news/") + w.asked("/futu.news/") + w.asked("/wscn/"), 0u);
  EXPECT_EQ(w.count("source = 'cls'"), 20);
  EXPECT_EQ(w.news().state("cls").interval_sec, 30);  // every item new: halved
  EXPECT_EQ(w.news().state("em").interval_sec, 60);
  EXPECT_EQ(w.news().state("cls").last_error, std::nullopt);

  w.clock->advance(std::chrono::seconds(29));
  w.news().tick();
  EXPECT_EQ(w.asked("/cls/"), 2u);
  w.clock->advance(std::chrono::seconds(1));
  w.news().tick();
  EXPECT_EQ(w.asked("/cls/"), 3u);  // due again 30 s after the poll; the list waits its 120 s
  EXPECT_EQ(w.asked("/em.np/"), 1u);

  // Polls one after the other: (fetched range, interval, streak) after each.
  struct Step {
    const char* what;
    int from, to;
    int interval, streak;
  };
  const Step steps[] = {
      {"all new again keeps 30 s", 100, 120, 30, 0},
      {"2 new of 20", 102, 122, 30, 1},
      {"exactly half new resets the streak", 112, 132, 30, 0},
      {"2 new of 20", 114, 134, 30, 1},
      {"2 new of 20", 116, 136, 30, 2},
      {"an empty poll changes nothing", 0, 0, 30, 2},
      {"third few-new poll in a row restores 60 s", 118, 138, 60, 0},
      {"all new halves again", 300, 310, 30, 0},
  };
  for (const auto& s : steps) {
    w.cls(cls_body(cls_range(s.from, s.to, china_news_pipeline(14, 59))));
    w.news().poll("cls");
    auto st = w.news().state("cls");
    EXPECT_EQ(st.interval_sec, s.interval) << s.what;
    EXPECT_EQ(st.few_new_streak, s.streak) << s.what;
  }
}

TEST(NewsPipeline, ImportantListMarksTheStoredItem) {
  World w;
  const SysTime at = china_news_pipeline(14, 50);
  w.cls(cls_body({{1, at, "C"}}));
  w.news().poll("cls");
  ASSERT_EQ(w.count(), 1);
  EXPECT_DOUBLE_EQ(w.rt->sqlite->scalar("SELECT heat FROM news").as_double(), 30.0);

  w.cls(cls_body({{1, at, "B"}, {2, at, "C"}}));
  auto r = w.news().poll_cls_important();
  EXPECT_EQ(r.new_items, 0);
  EXPECT_EQ(w.count(), 1);
  EXPECT_EQ(w.rt->sqlite->scalar("SELECT src_important FROM news").as_int(), 1);
  EXPECT_DOUBLE_EQ(w.rt->sqlite->scalar("SELECT heat FROM news").as_double(), 50.0);
  // A source-important flag alone makes the cluster important.
  EXPECT_EQ(r.turned_important, std::vector<std::string>{w.rt->sqlite->scalar("SELECT id FROM news").as_text()});

  // A cluster of four wires (heat 65) turns important when its CLS item is marked.
  const std::string text = "沪指午后拉升，两市成交额突破一万亿元，券商板块集体走强";
  auto first = w.news().process_batch({w.raw("cls", at, text), w.raw("em", at, text + "。"),
                                      w.raw("sina", at, text + "！"), w.raw("wscn", at, text + "……")});
  ASSERT_EQ(first.new_clusters.size(), 1u);
  const std::string cluster = first.new_clusters.front();
  EXPECT_DOUBLE_EQ(w.rt->sqlite->scalar("SELECT heat FROM news WHERE id = ?", {cluster}).as_double(), 65.0);
  auto marked = w.news().process_batch({w.raw("cls", at, text, true)});
  EXPECT_EQ(marked.new_items, 0);
  EXPECT_EQ(marked.turned_important, std::vector<std::string>{cluster});
  EXPECT_EQ(w.count("cluster_id = '" + cluster + "' AND heat = 85"), 4);
  ASSERT_FALSE(w.alerts->calls.empty());
  EXPECT_EQ(w.alerts->calls.back().second, std::vector<std::string>{cluster});
}

TEST(NewsPipeline, BatchRulesAndEvents) {
  World w;
  const SysTime now = w.clock->now();
  // The same item twice is stored once; rows the rules drop never fail the batch.
  auto r = w.news().process_batch({w.raw("cls", now - std::chrono::minutes(10), "重复出现的同一条快讯内容"),
                                  w.raw("cls", now - std::chrono::minutes(10), "重复出现的同一条快讯内容"),
                                  RawNews{"cls", "", std::nullopt, "没有时间的快讯内容", std::nullopt, false},
                                  w.raw("cls", now, "太短"), w.raw("cls", now, "<p>标记</p>"),
                                  w.raw("em", now, "坏字节\xff\xfe之后的快讯内容")});
  EXPECT_EQ(r.new_items, 2);
  EXPECT_EQ(w.count(), 2);
  EXPECT_EQ(w.pushed.size(), 2u);
  EXPECT_EQ(w.pushed.front()["published_at"], "2026-10-16T14:50:00+08:00");
  EXPECT_EQ(w.data_updated, 1);

  // A head published 40 minutes ago is stored and handed to the alerts, not pushed.
  w.clock->advance(std::chrono::seconds(30));
  auto old = w.news().process_batch({w.raw("sina", now - std::chrono::minutes(40), "四十分钟以前发布的一条旧快讯内容")});
  ASSERT_EQ(old.new_clusters.size(), 1u);
  EXPECT_EQ(w.pushed.size(), 2u);
  EXPECT_EQ(w.alerts->calls.back().first, old.new_clusters);
  EXPECT_EQ(w.data_updated, 1);  // 30 s after the last one
  w.clock->advance(std::chrono::seconds(30));
  w.news().process_batch({w.raw("sina", w.clock->now(), "六十秒之后的又一条新的快讯内容")});
  EXPECT_EQ(w.data_updated, 2);
  EXPECT_EQ(w.pushed.size(), 3u);
}

TEST(NewsPipeline, RestartRecognisesStoredItemsAndClusters) {
  World w;
  const SysTime at = china_news_pipeline(14, 0);
  const std::vector<RawNews> batch = {w.raw("cls", at, "沪指午后拉升涨1.25%，两市成交额突破1.2万亿元，券商板块领涨"),
                                      w.raw("em", at, "央行今日开展500亿元七天期逆回购操作，利率持平")};
  auto first = w.news().process_batch(batch);
  ASSERT_EQ(first.new_items, 2);

  w.rt->news = std::make_shared<NewsPipeline>(*w.rt);  // as after a restart
  w.news().start();
  EXPECT_EQ(w.news().process_batch(batch).new_items, 0);
  auto similar = w.news().process_batch(
      {w.raw("sina", at + std::chrono::minutes(5), "沪指午后拉升涨0.87%，两市成交额突破1.3万亿元，券商板块领涨")});
  ASSERT_EQ(similar.new_items, 1);
  EXPECT_TRUE(similar.new_clusters.empty());
  auto cls_cluster = w.rt->sqlite->scalar("SELECT cluster_id FROM news WHERE source = 'cls'").as_text();
  EXPECT_EQ(w.count("source = 'sina' AND cluster_id = '" + cls_cluster + "'"), 1);
}

TEST(NewsPipeline, FailingWiresAndBatchesDoNotStopTheRound) {
  World w;
  w.cls(cls_body(cls_range(0, 4, china_news_pipeline(14, 59))));
  w.fake.on("GET", "/em.np/comm/web/getFastNewsList", fake::Reply::json("garbage, not json"));
  // Every sina insert fails: that batch rolls back alone.
  w.rt->sqlite->execute(
      "CREATE TRIGGER fail_sina BEFORE INSERT ON news WHEN new.source = 'sina' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  w.news().tick();
  EXPECT_EQ(w.count("source = 'cls'"), 4);
  EXPECT_EQ(w.count("source <> 'cls'"), 0);
  auto em = w.news().state("em");
  ASSERT_TRUE(em.last_error);
  EXPECT_EQ(em.interval_sec, 120);
  auto sina = w.news().state("sina");
  ASSERT_TRUE(sina.last_error);
  EXPECT_NE(sina.last_error->find("disk says no"), std::string::npos);

  // Retried when next due, not at the next tick.
  w.clock->advance(std::chrono::seconds(15));
  w.news().tick();
  EXPECT_EQ(w.asked("/sina.zhibo/"), 1u);
  w.rt->sqlite->execute("DROP TRIGGER fail_sina");
  w.clock->advance(std::chrono::seconds(110));
  w.news().tick();
  EXPECT_EQ(w.asked("/sina.zhibo/"), 2u);
  EXPECT_EQ(w.count("source = 'sina'"), 1);
  EXPECT_EQ(w.news().state("sina").last_error, std::nullopt);

  // A wire answering an error records it; an empty answer clears it and changes nothing else.
  w.fake.on("GET", "/cls/v1/roll/get_roll_list", fake::Reply::text("down", 500));
  w.news().poll("cls");
  EXPECT_TRUE(w.news().state("cls").last_error);
  int interval = w.news().state("cls").interval_sec;
  w.cls(cls_body({}));
  auto empty = w.news().poll("cls");
  EXPECT_EQ(empty.new_items, 0);
  EXPECT_EQ(w.news().state("cls").last_error, std::nullopt);
  EXPECT_EQ(w.news().state("cls").interval_sec, interval);
}

TEST(NewsPipeline, OverlappingTickDoesNothing) {
  World w;
  w.cls(cls_body(cls_range(0, 2, china_news_pipeline(14, 59))));
  // The first tick's first request is held at the upstream until the second
  // tick has returned, so that the second surely overlaps it.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool arrived = false, released = false;
  w.fake.set_on_request([&](const fake::LoggedRequest&) {
    std::unique_lock lk(gate_mu);
    if (arrived) return;
    arrived = true;
    gate_cv.notify_all();
    gate_cv.wait(lk, [&] { return released; });
  });
  auto release = [&] {
    std::lock_guard lk(gate_mu);
    released = true;
    gate_cv.notify_all();
  };
  std::thread first([&] { w.news().tick(); });
  {
    std::unique_lock lk(gate_mu);
    if (!gate_cv.wait_for(lk, testing::kHangGuard, [&] { return arrived; })) {
      lk.unlock();
      release();
      first.join();
      FAIL() << "the first tick never asked the upstream";
    }
  }
  auto second = std::async(std::launch::async, [&] { w.news().tick(); });
  const bool returned = second.wait_for(testing::kHangGuard) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the overlapping tick waited for the running one";
  EXPECT_EQ(w.fake.requests().size(), 1u) << "the overlapping tick asked the upstream";
  release();
  first.join();
  second.wait();
  w.fake.set_on_request(nullptr);
  EXPECT_EQ(w.asked("/cls/"), 2u);
}

TEST(NewsPipeline, SourcesAndSwitch) {
  World w;
  auto all = w.news().sources();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].source, "cls");
  EXPECT_EQ(all[0].label, "财联社电报");
  EXPECT_TRUE(all[3].verified);
  EXPECT_FALSE(all[3].enabled);
  EXPECT_EQ(all[3].interval_sec, 120);

  auto ths = w.news().set_enabled("ths", true);
  EXPECT_TRUE(ths.enabled);
  EXPECT_EQ(w.rt->settings->get("news.sources")["ths"], true);
  try {
    w.news().set_enabled("xyz", true);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.http_status(), 404);
    EXPECT_EQ(e.detail_value()["resource"], "news_source");
  }
  w.news().tick();
  EXPECT_EQ(w.asked("/ths.news/"), 1u);
  ASSERT_TRUE(w.news().source_info("ths").last_poll_at);
  EXPECT_EQ(w.news().source_info("ths").items_today, 0);  // its one flash is too short to keep
  EXPECT_EQ(w.news().source_info("cls").items_today, 1);
}

}  // namespace
}  // namespace qx::news
