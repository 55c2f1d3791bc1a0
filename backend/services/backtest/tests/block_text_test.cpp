// Golden texts of the block wording and of the conversion to code, and the
// number forms both use.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/backtest/tests/block_testing.h"
#include "services/backtest/block_text.h"

namespace qx::backtest {
namespace {

using testing::J;

TEST(BlockText, NumberForms) {
  const std::vector<std::pair<double, std::string>> g = {
      {20, "20"}, {20.0, "20"}, {0.05, "0.05"}, {1234567.5, "1.23457e+06"}, {2.5, "2.5"}, {-8, "-8"},
      {0.00001, "1e-05"}, {1.0 / 3, "0.333333"}, {-0.0, "0"}, {1e20, "100000000000000000000"}};
  for (const auto& [v, text] : g) EXPECT_EQ(num_text(v), text) << v;
  const std::vector<std::pair<double, std::string>> r = {
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1, "0.1"},   {2.5, "2.5"},          {20.0, "20.0"},
      {1e16, "1e+16"},    {1.5e16, "1.5e+16"}, {-0.5, "-0.5"}, {1e15, "1000000000000000.0"},
      {123.456, "123.456"}, {1.0 / 3, "0.3333333333333333"}, {2.5e-300, "2.5e-300"}, {0.0, "0.0"}};
  for (const auto& [v, text] : r) EXPECT_EQ(py_repr(v), text) << v;
}

TEST(BlockText, ExpressionAndConditionTexts) {
  const std::vector<std::pair<std::string, std::string>> exprs = {
      {R"({"field":"close"})", "收盘价"},
      {R"({"field":"close_pos"})", "收盘位置（0–100）"},
      {R"({"param":"n"})", "n"},
      {"0.05", "0.05"},
      {R"({"ind":"ma","params":[20]})", "MA(20)"},
      {R"({"ind":"MACD","params":[12,26,9],"out":"DIF"})", "MACD.DIF"},
      {R"({"ind":"MACD","params":[10,26],"out":"DIF"})", "MACD(10, 26).DIF"},
      {R"({"ind":"MACD","params":[{"param":"fast"}],"out":"DIF"})", "MACD(fast).DIF"},
      {R"({"ind":"MACD","params":[12.0],"out":"DEA"})", "MACD.DEA"},
      {R"({"ind":"BOLL","params":[20,2.5],"out":"UPPER"})", "BOLL(20, 2.5).UPPER"},
      {R"({"ind":"KDJ","out":"K"})", "KDJ.K"},
      {R"({"ind":"vratio"})", "VRATIO.VRATIO"},
      {R"({"op":"-","args":[{"field":"close"},{"op":"*","args":[2,{"ind":"ATR","out":"ATR"}]}]})",
       "收盘价 − (2 × ATR.ATR)"},
      {R"({"op":"/","args":[{"op":"+","args":[1,2]},3]})", "(1 + 2) ÷ 3"},
      {R"({"fn":"MA","args":[{"field":"close"},20]})", "MA(收盘价, 20)"},
      {R"({"fn":"MAX","args":[{"field":"open"},{"field":"close"}]})", "MAX(开盘价, 收盘价)"},
      {R"({"fn":"BARSLAST","args":[{"pattern":"doji"}]})", "距上次（出现十字星）的根数"},
      {R"({"fn":"COUNT","args":[{"op":">","left":{"field":"change_pct"},"right":0},{"param":"w"}]})",
       "w 根内（涨跌幅 % > 0）成立的次数"},
  };
  for (const auto& [node, text] : exprs) EXPECT_EQ(describe_expr(J(node)), text) << node;
  const std::vector<std::pair<std::string, std::string>> conds = {
      {R"({"op":">","left":{"field":"close"},"right":{"ind":"MA","params":[20]}})", "收盘价 > MA(20)"},
      {R"({"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}})", "MA(5) 上穿 MA(20)"},
      {R"({"cross":"down","a":{"field":"close"},"b":1})", "收盘价 下穿 1"},
      {R"({"pattern":"hammer"})", "出现锤子线"},
      {R"({"divergence":"macd_bottom"})", "1 日内确认 MACD 底背离"},
      {R"({"divergence":"rsi_top","within":{"param":"w"}})", "w 日内确认 RSI 顶背离"},
      {R"({"within":3,"cond":{"pattern":"doji"}})", "3 日内出现过（出现十字星）"},
      {R"({"consecutive":2,"cond":{"op":"<=","left":{"field":"change_pct"},"right":-1.5}})",
       "连续 2 日（涨跌幅 % ≤ -1.5）"},
      {R"({"not":{"op":"==","left":{"field":"close"},"right":{"field":"open"}}})", "不满足（收盘价 = 开盘价）"},
      {R"({"all":[{"op":">=","left":{"field":"close"},"right":10},{"any":[{"op":"!=","left":{"field":"volume"},"right":0},{"pattern":"doji"}]}]})",
       "收盘价 ≥ 10 且 （成交量 ≠ 0 或 出现十字星）"},
      {R"({"any":[{"pattern":"doji"},{"all":[{"pattern":"hammer"},{"pattern":"piercing"}]}]})",
       "出现十字星 或 （出现锤子线 且 出现刺透形态）"},
  };
  for (const auto& [node, text] : conds) EXPECT_EQ(describe(J(node)), text) << node;
  EXPECT_EQ(risk_lines({8.0, 12.5, 5.0, 20.0}),
            (std::vector<std::string>{"止损 −8%", "止盈 +12.5%", "跟踪止盈：从持有期最高收盘价回落 5%", "持有满 20 天离场"}));
  EXPECT_EQ(risk_lines({8.0, std::nullopt, std::nullopt, 20.0}), (std::vector<std::string>{"止损 −8%", "持有满 20 天离场"}));
}

