// The screening language: every validation message with its path, the
// normalised form, and the compiled query's answers over a real feature
// table seeded by hand, including documents built to break out of their
// parameters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "services/screener/screen_lang.h"

namespace qx::screener {
namespace {

// Parses a literal document and throws if the text is not JSON, so a typing mistake in a test
// cannot pass for a validation error.
Json J(std::string_view text) { return parse_json_or_throw(text, "test document"); }

// Runs validate() and returns its errors, or an empty list if the document is accepted. Callers
// therefore check the size before reading an entry. On the way it checks what the refusals have in
// common: the code, status 400 and at least one error.
std::vector<DslError> errors_of(const Json& doc) {
  try {
    validate(doc);
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "DSL_INVALID");
    EXPECT_EQ(e.http_status(), 400);
    std::vector<DslError> out;
    for (const auto& x : (*e.detail())["errors"]) out.push_back({x["path"], x["message"]});
    EXPECT_FALSE(out.empty());
    if (!out.empty()) {
      // The exception's own message repeats the first error, so a caller that shows one line shows
      // the earliest problem.
      EXPECT_EQ(e.message(), out.front().message);
    }
    return out;
  }
  return {};
}

// One faulty document with the path and message expected. An empty path means the document itself.
struct Case {
  const char* doc;
  const char* path;
  const char* message;
};

TEST(ScreenValidate, EveryMessageAtItsPath) {
  // Each document has one fault and leaves the other keys to their defaults. Several pairs pin
  // down types: 1.0, 5.0 and 2e2 are refused where an integer is wanted, and an explicit null is
  // not the same as a missing key. In the nesting case the groups are all, any, all, any; the
  // fourth is the one refused, and the path points to it.
  const Case cases[] = {
      {"[]", "", "选股条件应为 JSON 对象"},
      {R"({"version": 2})", "version", "version 必须是 1"},
      {R"({"version": 1.0})", "version", "version 必须是 1"},
      {R"({"market": "hk"})", "market", "market 应为 cn 或 us"},
      {R"({"exclude": "st"})", "exclude", "exclude 格式不正确"},
      {R"({"exclude": {"st": null}})", "exclude.st", "st 应为 true / false"},
      {R"({"exclude": {"min_list_days": 1001}})", "exclude.min_list_days", "min_list_days 应为 0–1000 的整数"},
      {R"({"exclude": {"min_list_days": 5.0}})", "exclude.min_list_days", "min_list_days 应为 0–1000 的整数"},
      {R"({"where": 5})", "where", "条件格式不正确"},
      {R"({"where": {"all": [{"any": [{"all": [{"any": [{"field": "close", "op": "not_null"}]}]}]}]}})",
       "where.all[0].any[0].all[0]", "条件最多嵌套 4 层"},
      {R"({"where": {"all": []}})", "where.all", "all 的列表不能为空"},
      {R"({"where": {"any": {}}})", "where.any", "any 的列表不能为空"},
      {R"({"where": {"signal": "S9"}})", "where", "未知信号：S9"},
      {R"({"market": "us", "where": {"signal": "S1"}})", "where", "信号条件只适用于 A 股"},
      {R"({"where": {"signal": "S1", "within_days": 21}})", "where.within_days", "within_days 应为 1–20 的整数"},
      {R"({"where": {"signal": "S1", "within_days": null}})", "where.within_days", "within_days 应为 1–20 的整数"},
      {R"({"where": {}})", "where.field", "未知字段：None"},
      {R"({"where": {"field": "x\"y", "op": "is_null"}})", "where.field", "未知字段：x\"y"},
      {R"({"market": "us", "where": {"field": "main_net", "op": ">", "value": 1}})", "where.field",
       "字段 当日主力净流入 不适用于美股"},
      {R"({"where": {"field": "gics_sector", "op": "is_null"}})", "where.field", "字段 GICS 行业 不适用于A 股"},
      {R"({"where": {"field": "close", "op": ">", "ref": "ma20", "value": 1}})", "where", "ref 和 value 不能同时出现"},
      {R"({"where": {"field": "close", "op": "==", "ref": "ma20"}})", "where.op", "字段对比只支持 > ≥ < ≤"},
      {R"({"where": {"field": "is_st", "op": ">", "ref": "ma20"}})", "where.op", "字段对比只支持 > ≥ < ≤"},
      {R"({"where": {"field": "close", "op": ">", "ref": "sw_l1_name"}})", "where.ref", "申万一级行业 不是数值字段"},
      {R"({"where": {"field": "close", "op": ">", "ref": "nope"}})", "where.ref", "未知字段：nope"},
      {R"({"where": {"field": "close", "op": ">", "ref": "change_pct"}})", "where",
       "收盘价 和 涨跌幅 的单位不同，不能直接比较"},
      {R"({"where": {"field": "close", "op": ">", "ref": "ma20", "mult": "2"}})", "where.mult", "mult 必须是有限数"},
      {R"({"where": {"field": "close", "op": ">", "ref": "ma20", "mult": null}})", "where.mult", "mult 必须是有限数"},
      {R"({"where": {"field": "is_st", "op": "=="}})", "where.op",
       "ST 是布尔字段，只能用 is_true / is_false / is_null / not_null"},
      {R"({"where": {"field": "sw_l1_name", "op": "in", "value": []}})", "where.value", "value 应为 1–50 个字符串"},
      {R"({"where": {"field": "sw_l1_name", "op": "in", "value": ["银行", 1]}})", "where.value",
       "value 应为 1–50 个字符串"},
      {R"({"where": {"field": "sw_l1_name", "op": "==", "value": 1}})", "where.value", "value 应为字符串"},
      {R"({"where": {"field": "sw_l1_name", "op": ">", "value": "a"}})", "where.op",
       "申万一级行业 是枚举字段，只能用 in / not_in / == / !="},
      {R"({"where": {"field": "pe_ttm", "op": "<", "value": "20"}})", "where.value", "value 必须是有限数"},
      {R"({"where": {"field": "pe_ttm", "op": "<", "value": true}})", "where.value", "value 必须是有限数"},
      {R"({"where": {"field": "pe_ttm", "op": "between", "value": [null, null]}})", "where.value",
       "between 的 value 应为 [下限, 上限]，其中最多一个为 null"},
      {R"({"where": {"field": "pe_ttm", "op": "between", "value": [1]}})", "where.value",
       "between 的 value 应为 [下限, 上限]，其中最多一个为 null"},
      {R"({"where": {"field": "pe_ttm", "op": "between", "value": [30, 10]}})", "where.value", "between 的下限大于上限"},
      {R"({"where": {"field": "pe_ttm", "op": "top_pct", "value": 0}})", "where.value",
       "top_pct / bottom_pct 的 value 应在 (0, 100]"},
      {R"({"where": {"field": "pe_ttm", "op": "bottom_pct", "value": 100.5}})", "where.value",
       "top_pct / bottom_pct 的 value 应在 (0, 100]"},
      {R"({"where": {"field": "pe_ttm", "op": "in", "value": ["1"]}})", "where.op", "市盈率 TTM 不支持运算 in"},
      {R"({"where": {"field": "pe_ttm"}})", "where.op", "市盈率 TTM 不支持运算 None"},
      {R"({"rank": {"by": []}})", "rank.by", "rank.by 应为 1–5 项"},
      {R"({"rank": [1]})", "rank.by", "rank.by 应为 1–5 项"},
      {R"({"rank": {"by": [1]}})", "rank.by[0]", "排序项格式不正确"},
      {R"({"rank": {"by": [{"field": "is_st"}]}})", "rank.by[0].field", "ST 不是数值字段，不能用于排序"},
      {R"({"rank": {"by": [{"field": "zz"}]}})", "rank.by[0].field", "未知字段：zz"},
      {R"({"rank": {"by": [{"field": "amount", "order": "up"}]}})", "rank.by[0].order", "order 应为 asc 或 desc"},
      {R"({"rank": {"by": [{"field": "amount", "weight": 0}]}})", "rank.by[0].weight", "weight 必须大于 0"},
      {R"({"rank": {"by": [{"field": "amount", "weight": null}]}})", "rank.by[0].weight", "weight 必须大于 0"},
      {R"({"limit": 200.0})", "limit", "limit 应为 1–500 的整数"},
      {R"({"limit": 2e2})", "limit", "limit 应为 1–500 的整数"},
      {R"({"limit": true})", "limit", "limit 应为 1–500 的整数"},
      {R"({"limit": null})", "limit", "limit 应为 1–500 的整数"},
      {R"({"limit": 0})", "limit", "limit 应为 1–500 的整数"},
      {R"({"limit": 501})", "limit", "limit 应为 1–500 的整数"},
  };
  for (const auto& c : cases) {
    // Adds the document to a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.doc);
    auto errs = errors_of(J(c.doc));
    // Exactly one error also means that no follow-up errors appear: {"where": {}} lacks both field
    // and op, yet reports just the field.
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].path, c.path);
    EXPECT_EQ(errs[0].message, c.message);
  }
}

