// Hit reasons, value formatting and metric columns over hand-made result rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/screener/fields.h"
#include "services/screener/screen_lang.h"
#include "services/screener/screen_reasons.h"

namespace qx::screener {
namespace {

// Checks the texts a screen shows for a hit. Conditions and result rows are written as JSON
// literals; a condition is wrapped into a document and validated, then turned with its row into
// reasons that are compared as whole lists. No database takes part, so a row must carry by hand
// the columns its condition reads, rank and signal columns included. The remaining tests call the
// number formatters directly and derive metric columns from a validated document.
Json parsed(std::string_view text) { return parse_json_or_throw(text, "test document"); }

// validate takes a whole document, so the bare condition is placed under where, next to the market
// that settles the money units (亿 for cn, B for us).
std::vector<std::string> reasons(const char* where, const char* row, const char* market = "cn") {
  Json doc = Json::object();
  doc["market"] = market;
  doc["where"] = parsed(where);
  return reasons_for(parsed(row), validate(doc));
}

TEST(ScreenReasons, LeafTexts) {
  struct Case {
    const char* where;
    const char* row;
    std::vector<std::string> want;
  };
  // Percentile conditions read a rank column beside the value: top 10 is paired with pr_amount_d,
  // bottom 33.333 with pr_amount_a, both given as fractions of 1. A signal reads the date in
  // sig_S4_5, named from its id and its window. A value and its threshold are formatted apart:
  // 12.345 becomes +12.3% with a sign, the threshold 10 becomes 10% without one.
  const Case cases[] = {
      {R"({"field": "pe_ttm", "op": "<", "value": 20})", R"({"pe_ttm": 15.23})", {"市盈率 TTM 15.2 倍（< 20.0 倍）"}},
      {R"({"field": "ret_20d_pct", "op": ">=", "value": 10})", R"({"ret_20d_pct": 12.345})",
       {"20 日涨跌幅 +12.3%（≥ 10%）"}},
      {R"({"field": "close", "op": ">", "ref": "ma20", "mult": 1.05})", R"({"close": 12.34, "ma20": 11.5})",
       {"收盘价 12.34 > MA20 × 1.05 11.50"}},
      {R"({"field": "close", "op": ">", "ref": "ma20"})", R"({"close": 12.34, "ma20": 11.5})", {"收盘价 12.34 > MA20 11.50"}},
      {R"({"field": "pe_ttm", "op": "between", "value": [null, 30]})", R"({"pe_ttm": 12})", {"市盈率 TTM 12.0 倍（≤ 30）"}},
      {R"({"field": "pe_ttm", "op": "between", "value": [5, null]})", R"({"pe_ttm": 12})", {"市盈率 TTM 12.0 倍（≥ 5）"}},
      {R"({"field": "pe_ttm", "op": "between", "value": [2.5, 30]})", R"({"pe_ttm": 12})", {"市盈率 TTM 12.0 倍（2.5–30）"}},
      {R"({"field": "sw_l1_name", "op": "in", "value": ["银行", "保险"]})", R"({"sw_l1_name": "银行"})",
       {"申万一级行业：银行"}},
      {R"({"field": "amount", "op": "top_pct", "value": 10})", R"({"amount": 123456789, "pr_amount_d": 0.01})",
       {"成交额 1.23亿（前 10%）"}},
      {R"({"field": "amount", "op": "bottom_pct", "value": 33.333})", R"({"amount": 5000, "pr_amount_a": 0.2})",
       {"成交额 5000（后 33.33%）"}},
      {R"({"field": "main_net", "op": ">", "value": 1e8})", R"({"main_net": 2e8})", {"当日主力净流入 2.00亿（> 1.00亿）"}},
      {R"({"field": "is_st", "op": "is_true"})", R"({"is_st": true})", {"ST"}},
      {R"({"field": "limit_up", "op": "is_false"})", R"({"limit_up": 0})", {"涨停：否"}},
      {R"({"field": "limit_up", "op": "not_null"})", R"({"limit_up": true})", {}},
      {R"({"field": "pe_ttm", "op": "is_null"})", R"({})", {"市盈率 TTM：无数据"}},
      {R"({"field": "pe_ttm", "op": "not_null"})", R"({"pe_ttm": 8})", {"市盈率 TTM：8.0 倍"}},
      {R"({"signal": "S4", "within_days": 5})", R"({"sig_S4_5": "2024-05-10"})", {"近 5 日触发\"资金持续流入\"（2024-05-10）"}},
      // Only holding branches give reasons, in document order; nothing under not.
      {R"({"any": [{"field": "pe_ttm", "op": "<", "value": 20}, {"field": "close", "op": ">", "value": 100},
                  {"field": "list_days", "op": ">=", "value": 60}]})",
       R"({"pe_ttm": 10, "close": 5, "list_days": 300})", {"市盈率 TTM 10.0 倍（< 20.0 倍）", "上市交易天数 300（≥ 60）"}},
      {R"({"not": {"field": "pe_ttm", "op": "<", "value": 20}})", R"({"pe_ttm": 30})", {}},
      {R"({"all": [{"not": {"field": "pe_ttm", "op": "is_null"}}, {"field": "pe_ttm", "op": "<", "value": 20}]})",
       R"({"pe_ttm": 10})", {"市盈率 TTM 10.0 倍（< 20.0 倍）"}},
      {R"({"field": "total_mv", "op": ">", "value": 1e9})", R"({"total_mv": 2.5e12})", {"总市值 2500.00B（> 1.00B）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // The condition's text picks the market, so a new case that mentions total_mv runs as us and
    // gets B or M instead of 亿.
    const bool us = std::string_view(c.where).find("total_mv") != std::string_view::npos;
    EXPECT_EQ(reasons(c.where, c.row, us ? "us" : "cn"), c.want);
  }
}

TEST(ScreenReasons, ValueFormats) {
  const Field& main_net = *find_field("main_net");
  const Field& total_mv = *find_field("total_mv");
  const Field& change = *find_field("change_pct");
  const Field& close = *find_field("close");
  // The scale follows the magnitude, not the signed value: 123456789 / 1e8 gives 1.23 亿 and keeps
  // its minus, 12345 / 1e4 gives 1.23 万, and 5000 stays unscaled.
  EXPECT_EQ(fmt_value(main_net, -123456789.0, "cn"), "-1.23亿");
  EXPECT_EQ(fmt_value(main_net, 5000.0, "cn"), "5000");
  EXPECT_EQ(fmt_value(main_net, 12345.0, "cn"), "1.23万");
  EXPECT_EQ(fmt_value(total_mv, 2.5e12, "us"), "2500.00B");
  EXPECT_EQ(fmt_value(total_mv, 3.5e6, "us"), "3.50M");
  EXPECT_EQ(fmt_value(total_mv, 2.5, "us"), "2");  // halves to even
  EXPECT_EQ(fmt_value(change, 0.0, "cn"), "0.0%");
  // The sign is taken before rounding: 0.04 shows as +0.0% while an exact zero has none.
  EXPECT_EQ(fmt_value(change, 0.04, "cn"), "+0.0%");
  EXPECT_EQ(fmt_value(change, 5.0, "cn", false), "5.0%");
  EXPECT_EQ(fmt_value(close, 0.5, "cn"), "0.5000");
  EXPECT_EQ(fmt_value(close, std::nullopt, "cn"), "—");
  EXPECT_EQ(fmt_value(close, std::nan(""), "cn"), "—");
  // At most two decimals, with trailing zeros dropped: 2.999 rounds to 3.00 and prints as 3.
  for (auto [x, want] : std::vector<std::pair<double, std::string>>{
           {5, "5"}, {100, "100"}, {-3, "-3"}, {2.5, "2.5"}, {0.333, "0.33"}, {2.999, "3"}})
    EXPECT_EQ(num_text(x), want) << x;
  EXPECT_EQ(OP_SYMBOL("!="), "≠");
}

TEST(ScreenReasons, MetricColumnsInFirstUse) {
  const Json doc = validate(parsed(R"({"where": {"all": [{"field": "sw_l1_name", "op": "==", "value": "银行"},
      {"field": "close", "op": ">", "ref": "ma20"}, {"not": {"field": "close", "op": "<", "value": 3}},
      {"signal": "S1"}]}, "rank": {"by": [{"field": "amount"}]}})"));
  // close is used twice but listed once, ma20 comes in as a reference and amount through the rank;
  // the == on sw_l1_name and the signal S1 add no column.
  EXPECT_EQ(metric_columns(doc), (std::vector<std::string>{"close", "ma20", "amount"}));
  EXPECT_TRUE(metric_columns(validate(Json::object())).empty());
}

}  // namespace
}  // namespace qx::screener
