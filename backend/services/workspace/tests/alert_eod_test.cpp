// Indicator rules at the end of the day over real databases, stored bars and
// the real bar service (no source router: stored bars only), and what a patch
// keeps: the cursor is set before judging, a second run the same session
// counts as done, short or missing bars are not ready, a rule or symbol patch
// drops the arming and the cursor while a name-only patch keeps both. Then
// the hooks on several threads at once: one event per crossing and one per
// news cluster that the news poll and the scoring both hand over.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/base/errors.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/securities/backfill.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "services/analysis/bar_service.h"
#include "services/workspace/alert_service.h"

namespace qx::alerts {
namespace {

SysTime china(int d, int h, int m = 0) {
  return tz::from_local(*tz::make_local(2026, 3, static_cast<unsigned>(d), static_cast<unsigned>(h),
                                        static_cast<unsigned>(m)),
                        tz::Zone::Shanghai);
}

class AlertEod : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(china(2, 17));
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<AlertService> engine;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-alert-eod-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    set_calendar(nullptr);
    rt->clock = clock;
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->settings = std::make_shared<config::SettingsStore>();
    rt->settings->set("alerts.quiet_hours", Json());
    build_repositories(*rt);
    build_bar_service(*rt);
    // Daily bars and quotes whose source is down: the stored bars serve.
    auto registry = std::make_shared<Registry>();
    for (const std::string cap : {"cn.daily", "cn.quote"}) {
      auto impl = std::make_shared<Impl>();
      impl->id = "down." + cap;
      impl->record_key = impl->id;
      impl->source = "down";
      impl->delay = Delay::eod;
      impl->fetch_raw = [](const Json&, const FetchContext&) -> RawAnswer {
        throw QxError("SOURCE_UNAVAILABLE", 503, "source down");
      };
      impl->normalize = [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return std::get<Table>(raw); };
      registry->register_capability(cap, {impl});
    }
    RouterOptions ro;
    ro.registry = registry;
    ro.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    rt->router = std::make_shared<SourceRouter>(std::move(ro));
    rt->securities->upsert(Table({Column::of_text("symbol", {"SH:600519", "SZ:000001"}),
                                  Column::of_text("market", {"cn", "cn"}), Column::of_text("type", {"stock", "stock"}),
                                  Column::of_text("name", {"贵州茅台", "平安银行"})}),
                           {"symbol", "market", "type", "name"});
    for (const char* s : {"SH:600519", "SZ:000001"}) rt->sync_state->mark_success(TASK_CN_BACKFILL, s);
    engine = std::make_shared<AlertService>(*rt, [](const std::string&, const std::optional<std::string>&) {
      return std::string("ok");
    });
    engine->rebuild();
    engine->reload();
  }
  void TearDown() override {
    engine.reset();
    rt.reset();
    std::filesystem::remove_all(dir);
  }
  // Weekday closes ending on `last` (March), the last one at `final_close`.
  void bars(const std::string& symbol, int n, int last, double final_close) {
    std::int32_t d = days_from_civil(2026, 3, static_cast<unsigned>(last));
    for (int i = 0; i < n; d = prev_trading_day("cn", d), ++i) {
      const double c = i == 0 ? final_close : 10.0;
      rt->duck->execute(
          "INSERT OR REPLACE INTO bars_daily (symbol, date, open, high, low, close, volume, source) "
          "VALUES (?, ?, ?, ?, ?, ?, 1000, 't')",
          {symbol, db::DateDays{d}, c, c, c, c});
    }
  }
  std::int64_t indicator_rule(const std::string& symbol, double above) {
    AlertFields f;
    f.name = "站上";
    f.type = "indicator";
    f.symbol = symbol;
    f.rule = Json{{"condition", {{"op", ">"}, {"left", {{"field", "close"}}}, {"right", above}}}, {"trigger", "edge"}};
    f.cooldown_sec = 60;
    return engine->create(f).id;
  }
  std::optional<std::string> cursor(std::int64_t id) {
    const auto st = rt->sync_state->get(EOD_TASK, "alert:" + std::to_string(id));
    return st ? st->cursor : std::nullopt;
  }
  std::int64_t events() { return rt->sqlite->scalar("SELECT COUNT(*) FROM alert_events").as_int(); }
};