TEST(ScreenValidate, SeveralErrorsComeBackInDocumentOrder) {
  // Faults are spread over the whole document to show that checking goes on after an error. Valid
  // entries keep their place in the numbering: rank.by[1] is correct, so the next fault is at
  // rank.by[2]. A step through "not" adds its own part to the path.
  auto errs = errors_of(J(R"({"market": "us", "version": 3, "exclude": {"st": 1, "min_list_days": -1},
    "where": {"any": [{"signal": "S1"}, {"field": "main_net", "op": ">", "value": 1},
                      {"not": {"field": "gics_sector", "op": ">", "value": "x"}}, 7]},
    "rank": {"by": [{"field": "amount", "order": "x"}, {"field": "close"}, {"field": "amount", "weight": -1}]},
    "limit": "5"})"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : errs) got.emplace_back(e.path, e.message);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"version", "version 必须是 1"},
      {"exclude.st", "st 应为 true / false"},
      {"exclude.min_list_days", "min_list_days 应为 0–1000 的整数"},
      {"where.any[0]", "信号条件只适用于 A 股"},
      {"where.any[1].field", "字段 当日主力净流入 不适用于美股"},
      {"where.any[2].not.op", "GICS 行业 是枚举字段，只能用 in / not_in / == / !="},
      {"where.any[3]", "条件格式不正确"},
      {"rank.by[0].order", "order 应为 asc 或 desc"},
      {"rank.by[2].weight", "weight 必须大于 0"},
      {"limit", "limit 应为 1–500 的整数"},
  };
  EXPECT_EQ(got, want);

  // A bad market stops at once, with the errors found before it.
  errs = errors_of(J(R"({"version": 0, "market": 1, "limit": 0})"));
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1].path, "market");
}

