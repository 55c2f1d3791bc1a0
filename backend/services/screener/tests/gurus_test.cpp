// Tracked investors and their holdings: the change band, issuer names and
// the seed over tables of cases; adding, renaming and removing investors,
// CIK checks, US and mainland holdings with exits, the consensus period and a
// stock's tracked filers over real databases with a stub SEC source.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "core/base/errors.h"
#include "core/config/settings.h"
#include "services/screener/gurus.h"
#include "services/screener/holdings.h"
#include "services/screener/tests/views_world.h"

namespace qx::screener {
namespace {

using ::qx::Column;
using screener_test::day;

const std::int32_t P1 = day(2026, 3, 31), P2 = day(2026, 6, 30), P3 = day(2026, 9, 30);

TEST(Holdings, ChangeBandOnTheComputedDouble) {
  struct Case {
    std::optional<double> shares, prev;
    bool row, period;
    const char* type;
    std::optional<double> pct;
  } cases[] = {{1005, 1000, true, true, "hold", 0.5},   {1020, 1000, true, true, "add", 2.0},
               {970, 1000, true, true, "reduce", -3.0}, {1010, 1000, true, true, "add", 1.0},  // 1.0000000000000009
               {990, 1000, true, true, "reduce", -1.0},  // -1.0000000000000009
               {995, 1000, true, true, "hold", -0.5},   {500, std::nullopt, false, false, "hold", std::nullopt},
               {500, std::nullopt, false, true, "new", std::nullopt},
               {500, 0.0, true, true, "hold", std::nullopt},
               {std::nullopt, 10.0, true, true, "hold", std::nullopt}};
  for (const auto& c : cases) {
    auto r = holdings::change_of(c.shares, c.prev, c.row, c.period);
    EXPECT_EQ(r.type, c.type) << c.shares.value_or(-1);
    ASSERT_EQ(r.pct.has_value(), c.pct.has_value());
    if (c.pct) {
      EXPECT_NEAR(*r.pct, *c.pct, 1e-9);
    }
  }
}

TEST(Holdings, IssuerNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"APPLE INC", "APPLE"},
               {"Alphabet Inc. Class A", "ALPHABET"},
               {"BERKSHIRE HATHAWAY INC DEL CL B", "BERKSHIRE HATHAWAY DEL"},
               {"Coca-Cola Co", "COCA COLA"},
               {"AT&T INC", "AT T"},
               {"KRAFT HEINZ CO/NEW", "KRAFT HEINZ"},
               {"CLASSIC HOLDINGS CORP", "CLASSIC"}};
  for (const auto& c : cases) EXPECT_EQ(holdings::norm_issuer(c.in), c.out) << c.in;
}

TEST(Gurus, SeedMustBeAList) {
  EXPECT_TRUE(gurus::parse_seed("[]").empty());
  EXPECT_THROW(gurus::parse_seed("{}"), std::exception);
  EXPECT_THROW(gurus::parse_seed(R"([{"kind":"fund","name":"x"}])"), std::exception);
  EXPECT_FALSE(gurus::parse_seed(gurus::shipped_seed()).empty());
}

class Investors : public screener_test::World {
 protected:
  std::vector<std::string> capabilities() const override { return {"us.13f", "us.entity_search"}; }

  void set_ua(const std::string& ua) { rt->settings->set("data.sec_user_agent", ua); }
  void filer(const std::string& name) {
    Table t({Column("accession", ColType::Text), Column("filing_date", ColType::Date),
             Column("report_date", ColType::Date), Column("form", ColType::Text)});
    if (!name.empty()) t.attrs["name"] = name;
    answer("us.13f", std::move(t));
  }
  std::int64_t add(const std::string& kind, const std::string& key, const std::string& name = "") {
    rt->sqlite->execute("INSERT INTO gurus (kind, name, key, enabled) VALUES (?, ?, ?, 1)",
                        {kind, name.empty() ? key : name, key});
    return rt->sqlite->scalar("SELECT max(id) FROM gurus").as_int();
  }
  void holding(const std::string& cik, std::int32_t period, const std::string& cusip, const std::string& put_call,
               double shares, double value, const std::string& ticker = "") {
    rt->duck->execute(
        "INSERT INTO us13f_holdings (cik, period, cusip, put_call, issuer, title, value, shares, ticker) "
        "VALUES (?, ?, ?, ?, ?, 'COM', ?, ?, ?)",
        {cik, db::DateDays{period}, cusip, put_call, "ISSUER " + cusip, value, shares,
         ticker.empty() ? db::Value() : db::Value(ticker)});
  }
  static void expect_refusal(const std::function<void()>& f, int status, const std::string& message) {
    try {
      f();
      ADD_FAILURE() << message;
    } catch (const QxError& e) {
      EXPECT_EQ(e.http_status(), status);
      EXPECT_EQ(e.message(), message);
    }
  }
};

