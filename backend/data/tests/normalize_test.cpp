#include <gtest/gtest.h>

#include <cmath>

#include "core/base/time.h"
#include "data/normalize.h"
#include "data/text.h"

using namespace qx;
using namespace qx::data;

namespace {
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
}  // namespace

TEST(Normalize, CanonicalColumns) {
  EXPECT_EQ(SPOT_COLUMNS.size(), 22u);
  EXPECT_EQ(SPOT_COLUMNS.front(), "symbol");
  EXPECT_EQ(SPOT_COLUMNS.back(), "ts");
  EXPECT_EQ(DAILY_COLUMNS.front(), "date");
  EXPECT_EQ(MINUTE_COLUMNS.front(), "ts");
  auto spot = empty_table(SPOT_COLUMNS);
  EXPECT_EQ(spot.num_cols(), 22u);
  EXPECT_EQ(spot.col("suspended").type, ColType::Bool);
  EXPECT_EQ(spot.col("ts").type, ColType::Instant);
  EXPECT_EQ(spot.col("name").type, ColType::Text);
  EXPECT_EQ(empty_table(DAILY_COLUMNS).col("date").type, ColType::Date);
}

TEST(Normalize, ToNumText) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"1.5", 1.5},   {" 1.5 ", 1.5}, {"  —  ", NAN}, {"", NAN},     {"x", NAN},    {"-", NAN},
      {"--", NAN},    {"暂无", NAN},  {"None", NAN},  {"null", NAN}, {"False", NAN}, {"nan", NAN},
      {"-2.5", -2.5}, {"+3", 3.0},    {"1e3", 1000},  {"1,000", NAN}, {"12%", NAN},  {"1.2亿", NAN},
      {"inf", INFINITY}, {"\u30001.5\u3000", 1.5}, {"1.5x", NAN}, {"--1", NAN},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(to_num(c.text), c.expected)) << c.text << " -> " << to_num(c.text);
}

TEST(Normalize, ToNumColumns) {
  Column text("price", ColType::Text);
  text.push_text("1.5");
  text.push_text(" — ");
  text.push_text("");
  text.push_text("x");
  text.push_null();
  auto out = to_num(text);
  ASSERT_EQ(out.type, ColType::F64);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.f64[0], 1.5);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(std::isnan(out.f64[i])) << i;

  auto numeric = Column::of_f64("v", {1.0, NAN, -2.0});
  auto kept = to_num(numeric);
  EXPECT_EQ(kept.f64[0], 1.0);
  EXPECT_TRUE(std::isnan(kept.f64[1]));
  EXPECT_EQ(kept.f64[2], -2.0);
  EXPECT_EQ(to_num(Column::of_i64("n", {7})).f64[0], 7.0);

  Table t({Column::of_text("a", {"1", "2"}), Column::of_text("b", {"x", "y"})});
  to_num_columns(t, {"a", "missing"});
  EXPECT_EQ(t.col("a").type, ColType::F64);
  EXPECT_EQ(t.col("b").type, ColType::Text);
}

template <class T>
concept CnParsable = requires(T v) { parse_cn_value(v); };
static_assert(!CnParsable<bool>, "a flag must not read as the amount 1");
static_assert(CnParsable<double> && CnParsable<const char*> && CnParsable<std::string_view>);

TEST(Normalize, ParseCnValue) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"1.2亿", 120000000.0}, {"3.5万亿", 3.5e12}, {"-2,345.6万", -2345.6 * 1e4}, {"12.5%", 12.5},
      {"暂无", NAN},          {"--", NAN},         {"None", NAN},                 {"abc亿", NAN},
      {" 1,234 ", 1234.0},    {"%", NAN},          {"5万", 50000.0},              {"7", 7.0},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(same(parse_cn_value(c.text), c.expected)) << c.text << " -> " << parse_cn_value(c.text);
  EXPECT_EQ(parse_cn_value(7.0), 7.0);
  Column flags("f", ColType::Bool);
  flags.push_bool(true);
  EXPECT_TRUE(std::isnan(parse_cn_values(flags).f64[0]));  // a flag is no amount
  EXPECT_EQ(parse_cn_values(Column::of_i64("n", {7})).f64[0], 7.0);
}

TEST(Normalize, Names) {
  EXPECT_EQ(norm_name("ＡＢＣ 股份"), "ABC股份");
  EXPECT_EQ(norm_name("贵州\u3000茅台\t"), "贵州茅台");
  EXPECT_EQ(norm_name("Ｎ１２３"), "N123");
  EXPECT_EQ(norm_name(std::nullopt), "");
  EXPECT_EQ(norm_en_name("  Apple   Inc.\u3000Ｃｌａｓｓ "), "Apple Inc. Class");
  EXPECT_EQ(norm_en_name(std::nullopt), "");
}