TEST(ScreenValidate, LimitsOfSizeAndDepth) {
  Json leaves = Json::array();
  // Builds 31 valid conditions, one above the maximum, so the count is the sole fault and is
  // reported at the root of the tree.
  for (int i = 0; i < 31; ++i) leaves.push_back(J(R"({"field": "close", "op": ">", "value": 1})"));
  auto errs = errors_of(Json{{"where", Json{{"all", leaves}}}});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].path, "where");
  EXPECT_EQ(errs[0].message, "最多 30 个条件");
  // Removing one leaves exactly 30, which is accepted.
  leaves.erase(leaves.size() - 1);
  EXPECT_NO_THROW(validate(Json{{"where", Json{{"all", leaves}}}}));
  // Invalid leaves count too.
  leaves.push_back(J(R"({"field": "nope"})"));
  // Thirty valid conditions and one with an unknown field again make 31. The field error comes
  // first and the count error second, so the total is judged after the conditions have been
  // visited.
  errs = errors_of(Json{{"where", Json{{"all", leaves}}}});
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1].message, "最多 30 个条件");
  // A not at level 4 is refused like a group; a leaf at level 4 is fine.
  EXPECT_NO_THROW(validate(J(R"({"where": {"all": [{"any": [{"not": {"field": "close", "op": "not_null"}}]}]}})")));
  // Levels are counted from the root: all, any and all take 1 to 3, which puts the "not" on level
  // 4. In the document before, the "not" is on level 3 and its leaf on level 4.
  errs = errors_of(J(R"({"where": {"all": [{"any": [{"all": [{"not": {"field": "close", "op": "not_null"}}]}]}]}})"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].path, "where.all[0].any[0].all[0]");
}

