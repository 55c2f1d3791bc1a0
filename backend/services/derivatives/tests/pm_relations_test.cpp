// Relation rules and Kalshi pairs over a real user database (and a market
// database for the markets they name): matching, validation with every
// problem at once, seed versions, partial updates, pair prices.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/runtime_store.h"
#include "services/derivatives/pm_data.h"
#include "services/derivatives/pm_relations.h"

namespace qx::derivatives {
namespace {

schemas::PmMarket mk(std::string question, std::vector<std::string> tags = {}, std::string event = "") {
  schemas::PmMarket m;
  m.question = std::move(question);
  m.tags = std::move(tags);
  if (!event.empty()) m.event_title = event;
  return m;
}

schemas::PmRelation rule(std::string type, std::string pattern) {
  schemas::PmRelation r;
  r.match_type = std::move(type);
  r.pattern = std::move(pattern);
  return r;
}

TEST(PmRelationRules, Matching) {
  const struct {
    schemas::PmRelation r;
    schemas::PmMarket m;
    bool want;
  } cases[] = {
      {rule("keyword", "Fed"), mk("Will the Fed cut rates?"), true},
      {rule("keyword", "Fed"), mk("Federal budget passes?"), false},
      {rule("keyword", "fed"), mk("FED decision"), true},
      {rule("keyword", "降息"), mk("美联储12月降息吗"), true},
      {rule("keyword", "C++"), mk("C++ 概念"), true},
      {rule("keyword", "C++"), mk("XC++ 概念"), false},
      {rule("keyword", "C++"), mk("C++_x"), false},
      {rule("keyword", "a.b"), mk("axb"), false},  // a literal keyword, never a pattern
      {rule("keyword", " nope | Fed "), mk("x", {}, "Fed meeting"), true},  // the event title counts
      {rule("tag", " Crypto "), mk("x", {"crypto"}), true},
      {rule("tag", "Crypto"), mk("crypto news"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_matches(c.r, c.m), c.want) << c.r.pattern << " / " << c.m.question;
  EXPECT_NEAR(kalshi_yes(0.40, 0.44, std::nullopt).value(), 0.42, 1e-12);
  EXPECT_EQ(kalshi_yes(0, std::nullopt, 0.41).value(), 0.41);
  EXPECT_EQ(kalshi_yes(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(kalshi_yes(0.5, 0.5, std::nullopt), std::nullopt);
}

TEST(PmRelationRules, ValidationCollectsEveryProblem) {
  Json ok = parse_json(
      R"({"match_type":"keyword","pattern":" Fed | | FOMC ","targets":[{"symbol":" us:tlt ","relation":" 利率 ","note":" "}],"note":""})");
  schemas::PmRelation r = validate_relation(ok);
  EXPECT_EQ(r.pattern, "Fed|FOMC");
  EXPECT_EQ(r.targets[0].symbol, "US:TLT");
  EXPECT_EQ(r.targets[0].relation, "利率");
  EXPECT_FALSE(r.targets[0].note);
  EXPECT_FALSE(r.note);

  Json bad = Json::object();
  bad["match_type"] = "regex";
  bad["pattern"] = std::string(201, 'x');
  bad["targets"] = Json::array();
  for (int i = 0; i < 21; ++i) bad["targets"].push_back(Json{{"symbol", "AAPL"}, {"relation", "x"}});
  try {
    validate_relation(bad);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "关联规则不合法");
    std::vector<std::string> paths;
    for (const auto& x : (*e.detail())["errors"]) paths.push_back(x["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"match_type", "pattern", "targets"}));
  }
  Json targets = parse_json(R"({"match_type":"tag","pattern":"x","targets":[{"symbol":"AAPL","relation":""}, 5]})");
  try {
    validate_relation(targets);
    FAIL();
  } catch (const QxError& e) {
    std::vector<std::string> paths;
    for (const auto& x : (*e.detail())["errors"]) paths.push_back(x["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"targets[0].symbol", "targets[0].relation", "targets[1].symbol",
                                               "targets[1].relation"}));
  }
  // Trading directives in the user's texts are refused where they stand.
  Json directive = parse_json(
      R"({"match_type":"tag","pattern":"x","note":"逢低买入","targets":[{"symbol":"US:AAPL","relation":"买入","name":"卖出","note":"加仓"}]})");
  try {
    validate_relation(directive);
    FAIL();
  } catch (const QxError& e) {
    std::vector<std::string> paths;
    for (const auto& x : (*e.detail())["errors"]) {
      paths.push_back(x["path"]);
      EXPECT_EQ(x["message"], "包含不允许使用的词语，请改成中性描述");
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"targets[0].relation", "targets[0].note", "targets[0].name", "note"}));
  }
}

class PmRelStore : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-pmrel-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.db");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.db");
    rt->settings = std::make_shared<config::SettingsStore>(dir / "user.db");
    build_repositories(*rt);
    rt->clock = std::make_shared<ManualClock>(from_micros(1'790'000'000'000'000));
  }
  void TearDown() override {
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(PmRelStore, SeedVersionsAndUserChanges) {
  const char* v1 = R"({"version":1,"rules":[
      {"match_type":"keyword","pattern":"Fed","targets":[{"symbol":"US:TLT","relation":"利率"}]},
      {"match_type":"tag","pattern":"Crypto","targets":[{"symbol":"US:COIN","relation":"加密"}]}]})";
  EXPECT_EQ(import_seed_text(*rt, v1), 2);
  EXPECT_EQ(import_seed_text(*rt, v1), 0);  // installed already
  EXPECT_EQ(rt->settings->get(SEED_VERSION_KEY), 1);
  auto rules = list_relations(*rt);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].origin, "seed");
  delete_relation(*rt, rules[1].id);
  // Version 2 adds only its new rules; the deleted version-1 rule stays deleted, a stored pattern is not repeated.
  const char* v2 = R"({"version":2,"rules":[
      {"match_type":"keyword","pattern":"Fed","targets":[{"symbol":"US:TLT","relation":"利率"}],"since":2},
      {"match_type":"tag","pattern":"Crypto","targets":[{"symbol":"US:COIN","relation":"加密"}]},
      {"match_type":"keyword","pattern":"Nvidia","targets":[{"symbol":"US:NVDA","relation":"公司"}],"since":2}]})";
  EXPECT_EQ(import_seed_text(*rt, v2), 1);
  EXPECT_EQ(list_relations(*rt).size(), 2u);
  EXPECT_THROW(delete_relation(*rt, 999), QxError);

  // A user rule naming the same symbol: listed once, with the first rule's relation.
  auto mine = create_relation(*rt, parse_json(R"({"match_type":"keyword","pattern":"rates",
      "targets":[{"symbol":"US:TLT","relation":"另一个"},{"symbol":"SH:510300","name":"沪深300ETF","relation":"指数"}]})"));
  EXPECT_EQ(mine.origin, "user");
  auto related = related_assets(*rt, mk("Fed rates in December"));
  ASSERT_EQ(related.size(), 2u);
  EXPECT_EQ(related[0].symbol, "US:TLT");
  EXPECT_EQ(related[0].relation, "利率");
  EXPECT_EQ(related[0].name, "US:TLT");  // no stored security, no given name
  EXPECT_EQ(related[1].name, "沪深300ETF");

  // A patch with only the note keeps type, pattern and targets; a refused change stores nothing.
  auto patched = update_relation(*rt, mine.id, parse_json(R"({"note":" 我的 "})"));
  EXPECT_EQ(patched.pattern, "rates");
  EXPECT_EQ(patched.targets.size(), 2u);
  EXPECT_EQ(patched.note, "我的");
  EXPECT_THROW(update_relation(*rt, mine.id, parse_json(R"({"pattern":""})")), QxError);
  EXPECT_EQ(get_relation(*rt, mine.id).pattern, "rates");
  auto seed_edit = update_relation(*rt, list_relations(*rt)[0].id, parse_json(R"({"note":"x"})"));
  EXPECT_EQ(seed_edit.origin, "seed");
}