TEST_F(Investors, AddingChangingAndRemoving) {
  // Without a contact no SEC request leaves.
  expect_refusal([&] { gurus::verify_cik(*rt, "1067983"); }, 400, "未设置 SEC User-Agent，请先在设置里填写自己的联系方式");
  expect_refusal([&] { gurus::search_us(*rt, "berkshire"); }, 400, "未设置 SEC User-Agent，请先在设置里填写自己的联系方式");
  expect_refusal([&] { gurus::create(*rt, "us13f", "巴菲特", "1067983"); }, 400,
                 "未设置 SEC User-Agent，请先在设置里填写自己的联系方式");
  EXPECT_FALSE(gurus::has_user_agent(*rt));
  EXPECT_EQ(calls("us.13f") + calls("us.entity_search"), 0u);

  set_ua("Research Desk desk@example.org");
  filer("BERKSHIRE HATHAWAY INC");
  auto g = gurus::create(*rt, "us13f", "  巴菲特 ", "1067983");
  EXPECT_EQ(g.key, "0001067983");
  EXPECT_EQ(g.name, "巴菲特");  // the user's name, not the SEC's
  EXPECT_TRUE(g.enabled);
  try {
    gurus::create(*rt, "us13f", "again", "0001067983");
    ADD_FAILURE();
  } catch (const QxError& e) {
    EXPECT_EQ(e.http_status(), 409);
    EXPECT_EQ(e.message(), "已经添加过");
  }
  try {
    gurus::create(*rt, "cn_holder", "x", "   ");
    ADD_FAILURE();
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "股东名称关键词不能为空");
    EXPECT_EQ(e.detail_value()["errors"][0]["path"], "key");
    EXPECT_EQ(e.detail_value()["errors"][0]["message"], "不能为空");
  }
  expect_refusal([&] { gurus::verify_cik(*rt, "12a"); }, 400, "CIK 必须是数字");
  expect_refusal([&] { gurus::verify_cik(*rt, "12345678901"); }, 400, "CIK 必须是数字");
  filer("");
  rt->router->invalidate();
  expect_refusal([&] { gurus::verify_cik(*rt, "42"); }, 400, "找不到这个 CIK");
  expect_refusal([&] { gurus::search_us(*rt, " a "); }, 400, "至少输入 2 个字符");
  answer("us.entity_search", Table({Column::of_text("cik", {"0001067983"}), Column::of_text("name", {"BERKSHIRE"})}));
  EXPECT_EQ(gurus::search_us(*rt, "伯克（巴菲特）").size(), 1u);
  EXPECT_EQ(asked["us.entity_search"].back()["q"], "伯克");

  auto same = gurus::update(*rt, g.id, std::nullopt, std::nullopt);
  EXPECT_EQ(same.name, "巴菲特");
  expect_refusal([&] { gurus::update(*rt, g.id, std::string("  "), false); }, 400, "名称不能为空");
  EXPECT_TRUE(gurus::get(*rt, g.id).enabled);  // nothing written by the refused patch
  EXPECT_FALSE(gurus::update(*rt, g.id, std::string("老巴"), false).enabled);
  gurus::remove(*rt, g.id);
  try {
    gurus::get(*rt, g.id);
    ADD_FAILURE();
  } catch (const QxError& e) {
    EXPECT_EQ(e.http_status(), 404);
    EXPECT_EQ(e.detail_value()["resource"], "大佬");
  }
}

TEST_F(Investors, TheSeedIsImportedOnceAndRemovedEntriesReturnAsSuggestions) {
  const std::string seed = R"([
    {"kind":"us13f","name":"甲","key":"1067983","verified":true},
    {"kind":"us13f","name":"乙","key":"","verified":true},
    {"kind":"cn_holder","name":"丙","key":"中央汇金","verified":true},
    {"kind":"us13f","name":"丁","key":"1350694","verified":false}])";
  EXPECT_EQ(gurus::import_seed(*rt, seed), 2);
  EXPECT_EQ(gurus::import_seed(*rt, seed), 0);
  auto list = gurus::list_gurus(*rt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "0001067983");
  gurus::remove(*rt, list[0].id);
  EXPECT_EQ(gurus::import_seed(*rt, seed), 0);
  EXPECT_EQ(gurus::list_gurus(*rt).size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : gurus::suggested(*rt, seed)) names.push_back(s.name + ":" + s.key);
  EXPECT_EQ(names, (std::vector<std::string>{"甲:0001067983", "乙:", "丁:0001350694"}));
  EXPECT_EQ(gurus::list_gurus(*rt, std::string("cn_holder")).size(), 1u);
}

