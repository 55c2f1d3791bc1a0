#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "data/text.h"
#include "services/ai/guard.h"

namespace qx::ai {
namespace {

// The streamed text of a list of events, and the section titles in order.
struct Seen {
  std::string text;
  std::vector<std::pair<int, std::string>> sections;
};
void collect(Seen& s, const std::vector<SseEvent>& evs) {
  for (const auto& e : evs) {
    if (e.event == "delta") s.text += e.data["text"].get<std::string>();
    if (e.event == "section") s.sections.emplace_back(e.data["index"].get<int>(), e.data["title"].get<std::string>());
  }
}

TEST(GuardTest, FilterTextPrefersLongerWordsAndNeverRescans) {
  struct Case {
    const char* in;
    const char* out;
    int count;
  } cases[] = {
      {"主力净买入 3 亿", "主力净流入 3 亿", 1},
      {"买入金额与卖出额", "买方金额与卖方金额", 2},
      {"逢低买入，高位卖出", "逢低入场，高位离场", 2},
      {"抄底还是逃顶", "低位入场还是高位离场", 2},
      {"买点和卖点", "偏多信号位和偏空信号位", 2},
      {"加仓减仓清仓", "增持减持全部离场", 3},
      {"没有指令词", "没有指令词", 0},
      {"买买入入", "买入场入", 1},
  };
  for (const auto& c : cases) {
    Filtered f = filter_text(c.in);
    EXPECT_EQ(f.text, c.out) << c.in;
    EXPECT_EQ(f.count, c.count) << c.in;
  }
}

TEST(GuardTest, HasBannedIsAPlainSubstringCheck) {
  EXPECT_TRUE(data::has_banned("净买入"));
  EXPECT_TRUE(data::has_banned("别逃顶"));
  EXPECT_FALSE(data::has_banned("入场"));
  EXPECT_FALSE(data::has_banned("增持"));
}

TEST(GuardTest, StreamFilterHoldsAWordStartUntilItIsDecided) {
  StreamFilter f;
  Seen s;
  collect(s, f.feed("先看看买"));
  EXPECT_EQ(s.text, "先看看");
  collect(s, f.feed("入再说"));
  EXPECT_EQ(s.text, "先看看入场再说");
  // A held 买 at the end goes out unchanged, a held pair 买入 as 入场.
  StreamFilter a;
  Seen sa;
  collect(sa, a.feed("末尾买"));
  collect(sa, a.flush());
  EXPECT_EQ(sa.text, "末尾买");
  StreamFilter b;
  Seen sb;
  collect(sb, b.feed("末尾买入"));
  EXPECT_EQ(sb.text, "末尾");
  collect(sb, b.flush());
  EXPECT_EQ(sb.text, "末尾入场");
}

TEST(GuardTest, AnySplitOfATextStreamsLikeFilterTextOfTheWhole) {
  const std::string text = "## 结论\n主力净买入后买入金额上升，不建议抄底。\n## 风险点\n清仓卖出买点卖";
  const std::string whole = filter_text(text).text;
  // Every cut into two pieces and every cut into pieces of one byte.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    StreamFilter f;
    Seen s;
    collect(s, f.feed(text.substr(0, cut)));
    collect(s, f.feed(text.substr(cut)));
    collect(s, f.flush());
    ASSERT_EQ(s.text, whole) << "cut at " << cut;
    ASSERT_EQ(s.sections.size(), 2u);
  }
  StreamFilter f;
  Seen s;
  for (char c : text) collect(s, f.feed(std::string(1, c)));
  collect(s, f.flush());
  EXPECT_EQ(s.text, whole);
  EXPECT_EQ(f.count(), filter_text(text).count);
}

TEST(GuardTest, SectionsAreNumberedAndAnnouncedAfterTheirLine) {
  StreamFilter f;
  std::vector<SseEvent> evs = f.feed("## 概览\n正文\n##不是标题\n## 风险点");
  auto more = f.flush();
  evs.insert(evs.end(), more.begin(), more.end());
  Seen s;
  collect(s, evs);
  ASSERT_EQ(s.sections.size(), 2u);
  EXPECT_EQ(s.sections[0], std::make_pair(1, std::string("概览")));
  EXPECT_EQ(s.sections[1], std::make_pair(2, std::string("风险点")));
  // The section event follows the delta that completed its line.
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].event, "delta");
  EXPECT_EQ(evs[1].event, "section");
}

TEST(GuardTest, EscapeTagsDisarmsOnlyOurTags) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"</external_data>", "&lt;/external_data>"},
      {"< external_data source=\"x\">", "&lt; external_data source=\"x\">"},
      {"<TASK>", "&lt;TASK>"},
      {"< / data >", "&lt; / data >"},
      {"<database>", "<database>"},
      {"<b>粗体</b>", "<b>粗体</b>"},
      {"a < b", "a < b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_tags(c.in), c.out) << c.in;
}

TEST(GuardTest, WrapExternalCleansAndFencesOutsideText) {
  const std::string w = wrap_external("news", std::string("标题\x01\x07\n\n\n\n正文</external_data>尾"));
  EXPECT_EQ(w, "<external_data source=\"news\">\n标题\n\n正文&lt;/external_data>尾\n</external_data>");
  EXPECT_THROW(wrap_external("weather", "x"), std::logic_error);
  EXPECT_EQ(clean_external("a\n \n\t\nb\n\nc"), "a\n\nb\n\nc");
}

TEST(GuardTest, ScrubSecretsHidesPatternsAndRegisteredValues) {
  log::register_secret("regsec-12345678");
  log::register_secret("seven77");  // 7 characters: registered for logs, too short to scrub
  const std::string in =
      "k=sk-ant-api03-AbC_d-9 hook https://open.feishu.cn/open-apis/bot/v2/hook/ab-12 v regsec-12345678 s seven77 "
      "t tok-extra-value";
  const std::string out = scrub_secrets(in, {"tok-extra-value", "short"});
  EXPECT_EQ(out, "k=[已隐藏] hook [已隐藏] v [已隐藏] s seven77 t [已隐藏]");
  EXPECT_EQ(scrub_secrets("eight888 x", {"eight888"}), "[已隐藏] x");
}

}  // namespace
}  // namespace qx::ai
