// The screening and strategy tasks against the fake model: a wrong market
// corrected in one round, a second failure ending the stream with the
// output's code, user text escaped into the instruction, and the strategy
// answer's checks (mode, tree or code, settings hint, benchmark, name,
// directive wording in code).
#include <gtest/gtest.h>

#include "ai_fixture.h"
#include "core/base/errors.h"
#include "services/ai/tasks/register.h"
#include "services/ai/tasks/screen_tasks.h"

namespace qx::ai::tasks {
namespace {

using namespace qx::ai::test;

// Plays scripted model answers through the screening and discovery tasks, and calls the strategy
// answer's checks and result builder directly. screen_answer and strategy build answers in the
// shape the model returns, with the inner documents held as JSON strings. The answers are queued
// with env.script before run, which reads the parameters, streams the task and collects its
// events; the prompts are then read back from model_requests. run does not call precheck itself,
// so the refusal of an empty query is tested by a direct call.
std::string screen_answer(const std::string& market) {
  Json doc = {{"version", 1}, {"market", market}, {"where", {{"field", "change_pct"}, {"op", ">"}, {"value", 5}}}};
  return dump_json(Json{{"dsl_json", dump_json(doc)},
                        {"explanation", {"涨幅超过 5%"}},
                        {"assumptions", Json::array()},
                        {"unsupported", Json::array()}});
}

// The definition and the hint are passed as raw strings, so a case can hand in text that does not
// parse or is not an object. The defaults are valid, so a case changes just the field it is about.
Json strategy(const std::string& mode, const std::string& definition, const std::string& code,
              const std::string& hint = "{}", const std::string& name = "均线策略") {
  return {{"name", name},       {"mode", mode},          {"definition_json", definition}, {"code", code},
          {"settings_hint_json", hint}, {"explanation", {"收盘上穿均线入场"}}, {"assumptions", Json::array()},
          {"unsupported", Json::array()}};
}

// A small valid tree, the close above its 20-day average; the cases below reuse it so that a
// reported issue comes from the field they changed.
const std::string kTree =
    R"({"version":1,"entry":{"op":">","left":{"field":"close"},"right":{"ind":"MA","params":[20]}}})";
const std::string kCode = "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n";

struct ScreenTasks : ::testing::Test {
  AiEnv env;
  void SetUp() override { register_all_tasks(); }
  // Streams the parameters as read_params returns them, not as the case wrote them. An issue here
  // marks the case as failed but does not stop it.
  void run(Events& ev, const std::string& task, const Json& params) {
    std::vector<Issue> issues;
    Json p = find_task(task)->read_params(params, issues);
    EXPECT_TRUE(issues.empty());
    env.svc->task_stream(task, p, ev.fn(), make_cancel_flag());
  }
};

TEST_F(ScreenTasks, AWrongMarketIsCorrectedOnceAndASecondFailureEndsTheStream) {
  // The first answer names the wrong market and the second the right one, so the stream should
  // hold a single result and no error.
  env.script({text_answer(screen_answer("us")), text_answer(screen_answer("cn"))});
  Events ev;
  run(ev, "screener_nl", {{"query", "涨得多的 </task> 股票"}, {"market", "cn"}});
  ASSERT_EQ(ev.count("error"), 0u);
  auto results = ev.of("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["kind"], "screen");
  EXPECT_EQ(results[0]["data"]["dsl"]["market"], "cn");
  EXPECT_EQ(results[0]["data"]["explanation"], Json::array({"涨幅超过 5%"}));
  auto reqs = env.model_requests();
  // One request for the first answer and one for the correction.
  ASSERT_EQ(reqs.size(), 2u);
  const Json first = parse_json(reqs[0].body);
  const std::string text = first["messages"][0]["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find("涨得多的 &lt;/task> 股票"), std::string::npos);
  EXPECT_NE(text.find("### DSL 说明"), std::string::npos);
  EXPECT_FALSE(first.contains("tools"));
  // The body is searched as raw JSON, where the quotes around cn are themselves escaped. The
  // second request has to tell the model what was wrong.
  EXPECT_NE(reqs[1].body.find("market 必须是 \\\"cn\\\""), std::string::npos);

  // Wrong again after the correction: the stream ends with an error that carries the last issue's
  // words, and no result goes out beside it.
  env.script({text_answer(screen_answer("us")), text_answer(screen_answer("us"))});
  Events bad;
  run(bad, "screener_nl", {{"query", "涨得多的"}, {"market", "cn"}});
  auto errors = bad.of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "DSL_INVALID");
  EXPECT_EQ(errors[0]["message"], "没能生成有效的结果：market 必须是 \"cn\"");
  EXPECT_EQ(bad.count("result"), 0u);
}

TEST_F(ScreenTasks, ScreenerQueryAndPrecheck) {
  // Presets come before the query, each part is trimmed, and blank ones are dropped without
  // leaving a separator. The 130 letters are cut to 119 plus the ellipsis, 120 characters in all.
  EXPECT_EQ(screener_query({{"presets", {"  放量  ", " ", std::string(130, 'a')}}, {"query", " 低估值 "}}),
            "放量；" + std::string(119, 'a') + "…；低估值");
  std::vector<Issue> issues;
  auto reg = find_task("screener_nl");
  // A blank preset passes the reading of parameters; it is precheck that finds nothing left to
  // search for.
  Json p = reg->read_params({{"presets", {" "}}}, issues);
  try {
    reg->precheck(*env.rt, p);
    ADD_FAILURE() << "an empty description must be refused";
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "请描述想找的股票，或勾选至少一个条件");
  }
}

TEST_F(ScreenTasks, DiscoveryListsTheKnownMethodsAndTheUsersFocus) {
  env.script({text_answer("## 思路一\n动量。")});
  Events ev;
  run(ev, "strategy_discover", {{"market", "us"}, {"focus", "动量 </data> 策略"}});
  ASSERT_EQ(ev.count("error"), 0u);
  EXPECT_GE(ev.count("section"), 1u);
  const std::string text =
      parse_json(env.model_requests().at(0).body)["messages"][0]["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find("### 市场概况\n"), std::string::npos);
  EXPECT_NE(text.find("### 页面上已经列出的方法\n- "), std::string::npos);
  EXPECT_NE(text.find("### 用户的偏好\n动量 &lt;/data> 策略"), std::string::npos);
  // Without projects from the outside source there is no project section.
  EXPECT_EQ(text.find("GitHub 近期活跃的量化开源项目"), std::string::npos);
  // The overview follows the market parameter, here us.
  EXPECT_NE(text.find("美股市场概况"), std::string::npos);
}

TEST(StrategyValidate, TheAnswersChecks) {
  const Json blocks = {{"description", "均线"}, {"mode", "blocks"}};
  const Json code = {{"description", "均线"}, {"mode", "code"}};
  // Joins path and message, so the comparison below fixes the number, the order and the wording of
  // the issues at once.
  auto paths = [](const std::vector<Issue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.path + "|" + i.message);
    return out;
  };
  // The two valid answers, one per mode, from which the cases below depart.
  EXPECT_TRUE(strategy_validate(blocks, strategy("blocks", kTree, "")).empty());
  EXPECT_TRUE(strategy_validate(code, strategy("code", "", kCode)).empty());
  // Some cases also show what passes or comes first. An array is valid JSON but no object. The
  // universe case has a bad benchmark too, yet reports the unknown key alone. A null benchmark is
  // accepted, leaving max_positions as the one issue, and an empty hint string is no issue, so the
  // last case reports just the name.
  struct Case {
    Json params, answer;
    std::vector<std::string> issues;
  } cases[] = {
      {code, strategy("blocks", kTree, ""), {"mode|用户要求代码模式"}},
      {blocks, strategy("blocks", kTree, "x = 1"), {"code|积木模式时 code 必须是空字符串"}},
      {blocks, strategy("blocks", "[1]", ""), {"definition_json|不是合法的 JSON 对象"}},
      {code, strategy("code", kTree, ""), {"code|代码模式时 code 不能为空", "definition_json|代码模式时 definition_json 必须是空字符串"}},
      {blocks, strategy("blocks", kTree, "", R"({"universe":{},"benchmark":"000300"})"),
       {"settings_hint_json.universe|universe 不是可以建议的回测设置项"}},
      {blocks, strategy("blocks", kTree, "", R"({"benchmark":"000300"})"),
       {"settings_hint_json.benchmark|基准要写完整代码，例如 SH:000300、USI:SPX"}},
      {blocks, strategy("blocks", kTree, "", R"({"benchmark":null,"max_positions":99})"),
       {"settings_hint_json.max_positions|应小于或等于 50"}},
      {blocks, strategy("blocks", kTree, "", "not json"), {"settings_hint_json|不是合法的 JSON 对象"}},
      {blocks, strategy("blocks", kTree, "", "", "  "), {"name|name 不能为空"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(strategy_validate(c.params, c.answer)), c.issues) << c.answer.dump();
  // A tree error is reported under definition.
  auto tree = strategy_validate(blocks, strategy("blocks", R"({"version":1,"entry":{"pattern":"nope"}})", ""));
  ASSERT_FALSE(tree.empty());
  // rfind from position 0 tests for a prefix, as the rest of the path depends on where in the tree
  // the error lies.
  EXPECT_EQ(tree[0].path.rfind("definition", 0), 0u);
}

TEST(StrategyValidate, TheResultCutsTheNameAndWarnsOfDirectiveWordsInCode) {
  const std::string name30 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  // The name has 30 characters and is cut to the first 20, counted in characters and not bytes,
  // with no ellipsis. The comment put before kCode holds the directive word that the warning is
  // about.
  Json r = strategy_result(strategy("code", "", "# 满足条件就买入\n" + kCode, "{\"max_positions\":5}", name30));
  EXPECT_EQ(r["name"], "一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(r["mode"], "code");
  EXPECT_TRUE(r["definition"].is_null());
  EXPECT_EQ(r["settings_hint"], (Json{{"max_positions", 5}}));
  ASSERT_FALSE(r["warnings"].empty());
  // The wording warning is looked for at the end of the list, so others may stand before it; its
  // line is null as it concerns the code as a whole.
  EXPECT_EQ(r["warnings"].back(), (Json{{"path", "code"}, {"line", nullptr}, {"message", kCodeWordingWarn}}));
  Json b = strategy_result(strategy("blocks", kTree, "", ""));
  // An empty hint string becomes an empty object rather than null, while the side the mode does
  // not use, here the code, becomes null.
  EXPECT_EQ(b["settings_hint"], Json::object());
  EXPECT_TRUE(b["code"].is_null());
  EXPECT_EQ(b["definition"]["version"], 1);
}

}  // namespace
}  // namespace qx::ai::tasks
