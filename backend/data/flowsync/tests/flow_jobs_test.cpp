// The market-structure jobs on an in-process runtime (real market database,
// real repositories, a router over stub implementations): the resumable
// dragon-tiger backfill, the margin day and message, the day replacement of
// the limit pools without the later subsystems' breadth and sentiment, the
// whole-market holder fallback, and the event calendar steps through doubles.
#include <gtest/gtest.h>

#include "data/flowsync/flow_jobs.h"
#include "data/store/sync_state_repo.h"
#include "sync_fixture.h"

namespace qx::flowsync {
namespace {

using sync_test::SyncRuntime;
using sync_test::texts;

std::int32_t trade_day(const char* iso) { return *parse_iso_date(iso); }

class FlowJobs : public SyncRuntime {
 protected:
  std::int64_t count(const std::string& sql) { return rt->duck->scalar(sql).as_int(); }
  Json result(const jobs::JobRecord& rec) {
    EXPECT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
    return rec.result;
  }
};

Table lhb_rows(const Json& params) {
  // One listing on the range's first day.
  Column d("date", ColType::Date), sym("symbol", ColType::Text), reason("reason", ColType::Text),
      net("net_buy", ColType::F64), inst("inst_net", ColType::F64);
  d.push_int(*parse_iso_date(params.at("start").get<std::string>()));
  sym.push_text("SZ:000048");
  reason.push_text("日涨幅偏离值达到7%的前5只证券");
  net.push(1e7);
  inst.push(2e6);
  return Table({d, sym, reason, net, inst});
}

TEST_F(FlowJobs, DragonTigerBackfillIsResumableAndRefetchesTheOpenMonth) {
  clock->set(*parse_iso_time("2026-12-13T10:00:00Z"));
  std::vector<std::string> asked;
  answers["cn.lhb"] = [&](const Json& p) {
    asked.push_back(p.at("start").get<std::string>() + ".." + p.at("end").get<std::string>());
    return lhb_rows(p);
  };
  answers["cn.lhb_inst"] = [](const Json& p) { return lhb_rows(p); };
  serve({"cn.lhb", "cn.lhb_inst"});

  auto first = result(run_job(run_cn_lhb));
  EXPECT_EQ(first["months"], 37);
  EXPECT_EQ(first["failed"], 0);
  EXPECT_EQ(first["rows"], 37);
  EXPECT_EQ(asked.front(), "2023-12-01..2023-12-31");
  EXPECT_EQ(asked.back(), "2026-12-01..2026-12-13");
  EXPECT_EQ(rt->sync_state->done_scopes(MONTH_TASK).size(), 36u);  // every month but the open one
  auto done = events_of("sync_done");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back()["message"], "龙虎榜：{'months': 37, 'rows': 37, 'seats': 0, 'failed': 0}");