TEST(ScreenValidate, DefaultsAndTheNormalisedFormValidateToItself) {
  // The text comparison fixes the key order as well as the defaults. An absent where or rank is
  // written out as null, and this result is the reference for the loop below, where an empty or
  // false exclude gives the same defaults.
  const Json empty = validate(Json::object());
  EXPECT_EQ(dump_json(empty),
            R"({"version":1,"market":"cn","exclude":{"st":true,"min_list_days":60},"where":null,"rank":null,"limit":200})");
  for (const char* ex : {"null", "false", "0", "{}", "[]", "\"\""})
    EXPECT_EQ(validate(J(std::string(R"({"exclude": )") + ex + "}")), empty) << ex;

  // Carries keys that do not belong: a note, a field beside a signal, a value on operators that
  // take none, and an "any" beside "all". They are accepted and left out of the normalised form.
  const Json doc = J(R"({"where": {"all": [
      {"field": "close", "op": ">", "ref": "ma20", "mult": 1.05, "note": "x"},
      {"any": [{"field": "pe_ttm", "op": "between", "value": [null, 30]}, {"signal": "S4", "within_days": 5, "field": "x"}]},
      {"not": {"field": "is_st", "op": "is_true", "value": 3}},
      {"field": "sw_l1_name", "op": "in", "value": ["银行"]},
      {"field": "amount", "op": "top_pct", "value": 10},
      {"field": "pe_ttm", "op": "is_null", "value": [1]}], "any": 5},
    "rank": {"by": [{"field": "amount"}, {"field": "pe_ttm", "order": "asc", "weight": 2}]}, "limit": 50})");
  const Json norm = validate(doc);
  // Validating the result again must change nothing, so a normalised document can be stored and
  // passed back in.
  EXPECT_EQ(norm, validate(norm));
  EXPECT_EQ(dump_json(norm["where"]["all"][0]), R"({"field":"close","op":">","ref":"ma20","mult":1.05})");
  // When an entry has both signal and field, it is read as a signal and the field is dropped.
  EXPECT_EQ(dump_json(norm["where"]["all"][1]["any"][1]), R"({"signal":"S4","within_days":5})");
  EXPECT_EQ(dump_json(norm["where"]["all"][2]), R"({"not":{"field":"is_st","op":"is_true"}})");
  // Whole numbers given as thresholds come out as decimals, 10 as 10.0, so equal conditions have
  // one written form.
  EXPECT_EQ(dump_json(norm["where"]["all"][4]), R"({"field":"amount","op":"top_pct","value":10.0})");
  // Order and weight are filled in as desc and 1.0 when the document omits them.
  EXPECT_EQ(dump_json(norm["rank"]["by"][0]), R"({"field":"amount","order":"desc","weight":1.0})");
  // The windows are gathered from anywhere in the tree; the one signal here sits inside an "any"
  // within the "all".
  EXPECT_EQ(signal_windows(norm), std::set<int>{5});
}

// ---- compiled queries over a seeded table ----

class ScreenQuery : public ::testing::Test {
 protected:
  // A directory of its own for each test, removed with the database in TearDown.
  std::filesystem::path dir;
  std::unique_ptr<db::DuckDB> duck;
  // The date that row() writes and the compiled queries ask for. The two must agree or a query
  // finds nothing.
  const std::int32_t d = *parse_iso_date("2025-06-02");
  // The symbols a query may return. row() adds to it, and tests also change it directly to
  // separate the candidates from the stored rows.
  std::vector<std::string> universe;

