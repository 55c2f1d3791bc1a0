// Stock views in process over a real market database, the real repositories,
// a test clock and a source router whose stub implementations answer from
// tables the test holds (a capability without an answer fails): the flows'
// phase rules and on-demand history, the holders' fall-back to the previous
// report, a summary whose options interface fails, and an overview that sees
// stored writes on its next answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "services/analysis/bar_service.h"
#include "services/market/option_lookups.h"
#include "services/market/stock_flows.h"
#include "services/market/stock_overview.h"
#include "services/market/stock_summary.h"

namespace qx {
namespace {

std::int32_t day_stock_views(const char* iso) { return *parse_iso_date(iso); }

Column dates_stock_views(const char* name, const std::vector<std::int32_t>& d) {
  Column c(name, ColType::Date);
  for (auto x : d) c.push_int(x);
  return c;
}

class StockViews : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(*parse_iso_time("2026-10-17T02:00:00Z"));
  std::map<std::string, Table> answers;  // capability -> table answered
  std::map<std::string, int> calls;
  std::map<std::string, Json> last_params;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-stock-views-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto registry = std::make_shared<Registry>();
    for (const std::string cap : {"cn.fund_flow_rank", "cn.fund_flow_stock", "cn.float_holders", "cn.holder_count",
                                  "us.short", "us.fin", "us.dividends", "us.profile", "cn.quote"}) {
      auto impl = std::make_shared<Impl>();
      impl->id = "stub." + cap;
      impl->record_key = impl->id;
      impl->source = "stub";
      impl->delay = Delay::eod;
      impl->allow_empty = true;
      impl->fetch_raw = [this, cap](const Json& params, const FetchContext&) -> RawAnswer {
        ++calls[cap];
        last_params[cap] = params;
        if (params.contains("report_date")) return answers.at(cap + "@" + params["report_date"].get<std::string>());
        return answers.at(cap);
      };
      impl->normalize = [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return std::get<Table>(raw); };
      registry->register_capability(cap, {impl});
    }
    RouterOptions ro;
    ro.registry = registry;
    ro.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    furnish(*rt, dir / "market.duckdb", std::make_shared<SourceRouter>(std::move(ro)));
  }
  // What the views need of a runtime, over a market database of its own.
  void furnish(Runtime& r, const std::filesystem::path& duck_file, std::shared_ptr<SourceRouter> router) {
    r.clock = clock;
    r.duck = std::make_shared<db::DuckDB>(duck_file);
    db::migrate_duck(*r.duck);
    build_repositories(r);
    r.router = std::move(router);
    r.securities->upsert(Table({Column::of_text("symbol", {"SH:600519", "SZ:000001", "US:AAPL"}),
                                  Column::of_text("market", {"cn", "cn", "us"}),
                                  Column::of_text("type", {"stock", "stock", "stock"}),
                                  Column::of_text("name", {"贵州茅台", "平安银行", "Apple"}),
                                  Column::of_text("bar_adjust", {"raw", "raw", "qfq_source"})}),
                         {"symbol", "market", "type", "name", "bar_adjust"});
    r.bars = std::make_shared<BarService>(r);
    build_overview_cache(r);
  }
  void TearDown() override {
    option_lookups() = OptionLookups{};
    rt->bars.reset();
    rt->router.reset();
    rt->duck.reset();
    std::filesystem::remove_all(dir);
  }

