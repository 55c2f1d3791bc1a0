// Statistics on disk, cooldowns across restarts, the source catalogue and the
// per-stock check, over a migrated user database in a temporary folder and the
// real registration list with stubs bound to the records a case needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/router/registration.h"
#include "data/router/source_catalog.h"
#include "stubs.h"

namespace qx::router_test {
namespace {

namespace fs = std::filesystem;

// Columns of a quote answer; the stock check below serves it for cn.quote and expects status ok
// from it.
Table spot_table() {
  return table_of({"symbol", "name", "price", "change_pct", "prev_close", "volume", "amount"});
}

// Gives each test its own migrated database file and the real registration list. Tests bind stubs
// to the implementations they need and then call make_router(); an implementation left unbound
// fails with NotBuilt, which the stock check cases rely on.
class Catalog : public RouterFixture {
 protected:
  fs::path dir;
  std::shared_ptr<db::SQLite> db;

  void SetUp() override {
    RouterFixture::SetUp();
    static int n = 0;
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // tests within one process apart.
    dir = fs::temp_directory_path() / ("qx-router-catalog-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // A process id can be reused, so a folder left by a crashed earlier run may already bear this
    // name; its old rows would spoil the counts.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Migration comes first because the sink, insert_row and row all need the source_stats table.
    db::migrate_sqlite(dir / "user.sqlite3");
    db = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    apply_registration(*registry);
  }
  void TearDown() override {
    // The router goes before the folder, since a statistics sink installed in it shares the
    // database handle.
    router.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, so leftover
    // files do not fail a test.
    fs::remove_all(dir, ec);
  }

  // Attaches a stub to a registered record. The fetch half wraps fn's table in a RawAnswer and the
  // second half hands it back unchanged, so fn decides the rows or throws the failure. A key may
  // carry a suffix such as "#cn_quote" to address one use of a shared implementation.
  void bind(const std::string& key, std::function<Table(const Json&)> fn) {
    registry->bind(
        key, [fn](const Json& p, const FetchContext&) -> RawAnswer { return fn(p); },
        [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
          if (const auto* t = std::get_if<Table>(&raw)) return *t;
          return std::nullopt;
        });
  }

  // Writes a row as an earlier run would have left it, bypassing the sink. The counts are fixed at
  // 3 calls and 1 failure, so a test can tell stored counts from those of the live router.
  void insert_row(const std::string& cap, const std::string& impl, std::optional<SysTime> ok,
                  std::optional<std::string> error, std::optional<SysTime> error_at) {
    db->execute(
        "INSERT INTO source_stats (capability, impl_id, last_success_at, last_error, last_error_at, calls, failures, "
        "updated_at) VALUES (?, ?, ?, ?, ?, 3, 1, ?)",
        {cap, impl, ok ? db::Value(iso_utc(*ok)) : db::Value(), db::Value(error),
         error_at ? db::Value(iso_utc(*error_at)) : db::Value(), iso_utc(clock->now())});
  }

  // The result is a copy: read the row again after a sink call to see what it wrote.
  db::SqlRow row(const std::string& cap, const std::string& impl) {
    auto r = db->one("SELECT * FROM source_stats WHERE capability = ? AND impl_id = ?", {cap, impl});
    EXPECT_TRUE(r) << cap << " " << impl;
    return *r;
  }

  // The pointer points into the caller's vector and is valid only as long as that vector is alive
  // and unchanged.
  const SourceInfo* find(const std::vector<SourceInfo>& all, const std::string& source) {
    for (const auto& s : all) {
      if (s.source == source) return &s;
    }
    ADD_FAILURE() << "no source " << source;
    return nullptr;
  }
};

TEST_F(Catalog, SinkWritesARowAtMostEveryThirtySecondsButFailuresAtOnce) {
  StatsSink sink(db, clock);
  CapStats s;
  // The calls fall at 0, 2, ... 18 seconds, all within thirty seconds of the first write, so only
  // the first reaches the table and the stored count stays 1.
  for (int i = 1; i <= 10; ++i) {
    s.calls = i;
    s.last_rows = 5;
    s.last_success_at = clock->now();
    sink("cn.daily", "sina.stock_zh_a_daily", s);
    clock->advance(seconds(2));
  }
  EXPECT_EQ(row("cn.daily", "sina.stock_zh_a_daily")["calls"].as_int(), 1);

  s.calls = 11;
  s.failures = 1;
  s.last_error = "HTTPError: 500 Server Error";
  s.last_error_at = clock->now();
  // The clock stands 20 seconds after the first write, still inside the interval, so the jump from
  // 1 to 11 shows that a failure does not wait for it.
  sink("cn.daily", "sina.stock_zh_a_daily", s);
  auto r = row("cn.daily", "sina.stock_zh_a_daily");
  EXPECT_EQ(r["calls"].as_int(), 11);
  EXPECT_EQ(r["last_error"].as_text(), "HTTPError: 500 Server Error");

  // A later run's success keeps the stored error and moves the success time on.
  clock->advance(seconds(5));
  // A new sink knows nothing of the previous one's writes, so its first success is stored although
  // only 5 seconds have passed. The counts are replaced by those of the new run (1 and 0), not
  // added to the old ones.
  StatsSink next_run(db, clock);
  CapStats ok;
  ok.calls = 1;
  ok.last_rows = 7;
  ok.last_success_at = clock->now();
  next_run("cn.daily", "sina.stock_zh_a_daily", ok);
  r = row("cn.daily", "sina.stock_zh_a_daily");
  EXPECT_EQ(r["last_error"].as_text(), "HTTPError: 500 Server Error");
  EXPECT_EQ(r["last_success_at"].as_text(), iso_utc(clock->now()));
  EXPECT_EQ(r["last_rows"].as_int(), 7);
  EXPECT_EQ(r["calls"].as_int(), 1);
  EXPECT_EQ(r["failures"].as_int(), 0);
}

TEST_F(Catalog, CooldownRecordedBeforeARestartIsStillInForceAfterIt) {
  // First run: the push2 hosts refuse a call; the sink writes it at once.
  bind("sina.stock_zh_a_daily", throws(data::HttpStatusError(500, "http://x", "")));
  bind("em.stock_zh_a_hist", throws(refused_error()));
  bind("tencent.stock_zh_a_hist_tx", answers(daily_table()));
  // The sink has to be in place before the fetch, or the refusal would never reach the table that
  // the second router restores from.
  make_router().set_stats_sink(StatsSink(db, clock));
  router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
  EXPECT_TRUE(router->source_blocked("em_push2"));
  router->shutdown();

  // Ten minutes later the backend starts again over the same file.
  clock->advance(minutes(10));
  // The new router starts with no cooldowns in memory; only the shared database file links it to
  // the first run.
  make_router().set_stats_sink(StatsSink(db, clock));
  restore_cooldowns(*router, *db);
  auto left = router->refused_pools();
  ASSERT_TRUE(left.count("em_push2"));
  // REFUSED_COOLDOWN is 1800 seconds and 600 have passed, which leaves 1200.
  EXPECT_NEAR(left.at("em_push2"), 1200.0, 1.5);
  auto r = router->fetch("cn.daily", Json{{"symbol", "SH:600000"}});
  // Attempt 0 is Sina's HTTP 500; attempt 1 is the Eastmoney implementation, skipped without a
  // call because its group is blocked again.
  EXPECT_EQ(r.attempts[1].error, "source_cooldown");
}

TEST_F(Catalog, RestoreCooldownsByAgeAndLaterSuccess) {
  SysTime now = clock->now();
  // Refused 10 minutes ago, no success since: 20 minutes left.
  insert_row("cn.daily", "em.stock_zh_a_hist", std::nullopt, "RemoteDisconnected: Remote end closed connection",
             now - minutes(10));
  // Refused 40 minutes ago: over.
  insert_row("cn.daily", "sina.stock_zh_a_daily", now - hours(2), "ConnectionResetError: Connection reset by peer",
             now - minutes(40));
  // Refused 5 minutes ago, but another implementation of the group succeeded since.
  insert_row("us.daily", "yahoo.history", std::nullopt, "RemoteDisconnected: x", now - minutes(5));
  // Both Yahoo implementations share a cooldown group, so this success, 4 minutes after the
  // refusal, cancels it even though it belongs to another capability.
  insert_row("us.spot", "yahoo.download_batch", now - minutes(1), std::nullopt, std::nullopt);
  // Not a refusal.
  insert_row("cf.fees", "misc_cn.futures_fees_info", std::nullopt, "HTTPError: 500", now - minutes(1));
  // Unknown implementation: ignored.
  insert_row("cn.daily", "gone.impl", std::nullopt, "RemoteDisconnected: x", now);
  make_router();
  // Of the refusals only the first survives: 1800 - 600 = 1200 seconds remain, while the
  // 40-minute-old one (2400 seconds) has outlived the cooldown.
  restore_cooldowns(*router, *db);
  EXPECT_EQ(router->refused_pools(), (std::map<std::string, double>{{"em_push2", 1200.0}}));
  EXPECT_EQ(router->blocked_sources().size(), 1u);

  // Without the table nothing happens.
  db->execute("DROP TABLE source_stats");
  // A fresh router is needed here, because the previous one still holds the em_push2 block.
  make_router();
  restore_cooldowns(*router, *db);
  EXPECT_TRUE(router->blocked_sources().empty());
}

TEST_F(Catalog, SourcesWithStatusesHintsAndOrder) {
  bind("sina.stock_zh_a_daily", [](const Json& p) -> Table {
    if (p.value("symbol", "") == "SH:600000") throw data::HttpStatusError(500, "http://x", "");
    return daily_table();
  });
  bind("sina.stock_zh_a_daily_hfq", throws(data::HttpStatusError(500, "http://x", "")));
  bind("em.stock_zh_a_hist", throws(refused_error()));
  bind("tencent.stock_zh_a_hist_tx", answers(daily_table()));
  bind("ths.stock_fund_flow_industry", throws(data::HttpStatusError(502, "http://x", "")));
  bind("sw.sw_index_first_info", answers(table_of({"code", "name"})));
  bind("sw.index_component_sw", answers(table_of({"symbol", "name", "weight"})));
  make_router();
  router->fetch("cn.daily", Json{{"symbol", "SH:600000"}});  // sina error, em refused, tencent ok
  // The step makes Sina's success later than its error, so cn.daily counts as ok for it. It also
  // takes one second off the Eastmoney cooldown, hence the 1799 expected below.
  clock->advance(seconds(1));
  router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});  // sina ok afterwards
  EXPECT_THROW(router->fetch("cn.adj_factor", Json{{"symbol", "SH:600519"}}), QxError);
  // Three failures in a row reach FAIL_THRESHOLD and open the breaker, which is what turns the
  // status into down rather than error.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(router->fetch("cn.industry_flow", Json{{"period", i}}), QxError);
  router->fetch("cn.sw_l1");
  router->fetch("cn.sw_members", Json{{"code", "801010"}});
  // A source known only from the stored rows of an earlier run.
  insert_row("cn.index_members", "csindex.index_stock_cons_csindex", clock->now() - hours(1), std::nullopt,
             std::nullopt);

