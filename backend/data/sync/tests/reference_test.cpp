// The reference sync jobs over a real market database and stub sources.
#include <nlohmann/json.hpp>

#include "core/db/duck.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/reference.h"
#include "sync_fixture.h"

namespace qx::sync_test {
namespace {

using sync::run_cn_calendar;
using sync::run_cn_groups;
using sync::run_cn_symbols;
using sync::run_us_groups;

Table code_table(const std::vector<std::tuple<std::string, std::string>>& rows) {
  std::vector<std::string> sym, code, ex, type, name, board;
  for (const auto& [s, n] : rows) {
    sym.push_back(s);
    code.push_back(s.substr(3));
    ex.push_back(s.substr(0, 2));
    type.push_back("stock");
    name.push_back(n);
    board.push_back("main");
  }
  return Table({texts("code", code), texts("name", name), texts("symbol", sym), texts("exchange", ex),
                texts("type", type), texts("board", board)});
}

std::int64_t count(Runtime& rt, const std::string& sql) { return rt.duck->scalar(sql).as_int(); }

TEST_F(SyncRuntime, CalendarReplacesTheDaysAndAnEmptyAnswerKeepsThem) {
  serve({"cn.trade_dates"});
  answers["cn.trade_dates"] = [](const Json&) {
    return Table({texts("trade_date", {"2026-10-16", "2026-10-15", "2026-10-15", "bad"})});
  };
  auto rec = run_job(run_cn_calendar);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result["rows"], 2);
  EXPECT_EQ(rec.result["max_date"], "2026-10-16");
  EXPECT_EQ(count(*rt, "SELECT count(*) FROM trade_calendar WHERE market = 'cn'"), 2);
  ASSERT_EQ(events_of("sync_done").size(), 1u);
  EXPECT_EQ(events_of("sync_done")[0]["message"], "2 个交易日");

  // No date at all: the job fails and the stored days stay.
  answers["cn.trade_dates"] = [](const Json&) { return Table({texts("trade_date", {"not a date"})}); };
  rt->router->invalidate();
  rec = run_job(run_cn_calendar);
  EXPECT_EQ(rec.status, jobs::JobStatus::Failed);
  EXPECT_NE(rec.error.value_or("").find("交易日历为空"), std::string::npos);
  EXPECT_EQ(count(*rt, "SELECT count(*) FROM trade_calendar WHERE market = 'cn'"), 2);
  EXPECT_EQ(events_of("sync_done").size(), 1u);  // a failed job publishes nothing
}

TEST_F(SyncRuntime, SymbolsTwiceGiveNoNewAndSurviveOtherWriters) {
  serve({"cn.symbols", "cn.st_list"});
  answers["cn.symbols"] = [](const Json&) {
    return code_table({{"SH:600519", "贵州茅台"}, {"SZ:000001", "平安银行"}, {"SZ:000627", "*ST天茂"}});
  };
  answers["cn.st_list"] = [](const Json&) -> Table { throw std::runtime_error("ST list down"); };
  auto rec = run_job(run_cn_symbols);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result["rows"], 3);
  EXPECT_EQ(rec.result["new"], 3);
  EXPECT_EQ(rec.result["st_source"], "name");
  auto row = rt->securities->get("SZ:000627");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->is_st.value_or(false));
  EXPECT_EQ(row->pinyin_abbr.value_or(""), "*sttm");
  EXPECT_TRUE(rt->securities->get("SH:000300").has_value());  // the shipped index rows

  rt->securities->update_shares("SH:600519", 1.256e9, 1.256e9, *parse_iso_date("2026-10-15"));
  rt->router->invalidate();
  rec = run_job(run_cn_symbols);
  EXPECT_EQ(rec.result["new"], 0);
  EXPECT_EQ(rt->securities->get("SH:600519")->total_shares.value_or(0), 1.256e9);
  EXPECT_EQ(events_of("data_updated").size(), 2u);
}

