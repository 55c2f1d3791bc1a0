// The daily reports in process: the Markdown pieces against goldens, the
// Feishu cut, each report kind built on a small seeded folder and compared
// with its checked-in Markdown, a failing section shown as unavailable while
// the report is still stored and pushed, what a section says for each cause
// of missing data, regenerating under the same id, and the push outcomes with
// the Feishu switch off and inside quiet hours.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "services/market/watchlists.h"
#include "services/workspace/alert_service.h"
#include "services/workspace/report_md.h"
#include "services/workspace/report_sections.h"
#include "services/workspace/reports.h"

namespace qx::reports {
namespace {

std::int32_t day(int d) { return days_from_civil(2026, 3, static_cast<unsigned>(d)); }
SysTime china(int d, int h, int m = 0) {
  return tz::from_local(*tz::make_local(2026, 3, static_cast<unsigned>(d), static_cast<unsigned>(h),
                                        static_cast<unsigned>(m)),
                        tz::Zone::Shanghai);
}

TEST(ReportMarkdown, EscapesFormatsTablesAndEnds) {
  struct Esc {
    std::optional<std::string> in;
    std::string out;
  };
  const Esc esc[] = {
      {std::nullopt, ""},
      {"", ""},
      {"1. 贵州茅台", "1\\. 贵州茅台"},
      {"  - 列表", "  \\- 列表"},
      {"+ 加", "\\+ 加"},
      {"a|b *c* _d_ [e](f) <g> #h `i` \\", "a\\|b \\*c\\* \\_d\\_ \\[e\\]\\(f\\) \\<g\\> \\#h \\`i\\` \\\\"},
      {"第一行  \n\r\n   第二行", "第一行 第二行"},
      {"2026. 年", "2026\\. 年"},
      {"3.5 元", "3.5 元"},
  };
  for (const auto& c : esc) EXPECT_EQ(md_escape(c.in), c.out) << c.in.value_or("<null>");

  EXPECT_EQ(fmt_amount(123456789), "1.23 亿");
  EXPECT_EQ(fmt_amount(12345), "1.23 万");
  EXPECT_EQ(fmt_amount(999), "999");
  EXPECT_EQ(fmt_amount(-250000000), "-2.50 亿");
  EXPECT_EQ(fmt_amount(std::nullopt), "—");
  EXPECT_EQ(fmt_pct(1.25), "+1.25%");
  EXPECT_EQ(fmt_pct(-0.4), "-0.40%");
  EXPECT_EQ(fmt_pct(std::nan("")), "—");
  EXPECT_EQ(fmt_price(3.14159, 3), "3.142");
  EXPECT_EQ(fmt_num(41.6), "42");
  EXPECT_EQ(md_table({"名称", "涨跌幅"}, {{"a", "+1.00%"}, {"b", "—"}}),
            "| 名称 | 涨跌幅 |\n|---|---|\n| a | +1.00% |\n| b | — |");

  std::vector<std::string> nine;
  for (int i = 9; i >= 1; --i) nine.push_back(std::to_string(i));
  auto [top, bottom] = split_ends(nine, 5);
  EXPECT_EQ(top, (std::vector<std::string>{"9", "8", "7", "6", "5"}));
  EXPECT_EQ(bottom, (std::vector<std::string>{"1", "2", "3", "4"}));
  auto [one_top, one_bottom] = split_ends(std::vector<std::string>{"x"}, 5);
  EXPECT_EQ(one_top, std::vector<std::string>{"x"});
  EXPECT_TRUE(one_bottom.empty());
}

TEST(ReportMarkdown, PlainTextOfAReport) {
  const std::string md =
      "# 2026-03-02 A 股盘后复盘\n\n> 生成时间 2026-03-02 16:50。免责\n\n## 指数\n\n"
      "| 名称 | 收盘 | 涨跌幅 |\n| :--- | ---: | --- |\n| 上证\\|指数 | 3,000.00 | +1.00% |\n\n"
      "<sub>来源：本地日线</sub>\n\n\n\n**粗体** 见 [链接](https://example.com) \\[不是链接\\](x)\n"
      "- \\[财联社 03-02 08:30\\] 标题\\_一 1\\. 2\\+";
  EXPECT_EQ(to_plain_text(md),
            "2026-03-02 A 股盘后复盘\n\n生成时间 2026-03-02 16:50。免责\n\n指数\n\n名称  收盘  涨跌幅\n"
            "上证|指数  3,000.00  +1.00%\n\n来源：本地日线\n\n粗体 见 链接 [不是链接](x)\n"
            "- [财联社 03-02 08:30] 标题_一 1. 2+");
}

TEST(ReportMarkdown, FeishuTextIsCutAtThreeThousandCharacters) {
  schemas::Report r;
  std::string md;
  for (int i = 0; i < 5000; ++i) md += "字";
  r.content_md = md;
  const std::string text = feishu_text(r);
  const std::string tail = "\n（完整内容见 quibex）";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(code_points(text.substr(0, text.size() - tail.size())), 3000u);
  r.ai_summary = "摘要";
  EXPECT_EQ(feishu_text(r).rfind("AI 摘要：摘要\n\n字", 0), 0u);
  EXPECT_EQ(cut("a字b", 2), "a字");
}

// A small folder: two A-share sessions (2026-03-02 and 03), US sessions on
// the same days, breadth, industries, the limit-up pool, news, events and a
// watchlist.
class Reports : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(china(3, 16, 50));
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<alerts::AlertService> engine;
  std::vector<std::pair<std::string, std::string>> feishu;
  FeishuFn send = [this](const std::string& title, const std::string& text) {
    feishu.emplace_back(title, text);
    return std::string("ok");
  };

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-reports-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    set_calendar(nullptr);
    rt->clock = clock;
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->settings = std::make_shared<config::SettingsStore>();
    build_repositories(*rt);
    build_watchlists(*rt);
    engine = std::make_shared<alerts::AlertService>(*rt, [](const std::string&, const std::optional<std::string>&) {
      return std::string("ok");
    });
    engine->rebuild();
    engine->reload();
    rt->alerts = engine;
    seed();
  }
  void TearDown() override {
    rt->alerts.reset();
    engine.reset();
    rt.reset();
    std::filesystem::remove_all(dir);
  }

