// The pure parts of the alert rules and channels: number forms, predicates,
// quiet hours, the Feishu message and the sender's rolling window.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/tz.h"
#include "services/workspace/alert_rules.h"
#include "services/workspace/channels.h"

namespace qx::alerts {
namespace {

// value_form drops trailing zeros (10.0 becomes "10"), cuts 0.1234567 to six decimals with
// rounding, and writes 1e7 in full, not as an exponent. Alert titles are compared as exact text,
// so a change of form here shows up in the engine tests too.
TEST(AlertTexts, NumberForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {10.0, "10"}, {10.5, "10.5"}, {0.1234567, "0.123457"}, {-5, "-5"}, {1e7, "10000000"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(value_form(v), want) << v;
  EXPECT_EQ(signed_form(1.5, 2), "+1.50");
  // -0.25 is exact in binary, so one decimal is a true tie; the expected text takes the even
  // digit, -0.2 and not -0.3.
  EXPECT_EQ(signed_form(-0.25, 1), "-0.2");
  EXPECT_EQ(percent0(0.456), "46%");
}

// The result has three states: true, false, and nullopt for "no verdict". A suspended quote gives
// nullopt even where 10.2 is above 10. Thresholds are inclusive: a change of -3.0 satisfies
// change_pct_below -3.
TEST(AlertRules, PricePredicate) {
  Quote q;
  q.price = 10.2;
  q.change_pct = -3.0;
  struct Case {
    Json rule;
    bool suspended;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {{{"op", "above"}, {"value", 10}}, false, true},
      {{{"op", "below"}, {"value", 10}}, false, false},
      {{{"op", "above"}, {"value", 10}}, true, std::nullopt},
      {{{"op", "change_pct_above"}, {"value", 5}}, false, false},
      {{{"op", "change_pct_below"}, {"value", -3}}, false, true},
  };
  for (const auto& c : cases) {
    // One quote serves all cases, so the flag is set anew each time and cannot leak from the
    // suspended case into the next.
    q.suspended = c.suspended;
    EXPECT_EQ(eval_price(c.rule, q), c.want) << c.rule.dump();
  }
  // A quote without a price gives no verdict, which a caller must keep apart from false.
  Quote empty;
  EXPECT_EQ(eval_price(Json{{"op", "above"}, {"value", 1}}, empty), std::nullopt);
}

// The list runs from oldest to newest. "edge" needs the last entry true and the one before it not
// true, and a single true entry counts as an edge; "level" looks at the last entry alone. An empty
// list does not trigger.
TEST(AlertRules, IndicatorTrigger) {
  EXPECT_TRUE(eval_indicator({true}, "edge"));
  EXPECT_FALSE(eval_indicator({true, true}, "edge"));
  EXPECT_TRUE(eval_indicator({false, true}, "edge"));
  EXPECT_TRUE(eval_indicator({true, true}, "level"));
  EXPECT_FALSE(eval_indicator({}, "level"));
}

TEST(AlertRules, NewsMatching) {
  NewsItem item;
  item.title = "Apple earnings";
  item.content = "record QUARTER";
  item.symbols = {"US:AAPL"};
  // The keyword is lower case and the content has "QUARTER", so the match must ignore case and
  // must search the content as well as the title.
  const Json kw{{"match", "keywords"}, {"keywords", {"quarter"}}, {"important_only", false}, {"sentiment", "any"}};
  EXPECT_TRUE(news_matches(kw, std::nullopt, item, {}));
  Json neg = kw;
  neg["sentiment"] = "negative";
  EXPECT_FALSE(news_matches(neg, std::nullopt, item, {}));  // no AI score
  item.sentiment = -0.3;
  EXPECT_TRUE(news_matches(neg, std::nullopt, item, {}));
  // A watchlist rule compares the item's symbols with the set passed as the last argument; the
  // rule itself carries no symbols.
  const Json watch{{"match", "watchlist"}};
  EXPECT_TRUE(news_matches(watch, std::nullopt, item, {"US:AAPL"}));
  EXPECT_FALSE(news_matches(Json{{"match", "important"}}, std::nullopt, item, {}));
}

TEST(AlertRules, Descriptions) {
  AlertFields price{"p", "price", "SH:600519", Json{{"op", "change_pct_below"}, {"value", -5}}, {"mac"}, 3600, true};
  EXPECT_EQ(describe_rule(price), "涨跌幅 ≤ -5%");
  EXPECT_EQ(describe_target(price, std::string("贵州茅台")), "贵州茅台（SH:600519）");
  EXPECT_EQ(describe_target(price, std::nullopt), "SH:600519");
  // A pm rule stores probabilities as fractions, so 0.05 is shown as 5 percentage points. With no
  // symbol the target text covers the whole set of markets.
  AlertFields pm{"m", "pm", std::nullopt,
                 Json{{"market_id", nullptr}, {"op", "change"}, {"value", 0.05}, {"window", "1h"},
                      {"min_volume_24h", 10000}},
                 {"mac"}, 3600, true};
  EXPECT_EQ(describe_rule(pm), "1 小时内变化 ≥ 5 个百分点，24 小时成交额 ≥ $10,000");
  EXPECT_EQ(describe_target(pm, std::nullopt), "全部 Polymarket 市场");
  // The important_only flag adds the bracketed suffix, while sentiment "any" and the empty keyword
  // list add nothing to the text.
  AlertFields news{"n", "news", std::nullopt,
                   Json{{"match", "watchlist"}, {"keywords", Json::array()}, {"important_only", true}, {"sentiment", "any"}},
                   {"mac"}, 3600, true};
  EXPECT_EQ(describe_rule(news), "提到自选股的新闻（只要重要新闻）");
  const Text t = paper_text("均线", 2, "2026-03-02", {"茅台"}, {});
  EXPECT_EQ(t.title, "【均线 v2】2026-03-02 收盘后的信号");
  EXPECT_EQ(t.body, "入场候选：茅台。模拟盘将在下一交易日开盘按规则模拟成交。");
}

SysTime china_at(int h, int m) {
  // The optional from make_local is dereferenced unchecked, so callers must pass a real time of
  // day.
  return tz::from_local(*tz::make_local(2026, 3, 2, static_cast<unsigned>(h), static_cast<unsigned>(m)), tz::Zone::Shanghai);
}

// The range includes its start and excludes its end: 07:29 is quiet, 07:30 is not. A start later
// than the end wraps over midnight, so 03:00 lies inside 23:00 to 07:30. Equal start and end mean
// no quiet time at all.
TEST(AlertChannels, QuietHours) {
  const Json night{{"start", "23:00"}, {"end", "07:30"}};
  const Json noon{{"start", "12:00"}, {"end", "14:00"}};
  const Json off{{"start", "09:00"}, {"end", "09:00"}};
  struct Case {
    const Json* q;
    int h, m;
    bool want;
  };
  const std::vector<Case> cases = {{&night, 23, 0, true},  {&night, 3, 0, true},   {&night, 7, 29, true},
                                   {&night, 7, 30, false}, {&night, 22, 59, false}, {&noon, 12, 0, true},
                                   {&noon, 14, 0, false},  {&off, 9, 0, false}};
  for (const auto& c : cases) EXPECT_EQ(in_quiet_hours(china_at(c.h, c.m), *c.q), c.want) << c.h << ":" << c.m;
  // Null settings and an object without start and end both mean that no quiet hours apply.
  EXPECT_FALSE(in_quiet_hours(china_at(3, 0), Json()));
  EXPECT_FALSE(in_quiet_hours(china_at(3, 0), Json::object()));
}

TEST(AlertChannels, FeishuMessage) {
  // Without a secret both signing keys are absent, not empty, and a missing body adds no trailing
  // newline.
  const Json plain = feishu_message("标题", std::string(), std::nullopt);
  EXPECT_EQ(plain["content"]["text"], "【quibex】标题");
  EXPECT_FALSE(plain.contains("timestamp"));
  EXPECT_FALSE(plain.contains("sign"));
  // The time is passed in so that the signature is reproducible; the message carries it as a
  // string, not a number.
  const Json signed_msg = feishu_message("t", std::string("b"), std::string("secret"), 1599360473);
  EXPECT_EQ(signed_msg["content"]["text"], "【quibex】t\nb");
  EXPECT_EQ(signed_msg["timestamp"], "1599360473");
  // HMAC-SHA256 keyed with "<timestamp>\n<secret>" over nothing, in base64.
  EXPECT_EQ(signed_msg["sign"], "q4jswNiMy51J5JuQV566yJat0/lQ/c+22kINzUgKsGU=");
}

// The 21st message within a minute with five more behind it goes out as one
// summary for six once the oldest send turns 60 s old; a lone backlog item
// goes as itself.
TEST(AlertChannels, SenderRollingWindow) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> sent;
  std::map<std::int64_t, std::string> results;
  // The sender takes its clock and its sleep from the test. Sleeping moves `now` forward, so
  // drain() returns at once in real time while the wait stays measurable.
  FeishuSender s(
      [&](const std::string& title, const std::optional<std::string>&) {
        sent.push_back(title);
        return std::string("ok");
      },
      [&](std::int64_t id, const std::string& r) { results[id] = r; }, [&] { return now; },
      [&](std::chrono::milliseconds d) { now += d; });
  for (int i = 1; i <= 20; ++i) s.enqueue(i, "t" + std::to_string(i), std::nullopt);
  s.drain();
  ASSERT_EQ(sent.size(), 20u);
  for (int i = 21; i <= 26; ++i) s.enqueue(i, "t" + std::to_string(i), std::nullopt);
  // The first 20 sends happened at this same fake instant, so the next slot frees exactly 60 s
  // later.
  const auto before = now;
  s.drain();
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(sent.back(), "另有 6 条提醒，请在 quibex 中查看");
  EXPECT_GE(now - before, std::chrono::seconds(60));
  // Each id folded into the summary gets the result of that one send, so no queued event is left
  // without an outcome.
  for (int i = 21; i <= 26; ++i) EXPECT_EQ(results[i], "ok");
  // A fresh full window and one more item: it goes alone once a slot frees.
  for (int i = 27; i <= 45; ++i) s.enqueue(i, "u", std::nullopt);
  // The summary and these 19 messages make 20 sends in the window, so item 46 has to wait for a
  // slot.
  s.drain();
  s.enqueue(46, "alone", std::nullopt);
  s.drain();
  EXPECT_EQ(sent.back(), "alone");
}

}  // namespace
}  // namespace qx::alerts
