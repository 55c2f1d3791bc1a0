// The strategy library in process over real databases: saved strategies and
// their checks, the shipped templates and the method catalogue, freezing
// and the version switches against a recording alert engine, and paper
// trading day by day under a manual clock over a stored calendar with a
// holiday.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "core/app/runtime.h"
#include "core/app/schema.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/jobs/job.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "services/alerts/alert_engine.h"
#include "services/backtest/discover.h"
#include "services/backtest/job.h"
#include "services/backtest/paper.h"
#include "services/backtest/strategies.h"
#include "services/backtest/versions.h"
#include "services/strategy_code/code_mode.h"

namespace qx::backtest {
namespace {

namespace fs = std::filesystem;

std::int32_t day(int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); }
SysTime china(int y, unsigned m, unsigned d, unsigned h) {
  return tz::from_local(*tz::make_local(y, m, d, h), tz::Zone::Shanghai);
}

// Records what the library hands the alert engine; refuses rule changes
// while `refuse` is set.
struct Recorder : AlertEngine {
  std::set<std::string> price_symbols() const override { return {}; }
  void on_quotes(const std::vector<Quote>&) override {}
  void on_paper(const PaperDay& d) override { paper.push_back(d); }
  std::int64_t notify_system(const std::string& title, const std::optional<std::string>& body, const Json& payload,
                             const std::optional<std::vector<std::string>>&) override {
    notices.push_back({title, body.value_or(""), payload});
    return 1;
  }
  std::vector<StrategyRuleRef> strategy_rules(std::int64_t version_id) override { return rules[version_id]; }
  void create_strategy_rule(std::int64_t version_id, const std::string& name, const std::vector<std::string>& channels,
                            std::int64_t cooldown) override {
    if (refuse) throw bad_request("提醒设置不合法");
    rules[version_id].push_back({next_id++, true});
    created.push_back({name, channels, cooldown});
  }
  void set_rule_enabled(std::int64_t id, bool on) override {
    if (refuse) throw bad_request("提醒设置不合法");
    for (auto& [v, list] : rules)
      for (auto& r : list)
        if (r.id == id) r.enabled = on;
    ++switches;
  }
  struct Notice {
    std::string title, body;
    Json payload;
  };
  struct Created {
    std::string name;
    std::vector<std::string> channels;
    std::int64_t cooldown;
  };
  std::vector<PaperDay> paper;
  std::vector<Notice> notices;
  std::map<std::int64_t, std::vector<StrategyRuleRef>> rules;
  std::vector<Created> created;
  std::int64_t next_id = 1, switches = 0;
  bool refuse = false;
};

const char* kAlways = R"({"version":1,"entry":{"op":">","left":{"field":"close"},"right":0},
  "exit":{"op":"<","left":{"field":"close"},"right":0},"filters":{"min_list_days":0}})";
const char* kList = R"({"kind":"list","symbols":["SZ:000001","SZ:000002","SZ:000003"]})";

// A data folder with both databases, a stored A-share calendar from
// 2024-01-01 to 2024-08-30 with a holiday on Monday 2024-07-08, a flat
// benchmark and three stocks at 10 (SZ:000002 suspended and SZ:000003
// opening at its limit-up price on 2024-07-09).
struct World {
  fs::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(china(2024, 7, 1, 10));
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<Recorder> alerts = std::make_shared<Recorder>();
  std::vector<std::int32_t> days;
  const std::int32_t holiday = day(2024, 7, 8);