TEST_F(PmRelStore, PairsNeedATickerAndAStoredMarket) {
  PmRow row;
  row.id = "501";
  row.question = "Fed cuts?";
  row.prices = "[0.6, 0.4]";
  row.outcomes = R"(["Yes","No"])";
  row.active = true;
  upsert_markets(*rt, {row}, rt->now());
  schemas::PmPairIn in;
  in.pm_market_id = " 501 ";
  in.kalshi_ticker = "  ";
  try {
    create_pair(*rt, in);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "Kalshi 代码不能为空");
    EXPECT_EQ((*e.detail())["errors"][0]["path"], "kalshi_ticker");
  }
  in.kalshi_ticker = " fed-25dec ";
  in.note = " ";
  const auto id = create_pair(*rt, in);
  auto pairs = list_pairs(*rt);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].id, id);
  EXPECT_EQ(pairs[0].kalshi_ticker, "FED-25DEC");
  EXPECT_EQ(pairs[0].question, "Fed cuts?");
  EXPECT_FALSE(pairs[0].note);
  // No router: every Kalshi fetch fails, so the spreads are empty with the note.
  auto [spreads, meta] = pm_spreads(*rt);
  EXPECT_TRUE(spreads.empty());
  EXPECT_EQ(meta.note, std::string(KALSHI_UNAVAILABLE));
  delete_pair(*rt, id);
  EXPECT_THROW(delete_pair(*rt, id), QxError);
  in.pm_market_id = "nowhere";
  EXPECT_THROW(create_pair(*rt, in), QxError);
}

}  // namespace
}  // namespace qx::derivatives