  // Merges the router's live statistics with the stored rows. No sink is set here, so the table
  // holds nothing but the inserted csindex row.
  auto all = build_sources(*router, db.get());
  std::vector<std::string> head;
  for (std::size_t i = 0; i < 6; ++i) head.push_back(all[i].source);
  // Worst first: down, error, partial, then the sources that work; those without any result
  // follow.
  EXPECT_EQ(head, (std::vector<std::string>{"ths", "em", "sina", "sw", "tencent", "csindex"}));

  const auto* ths = find(all, "ths");
  EXPECT_EQ(ths->status, "down");
  EXPECT_EQ(ths->name, "同花顺");

  const auto* sina = find(all, "sina");
  EXPECT_EQ(sina->status, "partial");
  // cn.daily recovered on the second fetch and cn.adj_factor failed, one of each, which makes the
  // source partial.
  EXPECT_EQ(sina->ok_count, 1);
  EXPECT_EQ(sina->error_count, 1);
  EXPECT_FALSE(sina->hint);
  EXPECT_EQ(sina->last_rows, 2);
  // Items sorted by capability id.
  EXPECT_TRUE(std::is_sorted(sina->items.begin(), sina->items.end(),
                             [](const auto& a, const auto& b) { return a.capability < b.capability; }));

  const auto* em = find(all, "em");
  EXPECT_EQ(em->status, "error");
  ASSERT_TRUE(em->hint);
  EXPECT_NE(em->hint->find("东方财富的部分服务器拒绝连接"), std::string::npos);
  EXPECT_NE(em->hint->find("IP 被东方财富限制访问"), std::string::npos);
  // The waiting times in the text match the router's constants: 1800 seconds is 30 minutes and
  // REFUSED_COOLDOWN_MAX, 21600 seconds, is 6 hours.
  EXPECT_NE(em->hint->find("少发请求：约 30 分钟后再试一次；再失败就把等待时间拉长，最长 6 小时。"), std::string::npos);
  EXPECT_TRUE(std::is_sorted(em->no_fallback.begin(), em->no_fallback.end()));
  auto has = [&](const std::string& label) {
    return std::find(em->no_fallback.begin(), em->no_fallback.end(), label) != em->no_fallback.end();
  };
  EXPECT_TRUE(has("涨停池"));
  EXPECT_TRUE(has("ST 股票列表"));
  EXPECT_FALSE(has("A 股日线"));     // has other implementations
  EXPECT_FALSE(has("股东户数"));     // em but not in the refused pool
  for (const auto& item : em->items) {
    if (item.impl_id == "em.stock_zh_a_hist") {
      EXPECT_TRUE(item.refused);
      EXPECT_EQ(item.cooldown_sec, 1799.0);
      EXPECT_EQ(item.priority, 2);
      EXPECT_TRUE(item.fallback_of);
      EXPECT_EQ(item.status, "error");
    }
    // Same site but outside the refused group and never called, so the refusal must not spread to
    // it.
    if (item.impl_id == "em.stock_zh_a_gdhs_detail_em") {
      EXPECT_FALSE(item.refused);
      EXPECT_EQ(item.status, "unknown");
    }
  }