  World() {
    dir = fs::temp_directory_path() /
          ("qx_strat_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    DataPaths paths{dir};
    paths.ensure();
    rt->paths = paths;
    db::migrate_sqlite(paths.sqlite_path());
    rt->sqlite = std::make_shared<db::SQLite>(paths.sqlite_path());
    rt->duck = std::make_shared<db::DuckDB>(paths.duck_path());
    db::migrate_duck(*rt->duck, db::shipped_migrations("duck"));
    rt->settings = std::make_shared<config::SettingsStore>();
    rt->clock = clock;
    rt->securities = std::make_shared<SecuritiesRepo>(rt->duck);
    rt->groups = std::make_shared<GroupsRepo>(rt->duck);
    for (std::int32_t d = day(2024, 1, 1); d <= day(2024, 8, 30); ++d)
      if (((d % 7) + 7 + 3) % 7 < 5 && d != holiday) days.push_back(d);
    auto cal = std::make_shared<TradingCalendar>();
    cal->set_dates({{"cn", days}});
    set_calendar(cal);
    rt->duck->execute(
        "INSERT INTO securities (symbol, name, board, is_st, list_date) VALUES "
        "('SZ:000001', '甲', 'main', false, DATE '2010-01-04'), ('SZ:000002', '乙', 'main', false, DATE '2010-01-04'),"
        "('SZ:000003', '丙', 'main', false, DATE '2010-01-04')");
    for (auto d : days) {
      bar("SH:000300", d, 3500, 3500);
      bar("SZ:000001", d, 10, 10);
      if (d != day(2024, 7, 9)) bar("SZ:000002", d, 10, 10);
      bar("SZ:000003", d, d == day(2024, 7, 9) ? 11 : 10, 10);
    }
  }
  ~World() {
    set_calendar(nullptr);
    rt.reset();
    fs::remove_all(dir);
  }
  void bar(const std::string& symbol, std::int32_t d, double open, double close) {
    rt->duck->execute(
        "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct) "
        "VALUES (?, ?, ?, ?, ?, ?, 1e6, 1e7, 1)",
        {symbol, db::DateDays{d}, open, std::max(open, close), std::min(open, close), close});
  }
  std::int64_t strategy(const std::string& mode = "blocks", const std::string& definition = kAlways,
                        std::optional<std::string> code = std::nullopt) {
    schemas::StrategyIn in;
    in.name = "测试策略";
    in.mode = mode;
    if (!definition.empty()) in.definition = parse_json(definition);
    in.code = std::move(code);
    return StrategyService(*rt).create(in).id;
  }
  // A finished run of the strategy with these settings members laid over
  // a list universe of the three stocks.
  std::string run(std::int64_t strategy_id, const std::string& kind = "single", const std::string& status = "succeeded",
                  const std::string& extra = "") {
    auto store = run_store(*rt);
    const std::string id = RunStore::new_run_id();
    Json s = parse_json(std::string(R"({"start":"2024-01-02","end":"2024-06-28","max_positions":5,"universe":)") +
                        kList + extra + "}");
    store->create(id, strategy_id, std::nullopt, kind, settings_json(schema::from_json<schemas::BacktestSettings>(s)),
                  std::nullopt, status);
    return id;
  }
  std::int64_t count(const std::string& sql, const db::Params& p = {}) { return rt->sqlite->scalar(sql, p).as_int(); }
};

// --- saved strategies ----------------------------------------------------------

template <class F>
QxError failure(F&& f) {
  try {
    f();
  } catch (const QxError& e) {
    return e;
  }
  ADD_FAILURE() << "no QxError";
  return internal_error();
}

TEST(StrategyLibrary, CreatePatchArchiveDuplicate) {
  World w;
  StrategyService svc(*w.rt);
  // An empty definition is stored as none and refused before anything is written.
  schemas::StrategyIn empty;
  empty.name = "x";
  empty.mode = "blocks";
  empty.definition = Json::object();
  QxError e = failure([&] { svc.create(empty); });
  EXPECT_EQ(e.code(), "DSL_INVALID");
  EXPECT_EQ(e.message(), "缺少积木策略定义");
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM strategies"), 0);

  // A name of spaces passes and is stored empty.
  schemas::StrategyIn spaces;
  spaces.name = "   ";
  spaces.mode = "blocks";
  spaces.definition = parse_json(kAlways);
  EXPECT_EQ(svc.create(spaces).name, "");

  const std::int64_t id = w.strategy();
  // Make the stored definition invalid behind the service's back.
  w.rt->sqlite->execute("UPDATE strategies SET definition = '{\"version\":2}' WHERE id = ?", {id});
  auto patch = [](const std::string& body) { return schema::from_json<schemas::StrategyPatch>(parse_json(body)); };
  EXPECT_EQ(svc.patch(id, patch(R"({"name":" 改名 "})")).name, "改名");
  EXPECT_EQ(failure([&] { svc.patch(id, patch(R"({"settings":{"max_positions":3}})")); }).code(), "DSL_INVALID");
  EXPECT_EQ(failure([&] { svc.patch(id, patch(R"({"mode":"code"})")); }).code(), "CODE_INVALID");
  EXPECT_THROW(svc.patch(id, patch(R"({"name":null})")), schema::ValidationError);
  EXPECT_THROW(svc.patch(id, patch(R"({"mode":null})")), schema::ValidationError);
  EXPECT_EQ(svc.get(id).name, "改名");
  // A patch of the definition with a null settings clears them.
  auto fixed = svc.patch(id, patch(std::string(R"({"definition":)") + kAlways + R"(,"settings":null})"));
  EXPECT_FALSE(fixed.settings);

  svc.archive(id);
  EXPECT_EQ(failure([&] { svc.archive(9999); }).http_status(), 404);
  auto copy = svc.duplicate(id);
  EXPECT_EQ(copy.name, "改名 副本");
  EXPECT_FALSE(copy.archived);
  EXPECT_EQ(svc.duplicate(copy.id).name, "改名 副本 副本");

  auto archived = svc.list(true);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].id, id);
  // The newest run shows even while it is queued, without figures.
  w.run(copy.id, "single", "queued");
  auto active = svc.list(false);
  auto it = std::find_if(active.begin(), active.end(), [&](const auto& s) { return s.id == copy.id; });
  ASSERT_NE(it, active.end());
  ASSERT_TRUE(it->last_run);
  EXPECT_EQ(it->last_run->status, "queued");
  EXPECT_FALSE(it->last_run->sharpe);
  EXPECT_EQ(it->versions, 0);
}

