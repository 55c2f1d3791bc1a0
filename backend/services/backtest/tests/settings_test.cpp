// The backtest settings record read as a route body would be: defaults,
// bounds, the cross-field rules at the record's own path, and whether
// `min_commission` was given.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/schema.h"
#include "schemas/backtests.h"

namespace qx::schemas {
namespace {

using schema::ValidationError;

// The one way these tests read a body. It throws ValidationError when the body is refused.
BacktestSettings read_settings(const Json& body) { return schema::from_json<BacktestSettings>(body); }

// The {path, message} pairs of a refused body.
std::vector<std::pair<std::string, std::string>> refusals(const Json& body) {
  // An accepted body gives an empty list. Paths are relative to the settings record, so a rule
  // about the record as a whole has an empty path.
  try {
    read_settings(body);
  } catch (const ValidationError& e) {
    std::vector<std::pair<std::string, std::string>> out;
    Json detail = schema::validation_detail(e.errors());
    for (const auto& item : detail["errors"])
      out.emplace_back(item["path"].get<std::string>(), item["message"].get<std::string>());
    return out;
  }
  return {};
}

// The default universe is complete in itself, with kind and index both filled in. The dates and
// the lot size have no default value and stay absent.
TEST(BacktestSettings, EmptyObjectGivesTheDefaults) {
  BacktestSettings s = read_settings(Json::object());
  EXPECT_EQ(s.market, "cn");
  EXPECT_EQ(s.universe.kind, "index");
  EXPECT_EQ(s.universe.index, "SH:000300");
  EXPECT_FALSE(s.start);
  EXPECT_FALSE(s.end);
  EXPECT_EQ(s.initial_cash, 1000000);
  EXPECT_EQ(s.max_positions, 10);
  EXPECT_EQ(s.max_weight_pct, 20);
  EXPECT_EQ(s.rebalance, "signal");
  EXPECT_EQ(s.exec_price, "next_open");
  EXPECT_EQ(s.commission_bps, 2.5);
  EXPECT_EQ(s.min_commission, 5);
  EXPECT_EQ(s.slippage_bps, 5);
  EXPECT_FALSE(s.lot_size);
  EXPECT_TRUE(s.params.empty());
  // min_commission reads 5 here, yet it does not count as given: the record tracks whether the key
  // was present apart from its value.
  EXPECT_FALSE(s.gave_min_commission());
}

TEST(BacktestSettings, BoundsAndCrossFieldRules) {
  // Lists one symbol either side of the limit: 500 are accepted and 501 refused.
  std::vector<std::string> symbols500, symbols501;
  for (int i = 0; i < 501; ++i) {
    char code[16];
    // Zero-padded to six digits, each code takes nine characters and fits the buffer with its
    // terminator.
    std::snprintf(code, sizeof code, "SZ:%06d", i);
    if (i < 500) symbols500.emplace_back(code);
    symbols501.emplace_back(code);
  }
  // A case counts as accepted only if path and message_part are both empty. An empty path with a
  // message is a refusal by the record's own rule, as with start and end.
  struct Case {
    Json body;
    std::string path;  // empty: accepted
    std::string message_part;
  };
  // Limits come in pairs, such as 10000 and 9999.99, or 30 and 30.01. An empty symbol list breaks
  // the rule of the universe and is reported there, while 501 symbols break the bound of the
  // member and are reported at universe.symbols. A given universe of kind index gets no default
  // index, unlike an absent universe. Equal dates are refused, and 2024-02-30 fails as a date at
  // its own member.
  const std::vector<Case> cases = {
      {{{"initial_cash", 10000}}, "", ""},
      {{{"initial_cash", 100000000}}, "", ""},
      {{{"initial_cash", 9999.99}}, "initial_cash", "10000"},
      {{{"max_positions", 0}}, "max_positions", ""},
      {{{"max_positions", 51}}, "max_positions", ""},
      {{{"max_positions", 2.5}}, "max_positions", ""},
      {{{"commission_bps", 30}}, "", ""},
      {{{"commission_bps", 30.01}}, "commission_bps", ""},
      {{{"min_commission", -1}}, "min_commission", ""},
      {{{"lot_size", 0}}, "lot_size", ""},
      {{{"market", "hk"}}, "market", ""},
      {{{"rebalance", "daily"}}, "rebalance", ""},
      {{{"params", {{"n", "x"}}}}, "params.n", ""},
      {{{"params", {{"n", true}}}}, "params.n", ""},
      {{{"universe", {{"kind", "list"}, {"symbols", Json::array()}}}}, "universe", "kind=list 需要 1–500 只股票"},
      {{{"universe", {{"kind", "list"}}}}, "universe", "kind=list 需要 1–500 只股票"},
      {{{"universe", {{"kind", "list"}, {"symbols", symbols500}}}}, "", ""},
      {{{"universe", {{"kind", "list"}, {"symbols", symbols501}}}}, "universe.symbols", ""},
      {{{"universe", {{"kind", "index"}}}}, "universe", "kind=index 需要 index"},
      {{{"universe", {{"kind", "index"}, {"index", ""}}}}, "universe", "kind=index 需要 index"},
      {{{"universe", {{"kind", "all"}}}}, "", ""},
      {{{"universe", {{"kind", "sector"}}}}, "universe.kind", ""},
      {{{"start", "2024-01-02"}, {"end", "2024-01-02"}}, "", "start 应早于 end"},
      {{{"start", "2024-03-01"}, {"end", "2024-01-02"}}, "", "start 应早于 end"},
      {{{"start", "2024-01-02"}, {"end", "2024-01-03"}}, "", ""},
      {{{"start", "2024-01-02"}}, "", ""},
      {{{"end", "2024-01-02"}}, "", ""},
      {{{"start", "2024-02-30"}}, "start", ""},
  };
  for (const auto& c : cases) {
    auto got = refusals(c.body);
    if (c.path.empty() && c.message_part.empty()) {
      EXPECT_TRUE(got.empty()) << c.body.dump() << " -> " << (got.empty() ? "" : got[0].second);
      continue;
    }
    // Exactly one refusal per body, so a single mistake must not trigger further messages.
    ASSERT_EQ(got.size(), 1u) << c.body.dump();
    EXPECT_EQ(got[0].first, c.path) << c.body.dump();
    // An empty message_part is found in any text, so those cases check the path alone.
    EXPECT_NE(got[0].second.find(c.message_part), std::string::npos) << c.body.dump() << " -> " << got[0].second;
  }
}

TEST(BacktestSettings, CrossFieldRuleWaitsForItsMembers) {
  // A member problem is reported alone; the record rule runs on clean members only.
  auto got = refusals({{"start", "2024-03-01"}, {"end", "2024-01-02"}, {"max_positions", 0}});
  // The dates are in the wrong order as well, but that stays unreported until max_positions is
  // corrected.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "max_positions");
  // Under a route body the rule reports at the object that holds it.
  try {
    // The extra argument is the root under which locations are reported, so the universe rule gets
    // body in front of its own name.
    schema::from_json<BacktestSettings>(Json{{"universe", {{"kind", "index"}}}}, "body");
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].loc.size(), 2u);  // body, universe
  }
}