TEST_F(AlertEod, CursorBeforeJudgingSecondRunDoneShortBarsNotReady) {
  bars("SH:600519", 40, 2, 11.0);  // crosses 10.5 on the last bar
  bars("SZ:000001", 40, 27, 11.0);  // bars stop the Friday before: not ready
  const std::int64_t a = indicator_rule("SH:600519", 10.5);
  const std::int64_t b = indicator_rule("SZ:000001", 10.5);
  AlertEodCounts n = engine->run_eod("cn");
  EXPECT_EQ(n.checked, 1);
  EXPECT_EQ(n.fired, 1);
  EXPECT_EQ(n.not_ready, 1);
  EXPECT_EQ(cursor(a), "2026-03-02");
  EXPECT_FALSE(cursor(b).has_value());  // not_ready sets none
  const auto ev = rt->sqlite->one("SELECT title, payload FROM alert_events");
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE((*ev)["title"].as_text().find("贵州茅台"), std::string::npos);
  EXPECT_EQ(parse_json((*ev)["payload"].as_text())["trade_date"], "2026-03-02");

  n = engine->run_eod("cn");
  EXPECT_EQ(n.done, 1);
  EXPECT_EQ(n.fired, 0);
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(engine->run_eod("us").checked, 0);

  // A name-only patch keeps the cursor; a rule patch drops it, and the next
  // run judges again (the cooldown of 60 s has passed).
  schemas::AlertPatch name_only;
  name_only.name = "改名";
  name_only.present.add("name");
  engine->patch(a, name_only);
  EXPECT_EQ(cursor(a), "2026-03-02");
  schemas::AlertPatch rule;
  rule.rule = schema::AnyJson(
      Json{{"condition", {{"op", ">"}, {"left", {{"field", "close"}}}, {"right", 10.8}}}, {"trigger", "edge"}});
  rule.present.add("rule");
  engine->patch(a, rule);
  EXPECT_FALSE(cursor(a).has_value());
  clock->advance(std::chrono::minutes(2));
  n = engine->run_eod("cn");
  EXPECT_EQ(n.checked, 1);
  EXPECT_EQ(n.fired, 1);
  EXPECT_EQ(events(), 2);
}

TEST_F(AlertEod, PatchesDropArmingOnlyWhenTheRuleOrSymbolChanges) {
  clock->set(china(2, 10));
  AlertFields f;
  f.name = "突破";
  f.type = "price";
  f.symbol = "SH:600519";
  f.rule = Json{{"op", "above"}, {"value", 10}};
  f.cooldown_sec = 60;
  const std::int64_t id = engine->create(f).id;
  auto quote = [&](double price) {
    Quote q;
    q.symbol = "SH:600519";
    q.name = "贵州茅台";
    q.price = price;
    q.ts = ZonedTime::utc(clock->now());
    engine->on_quotes({q});
  };
  quote(10.5);  // fires and disarms
  EXPECT_EQ(events(), 1);
  clock->advance(std::chrono::minutes(2));  // past the cooldown
  quote(10.6);  // still above: disarmed
  schemas::AlertPatch name_only;
  name_only.name = "改名";
  name_only.present.add("name");
  engine->patch(id, name_only);
  quote(10.7);  // a name-only patch keeps the rule disarmed
  EXPECT_EQ(events(), 1);
  schemas::AlertPatch rule;
  rule.rule = schema::AnyJson(Json{{"op", "above"}, {"value", 10.1}});
  rule.present.add("rule");
  engine->patch(id, rule);
  quote(10.7);  // a rule patch forgets the arming: fires
  EXPECT_EQ(events(), 2);
  clock->advance(std::chrono::minutes(2));
  quote(10.8);
  EXPECT_EQ(events(), 2);
  schemas::AlertPatch symbol;
  symbol.symbol = "SZ:000001";
  symbol.present.add("symbol");
  engine->patch(id, symbol);
  symbol.symbol = "SH:600519";
  engine->patch(id, symbol);
  quote(10.8);  // so does a symbol patch
  EXPECT_EQ(events(), 3);
}