TEST(StrategyLibrary, ShippedTemplatesAndTheCatalogue) {
  const auto& list = templates();
  ASSERT_GE(list.size(), 4u);
  bool blocks = false, code = false;
  for (const auto& t : list) {
    const Json& d = t.definition.get();
    auto v = validate(t.mode, d.is_null() ? nullptr : &d, t.code);
    EXPECT_TRUE(v.ok) << t.id << ": " << (v.errors.empty() ? "" : v.errors[0].message);
    blocks = blocks || t.mode == "blocks";
    code = code || t.mode == "code";
  }
  EXPECT_TRUE(blocks && code);
  // An index entry without its file is an internal error.
  const TemplateFile broken[] = {{"index.json", R"([{"id":"x","name":"n","description":"d","mode":"code"}])"}};
  EXPECT_EQ(failure([&] { templates_of(broken); }).code(), "INTERNAL");

  const auto& m = methods();
  EXPECT_EQ(m.categories, (std::vector<std::string>{"趋势", "动量", "均值回归", "波动", "因子", "事件", "量价"}));
  ASSERT_EQ(m.items.size(), 16u);
  EXPECT_EQ(m.items.front().id, "ts_momentum");
  EXPECT_EQ(m.items.back().id, "trend_pullback");
  EXPECT_EQ(m.items.back().category, "趋势");
  EXPECT_NE(m.items[9].idea.find("\"便宜但越来越差\""), std::string::npos);
  for (const auto& i : m.items) EXPECT_FALSE(i.ref.empty()) << i.id;
}

// --- versions --------------------------------------------------------------------

TEST(StrategyVersions, FreezeRefusalsNumbersAndHashes) {
  World w;
  VersionService versions(*w.rt);
  const std::int64_t id = w.strategy(), other = w.strategy();
  const std::string good = w.run(id);
  struct Case {
    std::string run;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{"nope", "回测不存在"},
                                         {std::string(32, 'a'), "回测不存在"},
                                         {w.run(other), "这次回测不是用这个策略跑的"},
                                         {w.run(id, "walk_forward"), "只能用单次回测定版（不能用滚动样本外或参数敏感性）"},
                                         {w.run(id, "single", "running"), "这次回测没有成功完成"}}) {
    QxError e = failure([&] { versions.freeze(id, c.run, std::nullopt); });
    EXPECT_EQ(e.http_status(), 409) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.detail_value()["reason"], "run_invalid");
  }
  EXPECT_EQ(failure([&] { versions.freeze(9999, good, std::nullopt); }).http_status(), 404);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM strategy_versions"), 0);

  auto v1 = versions.freeze(id, good, std::string("  首版 "));
  auto v2 = versions.freeze(id, good, std::string("   "));
  EXPECT_EQ(v1.version, 1);
  EXPECT_EQ(v2.version, 2);
  EXPECT_EQ(v1.note, "首版");
  EXPECT_FALSE(v2.note);
  EXPECT_EQ(dump_json(versions.snapshot(v1.id)), dump_json(versions.snapshot(v2.id)));
  EXPECT_FALSE(v1.code_hash);
  EXPECT_TRUE(v1.paper_enabled);
  EXPECT_FALSE(v1.push_enabled);
  ASSERT_TRUE(v1.paper);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM paper_accounts"), 2);
  EXPECT_EQ(versions.list(id).front().version, 2);
  for (const auto& row : StrategyService(*w.rt).list()) EXPECT_EQ(row.versions, row.id == id ? 2 : 0);

  // Freezing takes the strategy as it is now, with the run's settings.
  const std::string code = "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n";
  schemas::StrategyPatch p = schema::from_json<schemas::StrategyPatch>(
      Json{{"mode", "code"}, {"code", code}, {"definition", nullptr}});
  StrategyService(*w.rt).patch(id, p);
  auto v3 = versions.freeze(id, good, std::nullopt);
  EXPECT_EQ(v3.code_hash, std::optional<std::string>(strategy::code_hash(code)));
  EXPECT_EQ(versions.snapshot(v3.id)["mode"], "code");
  EXPECT_EQ(versions.snapshot(v3.id)["settings"]["max_positions"], 5);
}

