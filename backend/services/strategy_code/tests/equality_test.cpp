// Both roads and both modes agree to the bit: a block strategy computed in
// the calling thread and through a pool of block workers, and block
// documents covering every node kind against their code conversion run by a
// code worker.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "services/backtest/block_text.h"
#include "services/strategy_code/tests/fixtures.h"

namespace qx::strategy {
namespace {

using namespace testing;

// Pairs results by position, so both answers must list their symbols in the same order. The ASSERT
// macros return from this helper only; the calling test then goes on to its next document.
void expect_same(const SignalsAnswer& a, const SignalsAnswer& b, const std::string& what) {
  // Stops here on a size mismatch, because the loop indexes b by a's length.
  ASSERT_EQ(a.results.size(), b.results.size()) << what;
  for (std::size_t k = 0; k < a.results.size(); ++k) {
    const auto &x = a.results[k], &y = b.results[k];
    EXPECT_EQ(x.symbol, y.symbol) << what;
    EXPECT_EQ(x.idx, y.idx) << what;
    EXPECT_EQ(x.entry, y.entry) << what << " " << x.symbol;
    EXPECT_EQ(x.exit, y.exit) << what << " " << x.symbol;
    // Must hold before the ranks are read: the branch below tests only x.rank, yet dereferences
    // y.rank too.
    ASSERT_EQ(x.rank.has_value(), y.rank.has_value()) << what;
    if (x.rank) {
      ASSERT_EQ(x.rank->size(), y.rank->size());
      // Compares bytes rather than values: 0.0 and -0.0 count as different, while two NaNs with
      // identical bits count as the same, which == would get the other way round.
      EXPECT_EQ(std::memcmp(x.rank->data(), y.rank->data(), x.rank->size() * sizeof(double)), 0)
          << what << " " << x.symbol;
    }
  }
}

// The spec shares ownership of its own const copy of the document, so it stays valid after doc is
// gone.
StrategySpec blocks_spec(const Json& doc) {
  StrategySpec s;
  s.mode = "blocks";
  s.definition = std::make_shared<const Json>(doc);
  return s;
}

// Counts the bars flagged 1 in the entry columns, summed over the symbols; exits and ranks play no
// part.
std::size_t entries(const SignalsAnswer& a) {
  std::size_t n = 0;
  for (const auto& r : a.results) n += static_cast<std::size_t>(std::count(r.entry.begin(), r.entry.end(), 1));
  return n;
}

Json field(const char* k) { return {{"field", k}}; }
// Plain numbers convert to Json, so either side may be a literal: cmp("<", x, 70) gives {"op":
// "<", "left": x, "right": 70}.
Json cmp(const char* op, Json l, Json r) { return {{"op", op}, {"left", std::move(l)}, {"right", std::move(r)}}; }
// The second argument may be a window or another series: fn("MA", field("volume"), 20) gives
// {"fn": "MA", "args": [{"field": "volume"}, 20]}.
Json fn(const char* f, Json a, Json b) { return {{"fn", f}, {"args", Json::array({std::move(a), std::move(b)})}}; }
Json fn1(const char* f, Json a) { return {{"fn", f}, {"args", Json::array({std::move(a)})}}; }
Json arith(const char* op, Json a, Json b) { return {{"op", op}, {"args", Json::array({std::move(a), std::move(b)})}}; }
// The name must be a key of the same document's "params"; in the first document ref("n") stands
// for 20.
Json ref(const char* name) { return {{"param", name}}; }

// Documents that between them use every field, function, operator,
// condition kind, indicator form and rank order.
std::vector<Json> documents() {
  std::vector<Json> docs;
  // The one document with "params": its references serve as indicator parameters, a function
  // window and a "within" length. It also spells an indicator both "ma" and "MA", and gives a
  // divergence with and without "within".
  docs.push_back(Json{
      {"version", 1},
      {"params", {{"n", 20}, {"k", 2.5}, {"w", 3.0}}},
      {"entry",
       {{"all", Json::array({
                    {{"cross", "up"}, {"a", {{"ind", "ma"}, {"params", {5}}}}, {"b", {{"ind", "MA"}, {"params", {ref("n")}}}}},
                    cmp("<", {{"ind", "RSI"}, {"params", {14}}}, 70),
                    cmp(">", field("volume"), arith("*", 1.5, fn("MA", field("volume"), 20))),
                    {{"any", Json::array({cmp(">=", field("change_pct"), 0), cmp("<=", field("close_pos"), 50)})}},
                    {{"not", cmp("==", field("close"), field("open"))}},
                    cmp("!=", field("gap_pct"), 0),
                })}}},
      {"exit",
       {{"any", Json::array({
                    {{"cross", "down"},
                     {"a", field("close")},
                     {"b", {{"ind", "BOLL"}, {"params", {ref("n"), ref("k")}}, {"out", "MID"}}}},
                    {{"within", ref("w")}, {"cond", {{"pattern", "doji"}}}},
                    {{"consecutive", 3}, {"cond", cmp("<", field("body_pct"), 0)}},
                    {{"divergence", "macd_top"}, {"within", 5}},
                    {{"divergence", "rsi_bottom"}},
                })}}},
      {"rank", {{"expr", arith("/", fn("ROC", field("close"), 10), fn("STD", field("close"), ref("n")))}, {"order", "asc"}}},
  });
  // Uses literal windows throughout, passes conditions as arguments to BARSLAST and COUNT, and
  // leaves out "params" for several indicators and "order" for the rank.
  docs.push_back(Json{
      {"version", 1},
      {"entry",
       {{"any", Json::array({
                    cmp(">", fn("REF", field("close"), 1), fn("EMA", field("close"), 12)),
                    cmp(">", fn("SUM", field("amount"), 5), arith("*", fn("HHV", field("amount"), 10), 3)),
                    cmp("<", fn("LLV", field("low"), 20), arith("-", field("high"), fn1("ABS", field("upper_shadow_pct")))),
                    cmp(">", fn("MAX", field("lower_shadow_pct"), field("amplitude_pct")), fn("MIN", 2, field("turnover_pct"))),
                    cmp("<", fn1("BARSLAST", cmp(">", field("close"), fn("WMA", field("close"), 10))), 3),
                    cmp(">=", fn("COUNT", cmp(">", field("close"), fn("AVEDEV", field("close"), 10)), 5), 4),
                    cmp(">", fn("SLOPE", field("close"), 10), 0),
                })}}},
      {"exit",
       {{"all", Json::array({
                    cmp(">", {{"ind", "kdj"}, {"out", "J"}}, 90),
                    cmp("<", {{"ind", "MACD"}, {"params", {10, 26}}, {"out", "DEA"}}, {{"ind", "MACD"}, {"out", "DIF"}}),
                    cmp(">", {{"ind", "DMI"}, {"out", "ADX"}}, 20),
                    cmp(">", {{"ind", "ATR"}, {"out", "ATR"}}, 0),
                })}}},
      {"rank", {{"expr", arith("-", {{"ind", "KDJ"}, {"out", "K"}}, {{"ind", "KDJ"}, {"out", "D"}})}}},
  });
  docs.push_back(Json{{"version", 1}, {"entry", {{"pattern", "hammer"}}}});
  // expect_same compares nothing about risk, so this shows only that signals still agree when a
  // "risk" section is present.
  docs.push_back(Json{{"version", 1},
                      {"entry", {{"divergence", "macd_bottom"}, {"within", 3}}},
                      {"exit", {{"divergence", "rsi_top"}}},
                      {"risk", {{"stop_loss_pct", 8}}}});
  return docs;
}

class Equality : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test, so the worker executable is set before either test
  // makes a pool.
  static void SetUpTestSuite() { use_built_backend(); }
};

TEST_F(Equality, ABlockStrategyGivesTheSameBitsInTheCallingThreadAndThroughThePool) {
  // Fixed seeds give both runs the same bars; with 300 bars, f steps from 1.0 to 1.25 at index
  // 150.
  auto u = random_universe(250, 300, 11);
  auto set = u.payloads();
  auto pool = make_pool("blocks", 2);
  for (const auto& doc : documents()) {
    auto spec = blocks_spec(doc);
    auto here = run_signals(spec, set, u.days, keep_all());
    RunOptions o;
    // A raw pointer that owns nothing: pool has to outlive the runs, and the same workers serve
    // each document in turn.
    o.pool = pool.get();
    auto pooled = run_signals(spec, set, u.days, keep_all(), o);
    expect_same(here, pooled, dump_json(doc));
  }
}

TEST_F(Equality, ConvertedBlocksGiveTheirBlocksSignalsBitForBit) {
  auto u = random_universe(12, 600, 23);
  auto set = u.payloads();
  auto pool = make_pool("code", 1);
  RunOptions o;
  o.pool = pool.get();
  for (const auto& doc : documents()) {
    // The reference run takes no options and so no pool; only the converted code goes to the
    // worker.
    auto blocks = run_signals(blocks_spec(doc), set, u.days, keep_all());
    auto code = run_signals(code_spec(backtest::blocks_to_code(doc)), set, u.days, keep_all(), o);
    expect_same(blocks, code, backtest::blocks_to_code(doc));
    // Two answers without a single entry would also compare equal. Counting one side is enough,
    // since expect_same has already compared the entry columns.
    EXPECT_GT(entries(blocks), 0u) << dump_json(doc);  // the document tests something
  }
}

}  // namespace
}  // namespace qx::strategy
