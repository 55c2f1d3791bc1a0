// Prediction-market data over a real market database and user database, with
// a router of stub sources and a manual clock: snapshot slots, lists, tags,
// moves, watch list, holders' masks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/jobs/job_manager.h"
#include "data/store/runtime_store.h"
#include "data/store/sync_state_repo.h"
#include "services/derivatives/pm_data.h"
#include "services/market/tests/stub_sources.h"

namespace qx::derivatives {
namespace {

SysTime utc(int h, int m, int s) {
  return from_micros((static_cast<std::int64_t>(days_from_civil(2026, 10, 15)) * 86400 + h * 3600 + m * 60 + s) *
                     1'000'000LL);
}

PmRow market(std::string id, double yes, double vol, std::vector<std::string> tags = {}) {
  PmRow r;
  r.id = std::move(id);
  r.question = "Question " + r.id;
  r.outcomes = R"(["Yes", "No"])";
  r.prices = "[" + std::to_string(yes) + ", " + std::to_string(1 - yes) + "]";
  std::string t = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) t += (i ? ", \"" : "\"") + tags[i] + "\"";
  r.tags = t + "]";
  r.volume_24h = vol;
  r.active = true;
  return r;
}

TEST(PmRules, SlotsAndMasks) {
  EXPECT_EQ(floor_10min(utc(10, 19, 59)), utc(10, 10, 0));
  EXPECT_EQ(floor_10min(utc(10, 20, 0)), utc(10, 20, 0));
  EXPECT_EQ(mask("0x12345678"), "0x12345678");  // 10 characters: unchanged
  EXPECT_EQ(mask("0x123456789"), "0x1234…6789");
  EXPECT_EQ(loads("not json"), Json::array());
  EXPECT_EQ(loads(R"({"a":1})"), Json::array());
  auto m = to_model(market("1", 0.25, 5));
  EXPECT_EQ(m.yes_price, 0.25);
  EXPECT_EQ(m.outcomes, (std::vector<std::string>{"Yes", "No"}));
  PmRow r = market("2", 0.5, 1);
  r.slug = "s";
  EXPECT_EQ(to_model(r).url, "https://polymarket.com/event/s");
  r.event_slug = "ev";
  EXPECT_EQ(to_model(r).url, "https://polymarket.com/event/ev");
}

TEST(PmRules, SortsPutMissingValuesLast) {
  std::vector<schemas::PmMarket> ms(4);
  ms[0].id = "a";
  ms[1].id = "b", ms[1].change_1d = -0.3, ms[1].end_date = ZonedTime::utc(utc(12, 0, 0));
  ms[2].id = "c", ms[2].change_1d = 0.2, ms[2].end_date = ZonedTime::utc(utc(11, 0, 0));
  ms[3].id = "d", ms[3].change_1d = 0.3;
  auto ids = [](const std::vector<schemas::PmMarket>& v) {
    std::string s;
    for (const auto& m : v) s += m.id;
    return s;
  };
  sort_markets(ms, "change_1d");
  EXPECT_EQ(ids(ms), "bdca");  // by absolute change, ties keep their order
  sort_markets(ms, "end_date");
  EXPECT_EQ(ids(ms), "cbda");
}

class PmStore : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(utc(10, 19, 59));
  std::mutex mu;
  std::function<Table(const Json&)> markets_answer;
  jobs::JobManager jm{jobs::JobManagerOptions{}};

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-pm-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.db");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.db");
    build_repositories(*rt);
    rt->clock = clock;
    rt->router = market_test::stub_router(
        {"pm.markets", "pm.events", "pm.history", "pm.holders"},
        [this](const std::string& cap, const Json& params) -> RawAnswer {
          std::lock_guard lock(mu);
          if (cap == "pm.markets" && markets_answer) return markets_answer(params);
          throw std::runtime_error("down");
        },
        clock);
    jm.start();
  }
  void TearDown() override {
    jm.stop();
    rt->router->shutdown();
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }
  static Table table(const std::vector<PmRow>& rows) { return market_table(rows, SysTime{}); }
  jobs::JobRecord run_snap() {
    auto id = jm.submit("pm_snap", [this](jobs::JobContext& ctx) { return run_pm_snap(*rt, ctx); });
    EXPECT_TRUE(jm.wait_ended(id, std::chrono::seconds(120))) << "the job did not end";
    return *jm.get(id);
  }
  std::int64_t count(const std::string& sql) { return rt->duck->scalar(sql).as_int(); }
  void watch(const std::string& id) {
    rt->sqlite->execute("INSERT INTO pm_watch (market_id, added_at) VALUES (?, 'x')", {id});
  }
};