TEST_F(Investors, UsHoldingsWithChangesExitsAndOptionsApart) {
  const std::string cik = "0001067983";
  const auto id = add("us13f", cik, "巴菲特");
  security("US:BRK.B", "us", "伯克希尔B");
  holding(cik, P1, "AAA", "", 1000, 100);
  holding(cik, P1, "AAA", "PUT", 10, 5);
  holding(cik, P1, "BBB", "", 500, 50);
  holding(cik, P1, "WWW", "PUT", 7, 3);
  holding(cik, P2, "AAA", "", 1020, 300, "brk/b");
  holding(cik, P2, "AAA", "CALL", 5, 9);
  holding(cik, P2, "WWW", "", 70, 30);
  rt->duck->execute("INSERT INTO us13f_filings (cik, accession, period, filed_date, form, total_value) VALUES "
                    "(?, 'a1', ?, DATE '2026-08-14', '13F-HR', 0), (?, 'a2', ?, DATE '2026-08-20', '13F-HR/A', 0)",
                    {cik, db::DateDays{P2}, cik, db::DateDays{P2}});

  auto a = holdings::holdings(*rt, id, std::nullopt);
  EXPECT_EQ(a.data.period->days, P2);
  EXPECT_EQ(a.data.filed_date->days, day(2026, 8, 20));
  EXPECT_EQ(a.data.total_value, 339.0);  // the filings' total is 0: the rows' sum
  EXPECT_EQ(a.data.currency, "USD");
  EXPECT_EQ(a.note, std::nullopt);
  std::vector<std::string> got;
  for (const auto& h : a.data.holdings)
    got.push_back(h.cusip.value_or("") + "/" + h.put_call + "/" + h.change_type);
  EXPECT_EQ(got, (std::vector<std::string>{"AAA//add", "WWW//new", "AAA/CALL/new", "AAA/PUT/exit", "BBB//exit",
                                           "WWW/PUT/exit"}));
  EXPECT_EQ(a.data.holdings[0].symbol, "US:BRK.B");
  EXPECT_NEAR(*a.data.holdings[0].weight_ratio, 300.0 / 339.0, 1e-12);
  EXPECT_EQ(a.data.holdings[3].shares_change_pct, -100.0);
  EXPECT_EQ(a.data.holdings[3].value, 0.0);

  auto old = holdings::holdings(*rt, id, P1);
  for (const auto& h : old.data.holdings) {
    EXPECT_EQ(h.change_type, "hold");
    EXPECT_EQ(h.shares_change_pct, std::nullopt);
  }
  EXPECT_EQ(old.note, std::string(holdings::NO_PREV_NOTE));
  try {
    holdings::holdings(*rt, id, P3);
    ADD_FAILURE();
  } catch (const QxError& e) {
    EXPECT_EQ(e.detail_value()["resource"], "报告期");
    EXPECT_EQ(e.detail_value()["id"], "2026-09-30");
  }
  // An investor without stored holdings has an empty answer; a period asked
  // of it and an unknown investor are not found.
  const auto empty = add("us13f", "0000000042");
  const auto none = holdings::holdings(*rt, empty, std::nullopt);
  EXPECT_EQ(none.data.guru.id, empty);
  EXPECT_EQ(none.data.period, std::nullopt);
  EXPECT_TRUE(none.data.holdings.empty());
  EXPECT_TRUE(none.data.periods.empty());
  EXPECT_EQ(none.data.currency, "USD");
  EXPECT_EQ(none.data.delay_note, std::string(holdings::US_DELAY));
  EXPECT_EQ(none.note, std::string("还没有这位大佬的持仓数据"));
  for (auto [who, period, resource] : {std::tuple{empty, std::optional<std::int32_t>(P1), "报告期"},
                                       std::tuple{empty + 100, std::optional<std::int32_t>(), "大佬"}}) {
    try {
      holdings::holdings(*rt, who, period);
      ADD_FAILURE() << resource;
    } catch (const QxError& e) {
      EXPECT_EQ(e.http_status(), 404);
      EXPECT_EQ(e.detail_value()["resource"], resource);
    }
  }

  auto pos = holdings::positions_for_symbol(*rt, "US:BRK.B");
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0].guru, "巴菲特");
  EXPECT_EQ(pos[0].change_type, "add");
}

