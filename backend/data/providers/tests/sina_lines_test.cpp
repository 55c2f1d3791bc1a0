// The quote-line layouts (mainland, Hong Kong, US), fill_from_shares, and the
// quote-line transport against the fake upstream: batching, Referer, pacing,
// GBK decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "data/endpoints.h"
#include "data/http.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/text.h"
#include "data/providers/sina.h"
#include "data/providers/sina_hq.h"
#include "data/providers/spot_fill.h"
#include "data/router/provider_context.h"
#include "fake_upstream.h"

namespace qx::sina {
namespace {

// 2026-10-16 10:00 UTC
SysTime fixed_now() { return from_micros(1792144800LL * 1'000'000); }

std::string join(const std::vector<std::string>& f) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
  return s;
}

// A mainland line: name, open, prev, price, high, low, volume, amount, date,
// time and status, padded to the service's 33 fields (or cut to `fields`).
std::string cn_line(std::string code, std::string price, std::string prev, std::string volume,
                    std::string status = "00", std::size_t fields = 33) {
  std::vector<std::string> f(34, "0");
  f[0] = "名称";
  f[1] = "10.10";
  f[2] = prev;
  f[3] = price;
  f[4] = "10.90";
  f[5] = "10.00";
  f[8] = volume;
  f[9] = "123456.5";
  f[30] = "2026-10-16";
  f[31] = "15:00:00";
  f[32] = status;
  f.resize(fields);
  return "var hq_str_" + code + "=\"" + join(f) + "\";";
}

std::string hk_line(std::string code, std::string price, std::string volume) {
  std::vector<std::string> f(19, "0");
  f[0] = "EN";
  f[1] = "名";
  f[2] = "100";
  f[3] = "98.5";
  f[4] = "101";
  f[5] = "97";
  f[6] = price;
  f[11] = "5000";
  f[12] = volume;
  f[13] = "12.5";
  f[17] = "2026/10/16";
  f[18] = "16:08";
  return "var hq_str_rt_hk" + code + "=\"" + join(f) + "\";";
}

std::string us_line(std::string code, std::string price, std::string prev, std::string when = "2026-10-17 04:00:00") {
  std::vector<std::string> f(27, "0");
  f[0] = "名";
  f[1] = price;
  f[2] = "1.5";
  f[3] = when;
  f[4] = "3.1";
  f[5] = "100";
  f[10] = "1000";
  f[12] = "5e9";
  f[14] = "-3";
  f[26] = prev;
  return "var hq_str_gb_" + code + "=\"" + join(f) + "\";";
}

std::optional<std::size_t> row_of(const Table& t, std::string_view symbol) {
  const auto& s = t.col("symbol");
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s.text(i) == symbol) return i;
  return std::nullopt;
}

double num(const Table& t, std::size_t row, std::string_view col) { return t.col(col).number(row); }
bool flag(const Table& t, std::size_t row) { return t.col("suspended").integer(row).value_or(-1) == 1; }

TEST(SinaLines, MainlandRules) {
  std::string text = "var hq_str_sh600000=\"\";\n" +           // unknown code: skipped
                     cn_line("sh600001", "10.5", "10.0", "1000", "00", 31) + "\n" +  // 31 fields: skipped
                     cn_line("sh600002", "0", "10.5", "0") + "\n" +     // no trade today
                     cn_line("sh600003", "10.2", "10.0", "0", "03") + "\n" +  // halted by status
                     cn_line("sh600004", "10.2", "10.0", "0", "00") + "\n" +  // no volume yet, trading
                     cn_line("sh000001", "3300", "3290", "5000") + "\n" +     // index: hands
                     cn_line("sz000001", "11", "10", "5000") + "\n" +         // stock: shares
                     cn_line("sz000002", "11", "0", "5000", "00", 32) + "\n" +  // 32 fields: status "00"
                     "garbage line\n";
  SkipReport report;
  Table t = parse_cn_lines(text, fixed_now(), report);
  EXPECT_EQ(t.rows(), 6u);
  EXPECT_EQ(report.skipped, 3u);
  EXPECT_FALSE(row_of(t, "SH:600000"));
  EXPECT_FALSE(row_of(t, "SH:600001"));

  auto r = *row_of(t, "SH:600002");
  EXPECT_EQ(num(t, r, "price"), 10.5);
  EXPECT_EQ(num(t, r, "change"), 0.0);
  EXPECT_EQ(num(t, r, "change_pct"), 0.0);
  EXPECT_TRUE(flag(t, r));

  EXPECT_TRUE(flag(t, *row_of(t, "SH:600003")));
  EXPECT_FALSE(flag(t, *row_of(t, "SH:600004")));
  EXPECT_EQ(num(t, *row_of(t, "SH:000001"), "volume"), 500000.0);
  EXPECT_EQ(num(t, *row_of(t, "SZ:000001"), "volume"), 5000.0);
  r = *row_of(t, "SZ:000001");
  EXPECT_DOUBLE_EQ(num(t, r, "change_pct"), 10.0);
  EXPECT_EQ(t.col("name").text(r), "名称");

  r = *row_of(t, "SZ:000002");  // previous close 0: no change figures
  EXPECT_TRUE(std::isnan(num(t, r, "change")));
  EXPECT_TRUE(std::isnan(num(t, r, "change_pct")));
  EXPECT_FALSE(flag(t, r));

  // 15:00 China time is 07:00 UTC; as-of is the latest ts.
  const std::int64_t close_utc = 1792134000LL * 1'000'000;
  EXPECT_EQ(t.col("ts").integer(r), close_utc);
  EXPECT_EQ(t.as_of_us, close_utc);
}