  // `n` weekdays ending on `last`, oldest first.
  static std::vector<std::int32_t> weekdays_to(const char* last, std::size_t n) {
    std::vector<std::int32_t> ds;
    for (std::int32_t d = day_stock_views(last); ds.size() < n; --d) {
      if ((d + 4) % 7 != 0 && (d + 4) % 7 != 6) ds.insert(ds.begin(), d);
    }
    return ds;
  }
  // Flat daily bars at 50 on those days, the last closing at `last_close`.
  static void store_bars(Runtime& r, const std::vector<std::int32_t>& ds, double last_close) {
    std::vector<double> c(ds.size(), 50.0), hi, lo, vol(ds.size(), 1e6);
    c.back() = last_close;
    for (double x : c) {
      hi.push_back(x + 1);
      lo.push_back(x - 1);
    }
    r.bars_repo->upsert_daily("SH:600519",
                              Table({dates_stock_views("date", ds), Column::of_f64("open", c), Column::of_f64("high", hi),
                                     Column::of_f64("low", lo), Column::of_f64("close", c), Column::of_f64("volume", vol)}),
                              "seed");
  }
  // A day's PE, marked the way the sync jobs mark their state once their rows
  // are stored (unless `mark` is false).
  static void store_metrics(Runtime& r, std::int32_t d, double pe, bool mark = true) {
    r.bars_repo->upsert_metrics(Table({Column::of_text("symbol", {"SH:600519"}), dates_stock_views("date", {d}),
                                       Column::of_f64("pe_ttm", {pe})}));
    if (mark) r.sync_state->mark_success("cn_valuation");
  }

  void flows(const char* symbol, const std::vector<std::pair<const char*, double>>& rows) {
    for (const auto& [d, v] : rows) {
      rt->duck->execute("INSERT INTO fund_flow_daily (symbol, date, main_net) VALUES (?, ?, ?)",
                        {symbol, db::DateDays{day_stock_views(d)}, v});
    }
  }
};

TEST_F(StockViews, FlowsTodayFollowsTheMarketPhase) {
  flows("SH:600519", {{"2026-10-14", 1e6}, {"2026-10-15", 2e6}});
  answers["cn.fund_flow_rank"] = Table({Column::of_text("symbol", {"SZ:000002", "SH:600519"}),
                                        Column::of_f64("price", {9.0, 1720.5}), Column::of_f64("change_pct", {0, 1.5}),
                                        Column::of_f64("main_net", {1, 3e6})});
  struct Case {
    const char* now;
    std::optional<double> today_main, today_close;
    const char* today_date;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-10-16T03:45:00Z", 3e6, 1720.5, "2026-10-16"},   // 11:45 China time: lunch, the ranking
           {"2026-10-16T02:00:00Z", 3e6, 1720.5, "2026-10-16"},   // 10:00: open
           {"2026-10-16T08:00:00Z", 2e6, std::nullopt, "2026-10-15"},  // 16:00: after the close, the last stored day_stock_views
       }) {
    clock->set(*parse_iso_time(c.now));
    auto v = build_flows(*rt, "SH:600519");
    ASSERT_TRUE(v.data.today) << c.now;
    EXPECT_EQ(v.data.today->date.iso(), c.today_date) << c.now;
    EXPECT_EQ(v.data.today->main_net, c.today_main) << c.now;
    EXPECT_EQ(v.data.today->close, c.today_close) << c.now;
    EXPECT_EQ(v.data.sums[0].main_net, 2e6) << c.now;  // sums never include the intraday figure
    EXPECT_EQ(v.data.history.size(), 2U);
  }
  EXPECT_EQ(calls["cn.fund_flow_stock"], 0);  // two stored days: no history fetch

  answers.erase("cn.fund_flow_rank");
  rt->router->invalidate();
  clock->set(*parse_iso_time("2026-10-16T03:45:00Z"));
  auto failed = build_flows(*rt, "SH:600519");
  EXPECT_FALSE(failed.data.today);
  ASSERT_TRUE(failed.meta.note);
  EXPECT_NE(failed.meta.note->find("盘中资金流暂不可用："), std::string::npos) << *failed.meta.note;
  EXPECT_TRUE(failed.meta.stale);
}

