// Validation of block documents and conditions: every message, the order of
// the error list, the limits, the warnings, and no exception for any JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "services/backtest/tests/block_testing.h"
#include "services/backtest/block_lang.h"

namespace qx::backtest {
namespace {

using testing::J;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the issues, so comparing two lists also checks the order in which errors are
// reported.
Pairs pairs(const std::vector<Issue>& issues) {
  Pairs out;
  for (const auto& i : issues) out.emplace_back(i.path, i.message);
  return out;
}

// Makes the actual issues readable in a failure message.
std::string show(const Pairs& p) {
  std::string out;
  for (const auto& [path, msg] : p) out += "(" + path + ", " + msg + ") ";
  return out;
}

// A comparison leaf of the close with a number.
std::string leaf(int v = 1) { return R"({"op":">","left":{"field":"close"},"right":)" + std::to_string(v) + "}"; }

// A document with the given entry and extra top-level members.
std::string doc_with(const std::string& entry, const std::string& extra = "") {
  // The text is joined as it stands, so `extra` must be bare members such as "rank":3, without
  // braces or a leading comma.
  return R"({"version":1,"entry":)" + entry + (extra.empty() ? "" : "," + extra) + "}";
}

// One document and the exact errors expected from it. An empty list means the document must be
// valid, and rebalance stays nullopt unless the case depends on the trading mode.
struct Case {
  std::string name;
  std::string doc;
  Pairs errors;
  std::optional<std::string> rebalance = std::nullopt;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Validation v = validate_strategy(J(c.doc), c.rebalance);
    // Only errors are compared, so a case may raise warnings without failing. EXPECT lets the
    // remaining cases run after a mismatch.
    EXPECT_EQ(pairs(v.errors), c.errors) << c.name << ": " << show(pairs(v.errors));
  }
}

// Problems of the document's own members are listed before those found inside entry, even when the
// entry is wrong too. A bad parameter reference in risk is the exception: it is found with the
// node errors and therefore comes after the entry's, while a plain risk value out of range still
// comes first.
TEST(BlockValidation, DocumentLevelErrorsComeFirstInOrder) {
  // An exit for the cases that should have a way out of a position.
  const std::string exit_leaf = R"("exit":)" + leaf();
  // Values such as 0, false, an empty list or an empty text count as no params or no risk, while
  // [1] is an error. Percentages exclude both ends, so 0 and 100 fail and 0.5 passes; holding days
  // include 1000 but not 1001. A parameter with a non-numeric value is reported where it is
  // defined and again where it is used. A reversed total_mv band such as [9,5] is accepted, a
  // negative bound is not.
  run({
      {"not an object", "[1]", {{"", "策略定义应为 JSON 对象"}}},
      {"unknown key, no entry", R"({"version":1,"foo":1})", {{"foo", "未知字段：foo"}, {"entry", "缺少入场条件"}}},
      {"version 2 before node errors", R"({"version":2,"entry":{"pattern":"nope"}})",
       {{"version", "version 应为 1"}, {"entry.pattern", "未知的 K 线形态：nope"}}},
      {"version true is not a number", R"({"version":true,"entry":)" + leaf() + "}", {{"version", "version 应为 1"}}},
      {"params not an object", doc_with(leaf(), R"("params":[1])"), {{"params", "params 应为对象"}}},
      {"params none forms", doc_with(leaf(), R"("params":0,"risk":false,)" + exit_leaf), {}},
      {"params empty list", doc_with(leaf(), R"("params":[],"risk":{},)" + exit_leaf), {}},
      {"risk empty text", doc_with(leaf(), R"("risk":"",)" + exit_leaf), {}},
      {"param not a number", doc_with(R"({"op":">","left":{"field":"close"},"right":{"param":"n"}})", R"("params":{"n":true})"),
       {{"params.n", "参数 n 的值不是数字"}, {"entry.right", "参数 n 的值不是数字"}}},
      {"risk not an object", doc_with(leaf(), R"("risk":[1])"), {{"risk", "risk 应为对象"}}},
      {"risk keys and values",
       doc_with(leaf(), R"("risk":{"stop":1,"stop_loss_pct":100,"take_profit_pct":0,"trailing_stop_pct":0.5,"max_hold_days":1001})"),
       {{"risk.stop", "未知的风控规则：stop"},
        {"risk.stop_loss_pct", "百分比应在 0–100 之间"},
        {"risk.take_profit_pct", "百分比应在 0–100 之间"},
        {"risk.max_hold_days", "持有天数应为 1–1000 的整数"}}},
      {"risk hold days", doc_with(leaf(), R"("risk":{"max_hold_days":1000})"), {}},
      {"risk hold fraction", doc_with(leaf(), R"("risk":{"max_hold_days":2.5})"),
       {{"risk.max_hold_days", "持有天数应为 1–1000 的整数"}}},
      {"risk reference error goes to the checker",
       doc_with(R"({"pattern":"x"})", R"("risk":{"stop_loss_pct":{"param":"s"},"take_profit_pct":200})"),
       {{"risk.take_profit_pct", "百分比应在 0–100 之间"},
        {"entry.pattern", "未知的 K 线形态：x"},
        {"risk.stop_loss_pct", "引用了未定义的参数：s"}}},
      {"rank without expr", doc_with(leaf(), R"("rank":{"order":"asc"})"), {{"rank", "rank 需要 expr"}}},
      {"rank not an object", doc_with(leaf(), R"("rank":3)"), {{"rank", "rank 需要 expr"}}},
      {"rank order", doc_with(leaf(), R"("rank":{"expr":{"field":"amount"},"order":"up"})"),
       {{"rank.order", "order 只能是 desc / asc"}}},
      {"weekly without rank", doc_with(leaf(), exit_leaf), {{"rank", "轮动模式（每周 / 每月调仓）必须设置排序"}}, "weekly"},
      {"signal without rank", doc_with(leaf(), exit_leaf), {}, "signal"},
      {"filters not an object", doc_with(leaf(), R"("filters":1)"), {{"filters", "filters 应为对象"}}},
      {"filters", doc_with(leaf(), R"("filters":{"x":1,"exclude_st":1,"total_mv":[1],"min_list_days":1.5,"min_price":-1,"min_amount_ma20":"a"})"),
       {{"filters.x", "未知的过滤条件：x"},
        {"filters.exclude_st", "exclude_st 应为 true / false"},
        {"filters.total_mv", "total_mv 应为 [下限, 上限]"},
        {"filters.min_list_days", "min_list_days 应为非负数"},
        {"filters.min_price", "min_price 应为非负数"},
        {"filters.min_amount_ma20", "min_amount_ma20 应为非负数"}}},
      {"filters band open side, upper below lower",
       doc_with(leaf(), R"("filters":{"total_mv":[null,5],"min_list_days":0})"), {}},
      {"filters band reversed", doc_with(leaf(), R"("filters":{"total_mv":[9,5]})"), {}},
      {"filters band negative", doc_with(leaf(), R"("filters":{"total_mv":[-1,null]})"),
       {{"filters.total_mv", "total_mv 应为 [下限, 上限]"}}},
      {"entry null is malformed", doc_with("null"), {{"entry", "条件格式错误"}}},
  });
}

TEST(BlockValidation, NodeMessages) {
  // Places the node under test on the left of a comparison, so its errors appear below entry.left.
  auto cmp = [](const std::string& left, const std::string& right = "1") {
    return R"({"op":">","left":)" + left + R"(,"right":)" + right + "}";
  };
  auto ind = [&](const std::string& node) { return doc_with(cmp(node)); };
  // One node can give several errors, as a cross with a bad direction and a missing b does.
  // Windows accept whole numbers from 1 to 500, also written as 5.0, but not 2.5 or true.
  // Indicator names ignore case, and `out` may be the plain name or include the period, so both MA
  // and MA20 fit a period of 20. MACD may be given fewer than its three parameters, but not four.
  // Values that are not text appear in messages in Python's notation, with single quotes and None.
  run({
      {"empty group", doc_with(R"({"all":[]})"), {{"entry.all", "分组至少要有一个条件"}}},
      {"any not a list", doc_with(R"({"any":3})"), {{"entry.any", "分组至少要有一个条件"}}},
      {"all wins over any", doc_with(R"({"all":[)" + leaf() + R"(],"any":[]})"), {}},
      {"not", doc_with(R"({"not":{"foo":1}})"), {{"entry.not", "条件格式错误"}}},
      {"cross", doc_with(R"({"cross":"left","a":{"field":"close"}})"),
       {{"entry.cross", "交叉方向只能是 up / down"}, {"entry.b", "表达式格式错误"}}},
      {"pattern list", doc_with(R"({"pattern":["hammer"]})"), {{"entry.pattern", "未知的 K 线形态：['hammer']"}}},
      {"divergence", doc_with(R"({"divergence":"kdj_top","within":0})"),
       {{"entry.divergence", "未知的背离类型：kdj_top"}, {"entry.within", "窗口长度应为 1–500 的整数"}}},
      {"within without cond", doc_with(R"({"within":3})"), {{"entry.cond", "条件格式错误"}}},
      {"consecutive", doc_with(R"({"consecutive":{"param":"k"},"cond":)" + leaf() + "}"),
       {{"entry.consecutive", "引用了未定义的参数：k"}}},
      {"compare op", doc_with(R"({"op":"=>","left":1,"right":2})"), {{"entry.op", "未知的比较符：=>"}}},
      {"compare missing right", doc_with(R"({"op":">","left":1})"), {{"entry.right", "表达式格式错误"}}},
      {"unknown condition", doc_with(R"({"left":1})"), {{"entry", "条件格式错误"}}},
      {"bool is no number", ind("true"), {{"entry.left", "表达式格式错误"}}},
      {"field", ind(R"({"field":"vwap"})"), {{"entry.left.field", "未知的行情字段：vwap"}}},
      {"field as object", ind(R"({"field":{"a":1}})"), {{"entry.left.field", "未知的行情字段：{'a': 1}"}}},
      {"ind unknown", ind(R"({"ind":"foo"})"), {{"entry.left.ind", "未知指标：foo"}}},
      {"ind lower case", ind(R"({"ind":"ma","params":[20]})"), {}},
      {"ind out as id", ind(R"({"ind":"ma","params":[20],"out":"MA"})"), {}},
      {"ind out as key", ind(R"({"ind":"MA","params":[20.0],"out":"MA20"})"), {}},
      {"ind wrong variadic out", ind(R"({"ind":"MA","params":[20],"out":"MA10"})"),
       {{"entry.left.out", "指标 MA 没有输出 MA10"}}},
      {"ind two periods", ind(R"({"ind":"MA","params":[5,20]})"), {{"entry.left.params", "指标 MA 参数个数不对"}}},
      {"ind no period", ind(R"({"ind":"RSI"})"), {{"entry.left.params", "指标 RSI 参数个数不对"}}},
      {"macd without out", ind(R"({"ind":"MACD"})"), {{"entry.left.out", "指标 MACD 没有输出 None"}}},
      {"macd one parameter", ind(R"({"ind":"MACD","params":[12],"out":"DEA"})"), {}},
      {"macd too many", ind(R"({"ind":"MACD","params":[12,26,9,1],"out":"DEA"})"),
       {{"entry.left.params", "指标 MACD 参数个数不对"}}},
      {"params not a list", ind(R"({"ind":"MACD","params":12,"out":"DEA"})"), {{"entry.left.params", "参数应为列表"}}},
      {"param item", ind(R"({"ind":"MACD","params":["a",{"param":"q"}],"out":"DEA"})"),
       {{"entry.left.params[0]", "应为数字或参数引用"}, {"entry.left.params[1]", "引用了未定义的参数：q"}}},
      {"param range", ind(R"({"ind":"MACD","params":[12,26.5],"out":"DEA"})"),
       {{"entry.left.params[1]", "指标 MACD 的第 2 个参数超出范围"}}},
      {"param range variadic", ind(R"({"ind":"MA","params":[0]})"),
       {{"entry.left.params[0]", "指标 MA 的第 1 个参数超出范围"}}},
      {"single output", ind(R"({"ind":"vratio"})"), {}},
      {"two outputs need out", ind(R"({"ind":"ATR"})"), {{"entry.left.out", "指标 ATR 没有输出 None"}}},
      {"fn unknown", ind(R"({"fn":"EXP","args":[1]})"), {{"entry.left.fn", "未知的函数：EXP"}}},
      {"fn arity", ind(R"({"fn":"MA","args":[{"field":"close"}]})"), {{"entry.left.args", "MA 需要 2 个参数"}}},
      {"fn args not a list", ind(R"({"fn":"ABS","args":1})"), {{"entry.left.args", "ABS 需要 1 个参数"}}},
      {"fn window 0", ind(R"({"fn":"MA","args":[{"field":"close"},0]})"),
       {{"entry.left.args[1]", "窗口长度应为 1–500 的整数"}}},
      {"fn window 501", ind(R"({"fn":"MA","args":[{"field":"close"},501]})"),
       {{"entry.left.args[1]", "窗口长度应为 1–500 的整数"}}},
      {"fn window 2.5", ind(R"({"fn":"MA","args":[{"field":"close"},2.5]})"),
       {{"entry.left.args[1]", "窗口长度应为 1–500 的整数"}}},
      {"fn window 5.0", ind(R"({"fn":"MA","args":[{"field":"close"},5.0]})"), {}},
      {"fn window bool", ind(R"({"fn":"MA","args":[{"field":"close"},true]})"),
       {{"entry.left.args[1]", "应为数字或参数引用"}}},
      {"COUNT and BARSLAST take conditions", ind(R"({"fn":"COUNT","args":[{"x":1},3]})"),
       {{"entry.left.args[0]", "条件格式错误"}}},
      {"MAX takes two expressions", ind(R"({"fn":"MAX","args":[{"field":"close"},"a"]})"),
       {{"entry.left.args[1]", "表达式格式错误"}}},
      {"arith op", ind(R"({"op":"^","args":[1,2]})"), {{"entry.left.op", "未知的运算符：^"}}},
      {"arith arity", ind(R"({"op":"+","args":[1]})"), {{"entry.left.args", "运算需要 2 个参数"}}},
      {"arith args", ind(R"({"op":"+","args":[1,"x"]})"), {{"entry.left.args[1]", "表达式格式错误"}}},
      {"malformed expression", ind(R"({"foo":1})"), {{"entry.left", "表达式格式错误"}}},
      {"number near the limit", ind("1e308"), {}},
      {"reference with another key is no reference", ind(R"({"param":"n","x":1})"), {{"entry.left", "表达式格式错误"}}},
      {"param name not text", ind(R"({"param":[1]})"), {{"entry.left", "引用了未定义的参数：[1]"}}},
      {"param window 10.0", doc_with(R"({"within":{"param":"w"},"cond":)" + leaf() + "}", R"("params":{"w":10.0})"), {}},
  });
}

TEST(BlockValidation, LevelsAndLeafLimit) {
  // A comparison at level 8 fails on its operands; a pattern at level 8 passes.
  auto nest = [](int levels, const std::string& inner) {
    std::string s = inner;
    // Each round adds one level of nesting and one ".not" to the expected path.
    for (int i = 0; i < levels; ++i) s = R"({"not":)" + s + "}";
    return s;
  };
  // Seven wrappers put the comparison on level 8 and its operands on level 9, so both operands are
  // reported; a pattern has no operands and passes there. In the last case the comparison is on
  // level 7 and ABS on level 8, so only its argument is too deep. The limit is tested before the
  // node's form: the bare 5 on level 9 gives the nesting error and not a format error.
  run({
      {"compare at 8", doc_with(nest(7, leaf())),
       {{"entry.not.not.not.not.not.not.not.left", "嵌套不能超过 8 层"},
        {"entry.not.not.not.not.not.not.not.right", "嵌套不能超过 8 层"}}},
      {"compare at 7", doc_with(nest(6, leaf())), {}},
      {"pattern at 8", doc_with(nest(7, R"({"pattern":"hammer"})")), {}},
      {"anything at 9", doc_with(nest(8, "5")), {{"entry.not.not.not.not.not.not.not.not", "嵌套不能超过 8 层"}}},
      {"number operand at 8 too", doc_with(nest(6, R"({"op":">","left":{"fn":"ABS","args":[1]},"right":1})")),
       {{"entry.not.not.not.not.not.not.left.args[0]", "嵌套不能超过 8 层"}}},
  });

  // 30 entry leaves and 21 exit leaves: the 51st leaf (in the exit) is reported once.
  auto group = [](const char* key, int n) {
    std::string g = std::string(R"({")") + key + R"(":[)";
    // Numbering the leaves makes them all different, so none repeats another.
    for (int i = 0; i < n; ++i) g += (i ? "," : "") + leaf(i);
    return g + "]}";
  };
  // Entry and exit share one counter. After 30 entry leaves the exit may hold 20 more, so its
  // 21st, at index 20, goes over the limit.
  run({{"51 leaves", doc_with(group("all", 30), R"("exit":)" + group("any", 21)), {{"exit.any[20]", "条件总数不能超过 50"}}},
       {"50 leaves", doc_with(group("all", 30), R"("exit":)" + group("any", 20)), {}}});

  // Leaves inside BARSLAST and COUNT in the rank count as well, and the
  // counter keeps counting after the limit without a second error.
  std::string entry50 = R"({"all":[)";
  // Uses up the limit exactly, so the first leaf inside the rank is number 51.
  for (int i = 0; i < 50; ++i) entry50 += (i ? "," : "") + leaf(i);
  entry50 += "]}";
  std::string rank = R"("rank":{"expr":{"op":"+","args":[{"fn":"BARSLAST","args":[)" + leaf() +
                     R"(]},{"fn":"COUNT","args":[{"pattern":"zz"},5]}]}})";
  // Number 51, inside BARSLAST, carries the limit error. Number 52, inside COUNT, is still
  // examined and reports its unknown pattern, but not the limit again.
  run({{"rank leaves", doc_with(entry50, rank),
        {{"rank.expr.args[0].args[0]", "条件总数不能超过 50"},
         {"rank.expr.args[1].args[0].pattern", "未知的 K 线形态：zz"}}}});
}

TEST(BlockValidation, OverrideAndCondition) {
  // The document uses n without defining it, so whether it is valid depends on the override alone.
  std::string doc = doc_with(R"({"op":">","left":{"ind":"MA","params":[{"param":"n"}]},"right":1})", R"("exit":)" + leaf());
  EXPECT_EQ(pairs(validate_strategy(J(doc)).errors), (Pairs{{"entry.left.params[0]", "引用了未定义的参数：n"}}));
  ParamMap over = {{"n", 20}};
  // The override supplies a name that the document's own params lack, and that is enough for the
  // reference to resolve.
  EXPECT_TRUE(validate_strategy(J(doc), std::nullopt, std::nullopt, &over).ok());
  // An override range is not checked here, but the values it yields are.
  ParamMap bad = {{"n", 0}};
  // The zero is reported where MA uses it, not at the override.
  EXPECT_EQ(pairs(validate_strategy(J(doc), std::nullopt, std::nullopt, &bad).errors),
            (Pairs{{"entry.left.params[0]", "指标 MA 的第 1 个参数超出范围"}}));

  Json params = J(R"({"n":20,"s":"x"})");
  auto cond = J(R"({"all":[{"op":">","left":{"ind":"ma","params":[{"param":"n"}]},"right":{"param":"s"}},{"pattern":"q"}]})");
  // The third argument replaces the root of every path, so the issues can point into a larger
  // document. The reference to n resolves to 20 and raises nothing, while s exists but holds text.
  EXPECT_EQ(pairs(validate_condition(cond, &params, "rule.condition")),
            (Pairs{{"rule.condition.all[0].right", "参数 s 的值不是数字"}, {"rule.condition.all[1].pattern", "未知的 K 线形态：q"}}));
  // Without a prefix the paths start at "condition", and without params the reference to n becomes
  // the first error.
  EXPECT_EQ(pairs(validate_condition(cond)).front().first, "condition.all[0].left.params[0]");
}

TEST(BlockValidation, Warnings) {
  // The editor's new document.
  Json fresh = J(R"({"version":1,"params":{},"entry":{"all":[{"op":">","left":{"field":"close"},"right":{"ind":"MA","params":[20]}}]},
    "exit":null,"risk":{"stop_loss_pct":null,"take_profit_pct":null,"trailing_stop_pct":null,"max_hold_days":null},
    "rank":null,"filters":{"exclude_st":true,"min_list_days":120,"min_amount_ma20":0,"min_price":0,"total_mv":null}})");
  // The nulls in exit, risk, rank and total_mv all count as not set, so a form nobody has filled
  // in is still valid.
  Validation v = validate_strategy(fresh, "signal", "cn");
  EXPECT_TRUE(v.ok());
  // A risk object with only null rules provides no exit, so the warning appears although the
  // object is present.
  EXPECT_EQ(pairs(v.warnings), (Pairs{{"exit", "没有任何离场条件和风控规则，只会在回测结束时离场"}}));

  // A risk rule is an exit too.
  Json with_risk = fresh;
  // A single rule is enough to remove the warning, even with exit still null.
  with_risk["risk"]["max_hold_days"] = 5;
  EXPECT_TRUE(validate_strategy(with_risk).warnings.empty());

  // Duplicates: key order ignored; 5 and 5.0 differ.
  Json dup = J(R"({"version":1,"exit":{"pattern":"doji"},"entry":{"all":[
      {"op":">","left":{"field":"close"},"right":5},
      {"op":">","left":{"field":"close"},"right":5.0},
      {"right":5,"left":{"field":"close"},"op":">"},
      {"op":">","left":{"field":"close"},"right":5.0}]}})");
  // Paths count from 0 but the messages count from 1: all[2] repeats all[0], called item 1, and
  // all[3] repeats all[1], called item 2. Each duplicate points back to its first occurrence.
  EXPECT_EQ(pairs(validate_strategy(dup).warnings),
            (Pairs{{"entry.all[2]", "与第 1 项入场条件完全相同"}, {"entry.all[3]", "与第 2 项入场条件完全相同"}}));

  // US and turnover, anywhere in the document.
  Json us = J(R"({"version":1,"exit":{"pattern":"doji"},"entry":{"op":">","left":{"fn":"MA","args":[{"field":"turnover_pct"},5]},"right":1}})");
  // The field sits inside a function argument and is still found. The path is empty because the
  // warning concerns the document as a whole.
  EXPECT_EQ(pairs(validate_strategy(us, std::nullopt, "us").warnings),
            (Pairs{{"", "美股没有换手率数据，turnover_pct 全为空值"}}));
  EXPECT_TRUE(validate_strategy(us, std::nullopt, "cn").warnings.empty());

  // Errors suppress every warning.
  Json broken = J(R"({"version":1,"entry":{"pattern":"x"}})");
  // This document has no exit either, so it would earn the missing-exit warning if its pattern
  // were known.
  Validation b = validate_strategy(broken);
  EXPECT_FALSE(b.ok());
  EXPECT_TRUE(b.warnings.empty());
}

