// Search and security lookup end to end: the real backend over a data folder
// seeded by quibex-dev-seed, with the fake upstream serving quote lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/errors.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "data/symbols.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int seed(const fs::path& dir) {
  std::string cmd = std::string(QX_DEV_SEED) + " --data-dir " + dir.string() + " " + QX_SECURITIES_TEST_DIR +
                    "/fixtures/seed.json >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class SecuritiesBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("qx-sec-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ASSERT_EQ(seed(dir), 0);
    fake = std::make_unique<fake::FakeUpstream>();
    fake::Reply lines = fake::Reply::text(read_file(fs::path(QX_SECURITIES_TEST_DIR) / "fixtures/hq_new.txt"));
    lines.headers = {{"Content-Type", "application/javascript; charset=GBK"}};
    fake->on("GET", "/sina.hq/*", lines);
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir));
  }
  static void TearDownTestSuite() {
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
  }

  testing::HttpResult get(const std::string& path) {
    testing::HttpOptions h;
    h.headers = {{"X-Quibex-Token", p->token()}};
    return testing::http_request("GET", p->base_url() + path, "", h);
  }
  json data(const std::string& path) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::vector<std::string> hits(const std::string& q) {
    std::vector<std::string> out;
    const json r = data("/api/v1/search?" + q);  // kept alive while its items are read
    for (const auto& i : r["data"]) out.push_back(i["symbol"].get<std::string>());
    return out;
  }
};

TEST_F(SecuritiesBackend, SearchesTheSeededIndex) {
  json r = data("/api/v1/search?q=gzmt");
  ASSERT_FALSE(r["data"].empty());
  EXPECT_EQ(r["data"][0], json::parse(R"({"symbol":"SH:600519","name":"贵州茅台","market":"cn","type":"stock",
      "exchange":"SH","pinyin_abbr":"gzmt","in_watchlist":false,"unverified":false})"));
  EXPECT_EQ(r["meta"]["source"], "db");
  EXPECT_FALSE(r["meta"]["as_of"].is_null());
  EXPECT_EQ(hits("q=000001"), (std::vector<std::string>{"SZ:000001", "SH:000001"}));
  EXPECT_EQ(hits("q=payh"), (std::vector<std::string>{"SZ:000001", "US:PAYH"}));  // 4 letters: a guess too
  EXPECT_EQ(hits("q=%00gz%01mt%00"), hits("q=gzmt"));  // control characters are dropped before matching
  EXPECT_EQ(hits("q=000001&types=%20index%20,,"), (std::vector<std::string>{"SH:000001"}));
  EXPECT_TRUE(hits("q=").empty());
  EXPECT_TRUE(hits("q=" + std::string(1000, 'x')).empty());
  for (const char* bad : {"q=a&limit=0", "q=a&limit=51", "q=a&limit=x"}) {
    auto b = get(std::string("/api/v1/search?") + bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(json::parse(b.body, nullptr, false)["error"]["message"], "参数校验失败") << bad;
  }
}

TEST_F(SecuritiesBackend, SecurityRecordsAndRegistration) {
  fake->clear_log();
  for (const char* s : {"USI:NDX", "HKI:HSI", "SH:600000"}) {
    auto r = get(std::string("/api/v1/securities/") + s);
    EXPECT_EQ(r.status, 404) << s;
    auto err = json::parse(r.body, nullptr, false)["error"];
    EXPECT_EQ(err["code"], "SYMBOL_NOT_FOUND");
    EXPECT_EQ(err["message"], std::string("证券代码不存在：") + s);
  }
  // A code without its market is refused as malformed, not as unknown.
  auto malformed = get("/api/v1/securities/SH600519");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(json::parse(malformed.body, nullptr, false)["error"]["message"], data::bad_symbol_message("SH600519"));
  EXPECT_TRUE(fake->requests().empty());  // none of those fetched

  json aapl = data("/api/v1/securities/US:AAPL")["data"];
  // A code in lower case, or with a blank around it, is the same security.
  EXPECT_EQ(data("/api/v1/securities/us:aapl%20")["data"], aapl);
  EXPECT_EQ(aapl["price_precision"], 4);  // the seeded last close is 0.85
  EXPECT_EQ(aapl["industry"], "Information Technology");
  json moutai = data("/api/v1/securities/SH:600519")["data"];
  EXPECT_EQ(moutai, json::parse(R"({"symbol":"SH:600519","name":"贵州茅台","market":"cn","type":"stock",
      "exchange":"SH","board":"main","currency":"CNY","lot_size":100,"list_date":"2001-08-27","is_st":false,
      "delisted":false,"industry":"食品饮料","total_shares":null,"float_shares":null,"limit_pct":10.0,
      "price_precision":2})"));
  EXPECT_EQ(data("/api/v1/securities/SH:600555")["data"]["limit_pct"], 5.0);
  EXPECT_EQ(data("/api/v1/securities/SH:600500")["data"]["currency"], "CNY");

  // An unknown US ticker with a price registers; it is then found as stored.
  EXPECT_EQ(hits("q=zzzz"), (std::vector<std::string>{"US:ZZZZ"}));
  EXPECT_TRUE(data("/api/v1/search?q=zzzz")["data"][0]["unverified"]);
  json z = data("/api/v1/securities/US:ZZZZ")["data"];
  EXPECT_EQ(z["name"], "ZZZZ");
  EXPECT_EQ(z["currency"], "USD");
  EXPECT_EQ(z["lot_size"], 1);
  EXPECT_EQ(z["price_precision"], 2);
  json found = data("/api/v1/search?q=zzzz")["data"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0]["unverified"]);

  // Price 0 on the quote line and the second source failing: unknown.
  EXPECT_EQ(get("/api/v1/securities/US:ZERO").status, 404);

  // An unknown Hong Kong code registers with its name from the quote line.
  json hk = data("/api/v1/securities/HK:09999")["data"];
  EXPECT_EQ(hk["currency"], "HKD");
  EXPECT_EQ(hk["price_precision"], 3);
  EXPECT_EQ(hk["name"].get<std::string>().substr(0, 6), "网易");
  json hs = data("/api/v1/search?q=wy")["data"];
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs[0]["symbol"], "HK:09999");
}

TEST(DevSeed, RefusesABadFileAndALockedFolder) {
  fs::path d = fs::temp_directory_path() / ("qx-seed-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  {
    std::ofstream(d / "bad.json") << R"({"securities": [{"symbol": "SH:600519", "nope": 1}]})";
  }
  std::string cmd = std::string(QX_DEV_SEED) + " --data-dir " + (d / "data").string() + " " + (d / "bad.json").string() +
                    " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  {
    testing::BackendOptions o;
    o.env["QUIBEX_KEYRING"] = "memory";
    o.data_dir = d / "data";
    o.args = {"--no-scheduler"};
    testing::BackendProcess held(o);
    std::string err = d.string() + "/err.txt";
    std::string c2 = std::string(QX_DEV_SEED) + " --data-dir " + (d / "data").string() + " " + QX_SECURITIES_TEST_DIR +
                     "/fixtures/seed.json >/dev/null 2>" + err;
    int rc2 = std::system(c2.c_str());
    EXPECT_EQ(WEXITSTATUS(rc2), 3);
    EXPECT_NE(read_file(err).find("DB_LOCKED"), std::string::npos);
    held.write_stdin("shutdown\n");
    held.wait_exit(30s);
  }
  fs::remove_all(d);
}

}  // namespace
}  // namespace qx