TEST(BlockText, TopConditionsAndRiskValues) {
  EXPECT_TRUE(top_conds(nullptr).empty());
  Json null;
  EXPECT_TRUE(top_conds(&null).empty());
  Json all = J(R"({"all":[{"pattern":"doji"},{"pattern":"hammer"}]})");
  EXPECT_EQ(top_conds(&all).size(), 2u);
  Json any = J(R"({"any":[{"pattern":"doji"},{"pattern":"hammer"}]})");
  EXPECT_EQ(top_conds(&any).size(), 1u);
  Json doc = J(R"({"risk":{"stop_loss_pct":{"param":"s"},"take_profit_pct":{"param":"missing"},"trailing_stop_pct":null,"max_hold_days":{"param":"t"}}})");
  EXPECT_EQ(risk_values(doc, {{"s", 7.5}}), (RiskValues{7.5, std::nullopt, std::nullopt, std::nullopt}));
}

// One document with parameters 20 and 2.5, an `any` group inside `all`, BOLL
// with a reference and `out`, a divergence with `within`, an ascending rank
// and two risk rules.
const char* kGolden = R"({"version":1,"params":{"n":20,"k":2.5},
 "entry":{"all":[
   {"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[{"param":"n"}]}},
   {"any":[{"op":"<","left":{"ind":"RSI","params":[14]},"right":70},{"op":"!=","left":{"field":"turnover_pct"},"right":0}]},
   {"op":">","left":{"field":"close"},"right":{"ind":"BOLL","params":[{"param":"n"},{"param":"k"}],"out":"UPPER"}},
   {"divergence":"macd_bottom","within":5}]},
 "exit":{"consecutive":{"param":"n"},"cond":{"op":"<","left":{"field":"close"},"right":{"fn":"MA","args":[{"field":"close"},{"param":"n"}]}}},
 "risk":{"stop_loss_pct":8,"max_hold_days":{"param":"n"}},
 "rank":{"expr":{"op":"/","args":[{"field":"volume"},{"fn":"MA","args":[{"field":"volume"},20]}]},"order":"asc"}})";

TEST(BlockText, GoldenConversion) {
  const std::string want =
      "# 由积木策略自动生成（单向转换）\n"
      "PARAMS = {'n': 20, 'k': 2.5}\n"
      "\n"
      "\n"
      "def signals(df, p):\n"
      "    entry = (CROSS(IND(df, \"MA\", 5), IND(df, \"MA\", p[\"n\"])) & (CMP(IND(df, \"RSI\", 14), \"<\", 70) | "
      "NE(COL(df, \"turnover_pct\"), 0)) & CMP(COL(df, \"close\"), \">\", IND(df, \"BOLL\", p[\"n\"], p[\"k\"], "
      "out=\"UPPER\")) & (COUNT(DIVERGENCE(df, \"macd_bottom\"), 5) >= 1))\n"
      "    exit_ = (COUNT(CMP(COL(df, \"close\"), \"<\", MA(COL(df, \"close\"), int(p[\"n\"]))), int(p[\"n\"])) == "
      "int(p[\"n\"]))\n"
      "    return entry, exit_\n"
      "\n"
      "\n"
      "def rank(df, p):\n"
      "    return -(DIV(COL(df, \"volume\"), MA(COL(df, \"volume\"), 20)))\n"
      "\n"
      "\n"
      "# 积木里的风控规则在代码模式里没有对应写法，转换后不再生效：\n"
      "#   止损 −8%\n"
      "#   持有满 20 天离场\n";
  EXPECT_EQ(blocks_to_code(J(kGolden)), want);
}