TEST(BacktestSettings, MinCommissionPresenceSurvivesTheStoredForm) {
  BacktestSettings us = read_settings({{"market", "us"}});
  EXPECT_FALSE(us.gave_min_commission());
  // The value equals the default on purpose: only the presence of the key tells this record from
  // the one above.
  BacktestSettings given = read_settings({{"market", "us"}, {"min_commission", 5}});
  EXPECT_TRUE(given.gave_min_commission());
  // Zero is a commission someone chose, not a missing one.
  EXPECT_TRUE(read_settings({{"min_commission", 0}}).gave_min_commission());

  // The stored form writes every member, absent ones as null, dates as ISO.
  Json stored = schema::to_json(read_settings({{"market", "us"}, {"start", "2023-01-03"}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  // The comparison includes the order, which is not alphabetical, so the JSON type has to keep its
  // keys in the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"market", "universe", "start", "end", "initial_cash", "benchmark",
                                            "max_positions", "max_weight_pct", "rebalance", "exec_price",
                                            "commission_bps", "min_commission", "slippage_bps", "lot_size",
                                            "params"}));
  EXPECT_EQ(stored["start"], "2023-01-03");
  // Absent members are stored as null instead of being left out, and the read below has to accept
  // those nulls as absent again.
  EXPECT_TRUE(stored["end"].is_null());
  EXPECT_TRUE(stored["lot_size"].is_null());
  EXPECT_EQ(stored["universe"], parse_json(R"({"kind":"index","index":"SH:000300","group_id":null,"symbols":null})"));
  // Read back, it validates again and counts as having given the key.
  BacktestSettings back = read_settings(stored);
  // The record was stored without the key being given, but the stored form holds a number for it,
  // so reading it back answers true. Code that cares about the difference has to ask before the
  // settings are stored.
  EXPECT_TRUE(back.gave_min_commission());
  // Writing, reading and writing again changes nothing, so stored settings can be passed through
  // the schema any number of times.
  EXPECT_EQ(schema::to_json(back), stored);
}

}  // namespace
}  // namespace qx::schemas