  void bars(const std::string& symbol, double prev, double last, double amount = 1e9) {
    rt->duck->execute(
        "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, source) VALUES "
        "(?, ?, ?, ?, ?, ?, 1, ?, 't'), (?, ?, ?, ?, ?, ?, 1, ?, 't')",
        {symbol, db::DateDays{day(2)}, prev, prev, prev, prev, amount, symbol, db::DateDays{day(3)}, last, last, last,
         last, amount});
  }
  void seed() {
    rt->securities->upsert(
        Table({Column::of_text("symbol", {"SH:000001", "SZ:399001", "SH:600519", "SZ:000001", "US:AAPL", "HK:00700",
                                          "USI:SPX", "USI:IXIC"}),
               Column::of_text("market", {"cn", "cn", "cn", "cn", "us", "hk", "us", "us"}),
               Column::of_text("type", {"index", "index", "stock", "stock", "stock", "stock", "index", "index"}),
               Column::of_text("name", {"上证指数", "深证成指", "贵州茅台", "平安银行", "Apple", "腾讯控股",
                                        "标普500", "纳斯达克"})}),
        {"symbol", "market", "type", "name"});
    bars("SH:000001", 3000, 3030, 4.5e11);
    bars("SZ:399001", 10000, 9950, 5.2e11);
    bars("SH:600519", 1500, 1530);
    bars("SZ:000001", 10, 10);
    bars("US:AAPL", 200, 198);
    bars("USI:SPX", 5000, 5050);
    bars("USI:IXIC", 16000, 15840);
    bars("US:XLK", 200, 204);
    bars("US:XLE", 90, 89.1);
    bars("US:XLF", 40, 40.2);
    rt->duck->execute(
        "INSERT INTO market_breadth_daily (market, date, up, down, flat, limit_up, limit_down, broken, max_streak, "
        "temperature, components) VALUES ('cn', ?, 3200, 1800, 100, 60, 5, 20, 4, 65.4, NULL), "
        "('cn', ?, 2000, 3000, 100, 40, 10, 10, 3, 38.2, NULL), ('us', ?, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "55.0, '[{\"name\":\"动量\",\"score\":61.2},{\"score\":3},{\"name\":\"波动\",\"score\":48.6}]')",
        {db::DateDays{day(3)}, db::DateDays{day(2)}, db::DateDays{day(3)}});
    rt->duck->execute(
        "INSERT INTO groups (taxonomy, code, name) VALUES ('sw_l1', '801010', '农林牧渔'), ('sw_l1', '801120', "
        "'食品饮料'), ('sw_l1', '801780', '银行')");
    rt->duck->execute(
        "INSERT INTO group_daily (taxonomy, group_code, date, change_pct, main_net) VALUES ('sw_l1', '801010', ?, "
        "1.5, 250000000), ('sw_l1', '801120', ?, 2.5, -120000000), ('sw_l1', '801780', ?, -0.8, NULL), "
        "('sw_l1', '801990', ?, 0.3, 5000)",
        {db::DateDays{day(3)}, db::DateDays{day(3)}, db::DateDays{day(3)}, db::DateDays{day(3)}});
    rt->duck->execute(
        "INSERT INTO zt_pool_daily (date, pool, symbol, name, streak) VALUES (?, 'zt', 'SH:600001', 'A|股', 3), "
        "(?, 'zt', 'SZ:000002', '万科A', 2), (?, 'zt', 'SZ:000003', 'C', 2), (?, 'zt', 'SZ:000004', 'D', 1)",
        {db::DateDays{day(3)}, db::DateDays{day(3)}, db::DateDays{day(3)}, db::DateDays{day(3)}});
    rt->duck->execute(
        "INSERT INTO events_calendar (id, type, date, time, symbol, title, importance, source) VALUES "
        "('m1', 'macro', ?, '20:30', NULL, '美国CPI', 3, 'x'), ('e1', 'earnings', ?, NULL, 'SH:600519', "
        "'贵州茅台年报', 1, 'x'), ('m2', 'macro', ?, NULL, NULL, '低级别数据', 1, 'x')",
        {db::DateDays{day(4)}, db::DateDays{day(4)}, db::DateDays{day(4)}});
    rt->duck->execute(
        "INSERT INTO signal_events (signal_id, symbol, date, score, reason) VALUES ('S1', 'SH:600519', ?, 0.4, "
        "'主力*连续*流入'), ('S2', 'SZ:000001', ?, NULL, NULL), ('S3', 'SH:600519', ?, 0.9, '放量'), "
        "('S1', 'SZ:000001', ?, 0.9, '旧')",
        {db::DateDays{day(3)}, db::DateDays{day(3)}, db::DateDays{day(3)}, db::DateDays{day(2)}});
    for (const char* s : {"SH:600519", "SZ:000001", "US:AAPL", "HK:00700"})
      rt->sqlite->execute("INSERT INTO watchlist_items (group_id, symbol, sort, added_at) VALUES (1, ?, 0, ?)",
                          {s, "2026-03-01T00:00:00+00:00"});
    auto news = [&](const char* id, const char* published, const char* title, double heat, int important,
                    const char* symbols) {
      rt->sqlite->execute(
          "INSERT INTO news (id, source, published_at, title, content, symbols, cluster_id, heat, src_important, "
          "created_at) VALUES (?, 'cls', ?, ?, '正文', ?, ?, ?, ?, ?)",
          {id, published, title, symbols, id, heat, important, published});
    };
    news("n1", "2026-03-03T09:30:00+08:00", "央行*降准* 0.5 个百分点", 80, 1, "[\"SH:600519\"]");
    news("n2", "2026-03-03T10:00:00+08:00", "普通消息", 20, 0, "[\"SH:600519\",\"SZ:000001\"]");
    news("n3", "2026-03-03T14:00:00+08:00", "1. 重要公告", 90, 0, "[]");
    news("n4", "2026-03-03T21:05:00+08:00", "2. 夜间[快讯]", 75, 0, "[\"SH:600519\"]");
    news("n5", "2026-03-03T22:00:00+08:00", "不重要", 10, 0, "[]");
  }
  std::string golden(const std::string& name, const std::string& md) {
    const auto path = std::filesystem::path(QX_WORKSPACE_TEST_DIR) / "golden" / name;
    if (std::getenv("QX_UPDATE_GOLDEN")) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << md;
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(Reports, EachKindMatchesItsGolden) {
  rt->settings->set("alerts.quiet_hours", Json());
  struct Kind {
    const char* market;
    const char* type;
    int date;
    SysTime at;
    const char* file;
  };
  const Kind kinds[] = {
      {"cn", "post", 3, china(3, 16, 50), "cn_post.md"},
      {"cn", "pre", 4, china(4, 8, 30), "cn_pre.md"},
      {"us", "post", 3, china(4, 7, 15), "us_post.md"},
      {"us", "pre", 3, china(4, 7, 15), "us_pre.md"},
  };
  for (const auto& k : kinds) {
    clock->set(k.at);
    const std::string md = build_report(*rt, k.market, k.type, day(k.date));
    EXPECT_EQ(md, golden(k.file, md)) << k.file;
  }
}

// A section without data says why: no streak on a loaded day against a pool
// not loaded, breadth of the day before against the report's day, and a
// table a fresh folder lacks.
TEST_F(Reports, SectionsTellMissingDataByCause) {
  auto body = [](const std::string& md, const std::string& title) {
    const std::string head = "## " + title + "\n\n";
    const auto at = md.find(head);
    if (at == std::string::npos) return std::string("<no section>");
    const auto start = at + head.size();
    return md.substr(start, md.find("\n\n", start) - start);
  };
  rt->duck->execute("DELETE FROM zt_pool_daily WHERE streak >= 2");
  rt->duck->execute("DELETE FROM market_breadth_daily WHERE market = 'cn' AND date = ?", {db::DateDays{day(3)}});
  std::string md = build_report(*rt, "cn", "post", day(3));
  EXPECT_EQ(body(md, "连板梯队"), "今天没有连板股票。");
  EXPECT_EQ(body(md, "市场宽度与情绪"), "数据暂不可用。");
  EXPECT_EQ(body(md, "主力异动").rfind("| 名称 | 信号 | 理由 |", 0), 0u) << md;

  rt->duck->execute("DELETE FROM zt_pool_daily");
  rt->duck->execute("DROP TABLE signal_events");
  rt->duck->execute("DROP TABLE events_calendar");
  md = build_report(*rt, "cn", "post", day(3));
  EXPECT_EQ(body(md, "连板梯队"), "数据暂不可用。");
  EXPECT_EQ(body(md, "主力异动"), "数据暂不可用。");
  EXPECT_EQ(body(md, "下一交易日事件"), "数据暂不可用。");
  EXPECT_EQ(body(md, "自选股").rfind("| 名称 | 收盘 |", 0), 0u) << md;
}

TEST_F(Reports, FailingSectionIsUnavailableAndTheReportStillStoredAndPushed) {
  rt->settings->set("reports.auto_push", Json{{"cn_pre", {"mac", "feishu"}}, {"cn_post", Json::array()},
                                              {"us_post", Json::array()}});
  rt->settings->set("alerts.channel_feishu", true);
  clock->set(china(4, 8, 30));
  // No source router: the commodity section's fetch fails.
  const Json r = generate(*rt, "cn", "pre", day(4), true, send);
  const auto stored = get_report(*rt, r["report_id"].get<std::int64_t>());
  EXPECT_NE(stored.content_md.find("## 大宗与汇率\n\n数据暂不可用。"), std::string::npos);
  EXPECT_EQ(r["date"], "2026-03-04");
  EXPECT_FALSE(r.contains("ai_summary"));
  EXPECT_EQ(r["delivered"], (Json{{"mac", "no_client"}, {"feishu", "ok"}}));
  ASSERT_EQ(feishu.size(), 1u);
  EXPECT_EQ(feishu[0].first, "2026-03-04 A 股盘前已生成");
  const auto ev = rt->sqlite->one("SELECT title, body, payload FROM alert_events");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["title"].as_text(), "2026-03-04 A 股盘前已生成");
  EXPECT_EQ(code_points((*ev)["body"].as_text()), EXCERPT_CHARS);
  EXPECT_EQ(parse_json((*ev)["payload"].as_text())["route"], "reports");
  EXPECT_EQ(rt->sqlite->scalar("SELECT COUNT(*) FROM alert_events").as_int(), 1);  // Feishu stores no event
}

