// The shipped futures variety table and the trading-hours check, over the
// weekday calendar (Friday 2026-10-16 trades, the weekend does not).
#include <gtest/gtest.h>

#include <set>

#include "core/base/tz.h"
#include "services/derivatives/varieties.h"

namespace qx::derivatives {
namespace {

using namespace std::chrono_literals;

// A China wall-clock time in October 2026.
SysTime cn(unsigned day, unsigned h, unsigned m) {
  return tz::from_local(*tz::make_local(2026, 10, day, h, m), tz::Zone::Shanghai);
}

TEST(Varieties, ShippedTable) {
  auto all = load_varieties();
  ASSERT_EQ(all.size(), 67u);
  EXPECT_EQ(all.front().code, "RB");
  EXPECT_EQ(all.back().code, "TL");
  std::set<std::string> sectors(SECTORS.begin(), SECTORS.end());
  int financial = 0;
  for (const auto& v : all) {
    EXPECT_EQ(v.main_symbol, "CF:" + v.code + "0");
    EXPECT_TRUE(sectors.count(v.sector)) << v.code;
    EXPECT_FALSE(v.multiplier.has_value()) << v.code;  // filled by the table generator
    financial += v.is_financial();
  }
  EXPECT_EQ(financial, 8);
  auto codes = by_code();
  EXPECT_EQ(codes.at("CF").main_symbol, "CF:CF0");
  EXPECT_EQ(codes.at("T").sector, "bond");
  EXPECT_EQ(varieties_as_of(), "2026-12-14");
  reload();
  EXPECT_EQ(load_varieties().size(), 67u);
}

TEST(Varieties, CodesAndNightEnds) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> codes = {
      {"CF:RB0", "RB"}, {"CF:RB2701", "RB"}, {"CF:T2512", "T"},        {"RB0", "RB"},
      {"CF:rb0", {}},   {"CF:RB20701", {}},  {"CF:ABC0", {}},          {"CF:", {}},
      {"CF:IF", "IF"},  {"CF:R-0", {}}};
  for (const auto& [sym, want] : codes) EXPECT_EQ(variety_code(sym), want) << sym;

  Variety v;
  EXPECT_EQ(night_end_time(nullptr), 2h + 30min);
  EXPECT_EQ(night_end_time(&v), 2h + 30min);
  v.night_end = "none";
  EXPECT_EQ(night_end_time(&v), std::nullopt);
  v.night_end = "23:00";
  EXPECT_EQ(night_end_time(&v), 23h);
}

TEST(Varieties, AllSpecsVerifiedNeedsEveryMultiplier) {
  std::vector<Variety> none;
  EXPECT_FALSE(all_specs_verified(&none));
  Variety a, b;
  a.multiplier = 10;
  std::vector<Variety> one_missing = {a, b};
  EXPECT_FALSE(all_specs_verified(&one_missing));
  std::vector<Variety> all_known = {a};
  EXPECT_TRUE(all_specs_verified(&all_known));
  EXPECT_FALSE(all_specs_verified());  // the shipped table has no multipliers yet
}

TEST(Varieties, TradingHours) {
  struct Case {
    const char* symbol;
    SysTime at;
    bool open;
  };
  // 16 Friday, 17 Saturday, 18 Sunday, 19 Monday.
  const Case cases[] = {
      {"CF:IF2509", cn(16, 21, 30), false},  // financial: no night session
      {"CF:IF0", cn(16, 10, 0), true},
      {"CF:XX0", cn(16, 10, 0), true},   // unknown variety: commodity day sessions
      {"CF:XX0", cn(17, 1, 0), true},    // default night end 02:30, after a trading Friday
      {"CF:XX0", cn(17, 3, 0), false},
      {"CF:RB0", cn(16, 22, 59), true},  // night ends 23:00
      {"CF:RB0", cn(16, 23, 0), false},
      {"CF:RB0", cn(17, 0, 30), false},
      {"CF:CU0", cn(17, 0, 59), true},   // night ends 01:00: Saturday after a trading Friday
      {"CF:CU0", cn(19, 0, 59), false},  // Monday after a Sunday
      {"CF:CU0", cn(17, 21, 30), false}, // Saturday evening
      {"CF:JD0", cn(16, 21, 30), false}, // no night session
      {"CF:RB0", cn(16, 10, 15), false}, // the commodity breaks
      {"CF:RB0", cn(16, 10, 29), false},
      {"CF:RB0", cn(16, 10, 30), true},
      {"CF:RB0", cn(16, 11, 30), false},
      {"CF:RB0", cn(16, 13, 29), false},
      {"CF:RB0", cn(16, 13, 30), true},
      {"CF:T0", cn(16, 15, 10), true},   // treasuries close at 15:15
      {"CF:IF0", cn(16, 15, 10), false},
      {"CF:IF0", cn(16, 12, 0), false},
      {"CF:RB0", cn(17, 10, 0), false},  // Saturday day session
  };
  for (const auto& c : cases) EXPECT_EQ(is_open(c.symbol, c.at), c.open) << c.symbol << " " << iso_utc(c.at);
}

}  // namespace
}  // namespace qx::derivatives