  void SetUp() override {
    // mkdtemp replaces the X characters in place and so needs a writable buffer, which is why the
    // path is copied to a string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-screen-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    duck = std::make_unique<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*duck);
  }
  void TearDown() override {
    // The database is closed before its directory is deleted, so its file is not removed while
    // still open.
    duck.reset();
    std::filesystem::remove_all(dir);
  }
  // Stores one feature row and makes its symbol a candidate. A default-constructed value is stored
  // as NULL. The defaults for st and list_days pass the standard exclusions, which drop ST stocks
  // and those listed for fewer than 60 days.
  void row(const std::string& symbol, db::Value pe, db::Value mv, db::Value amount = {}, db::Value industry = {},
           bool st = false, int list_days = 300) {
    duck->execute(
        "INSERT INTO features_daily (symbol, date, market, pe_ttm, total_mv, amount, sw_l1_name, is_st, list_days) "
        "VALUES (?, ?, 'cn', ?, ?, ?, ?, ?, ?)",
        {symbol, db::DateDays{d}, pe, mv, amount, industry, st, list_days});
    universe.push_back(symbol);
  }
  // Takes a document through validation, compilation and execution and returns the symbols in
  // result order. The limit argument is separate from the document's own limit.
  std::vector<std::string> hits(const char* doc, std::optional<int> limit = std::nullopt) {
    auto c = compile_dsl(validate(J(doc)), universe, d, limit, {});
    std::vector<std::string> out;
    for (const auto& r : duck->rows("SELECT symbol FROM (" + c.sql + ")", c.params)) out.push_back(r[0].as_text());
    return out;
  }
  // Runs the second query of a compiled document, which returns a single count and has its own
  // parameters.
  std::int64_t base_count(const char* doc) {
    auto c = compile_dsl(validate(J(doc)), universe, d, std::nullopt, {});
    return duck->scalar(c.base_sql, c.base_params).as_int();
  }
};

TEST_F(ScreenQuery, UnknownValuesCountAsFalseThroughAnyAllAndNot) {
  row("SH:600001", 15.0, 3e10);
  // The missing pe_ttm is what this test is about; the market values fall from row to row, which
  // fixes the expected order.
  row("SH:600002", {}, 2e10);
  row("SH:600003", 25.0, 1e10);
  using V = std::vector<std::string>;
  EXPECT_EQ(hits(R"({"where": {"field": "pe_ttm", "op": "<", "value": 20}})"), V{"SH:600001"});
  // In plain SQL NOT (NULL < 20) is NULL and would drop SH:600002. The comparison has to become
  // false before it is negated, so the row appears here.
  EXPECT_EQ(hits(R"({"where": {"not": {"field": "pe_ttm", "op": "<", "value": 20}}})"), (V{"SH:600002", "SH:600003"}));
  const char* any = R"({"where": {"any": [{"field": "total_mv", "op": ">", "value": 0}, {"field": "pe_ttm", "op": ">", "value": 0}]}})";
  const char* all = R"({"where": {"all": [{"field": "total_mv", "op": ">", "value": 0}, {"field": "pe_ttm", "op": ">", "value": 0}]}})";
  // SH:600002 passes "any" on its market value alone and fails "all" on its missing pe_ttm.
  EXPECT_EQ(hits(any).size(), 3u);
  EXPECT_EQ(hits(all), (V{"SH:600001", "SH:600003"}));
  EXPECT_EQ(hits(R"({"where": {"field": "pe_ttm", "op": "is_null"}})"), V{"SH:600002"});
  // A null lower bound leaves the range open downwards: 15 passes, 25 does not, and the missing
  // value is not let in by the open side.
  EXPECT_EQ(hits(R"({"where": {"field": "pe_ttm", "op": "between", "value": [null, 20]}})"), V{"SH:600001"});
  // An empty document: the base rows by market value, score null.
  auto c = compile_dsl(validate(Json::object()), universe, d, std::nullopt, {});
  auto rows = duck->rows("SELECT symbol, score FROM (" + c.sql + ")", c.params);
  // The document has no ranking, so the score stays NULL and the largest market value, 3e10, comes
  // first.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].as_text(), "SH:600001");
  EXPECT_TRUE(rows[0][1].is_null());
}

