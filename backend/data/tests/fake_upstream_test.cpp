// The fake upstream itself: scripts, fixtures folders and the standalone program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "data/endpoints.h"
#include "data/http.h"
#include "data/text.h"
#include "fake_upstream.h"

using namespace qx::data;
using qx::fake::FakeUpstream;
using qx::fake::Reply;
namespace fs = std::filesystem;

extern char** environ;

namespace {

fs::path temp_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("qx-fake-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void write_fixtures(const fs::path& dir) {
  write(dir / "sina.hq" / "list.txt", encode_gbk("var hq_str_sh600519=\"贵州茅台,1700.00\";\n"));
  write(dir / "routes.json", R"([
    {"method": "GET", "path": "/flaky", "replies": [{"status": 500, "body": "oops"}, {"body": "fine"}]},
    {"method": "GET", "path": "/sina.hq/*", "query": "list=", "body_file": "sina.hq/list.txt",
     "headers": {"Content-Type": "application/javascript; charset=GBK"}},
    {"path": "/moved", "redirect": "/flaky"},
    {"path": "/gone", "action": "close"}
  ])");
}

}  // namespace

TEST(FakeUpstream, ScriptsPlayInTurnAndTheLastRepeats) {
  FakeUpstream fake;
  fake.on("GET", "/s", std::vector<Reply>{Reply::text("one", 500), Reply::text("two")});
  HttpClient c("fake-script");
  EXPECT_EQ(c.send("GET", fake.url("/s")).status, 500);
  EXPECT_EQ(c.send("GET", fake.url("/s")).body, "two");
  EXPECT_EQ(c.send("GET", fake.url("/s")).body, "two");
  EXPECT_EQ(c.send("GET", fake.url("/other")).status, 404);
  // A later route for the same path wins.
  fake.on("GET", "/s", Reply::text("three"));
  EXPECT_EQ(c.send("GET", fake.url("/s?a=1&b=2")).body, "three");
  auto log = fake.requests("/s");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back().query, "a=1&b=2");
  EXPECT_EQ(log.back().method, "GET");
  EXPECT_EQ(log.back().connection, 1u);
  EXPECT_LE(log.front().at, log.back().at);
}

TEST(FakeUpstream, StarsInPathsMatchAnyRun) {
  FakeUpstream fake;
  fake.on("GET", "/company/*/daily.js", Reply::text("daily"));
  fake.on("GET", "/company/*/a*/x", Reply::text("two stars"));
  fake.on("GET", "/list=*", Reply::text("prefix"));
  HttpClient c("fake-stars");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/company/sh600519/daily.js", 200, "daily"},
      {"/company//daily.js", 200, "daily"},
      {"/company/sh600519/daily.js.bak", 404, ""},
      {"/company/sh600519/hfq.js", 404, ""},
      {"/company/sz000001/abc/x", 200, "two stars"},
      {"/list=sh600519,sz000001", 200, "prefix"},
  };
  for (const auto& k : cases) {
    auto r = c.send("GET", fake.url(k.path));
    EXPECT_EQ(r.status, k.status) << k.path;
    if (k.status == 200) {
      EXPECT_EQ(r.body, k.body) << k.path;
    }
  }
}

TEST(FakeUpstream, FixturesFolder) {
  auto dir = temp_dir("fixtures");
  write_fixtures(dir);
  FakeUpstream fake;
  fake.load_fixtures(dir);
  HttpClient c("fake-fixtures");
  auto hq = c.send("GET", fake.url("/sina.hq/?list=sh600519"));
  EXPECT_EQ(hq.header("content-type"), "application/javascript; charset=GBK");
  EXPECT_EQ(decode_gbk(hq.body), "var hq_str_sh600519=\"贵州茅台,1700.00\";\n");
  EXPECT_EQ(c.send("GET", fake.url("/flaky")).status, 500);
  EXPECT_EQ(c.send("GET", fake.url("/moved")).body, "fine");
  EXPECT_EQ(c.send("GET", fake.url("/sina.hq/list.txt")).body, hq.body);  // plain files too
  EXPECT_THROW(c.send("GET", fake.url("/gone")), NetworkError);
  fs::remove_all(dir);
}

TEST(FakeUpstream, SignedRoutesAnswerOnlyRightlySignedQueries) {
  // The signed route is declared after the plain one, so it answers first
  // when its signature holds; the plain one takes everything else.
  auto dir = temp_dir("signed");
  write(dir / "routes.json", R"([
    {"method": "GET", "path": "/list", "status": 200, "body": "bad sign"},
    {"method": "GET", "path": "/list", "body": "good",
     "signed_query": {"param": "sign", "digests": ["sha1", "md5"]}}
  ])");
  FakeUpstream fake;
  fake.load_fixtures(dir);
  HttpClient c("fake-signed");
  // md5(sha1("app=CailianpressWeb&os=web&rn=50")), the pairs in any order.
  const std::string sig = "e833b86a1feaf6119652b85fd0c52676";
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"app=CailianpressWeb&os=web&rn=50&sign=" + sig, "good"},
      {"rn=50&sign=" + sig + "&os=web&app=CailianpressWeb", "good"},
      {"app=CailianpressWeb&os=web&rn=51&sign=" + sig, "bad sign"},
      {"app=CailianpressWeb&os=web&rn=50", "bad sign"},
      {"app=CailianpressWeb&os=web&rn=50&sign=" + std::string(32, '0'), "bad sign"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.send("GET", fake.url("/list?" + k.query)).body, k.body) << k.query;

  write(dir / "routes.json", R"([{"path": "/x", "signed_query": {"param": "sign", "digests": ["nope"]}}])");
  FakeUpstream other;
  EXPECT_THROW(other.load_fixtures(dir), std::runtime_error);
  fs::remove_all(dir);
}

TEST(FakeUpstream, RunsAlone) {
  // Under ctest the build folder is named; run by hand, the program sits in
  // the bin folder next to this test's folder.
  const char* build = std::getenv("QUIBEX_BUILD_DIR");
  std::string exe = build ? std::string(build) + "/bin/fake-upstream"
                          : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "fake-upstream")
                                .string();
  ASSERT_TRUE(fs::exists(exe)) << exe;
  auto dir = temp_dir("alone");
  write_fixtures(dir);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string dir_s = dir.string();
  std::vector<char*> argv = {exe.data(), const_cast<char*>("--fixtures"), dir_s.data(),
                             const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  const std::string prefix = "listening on ";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
  std::string base = line.substr(prefix.size());
  EXPECT_TRUE(is_loopback_url(base)) << base;

  HttpClient c("fake-alone");
  EXPECT_EQ(c.send("GET", base + "/flaky").status, 500);
  EXPECT_EQ(c.send("GET", base + "/moved").body, "fine");

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(dir);
}