TEST(StrategyVersions, PushSwitchKeepsOneRuleInStep) {
  World w;
  w.rt->alerts = w.alerts;
  w.rt->settings->set("alerts.channel_feishu", true);
  schemas::StrategyIn in;
  in.name = std::string(60, 'x');
  in.mode = "blocks";
  in.definition = parse_json(kAlways);
  const std::int64_t id = StrategyService(*w.rt).create(in).id;
  VersionService versions(*w.rt);
  auto v = versions.freeze(id, w.run(id), std::nullopt);
  auto patch = [](const std::string& body) { return schema::from_json<schemas::VersionPatch>(parse_json(body)); };

  // A refused rule leaves the switch as it was.
  w.alerts->refuse = true;
  EXPECT_EQ(failure([&] { versions.patch(v.id, patch(R"({"push_enabled":true})")); }).http_status(), 400);
  EXPECT_FALSE(versions.get(v.id).push_enabled);
  w.alerts->refuse = false;

  EXPECT_TRUE(versions.patch(v.id, patch(R"({"push_enabled":true})")).push_enabled);
  ASSERT_EQ(w.alerts->created.size(), 1u);
  EXPECT_EQ(w.alerts->created[0].name, rule_name(in.name, 1));
  EXPECT_EQ(w.alerts->created[0].name, jobs::cut_chars("策略信号：" + in.name, 50));
  EXPECT_EQ(w.alerts->created[0].channels, (std::vector<std::string>{"mac", "feishu"}));
  EXPECT_EQ(w.alerts->created[0].cooldown, 60);
  // The same value again touches nothing; off disables, on re-enables the same rule.
  versions.patch(v.id, patch(R"({"push_enabled":true})"));
  EXPECT_EQ(w.alerts->switches, 0);
  versions.patch(v.id, patch(R"({"push_enabled":false})"));
  EXPECT_FALSE(w.alerts->rules[v.id][0].enabled);
  versions.patch(v.id, patch(R"({"push_enabled":true})"));
  EXPECT_TRUE(w.alerts->rules[v.id][0].enabled);
  EXPECT_EQ(w.alerts->created.size(), 1u);
  // A null switch changes nothing; a null note clears the note.
  versions.patch(v.id, patch(R"({"note":" 备注 "})"));
  auto after = versions.patch(v.id, patch(R"({"paper_enabled":null,"note":null})"));
  EXPECT_TRUE(after.paper_enabled);
  EXPECT_FALSE(after.note);
}

// --- paper trading -----------------------------------------------------------------

