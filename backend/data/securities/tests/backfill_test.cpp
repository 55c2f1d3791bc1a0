// The per-symbol history load over a real market database and stubbed
// sources: what a load stores, that a failing fetch stores nothing, the
// market dispatch and the increment rule.
#include "data/securities/backfill.h"

#include "store_runtime.h"

namespace qx::sec_test {
namespace {

class Backfill : public StoreRuntime {
 protected:
  Table daily = bars({{"2026-10-13", 10.0}, {"2026-10-14", 10.5}, {"2026-10-15", 11.0}});
  void SetUp() override {
    StoreRuntime::SetUp();
    answers["cn.daily"] = [this](const Json&) {
      Table t = daily;
      t.set(Column::of_f64("outstanding_share", {1e9, 1e9, 2e9}));
      return t;
    };
    answers["cn.adj_factor"] = [](const Json&) {
      Column d("ex_date", ColType::Date);
      d.push_int(*parse_iso_date("2000-01-01"));
      d.push_int(*parse_iso_date("2026-10-14"));
      return Table({std::move(d), Column::of_f64("hfq_factor", {1.0, 1.2})});
    };
    answers["cn.valuation_hist"] = [](const Json&) {
      Column d("date", ColType::Date);
      d.push_int(*parse_iso_date("2026-10-14"));
      d.push_int(*parse_iso_date("2026-10-15"));
      return Table({std::move(d), Column::of_f64("total_mv", {1e10, 1.1e10}), Column::of_f64("pe_ttm", {20, 21}),
                    Column::of_f64("total_shares", {5e9, 5e9}), Column::of_f64("float_shares", {3e9, 3e9})});
    };
    answers["cn.index_daily"] = [this](const Json&) { return daily; };
    answers["us.daily"] = [this](const Json& p) {
      last_period = p.value("period", "");
      return us_answer;
    };
    answers["hk.daily"] = [this](const Json&) { return daily; };
    answers["hk.index_daily"] = [this](const Json&) { return daily; };
    answers["gl.commodity_daily"] = [this](const Json&) { return daily; };
    serve({"cn.daily", "cn.adj_factor", "cn.valuation_hist", "cn.index_daily", "us.daily", "hk.daily",
           "hk.index_daily", "gl.commodity_daily"});
  }
  std::string last_period;
  Table us_answer = bars({{"2026-10-14", 99.0}, {"2026-10-15", 100.0}});

  void store_security(const char* symbol, const char* type) {
    Table t({Column::of_text("symbol", {symbol}), Column::of_text("market", {"cn"}), Column::of_text("type", {type})});
    rt->securities->upsert(t, {"symbol", "market", "type"});
  }
};

TEST_F(Backfill, AShareStoresBarsFactorsSharesValuationAndSuccess) {
  store_security("SH:600519", "stock");
  auto r = backfill_one(*rt, "SH:600519");
  EXPECT_EQ(r.to_json(), (Json{{"symbol", "SH:600519"}, {"bars", 3}, {"factors", 2}, {"metrics", 2}}));
  EXPECT_EQ(rt->bars_repo->count("SH:600519"), 3);
  EXPECT_EQ(rt->bars_repo->factors("SH:600519").rows(), 2u);
  auto row = rt->securities->get("SH:600519");
  EXPECT_EQ(row->adj_version, 1);
  EXPECT_EQ(row->float_shares, 3e9);  // the valuation's counts replace the bars' 2e9
  EXPECT_EQ(row->total_shares, 5e9);
  EXPECT_TRUE(rt->sync_state->has_success("cn_backfill", "SH:600519"));
  EXPECT_EQ(rt->bars_repo->metrics_history("SH:600519").rows(), 2u);
  EXPECT_EQ(rt->bars_repo->daily("SH:600519").col("close").number(2), 11.0);

  // Without valuation the float count comes from the bars, only when missing.
  auto bare = backfill_one(*rt, "SZ:000001", false);
  EXPECT_EQ(bare.metrics, 0);
  EXPECT_EQ(rt->securities->get("SH:600519")->adj_version, 1);
  EXPECT_TRUE(rt->sync_state->has_success("cn_backfill", "SZ:000001"));  // not in the table: loaded as a stock
  EXPECT_EQ(rt->bars_repo->count("SZ:000001"), 3);
}

TEST_F(Backfill, FailingFetchesWriteNothingButValuationNeverFails) {
  auto working_factors = answers["cn.adj_factor"];
  answers["cn.adj_factor"] = [](const Json&) -> Table { throw failing("cn.adj_factor"); };
  try {
    backfill_one(*rt, "SH:600519");
    ADD_FAILURE();
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "SOURCE_UNAVAILABLE");
  }
  EXPECT_EQ(rt->bars_repo->count("SH:600519"), 0);
  EXPECT_FALSE(rt->sync_state->has_success("cn_backfill", "SH:600519"));