TEST_F(Reports, RegeneratingKeepsTheIdAndClearsTheSummary) {
  const Json first = generate(*rt, "cn", "post", day(3));
  const std::int64_t id = first["report_id"];
  rt->sqlite->execute("UPDATE daily_reports SET ai_summary = '摘要' WHERE id = ?", {id});
  EXPECT_TRUE(list_reports(*rt).front().has_ai);
  clock->set(china(3, 17, 0));
  EXPECT_EQ(generate(*rt, "cn", "post", day(3))["report_id"], id);
  const auto r = get_report(*rt, id);
  EXPECT_FALSE(r.ai_summary.has_value());
  EXPECT_EQ(r.created_at.instant, china(3, 17, 0));
  EXPECT_EQ(list_reports(*rt).size(), 1u);
  EXPECT_EQ(list_reports(*rt, std::string("us")).size(), 0u);
  generate(*rt, "us", "pre", day(3));
  const auto briefs = list_reports(*rt);
  ASSERT_EQ(briefs.size(), 2u);
  EXPECT_EQ(briefs[0].title, "2026-03-03 美股盘前");  // same date: higher id first
  EXPECT_EQ(get_report(*rt, briefs[0].id).content_md.find("## 自选美股"), std::string::npos);
  try {
    generate(*rt, "hk", "post", std::nullopt);
    ADD_FAILURE() << "hk reports do not exist";
  } catch (const QxError& e) {
    EXPECT_EQ(std::string(e.what()), "不支持的日报类型");
  }
  EXPECT_THROW(get_report(*rt, 999), QxError);
}

