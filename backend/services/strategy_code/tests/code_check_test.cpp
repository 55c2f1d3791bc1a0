// The static check of code-mode strategies: the size, line and syntax rules,
// the walk's findings in walk order, the warning, and the sources that break
// the parser itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "services/strategy_code/code_mode.h"

namespace qx::strategy {
namespace {

const std::string kSignals = "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n";
const std::string kParamsWarning = "没有定义 PARAMS，参数敏感性分析无法调整参数";
const std::string kImport = "不允许 import（np、pd、math 和指标函数已经可以直接使用）";

using Found = std::vector<std::pair<std::optional<int>, std::string>>;

// Keeps the findings in the order reported, so comparing the result with a Found checks their
// order and number as well as their text.
Found errors_of(const std::string& src) {
  Found out;
  for (const auto& e : check_code(src).errors) out.emplace_back(e.line, e.message);
  return out;
}

// The padding lengthens a trailing comment, so the size changes while the syntax stays valid.
// `bytes` must be at least the length of the fixed part, or the unsigned subtraction wraps.
std::string padded_to(std::size_t bytes) {
  std::string src = kSignals + "PARAMS = {}\n#";
  src.append(bytes - src.size(), 'x');
  return src;
}

std::string lines(int count, bool final_feed) {
  std::string src = "PARAMS = {}\n" + kSignals;
  int have = 4;
  for (; have < count; ++have) src += "\nx = 1";
  return final_feed ? src + "\n" : src;
}

TEST(CodeCheck, SizeLineAndBlankRulesStopAtTheirOneError) {
  struct Case {
    std::string name, src;
    Found errors;
  } cases[] = {
      {"blank", " \n\t ", {{std::nullopt, "代码为空"}}},
      {"20480 bytes", padded_to(20480), {}},
      {"20481 bytes", padded_to(20481), {{std::nullopt, "代码不能超过 20 KB"}}},
      {"500 lines", lines(500, false), {}},
      {"500 lines and a final line feed", lines(500, true), {{std::nullopt, "代码不能超过 500 行"}}},
  };
  for (const auto& c : cases) {
    auto r = check_code(c.src);
    Found got;
    for (const auto& e : r.errors) got.emplace_back(e.line, e.message);
    EXPECT_EQ(got, c.errors) << c.name;
    // The blank source has no PARAMS either, so this shows that a rule that stops the check also
    // keeps the warning back.
    if (!c.errors.empty()) {
      EXPECT_TRUE(r.warnings.empty()) << c.name;
    }
  }
}

// Whole lists are compared, so an extra finding fails a case too. The lambda yields two, one for
// the parameter and one for its use, while an underscore name in an annotation yields none. A
// nested signals does not count as defined, and that finding has no line.
TEST(CodeCheck, EachFindingNamesItsNodeAndLine) {
  struct Case {
    std::string src;
    Found errors;
  } cases[] = {
      {"import numpy as np\n" + kSignals, {{1, kImport}}},
      {"from math import *\n" + kSignals, {{1, kImport}}},
      {kSignals + "x = p._data\n", {{3, "不允许访问下划线开头的属性：_data"}}},
      {kSignals + "eval = 1\n", {{3, "不允许使用 eval"}}},
      {kSignals + "f = __import__\n", {{3, "不允许使用下划线开头的名字：__import__"}}},
      {kSignals + "f = lambda _k: _k\n",
       {{3, "不允许下划线开头的参数名：_k"}, {3, "不允许使用下划线开头的名字：_k"}}},
      {kSignals + "def _helper(x):\n    return x\n", {{3, "不允许下划线开头的函数名：_helper"}}},
      {kSignals + "def g(x: _T) -> int:\n    return x\n", {}},
      {kSignals + "def g():\n    global y\n", {{4, "不允许 global"}}},
      {kSignals + "def g():\n    yield 1\n", {{4, "不允许 yield"}}},
      {kSignals + "async def g():\n    await g()\n", {{3, "不允许 async"}, {4, "不允许 async"}}},
      {kSignals + "class K:\n    pass\n", {{3, "不允许定义 class"}}},
      // Depth first: the inner list's name before the outer list's.
      {kSignals + "q = [[_deep], _shallow]\n",
       {{3, "不允许使用下划线开头的名字：_deep"}, {3, "不允许使用下划线开头的名字：_shallow"}}},
      {"def g(df, p):\n    def signals(df, p):\n        return 1, 2\n    return 1\n",
       {{std::nullopt, "必须定义 signals(df, p)"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(errors_of(c.src), c.errors) << c.src;
}

TEST(CodeCheck, SeveralFaultsComeInWalkOrderWithTheMissingSignalsLast) {
  const std::string src =
      "PARAMS = {'n': 5}\n"
      "def helper(df, p):\n"
      "    import pandas\n"
      "    x = df._mgr\n"
      "    eval = 3\n"
      "    f = lambda _k: 1\n"
      "    return x\n";
  // Here the lambda's body never uses _k, so only the parameter is reported.
  Found want = {{3, kImport},
                {4, "不允许访问下划线开头的属性：_mgr"},
                {5, "不允许使用 eval"},
                {6, "不允许下划线开头的参数名：_k"},
                {std::nullopt, "必须定义 signals(df, p)"}};
  EXPECT_EQ(errors_of(src), want);
  try {
    // The same source through the throwing entry point: the first finding becomes the message, and
    // the detail carries all five.
    ensure_code_valid(src);
    FAIL() << "no CODE_INVALID";
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "CODE_INVALID");
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_EQ(e.message(), kImport);
    const Json& errors = (*e.detail())["errors"];
    // Must stop the test on a mismatch, because errors[4] is read below.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0], (Json{{"path", nullptr}, {"line", 3}, {"message", kImport}}));
    EXPECT_TRUE(errors[4]["line"].is_null());
  }
}

// PARAMS has to be a direct target of an ordinary assignment, chained ones included; annotated,
// unpacking and augmented forms still warn. The value is not judged here, so a text passes.
TEST(CodeCheck, ThePlainParamsAssignmentAloneSilencesTheWarning) {
  struct Case {
    std::string params;
    bool warned;
  } cases[] = {{"", true},
               {"PARAMS = {'n': 'text'}\n", false},
               {"a = PARAMS = {}\n", false},
               {"PARAMS: dict = {}\n", true},
               {"PARAMS, b = {}, 1\n", true},
               {"PARAMS += {}\n", true}};
  for (const auto& c : cases) {
    auto r = check_code(c.params + kSignals);
    EXPECT_TRUE(r.errors.empty()) << c.params;
    EXPECT_EQ(r.warnings.size(), c.warned ? 1u : 0u) << c.params;
    if (c.warned && !r.warnings.empty()) {
      EXPECT_EQ(r.warnings[0].message, kParamsWarning);
    }
  }
}

// Both deep nestings come to 20,006 bytes, under the 20,480 limit, so the parser is reached before
// any size error. The NUL case passes its length explicitly, since a plain literal would end at
// the NUL.
TEST(CodeCheck, SourcesThatBreakTheParserAreSyntaxErrors) {
  struct Case {
    std::string name, src;
    std::optional<int> line;
  } cases[] = {
      {"invalid syntax", kSignals + "x = = 1\n", 3},
      {"20 KB of unary minus", "x = " + std::string(20000, '-') + "1\n", std::nullopt},
      {"5,000 nested not", "x = " + [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "not ";
         return s;
       }() + "1\n", std::nullopt},
      {"a NUL byte", kSignals + std::string("x = 1\0", 6) + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_code(c.src);
    ASSERT_EQ(r.errors.size(), 1u) << c.name;
    // Only the prefix is compared; the rest of the message is left open.
    EXPECT_EQ(r.errors[0].message.rfind("语法错误：", 0), 0u) << c.name << ": " << r.errors[0].message;
    // An empty line in this table means the line is not checked, not that none is expected.
    if (c.line) {
      EXPECT_EQ(r.errors[0].line, c.line) << c.name;
    }
    EXPECT_TRUE(r.warnings.empty()) << c.name;
  }
}

TEST(CodeCheck, HashIsTheSha256OfTheUtf8Bytes) {
  EXPECT_EQ(code_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two characters but six bytes in UTF-8; only the digest's length, 32 bytes as hex digits, is
  // checked.
  EXPECT_EQ(code_hash("策略").size(), 64u);
}

}  // namespace
}  // namespace qx::strategy