  asked.clear();
  auto second = result(run_job(run_cn_lhb));
  EXPECT_EQ(second["months"], 1);
  EXPECT_EQ(asked, std::vector<std::string>{"2026-12-01..2026-12-13"});
}

TEST_F(FlowJobs, MarginStoresThePreviousTradingDay) {
  clock->set(*parse_iso_time("2026-10-19T01:20:00Z"));  // Monday 09:20 in China: the day before is Friday
  Json seen;
  answers["cn.margin"] = [&](const Json& p) {
    seen = p;
    Column d("date", ColType::Date);
    d.push_int(trade_day("2026-10-16"));
    d.push_int(trade_day("2026-10-16"));
    return Table({texts("symbol", {"SH:600000", "SZ:159915"}), d, Column::of_f64("rz_balance", {1e9, 2e9})});
  };
  serve({"cn.margin"});
  auto r = result(run_job(run_cn_margin));
  EXPECT_EQ(seen["date"], "2026-10-16");
  EXPECT_EQ(r["rows"], 2);
  EXPECT_EQ(count("SELECT count(*) FROM margin_daily WHERE date = DATE '2026-10-16'"), 2);
  EXPECT_EQ(events_of("sync_done").back()["message"], "两融 2026-10-16：2 行");
}

TEST_F(FlowJobs, LimitPoolsOfASecondRunReplaceTheFirst) {
  clock->set(*parse_iso_time("2026-10-16T08:00:00Z"));  // Friday 16:00 in China
  std::vector<std::string> zt = {"SH:600001", "SZ:000001"};
  for (auto cap : {"cn.zt_pool", "cn.zb_pool", "cn.dt_pool", "cn.prev_zt_pool"}) {
    std::string c = cap;
    answers[c] = [&, c](const Json& p) {
      EXPECT_EQ(p["date"], "20261016");
      std::vector<std::string> symbols = c == "cn.zt_pool" ? zt : std::vector<std::string>{"SH:600009"};
      Column streak("streak", ColType::F64), chg("change_pct", ColType::F64);
      for (std::size_t i = 0; i < symbols.size(); ++i) {
        streak.push(static_cast<double>(i + 1));
        chg.push(1.0);
      }
      return Table({texts("symbol", symbols), texts("name", std::vector<std::string>(symbols.size(), "x")), streak, chg});
    };
  }
  serve({"cn.zt_pool", "cn.zb_pool", "cn.dt_pool", "cn.prev_zt_pool"});
  result(run_job(run_cn_zt));
  zt = {"SZ:300001"};
  auto r = result(run_job(run_cn_zt));  // no breadth or sentiment built: still ok
  EXPECT_EQ(r["rows"], 4);  // one limit-up row and one row of each other pool
  EXPECT_EQ(count("SELECT count(*) FROM zt_pool_daily WHERE pool = 'zt'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM zt_pool_daily WHERE symbol = 'SH:600001'"), 0);
  EXPECT_EQ(count("SELECT limit_up FROM market_breadth_daily WHERE market = 'cn' AND date = DATE '2026-10-16'"), 1);
  EXPECT_TRUE(events_of("sync_done").back()["ok"].get<bool>());
}

TEST_F(FlowJobs, HoldersLoadThePeriodBeforeWhenTheLatestIsIncomplete) {
  clock->set(*parse_iso_time("2026-10-18T01:00:00Z"));  // a Sunday in October: a disclosure month
  std::vector<std::string> periods;
  answers["cn.float_holders_all"] = [&](const Json& p) {
    auto period = p.at("report_date").get<std::string>();
    periods.push_back(period);
    const int n = period == "2026-09-30" ? 9999 : 10000;
    Column rd("report_date", ColType::Date), sym("symbol", ColType::Text), name("holder_name", ColType::Text),
        shares("shares", ColType::F64);
    for (int i = 0; i < n; ++i) {
      rd.push_int(*parse_iso_date(period));
      sym.push_text("SH:600519");
      name.push_text("h" + std::to_string(i));
      shares.push(100.0);
    }
    return Table({rd, sym, name, shares});
  };
  answers["cn.holder_count"] = [](const Json&) { return Table(); };
  answers["cn.float_holders"] = [](const Json&) { return Table(); };
  serve({"cn.float_holders_all", "cn.holder_count", "cn.float_holders"});
  auto r = result(run_job(run_cn_holders));
  EXPECT_EQ(periods, (std::vector<std::string>{"2026-09-30", "2026-06-30"}));
  EXPECT_EQ(r["float_all"], 10000);
  EXPECT_EQ(count("SELECT count(*) FROM float_holders WHERE report_date = DATE '2026-06-30'"), 10000);
  EXPECT_EQ(count("SELECT count(*) FROM float_holders WHERE report_date = DATE '2026-09-30'"), 0);
}

TEST_F(FlowJobs, EventStepsFailAloneAndTheJobNeedsTheCalendar) {
  auto& hooks = flow_hooks();
  hooks = FlowHooks{};
  EXPECT_FALSE(hooks.calendar_installed());
  auto rec = run_job(run_cn_events);
  EXPECT_EQ(rec.status, jobs::JobStatus::Failed);

  clock->set(*parse_iso_time("2026-01-10T00:00:00Z"));
  std::vector<std::string> dividend_periods_seen;
  hooks.disclosure_periods = [](std::int32_t) { return std::vector<std::int32_t>{*parse_iso_date("2025-12-31")}; };
  hooks.update_cn_earnings = [](Runtime&, std::int32_t) -> std::int64_t { return 12; };
  hooks.update_cn_unlocks = [](Runtime&, std::int32_t, std::int32_t) -> std::int64_t {
    throw QxError("UPSTREAM_ERROR", 502, "unlocks down");
  };
  hooks.update_cn_dividends = [&](Runtime&, const std::vector<std::int32_t>& periods, std::int32_t,
                                  std::int32_t) -> std::int64_t {
    for (auto p : periods) dividend_periods_seen.push_back(iso_date(p));
    return 3;
  };
  hooks.update_cn_ipo = [](Runtime&, std::int32_t, std::int32_t) -> std::int64_t { return 0; };
  hooks.update_macro = [](Runtime&, std::int32_t, int) -> std::int64_t { return 5; };
  auto r = result(run_job(run_cn_events));
  EXPECT_EQ(r["failed"], Json::array({"unlock"}));
  EXPECT_EQ(dividend_periods_seen, (std::vector<std::string>{"2025-06-30", "2025-12-31"}));
  EXPECT_EQ(events_of("sync_done").back()["message"], "earnings 12、dividend 3、ipo 0、macro 5；失败：unlock");
  EXPECT_FALSE(rt->sync_state->has_success(CN_EVENTS));
  EXPECT_TRUE(rt->sync_state->has_success(CN_EVENTS, "macro"));
  hooks = FlowHooks{};
}

}  // namespace
}  // namespace qx::flowsync