TEST_F(AlertEod, HooksOnManyThreadsStoreEachCrossingOnce) {
  AlertFields f;
  f.name = "突破";
  f.type = "price";
  f.symbol = "SH:600519";
  f.rule = Json{{"op", "above"}, {"value", 10}};
  f.cooldown_sec = 3600;
  engine->create(f);
  bars("SH:600519", 40, 2, 11.0);
  indicator_rule("SH:600519", 10.5);
  Quote below, above;
  below.symbol = above.symbol = "SH:600519";
  below.price = 9.0;
  above.price = 10.5;
  below.ts = above.ts = ZonedTime::utc(clock->now());
  engine->on_quotes({below});
  // One news cluster that the news poll announces as new while scoring
  // reports it as turned important.
  AlertFields news;
  news.name = "降息";
  news.type = "news";
  news.rule = Json{{"match", "keywords"}, {"keywords", {"降息"}}, {"important_only", false}, {"sentiment", "any"}};
  news.cooldown_sec = 3600;
  const std::int64_t news_id = engine->create(news).id;
  rt->sqlite->execute(
      "INSERT INTO news (id, source, published_at, title, content, symbols, cluster_id, created_at) "
      "VALUES ('n1', 'cls', ?1, '央行宣布降息', 'body', '[]', 'c1', ?1)",
      {iso_utc(clock->now())});
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        if (t % 4 == 0) engine->on_quotes({above});
        else if (t % 4 == 1) engine->run_eod("cn");
        else if (t % 4 == 2) engine->notify_system("系统", std::nullopt, Json{{"target", "same"}});
        else if (t == 3) engine->on_news({"n1"}, {}, {});
        else engine->on_news({}, {"n1"}, {});
        if (i % 10 == 0) engine->reload();
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(rt->sqlite->scalar("SELECT COUNT(*) FROM alert_events WHERE alert_id = 1").as_int(), 1);
  EXPECT_EQ(rt->sqlite->scalar("SELECT COUNT(*) FROM alert_events WHERE alert_id = 2").as_int(), 1);
  EXPECT_EQ(rt->sqlite->scalar("SELECT COUNT(*) FROM alert_events WHERE alert_id IS NULL").as_int(), 100);
  EXPECT_EQ(rt->sqlite->scalar("SELECT COUNT(*) FROM alert_events WHERE alert_id = ?", {news_id}).as_int(), 1);
}

}  // namespace
}  // namespace qx::alerts

namespace qx::alerts {
namespace {

TEST_F(AlertEod, VersionRulesOfThePushSwitch) {
  rt->sqlite->execute(
      "INSERT INTO strategies (id, name, mode, created_at, updated_at) VALUES (1, '策略', 'blocks', '2026-03-01', "
      "'2026-03-01')");
  rt->sqlite->execute(
      "INSERT INTO strategy_versions (id, strategy_id, version, snapshot, backtest_run_id, frozen_at) "
      "VALUES (7, 1, 2, '{}', 'r1', '2026-03-01')");
  EXPECT_TRUE(engine->strategy_rules(7).empty());
  EXPECT_THROW(engine->create_strategy_rule(8, "策略信号：无", {"mac"}, 60), QxError);  // no such version
  engine->create_strategy_rule(7, "策略信号：策略 v2", {"mac", "feishu"}, 60);
  auto rules = engine->strategy_rules(7);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules[0].enabled);
  const auto stored = engine->get(rules[0].id);
  EXPECT_EQ(stored.name, "策略信号：策略 v2");
  EXPECT_EQ(stored.channels, (std::vector<std::string>{"mac", "feishu"}));
  EXPECT_EQ(stored.cooldown_sec, 60);

  const PaperDay day{7, "策略", 2, "2026-03-02", {"贵州茅台"}, {}};
  engine->set_rule_enabled(rules[0].id, false);
  EXPECT_FALSE(engine->strategy_rules(7)[0].enabled);
  engine->on_paper(day);
  EXPECT_EQ(events(), 0);  // a disabled rule delivers nothing
  engine->set_rule_enabled(rules[0].id, true);
  engine->on_paper(day);
  engine->on_paper(day);
  EXPECT_EQ(events(), 1);  // once per version and day
  EXPECT_THROW(engine->set_rule_enabled(999, true), QxError);
}

}  // namespace
}  // namespace qx::alerts
