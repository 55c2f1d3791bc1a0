// The packed-history decoder: the recorded trading calendar, histories packed
// by the test encoder, and the failures of broken texts.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/time.h"
#include "data/providers/sina_klc.h"
#include "data/router/capability.h"
#include "sina_klc_encoder.h"

namespace qx::sina {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QX_PROVIDER_FIXTURES) / "sina" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::int32_t day(std::string_view iso) { return *parse_iso_date(iso); }

KlcBar bar(std::string_view date, double o, double h, double l, double c, double v, double a) {
  return {day(date), o, h, l, c, v, a};
}

TEST(SinaKlc, RecordedCalendarDecodesToTheTradingDays) {
  const std::string body = fixture("klc_td_sh.txt");
  auto dates = decode_klc_dates("sina.test", klc_payload("sina.test", body));
  ASSERT_FALSE(dates.empty());
  EXPECT_EQ(dates.front(), day("1990-12-19"));  // the first day of the Shanghai market
  EXPECT_EQ(dates.back(), day("2026-12-31"));
  EXPECT_EQ(dates.size(), 8796u);
  EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end()));
  EXPECT_EQ(std::adjacent_find(dates.begin(), dates.end()), dates.end());
  auto has = [&](std::string_view d) { return std::binary_search(dates.begin(), dates.end(), day(d)); };
  EXPECT_FALSE(has("2026-10-01"));  // national holiday
  EXPECT_TRUE(has("2026-10-08"));
  EXPECT_TRUE(has("2026-10-16"));
  EXPECT_FALSE(has("1992-05-04"));  // a trading day the site's list lacks
  for (auto d : dates) {
    int weekday = static_cast<int>((d % 7 + 11) % 7);  // 1970-01-01 was a Thursday (4)
    ASSERT_TRUE(weekday >= 1 && weekday <= 5) << iso_date(d);
  }
}

TEST(SinaKlc, PackedHistoriesDecodeToTheirBars) {
  struct Case {
    std::string name;
    std::vector<KlcBar> bars;
  } cases[] = {
      {"three days in a row",
       {bar("2026-10-14", 1680, 1695, 1675, 1690, 2100000, 3540000000),
        bar("2026-10-15", 1690, 1700, 1685, 1695.5, 2200000, 3720000000),
        bar("2026-10-16", 1695.5, 1702.3, 1688, 1701.2, 2349000, 3980000000)}},
      {"holidays, a suspension and a first listing",
       {bar("1991-04-03", 49, 49, 49, 49, 100, 4900), bar("1991-04-04", 48.5, 49, 48.5, 48.85, 300, 14600),
        bar("1991-04-08", 48.6, 48.6, 48.6, 48.6, 0, 0), bar("2026-09-30", 11.2, 11.4, 11.1, 11.3, 80000000, 900000000),
        bar("2026-10-08", 11.3, 11.9, 11.25, 11.8, 120000000, 1400000000)}},
      {"wide moves in every field",
       {bar("2000-01-04", 0.01, 0.02, 0.01, 0.02, 1, 1), bar("2000-01-05", 3000, 3100.55, 2950.01, 2999.99, 5e10, 1.5e14),
        bar("2000-01-06", 2999.99, 2999.99, 12.34, 13.5, 17, 230)}},
  };
  enum Form { kAverageAmounts, kRunningAmounts, kOlderFormat };
  for (const auto& c : cases) {
    for (Form form : {kAverageAmounts, kRunningAmounts, kOlderFormat}) {
      SCOPED_TRACE(c.name + " in form " + std::to_string(form));
      auto got = decode_klc_daily("sina.test", form == kOlderFormat
                                                   ? testing::encode_klc_plain_daily(c.bars)
                                                   : testing::encode_klc_daily(c.bars, form == kAverageAmounts));
      ASSERT_EQ(got.size(), c.bars.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(iso_date(got[i].date), iso_date(c.bars[i].date));
        EXPECT_DOUBLE_EQ(got[i].open, c.bars[i].open);
        EXPECT_DOUBLE_EQ(got[i].high, c.bars[i].high);
        EXPECT_DOUBLE_EQ(got[i].low, c.bars[i].low);
        EXPECT_DOUBLE_EQ(got[i].close, c.bars[i].close);
        EXPECT_EQ(got[i].volume, c.bars[i].volume);
        if (form == kOlderFormat) EXPECT_TRUE(std::isnan(got[i].amount));
        else EXPECT_EQ(got[i].amount, c.bars[i].amount);
      }
    }
  }
}

TEST(SinaKlc, DailyFixturesCoverTheWholeHistory) {
  // The recorded-shape daily file of a stock listed in 1991 holds every
  // trading day from its listing to the fixture's last session.
  auto bars = decode_klc_daily("sina.test", klc_payload("sina.test", fixture("klc_kl_sz000001.js")));
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(iso_date(bars.front().date), "1991-04-03");
  EXPECT_EQ(iso_date(bars.back().date), "2026-10-16");
  EXPECT_GT(bars.size(), 8000u);
}

TEST(SinaKlc, BrokenTextsFailNamingTheSourceAndWhatIsWrong) {
  const std::string calendar(klc_payload("sina.test", fixture("klc_td_sh.txt")));
  const std::string daily = testing::encode_klc_daily({bar("2026-10-14", 10, 11, 9, 10.5, 1000, 10500),
                                                       bar("2026-10-15", 10.5, 11, 10, 10.8, 900, 9700)});
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string expect;
  } cases[] = {
      {"an HTML page", [] { klc_payload("sina.test", "<html><body>403</body></html>"); }, "body is not a script"},
      {"an empty calendar",
       [] { decode_klc_dates("sina.test", klc_payload("sina.test", "var datelist=\"\";")); }, "encoded text is empty"},
      {"JSON instead of text", [] { klc_payload("sina.test", "var x=[\"2026-10-16\"];"); }, "quoted text"},
      {"a character outside the alphabet", [] { decode_klc_dates("sina.test", "LC/A!AA"); }, "alphabet"},
      {"a daily file read as the calendar", [&] { decode_klc_dates("sina.test", daily); }, "format 3466"},
      {"the calendar read as a daily file", [&] { decode_klc_daily("sina.test", calendar); }, "format 139"},
      {"zeros", [] { decode_klc_daily("sina.test", "AAAAAAAA"); }, "format 0"},
      {"a header alone", [] { decode_klc_daily("sina.test", "K2/"); }, "closing record"},
      {"a daily file cut short", [&] { decode_klc_daily("sina.test", daily.substr(0, daily.size() - 3)); }, "sina.test"},
      {"the calendar cut short",
       [&] { decode_klc_dates("sina.test", calendar.substr(0, calendar.size() / 2)); }, "cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.kind(), "ParseError");
      EXPECT_NE(std::string(e.what()).find("sina.test: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qx::sina