TEST(BlockText, GoldenDescription) {
  EXPECT_EQ(describe_strategy(J(kGolden)),
            (std::vector<std::string>{"入场：MA(5) 上穿 MA(20)，RSI(14) < 70 或 换手率 ≠ 0，收盘价 > BOLL(20, 2.5).UPPER，5 "
                                      "日内确认 MACD 底背离",
                                      "离场：连续 20 日（收盘价 < MA(收盘价, 20)）", "止损 −8%", "持有满 20 天离场",
                                      "排序：成交量 ÷ MA(成交量, 20) 从低到高"}));
  // The override changes the values shown, not the names of unknown references.
  ParamMap over = {{"n", 10}, {"k", 2}};
  auto lines = describe_strategy(J(kGolden), &over);
  EXPECT_EQ(lines[0], "入场：MA(5) 上穿 MA(10)，RSI(14) < 70 或 换手率 ≠ 0，收盘价 > BOLL(10, 2).UPPER，5 日内确认 MACD 底背离");
  EXPECT_EQ(lines[3], "持有满 10 天离场");
  // One comparison as entry, no exit, a descending rank.
  auto simple = describe_strategy(J(R"({"version":1,"entry":{"op":">","left":{"field":"close"},"right":{"param":"x"}},
                                       "rank":{"expr":{"field":"amount"}}})"));
  EXPECT_EQ(simple, (std::vector<std::string>{"入场：收盘价 > x", "排序：成交额 从高到低"}));
}

TEST(BlockText, ConversionEdges) {
  // No exit, no rank: an all-false exit and the source ends after the return.
  std::string plain = blocks_to_code(J(R"({"version":1,"params":{"n":20.0,"w":0.0001},"entry":{"within":{"param":"n"},"cond":
      {"op":"!=","left":{"ind":"EMA","params":[{"param":"n"}],"out":"EMA20"},"right":0.1}}})"));
  EXPECT_EQ(plain,
            "# 由积木策略自动生成（单向转换）\n"
            "PARAMS = {'n': 20.0, 'w': 0.0001}\n"
            "\n"
            "\n"
            "def signals(df, p):\n"
            "    entry = (COUNT(NE(IND(df, \"EMA\", p[\"n\"]), 0.1), int(p[\"n\"])) >= 1)\n"
            "    exit_ = np.zeros(len(df), dtype=bool)\n"
            "    return entry, exit_\n");
  std::string more = blocks_to_code(J(R"({"version":1,"entry":{"any":[{"not":{"pattern":"doji"}},
      {"cross":"down","a":{"fn":"ABS","args":[{"field":"change_pct"}]},"b":{"op":"-","args":[1e-05,{"fn":"BARSLAST","args":[{"pattern":"hammer"}]}]}}]},
      "exit":{"consecutive":3,"cond":{"op":"==","left":{"fn":"MIN","args":[{"field":"low"},{"field":"open"}]},"right":{"fn":"ROC","args":[{"field":"close"},5.0]}}},
      "rank":{"expr":{"fn":"COUNT","args":[{"pattern":"doji"},10]},"order":"desc"}})"));
  EXPECT_NE(more.find("    entry = (~PATTERN(df, \"doji\") | CROSS((1e-05 - BARSLAST(PATTERN(df, \"hammer\"))), "
                      "ABS(COL(df, \"change_pct\"))))\n"),
            std::string::npos)
      << more;
  EXPECT_NE(more.find("    exit_ = (COUNT(CMP(MIN(COL(df, \"low\"), COL(df, \"open\")), \"==\", ROC(COL(df, \"close\"), 5)), 3) "
                      "== 3)\n"),
            std::string::npos)
      << more;
  EXPECT_TRUE(more.ends_with("def rank(df, p):\n    return (COUNT(PATTERN(df, \"doji\"), 10))\n")) << more;
  EXPECT_NE(more.find("PARAMS = {}\n"), std::string::npos);
}

}  // namespace
}  // namespace qx::backtest