TEST_F(StockViews, OneStoredFlowDayFetchesTheHistory) {
  flows("SZ:000001", {{"2026-10-15", 5e5}});
  answers["cn.fund_flow_stock"] = Table({dates_stock_views("date", {day_stock_views("2026-10-13"), day_stock_views("2026-10-14"), day_stock_views("2026-10-15")}),
                                         Column::of_f64("main_net", {1e5, 2e5, 3e5})});
  auto v = build_flows(*rt, "SZ:000001");
  EXPECT_EQ(calls["cn.fund_flow_stock"], 1);
  ASSERT_EQ(v.data.history.size(), 3U);
  EXPECT_EQ(v.data.history.back().main_net, 3e5);  // the fetched row replaced the stored one
  EXPECT_EQ(v.meta.parts->find("history")->source, "stub.cn.fund_flow_stock");
}

// Flow days and listings read only the closes from their first day on, plus
// the close before it: a pause of a week and one of six weeks (longer than
// the read's lead) both find that close, and returns after a listing count
// stored days from it.
TEST_F(StockViews, FlowsAndListingsFindTheCloseBeforeAPause) {
  clock->set(*parse_iso_time("2026-09-18T08:00:00Z"));  // after the close: no intraday ranking
  const std::vector<std::int32_t> after = weekdays_to("2026-09-18", 4);  // 09-15 .. 09-18
  struct Case {
    const char* symbol;
    const char* paused_from;
  };
  for (const Case& c : std::vector<Case>{{"SH:600519", "2026-09-08"}, {"SZ:000001", "2026-08-03"}}) {
    std::vector<std::int32_t> ds{day_stock_views("2026-07-31"), day_stock_views(c.paused_from)};
    ds.insert(ds.end(), after.begin(), after.end());
    const std::vector<double> close{30, 40, 50, 55, 60, 66};
    rt->bars_repo->upsert_daily(c.symbol,
                                Table({dates_stock_views("date", ds), Column::of_f64("open", close),
                                       Column::of_f64("high", close), Column::of_f64("low", close),
                                       Column::of_f64("close", close), Column::of_f64("volume", std::vector<double>(6, 1e6))}),
                                "seed");
    flows(c.symbol, {{"2026-09-15", 1e6}, {"2026-09-16", 2e6}});
    rt->duck->execute("INSERT INTO lhb_daily (date, symbol, reason) VALUES (?, ?, '涨幅偏离')",
                      {db::DateDays{day_stock_views("2026-09-15")}, std::string(c.symbol)});

    auto v = build_flows(*rt, c.symbol);
    ASSERT_EQ(v.data.history.size(), 2U) << c.symbol;
    EXPECT_EQ(v.data.history[0].close, 50) << c.symbol;
    EXPECT_NEAR(*v.data.history[0].change_pct, 25, 1e-9) << c.symbol;  // against the close before the pause
    EXPECT_NEAR(*v.data.history[1].change_pct, 10, 1e-9) << c.symbol;

    auto l = build_lhb(*rt, c.symbol, 30);
    ASSERT_EQ(l.data.size(), 1U) << c.symbol;
    EXPECT_NEAR(*l.data[0].ret_after_1d_pct, 10, 1e-9) << c.symbol;
    EXPECT_FALSE(l.data[0].ret_after_5d_pct) << c.symbol;  // three stored days follow
  }
}

TEST_F(StockViews, HoldersFallBackToThePreviousReport) {
  clock->set(*parse_iso_time("2026-10-16T03:00:00Z"));  // the September report is not out yet
  answers["cn.holder_count"] = Table({dates_stock_views("end_date", {day_stock_views("2026-06-30")}), Column::of_f64("holders", {1000})});
  answers["cn.float_holders@2026-09-30"] = Table({dates_stock_views("report_date", {}), Column::of_text("holder_name", {}),
                                                  Column::of_f64("shares", {})});
  answers["cn.float_holders@2026-06-30"] =
      Table({dates_stock_views("report_date", {day_stock_views("2026-06-30"), day_stock_views("2026-06-30")}), Column::of_text("holder_name", {"甲", "乙"}),
             Column::of_f64("shares", {5e8, 9e8})});
  auto v = build_holders(*rt, "SH:600519");
  EXPECT_EQ(calls["cn.float_holders"], 2);  // September, then June
  ASSERT_EQ(v.data.top_float.size(), 2U);
  EXPECT_EQ(v.data.top_float[0].holder_name, "乙");  // largest holding first
  EXPECT_EQ(v.data.latest_report->iso(), "2026-06-30");
  ASSERT_EQ(v.data.counts.size(), 1U);
  EXPECT_EQ(v.data.counts[0].holders, 1000);
  EXPECT_FALSE(v.meta.stale);
}

