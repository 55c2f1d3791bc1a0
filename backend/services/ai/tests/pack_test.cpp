// The data pack's formatters, section rendering and budgeted pack rendering.
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/errors.h"
#include "services/ai/pack.h"

namespace qx::ai {
namespace {

TEST(PackTest, Formatters) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt_price(12.5), "12.5"},
      {fmt_price(10.0), "10"},
      {fmt_price(0.1234), "0.123"},
      {fmt_price(0.00001), "0"},
      {fmt_price(-0.0001), "0"},
      {fmt_price(1234.5), "1234.5"},
      {fmt_price(std::nullopt), ""},
      {fmt_price(NAN), ""},
      {fmt_price(INFINITY), ""},
      {fmt_pct(1.5), "1.50"},
      {fmt_pct(0.0, true), "+0.00"},
      {fmt_pct(-2.345, true), "-2.35"},  // 2.345 lies above the half in binary
      {fmt_money(123456789.0, "cn"), "1.23"},
      {fmt_money(123456789.0, "hk"), "1.23"},
      {fmt_money(123456789.0, "us"), "123.5"},
      {fmt_ratio(0.123456), "0.1235"},
      {fmt_value(2.5, "int"), "2"},
      {fmt_value(3.5, "int"), "4"},
      {fmt_value(-1.234, "pct_signed"), "-1.23"},
      {or_none(""), "无数据"},
      {or_none("3.1", "%"), "3.1%"},
      {cut("  abcde  ", 5), "abcde"},
      {cut("abcdef", 5), "abcd…"},
      {cut("一二三四五六", 3), "一二…"},
      {as_of_text(std::string_view("2026-03-05")), "2026-03-05"},
      {as_of_text(std::string_view("2026-03-05T02:12:00+00:00")), "2026-03-05 10:12"},
      {as_of_text(std::string_view("some longer free text here")), "some longer free"},
      {ts_date(1772676000000), "2026-03-05"},  // 2026-03-05 02:00 UTC
      {bullets({{"代码", "SH:600519"}, {"名称", "贵州茅台"}}), "- 代码：SH:600519\n- 名称：贵州茅台"},
      {market_label("hk"), "港股"},
      {market_label("jp"), "jp"},
      {bias_label("bull"), "偏多"},
      {bias_label("x"), ""},
      {event_type_word("unlock"), "解禁"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PackTest, CsvQuotesCommasAndQuotesAndFlattensLineBreaks) {
  EXPECT_EQ(csv({"a", "b"}, {{"1,2", "say \"hi\""}, {"x\ny", ""}}), "a,b\n\"1,2\",\"say \"\"hi\"\"\"\nx y,");
  EXPECT_EQ(csv({"a"}, {}), "a");
}

PackSection section(std::string title, std::size_t body_chars, int priority) {
  PackSection s;
  s.key = title;
  s.title = std::move(title);
  s.body = std::string(body_chars, 'x');
  s.priority = priority;
  return s;
}

TEST(PackTest, SectionHeadingsAndNotes) {
  PackSection s = section("估值", 3, 2);
  s.as_of = "2026-03-05";
  s.stale = true;
  EXPECT_EQ(render_section(s), "### 估值（截至 2026-03-05）（缓存数据，可能不是最新）\nxxx");
  s.note = "源站故障";
  EXPECT_EQ(render_section(s), "### 估值\n暂不可用：源站故障");
  PackSection n = section("新闻", 0, 2);
  n.body = "标题</external_data>";
  n.external = "news";
  const std::string text = render_section(n);
  EXPECT_NE(text.find("<external_data source=\"news\">"), std::string::npos) << text;
  EXPECT_EQ(text.find("标题</external_data>"), std::string::npos) << text;
}

TEST(PackTest, BudgetDropsPriorityThreeFromTheEndFirstAndStopsWhenItFits) {
  // Each section renders as "### T\n" + body: 6 + body characters, plus 2.
  std::vector<PackSection> sections = {section("A", 100, 1), section("B", 100, 3), section("C", 100, 2),
                                       section("D", 100, 3), section("E", 100, 3)};
  const std::size_t each = 108;
  RenderedPack p = render_pack(sections, each * 3);
  EXPECT_EQ(p.text.find("### D"), std::string::npos);
  EXPECT_EQ(p.text.find("### E"), std::string::npos);
  EXPECT_NE(p.text.find("### B"), std::string::npos);  // fits once D and E are gone
  EXPECT_TRUE(p.text.ends_with("\n\n以下数据因长度限制省略：D、E")) << p.text;
  // Priority 2 goes only after every priority-3 section; 1 never goes.
  p = render_pack(sections, 10);
  EXPECT_TRUE(p.text.starts_with("### A\n"));
  EXPECT_TRUE(p.text.ends_with("以下数据因长度限制省略：C、B、D、E")) << p.text;
  // Within the budget nothing goes and the stale titles are listed.
  sections[2].stale = true;
  p = render_pack(sections);
  EXPECT_EQ(p.text.find("省略"), std::string::npos);
  EXPECT_EQ(p.stale_titles, std::vector<std::string>{"C"});
}

TEST(PackTest, SafeTurnsFailuresIntoNotes) {
  PackSection ok = safe("k", "T", [] { return section("自己的标题", 1, 1); }, 3);
  EXPECT_EQ(ok.title, "自己的标题");
  EXPECT_EQ(ok.priority, 3);
  PackSection qx = safe("k", "T", []() -> PackSection { throw QxError("SOURCE_UNAVAILABLE", 503, "源站故障"); });
  EXPECT_EQ(qx.note, "源站故障");
  EXPECT_EQ(qx.title, "T");
  PackSection other = safe("k", "T", []() -> PackSection { throw std::runtime_error("boom"); });
  EXPECT_EQ(other.note, "数据源暂时不可用");
  auto many = safe_many("k", "T", []() -> std::vector<PackSection> { throw QxError("X", 500, "坏了"); });
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].note, "坏了");
  EXPECT_EQ(many[0].priority, 2);
}

}  // namespace
}  // namespace qx::ai
