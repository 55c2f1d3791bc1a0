// The option arithmetic that needs no runtime: contract codes, chain rows,
// at-the-money and 30-day IV, the default expiry, historical volatility, IV
// Rank, unusual activity and the wheel summary, as tables of cases.
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/errors.h"
#include "core/base/time.h"
#include "data/store/calendar.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/options_vol.h"
#include "services/derivatives/wheel.h"

namespace qx::options {
namespace {

// The result is dereferenced unchecked, so pass only literals that parse as real dates. The plain
// day number lets the tests write offsets such as today + 30.
std::int32_t day(const char* iso) { return *parse_iso_date(iso); }

// Each code is parsed against the underlying it is supposed to belong to, and a mismatch is a
// refusal rather than a guess. Strikes are written in thousandths: 00022500 gives 22.5 and 02850
// gives 2.85.
TEST(OptionCodes, OccAndSseCodes) {
  struct Case {
    const char* code;
    const char* underlying;
    bool sse;
    const char* cp;  // nullptr: refused
    double strike;
    const char* expiry;
  };
  // The calendar is shared by the whole process. Clearing it makes the Shanghai expiries plain
  // fourth Wednesdays, so 2610 gives 2026-10-28 whatever another test installed.
  set_calendar(nullptr);
  // The two BRK rows show that a dot in the root or in the underlying does not prevent a match.
  // The refused OCC rows each break one thing: a digit after the root, another root, November
  // 31st, a type other than C or P, lower case, and a strike of seven digits. The refused Shanghai
  // rows have an A in place of M, another fund's code, and month 13.
  const Case cases[] = {
      {"AAPL261120C00230000", "US:AAPL", false, "C", 230, "2026-11-20"},
      {"AAPL261120P00022500", "US:AAPL", false, "P", 22.5, "2026-11-20"},
      {"BRKB261218P00450000", "US:BRK.B", false, "P", 450, "2026-12-18"},
      {"BRK.B261218P00450000", "US:BRKB", false, "P", 450, "2026-12-18"},
      {"SPX261120C05000000", "USI:SPX", false, "C", 5000, "2026-11-20"},
      {"AAPL1261120C00230000", "US:AAPL", false, nullptr, 0, ""},  // adjusted root after a split
      {"MSFT261120C00230000", "US:AAPL", false, nullptr, 0, ""},
      {"AAPL261131C00230000", "US:AAPL", false, nullptr, 0, ""},  // no such day
      {"AAPL261120X00230000", "US:AAPL", false, nullptr, 0, ""},
      {"aapl261120C00230000", "US:AAPL", false, nullptr, 0, ""},
      {"AAPL261120C0023000", "US:AAPL", false, nullptr, 0, ""},
      {"510050C2610M02850", "SH:510050", true, "C", 2.85, "2026-10-28"},
      {"510050P2610M02850", "SH:510050", true, "P", 2.85, "2026-10-28"},
      {"510050C2610A02850", "SH:510050", true, nullptr, 0, ""},  // adjusted after a dividend
      {"510300C2610M04000", "SH:510050", true, nullptr, 0, ""},
      {"510050C2613M02850", "SH:510050", true, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    auto p = c.sse ? parse_sse(c.code, c.underlying) : parse_occ(c.code, c.underlying);
    // A refused code has no fields to compare, so the loop moves on before anything is
    // dereferenced.
    if (!c.cp) {
      EXPECT_FALSE(p) << c.code;
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference p. A failure here ends the
    // whole test, so later cases are not tried.
    ASSERT_TRUE(p) << c.code;
    EXPECT_EQ(p->cp, c.cp) << c.code;
    EXPECT_DOUBLE_EQ(p->strike, c.strike) << c.code;
    EXPECT_EQ(iso_date(p->expiry), c.expiry) << c.code;
  }
}

// A calendar is built by hand with two closures, the first eight days of October and November
// 25th, and expiries are read both directly and through the code parser.
TEST(OptionCodes, FourthWednesdayMovesPastMainlandHolidays) {
  auto cal = std::make_shared<TradingCalendar>();
  std::vector<std::int32_t> days;
  for (std::int32_t d = day("2026-09-01"); d <= day("2026-12-31"); ++d) {
    // Day 0 is Thursday 1970-01-01 and gives 3, so Monday is 0 and Friday is 4. The second modulo
    // keeps the result in 0 to 6 for negative day numbers too.
    const int wd = ((d + 3) % 7 + 7) % 7;
    if (wd < 5 && !(d >= day("2026-10-01") && d <= day("2026-10-08")) && d != day("2026-11-25")) days.push_back(d);
  }
  cal->set_dates({{"cn", days}});
  set_calendar(cal);
  // October 7th is a closed Wednesday but still counts as the first one: 7, 14, 21, 28. Counting
  // only open Wednesdays would land on November 4th.
  EXPECT_EQ(iso_date(fourth_wednesday(2026, 10)), "2026-10-28");
  EXPECT_EQ(iso_date(fourth_wednesday(2026, 11)), "2026-11-26");  // the 25th is a holiday
  EXPECT_EQ(iso_date(fourth_wednesday(2026, 9)), "2026-09-23");
  // The parser must use the same installed calendar, otherwise this code would expire on the
  // closed 25th.
  EXPECT_EQ(iso_date(parse_sse("510050P2611M03000", "SH:510050")->expiry), "2026-11-26");
  // Uninstalls the calendar so that tests running later in this process do not inherit its
  // closures.
  set_calendar(nullptr);
}

// Builds one source quote for build_rows. Fields left as nullopt stand for values the source did
// not send, which is different from a quoted 0.0.
RawOption raw(const char* cp, double k, std::int32_t expiry, std::optional<double> bid, std::optional<double> ask,
              std::optional<double> last, std::optional<double> iv, std::optional<double> delta = std::nullopt) {
  RawOption o;
  // The name is the type plus the whole part of the strike, such as P105, and the order checks
  // rely on it. Strikes 22 and 22.5 would get the same name.
  o.contract = std::string(cp) + std::to_string(int(k));
  o.cp = cp;
  o.strike = k;
  o.expiry = expiry;
  o.bid = bid;
  o.ask = ask;
  o.last = last;
  o.iv = iv;
  o.delta = delta;
  // Giving a delta fills the other greeks as well, so the row looks like one whose source sent a
  // full set. The test is for presence, so a delta of 0 would count.
  if (delta) o.gamma = o.theta = o.vega = 0.01;
  return o;
}

// One mixed batch goes through build_rows, and the surviving rows are then checked by position.
// Changing an input's expiry, type or strike can therefore shift the indexes used below.
TEST(ChainRows, QuotesMoneynessGreeksAndOrder) {
  const std::int32_t today = day("2026-10-19");
  std::vector<RawOption> in = {
      raw("P", 95, today + 30, 1.0, 1.2, std::nullopt, 0.25),        // model greeks
      raw("C", 95, today + 30, 7.0, 7.4, 7.2, 0.25, 0.8),            // source greeks kept
      raw("C", 90, today + 30, 0.0, 0.0, std::nullopt, 0.3),         // no quote at all: dropped
      raw("C", 80, today + 30, std::nullopt, std::nullopt, 20.5, 0.3),  // last only: kept without mid
      raw("P", 100, today - 1, 1.0, 1.1, 1.0, 0.2),                   // expired: dropped
      raw("P", 105, today, 5.0, 5.4, 5.2, 0.2),                      // dte 0: no model greeks
      raw("P", 100, today + 10, 1.2, std::nullopt, std::nullopt, std::nullopt),  // bid only: no mid
  };
  auto rows = build_rows(in, "us", 100.0, today, 0.04);
  // Seven go in and two are dropped, the call at 90 without a quote and the put that expired
  // yesterday. The size is asserted because the indexes below would otherwise run past the end.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].contract, "P105");  // by expiry, then C before P, then strike
  EXPECT_EQ(rows[1].contract, "P100");
  EXPECT_EQ(rows[2].contract, "C80");
  EXPECT_EQ(rows[3].contract, "C95");
  EXPECT_EQ(rows[4].contract, "P95");
  EXPECT_FALSE(rows[0].delta);
  // The label says computed even though the row has no delta, so it does not prove that greeks are
  // present.
  EXPECT_EQ(rows[0].greeks_source, "computed");
  // A put is in the money when its strike is above the price, here 105 against 100. The call at 80
  // further down is the opposite case.
  EXPECT_TRUE(rows[0].itm);
  // With a bid of 1.2 and no ask, the bid is not used as a mid, and the spread, which needs a mid,
  // is absent too.
  EXPECT_FALSE(rows[1].mid);
  EXPECT_FALSE(rows[1].spread_pct);
  EXPECT_FALSE(rows[2].mid);
  EXPECT_TRUE(rows[2].itm);
  EXPECT_EQ(rows[3].greeks_source, "source");
  EXPECT_DOUBLE_EQ(*rows[3].delta, 0.8);
  EXPECT_DOUBLE_EQ(*rows[4].mid, 1.1);
  // The spread is relative to the mid: (1.2 - 1.0) / 1.1 * 100, about 18.18 percent.
  EXPECT_NEAR(*rows[4].spread_pct, 0.2 / 1.1 * 100, 1e-12);
  EXPECT_NEAR(*rows[4].delta, -0.21261914062226236608, 1e-12);  // the greeks table's case
  EXPECT_EQ(rows[4].greeks_source, "computed");
  EXPECT_FALSE(rows[4].itm);
  EXPECT_EQ(rows[4].multiplier, 100);
  // The contract size follows the market argument, not the quotes: the same input gives 100 for us
  // and 10000 for cn.
  EXPECT_EQ(build_rows(in, "cn", 100.0, today, 0.04)[0].multiplier, 10000);
  // Without the underlying price: no moneyness and no model greeks.
  auto bare = build_rows(in, "us", std::nullopt, today, 0.04);
  EXPECT_FALSE(bare[4].itm);
  EXPECT_FALSE(bare[4].delta);
  EXPECT_EQ(bare[4].greeks_source, "computed");
}

// The expiry is simply the dte used as a day number, so rows with equal dte share an expiry and an
// expected expiry can be written as that number.
OptionRow row(const char* cp, double k, std::int64_t dte, std::optional<double> iv,
              std::optional<double> delta = std::nullopt) {
  OptionRow r;
  r.cp = cp;
  r.strike = k;
  r.dte = dte;
  r.expiry = IsoDate{std::int32_t(dte)};
  r.iv = iv;
  r.delta = delta;
  return r;
}

TEST(Iv30, TotalVarianceAndItsEdges) {
  struct Case {
    const char* name;
    std::vector<OptionRow> rows;
    std::optional<double> s;
    // An empty value means iv30 must give no answer, which is not the same as zero.
    std::optional<double> want;
  };
  // The first case interpolates variance times days: 0.30² * 20 = 1.8 and 0.25² * 45 = 2.8125, so
  // day 30 lies 10/25 of the way at 2.205, and sqrt(2.205 / 30) is 0.27111. With expiries on one
  // side only, the nearest is taken as it is. In the delta case the call at 0.47 wins although the
  // put's 0.5 is closer in size, because puts are used only when no call has a delta.
  const Case cases[] = {
      {"20 and 45 days", {row("C", 100, 20, 0.30), row("P", 100, 20, 0.30), row("C", 100, 45, 0.25)}, 100.0,
       0.27111},
      {"only beyond 30", {row("C", 100, 45, 0.25), row("C", 100, 60, 0.2)}, 100.0, 0.25},
      {"only before 30", {row("C", 100, 10, 0.4), row("C", 100, 20, 0.35)}, 100.0, 0.35},
      {"a point at 30", {row("C", 100, 20, 0.3), row("C", 100, 30, 0.28), row("C", 100, 45, 0.25)}, 100.0, 0.28},
      {"nearest strike, call and put averaged",
       {row("C", 95, 30, 0.5), row("C", 100, 30, 0.30), row("P", 100, 30, 0.20)}, 99.0, 0.25},
      {"no underlying price: delta nearest 0.5 among calls",
       {row("C", 95, 30, 0.31, 0.62), row("C", 100, 30, 0.29, 0.47), row("P", 95, 30, 0.4, -0.5)}, std::nullopt,
       0.29},
      {"no price, no calls with delta: all rows", {row("P", 95, 30, 0.33, -0.52), row("P", 90, 30, 0.4, -0.3)},
       std::nullopt, 0.33},
      {"no price, no delta", {row("C", 95, 30, 0.31)}, std::nullopt, std::nullopt},
      {"zero IVs only", {row("C", 100, 30, 0.0)}, 100.0, std::nullopt},
      {"dte 0 ignored", {row("C", 100, 0, 0.9), row("C", 100, 40, 0.2)}, 100.0, 0.2},
  };
  for (const auto& c : cases) {
    auto got = iv30(c.rows, c.s);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    // The first expected value is rounded to five decimals and needs the wider tolerance. The
    // others are exact inputs or simple averages.
    EXPECT_NEAR(*got, *c.want, std::string_view(c.name) == "20 and 45 days" ? 5e-6 : 1e-12) << c.name;
  }
  // Linear in volatility the first case would give 0.28.
  EXPECT_GT(std::abs(*iv30(cases[0].rows, 100.0) - 0.28), 0.008);
}

TEST(DefaultExpiry, NearestThirtyDaysFirstOnTies) {
  // Both expiries are 7 days away from 30, and the earlier one wins.
  EXPECT_EQ(default_expiry(std::vector<OptionRow>{row("C", 1, 23, 0.2), row("C", 1, 37, 0.2)}), 23);
  // Day 0 is 30 away and day 90 is 60 away, yet 90 is chosen, because an expiry on the day itself
  // is not a candidate. With nothing else left there is no default.
  EXPECT_EQ(default_expiry(std::vector<OptionRow>{row("C", 1, 0, 0.2), row("C", 1, 90, 0.2)}), 90);
  EXPECT_FALSE(default_expiry(std::vector<OptionRow>{row("C", 1, 0, 0.2)}));
}

TEST(Volatility, HistoricalVolatility) {
  std::vector<double> c21;
  // The log price climbs 0.01 a step, and odd positions are lifted by a further 0.02. That gives
  // returns of known size, so the expected deviation can be worked out by hand.
  for (int i = 0; i < 21; ++i) c21.push_back(100 * std::exp(0.01 * i + (i % 2 ? 0.02 : 0)));
  auto v = hv(c21, 20);
  ASSERT_TRUE(v);
  // Returns alternate 0.03 and -0.01: mean 0.01, sample sd sqrt(20 * 0.0004 / 19).
  EXPECT_NEAR(*v, std::sqrt(20 * 0.0004 / 19) * std::sqrt(252.0), 1e-12);
  // Twenty returns need 21 closes. With 20 closes there are only 19 returns, and the answer is
  // empty rather than taken from a shorter window.
  EXPECT_FALSE(hv(std::vector<double>(c21.begin(), c21.end() - 1), 20));
  auto with_zero = c21;
  // A zero close has no usable logarithm. Once it is removed, the neighbours on either side form
  // one ordinary return and the result is unchanged.
  with_zero.insert(with_zero.begin() + 5, 0.0);
  EXPECT_NEAR(*hv(with_zero, 20), *v, 1e-12);  // the zero close is skipped before counting
}

TEST(Volatility, IvRankWindowAndNotes) {
  // Makes one entry per consecutive day from 2026-01-01. The values are optional, so a callback
  // may return either a number or an optional.
  auto hist = [](std::size_t n, auto value) {
    std::vector<std::pair<std::int32_t, std::optional<double>>> h;
    for (std::size_t i = 0; i < n; ++i) h.emplace_back(day("2026-01-01") + std::int32_t(i), value(i));
    return h;
  };
  auto h59 = hist(59, [](std::size_t i) { return 0.2 + 0.001 * double(i); });
  // At 59 entries both the rank and its reason matter: the note gives the first date in the
  // history, so changing the start date in hist changes the expected text.
  auto r = iv_rank(h59, 0.25);
  EXPECT_FALSE(r.ivr);
  EXPECT_EQ(*r.note, "IV 历史不足 60 天（从 2026-01-01 开始积累），IV Rank 暂不可用");
  auto h60 = hist(60, [](std::size_t i) { return 0.2 + 0.001 * double(i); });
  r = iv_rank(h60, 0.259);  // the single highest
  EXPECT_DOUBLE_EQ(*r.ivr, 100);
  // The percentile counts days strictly below the current value. The highest day equals it and is
  // left out, hence 59 of 60, while the rank reaches 100.
  EXPECT_DOUBLE_EQ(*r.ivp, 59.0 / 60 * 100);
  EXPECT_EQ(*r.note, "基于 60 天的历史计算");
  // The latest 252 entries are positions 48 to 299, with values from 0.148 to 0.399. The 0.9
  // values sit just before that window; if they counted, the rank would drop from about 60.6 to
  // about 20.2.
  auto h300 = hist(300, [](std::size_t i) { return i < 48 ? std::optional<double>(0.9) : 0.1 + 0.001 * double(i); });
  r = iv_rank(h300, 0.3);
  EXPECT_FALSE(r.note);  // only the latest 252 count: the early 0.9 values are out
  EXPECT_NEAR(*r.ivr, (0.3 - 0.148) / (0.399 - 0.148) * 100, 1e-9);
  auto flat = hist(80, [](std::size_t) { return 0.2; });
  // Highest and lowest are equal, so the rank would divide by zero and is left empty. The
  // percentile is still defined, and is 0 because no day lies strictly below.
  r = iv_rank(flat, 0.2);
  EXPECT_FALSE(r.ivr);
  EXPECT_DOUBLE_EQ(*r.ivp, 0);
  EXPECT_EQ(*iv_rank({}, 0.2).note, "还没有 IV 历史");
  EXPECT_FALSE(iv_rank(flat, std::nullopt).ivp);
}

TEST(Activity, UnusualContractsAndRatios) {
  // Volume 600 over open interest 250 is a ratio of 2.4, and the premium is 600 * 2 * 100 =
  // 120000. The refused cases below miss one condition at a time: 600 / 301 is under 2, and a
  // price of 1.6 gives only 96000.
  EXPECT_TRUE(is_unusual(600, 250, 2));
  EXPECT_FALSE(is_unusual(900, std::nullopt, 5));
  // Without a usable open interest, volume alone has to qualify: 1000 passes, while 900 above
  // fails despite its larger premium.
  EXPECT_TRUE(is_unusual(1000, 0, 1));
  EXPECT_FALSE(is_unusual(499, std::nullopt, 100));
  EXPECT_FALSE(is_unusual(600, 301, 2));
  EXPECT_FALSE(is_unusual(600, 250, std::nullopt));
  EXPECT_FALSE(is_unusual(600, 250, 1.6));
  std::vector<OptionRow> rows;
  // Names and strikes come from the position at insertion, so the rows are K0 to K3 in the order
  // they are added.
  auto add = [&](const char* cp, double vol, std::optional<double> oi, double mid, std::int64_t dte) {
    OptionRow r = row(cp, 100 + double(rows.size()), dte, 0.3);
    r.contract = "K" + std::to_string(rows.size());
    r.volume = vol;
    r.oi = oi;
    r.mid = mid;
    rows.push_back(r);
  };
  add("P", 600, 250, 2, 30);   // premium 1200 x 100
  add("C", 2000, 0, 3, 30);    // 6000 x 100, no ratio (oi 0)
  add("C", 5000, 10, 9, 61);   // beyond 60 days
  add("P", 800, 100, 2, 10);   // 1600 x 100
  Activity a = analyze(rows);
  // K2 has the largest premium but expires in 61 days and is left out. The rest are ordered by
  // premium: K1 with 600000, K3 with 160000, K0 with 120000.
  ASSERT_EQ(a.unusual_options.size(), 3u);
  EXPECT_EQ(a.unusual_options[0].contract, "K1");
  EXPECT_FALSE(a.unusual_options[0].vol_oi_ratio);
  EXPECT_EQ(a.unusual_options[1].contract, "K3");
  EXPECT_DOUBLE_EQ(*a.unusual_options[1].vol_oi_ratio, 8);
  // The ratios use all rows, including K2: puts hold 250 + 100 and calls 0 + 10. Limiting them to
  // the unusual contracts would leave no call open interest to divide by.
  EXPECT_DOUBLE_EQ(*a.put_call_oi_ratio, 350.0 / 10);
  EXPECT_DOUBLE_EQ(*a.put_call_volume_ratio, 1400.0 / 7000);
  // With puts only, the call totals are zero and both ratios are empty instead of infinite.
  std::vector<OptionRow> puts = {rows[0]};
  EXPECT_FALSE(analyze(puts).put_call_oi_ratio);
  EXPECT_FALSE(analyze(puts).put_call_volume_ratio);
}

// Strike is optional because stock, dividend and fee legs have none. The id matters as well as the
// date, since it decides the order within a day.
schemas::WheelLeg leg(std::int64_t id, const char* type, const char* date, std::optional<double> strike, double qty,
                      double price, double fees = 0) {
  schemas::WheelLeg l;
  l.id = id;
  l.type = type;
  l.date = IsoDate{day(date)};
  l.strike = strike;
  l.qty = qty;
  l.price = price;
  l.fees = fees;
  return l;
}

TEST(WheelSummary, TheUsCycleAndItsEdges) {
  const std::int32_t start = day("2026-09-01"), close = day("2026-10-01");
  std::vector<schemas::WheelLeg> legs = {leg(1, "sell_put", "2026-09-01", 100, 1, 2.0),
                                         leg(2, "put_assigned", "2026-09-18", 100, 1, 0),
                                         leg(3, "sell_call", "2026-09-19", 105, 1, 1.5)};
  auto mid = summarize(legs, 100, start, std::nullopt, day("2026-09-20"));
  // Both premiums lower the cost of the assigned shares: 100 - 2.0 - 1.5 = 96.5 a share.
  EXPECT_DOUBLE_EQ(*mid.stock_cost_basis, 96.5);
  EXPECT_DOUBLE_EQ(mid.shares_held, 100);
  legs.push_back(leg(4, "call_assigned", "2026-10-01", 105, 1, 0));
  auto s = summarize(legs, 100, start, close, day("2026-12-01"));
  EXPECT_DOUBLE_EQ(s.premium_collected, 350);
  // Premiums of 350 plus (105 - 100) * 100 from the shares being called away. The cost basis is
  // empty afterwards because no shares are left.
  EXPECT_DOUBLE_EQ(s.realized_pnl, 850);
  EXPECT_DOUBLE_EQ(s.shares_held, 0);
  EXPECT_FALSE(s.stock_cost_basis);
  EXPECT_DOUBLE_EQ(s.capital_peak, 10000);
  // Days run from the start to the close, so the later today argument has no effect on a closed
  // cycle. The yearly figure is 850 / 10000 * 365 / 30, or 103.42 percent.
  EXPECT_EQ(s.days, 30);
  EXPECT_NEAR(*s.annualized_pct, 103.42, 0.005);

  // Fees leave the stock cost alone and come off the P&L once.
  auto fee = summarize({leg(1, "buy_stock", "2026-09-01", std::nullopt, 100, 10, 5),
                        leg(2, "sell_stock", "2026-09-02", std::nullopt, 100, 11, 5)},
                       100, start, std::nullopt, start);
  // The price gain is 100 and each of the two legs costs 5.
  EXPECT_DOUBLE_EQ(fee.realized_pnl, 90);
  // The count is at least 1, which keeps the yearly rate from dividing by zero.
  EXPECT_EQ(fee.days, 1);  // a cycle started today
  // Same-date legs replay in id order: selling before buying fails.
  try {
    summarize({leg(2, "buy_stock", "2026-09-01", std::nullopt, 100, 10), leg(1, "sell_stock", "2026-09-01",
                                                                              std::nullopt, 100, 11)},
              100, start, std::nullopt, start);
    // Reached only when the refusal did not happen, since summarize is expected to throw before
    // this line.
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "减少的股数超过当前持股");
    EXPECT_EQ(e.detail_value()["leg_type"], "sell_stock");
    // The detail carries the shares held before the refused leg, which is zero because the
    // purchase has the higher id.
    EXPECT_EQ(e.detail_value()["shares"], 0.0);
  }
  auto div = summarize({leg(1, "buy_stock", "2026-09-01", std::nullopt, 200, 3), leg(2, "dividend", "2026-09-05",
                                                                                    std::nullopt, 200, 0.1),
                        leg(3, "fee", "2026-09-06", std::nullopt, 0, 0, 2)},
                       10000, start, std::nullopt, start + 9);
  // The dividend brings 200 * 0.1 = 20 and the separate fee leg takes 2. The shares are still
  // held, so their value adds nothing to realized profit.
  EXPECT_DOUBLE_EQ(div.realized_pnl, 18);
  // Stock legs count shares, so the contract size of 10000 does not apply to them: 200 * 3 = 600.
  EXPECT_DOUBLE_EQ(div.capital_peak, 600);
  EXPECT_EQ(multiplier_of("SH:510300"), 10000);
  EXPECT_EQ(multiplier_of("USI:SPX"), 100);
}

}  // namespace
}  // namespace qx::options
