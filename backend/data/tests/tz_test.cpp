/*
 * Checks the conversions between UTC instants and the wall-clock times of market zones. The first
 * test runs a table of pairs in both directions; the second covers wall times that daylight saving
 * skips or repeats, offsets, local calendar dates, refused inputs and the lookups by market or
 * zone name. Expected instants are written as ISO texts and read through utc().
 */
#include <gtest/gtest.h>

#include "core/base/time.h"
#include "core/base/tz.h"

using namespace qx;
using namespace std::chrono;

namespace {
// The parse result is dereferenced without a check, so pass only well-formed ISO literals.
SysTime utc(const char* iso) { return *parse_iso_time(iso); }
}  // namespace

TEST(Tz, MarketZonesBothWays) {
  struct Case {
    const char* utc;
    tz::Zone zone;
    int y;
    unsigned mo, d, h, mi;
  } cases[] = {
      {"2024-03-15T01:30:00Z", tz::Zone::Shanghai, 2024, 3, 15, 9, 30},
      {"2024-03-15T01:30:00Z", tz::Zone::HongKong, 2024, 3, 15, 9, 30},
      {"2024-03-15T01:30:00Z", tz::Zone::NewYork, 2024, 3, 14, 21, 30},  // daylight time
      {"2024-01-15T14:30:00Z", tz::Zone::NewYork, 2024, 1, 15, 9, 30},   // standard time
      {"2024-01-15T00:00:00Z", tz::Zone::Tokyo, 2024, 1, 15, 9, 0},
      {"2024-01-15T00:00:00Z", tz::Zone::Seoul, 2024, 1, 15, 9, 0},
  };
  for (const auto& c : cases) {
    // Every wall time in the table exists exactly once in its zone, so the way back must give the
    // same instant.
    auto local = *tz::make_local(c.y, c.mo, c.d, c.h, c.mi);
    EXPECT_EQ(tz::to_local(utc(c.utc), c.zone), local) << c.utc << " " << tz::zone_name(c.zone);
    EXPECT_EQ(tz::from_local(local, c.zone), utc(c.utc)) << c.utc << " " << tz::zone_name(c.zone);
  }
}

TEST(Tz, GapsOffsetsAndDates) {
  // 02:30 does not exist in New York on 2024-03-10: the end of the gap.
  EXPECT_EQ(tz::from_local(*tz::make_local(2024, 3, 10, 2, 30), tz::Zone::NewYork), utc("2024-03-10T07:00:00Z"));
  // 01:30 happens twice on 2024-11-03: the earlier one.
  EXPECT_EQ(tz::from_local(*tz::make_local(2024, 11, 3, 1, 30), tz::Zone::NewYork), utc("2024-11-03T05:30:00Z"));
  // July is daylight time in New York, hence -4 and not the -5 of winter.
  EXPECT_EQ(tz::utc_offset(utc("2024-07-01T00:00:00Z"), tz::Zone::NewYork), hours(-4));
  EXPECT_EQ(tz::utc_offset(utc("2024-07-01T00:00:00Z"), tz::Zone::Shanghai), hours(8));
  // 17:00 UTC is already the next day in China.
  EXPECT_EQ(tz::china_date(utc("2024-03-14T17:00:00Z")), *parse_iso_date("2024-03-15"));
  // 01:00 UTC less four hours is 21:00 on the day before.
  EXPECT_EQ(tz::local_date(utc("2024-03-15T01:00:00Z"), tz::Zone::NewYork), *parse_iso_date("2024-03-14"));
  EXPECT_EQ(tz::at_local(*parse_iso_date("2024-03-15"), hours(15), tz::Zone::Shanghai), utc("2024-03-15T07:00:00Z"));
  // 2024 is a leap year, but February still ends on the 29th.
  EXPECT_FALSE(tz::make_local(2024, 2, 30));
  // Hour 24 is refused, not carried over to the next midnight.
  EXPECT_FALSE(tz::make_local(2024, 1, 1, 24));
  EXPECT_EQ(tz::zone_of_market("cf"), tz::Zone::Shanghai);
  EXPECT_EQ(tz::zone_of_market("crypto"), std::nullopt);
  EXPECT_EQ(tz::zone_from_name("Asia/Seoul"), tz::Zone::Seoul);
}