TEST_F(StockViews, SummaryKeepsOtherBlocksWhenOptionsFail) {
  // 60 weekdays ending Friday 2026-10-16, oldest first.
  std::vector<std::int32_t> ds;
  for (std::int32_t d = day_stock_views("2026-10-16"); ds.size() < 60; --d) {
    if ((d + 4) % 7 != 0 && (d + 4) % 7 != 6) ds.insert(ds.begin(), d);
  }
  std::vector<double> c, hi, lo, vol;
  for (int i = 0; i < 60; ++i) {
    c.push_back(180 + std::sin(i / 5.0));
    hi.push_back(c.back() + 1);
    lo.push_back(c.back() - 1);
    vol.push_back(1e6);
  }
  Column asc = dates_stock_views("date", ds);
  rt->bars_repo->upsert_daily("US:AAPL",
                              Table({asc, Column::of_f64("open", c), Column::of_f64("high", hi),
                                     Column::of_f64("low", lo), Column::of_f64("close", c),
                                     Column::of_f64("volume", vol)}),
                              "seed");
  rt->sync_state->mark_success("us_backfill", "US:AAPL");
  answers["us.profile"] = Table({Column::of_f64("total_mv", {3e12}), Column::of_f64("beta", {1.2}), Column::of_text("sector", {"Technology"}),
                                 Column::of_f64("inst_pct", {60.0}), Column::of_text("financial_currency", {"USD"})});
  answers["us.short"] = Table({Column::of_f64("short_pct_float", {0.8}), dates_stock_views("as_of", {day_stock_views("2026-09-30")})});
  answers["us.fin"] = Table({dates_stock_views("period", {day_stock_views("2025-06-30"), day_stock_views("2026-06-30")}),
                             Column::of_f64("revenue", {90, 100}), Column::of_f64("net_profit", {20, 25})});
  answers["us.dividends"] = Table({dates_stock_views("ex_date", {day_stock_views("2026-08-10")}), Column::of_f64("cash_per_share", {0.26})});
  option_lookups().chain_rows = [](Runtime&, std::string_view) -> OptionChain {
    throw QxError("SOURCE_UNAVAILABLE", 503, "期权链暂时无法获取");
  };
  auto v = build_summary(*rt, "US:AAPL");
  std::vector<std::string> keys;
  for (const auto& b : v.data.blocks) keys.push_back(b.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"leverage", "options", "cost", "fin", "company"}));
  EXPECT_EQ(v.data.blocks[1].note, "暂不可用：期权链暂时无法获取");
  EXPECT_TRUE(v.data.blocks[1].items.empty());
  EXPECT_FALSE(v.data.blocks[2].items.empty());
  EXPECT_EQ(v.data.blocks[3].items[0].value.get(), Json("2026-06-30"));
  EXPECT_EQ(v.data.blocks[3].series_label, "营业收入（单季）");
  EXPECT_EQ(v.data.blocks[4].note, "财务金额单位：USD");
  EXPECT_EQ(v.data.blocks[0].text, "做空数据截至 2026-09-30");
  EXPECT_EQ(v.data.blocks[0].items.size(), 5U);  // short figures plus the profile's holder structure
  EXPECT_FALSE(v.meta.parts->find("options"));   // a failed block stores no part
  EXPECT_TRUE(v.meta.parts->find("computed"));
}