TEST_F(ScreenQuery, BaseSetExclusionsAndLimits) {
  row("SH:600001", 1.0, 5.0);
  row("SH:600002", 1.0, 4.0, {}, {}, /*st=*/true);
  row("SH:600003", 1.0, 3.0, {}, {}, false, /*list_days=*/10);
  row("SH:600004", 1.0, 2.0);
  // A candidate without features cannot be judged, so it is missing from the base count even when
  // the exclusions are off.
  universe.push_back("SH:510300");  // no feature row: left out
  // The defaults remove the ST row and the one listed for 10 days, 2 of 4.
  EXPECT_EQ(base_count("{}"), 2);
  EXPECT_EQ(base_count(R"({"exclude": {"st": false, "min_list_days": 0}})"), 4);
  EXPECT_EQ(hits("{}", 1), std::vector<std::string>{"SH:600001"});
  // Together with the line above, this shows that the smaller limit applies: 1 against the default
  // 200 there, 1 against an argument of 50 here. The argument can lower a document's limit but not
  // raise it.
  EXPECT_EQ(hits(R"({"limit": 1})", 50).size(), 1u);
  // The four rows are still stored, so this shows that the candidate list narrows the result.
  universe = {"SH:600004"};
  EXPECT_EQ(hits("{}"), std::vector<std::string>{"SH:600004"});
}

TEST_F(ScreenQuery, PercentRanksCountNullsAndTies) {
  for (int i = 0; i < 10; ++i) row("SH:6000" + std::to_string(10 + i), {}, {}, double(i + 1));
  // Percent ranks run from 0 to 1 and must lie strictly above 1 - 100 / 100 = 0, so even the top
  // 100 percent omits the lowest row.
  EXPECT_EQ(hits(R"({"where": {"field": "amount", "op": "top_pct", "value": 100}})").size(), 9u);
  auto bottom = hits(R"({"where": {"field": "amount", "op": "bottom_pct", "value": 20}})");
  // The third row is at 2/9 = 0.222, past the limit of 0.2.
  EXPECT_EQ(bottom.size(), 2u);  // ranks 1 and 2 of 10: 0 and 1/9

  // Both the candidates and the stored rows go, because row() filled both and leftovers would
  // change the ranks.
  universe.clear();
  duck->execute("DELETE FROM features_daily");
  // Rows 0 to 200 have no amount and rows 201 to 1000 have their own number. A size of 1001 makes
  // the percent rank of row i exactly i / 1000 when the missing values take the lowest places.
  duck->execute(
      "INSERT INTO features_daily (symbol, date, market, amount, list_days) SELECT printf('SZ:%06d', i), ?, 'cn', "
      "CASE WHEN i < 201 THEN NULL ELSE i END, 300 FROM range(1001) t(i)",
      {db::DateDays{d}});
  for (int i = 0; i < 1001; ++i) {
    char sym[16];
    // The format must match the printf in the statement above, or the candidates would not meet
    // their rows.
    std::snprintf(sym, sizeof sym, "SZ:%06d", i);
    universe.push_back(sym);
  }
  auto top = hits(R"({"where": {"field": "amount", "op": "top_pct", "value": 10}, "limit": 500})");
  // Rows above 0.9 are 901 to 1000; row 900 sits on the edge and is left out. If missing amounts
  // were not counted, 800 rows would be ranked and 80 would pass, from 921 up.
  ASSERT_EQ(top.size(), 100u);
  auto c = compile_dsl(validate(J(R"({"where": {"field": "amount", "op": "top_pct", "value": 10}, "limit": 500})")),
                       universe, d, std::nullopt, {});
  EXPECT_EQ(duck->scalar("SELECT min(amount) FROM (" + c.sql + ")", c.params).as_double(), 901.0);
}