TEST(Normalize, GbkDecoding) {
  EXPECT_EQ(decode_gbk("\xFF"), "\xEF\xBF\xBD");  // U+FFFD
  std::string gbk = encode_gbk("贵州茅台,1700.00");
  EXPECT_NE(gbk, "贵州茅台,1700.00");
  EXPECT_EQ(gbk.size(), 16u);  // two bytes per Chinese character
  EXPECT_EQ(decode_gbk(gbk), "贵州茅台,1700.00");
  // A bad byte in the middle is replaced; the text around it survives.
  EXPECT_EQ(decode_gbk(encode_gbk("平安") + "\xFF" + encode_gbk("银行")), "平安\uFFFD银行");
  // A cut-off double-byte character at the end.
  EXPECT_EQ(decode_gbk("ab\xB9"), "ab\uFFFD");
  EXPECT_EQ(decode_gbk("plain ascii"), "plain ascii");
}

TEST(Normalize, AssignmentLines) {
  auto p = parse_assignment(" var hq_str_sh600519=\"贵州茅台,1,2\";\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "hq_str_sh600519");
  EXPECT_EQ(p->second, "贵州茅台,1,2");
  auto empty = parse_assignment("var hq_str_sh000000=\"\";");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->second, "");
  EXPECT_FALSE(parse_assignment("hq_str_x=1;"));
  EXPECT_EQ(split_fields("a,,b", ',').size(), 3u);
  EXPECT_EQ(split_fields("", ',').size(), 1u);
}

TEST(Normalize, RenameSelectAndEnsure) {
  Table src({Column::of_text("代码", {"600519", "000001"}), Column::of_f64("最新价", {1700.0, 10.5}),
             Column::of_f64("extra", {1, 2})});
  src.as_of_us = 42;
  auto out = rename_and_select(src, {{"代码", "symbol"}, {"最新价", "price"}, {"换手率", "turnover_pct"}});
  EXPECT_EQ(out.column_names(), (std::vector<std::string>{"symbol", "price", "turnover_pct"}));
  EXPECT_EQ(out.rows(), 2u);
  EXPECT_EQ(out.col("price").f64[1], 10.5);
  EXPECT_TRUE(std::isnan(out.col("turnover_pct").f64[0]));
  EXPECT_EQ(out.as_of_us, 42);

  Table t({Column::of_f64("close", {1, 2}), Column::of_f64("zzz", {3, 4}), Column::of_f64("open", {5, 6})});
  auto e = ensure_columns(t, DAILY_COLUMNS);
  EXPECT_EQ(e.num_cols(), 8u);
  EXPECT_EQ(e.column_names().front(), "date");
  EXPECT_FALSE(e.has("zzz"));
  EXPECT_EQ(e.col("open").f64[0], 5.0);
  EXPECT_EQ(e.col("date").type, ColType::Date);
  EXPECT_TRUE(e.col("date").is_null(1));
}

TEST(Normalize, DatesAndZones) {
  auto d = parse_iso_date("2026-10-16");
  EXPECT_EQ(as_date("2026-10-16 15:00"), d);
  EXPECT_EQ(as_date("2026/10/16"), d);
  EXPECT_EQ(as_date("20261016"), d);
  EXPECT_EQ(as_date("2026-10-16T23:30:00+08:00"), d);  // the date as written
  EXPECT_EQ(as_date("no date"), std::nullopt);
  EXPECT_EQ(as_date("2026-02-30"), std::nullopt);
  EXPECT_EQ(as_date(""), std::nullopt);

  Column c("d", ColType::Text);
  c.push_text("2026-10-16 09:30:00");
  c.push_text("garbage");
  auto dates = to_date_series(c);
  EXPECT_EQ(dates.type, ColType::Date);
  EXPECT_EQ(dates.integer(0), d);
  EXPECT_TRUE(dates.is_null(1));

  // Mainland and Sina US times carry no zone and are China time.
  EXPECT_EQ(iso_utc(*local_text_to_utc("2026-10-16 15:00:00", tz::Zone::Shanghai)), "2026-10-16T07:00:00+00:00");
  EXPECT_EQ(iso_utc(*local_text_to_utc("2026-07-01 09:30", tz::Zone::NewYork)), "2026-07-01T13:30:00+00:00");
  EXPECT_EQ(iso_utc(*local_text_to_utc("2026-01-05 09:30", tz::Zone::NewYork)), "2026-01-05T14:30:00+00:00");
  // A text with its own offset keeps it.
  EXPECT_EQ(iso_utc(*local_text_to_utc("2026-10-16T15:00:00Z", tz::Zone::Shanghai)), "2026-10-16T15:00:00+00:00");
  EXPECT_EQ(iso_utc(*local_text_to_utc("2026-10-16 15:00:00.250+0800", tz::Zone::NewYork)),
            "2026-10-16T07:00:00.250000+00:00");
  EXPECT_FALSE(local_text_to_utc("15:00:00", tz::Zone::Shanghai));
}