TEST_F(PmStore, OneSnapshotPerSlotWhileMarketsUpdate) {
  markets_answer = [](const Json& p) {
    if (p.contains("offset") && p.at("offset") != 0) return table({});
    return table({market("1", 0.4, 100), market("2", 0.6, 50)});
  };
  auto rec = run_snap();
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.message.value_or("");
  EXPECT_EQ(rec.result["markets"], 2);
  EXPECT_EQ(count("SELECT count(*) FROM pm_price_snaps WHERE ts = TIMESTAMP '2026-10-15 10:10:00'"), 2);
  // Same slot, new prices: the snapshot stays the first one, the market row moves on.
  clock->set(utc(10, 19, 30));
  markets_answer = [](const Json&) { return table({market("1", 0.9, 100), market("2", 0.6, 50)}); };
  run_snap();
  EXPECT_EQ(count("SELECT count(*) FROM pm_price_snaps"), 2);
  EXPECT_EQ(rt->duck->scalar("SELECT yes_price FROM pm_price_snaps WHERE market_id = '1'").as_double(), 0.4);
  EXPECT_EQ(rt->duck->scalar("SELECT prices FROM pm_markets WHERE id = '1'").as_text().substr(0, 4), "[0.9");
  EXPECT_TRUE(rt->sync_state->has_success("pm_snap"));
  // Every page failing fails the job and changes nothing.
  markets_answer = nullptr;
  clock->set(utc(10, 30, 0));
  EXPECT_EQ(run_snap().status, jobs::JobStatus::Failed);
  EXPECT_EQ(count("SELECT count(*) FROM pm_price_snaps"), 2);
}

TEST_F(PmStore, ListsTagsAndMovers) {
  const SysTime now = utc(12, 0, 0);
  clock->set(now);
  PmRow a = market("a", 0.5, 20000, {"Politics", "Fed"});
  a.question = "Will the FED cut?";
  a.change_1d = -0.2;
  PmRow b = market("b", 0.7, 50000, {"fed", "Sports"});
  PmRow c = market("c", 0.3, 30000, {"Sports"});
  c.change_1d = 0.05;
  PmRow closed = market("closed", 0.9, 90000, {"Fed"});
  closed.closed = true;
  closed.change_1d = 0.5;
  PmRow old = market("old", 0.1, 99999, {"Fed"});  // left the top list an hour ago
  upsert_markets(*rt, {old}, now - std::chrono::minutes(31));
  upsert_markets(*rt, {a, b, c, closed}, now);
  watch("closed");

  PmListQuery q;
  auto ids = [](const std::vector<schemas::PmMarket>& v) {
    std::string s;
    for (const auto& m : v) s += m.id + ",";
    return s;
  };
  EXPECT_EQ(ids(list_markets(*rt, q)), "closed,b,c,a,");  // the watched closed market stays listed
  q.q = "  Fed ";
  EXPECT_EQ(ids(list_markets(*rt, q)), "a,");
  q.q.reset();
  q.tag = "FED";
  EXPECT_EQ(ids(list_markets(*rt, q)), "closed,b,a,");
  q.tag.reset();
  q.min_volume_24h = 30000;
  q.watched_only = true;
  EXPECT_EQ(ids(list_markets(*rt, q)), "closed,");
  q = PmListQuery{};
  q.sort = "bogus";
  try {
    list_markets(*rt, q);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "排序方式不支持");
  }

  // Tags of open markets only (the closed one's Fed is not counted); ties in
  // order of first appearance over the markets by volume (b, c, a), labels as written.
  auto tags = pm_tags(*rt);
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].tag, "Sports");
  EXPECT_EQ(tags[0].count, 2);
  EXPECT_EQ(tags[1].tag, "fed");
  EXPECT_EQ(tags[2].tag, "Politics");
  EXPECT_EQ(tags[3].tag, "Fed");
  EXPECT_EQ(tags[3].count, 1);

  // Moves: the closed market is skipped; b's missing change comes from its day-old snapshot.
  rt->duck->execute("INSERT INTO pm_price_snaps VALUES ('b', ?, 0.4, 1)",
                    {db::InstantUs{to_micros(now - std::chrono::hours(25))}});
  auto m = movers(*rt, "1d", 10000, 50);
  EXPECT_EQ(ids(m), "b,a,c,");
  EXPECT_NEAR(*m[0].change_1d, 0.3, 1e-9);
  // The hour window: b's only snapshot would do, a and c have no 1h change and no snapshot: skipped.
  EXPECT_EQ(ids(movers(*rt, "1h", 10000, 50)), "b,");
  rt->duck->execute("DELETE FROM pm_price_snaps");
  rt->duck->execute("INSERT INTO pm_price_snaps VALUES ('b', ?, 0.4, 1)",
                    {db::InstantUs{to_micros(now - std::chrono::minutes(30))}});
  EXPECT_EQ(ids(movers(*rt, "1h", 10000, 50)), "");  // only a 30-minute-old snapshot
  EXPECT_THROW(movers(*rt, "2h"), QxError);

  // The watch list: watched markets with a stored row, all flagged.
  auto w = watch_list(*rt);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].watched);
  remove_watch(*rt, "closed");
  remove_watch(*rt, "closed");  // removing an unwatched market is no error
  EXPECT_TRUE(watch_list(*rt).empty());
  EXPECT_THROW(get_row(*rt, "nowhere"), QxError);

  Meta meta = list_meta(*rt);
  EXPECT_EQ(meta.source, "polymarket");
  EXPECT_FALSE(meta.stale);
  clock->set(now + std::chrono::minutes(31));
  EXPECT_TRUE(list_meta(*rt).stale);
}

}  // namespace
}  // namespace qx::derivatives