TEST_F(ScreenQuery, ScoresFromWeightedRanks) {
  row("SH:600001", 10.0, 1.0, 300.0);
  row("SH:600002", 20.0, 2.0, 200.0);
  row("SH:600003", 30.0, 3.0, 100.0);
  row("SH:600004", 40.0, 4.0, 100.0);
  // Returns symbol and score in result order, so the comparisons below check the order and the
  // values together.
  auto scores = [&](const char* doc) {
    auto c = compile_dsl(validate(J(doc)), universe, d, std::nullopt, {});
    std::vector<std::pair<std::string, double>> out;
    for (const auto& r : duck->rows("SELECT symbol, score FROM (" + c.sql + ")", c.params))
      out.emplace_back(r[0].as_text(), r[1].as_double());
    return out;
  };
  using P = std::vector<std::pair<std::string, double>>;
  // The condition is applied before the ranking. It removes SH:600004, so three rows share the
  // scale and get 100, 50 and 0; ranked among four, SH:600002 would have two thirds of 100.
  EXPECT_EQ(scores(R"({"where": {"field": "pe_ttm", "op": "<", "value": 35}, "rank": {"by": [{"field": "amount"}]}})"),
            (P{{"SH:600001", 100.0}, {"SH:600002", 50.0}, {"SH:600003", 0.0}}));
  // Ties share the higher score; then market value breaks the order.
  EXPECT_EQ(scores(R"({"rank": {"by": [{"field": "amount"}]}})"),
            (P{{"SH:600001", 100.0}, {"SH:600002", 100.0 * 2 / 3}, {"SH:600004", 100.0 / 3}, {"SH:600003", 100.0 / 3}}));
  // Weights: pe ascending counts three times amount descending.
  auto w = scores(R"({"rank": {"by": [{"field": "amount"}, {"field": "pe_ttm", "order": "asc", "weight": 3}]}})");
  EXPECT_EQ(w[0].first, "SH:600001");
  // The first row has the highest amount and the lowest pe_ttm, so it is at the top of both ranks
  // and the weights make no difference.
  EXPECT_DOUBLE_EQ(w[0].second, 100.0);
  EXPECT_EQ(w[3].first, "SH:600004");
  // SH:600004 has 1/3 for amount at weight 1 and 0 for pe_ttm at weight 3. Divided by the total
  // weight of 4, that is 8.33 of 100.
  EXPECT_NEAR(w[3].second, 100.0 * (1.0 / 3) / 4, 1e-9);
}

TEST_F(ScreenQuery, NoTextOfADocumentReachesTheQuery) {
  row("SH:600001", 10.0, 1.0, 1.0, "银行");
  // This industry name is itself a piece of SQL, so a correct comparison has a row to match
  // literally.
  row("SH:600002", 10.0, 1.0, 1.0, "' OR '1'='1");
  // The texts mix quotes, a comment marker, a statement separator, LIKE wildcards and backslashes.
  const std::vector<std::string> sentinels = {"' OR '1'='1", "x\"; DROP TABLE features_daily; --", "50%_\\",
                                              "银行'--", "\\'; SELECT 1; --"};
  for (const auto& s : sentinels) {
    // Puts the text through the three operators that take strings, since single values and lists
    // are bound in different ways.
    Json doc = {{"where", {{"any", Json::array({Json{{"field", "sw_l1_name"}, {"op", "=="}, {"value", s}},
                                                 Json{{"field", "sw_l1_name"}, {"op", "in"}, {"value", {s, s + "2"}}},
                                                 Json{{"field", "sw_l1_name"}, {"op", "not_in"}, {"value", {s}}}})}}}};
    auto c = compile_dsl(validate(doc), universe, d, std::nullopt, {});
    // Both queries are searched for the text, because the count has an SQL string of its own.
    for (const auto* sql : {&c.sql, &c.base_sql}) {
      EXPECT_EQ(sql->find(s), std::string::npos) << s;
      EXPECT_EQ(sql->find("DROP"), std::string::npos);
      EXPECT_EQ(sql->find("银行"), std::string::npos);
    }
    // Absence from the SQL is not enough: the query must also run with the text bound as a
    // parameter.
    EXPECT_NO_THROW(duck->rows(c.sql, c.params));
  }
  // Candidate symbols must be bound too. With this one in the list, a quote copied into the SQL
  // would break the queries that follow.
  universe.push_back("SH:6'; --");
  // Read as SQL, this text would not behave as a plain name; taken literally it differs from the
  // stored name in one digit and matches nothing.
  EXPECT_EQ(hits(R"({"where": {"field": "sw_l1_name", "op": "==", "value": "' OR '1'='2"}})").size(), 0u);
  EXPECT_EQ(hits(R"({"where": {"field": "sw_l1_name", "op": "in", "value": ["' OR '1'='1"]}})"),
            std::vector<std::string>{"SH:600002"});
  // The table still exists and holds its two rows after the queries above.
  EXPECT_EQ(duck->scalar("SELECT count(*) FROM features_daily").as_int(), 2);
}

}  // namespace
}  // namespace qx::screener
