// The alert engine in process over a real user database and a manual clock:
// arming and cooldown of price rules, the once-per-date change rule across a
// restart, quiet hours, system notifications with the Feishu queue, and the
// prediction-market and news hooks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "services/market/watchlists.h"
#include "services/workspace/alert_service.h"

namespace qx::alerts {
namespace {

SysTime china(int d, int h, int m, int s = 0) {
  return tz::from_local(*tz::make_local(2026, 3, static_cast<unsigned>(d), static_cast<unsigned>(h),
                                        static_cast<unsigned>(m), static_cast<unsigned>(s)),
                        tz::Zone::Shanghai);
}

// One isolated engine per test. The bus listener and the Feishu sender both capture `this`, so a
// World must stay where it was built and must not be copied or moved.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(china(2, 10, 0));
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::vector<std::pair<std::string, Json>> published;
  std::vector<std::string> feishu_sent;
  std::shared_ptr<AlertService> engine;

  World() {
    // The process id and the test name keep parallel runs apart; a directory left by an earlier
    // run under the same name is cleared first.
    dir = std::filesystem::temp_directory_path() /
          ("qx_alerts_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The schema is created by path before the connection below opens the same file.
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->settings = std::make_shared<config::SettingsStore>();
    // The clock starts at 10:00, outside this range, so deliveries are not held back unless a test
    // moves the clock into the night.
    rt->settings->set("alerts.quiet_hours", Json{{"start", "23:00"}, {"end", "07:30"}});
    rt->bus = std::make_shared<EventBus>();
    // The runtime shares the test's clock object, so advancing `clock` moves the engine's idea of
    // now.
    rt->clock = clock;
    rt->bus->add_listener([this](std::string_view topic, const Json& data) {
      published.emplace_back(std::string(topic), data);
    });
    restart();
  }
  ~World() {
    // The engine goes before its database file is deleted.
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  // Simulates a process restart: the old engine is destroyed before the new one is built, so
  // whatever the new one knows must come from the runtime, above all the database. Settings, clock
  // and the recorded messages carry over. The constructor uses the same path for the first start.
  void restart() {
    engine.reset();
    engine = std::make_shared<AlertService>(*rt, [this](const std::string& title, const std::optional<std::string>&) {
      feishu_sent.push_back(title);
      return std::string("ok");
    });
    engine->rebuild();
    engine->reload();
  }
  // Writes the row straight into the table, behind the engine's back, so a test must call reload()
  // before the rule takes part. A missing symbol is stored as NULL, for rules not tied to one
  // instrument.
  std::int64_t add_rule(const std::string& type, std::optional<std::string> symbol, const Json& rule,
                        std::int64_t cooldown = 3600, const std::vector<std::string>& channels = {"mac"}) {
    return rt->sqlite->execute(
        "INSERT INTO alerts (name, type, symbol, rule, channels, cooldown_sec, enabled, created_at) "
        "VALUES ('r', ?, ?, ?, ?, ?, 1, '2026-03-01T00:00:00+00:00')",
        {type, symbol, dump_json(rule), dump_json(Json(channels)), cooldown});
  }
  // Counts stored events whatever their delivery state; an event that reached no client still
  // counts.
  std::int64_t events() { return rt->sqlite->scalar("SELECT COUNT(*) FROM alert_events").as_int(); }
  // The quote is stamped with the manual clock, so moving the clock also moves its trading date.
  // Without `pct` the quote has no change, and only price rules can judge it.
  void quote(const std::string& symbol, double price, std::optional<double> pct = std::nullopt) {
    Quote q;
    q.symbol = symbol;
    q.name = "茅台";
    q.price = price;
    q.change_pct = pct;
    q.ts = ZonedTime::utc(clock->now());
    engine->on_quotes({q});
  }
};

TEST(AlertEngine, PriceArmingAndCooldown) {
  World w;
  w.add_rule("price", "SH:600519", Json{{"op", "above"}, {"value", 10}}, 600);
  w.engine->reload();
  EXPECT_EQ(w.engine->price_symbols(), std::set<std::string>{"SH:600519"});
  // The advance is applied before the quote, so each step's seconds are the time since the
  // previous quote.
  struct Step {
    double price;
    int advance_s;
    std::int64_t events_after;
  };
  // 10.2 fires, 10.5 is disarmed, 9.9 re-arms, 10.1 is inside the cooldown,
  // the first quote at or above 10 after it fires.
  const std::vector<Step> steps = {{9.8, 0, 0}, {10.2, 10, 1}, {10.5, 10, 1}, {9.9, 10, 1},
                                   {10.1, 10, 1}, {10.3, 600, 2}, {10.4, 10, 2}};
  // With a 600 s cooldown, 10.2 fires at second 10. The 10.1 quote at second 40 is only 30 s later
  // and is held back but does not disarm the rule, so 10.3 at second 640 can fire.
  for (const auto& s : steps) {
    w.clock->advance(std::chrono::seconds(s.advance_s));
    w.quote("SH:600519", s.price);
    EXPECT_EQ(w.events(), s.events_after) << s.price;
  }
  // The oldest event is the one from 10.2. Its title joins the quote's name with the rule's
  // description.
  auto row = w.rt->sqlite->one("SELECT title, body, payload, delivered FROM alert_events ORDER BY id LIMIT 1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["title"].as_text(), "茅台 价格 ≥ 10");
  EXPECT_EQ((*row)["body"].as_text(), "当前 10.2");
  const Json payload = parse_json((*row)["payload"].as_text());
  EXPECT_EQ(payload["route"], "chart");
  EXPECT_EQ(payload["trade_date"], "2026-03-02");
  EXPECT_EQ(payload["target"], "SH:600519");
  EXPECT_EQ(parse_json((*row)["delivered"].as_text())["mac"], "no_client");
  // A suspended quote leaves the arming as it was.
  Quote q;
  q.symbol = "SH:600519";
  q.price = 9.0;
  q.suspended = true;
  // A normal quote at 9.0 would re-arm the rule. The 700 s that follow outlast the cooldown, so if
  // 10.6 stays silent, only the unchanged arming can be the reason.
  w.engine->on_quotes({q});
  w.clock->advance(std::chrono::seconds(700));
  w.quote("SH:600519", 10.6);
  EXPECT_EQ(w.events(), 2);
}

TEST(AlertEngine, ChangeRuleOncePerTradingDateAcrossRestart) {
  World w;
  // The cooldown is just 60 s and the clock moves ten minutes between hits, so the cooldown cannot
  // explain a missing event below.
  w.add_rule("price", "SH:600519", Json{{"op", "change_pct_above"}, {"value", 3}}, 60);
  w.engine->reload();
  w.quote("SH:600519", 11, 3.5);
  EXPECT_EQ(w.events(), 1);
  w.clock->advance(std::chrono::minutes(10));
  w.quote("SH:600519", 10.5, 1.0);  // re-armed
  // The limit has to survive in stored data: the new engine never saw the first hit at 3.5.
  w.restart();
  w.clock->advance(std::chrono::minutes(10));
  w.quote("SH:600519", 11, 4.0);
  EXPECT_EQ(w.events(), 1);  // same trading date, after a restart
  // No quote below 3 came since the refused hit at 4.0, so that refusal must not keep the rule
  // from firing on the next date.
  w.clock->set(china(3, 10, 0));
  w.quote("SH:600519", 11, 4.0);
  EXPECT_EQ(w.events(), 2);
}

TEST(AlertEngine, QuietHoursStoreAndPublishButQueueNothing) {
  World w;
  // System notifications without a channel list use the enabled channels, so this switch is what
  // brings Feishu into the delivery record.
  w.rt->settings->set("alerts.channel_feishu", true);
  w.clock->set(china(2, 23, 30));
  w.engine->notify_system("预算提醒", std::string("本月已用 80%"), Json{{"route", "settings"}});
  auto row = w.rt->sqlite->one("SELECT delivered, alert_id FROM alert_events");
  ASSERT_TRUE(row);
  EXPECT_EQ(parse_json((*row)["delivered"].as_text()), (Json{{"mac", "quiet"}, {"feishu", "quiet"}}));
  // A system event belongs to no rule, so its alert_id is NULL.
  EXPECT_TRUE((*row)["alert_id"].is_null());
  // Quiet messages are not queued for later, so nothing goes out when the quiet hours end.
  EXPECT_EQ(w.engine->sender().queued(), 0u);
  ASSERT_FALSE(w.published.empty());
  EXPECT_EQ(w.published.back().first, "alerts");
}

TEST(AlertEngine, SystemNotificationChannelsAndDelivery) {
  World w;
  // The whole object is compared: while Feishu is switched off it is left out of the record, not
  // listed as disabled.
  w.engine->notify_system("t1", std::nullopt, Json::object());
  EXPECT_EQ(parse_json(w.rt->sqlite->one("SELECT delivered FROM alert_events")->values()[0].as_text()),
            (Json{{"mac", "no_client"}}));
  w.rt->settings->set("alerts.channel_feishu", true);
  // The returned id is the key of the stored event, used below to read back the delivery result.
  const std::int64_t id = w.engine->notify_system("t2", std::string("b"), Json{{"target", "k"}});
  // notify_system only queues the Feishu message; sending happens in drain(), which the test calls
  // itself to keep the order fixed.
  EXPECT_EQ(w.engine->sender().queued(), 1u);
  w.engine->sender().drain();
  EXPECT_EQ(w.feishu_sent, std::vector<std::string>{"t2"});
  auto row = w.rt->sqlite->one("SELECT delivered, payload FROM alert_events WHERE id = ?", {id});
  // After the send the outcome is written back to the stored event, and a "system" message then
  // tells listeners about it.
  EXPECT_EQ(parse_json((*row)["delivered"].as_text())["feishu"], "ok");
  EXPECT_EQ(parse_json((*row)["payload"].as_text())["target"], "k");
  ASSERT_FALSE(w.published.empty());
  EXPECT_EQ(w.published.back().first, "system");
  EXPECT_EQ(w.published.back().second["kind"], "alert_delivered");
  // The channel switch off is "disabled" on the next event, no restart.
  w.rt->settings->set("alerts.channel_mac", false);
  // A channel asked for by name stays in the record even when it is switched off, here as
  // "disabled".
  w.engine->notify_system("t3", std::nullopt, Json::object(), std::vector<std::string>{"mac"});
  EXPECT_EQ(w.engine->events(false, 1, std::nullopt).items.front().delivered.get()["mac"], "disabled");
}

TEST(AlertEngine, EventsPagingAndReadMarks) {
  World w;
  for (int i = 0; i < 5; ++i) w.engine->notify_system("e" + std::to_string(i), std::nullopt, Json::object());
  // Events come newest first, so the page of two holds e4 and e3. The cursor is the text of a
  // number and is parsed before being passed back; it is absent on the last page.
  auto page = w.engine->events(false, 2, std::nullopt);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items.front().title, "e4");
  ASSERT_TRUE(page.next_cursor);
  auto rest = w.engine->events(false, 200, std::stoll(*page.next_cursor));
  EXPECT_EQ(rest.items.size(), 3u);
  EXPECT_FALSE(rest.next_cursor);
  EXPECT_EQ(w.engine->unread_count(), 5);
  // Neither ids nor the all flag marks nothing, so an empty request cannot clear the list by
  // accident.
  EXPECT_EQ(w.engine->mark_read(std::nullopt, false), 0);
  // The count is of rows really changed: the unknown id is ignored, and marking all afterwards
  // reports the 4 still unread, not 5.
  EXPECT_EQ(w.engine->mark_read(std::vector<std::int64_t>{page.items[0].id, page.items[0].id + 100}, false), 1);
  EXPECT_EQ(w.engine->mark_read(std::nullopt, true), 4);
  EXPECT_EQ(w.engine->unread_count(), 0);
}

TEST(AlertEngine, PredictionMarketThresholdAndChange) {
  World w;
  w.add_rule("pm", "PM:m1", Json{{"market_id", "m1"}, {"op", "above"}, {"value", 0.6}, {"window", "1h"},
                                 {"min_volume_24h", 10000}});
  // A null market_id and no symbol make this rule watch every market in the snapshot, next to the
  // rule tied to m1.
  w.add_rule("pm", std::nullopt, Json{{"market_id", nullptr}, {"op", "change"}, {"value", 0.05}, {"window", "1h"},
                                      {"min_volume_24h", 10000}});
  w.engine->reload();
  // Builds a one-row snapshot. Prices are the text of a JSON array of strings, and the first entry
  // is the probability the rules read: 0.75 becomes "0.750000" and is reported as 75%.
  auto table = [](double p, double ch, double vol) {
    Table t({Column::of_text("id", {"m1"}), Column::of_text("question", {"Will it rain?"}),
             Column::of_text("prices", {"[\"" + std::to_string(p) + "\", \"0.3\"]"}), Column::of_f64("closed", {0}),
             Column::of_f64("volume_24h", {vol}), Column::of_f64("change_1h", {ch}), Column::of_f64("change_1d", {0})});
    return t;
  };
  w.engine->on_pm_snapshot(table(0.7, 0.01, 50000));  // threshold fires; change too small
  EXPECT_EQ(w.events(), 1);
  w.engine->on_pm_snapshot(table(0.75, 0.08, 500));  // disarmed; the change rule skips low volume
  EXPECT_EQ(w.events(), 1);
  // The change is compared by size, so -0.08 passes the 0.05 limit, while the message keeps the
  // sign: -0.08 is shown as -8.0 points.
  w.engine->on_pm_snapshot(table(0.75, -0.08, 50000));  // the change rule fires
  EXPECT_EQ(w.events(), 2);
  auto row = w.rt->sqlite->one("SELECT title, body FROM alert_events ORDER BY id DESC LIMIT 1");
  EXPECT_EQ((*row)["title"].as_text(), "Polymarket 概率变化：Will it rain?");
  EXPECT_EQ((*row)["body"].as_text(), "1 小时内 -8.0 个百分点，当前 75%");
}

TEST(AlertEngine, NewsOncePerClusterAndHourlyLimit) {
  World w;
  w.add_rule("news", std::nullopt,
             Json{{"match", "keywords"}, {"keywords", {"rate"}}, {"important_only", false}, {"sentiment", "any"}});
  w.engine->reload();
  // on_news receives only ids, so the row must be in the news table first. The title starts with
  // "Rate", which the keyword "rate" matches regardless of case.
  auto add_item = [&](const std::string& id, const std::string& cluster) {
    w.rt->sqlite->execute(
        "INSERT INTO news (id, source, published_at, title, content, symbols, cluster_id, created_at) "
        "VALUES (?, 'cls', ?, ?, 'body', '[]', ?, ?)",
        {id, iso_utc(w.clock->now()), "Rate cut " + id, cluster, iso_utc(w.clock->now())});
  };
  add_item("a1", "c1");
  add_item("a2", "c1");
  // Both items share cluster c1 and give one event; sending a1 again afterwards adds none.
  w.engine->on_news({"a1", "a2"}, {}, {});
  EXPECT_EQ(w.events(), 1);
  w.engine->on_news({"a1"}, {}, {});
  EXPECT_EQ(w.events(), 1);
  std::vector<std::string> ids;
  // Twenty new clusters plus c1 make 21 within the hour. The clock stands still, so the 3600 s
  // cooldown evidently does not hold back news rules; the cap of 20 events does.
  for (int i = 2; i <= 21; ++i) {
    add_item("b" + std::to_string(i), "c" + std::to_string(i));
    ids.push_back("b" + std::to_string(i));
  }
  w.engine->on_news(ids, {}, {});
  EXPECT_EQ(w.events(), 20);  // the 21st cluster within the hour is skipped
}

TEST(AlertEngine, SignalRulesFoldOverTenStocks) {
  World w;
  w.add_rule("signal", std::nullopt, Json{{"signals", {"S1"}}, {"scope", "all"}, {"min_score", 0}});
  w.engine->reload();
  // Symbols are a fixed prefix plus the index, so index 10 gives "SZ:0000010", one digit longer;
  // the last check relies on that symbol.
  auto rows = [](int n, int from) {
    Json r = Json::array();
    for (int i = 0; i < n; ++i)
      r.push_back(Json{{"signal_id", "S1"}, {"symbol", "SZ:00000" + std::to_string(from + i)}, {"score", 0.5},
                       {"reason", "主力净流入"}});
    return r;
  };
  const std::int32_t day = *parse_iso_date("2026-03-02");
  // Ten stocks still get one event each.
  w.engine->on_signals(rows(10, 0), day);
  EXPECT_EQ(w.events(), 10);
  EXPECT_EQ(w.rt->sqlite->scalar("SELECT title FROM alert_events ORDER BY id LIMIT 1").as_text(),
            "SZ:000000 出现「底部放量」信号");  // signals by their users' names
  // Eleven stocks exceed the limit and fold into a single event, so the total rises from 10 to 11.
  w.engine->on_signals(rows(11, 0), day + 1);
  EXPECT_EQ(w.events(), 11);
  auto row = w.rt->sqlite->one("SELECT title FROM alert_events ORDER BY id DESC LIMIT 1");
  EXPECT_EQ((*row)["title"].as_text(), "今天有 11 只股票出现「底部放量」信号");
  // One-stock events name their symbol; a news event names its list.
  w.engine->notify_system("n", std::nullopt, Json{{"symbols", {"US:AAPL", "HK:00700"}}});
  // The answer is limited to the symbols asked about: HK:00700 was alerted but not asked for.
  // SZ:0000010 occurred only in the folded event, which names no single stock, so it does not
  // count.
  EXPECT_EQ(alerted_today_symbols(*w.rt, {"SZ:000000", "SZ:0000010", "US:AAPL", "SH:600000"}),
            (std::set<std::string>{"SZ:000000", "US:AAPL"}));
  EXPECT_TRUE(alerted_today_symbols(*w.rt, {}).empty());
}

}  // namespace
}  // namespace qx::alerts
