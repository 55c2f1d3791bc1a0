#include "services/analysis/indicator_spec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "services/analysis/tests/series_testing.h"

namespace qx::indicators {
namespace {

using testing_series::same_series;

TEST(ParseSpec, AcceptedTexts) {
  struct Case {
    std::string text;
    std::vector<IndSpec> specs;
    std::string canonical;
  };
  const Case cases[] = {
      {" ma ( 5 , 10 ) ; macd ", {{"MA", {5, 10}}, {"MACD", {12, 26, 9}}}, "MA(5,10);MACD(12,26,9)"},
      {"macd;ma(20,5)", {{"MACD", {12, 26, 9}}, {"MA", {20, 5}}}, "MA(20,5);MACD(12,26,9)"},
      {"MA(10,5,10)", {{"MA", {10, 5}}}, "MA(10,5)"},
      {"MA", {{"MA", {5, 10, 20, 60}}}, "MA(5,10,20,60)"},
      {";;MA;", {{"MA", {5, 10, 20, 60}}}, "MA(5,10,20,60)"},
      {"MA(5,5,5,5,5,5,5,10)", {{"MA", {5, 10}}}, "MA(5,10)"},
      {"BOLL(20)", {{"BOLL", {20, 2}}}, "BOLL(20,2)"},
      {"boll(20,2.5)", {{"BOLL", {20, 2.5}}}, "BOLL(20,2.5)"},
      {"MA(5.0,05)", {{"MA", {5}}}, "MA(5)"},
      {"rsi;bias;ema", {{"RSI", {6, 12, 24}}, {"BIAS", {6, 12, 24}}, {"EMA", {12, 26}}},
       "BIAS(6,12,24);EMA(12,26);RSI(6,12,24)"},
      {"SAR(4,1,50);kdj(9)", {{"SAR", {4, 1, 50}}, {"KDJ", {9, 3, 3}}}, "KDJ(9,3,3);SAR(4,1,50)"},
      // Full-width digits and spaces, other scripts' digits, tabs and line breaks.
      {"MA(\uff15,\u3000\uff11\uff10)", {{"MA", {5, 10}}}, "MA(5,10)"},
      {"RSI(\u0666)\n;\tMA(\u0967\u0968)", {{"RSI", {6}}, {"MA", {12}}}, "MA(12);RSI(6)"},
      {"BOLL(20,\uff12.\uff15)", {{"BOLL", {20, 2.5}}}, "BOLL(20,2.5)"},
      {"", {}, ""},
      {" ;\u3000; ", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto specs = parse_spec(c.text);
    EXPECT_EQ(specs, c.specs);
    EXPECT_EQ(format_spec(specs), c.canonical);
  }
}

TEST(ParseSpec, CanonicalFormIsStable) {
  const char* texts[] = {"ma(5,10);macd", "MACD(12,26,9); MA(5,10,5)", "MACD;MA(5,10)", " Ma ( 5 , 10 , 10 ) ; MACD(12)",
                         "vr;obv(30);dmi(14,6);boll(20,1.5)", "wr;ema(5);turn;vratio"};
  const std::string first = format_spec(parse_spec(texts[0]));
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto specs = parse_spec(t);
    std::string canonical = format_spec(specs);
    auto again = parse_spec(canonical);
    EXPECT_EQ(format_spec(again), canonical);
    // The canonical text parses to the same specs, sorted by id.
    EXPECT_EQ(again.size(), specs.size());
  }
  for (int i = 1; i < 4; ++i) EXPECT_EQ(format_spec(parse_spec(texts[i])), first) << texts[i];
}

TEST(ParseSpec, RejectedTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"MA(5,", "指标规格格式错误：MA(5,"},
      {"M A ( 5", "指标规格格式错误：MA(5"},
      {"1MA", "指标规格格式错误：1MA"},
      {"MA(5)x", "指标规格格式错误：MA(5)x"},
      {"\uff2d\uff21", "指标规格格式错误：\uff2d\uff21"},
      {"MA[5]", "指标规格格式错误：MA[5]"},
      {"KD", "未知指标：KD"},
      {"kd(1)", "未知指标：KD"},
      {"MA;ma", "指标 MA 重复出现"},
      {"MA(5);KD;MA", "未知指标：KD"},
      {"MA()", "指标 MA 的括号内没有参数"},
      {"MA(5,)", "指标 MA 的参数不是数字："},
      {"MA(1e2)", "指标 MA 的参数不是数字：1e2"},
      {"MA(+5)", "指标 MA 的参数不是数字：+5"},
      {"MA(.5)", "指标 MA 的参数不是数字：.5"},
      {"MA(5.)", "指标 MA 的参数不是数字：5."},
      {"MA(5\uff0c10)", "指标 MA 的参数不是数字：5\uff0c10"},
      {"MA((5))", "指标 MA 的参数不是数字：(5)"},
      {"MA(1,2,3,4,5,6,7)", "指标 MA 最多 6 个参数"},
      {"BOLL(20,2,3)", "指标 BOLL 最多 2 个参数"},
      {"ATR(14,1)", "指标 ATR 最多 1 个参数"},
      {"BOLL(20,0.4)", "指标 BOLL 的第 2 个参数应在 0.5\u20135 之间"},
      {"MA(5.5)", "指标 MA 的第 1 个参数应为整数"},
      {"MA(0)", "指标 MA 的第 1 个参数应在 1\u2013500 之间"},
      {"MA(5,-3)", "指标 MA 的第 2 个参数应在 1\u2013500 之间"},
      {"RSI(300)", "指标 RSI 的第 1 个参数应在 1\u2013250 之间"},
      {"SAR(10,2,60)", "指标 SAR 的第 3 个参数应在 5\u201350 之间"},
      {"MACD(12,26,9.5)", "指标 MACD 的第 3 个参数应为整数"},
      {"MA(99999999999999999999999)", "指标 MA 的第 1 个参数应在 1\u2013500 之间"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_spec(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const QxError& e) {
      EXPECT_EQ(e.code(), "BAD_REQUEST");
      EXPECT_EQ(e.http_status(), 400);
      EXPECT_EQ(e.message(), c.message);
      ASSERT_NE(e.detail(), nullptr);
      EXPECT_EQ((*e.detail())["spec"], c.text);
    }
  }
}

TEST(ComputeIndicators, KeysFollowSpecAndOutputOrder) {
  std::vector<double> c{10, 11, 12, 11, 13, 14, 13, 15};
  std::vector<double> h(c), l(c);
  for (auto& v : h) v += 0.5;
  for (auto& v : l) v -= 0.5;
  BarFrame f;
  f.size = c.size();
  f.close = c;
  f.high = h;
  f.low = l;
  auto out = compute_indicators(f, parse_spec("MACD;ma(5,2);boll(3)"));
  std::vector<std::string> keys;
  for (const auto& item : out) {
    keys.push_back(item.key);
    EXPECT_EQ(item.values.size(), c.size());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"MACD.DIF", "MACD.DEA", "MACD.MACD", "MA.MA5", "MA.MA2", "BOLL.MID",
                                            "BOLL.UPPER", "BOLL.LOWER"}));
  EXPECT_TRUE(same_series(out.at("MA.MA2"), primitives::MA(c, 2)));
  EXPECT_TRUE(compute_indicators(f, {}).empty());
  EXPECT_THROW(compute_indicators(f, std::vector<IndSpec>{{"NOPE", {}}}), QxError);
}

}  // namespace
}  // namespace qx::indicators
