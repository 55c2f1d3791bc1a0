// Timing program (one line per figure): the news rules over 10,000 synthetic
// flashes, and list_news over a synthetic year of 500,000 rows.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/args.h"
#include "../common/smoke.h"
#include "core/app/runtime.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "services/market/news_cluster.h"
#include "services/market/news_query.h"
#include "services/market/news_text.h"

namespace {

using namespace qx;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void put(std::string& out, char32_t c) {
  out += char(0xE0 | (c >> 12));
  out += char(0x80 | ((c >> 6) & 0x3F));
  out += char(0x80 | (c & 0x3F));
}

// A flash of `len` characters from 2,500 common Han characters, with
// punctuation and numbers; a quarter repeat an earlier text with other numbers.
struct TextGen {
  std::mt19937 rng{42};
  std::vector<std::string> made;
  std::string make(int len) {
    std::string s;
    std::uniform_int_distribution<int> han(0, 2499), kind(0, 29), num(0, 99999);
    for (int i = 0; i < len; ++i) {
      int k = kind(rng);
      if (k == 0) s += "，";
      else if (k == 1) s += std::to_string(num(rng));
      else put(s, char32_t(0x4E00 + han(rng) * 8));
    }
    return s;
  }
  std::string next(int len) {
    std::uniform_int_distribution<int> pick(0, 3);
    if (!made.empty() && pick(rng) == 0) {
      std::string base = made[std::uniform_int_distribution<std::size_t>(0, made.size() - 1)(rng)];
      return base + std::to_string(rng() % 100) + "。";
    }
    made.push_back(make(len));
    return made.back();
  }
};

// Sizes: a small fraction at the smallest size (bench/common/smoke.h).
const int kItems = qx::bench::sized(10000, 300), kReps = qx::bench::sized(5, 1);
const int kRows = qx::bench::sized(500000, 5000), kCalls = qx::bench::sized(200, 10);

void bench_rules() {
  TextGen gen;
  SysTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<news::RawNews> raws;
  for (int i = 0; i < kItems; ++i)
    raws.push_back({i % 3 ? "cls" : "em", news::china_iso(now - std::chrono::seconds(kItems - i)), std::nullopt,
                    gen.next(300), std::nullopt, false});
  std::vector<double> runs;
  for (int rep = 0; rep < kReps; ++rep) {
    news::ClusterIndex idx;
    std::size_t clusters = 0;
    auto t0 = Clock::now();
    for (const auto& r : raws) {
      auto n = news::normalize(r, now);
      if (!n) continue;
      std::string id = news::news_id(*n);
      std::string norm = news::norm_for_cluster(n->title, n->content);
      std::uint64_t fp = news::simhash(norm);
      std::string cluster = news::assign_cluster(id, norm, fp, idx);
      clusters += cluster == id;
      idx.add({n->published_at, id, fp, cluster, norm});
    }
    runs.push_back(ms_since(t0));
    if (rep == 0) std::printf("rules: %zu clusters from %zu items\n", clusters, raws.size());
  }
  const double cold = runs.front();  // the pair-hash memo starts empty
  std::sort(runs.begin(), runs.end());
  std::printf("normalise+fingerprint+cluster %d items (300 chars, index to %d): cold %.1f ms, median %.1f ms "
              "(target < 400 ms)\n",
              kItems, kItems, cold, runs[runs.size() / 2]);
  auto t0 = Clock::now();
  std::uint64_t acc = 0;
  for (int i = 0; i < kItems; ++i) acc ^= news::simhash(news::norm_for_cluster(std::nullopt, raws[i].content));
  std::printf("norm_for_cluster+simhash per 300-char text (memo warm): %.2f us (%llx)\n", ms_since(t0) * 1000 / kItems,
              static_cast<unsigned long long>(acc & 0xF));
}

void seed(const std::filesystem::path& path, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO news (id, source, published_at, title, content, symbols, cluster_id, simhash, heat, "
                     "src_important, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, '0000000000000000', ?, 0, ?)",
                     -1, &st, nullptr);
  TextGen gen;
  SysTime now = std::chrono::system_clock::now();
  const char* sources[] = {"cls", "em", "sina", "ths", "futu", "wscn"};
  std::string cluster;
  for (int i = 0; i < rows; ++i) {
    // Spread over a year, newest last; one row in five joins the previous cluster.
    SysTime at = now - std::chrono::seconds(std::int64_t(365LL * 86400 * (rows - i) / rows));
    std::string id = "n" + std::to_string(i);
    if (i % 5 != 1) cluster = id;
    std::string t = news::china_iso(at);
    std::string title = gen.make(12), content = gen.make(100);
    std::string syms = i % 7 == 0 ? "[\"SH:600519\"]" : "[]";
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, sources[i % 6], -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, syms.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, cluster.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 8, 30 + (i % 50));
    sqlite3_bind_text(st, 9, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT; PRAGMA optimize;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void measure(const Runtime& rt, const char* what, const news::FeedQuery& q, double target) {
  std::vector<double> t;
  std::size_t items = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    // What GET /news does: the page, the meta and the JSON.
    auto page = news::list_news(rt, q);
    nlohmann::json j = schema::to_json(page);
    j["meta"] = schema::to_json(news::news_meta(rt));
    t.push_back(ms_since(t0));
    items = page.items.size();
  }
  std::sort(t.begin(), t.end());
  std::printf("%s: p50 %.2f ms, p95 %.2f ms, p99 %.2f ms, %zu items%s\n", what, t[t.size() / 2], t[t.size() * 95 / 100],
              t[t.size() * 99 / 100], items,
              target > 0 ? (" (target p99 < " + std::to_string(int(target)) + " ms)").c_str() : "");
}

// Seeding takes minutes: with QX_NEWS_BENCH_SEED=<file> the seeded database
// is kept there and copied on later runs.
void bench_feed() {
  auto dir = std::filesystem::temp_directory_path() / ("qx-news-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "user.sqlite3";
  const char* kept = std::getenv("QX_NEWS_BENCH_SEED");
  if (kept && std::filesystem::exists(kept)) {
    std::filesystem::copy_file(kept, path);
    std::printf("copied the seeded database from %s\n", kept);
  } else {
    db::migrate_sqlite(path);
    auto t0 = Clock::now();
    seed(path, kRows);
    std::printf("seeded %d rows with the full-text index in %.1f s\n", kRows, ms_since(t0) / 1000);
    if (kept) std::filesystem::copy_file(path, kept);
  }

  auto rt = std::make_shared<Runtime>();
  rt->sqlite = std::make_shared<db::SQLite>(path);
  news::FeedQuery first;
  measure(*rt, "GET /news first page (50; list_news, news_meta, JSON)", first, 15);
  // A three-character term of the newest row (the uniform synthetic text
  // makes it rare: the search reads the whole lookback period).
  auto common = rt->sqlite->scalar("SELECT substr(content, 5, 3) FROM news ORDER BY rid DESC LIMIT 1").as_text();
  news::FeedQuery fts;
  fts.q = common;
  measure(*rt, "GET /news three-character full-text search", fts, 40);
  rt->sqlite->execute("DROP TABLE news_fts");
  for (const char* trig : {"news_fts_insert", "news_fts_delete", "news_fts_update"})
    rt->sqlite->execute("DROP TRIGGER IF EXISTS " + std::string(trig));
  measure(*rt, "GET /news three-character substring fallback", fts, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace

// Arguments: "rules" or "feed" runs only that half.
int main(int argc, char** argv) {
  std::string only;
  qx::bench::Args args(argc, argv, "usage: qx_news_bench [rules|feed]");
  while (auto a = args.next()) {
    if (!only.empty() || (*a != "rules" && *a != "feed")) args.unknown(*a);
    only = *a;
  }
  if (only.empty() || only == "rules") bench_rules();
  if (only.empty() || only == "feed") bench_feed();
}