TEST_F(StockViews, OverviewSeesEveryStoredWriteOnTheNextAnswer) {
  // 60 weekdays ending Friday 2026-10-16.
  const std::vector<std::int32_t> ds = weekdays_to("2026-10-16", 60);
  auto metrics = [&](std::int32_t d, double pe) { store_metrics(*rt, d, pe); };
  store_bars(*rt, ds, 50);
  rt->sync_state->mark_success("cn_backfill", "SH:600519");
  metrics(ds[ds.size() - 2], 10);

  auto first = build_overview(*rt, "SH:600519");
  EXPECT_EQ(first.data.valuation.pe_ttm, std::optional<double>(10));
  EXPECT_EQ(first.data.quote.price, std::optional<double>(50));
  EXPECT_EQ(build_overview(*rt, "SH:600519").data.valuation.pe_ttm, std::optional<double>(10));

  metrics(ds.back(), 30);
  EXPECT_EQ(build_overview(*rt, "SH:600519").data.valuation.pe_ttm, std::optional<double>(30));

  auto tags = [&] { return build_overview(*rt, "SH:600519").data.tags; };
  auto before = tags();
  EXPECT_EQ(std::count(before.begin(), before.end(), "lhb_today"), 0);
  rt->duck->execute("INSERT INTO lhb_daily (date, symbol, reason) VALUES (?, 'SH:600519', '')",
                    {db::DateDays{ds.back()}});
  rt->sync_state->mark_success("cn_lhb");
  auto after = tags();
  EXPECT_EQ(std::count(after.begin(), after.end(), "lhb_today"), 1);

  // New bars change the fallback quote and the 52-week range at once.
  store_bars(*rt, ds, 52);
  auto v = build_overview(*rt, "SH:600519");
  EXPECT_EQ(v.data.quote.price, std::optional<double>(52));
  EXPECT_EQ(v.data.range_52w.high, std::optional<double>(53));
  EXPECT_EQ(v.data.valuation.pe_ttm, std::optional<double>(30));
}

TEST_F(StockViews, EachRuntimeKeepsItsOwnOverviewReads) {
  // A second runtime in the process over a market database of its own, its
  // repositories written in the same order, so at the same generations.
  auto other = std::make_shared<Runtime>();
  furnish(*other, dir / "other.duckdb", rt->router);
  const std::vector<std::int32_t> ds = weekdays_to("2026-10-16", 60);
  for (Runtime* r : {rt.get(), other.get()}) {
    store_bars(*r, ds, 50);
    r->sync_state->mark_success("cn_backfill", "SH:600519");
  }
  store_metrics(*rt, ds.back(), 10);
  store_metrics(*other, ds.back(), 20);
  auto pe = [](Runtime& r) { return build_overview(r, "SH:600519").data.valuation.pe_ttm; };
  EXPECT_EQ(pe(*rt), std::optional<double>(10));
  EXPECT_EQ(pe(*other), std::optional<double>(20));
  // Each answers from what it keeps: a row stored without the sync mark stays
  // unseen by the runtime that kept its read, and the other never sees it.
  store_metrics(*rt, ds.back(), 11, false);
  EXPECT_EQ(pe(*rt), std::optional<double>(10));
  EXPECT_EQ(pe(*other), std::optional<double>(20));
  // A runtime rebuilt over the same database starts with nothing kept.
  auto rebuilt = std::make_shared<Runtime>();
  rebuilt->duck = rt->duck;
  rebuilt->clock = clock;
  build_repositories(*rebuilt);
  rebuilt->router = rt->router;
  rebuilt->bars = std::make_shared<BarService>(*rebuilt);
  build_overview_cache(*rebuilt);
  EXPECT_EQ(pe(*rebuilt), std::optional<double>(11));
  rebuilt->bars.reset();
  other->bars.reset();
}

}  // namespace
}  // namespace qx