TEST_F(SyncRuntime, GroupsKeepTheFirstIndustryAndFailAlonePerList) {
  serve({"cn.symbols", "cn.st_list", "cn.sw_l1", "cn.sw_members", "cn.index_members"});
  answers["cn.symbols"] = [](const Json&) {
    return code_table({{"SH:600519", "贵州茅台"}, {"SZ:000001", "平安银行"}, {"SH:600036", "招商银行"}});
  };
  answers["cn.st_list"] = [](const Json&) { return Table({texts("symbol", {"SZ:000627"}), texts("name", {"x"})}); };
  answers["cn.sw_l1"] = [](const Json&) {
    return Table({texts("code", {"801010", "801780"}), texts("name", {"农林牧渔", "银行"}),
                  Column::of_f64("count", {2, 2})});
  };
  bool bank_down = false;
  answers["cn.sw_members"] = [&](const Json& p) {
    if (p["code"] == "801010")
      return Table({texts("symbol", {"SZ:000001", "SH:600519"}), texts("name", {"a", "b"}), Column::of_f64("weight", {1, 2})});
    if (bank_down) throw std::runtime_error("down");
    return Table({texts("symbol", {"SH:600519", "SH:600036"}), texts("name", {"b", "c"}), Column::of_f64("weight", {3, 4})});
  };
  answers["cn.index_members"] = [](const Json& p) {
    if (p["index_symbol"] == "SH:000852") throw std::runtime_error("csindex down");
    return Table({texts("index_symbol", {p["index_symbol"].get<std::string>()}), texts("symbol", {"SH:600519"}),
                  texts("name", {"贵州茅台"})});
  };
  ASSERT_EQ(run_job(run_cn_symbols).status, jobs::JobStatus::Succeeded);
  clear_events();

  auto rec = run_job(run_cn_groups);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result["sw_groups"], 2);
  EXPECT_EQ(rec.result["sw_members"], 3);
  EXPECT_EQ(rec.result["failed"], Json::array({"SH:000852"}));
  EXPECT_EQ(rec.result["index_members"]["SH:000300"], 1);
  ASSERT_EQ(events_of("sync_done").size(), 1u);
  EXPECT_EQ(events_of("sync_done")[0]["ok"], false);
  EXPECT_TRUE(rt->sync_state->has_success("cn_groups"));
  EXPECT_EQ(rt->securities->get("SH:600519")->sw_l1_code.value_or(""), "801010");  // first industry wins
  EXPECT_EQ(rt->securities->get("SH:600036")->sw_l1_name.value_or(""), "银行");

  auto snapshot = [&] {
    return rt->duck->df("SELECT taxonomy, group_code, symbol, weight FROM group_members ORDER BY ALL").rows() * 1000 +
           rt->duck->df("SELECT taxonomy, code, name FROM groups ORDER BY ALL").rows();
  };
  auto before = snapshot();
  rt->router->invalidate();
  ASSERT_EQ(run_job(run_cn_groups).status, jobs::JobStatus::Succeeded);
  EXPECT_EQ(snapshot(), before);

  // A bank outage keeps the bank's stored members; a later code table run
  // keeps every stock's industry.
  bank_down = true;
  rt->router->invalidate();
  rec = run_job(run_cn_groups);
  EXPECT_EQ(rec.result["failed"], Json::array({"801780", "SH:000852"}));
  EXPECT_EQ(rt->groups->members("sw_l1", "801780").rows(), 1u);  // SH:600036 (SH:600519 stays with 801010)
  rt->router->invalidate();
  ASSERT_EQ(run_job(run_cn_symbols).status, jobs::JobStatus::Succeeded);
  EXPECT_EQ(rt->securities->get("SH:600036")->sw_l1_code.value_or(""), "801780");

  // Every industry failing fails the job.
  answers["cn.sw_members"] = [](const Json&) -> Table { throw std::runtime_error("down"); };
  rt->router->invalidate();
  rec = run_job(run_cn_groups);
  EXPECT_EQ(rec.status, jobs::JobStatus::Failed);
  EXPECT_NE(rec.error.value_or("").find("申万行业成分全部获取失败"), std::string::npos);
}

TEST_F(SyncRuntime, UsGroupsWriteSectorsEtfsAndCapsThatFailAlone) {
  serve({"us.sp500", "us.caps"});
  answers["us.sp500"] = [](const Json&) {
    return Table({texts("symbol", {"US:AAPL", "US:MSFT", "US:AAPL", "US:XOM"}),
                  texts("name", {"Apple Inc.", "Microsoft", "Apple Inc.", "Exxon"}),
                  texts("gics_sector", {"Information Technology", "Information Technology", "x", "Energy"})});
  };
  bool caps_down = false;
  answers["us.caps"] = [&](const Json&) {
    if (caps_down) throw std::runtime_error("yahoo down");
    return Table({texts("symbol", {"US:AAPL", "US:TSLA"}), Column::of_f64("total_mv", {3e12, 1e12})});
  };
  auto rec = run_job(run_us_groups);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result, (Json{{"members", 3}, {"sectors", 2}, {"caps", 1}}));
  EXPECT_EQ(rt->groups->count("gics"), 2);
  EXPECT_EQ(rt->groups->members("gics", "Information Technology").rows(), 2u);
  auto etf = rt->securities->get("US:XLK");
  ASSERT_TRUE(etf);
  EXPECT_EQ(etf->type.value_or(""), "etf");
  EXPECT_EQ(etf->name.value_or(""), "科技行业ETF");
  EXPECT_EQ(rt->securities->get("US:AAPL")->gics_sector.value_or(""), "Information Technology");

  caps_down = true;
  rt->router->invalidate();
  rec = run_job(run_us_groups);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded);
  EXPECT_EQ(rec.result["caps"], 0);
  EXPECT_EQ(events_of("sync_done").back()["message"], "S&P 500 3 只，2 个行业");
}

}  // namespace
}  // namespace qx::sync_test
