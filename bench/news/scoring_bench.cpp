// Timing program (one line per figure) of the AI scoring round's store work
// and the news digest's window over 500,000 stored rows, 20,000 of them in
// the last two hours: the scoring candidates (target under 20 ms), writing
// 100 clusters' scores (under 50 ms) and the 72-hour digest window (under
// 30 ms). Medians and p99 of 20 runs.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "services/ai/tasks/news_tasks.h"
#include "services/market/news_scoring.h"
#include "services/market/news_text.h"

namespace {

using namespace qx;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

// 480,000 rows over the year before the window and 20,000 within it; one row
// in four joins the previous row's cluster.
void seed(const std::filesystem::path& path, SysTime now) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The full-text index plays no part in the timed statements.
  sqlite3_exec(db,
               "DROP TRIGGER news_fts_insert; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO news (id, source, published_at, title, content, symbols, cluster_id, heat, "
                     "src_important, created_at) VALUES (?, 'cls', ?, ?, ?, '[]', ?, ?, ?, ?)",
                     -1, &st, nullptr);
  const int rows = 500000, recent = 20000;
  std::string cluster;
  for (int i = 0; i < rows; ++i) {
    const bool in_window = i >= rows - recent;
    const SysTime at = in_window ? now - std::chrono::seconds(7000LL * (rows - i) / recent)
                                 : now - std::chrono::hours(2) - std::chrono::seconds(365LL * 86400 * (rows - i) / rows);
    char id[16];
    std::snprintf(id, sizeof id, "n%07d", i);
    if (i % 4 != 1) cluster = id;
    const std::string t = news::china_iso(at);
    const std::string title = "标题 " + std::to_string(i), content = "正文 " + std::to_string(i * 7);
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, cluster.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 6, 30 + (i % 50));
    sqlite3_bind_int(st, 7, i % 97 == 0 ? 1 : 0);
    sqlite3_bind_text(st, 8, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT; PRAGMA optimize;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

template <class F>
void measure(const char* what, double target, F&& run) {
  std::vector<double> t;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Steady::now();
    run(i);
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  std::printf("%s: median %.2f ms, p99 %.2f ms (target %.0f ms)\n", what, t[t.size() / 2], t.back(), target);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("qx-scoring-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "user.sqlite3";
  db::migrate_sqlite(path);
  const SysTime now = std::chrono::system_clock::now();
  auto t0 = Steady::now();
  seed(path, now);
  std::printf("seeded 500000 rows in %.1f s\n", ms_since(t0) / 1000);

  auto rt = std::make_shared<Runtime>();
  rt->sqlite = std::make_shared<db::SQLite>(path);
  news::NewsScoring scoring(*rt);
  std::size_t n = 0;
  measure("scoring candidates (2-hour window)", 20, [&](int) { n = scoring.candidates().size(); });
  std::printf("  %zu candidates\n", n);
  const auto cands = scoring.candidates();
  measure("writing 100 clusters' scores", 50, [&](int rep) {
    for (int k = 0; k < 100; ++k) {
      const auto& [id, cluster] = cands[(static_cast<std::size_t>(rep) * 100 + k) % cands.size()];
      (void)news::write_cluster_score(*rt, {id, 1 + k % 5, 0.25, "macro"}, cluster);
    }
  });
  measure("news_window for 72 hours", 30, [&](int) { n = ai::tasks::news_window(*rt, 72, "all").size(); });
  std::printf("  %zu items\n", n);
  rt.reset();
  std::filesystem::remove_all(dir);
}