TEST_F(Reports, PushOutcomesWithTheSwitchOffAndInQuietHours) {
  const std::int64_t id = generate(*rt, "cn", "post", day(3))["report_id"];
  rt->settings->set("alerts.channel_feishu", false);
  rt->settings->set("alerts.quiet_hours", Json());
  auto d = push_report(*rt, id, {"mac", "feishu"}, send);
  EXPECT_EQ(*d.find("mac"), "no_client");
  EXPECT_EQ(*d.find("feishu"), "disabled");
  rt->settings->set("alerts.channel_feishu", true);
  rt->settings->set("alerts.quiet_hours", Json{{"start", "16:00"}, {"end", "18:00"}});
  d = push_report(*rt, id, {"mac", "feishu"}, send);
  EXPECT_EQ(*d.find("mac"), "quiet");
  EXPECT_EQ(*d.find("feishu"), "quiet");
  rt->settings->set("alerts.channel_mac", false);
  rt->settings->set("alerts.quiet_hours", Json());
  d = push_report(*rt, id, {"mac"}, send);
  EXPECT_EQ(*d.find("mac"), "disabled");
  EXPECT_TRUE(feishu.empty());
  // A failing send is only text in the outcome.
  d = push_report(*rt, id, {"feishu"}, [](const std::string&, const std::string&) {
    return std::string("error: timeout");
  });
  EXPECT_EQ(*d.find("feishu"), "error: timeout");
}

}  // namespace
}  // namespace qx::reports