  answers["cn.adj_factor"] = working_factors;
  answers["cn.valuation_hist"] = [](const Json&) -> Table { throw failing("cn.valuation_hist"); };
  auto r = backfill_one(*rt, "SH:600519");
  EXPECT_EQ(r.metrics, 0);
  EXPECT_EQ(rt->bars_repo->count("SH:600519"), 3);
  EXPECT_TRUE(rt->sync_state->has_success("cn_backfill", "SH:600519"));
}

TEST_F(Backfill, DispatchByMarket) {
  store_security("SH:000001", "index");
  auto ix = backfill_one(*rt, "SH:000001");
  EXPECT_EQ(ix.to_json(), (Json{{"symbol", "SH:000001"}, {"bars", 3}, {"factors", 0}}));
  EXPECT_EQ(calls["cn.adj_factor"], 0);
  EXPECT_EQ(backfill_one(*rt, "US:AAPL").bars, 2);
  EXPECT_EQ(last_period, "max");
  EXPECT_TRUE(rt->sync_state->has_success("us_backfill", "US:AAPL"));
  EXPECT_EQ(backfill_one(*rt, "HK:00700").bars, 3);
  EXPECT_TRUE(rt->sync_state->has_success("hk_backfill", "HK:00700"));
  EXPECT_EQ(backfill_one(*rt, "GF:GC").bars, 3);
  EXPECT_TRUE(rt->sync_state->has_success("gl_backfill", "GF:GC"));
  EXPECT_EQ(hk_daily_cap("HKI:HSI"), "hk.index_daily");
  EXPECT_EQ(hk_daily_cap("HK:00700"), "hk.daily");

  // HKI:HSI's bars define the Hong Kong trading days: the calendar is reloaded.
  EXPECT_TRUE(rt->calendar->stored_days("hk").empty());
  backfill_one(*rt, "HKI:HSI");
  EXPECT_EQ(rt->calendar->stored_days("hk").size(), 3u);

  for (const char* s : {"JP:7203", "KR:005930", "CF:RB0", "PM:X1"}) {
    try {
      backfill_one(*rt, s);
      ADD_FAILURE() << s;
    } catch (const QxError& e) {
      EXPECT_EQ(e.code(), "UNSUPPORTED_MARKET") << s;
      EXPECT_EQ(e.message(), "该市场暂不支持");
      EXPECT_EQ(e.detail_value().value("feature", ""), "bars");
    }
  }
  EXPECT_THROW(backfill_one(*rt, "sh:600519"), QxError);
}

TEST_F(Backfill, IncrementReloadsOnlyBeyondHalfAPercent) {
  rt->bars_repo->upsert_daily("US:AAPL", bars({{"2026-10-14", 99.0}, {"2026-10-15", 100.0}}), "t");
  EXPECT_EQ(apply_increment_us(*rt, "US:AAPL", bars({}), "x"), "empty");
  EXPECT_EQ(apply_increment_us(*rt, "US:AAPL", bars({{"2026-10-15", 100.40}, {"2026-10-16", 101.0}}), "x"),
            "updated");
  EXPECT_EQ(rt->bars_repo->count("US:AAPL"), 3);
  EXPECT_EQ(calls["us.daily"], 0);
  EXPECT_EQ(apply_increment_us(*rt, "US:AAPL", bars({{"2026-10-16", 101.0 * 1.006}}), "x"), "reloaded");
  EXPECT_EQ(calls["us.daily"], 1);
  EXPECT_EQ(last_period, "max");
  EXPECT_EQ(rt->bars_repo->count("US:AAPL"), 2);  // the full history replaced the stored one

  // Hong Kong: only the last 10 fetched bars are compared and written.
  std::vector<std::pair<const char*, double>> many;
  static const char* days[] = {"2026-09-28", "2026-09-29", "2026-09-30", "2026-10-02", "2026-10-05", "2026-10-06",
                               "2026-10-07", "2026-10-08", "2026-10-09", "2026-10-12", "2026-10-13", "2026-10-14"};
  for (const char* d : days) many.emplace_back(d, 10.0);
  EXPECT_EQ(apply_increment_hk(*rt, "HK:00700", bars(many), "x"), "updated");
  EXPECT_EQ(rt->bars_repo->count("HK:00700"), 10);
}

}  // namespace
}  // namespace qx::sec_test
