// Settings resolution: defaults by market and date, and the refusal of a
// range that does not run forward. The calendar is the one without stored
// days (every weekday trades).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/schema.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "services/backtest/day_math.h"
#include "services/backtest/resolve.h"

namespace qx::backtest {
namespace {

schemas::BacktestSettings read(std::string_view text) {
  return schema::from_json<schemas::BacktestSettings>(parse_json(text));
}

TEST(BacktestResolve, Defaults) {
  // Friday 2024-05-31, 20:00 in Shanghai: that day's session has ended.
  SysTime now = tz::from_local(*tz::make_local(2024, 5, 31, 20, 0), tz::Zone::Shanghai);
  Resolved cn = resolve(read("{}"), now);
  EXPECT_EQ(cn.end, days_from_civil(2024, 5, 31));
  EXPECT_EQ(cn.start, days_from_civil(2021, 5, 28));
  EXPECT_EQ(cn.benchmark, "SH:000300");
  EXPECT_EQ(cn.lot, 100);
  EXPECT_EQ(cn.min_commission, 5);

  Resolved us = resolve(read(R"({"market":"us","end":"2024-03-15"})"), now);
  EXPECT_EQ(us.start, days_from_civil(2021, 3, 15));
  EXPECT_EQ(us.benchmark, "USI:SPX");
  EXPECT_EQ(us.lot, 1);
  EXPECT_EQ(us.min_commission, 0);
  EXPECT_EQ(resolve(read(R"({"market":"us","min_commission":5})"), now).min_commission, 5);
  EXPECT_EQ(resolve(read(R"({"lot_size":200,"benchmark":"SZ:399001"})"), now).lot, 200);

  SimSettings sim = sim_settings(us);
  EXPECT_EQ(sim.market, "us");
  EXPECT_EQ(sim.min_commission, 0);
  EXPECT_EQ(sim.lot, 1);
}

TEST(BacktestResolve, StartMustPrecedeEnd) {
  // Only a start is given and it lies after the resolved end.
  SysTime now = tz::from_local(*tz::make_local(2024, 5, 31, 20, 0), tz::Zone::Shanghai);
  try {
    resolve(read(R"({"start":"2024-06-03"})"), now);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "BAD_REQUEST");
    EXPECT_EQ(e.message(), "start 应早于 end");
    EXPECT_EQ((*e.detail())["field"], "start");
  }
}

}  // namespace
}  // namespace qx::backtest