TEST(PaperTrading, SaturdayFreezeThenOrdersThenFills) {
  World w;
  w.rt->alerts = w.alerts;
  const std::int64_t id = w.strategy();
  w.clock->set(china(2024, 7, 6, 10));  // Saturday
  auto v = VersionService(*w.rt).freeze(id, w.run(id), std::nullopt);
  ASSERT_TRUE(v.paper);
  EXPECT_EQ(v.paper->start_date.days, day(2024, 7, 9));  // the holiday is skipped
  EXPECT_EQ(failure([&] { paper::state(*w.rt, v.id); }).code(), "DATA_NOT_READY");
  VersionService(*w.rt).patch(v.id, schema::from_json<schemas::VersionPatch>(Json{{"push_enabled", true}}));

  // Saturday: the signal day (Friday) records orders only.
  EXPECT_EQ(paper::run_version(*w.rt, v.id), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM paper_orders WHERE signal_date = '2024-07-05' AND side = 'entry' "
                    "AND status = 'pending'"),
            3);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM paper_equity"), 0);
  EXPECT_TRUE(w.alerts->paper.empty());

  // After Tuesday's close the orders settle at that open.
  w.clock->set(china(2024, 7, 9, 17));
  EXPECT_EQ(paper::run_version(*w.rt, v.id), 1);
  auto rows = w.rt->sqlite->query(
      "SELECT symbol, status, reason, exec_date, qty, price FROM paper_orders WHERE signal_date = '2024-07-05' "
      "ORDER BY symbol");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["status"].as_text(), "filled");
  EXPECT_EQ(rows[0]["exec_date"].as_text(), "2024-07-09");
  EXPECT_DOUBLE_EQ(rows[0]["price"].as_double(), 10 * (1 + 5.0 / 10000));
  const double qty = rows[0]["qty"].as_double();
  EXPECT_GT(qty, 0);
  EXPECT_EQ(std::fmod(qty, 100), 0);
  EXPECT_EQ(rows[1]["reason"].as_text(), "停牌");
  EXPECT_EQ(rows[2]["reason"].as_text(), "涨停未能入场");
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM paper_equity WHERE date = '2024-07-09'"), 1);
  auto state = paper::state(*w.rt, v.id);
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].symbol, "SZ:000001");
  EXPECT_EQ(state.positions[0].name, "甲");
  EXPECT_EQ(state.positions[0].qty, qty);
  EXPECT_EQ(state.dates.size(), 1u);
  ASSERT_TRUE(state.expected_series[0]);
  EXPECT_EQ(*state.expected_series[0], state.equity_series[0]);
  ASSERT_EQ(w.alerts->paper.size(), 1u);  // the signal day sends nothing
  EXPECT_EQ(w.alerts->paper[0].date, "2024-07-09");
  EXPECT_TRUE(fs::exists(w.dir / "backtests" / ("paper_v" + std::to_string(v.id)) / "expected.parquet"));

  // A second run the same evening writes nothing.
  const auto orders = w.count("SELECT COUNT(*) FROM paper_orders");
  EXPECT_EQ(paper::run_version(*w.rt, v.id), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM paper_orders"), orders);

  // A catch-up over several days gives the same rows as day-by-day runs.
  w.clock->set(china(2024, 7, 19, 17));
  EXPECT_EQ(paper::run_version(*w.rt, v.id), 8);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM paper_equity"), 9);
  EXPECT_EQ(paper::orders(*w.rt, v.id, 30).size(), static_cast<std::size_t>(w.count("SELECT COUNT(*) FROM paper_orders")));
}

TEST(PaperTrading, CloseModeWritesNoOrdersAndRunAllCounts) {
  World w;
  const std::int64_t id = w.strategy();
  w.clock->set(china(2024, 7, 5, 10));  // Friday before the close: the signal day is that day
  auto v = VersionService(*w.rt).freeze(id, w.run(id, "single", "succeeded", R"(,"exec_price":"close")"), std::nullopt);
  EXPECT_EQ(v.paper->start_date.days, day(2024, 7, 9));
  EXPECT_EQ(paper::run_version(*w.rt, v.id), 0);  // the session has not closed
  EXPECT_FALSE(paper::account(*w.rt, v.id)->last_date);
  w.clock->set(china(2024, 7, 12, 17));
  Json r = paper::run_all(*w.rt);
  EXPECT_EQ(r["versions"], 1);
  EXPECT_EQ(r["days"], 4);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM paper_orders"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM paper_equity"), 4);
  EXPECT_GE(w.count("SELECT COUNT(*) FROM paper_positions"), 1);

  // A version whose data fails is counted and tried again from the same day.
  w.rt->duck->execute("DELETE FROM bars_daily WHERE symbol = 'SH:000300' AND date > DATE '2024-07-12'");
  w.clock->set(china(2024, 7, 19, 17));
  auto last = paper::account(*w.rt, v.id)->last_date;
  r = paper::run_all(*w.rt);
  EXPECT_EQ(r["failed"], 0);  // nothing new: the benchmark ends on the last day done
  EXPECT_EQ(paper::account(*w.rt, v.id)->last_date, last);
  w.rt->duck->execute("DELETE FROM bars_daily WHERE symbol = 'SH:000300'");
  r = paper::run_all(*w.rt);
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(paper::account(*w.rt, v.id)->last_date, last);
}

