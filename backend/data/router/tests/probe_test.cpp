// The source probe tool: its listing (also through the real executable), one
// probe per outcome, the report and the usage error.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/db/duck.h"
#include "data/router/registration.h"
#include "data/router/source_probe.h"
#include "stubs.h"

namespace qx::router_test {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

TEST(Probe, ListsEveryCapabilityWithVerifiedMarks) {
  Registry reg;
  apply_registration(reg);
  auto lines = probe_list_lines(reg);
  ASSERT_EQ(lines.size(), 116u);
  EXPECT_EQ(lines[2], "cn.spot → em.stock_zh_a_spot_em, sina.hq_batch ✅, sina.stock_zh_a_spot ✅");
  EXPECT_EQ(lines.back(), "gl.index_daily → yahoo.history ✅");
}

TEST(Probe, TheExecutableListsAndRefusesAMissingTarget) {
  const char* build = std::getenv("QUIBEX_BUILD_DIR");
  if (!build) build = QX_BUILD_DIR;
  std::string exe = std::string(build) + "/bin/quibex-source-probe";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  int status = -1;
  std::string out = run(exe + " --list 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  std::istringstream in(out);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(" → ") != std::string::npos;
  EXPECT_EQ(n, 116);
  std::string err = run(exe + " no.such.thing 2>&1 >/dev/null", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(err.find("需要能力 ID、实现 ID 或 --all"), std::string::npos);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Registry::ImplEntry entry_of(Stub& s, std::vector<std::string> caps) { return Registry::ImplEntry{s.impl, caps}; }

TEST(Probe, OneProbePerOutcome) {
  Table raw({Column::of_text("日期", {std::string(40, 'a'), "2026-10-15", "2026-10-16"}),
             Column::of_f64("收盘", {1.0, 2.0, 3.0})});
  Stub ok("t.ok", "g", answers(daily_table(3)));
  Stub wrong("t.wrong", "g", answers(table_of({"date", "close"})));
  Stub empty("t.empty", "g", answers(Table()));
  Stub broken("t.broken", "g", throws(data::HttpStatusError(403, "http://x/y", "")));
  // The slow call outlives the probe on a detached thread: it must not touch the test's objects.
  auto slow_impl = std::make_shared<Impl>(*ok.impl);
  slow_impl->id = "t.slow";
  slow_impl->timeout_s = 0.2;
  slow_impl->fetch_raw = [](const Json&, const FetchContext&) -> RawAnswer {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return std::monostate{};
  };
  // A raw table that the normaliser turns into daily bars.
  auto raw_impl = std::make_shared<Impl>(*ok.impl);
  raw_impl->fetch_raw = [raw](const Json&, const FetchContext&) -> RawAnswer { return raw; };
  raw_impl->normalize = [](const RawAnswer&, const Json&) -> std::optional<Table> { return daily_table(3); };

  std::ostringstream out;
  auto r = probe_impl(Registry::ImplEntry{raw_impl, {"cn.daily"}}, ProbeOptions{}, out);
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.rows, 3);
  EXPECT_EQ(r.raw_columns, (std::vector<std::string>{"日期", "收盘"}));
  std::string text = out.str();
  EXPECT_NE(text.find("  原始列: 日期:text, 收盘:f64\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  原始行: {\"日期\":\"" + std::string(30, 'a') + "…\""), std::string::npos) << text;
  EXPECT_NE(text.find("  归一化列: date, open"), std::string::npos);
  EXPECT_NE(text.find("[OK] t.ok (cn.daily) "), std::string::npos);
  EXPECT_NE(text.find("ms rows=3\n"), std::string::npos);

  out.str("");
  r = probe_impl(entry_of(wrong, {"cn.daily"}), ProbeOptions{}, out);
  EXPECT_EQ(r.status, "SCHEMA_MISMATCH");
  EXPECT_EQ(r.missing, (std::vector<std::string>{"open", "high", "low", "volume"}));
  EXPECT_NE(out.str().find(" 缺列=open,high,low,volume"), std::string::npos);

  EXPECT_EQ(probe_impl(entry_of(empty, {"cn.daily"}), ProbeOptions{}, out).status, "EMPTY");
  r = probe_impl(entry_of(broken, {"cn.daily"}), ProbeOptions{}, out);
  EXPECT_EQ(r.status, "ERROR");
  EXPECT_EQ(r.error, "HTTPError: 403 Client Error: Forbidden for url: http://x/y");
  r = probe_impl(Registry::ImplEntry{slow_impl, {"cn.daily"}}, ProbeOptions{}, out);
  EXPECT_EQ(r.status, "TIMEOUT");
  EXPECT_EQ(r.error, "超过 0.2s");
  EXPECT_LT(r.ms, 550);

  // --params replaces the probe parameters.
  Json seen;
  Stub echo("t.echo", "g", [&seen](const Json& p) {
    seen = p;
    return daily_table();
  });
  ProbeOptions with_params;
  with_params.params = std::make_shared<const Json>(Json{{"symbol", "SZ:000001"}});
  probe_impl(entry_of(echo, {"cn.daily"}), with_params, out);
  EXPECT_EQ(seen, (Json{{"symbol", "SZ:000001"}}));
}

// A refused symbol or parameter is an error of the probe like any other;
// only a whole-market call over this tool's empty universe is an empty answer.
TEST(Probe, RefusalsAreErrorsAndOnlyAnEmptyUniverseIsEmpty) {
  Stub refused("t.refused", "g", throws(not_applicable_error("t.refused cannot serve 'SH:600519'")));
  Stub bad_param("t.param", "g", throws(not_applicable_error("t.param: period must be 1, 5, 15, 30 or 60 minutes")));
  Stub universe("t.universe", "g", throws(EmptyUniverseError("t.universe: symbol universe not loaded yet")));
  std::ostringstream out;
  for (auto* s : {&refused, &bad_param}) {
    auto r = probe_impl(entry_of(*s, {"cn.daily"}), ProbeOptions{}, out);
    EXPECT_EQ(r.status, "ERROR") << s->id;
    EXPECT_EQ(r.error->rfind("NotApplicable: " + s->id, 0), 0u) << *r.error;
  }
  auto r = probe_impl(entry_of(universe, {"cn.spot"}), ProbeOptions{}, out);
  EXPECT_EQ(r.status, "EMPTY");
  EXPECT_EQ(r.error, "NotApplicable: t.universe: symbol universe not loaded yet");
  EXPECT_NE(out.str().find("[ERROR] t.refused (cn.daily) "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("[EMPTY] t.universe (cn.spot) "), std::string::npos) << out.str();
}

// --save-fixtures keeps the raw and normalised tables whatever their column
// names: Chinese, blanks, quotes and SQL words come back from the Parquet
// files as they were, with their values; other answers are saved as JSON.
TEST(Probe, SavesFixturesWithTheColumnNamesAsText) {
  auto dir = fs::temp_directory_path() / ("qx-probe-samples-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Column json_col("明细", ColType::Json);
  json_col.push_text(R"({"a":1})");
  json_col.push_null();
  Table raw({Column::of_text("日期", {"2026-10-15", "2026-10-16"}), Column::of_f64("收 盘\"价\"", {1.5, 2.5}),
             Column::of_f64("select", {1.0, 2.0}), std::move(json_col)});
  Stub base("t.save", "g", answers(daily_table(3)));
  auto impl = std::make_shared<Impl>(*base.impl);
  impl->fetch_raw = [raw](const Json&, const FetchContext&) -> RawAnswer { return raw; };
  impl->normalize = [](const RawAnswer&, const Json&) -> std::optional<Table> { return daily_table(3); };
  Stub text("t.text", "g", answers(Table()));
  auto text_impl = std::make_shared<Impl>(*text.impl);
  text_impl->fetch_raw = [](const Json&, const FetchContext&) -> RawAnswer { return std::string("<html>页面</html>"); };
  text_impl->normalize = [](const RawAnswer&, const Json&) -> std::optional<Table> { return Table(); };

  ProbeOptions options;
  options.samples_dir = dir;
  std::ostringstream out;
  EXPECT_EQ(probe_impl(Registry::ImplEntry{impl, {"cn.daily"}}, options, out).status, "OK") << out.str();
  EXPECT_EQ(probe_impl(Registry::ImplEntry{text_impl, {"cn.daily"}}, options, out).status, "EMPTY") << out.str();

  db::DuckDB duck(":memory:");
  auto read = [&](const fs::path& p) { return duck.df("SELECT * FROM read_parquet('" + p.string() + "')"); };
  Table back = read(dir / "raw" / "t.save.parquet");
  EXPECT_EQ(back.column_names(), (std::vector<std::string>{"日期", "收 盘\"价\"", "select", "明细"}));
  ASSERT_EQ(back.rows(), 2u);
  EXPECT_EQ(back.col("日期").text(1), "2026-10-16");
  EXPECT_EQ(back.col("收 盘\"价\"").number(1), 2.5);
  EXPECT_EQ(back.col("明细").text(0), R"({"a":1})");
  EXPECT_TRUE(back.col("明细").is_null(1));
  EXPECT_EQ(read(dir / "t.save.parquet").rows(), 3u);
  EXPECT_EQ(read_text(dir / "raw" / "t.text.json"), "\"<html>页面</html>\"");
  fs::remove_all(dir);
}

TEST(Probe, ReportTableWithErrorsOrRawColumns) {
  auto dir = fs::temp_directory_path() / ("qx-probe-report-" + std::to_string(::getpid()));
  ProbeResult a{"t.a", {"cn.daily", "us.daily"}, "OK", 12, 3, {"c1", "c2"}, {}, std::nullopt};
  ProbeResult b{"t.b", {"cn.spot"}, "ERROR", 5, 0, {}, {}, std::string("HTTPError: a|b")};
  auto path = write_probe_report({a, b}, dir, test_start());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(path.filename(), "数据源实测.md");
  EXPECT_EQ(ss.str(),
            "# 数据源实测\n\n由 `probe_sources` 生成，日期 2026-10-16。\n\n"
            "| 实现 ID | 能力 | 状态 | 耗时(ms) | 行数 | 原始列名 / 错误 |\n|---|---|---|---|---|---|\n"
            "| `t.a` | cn.daily, us.daily | OK | 12 | 3 | c1, c2 |\n"
            "| `t.b` | cn.spot | ERROR | 5 | 0 | HTTPError: a/b |\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx::router_test