TEST(SinaLines, MainlandUnreadableTimeIsNowAndOpenZeroIsMissing) {
  auto line = cn_line("sh600519", "1700", "1690", "100");
  line.replace(line.find("2026-10-16"), 10, "2026-13-45");
  auto zero_open = cn_line("sh600520", "10", "9", "100");
  zero_open.replace(zero_open.find(",10.10,"), 7, ",0,");
  SkipReport report;
  Table t = parse_cn_lines(line + "\n" + zero_open, fixed_now(), report);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.col("ts").integer(0), to_micros(fixed_now()));
  EXPECT_TRUE(std::isnan(num(t, 1, "open")));
}

TEST(SinaLines, HongKongAndUsRules) {
  SkipReport hk_report;
  Table hk = parse_hk_lines(hk_line("HSI", "25000", "0") + "\n" + hk_line("00700", "480", "100") + "\n" +
                                hk_line("00005", "0", "0") + "\n" + "var hq_str_rt_hk00001=\"a,b,c\";",
                            fixed_now(), hk_report);
  EXPECT_EQ(hk.rows(), 3u);
  EXPECT_EQ(hk_report.skipped, 1u);
  auto r = *row_of(hk, "HKI:HSI");
  EXPECT_EQ(num(hk, r, "amount"), 5'000'000.0);
  r = *row_of(hk, "HK:00700");
  EXPECT_EQ(num(hk, r, "amount"), 5000.0);
  EXPECT_EQ(num(hk, r, "pe"), 12.5);
  // 16:08 Hong Kong time is 08:08 UTC.
  EXPECT_EQ(hk.col("ts").integer(r), 1792138080LL * 1'000'000);
  r = *row_of(hk, "HK:00005");
  EXPECT_EQ(num(hk, r, "price"), 98.5);
  EXPECT_TRUE(flag(hk, r));

  SkipReport us_report;
  Table us = parse_us_lines(us_line("brk$b", "450", "440") + "\n" + us_line("aapl", "0", "230") + "\n" +
                                us_line("msft", "400", "0") + "\n" + us_line("nvda", "120", "118", "soon"),
                            us_report);
  EXPECT_EQ(us.rows(), 2u);
  EXPECT_EQ(us_report.skipped, 2u);  // price 0, unreadable time
  r = *row_of(us, "US:BRK.B");
  EXPECT_DOUBLE_EQ(num(us, r, "change"), 10.0);
  EXPECT_DOUBLE_EQ(num(us, r, "change_pct"), (450.0 / 440.0 - 1) * 100.0);
  EXPECT_EQ(num(us, r, "total_mv"), 5e9);
  EXPECT_TRUE(std::isnan(num(us, r, "pe")));  // not above 0
  EXPECT_TRUE(std::isnan(num(us, r, "amount")));
  // 04:00 China time is 20:00 UTC the day before.
  EXPECT_EQ(us.col("ts").integer(r), 1792180800LL * 1'000'000);
  r = *row_of(us, "US:MSFT");  // previous close 0: fields 4 and 2
  EXPECT_EQ(num(us, r, "change"), 3.1);
  EXPECT_EQ(num(us, r, "change_pct"), 1.5);
}

TEST(SinaLines, RequestCodes) {
  EXPECT_EQ(hq_code("SH:600519"), "sh600519");
  EXPECT_EQ(hq_code("BJ:830799"), "bj830799");
  EXPECT_EQ(hq_code("HK:00700"), std::nullopt);
  EXPECT_EQ(hq_code("not a symbol"), std::nullopt);
  EXPECT_EQ(hk_hq_code("HK:00700"), "rt_hk00700");
  EXPECT_EQ(hk_hq_code("HKI:HSI"), "rt_hkHSI");
  EXPECT_EQ(hk_hq_code("US:AAPL"), std::nullopt);
  EXPECT_EQ(us_hq_code("US:BRK.B"), "gb_brk$b");
  EXPECT_EQ(us_hq_code("US:BF-B"), "gb_bf$b");
  EXPECT_EQ(us_hq_code("USI:SPX"), std::nullopt);
}