TEST(PaperTrading, WeeklyRotationOrdersOnlyAfterAWeeksLastDay) {
  World w;
  const std::string doc = R"({"version":1,"entry":{"op":">","left":{"field":"close"},"right":0},
    "exit":{"op":"<","left":{"field":"close"},"right":0},"filters":{"min_list_days":0},
    "rank":{"expr":{"field":"close"}}})";
  const std::int64_t id = w.strategy("blocks", doc);
  w.clock->set(china(2024, 7, 3, 17));
  auto v = VersionService(*w.rt).freeze(id, w.run(id, "single", "succeeded", R"(,"rebalance":"weekly")"), std::nullopt);
  // Day by day over two and a half weeks.
  for (std::int32_t d = day(2024, 7, 3); d <= day(2024, 7, 19); ++d) {
    w.clock->set(china(2024, 7, 3, 17) + std::chrono::hours(24 * (d - day(2024, 7, 3))));
    paper::run_version(*w.rt, v.id);
  }
  auto rows = w.rt->sqlite->query("SELECT DISTINCT signal_date FROM paper_orders ORDER BY 1");
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    const auto d = *parse_iso_date(r[0].as_text());
    EXPECT_EQ(((d % 7) + 7 + 3) % 7, 4) << r[0].as_text();  // Fridays only
  }
}

TEST(PaperTrading, DeviationNeedsTenRowsAndNotifiesOncePerTurnOn) {
  World w;
  w.rt->alerts = w.alerts;
  const std::int64_t id = w.strategy();
  auto v = VersionService(*w.rt).freeze(id, w.run(id), std::nullopt);
  const double cash = 1000000;
  // Paper rows from 07-01 on; the curve reaches one day past them.
  auto fill = [&](int rows, double paper_ret) {
    w.rt->sqlite->execute("DELETE FROM paper_equity");
    paper::Curve c;
    for (int i = 0; i < rows + 1; ++i) {
      const std::int32_t d = w.days[static_cast<std::size_t>(120 + i)];
      c.dates.push_back(d);
      c.equity.push_back(cash);
      c.benchmark.push_back(cash);
      if (i < rows)
        w.rt->sqlite->execute("INSERT INTO paper_equity (version_id, date, equity, cash) VALUES (?, ?, ?, ?)",
                              {v.id, iso_date(d), cash * (1 + paper_ret / 100), cash});
    }
    paper::write_expected(*w.rt, v.id, c);
  };
  struct Case {
    int rows;
    double ret;
    bool alert;
  };
  for (const Case& c : std::vector<Case>{{9, 5, false}, {10, 5, true}, {10, 3, false}, {10, -3.5, true}}) {
    fill(c.rows, c.ret);
    auto d = paper::deviation(*w.rt, v.id);
    EXPECT_EQ(d.days, c.rows);
    ASSERT_TRUE(d.diff_pct);
    EXPECT_NEAR(*d.diff_pct, c.ret, 1e-9);
    EXPECT_EQ(d.alert, c.alert) << c.rows << " " << c.ret;
  }
  fill(10, 5);
  paper::check_deviation(*w.rt, v.id);
  paper::check_deviation(*w.rt, v.id);
  ASSERT_EQ(w.alerts->notices.size(), 1u);
  EXPECT_EQ(w.alerts->notices[0].title, "【测试策略 v1】模拟盘偏差");
  EXPECT_EQ(w.alerts->notices[0].body, "模拟盘与回测预期相差 +5.0 个百分点");
  EXPECT_EQ(w.alerts->notices[0].payload["target"], "paper_v" + std::to_string(v.id));
  EXPECT_TRUE(paper::account(*w.rt, v.id)->deviation_alert);
  fill(10, 0);
  paper::check_deviation(*w.rt, v.id);
  EXPECT_FALSE(paper::account(*w.rt, v.id)->deviation_alert);
  fill(10, -5);
  paper::check_deviation(*w.rt, v.id);
  ASSERT_EQ(w.alerts->notices.size(), 2u);
  EXPECT_EQ(w.alerts->notices[1].body, "模拟盘与回测预期相差 -5.0 个百分点");
}

}  // namespace
}  // namespace qx::backtest