TEST(BlockValidation, SameStructure) {
  EXPECT_TRUE(same_structure(J(R"({"a":[1,{"b":2.5}],"c":null})"), J(R"({"c":null,"a":[1,{"b":2.5}]})")));
  EXPECT_FALSE(same_structure(J("5"), J("5.0")));
  EXPECT_FALSE(same_structure(J("1"), J("true")));
  EXPECT_FALSE(same_structure(J("[1,2]"), J("[2,1]")));
  EXPECT_FALSE(same_structure(J(R"({"a":1})"), J(R"({"a":1,"b":1})")));
  EXPECT_TRUE(same_structure(J("-3"), Json(-3)));
  // The library's parser stores non-negative whole numbers as unsigned, while an int set in code
  // is stored as signed. Both forms of 3 must match, or parsed and built documents would differ.
  EXPECT_TRUE(same_structure(Json(std::uint64_t{3}), Json(std::int64_t{3})));
}

// Deeply nested documents, wrong types everywhere and random mutations of a
// full document: validation answers issues and never throws.
TEST(BlockValidation, NeverThrows) {
  // Built and placed by moves only: copying a value recurses once per level,
  // and 10,000 levels of copying overflow the test's own stack (a sanitized
  // build's frames are several times larger). The members exist before the
  // deep values arrive: an object that grows copies the members it holds.
  auto deep = [] {
    // Starts from a valid comparison, so only the depth is at fault.
    Json d = J(leaf());
    for (int i = 0; i < 10000; ++i) {
      Json outer = Json::object();
      outer["all"] = Json::array();
      outer["all"].push_back(std::move(d));
      // Moving hands over the inner tree without visiting it, and d can be assigned again
      // afterwards.
      d = std::move(outer);
    }
    return d;
  };
  // The null members reserve the places that the three assignments below fill.
  Json doc = {{"version", 1}, {"entry", nullptr}, {"exit", nullptr}, {"rank", {{"expr", nullptr}}}};
  doc["entry"] = deep();
  doc["exit"] = deep();
  doc["rank"]["expr"] = deep();
  Validation v;
  // v is declared outside the macro so that its result can be examined afterwards.
  EXPECT_NO_THROW(v = validate_strategy(doc));
  EXPECT_FALSE(v.ok());
  // The entry point for single conditions is checked on the same deep tree.
  EXPECT_NO_THROW(validate_condition(doc["entry"]));

  // Combines groups, crosses, windows, divergences, functions, references, risk, rank and filters,
  // so random changes can land in many kinds of node.
  Json base = J(R"({"version":1,"params":{"n":20,"k":2.5},
    "entry":{"all":[{"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"ma","params":[{"param":"n"}]}},
      {"any":[{"op":"<","left":{"ind":"RSI","params":[14]},"right":70},{"not":{"pattern":"doji"}}]},
      {"within":3,"cond":{"divergence":"macd_bottom","within":5}},
      {"consecutive":2,"cond":{"op":">","left":{"field":"volume"},"right":{"op":"*","args":[1.5,{"fn":"MA","args":[{"field":"volume"},20]}]}}}]},
    "exit":{"op":">","left":{"fn":"BARSLAST","args":[{"pattern":"hammer"}]},"right":{"fn":"COUNT","args":[{"pattern":"doji"},{"param":"n"}]}},
    "risk":{"stop_loss_pct":8,"max_hold_days":{"param":"n"}},
    "rank":{"expr":{"ind":"BOLL","params":[{"param":"n"},{"param":"k"}],"out":"UPPER"},"order":"asc"},
    "filters":{"total_mv":[null,1e12]}})");
  // The starting document must be valid, or its own errors would be mixed with those caused by a
  // mutation. The message lists what was wrong.
  ASSERT_TRUE(validate_strategy(base).ok()) << show(pairs(validate_strategy(base).errors));
  // Covers each JSON type, empty containers, numbers near the largest double, a reference that
  // resolves, and 501, just above the longest window.
  const std::vector<Json> replacements = {Json(), Json(true), Json(-1), Json(1e308), Json(-1e308), Json(0.5),
                                          Json("x"), Json::array(), Json::object(), J(R"({"param":"n"})"),
                                          J("[1,2,3]"), J(R"({"all":[]})"), Json(501)};
  // The standard fixes this engine's output, and the draws are reduced with % rather than through
  // a distribution, so a failing round comes back on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // Every round starts from the intact document, so changes do not pile up.
    Json d = base;
    // Walk to a random node and replace it (or drop a member).
    Json* node = &d;
    // Ends at a scalar or an empty container, since there is no child to choose there and a
    // modulus of zero would be undefined.
    for (int depth = 0; depth < 12 && node->is_structured() && !node->empty(); ++depth) {
      std::size_t i = rng() % node->size();
      auto it = node->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(i));
      // Stops early in about one of four steps, so inner objects, lists and even the whole
      // document can be replaced, not only the leaves.
      if (rng() % 4 == 0) break;
      node = &*it;
    }
    // Dropping a member produces documents with missing keys, which replacement alone cannot do. A
    // node that is not an object, or is empty, is replaced instead.
    if (rng() % 5 == 0 && node->is_object() && !node->empty()) {
      node->erase(node->begin());
    } else {
      *node = replacements[rng() % replacements.size()];
    }
    // The weekly mode requires a rank, so it also reaches that check when the rank has been
    // changed or removed.
    for (const char* rebalance : {"signal", "weekly"}) {
      // Raises n to 600, above the window limit of 500, so in odd rounds the COUNT window breaks
      // as well.
      ParamMap over = {{"n", 600}};
      // Prints the mutated document on failure, so it can be tried on its own without replaying
      // the rounds.
      EXPECT_NO_THROW(validate_strategy(d, rebalance, "us", round % 2 ? &over : nullptr)) << d.dump();
    }
  }
}

}  // namespace
}  // namespace qx::backtest