  const auto* sw = find(all, "sw");
  EXPECT_EQ(sw->status, "ok");
  // Only two of the three capabilities were fetched; one without a result does not lower the
  // status from ok.
  EXPECT_EQ(sw->capability_count, 3);
  const auto* cs = find(all, "csindex");
  EXPECT_EQ(cs->status, "ok");
  // Calls count the present run only, so the 3 stored by insert_row do not appear, whereas the
  // success time is taken from the table.
  EXPECT_EQ(cs->items[0].calls, 0);
  EXPECT_TRUE(cs->items[0].last_success_at);
  // An inner rate-limit group is no source of its own: its implementation sits
  // in its site's row, and every row is a site with a name and an address.
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const SourceInfo& s) { return s.source == "em_dc"; }));
  EXPECT_TRUE(std::any_of(em->items.begin(), em->items.end(),
                          [](const SourceCapStatus& i) { return i.impl_id == "em.stock_gdfx_free_holding_analyse_em"; }));
  for (const auto& s : all) {
    EXPECT_NE(s.name, s.source) << s.source;
    EXPECT_TRUE(s.access) << s.source;
  }
  EXPECT_EQ(all.back().status, "unknown");
}

TEST_F(Catalog, StockCheckRunsTheMarketListInOrder) {
  bind("sina.hq_batch#cn_quote", answers(spot_table()));
  bind("sina.stock_zh_a_daily", answers(daily_table(5)));
  bind("em.stock_news_em", answers(Table()));  // empty allowed
  make_router();
  // The callback supplies the display name for the symbol, so the check needs no stock list of its
  // own.
  auto check = check_symbol(*router, "SH:600519", [](const std::string& s) -> std::optional<std::string> {
    return s == "SH:600519" ? std::optional<std::string>("贵州茅台") : std::nullopt;
  });
  EXPECT_EQ(check.symbol, "SH:600519");
  EXPECT_EQ(check.name, "贵州茅台");
  EXPECT_EQ(check.market, "cn");
  ASSERT_EQ(check.total, 14);
  std::vector<std::string> caps;
  for (const auto& i : check.items) caps.push_back(i.capability);
  EXPECT_EQ(caps, (std::vector<std::string>{"cn.quote", "cn.daily", "cn.minute", "cn.adj_factor", "cn.valuation_hist",
                                            "cn.cyq_em", "cn.fund_flow_stock", "cn.holder_count", "cn.fin_abstract",
                                            "cn.dividends", "cn.news_stock", "cn.notices", "cn.reports",
                                            "cn.hot_hist"}));
  EXPECT_EQ(check.items[0].status, "ok");
  EXPECT_EQ(check.items[0].impl_id, "sina.hq_batch");
  EXPECT_EQ(check.items[1].rows, 5);
  EXPECT_EQ(check.items[1].label, "A 股日线");
  // Index 10 is cn.news_stock. Its empty table is an accepted answer, so ok is true while the
  // status is empty and the error text explains why there are no rows.
  const auto& news = check.items[10];
  EXPECT_TRUE(news.ok);
  EXPECT_EQ(news.status, "empty");
  EXPECT_EQ(news.error, "请求成功，但数据源没有返回这只股票的数据");
  const auto& minute = check.items[2];
  EXPECT_FALSE(minute.ok);
  EXPECT_EQ(minute.status, "fail");
  // When all implementations fail, the item names the last one tried, and the error joins the
  // attempts in priority order.
  EXPECT_EQ(minute.impl_id, "sina.stock_zh_a_minute");
  EXPECT_EQ(*minute.error,
            "em.stock_zh_a_hist_min_em：NotBuilt: implementation em.stock_zh_a_hist_min_em is not built yet；"
            "sina.stock_zh_a_minute：NotBuilt: implementation sina.stock_zh_a_minute is not built yet");
  // Quote and daily count as ok. News is counted under empty only, although its ok flag is true,
  // so the other 11 of the 14 items failed.
  EXPECT_EQ(check.ok_count, 2);
  EXPECT_EQ(check.empty_count, 1);
}

TEST_F(Catalog, StockCheckRefusesOtherMarketsAndNonSymbols) {
  make_router();
  // The first symbol is well formed but its market has no check list; the second cannot be parsed.
  // Both end in a 400 that carries the symbol in its detail.
  for (auto [symbol, message] : {std::pair{"CC:BTC", "只支持 A 股、港股、美股的个股检查"},
                                 std::pair{"not a symbol", "证券代码格式不对：not a symbol（应写作「市场:代码」，如 SH:600519、HK:00700、US:AAPL）"}}) {
    try {
      check_symbol(*router, symbol);
      ADD_FAILURE() << symbol;
    } catch (const QxError& e) {
      EXPECT_EQ(e.http_status(), 400);
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.detail()->at("symbol"), symbol);
    }
  }
  // Nothing is bound here, so these totals also show that failing capabilities become items of the
  // result instead of ending the check with an exception.
  EXPECT_EQ(check_symbol(*router, "US:AAPL").total, 12);
  EXPECT_EQ(check_symbol(*router, "HK:00700").total, 11);
}

}  // namespace
}  // namespace qx::router_test