TEST_F(Investors, ConsensusUsesTheNewestPeriodHeldByHalfTheInstitutions) {
  const auto a = add("us13f", "0000000001", "甲"), b = add("us13f", "0000000002", "乙");
  add("us13f", "0000000003", "丙");
  (void)a;
  (void)b;
  for (const char* cik : {"0000000001", "0000000002", "0000000003"}) holding(cik, P1, "AAA", "", 100, 10);
  holding("0000000001", P2, "AAA", "", 200, 20);
  holding("0000000002", P2, "AAA", "", 100, 10);
  holding("0000000002", P2, "AAA", "PUT", 100, 99);
  holding("0000000001", P3, "AAA", "", 50, 5);  // only one of three holds the newest period
  EXPECT_EQ(holdings::default_period(*rt), P2);
  auto c = holdings::consensus(*rt, std::nullopt, 2);
  EXPECT_EQ(c.period, P2);
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(c.rows[0].n_gurus, 2);
  EXPECT_EQ(c.rows[0].total_value, 30.0);  // the put is left out
  EXPECT_EQ(c.rows[0].n_add, 1);
  EXPECT_EQ(c.rows[0].n_new, 0);
  EXPECT_TRUE(holdings::consensus(*rt, P3, 2).rows.empty());
  EXPECT_EQ(holdings::consensus(*rt, P3, 1).rows.size(), 1u);
  rt->sqlite->execute("UPDATE gurus SET enabled = 0");
  EXPECT_EQ(holdings::default_period(*rt), std::nullopt);
  EXPECT_TRUE(holdings::consensus(*rt, std::nullopt).rows.empty());
}

TEST_F(Investors, MainlandHoldersWithWildcardsAndExitsOnlyWhereLoaded) {
  auto row = [&](std::int32_t date, const char* symbol, const char* holder, double mv, const char* change) {
    rt->duck->execute(
        "INSERT INTO float_holders (report_date, symbol, holder_name, holder_type, shares, change_type, float_mv) "
        "VALUES (?, ?, ?, '其它', 100, ?, ?)",
        {db::DateDays{date}, symbol, holder, change, mv});
  };
  row(P1, "SH:600001", "中央汇金资产管理有限责任公司", 10, "不变");
  row(P1, "SH:600002", "中央汇金资产管理有限责任公司", 20, "不变");
  row(P1, "SH:600003", "中央汇金资产管理有限责任公司", 30, "不变");
  row(P2, "SH:600001", "中央汇金资产管理有限责任公司", 15, "增加");
  row(P2, "SH:600002", "其他股东", 99, "新进");  // 600002 is loaded, the keyword's holder left it
  security("SH:600001", "cn", "甲公司");
  const auto id = add("cn_holder", "中央%金", "汇金");
  auto a = holdings::holdings(*rt, id, std::nullopt);
  EXPECT_EQ(a.data.currency, "CNY");
  EXPECT_EQ(a.note, std::string(holdings::CN_SCOPE_NOTE));
  ASSERT_EQ(a.data.holdings.size(), 2u);
  EXPECT_EQ(a.data.holdings[0].issuer, "甲公司");
  EXPECT_EQ(a.data.holdings[0].ticker, "600001");
  EXPECT_EQ(a.data.holdings[0].change_type, "add");
  EXPECT_EQ(a.data.holdings[1].symbol, "SH:600002");
  EXPECT_EQ(a.data.holdings[1].change_type, "exit");  // 600003's current list is not loaded: no exit

  auto types = holdings::cn_holder_types(*rt, std::nullopt);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].count, 2);
  auto found = holdings::cn_holders(*rt, std::nullopt, std::string("汇_"), P1);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].float_mv, 30.0);
  EXPECT_TRUE(holdings::cn_holders(*rt, std::string("基金"), std::nullopt, std::nullopt).empty());
}

TEST_F(Investors, NameMatchingNeedsExactlyOneStock) {
  security("US:AAPL", "us", "苹果", "stock", "Apple Inc.");
  security("US:GOOGL", "us", "谷歌A", "stock", "Alphabet Inc. Class A");
  security("US:GOOG", "us", "谷歌C", "stock", "Alphabet Inc. Class C");
  security("US:SPY", "us", "SPDR", "etf", "APPLE INC");
  auto m = holdings::match_by_name(*rt, {{"037833100", "APPLE INC"}, {"02079K305", "ALPHABET INC CL A"},
                                         {"999999999", "NOBODY CORP"}});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"037833100", "AAPL"}}));
}

}  // namespace
}  // namespace qx::screener
