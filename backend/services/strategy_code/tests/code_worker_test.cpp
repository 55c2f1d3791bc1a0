// Code-mode strategies through real worker processes of the built backend.
#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "services/strategy_code/tests/fixtures.h"

namespace qx::strategy {
namespace {

using namespace testing;

class CodeWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_built_backend(); }
  static Pool& pool() {
    static auto p = make_pool("code", 1);
    return *p;
  }
  // One symbol of n bars; every bar on the axis.
  static SignalsAnswer run(const std::string& src, std::size_t n = 3, int symbols = 1) {
    auto u = random_universe(symbols, n);
    auto set = u.payloads();
    RunOptions o;
    o.pool = &pool();
    return run_signals(code_spec(src), set, u.days, keep_all(), o);
  }
  static QxError failure(const std::string& src, std::size_t n = 3) {
    try {
      run(src, n);
    } catch (const QxError& e) {
      return e;
    }
    ADD_FAILURE() << "no failure for:\n" << src;
    return QxError("NONE", 0, "");
  }
};

TEST_F(CodeWorker, SmokeEntriesComeBack) {
  auto a = run("def signals(df, p):\n    return df['close'] > 0, [False] * len(df)\n");
  ASSERT_EQ(a.results.size(), 1u);
  EXPECT_EQ(a.results[0].entry, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(a.results[0].exit, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace qx::strategy
