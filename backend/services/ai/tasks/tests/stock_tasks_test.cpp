// The stock tasks' own texts: the one-liner's clipping cases, the report
// structures passed to the template and the effort raised in debate mode.
#include <gtest/gtest.h>

#include "services/ai/tasks.h"
#include "services/ai/tasks/register.h"
#include "services/ai/tasks/stock_tasks.h"

namespace qx::ai::tasks {
namespace {

std::string han(std::size_t n, const char* ch = "字") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += ch;
  return out;
}

TEST(StockTaskText, OnelinerClipping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  今天  放量\n上涨  ", "今天 放量 上涨"},
      {han(60), han(60)},
      // A comma at position 40 and none later within 60: the first 40 and "。".
      {han(40) + "，" + han(39), han(40) + "。"},
      {han(30) + "；" + han(10) + "。" + han(30), han(30) + "；" + han(10) + "。"},
      // No mark within the first 60: 59 characters and "…".
      {han(70), han(59) + "…"},
      // A mark at the very start does not count.
      {"，" + han(69), "，" + han(58) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_oneliner(c.in), c.out) << c.in;
  // Directive wording is replaced before clipping.
  EXPECT_EQ(clip_oneliner("建议买入").find("买入"), std::string::npos);
}

TEST(StockTaskText, ReportStructuresAndDebateEffort) {
  const std::string standard = report_sections("standard");
  EXPECT_EQ(standard.rfind("按下面的章节和顺序输出，标题一字不改：\n## 一句话结论\n", 0), 0u);
  EXPECT_NE(standard.find("\n## 资金与筹码\nA 股写主力资金"), std::string::npos);
  EXPECT_NE(standard.find("数据不足时写\"数据暂不可用\"。"), std::string::npos);
  EXPECT_NE(standard.find("\n## 数据说明\n列出用到的数据的截至日期，以及缺失或过期的数据。"), std::string::npos);
  const std::string debate = report_sections("debate");
  EXPECT_EQ(debate.rfind("用\"多空辩论\"的方式写，", 0), 0u);
  EXPECT_NE(debate.find("\n## 偏空的理由\n"), std::string::npos);

  register_all_tasks();
  auto reg = find_task("stock_report");
  ASSERT_TRUE(reg && reg->effort_bump);
  EXPECT_EQ(bump_effort("medium", reg->effort_bump({{"symbol", "SH:600519"}, {"mode", "debate"}})), "high");
  EXPECT_EQ(bump_effort("xhigh", reg->effort_bump({{"symbol", "SH:600519"}, {"mode", "debate"}})), "max");
  EXPECT_EQ(bump_effort("max", reg->effort_bump({{"symbol", "SH:600519"}, {"mode", "debate"}})), "max");
  EXPECT_EQ(reg->effort_bump({{"symbol", "SH:600519"}}), 0);
  // Parameters: unknown fields ignored, bounds and choices reported by path.
  std::vector<Issue> issues;
  auto digest = find_task("news_digest");
  digest->read_params({{"hours", 73}, {"extra", 1}}, issues);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].path, "hours");
  issues.clear();
  EXPECT_EQ(digest->read_params({{"extra", 1}}, issues), (Json{{"hours", 24}, {"scope", "all"}}));
  EXPECT_TRUE(issues.empty());
  EXPECT_TRUE(find_task("news_scoring")->background_only);
}

}  // namespace
}  // namespace qx::ai::tasks