Table shares_of(const std::vector<std::tuple<std::string, double, double>>& rows) {
  Table t = empty_shares_table();
  for (const auto& [s, total, flt] : rows) {
    t.col("symbol").push_text(s);
    t.col("total_shares").push(total);
    t.col("float_shares").push(flt);
  }
  return t;
}

TEST(SinaLines, FillFromShares) {
  ProviderContext ctx;
  std::vector<std::string> asked;
  ProviderOps ops;
  ops.shares = [&](const std::vector<std::string>& s) {
    asked = s;
    return shares_of({{"SH:600519", 1000, 800}, {"SZ:000001", 500, 0}});
  };
  ctx.inject(ops);
  Table spot = data::empty_table(data::SPOT_COLUMNS);
  spot.add("pe", ColType::F64);  // extra columns are dropped
  auto add = [&](std::string s, double price, double volume, double mv) {
    spot.col("symbol").push_text(s);
    spot.col("price").push(price);
    spot.col("volume").push(volume);
    spot.col("total_mv").push(mv);
    spot.col("ts").push_int(1'000);
    for (auto& c : spot.columns())
      if (c.size() < spot.col("symbol").size()) c.push_null();
  };
  add("SH:600519", 10, 80, 12345);   // the source's market value is kept
  add("SZ:000001", 2, 50, NAN);      // float 0: turnover stays missing
  add("SH:600000", 3, 10, NAN);      // no share counts
  Table t = data::fill_from_shares(spot, ctx, fixed_now());
  EXPECT_EQ(t.column_names(), std::vector<std::string>(data::SPOT_COLUMNS.begin(), data::SPOT_COLUMNS.end()));
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(num(t, 0, "total_mv"), 12345.0);
  EXPECT_EQ(num(t, 0, "float_mv"), 8000.0);
  EXPECT_EQ(num(t, 0, "turnover_pct"), 10.0);
  EXPECT_EQ(num(t, 1, "total_mv"), 1000.0);
  EXPECT_TRUE(std::isnan(num(t, 1, "turnover_pct")));
  EXPECT_TRUE(std::isnan(num(t, 2, "total_mv")));
  EXPECT_EQ(t.as_of_us, 1'000);

  Table empty = data::fill_from_shares(data::empty_table(data::SPOT_COLUMNS), ctx, fixed_now());
  EXPECT_EQ(empty.as_of_us, to_micros(fixed_now()));
}

class SinaTransport : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  void SetUp() override { data::set_endpoint_override(fake.url()); }
  void TearDown() override { data::clear_endpoint_override(); }
};

TEST_F(SinaTransport, BatchesOf400WithRefererAndPacing) {
  fake.on("GET", "/sina.hq/list=*", fake::Reply::text(data::encode_gbk(cn_line("sh600519", "1700", "1690", "1")), 200));
  std::vector<std::string> codes;
  for (int i = 0; i < 401; ++i) codes.push_back(fmt::format("sh{:06d}", 600000 + i));
  // The server may log a request late under load, never early: the paced
  // start is bounded from before the router's start it follows.
  const auto before = std::chrono::steady_clock::now();
  data::limiter().wait(GROUP);  // as the router does before a call
  std::string text = fetch_lines(codes, FetchContext{});
  auto reqs = fake.requests("/sina.hq/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(std::count(reqs[0].path.begin(), reqs[0].path.end(), ','), 399);
  EXPECT_EQ(reqs[1].path, "/sina.hq/list=sh600400");
  for (const auto& r : reqs) EXPECT_EQ(r.header("referer"), HQ_REFERER);
  EXPECT_GE(reqs[1].at - before, std::chrono::milliseconds(300));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);  // two answers joined
}

TEST_F(SinaTransport, InvalidGbkByteBecomesReplacementCharacter) {
  std::string body = data::encode_gbk(cn_line("sh600519", "1700", "1690", "1"));
  body.replace(body.find(data::encode_gbk("名称")), 4, "\xFF\xFF\xFF\xFF");
  fake.on("GET", "/sina.hq/list=*", fake::Reply::text(body));
  SkipReport report;
  Table t = parse_cn_lines(fetch_lines({"sh600519"}, FetchContext{}), fixed_now(), report);
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_NE(std::string(*t.col("name").text(0)).find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(SinaTransport, AFailedBatchFailsTheCall) {
  fake.on("GET", "/sina.hq/list=*", std::vector<fake::Reply>{fake::Reply::text("var hq_str_sh600000=\"\";"),
                                                             fake::Reply::text("busy", 503)});
  std::vector<std::string> codes(401, "sh600000");
  EXPECT_THROW(fetch_lines(codes, FetchContext{}), data::HttpStatusError);
}

}  // namespace
}  // namespace qx::sina
