// The developer tools as a developer runs them: --help prints the usage and
// does nothing else, every written file is the one named on the command line
// (never one relative to the folder the tool runs in), the seed tool takes
// rows of different shapes in one file, the universe tool reads the index
// publisher through the fake upstream, and the source probe over every fixture
// family at once (the offline demo's upstream) gets the answers each family
// gives alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <sstream>

#include "core/db/duck.h"
#include "core/testing/backend_process.h"
#include "fake_upstream.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The offline demo's clock: Friday 2026-10-16, 22:00 in China, the evening of
// the day the fixtures recorded (scripts/offline-demo sets the same).
constexpr const char* kOfflineDemoNow = "2026-10-16T14:00:00Z";

fs::path tool(const std::string& name) {
  const char* build = std::getenv("QUIBEX_BUILD_DIR");
  return fs::path(build ? build : ".") / "bin" / name;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` in the folder `cwd` with its standard output and error kept
// (beside that folder, so that it holds only what the tool wrote there).
ToolRun run_in(const fs::path& cwd, const std::string& command) {
  const std::string name = cwd.filename().string();
  const fs::path out = cwd.parent_path() / (name + ".out"), err = cwd.parent_path() / (name + ".err");
  const std::string line = "cd '" + cwd.string() + "' && " + command + " >'" + out.string() + "' 2>'" +
                           err.string() + "'";
  int rc = std::system(line.c_str());
  ToolRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(out), read_file(err)};
  fs::remove(out);
  fs::remove(err);
  return r;
}

// The files a run left in a folder (its captured output aside).
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class DevTools : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qx-dev-tools-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cwd");
  }
  void TearDown() override { fs::remove_all(dir); }
};

// --help answers 0 with the usage on standard output and asks nothing (the
// outside endpoints point at a port nobody listens on, so a request would
// fail the run); a bad command line answers 2 with the usage on standard error.
TEST_F(DevTools, HelpPrintsTheUsageAndDoesNothingElse) {
  const std::string nowhere = "QUIBEX_UPSTREAM=http://127.0.0.1:" + std::to_string(fake::FakeUpstream::closed_port());
  struct Case {
    const char* tool;
    const char* bad_args;  // a command line the tool refuses
  };
  for (const Case& c : {Case{"quibex-hk-universe", ""}, Case{"quibex-hk-universe", "--out"},
                        Case{"quibex-export-openapi", "--outfile x"}, Case{"quibex-export-settings", "x.json"},
                        Case{"quibex-dev-seed", "--data-dir d"}, Case{"quibex-source-probe", "--bogus"}}) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.bad_args);
    const std::string exe = nowhere + " " + tool(c.tool).string();
    ToolRun help = run_in(dir / "cwd", exe + " --help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find(c.tool), std::string::npos) << help.out;
    ToolRun bad = run_in(dir / "cwd", exe + " " + c.bad_args);
    EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
    EXPECT_TRUE(files_in(dir / "cwd").empty());
  }
}

// The exports write the named file, byte for byte what they print without it.
TEST_F(DevTools, ExportsWriteTheNamedFile) {
  for (const char* name : {"quibex-export-openapi", "quibex-export-settings"}) {
    SCOPED_TRACE(name);
    ToolRun printed = run_in(dir / "cwd", tool(name).string());
    ASSERT_EQ(printed.status, 0) << printed.err;
    const fs::path file = dir / (std::string(name) + ".json");
    ToolRun written = run_in(dir / "cwd", tool(name).string() + " --out '" + file.string() + "'");
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(read_file(file), printed.out);
    EXPECT_EQ(run_in(dir / "cwd", tool(name).string() + " --out '" + (dir / "no/such/folder.json").string() + "'").status,
              1);
  }
  EXPECT_TRUE(files_in(dir / "cwd").empty());
}

// One file mixing row shapes: a security with and one without the NOT NULL
// adj_version, sync rows with and without their NOT NULL scope, bars with and
// without a volume. Each row writes only its own columns, so the defaults
// apply and an update keeps what a row leaves out; a later row for the same
// key wins.
TEST_F(DevTools, SeedTakesRowsOfDifferentShapes) {
  const fs::path file = dir / "seed.json";
  std::ofstream(file) << R"({
    "securities": [
      {"symbol": "SH:600519", "market": "cn", "code": "600519", "name": "贵州茅台", "type": "stock", "adj_version": 3},
      {"symbol": "SZ:000001", "market": "cn", "code": "000001", "name": "平安银行", "type": "stock"},
      {"symbol": "SH:600519", "is_st": false}
    ],
    "bars_daily": [
      {"symbol": "SH:600519", "date": "2026-10-15", "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 100},
      {"symbol": "SH:600519", "date": "2026-10-16", "close": 1.6},
      {"symbol": "SH:600519", "date": "2026-10-15", "close": 1.7}
    ],
    "sync_state": [
      {"task": "cn_symbols", "last_success_at": "2026-10-16T08:00:00Z"},
      {"task": "cn_daily", "scope": "SH:600519", "cursor": "2026-10-16"}
    ]
  })";
  const fs::path data = dir / "data";
  ToolRun r = run_in(dir / "cwd", tool("quibex-dev-seed").string() + " --data-dir '" + data.string() + "' '" +
                                  file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;

  db::DuckDB duck(data / "market.duckdb");
  Table sec = duck.df("SELECT symbol, name, adj_version, is_st, pinyin_abbr FROM securities ORDER BY symbol");
  ASSERT_EQ(sec.rows(), 2u);
  EXPECT_EQ(sec.col("symbol").text(0), "SH:600519");
  EXPECT_EQ(sec.col("name").text(0), "贵州茅台");  // kept by the later row that leaves it out
  EXPECT_EQ(sec.col("adj_version").integer(0), 3);
  EXPECT_EQ(sec.col("is_st").integer(0), 0);
  EXPECT_EQ(sec.col("adj_version").integer(1), 0);  // the default
  EXPECT_TRUE(sec.col("is_st").is_null(1));
  EXPECT_FALSE(sec.col("pinyin_abbr").text(1).value_or("").empty());

  Table bars = duck.df("SELECT date, open, close, volume FROM bars_daily ORDER BY date");
  ASSERT_EQ(bars.rows(), 2u);
  EXPECT_EQ(bars.col("open").number(0), 1.0);
  EXPECT_EQ(bars.col("close").number(0), 1.7);
  EXPECT_EQ(bars.col("volume").number(0), 100.0);
  EXPECT_TRUE(std::isnan(bars.col("volume").number(1)));

  Table sync = duck.df("SELECT task, scope, cursor FROM sync_state ORDER BY task");
  ASSERT_EQ(sync.rows(), 2u);
  EXPECT_EQ(sync.col("task").text(1), "cn_symbols");
  EXPECT_EQ(sync.col("scope").text(1), "");  // the default
  EXPECT_EQ(sync.col("scope").text(0), "SH:600519");
  duck.close();
  EXPECT_TRUE(files_in(dir / "cwd").empty());
}

// The universe tool asks for both series through the endpoint map and writes
// the named file; without --out it writes nothing anywhere.
TEST_F(DevTools, UniverseToolWritesTheNamedFile) {
  fake::FakeUpstream site;
  const std::string path = "/hsi/api/wsit-hsi-ddoc-ea-public-website-proxy/v1/product-data/pub/constituent/metadata/v2";
  auto row = [](const char* code, const char* name) {
    return json{{"stockCode", code}, {"stockName", name}, {"stockType", "HK"}, {"isDummy", "N"},
                {"dateTime", "2026-09-08 16:00:00"}};
  };
  json hsi = {{"code", "0"},
              {"data",
               {{"numOfConsList", {{{"count", 2}}}},
                {"viewConsDetail",
                 {{"00001.01", {row("5", "汇丰控股")}},
                  {"00001.04", {row("700", "腾讯控股"), row("9999", "dummy")}},
                  {"00001.99", {row("1", "不读的分类")}}}}}}};
  hsi["data"]["viewConsDetail"]["00001.04"][1]["isDummy"] = "Y";
  json hstech = {{"code", "0"},
                 {"data", {{"numOfConsList", {{{"count", 1}}}}, {"viewConsDetail", {{"x", {row("00700", "腾讯 控股")}}}}}}};
  auto route = [&](const char* series, const json& body) {
    fake::Route r;
    r.method = "GET";
    r.path = path;
    r.query_contains = std::string("seriesCode=") + series;
    r.script = {fake::Reply::json(body.dump())};
    site.add(r);
  };
  route("hsi", hsi);
  route("hstech", hstech);
  const std::string exe = "QUIBEX_UPSTREAM=" + site.url() + " " + tool("quibex-hk-universe").string();

  ToolRun none = run_in(dir / "cwd", exe);
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(site.requests().empty());

  const fs::path file = dir / "hk_universe.json";
  ToolRun r = run_in(dir / "cwd", exe + " --out '" + file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(site.requests().size(), 2u);
  EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
  json doc = json::parse(read_file(file));
  EXPECT_EQ(doc["as_of"], "2026-09-08");
  ASSERT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][0]["symbol"], "HK:00005");
  EXPECT_EQ(doc["items"][0]["industry"], "金融");
  EXPECT_EQ(doc["items"][1]["symbol"], "HK:00700");
  EXPECT_EQ(doc["items"][1]["indexes"], json::array({"HSI", "HSTECH"}));
  EXPECT_TRUE(files_in(dir / "cwd").empty());
}

// The variety generator over scripted Sina and fee answers: only RB has a
// main contract and contracts, every other candidate lands in the failure
// list yet is still written, unverified, into the named file.
TEST_F(DevTools, VarietyToolWritesEveryCandidateUnverified) {
  fake::FakeUpstream site;
  const fs::path fixtures = fs::path(QX_PROVIDER_FIXTURES) / "futures";
  const std::string spot = read_file(fixtures / "sina_spot.txt");
  auto add = [&](const char* path, fake::Reply reply) {
    fake::Route r;
    r.method = "GET";
    r.path = path;
    r.script = {std::move(reply)};
    site.add(r);
  };
  add("/sina.hq/*", fake::Reply::text(""));
  add("/sina.hq/list=nf_RB0", fake::Reply::text(spot.substr(0, spot.find('\n') + 1)));
  add("/sina.vip/*", fake::Reply::json(read_file(fixtures / "contracts.json")));
  add("/misc_cn.fees/*", fake::Reply::text(read_file(fixtures / "fees.html")));
  const fs::path file = dir / "futures_varieties.json";
  ToolRun r = run_in(dir / "cwd", "QUIBEX_UPSTREAM=" + site.url() + " " + tool("quibex-futures-varieties").string() +
                                      " --file '" + file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_file(file);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n \"items\": ["), std::string::npos);  // one-space indentation
  EXPECT_NE(text.find("螺纹钢"), std::string::npos);              // non-ASCII kept
  json doc = json::parse(text);
  ASSERT_EQ(doc["items"].size(), 67u);
  const json& rb = doc["items"][0];
  EXPECT_EQ(rb["code"], "RB");
  EXPECT_EQ(rb["main_symbol"], "CF:RB0");
  EXPECT_EQ(rb["sina_name"], "螺纹钢");
  EXPECT_FALSE(rb["verified"].get<bool>());
  EXPECT_TRUE(rb["night_end"].is_null());
  for (const auto& item : doc["items"]) EXPECT_FALSE(item["verified"].get<bool>());
  EXPECT_TRUE(doc["items"][1]["sina_name"].is_null());  // every name failed: written all the same
  EXPECT_NE(r.err.find("写入 " + file.string() + "（67 个品种）"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("HC 热轧卷板：主连 HC0 无数据"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("CU 铜：cf.contracts 用 [\"铜\",\"沪铜\"] 都取不到合约"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("RB 螺纹钢：主连"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("== 需要人工核对 ==\nRB 螺纹钢（SHFE）：核对 multiplier="), std::string::npos) << r.err;
  EXPECT_TRUE(files_in(dir / "cwd").empty());
}

// The code resolver over a scripted latest report: a single match takes its
// code, two matches keep the old code and are listed with both candidates,
// verified items stay as they were.
TEST_F(DevTools, CotCodeToolFillsSingleMatchesOnly) {
  fake::FakeUpstream site;
  auto add = [&](const char* query, const json& body) {
    fake::Route r;
    r.method = "GET";
    r.path = "/cftc/resource/6dca-aqww.json";
    r.query_contains = query;
    r.script = {fake::Reply::json(body.dump())};
    site.add(r);
  };
  add("max", json::array({{{"d", "2026-10-13T00:00:00.000"}}}));
  add("5000", json::array({
                  {{"market_and_exchange_names", "GOLD - COMMODITY EXCHANGE INC."}, {"cftc_contract_market_code", "088691"}},
                  {{"market_and_exchange_names", "MICRO GOLD - COMMODITY EXCHANGE INC."}, {"cftc_contract_market_code", "088695"}},
                  {{"market_and_exchange_names", "SILVER - COMMODITY EXCHANGE INC."}, {"cftc_contract_market_code", "084691"}},
                  {{"market_and_exchange_names", "SILVER X - COMMODITY EXCHANGE INC."}, {"cftc_contract_market_code", "084699"}},
              }));
  const fs::path file = dir / "cot_watch.json";
  {
    std::ofstream f(file);
    f << R"({"as_of": null, "items": [
 {"key": "gold", "name": "黄金", "code": "", "matched_name": null, "keywords": ["gold"], "exclude": ["MICRO"], "verified": false},
 {"key": "silver", "name": "白银", "code": "084691", "matched_name": "SILVER", "keywords": ["SILVER"], "exclude": [], "verified": false},
 {"key": "copper", "name": "铜", "code": "085692", "matched_name": "COPPER", "keywords": ["GOLD"], "exclude": [], "verified": true}
]})";
  }
  ToolRun r = run_in(dir / "cwd", "QUIBEX_UPSTREAM=" + site.url() + " " + tool("quibex-cot-codes").string() +
                                      " --file '" + file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_file(file);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"items\": ["), std::string::npos);  // two-space indentation
  json doc = json::parse(text);
  EXPECT_EQ(doc["as_of"], "2026-10-13");
  EXPECT_EQ(doc["items"][0]["code"], "088691");
  EXPECT_EQ(doc["items"][0]["matched_name"], "GOLD - COMMODITY EXCHANGE INC.");
  EXPECT_EQ(doc["items"][1]["code"], "084691");  // two candidates: the old code stays
  EXPECT_EQ(doc["items"][1]["matched_name"], "SILVER");
  EXPECT_EQ(doc["items"][2]["code"], "085692");  // verified: never touched
  EXPECT_FALSE(doc["items"][0]["verified"].get<bool>());
  EXPECT_NE(r.out.find("最新报告日 2026-10-13，共 4 个市场"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("· gold     黄金              088691  GOLD - COMMODITY EXCHANGE INC."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ copper"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("需要人工选择：silver（白银）候选 2 个\n  084691  SILVER - COMMODITY EXCHANGE INC.\n  084699  SILVER X"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("核对后把对应项的 verified 改为 true；code 为空的项不参与 cot 任务。"), std::string::npos);
  EXPECT_TRUE(files_in(dir / "cwd").empty());
}

// What the probe printed per implementation id: the status, and everything
// it showed of the answer (raw columns and first rows, normalised columns,
// the summary line without its duration).
struct Probed {
  std::string status;
  std::string shown;
};

// The sources' request spacing is scaled down (the fake upstream needs none):
// what is compared is each answer, never how long it took.
std::map<std::string, Probed> probe_all(const std::string& upstream, const fs::path& work) {
  fs::create_directories(work);
  ToolRun r = run_in(work, "QUIBEX_TEST_PACING=0.05 QUIBEX_UPSTREAM=" + upstream + " " +
                               tool("quibex-source-probe").string() + " --all --report-dir '" +
                               (work / "report").string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, Probed> out;
  static const std::regex summary(R"(^\[([A-Z_]+)\] (\S+) (\(.*\)) \d+ms (rows=.*)$)");
  std::istringstream in(r.out);
  std::string block;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, summary)) {
      out[m[2]] = Probed{m[1], block + "[" + std::string(m[1]) + "] " + std::string(m[2]) + " " + std::string(m[3]) +
                                   " " + std::string(m[4])};
      block.clear();
    } else {
      block += line + "\n";
    }
  }
  return out;
}

// The folders the offline demo's upstream serves: every provider family,
// then the demo's own.
std::vector<fs::path> demo_families() {
  std::vector<fs::path> families;
  for (const auto& e : fs::directory_iterator(QX_PROVIDER_FIXTURES))
    if (e.is_directory()) families.push_back(e.path());
  std::sort(families.begin(), families.end());
  families.push_back(fs::path(QUIBEX_SOURCE_DIR_TEXT) / "scripts/offline-demo-fixtures");
  return families;
}

// The demo's fixture tree under `tree`, laid out as scripts/offline-demo lays
// it out (the demo's own folder last, so its routes win).
fs::path demo_tree(const fs::path& tree) {
  fs::create_directories(tree);
  for (const auto& f : demo_families()) {
    const bool own = f.filename() == "offline-demo-fixtures";
    fs::create_directory_symlink(f, tree / (own ? std::string("zz-offline-demo") : f.filename().string()));
  }
  return tree;
}

// The offline demo's upstream serves every provider family and the demo's own
// routes from one tree, where the last matching route answers. Each family
// alone is the reference: every implementation a family answers alone must
// get the same answer (status and rows) from the merged tree, no two families
// may answer one implementation differently (a route of one family catching
// another's request), and nothing may fail in the merged tree but what needs
// a setting the user must give (the SEC User-Agent).
TEST_F(DevTools, MergedFixtureTreeAnswersAsEachFamilyAlone) {
  const auto families = demo_families();

  auto alone = [&](const fs::path& family) {
    fake::FakeUpstream site;
    site.load_fixtures(family);
    return probe_all(site.url(), dir / ("alone-" + family.filename().string()));
  };
  // The probes mostly wait (on the sources' pacing and retries), so every
  // family and the merged tree run at once: the merged probe needs the
  // families' answers only to compare with.
  fake::FakeUpstream merged_site;
  merged_site.load_fixtures(demo_tree(dir / "tree"));
  auto merged_run = std::async(std::launch::async, [&] { return probe_all(merged_site.url(), dir / "merged"); });
  std::map<std::string, std::map<std::string, Probed>> by_family;
  std::vector<std::future<std::map<std::string, Probed>>> runs;
  for (const auto& family : families) runs.push_back(std::async(std::launch::async, alone, family));
  for (std::size_t j = 0; j < families.size(); ++j) by_family[families[j].filename().string()] = runs[j].get();
  const auto merged = merged_run.get();
  ASSERT_GT(merged.size(), 100u);

  for (const auto& [impl, got] : merged) {
    SCOPED_TRACE(impl);
    std::optional<std::pair<std::string, Probed>> reference;
    for (const auto& [family, results] : by_family) {
      auto it = results.find(impl);
      if (it == results.end() || it->second.status != "OK") continue;
      if (reference) {
        EXPECT_EQ(it->second.shown, reference->second.shown) << family << " and " << reference->first << " alone";
      } else {
        reference = {family, it->second};
      }
    }
    if (reference) {
      EXPECT_EQ(got.shown, reference->second.shown) << "merged and " << reference->first << " alone";
    } else if (got.shown.find("MissingUserAgent") == std::string::npos) {
      EXPECT_NE(got.status, "ERROR") << got.shown;
    }
  }
}

// The demo itself: the real backend with its scheduler over the demo's seed
// and fixture tree, its clock at the evening of the recorded trading day (as
// scripts/offline-demo starts it). The start-up code table stores every
// A-share stock the site's table lists, and the news list shows the flash
// wires' items.
TEST_F(DevTools, OfflineDemoLoadsTheCodeTableAndListsTheNews) {
  fake::FakeUpstream site;
  site.load_fixtures(demo_tree(dir / "tree"));
  const fs::path data = dir / "data";
  ToolRun seeded = run_in(dir / "cwd", std::string(QX_DEV_SEED) + " --data-dir '" + data.string() + "' '" +
                                           QUIBEX_SOURCE_DIR_TEXT + "/scripts/offline-demo-fixtures/seed.json'");
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  testing::BackendOptions o;
  o.data_dir = data;
  // The news round comes every second instead of every 15 s: the first round
  // lists the flash wires' items whenever it comes.
  o.env = {{"QUIBEX_UPSTREAM", site.url()},
           {"QUIBEX_TEST_NOW", kOfflineDemoNow},
           {"QUIBEX_KEYRING", "memory"},
           {"QUIBEX_TEST_NEWS_POLL_EVERY", "1"}};
  testing::BackendProcess backend(o);

  auto get = [&](const std::string& path) {
    auto r = testing::api_request(backend, "GET", path);
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
  };
  auto eventually = [](auto ok) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(500)))
      if (ok()) return true;
    return ok();
  };
  for (const char* symbol : {"SH:600519", "SZ:000001", "SZ:300750", "SH:688981", "BJ:830799"}) {
    EXPECT_TRUE(eventually([&] {
      json sec = get(std::string("/api/v1/securities/") + symbol);
      return sec.contains("data") && sec["data"].value("type", "") == "stock" && sec["data"].value("name", "") != "";
    })) << symbol;
  }
  std::set<std::string> titles;
  EXPECT_TRUE(eventually([&] {
    json page = get("/api/v1/news?limit=50");
    if (!page.contains("data")) return false;
    for (const auto& item : page["data"]["items"]) {
      // An untitled flash shows its text.
      const json& text = item["title"].is_string() ? item["title"] : item["content"];
      if (text.is_string()) titles.insert(text.get<std::string>());
    }
    return titles.count("央行开展逆回购") && titles.count("A股三大指数收涨") && titles.count("美股期货走高");
  })) << ::testing::PrintToString(titles);
}

}  // namespace
}  // namespace qx
