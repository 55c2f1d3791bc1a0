#include <set>

#include "core/base/tz.h"
#include "core/jobs/job_labels.h"
#include "core/scheduler/cron.h"
#include "core/scheduler/startup.h"
#include "core/scheduler/task_registry.h"

namespace qx::sched {
namespace {

// An instant given as China wall-clock time.
SysTime cn(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
  return tz::from_local(*tz::make_local(y, mo, d, h, mi, s), tz::Zone::Shanghai);
}

std::string show(std::optional<SysTime> t) { return t ? iso_utc(*t) : "none"; }

TEST(CronExpr, RejectsMalformedExpressions) {
  for (const char* bad : {"60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *", "* * * * 8", "* * * *",
                          "* * * * * *", "a * * * *", "5-1 * * * *", "*/0 * * * *", "1,,2 * * * *", "* * * * moon"}) {
    EXPECT_THROW(CronExpr::parse(bad), std::invalid_argument) << bad;
  }
  EXPECT_NO_THROW(CronExpr::parse("0,30 9-22 * 1,4 mon-fri,sun"));
  EXPECT_NO_THROW(CronExpr::parse("*/10 * 20-31 MAR 0"));
}

TEST(CronTrigger, NextFireTimesInChinaTime) {
  struct Case {
    const char* name;
    std::vector<std::string_view> exprs;
    SysTime from;
    std::optional<SysTime> want;
  };
  // 2024-06-14 is a Friday; 2024-02-20 a Tuesday.
  std::vector<Case> cases = {
      {"weekday entry skips the weekend", {"35 15 * * mon-fri", "30 16 * * mon-fri"}, cn(2024, 6, 14, 17, 0),
       cn(2024, 6, 17, 15, 35)},
      {"retry expression of the same day", {"35 15 * * mon-fri", "30 16 * * mon-fri"}, cn(2024, 6, 14, 16, 0),
       cn(2024, 6, 14, 16, 30)},
      {"strictly after an exact fire time", {"45 8 * * *"}, cn(2024, 6, 14, 8, 45), cn(2024, 6, 15, 8, 45)},
      {"seconds past a fire minute", {"45 8 * * *"}, cn(2024, 6, 14, 8, 44, 59), cn(2024, 6, 14, 8, 45)},
      {"every ten minutes", {"*/10 * * * *"}, cn(2024, 6, 14, 12, 3, 30), cn(2024, 6, 14, 12, 10)},
      {"first of the month", {"30 8 1 * *"}, cn(2024, 1, 31, 9, 0), cn(2024, 2, 1, 8, 30)},
      {"weekdays and Sunday", {"30 18 * * mon-fri,sun"}, cn(2024, 6, 15, 19, 0), cn(2024, 6, 16, 18, 30)},
      {"late March window", {"0 19 * 1,4,7,8,10 *", "0 19 20-31 3 *"}, cn(2024, 3, 19, 20, 0), cn(2024, 3, 20, 19, 0)},
      {"March window into April", {"0 19 * 1,4,7,8,10 *", "0 19 20-31 3 *"}, cn(2024, 3, 31, 19, 30),
       cn(2024, 4, 1, 19, 0)},
      {"months without a fire", {"0 19 * 1,4,7,8,10 *", "0 19 20-31 3 *"}, cn(2024, 5, 1, 0, 0), cn(2024, 7, 1, 19, 0)},
      {"after day 20 only Sundays", {"0 10 * * sun", "0 10 1-20 2,5,8,11 *"}, cn(2024, 2, 20, 10, 0),
       cn(2024, 2, 25, 10, 0)},
      {"half-hourly then 23:00", {"0,30 9-22 * * *", "0 23 * * *"}, cn(2024, 6, 14, 22, 45), cn(2024, 6, 14, 23, 0)},
      {"after 23:00 next morning", {"0,30 9-22 * * *", "0 23 * * *"}, cn(2024, 6, 14, 23, 0), cn(2024, 6, 15, 9, 0)},
      {"overlapping union on a weekday", {"50,5,20,35 15-17 * * mon-fri", "50,5,20,35 16-18 * * mon-fri",
       "0,15,30,45 7-8 * * *"}, cn(2024, 6, 14, 15, 0), cn(2024, 6, 14, 15, 5)},
      {"the same union on a Saturday", {"50,5,20,35 15-17 * * mon-fri", "50,5,20,35 16-18 * * mon-fri",
       "0,15,30,45 7-8 * * *"}, cn(2024, 6, 15, 6, 0), cn(2024, 6, 15, 7, 0)},
      {"leap day", {"0 0 29 2 *"}, cn(2024, 3, 1, 0, 0), cn(2028, 2, 29, 0, 0)},
      {"a date that never comes", {"0 0 31 2 *"}, cn(2024, 1, 1, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    CronTrigger t(c.exprs);
    EXPECT_EQ(show(t.next_after(c.from)), show(c.want)) << c.name;
  }
  // China time is UTC+8 all year: 15:35 there is 07:35 UTC.
  EXPECT_EQ(iso_utc(*CronTrigger({"35 15 * * *"}).next_after(cn(2024, 1, 1, 0, 0))), "2024-01-01T07:35:00+00:00");
  EXPECT_EQ(show(CronTrigger({"45 8 * * *"}).next_at_or_after(cn(2024, 6, 14, 8, 45))), show(cn(2024, 6, 14, 8, 45)));
}

TEST(CronTrigger, LastScheduledBeforeLooksBackEightDays) {
  CronTrigger monthly({"30 8 1 * *"});
  // June 1 08:30 lies 8 days and 30 minutes before June 9 09:00: outside.
  EXPECT_EQ(last_scheduled_before(monthly, cn(2024, 6, 9, 9, 0)), std::nullopt);
  EXPECT_EQ(show(last_scheduled_before(monthly, cn(2024, 6, 9, 8, 0))), show(cn(2024, 6, 1, 8, 30)));
  CronTrigger eod({"35 15 * * mon-fri", "30 16 * * mon-fri"});
  EXPECT_EQ(show(last_scheduled_before(eod, cn(2024, 6, 17, 15, 35))), show(cn(2024, 6, 17, 15, 35)))
      << "a fire at now counts";
  EXPECT_EQ(show(last_scheduled_before(eod, cn(2024, 6, 17, 15, 34))), show(cn(2024, 6, 14, 16, 30)));
}

TEST(TaskRegistry, RowsAndCounts) {
  const auto& rows = TASKS();
  EXPECT_EQ(rows.size(), 42u);
  std::set<std::string_view> ids, without_trigger;
  int with_trigger = 0;
  for (const auto& r : rows) {
    EXPECT_TRUE(ids.insert(r.id).second) << "duplicate " << r.id;
    EXPECT_LE(r.phase_no, CURRENT_PHASE) << r.id;
    EXPECT_NE(r.name(), std::string(r.id)) << r.id << " has no label";
    EXPECT_FALSE(r.schedule_text.empty()) << r.id;
    if (r.has_trigger()) {
      ++with_trigger;
      EXPECT_NO_THROW(r.trigger()) << r.id;
      EXPECT_TRUE(r.trigger()->next_after(cn(2024, 6, 14, 12, 0)).has_value()) << r.id;
    } else {
      without_trigger.insert(r.id);
    }
    if (r.startup.starts_with("empty:")) {
      auto table = r.startup.substr(6);
      EXPECT_NE(std::find(STARTUP_EMPTY_TABLES.begin(), STARTUP_EMPTY_TABLES.end(), table),
                STARTUP_EMPTY_TABLES.end())
          << r.id;
    }
  }
  EXPECT_EQ(with_trigger, 36);
  EXPECT_EQ(without_trigger, (std::set<std::string_view>{"sentiment_backfill", "news_poll", "news_scoring",
                                                         "features_backfill", "perf_backfill", "signals_backfill"}));
  for (auto id : STARTUP_ORDER) EXPECT_TRUE(ids.count(id)) << id;
  for (auto id : CATCH_UP_ORDER) EXPECT_TRUE(ids.count(id)) << id;
  EXPECT_EQ(rows.front().id, "cn_symbols");
  EXPECT_EQ(rows.back().id, "cleanup");
}

TEST(TaskRegistry, BodiesDecideWhatIsEnabled) {
  TaskRegistry reg;
  int enabled = 0;
  for (const auto& r : reg.rows()) enabled += reg.enabled(r.id);
  EXPECT_EQ(enabled, 0) << "nothing runs before its body exists";
  EXPECT_NE(reg.disabled_reason("cn_eod").find("not built yet"), std::string::npos);

  TaskBody noop = [](Runtime&, jobs::JobContext&) -> Json { return nullptr; };
  for (const auto& r : reg.rows())
    if (r.has_body) reg.set_body(r.id, noop);
  enabled = 0;
  for (const auto& r : reg.rows()) enabled += reg.enabled(r.id);
  EXPECT_EQ(enabled, 40);
  for (auto news : {"news_poll", "news_scoring"}) {
    EXPECT_FALSE(reg.enabled(news));
    EXPECT_FALSE(reg.get(news)->runnable);
    EXPECT_THROW(reg.set_body(news, noop), std::invalid_argument);
  }
  EXPECT_THROW(reg.set_body("no_such_task", noop), std::invalid_argument);
  EXPECT_THROW(reg.set_body("cn_eod", TaskBody{}), std::invalid_argument);
  EXPECT_EQ(reg.get("no_such_task"), nullptr);
}

}  // namespace
}  // namespace qx::sched
