/*
 * Checks how numbered SQL migration files are applied to the SQLite user database and the DuckDB
 * market database: which files run, which version is stored, and what happens on failure, on a
 * later change of a file or on a lock. Each test builds its databases under its own TempDir and
 * calls either run_migrations for both of them or migrate_sqlite and migrate_duck with hand-made
 * file lists. Results are read back from the databases and, through LogCapture, from the log. The
 * lock tests need a second process, since the lock must belong to somebody other than the process
 * under test.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/db/migrations.h"
#include "core/db/tests/lock_holder.h"
#include "core/db/tests/temp_dir.h"

namespace qx::db {
namespace {

using testing_db::read_file;
using testing_db::TempDir;
using testing_db::write_file;

DataPaths paths_in(const TempDir& dir) {
  DataPaths p{dir.path() / "data"};
  p.ensure();
  return p;
}

// Sends the log into a file of the test's folder so that lines can be checked.
struct LogCapture {
  // Declare a LogCapture after its TempDir: locals are destroyed in reverse order, so the log is
  // shut down before the TempDir it writes under goes away.
  std::filesystem::path dir;
  explicit LogCapture(const TempDir& t) : dir(t.path() / "logs") { log::setup(dir, true, false); }
  ~LogCapture() { log::shutdown(); }
  // Flushes first so that lines still buffered are in the file. The whole log so far comes back,
  // so a caller that wants only new lines cuts off the length it saw before.
  std::string text() const {
    log::flush();
    return read_file(dir / "backend.log");
  }
};

// Opens the file by its path on a new SQLite object, so the number read is what the file holds,
// not what some connection of the run under test still has pending.
int user_version(const std::filesystem::path& p) {
  return static_cast<int>(SQLite(p).scalar("PRAGMA user_version").as_int());
}

TEST(Migrations, ShippedFilesAreSixteenPerDatabase) {
  // The order matters: the entry at index i must be the file numbered i + 1, so a new migration
  // goes at the end and the counts of 16 in this file move with it.
  const std::vector<std::string> sqlite = {
      "0001_init.sql",     "0002_news.sql",      "0003_news_fts.sql", "0004_alerts.sql",
      "0005_reports.sql",  "0006_ai.sql",        "0007_options.sql",  "0008_strategies.sql",
      "0009_backtest_snapshot.sql", "0010_pm.sql", "0011_portfolio.sql", "0012_journal.sql",
      "0013_decisions.sql", "0014_gurus.sql",    "0015_paper.sql",    "0016_source_stats.sql"};
  const std::vector<std::string> duck = {
      "0001_init.sql",     "0002_futures.sql",   "0003_zt_pool.sql",  "0004_cyq_em.sql",
      "0005_cn_flows.sql", "0006_fin_periods.sql", "0007_hot.sql",    "0008_features.sql",
      "0009_signals.sql",  "0010_events.sql",    "0011_options.sql",  "0012_pm.sql",
      "0013_futures_basis.sql", "0014_cot.sql",  "0015_us13f.sql",    "0016_features_seq.sql"};
  for (const auto& [kind, names] : {std::pair{"sqlite", sqlite}, std::pair{"duck", duck}}) {
    const auto files = shipped_migrations(kind);
    // Stops here on a wrong count, because the loop below indexes files up to 15 without a check.
    ASSERT_EQ(files.size(), 16u) << kind;
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(files[i].number, i + 1) << kind;
      EXPECT_EQ(files[i].name, names[i]) << kind;
    }
  }
  EXPECT_EQ(requirement_of(shipped_migrations("sqlite")[2].text), "fts5_trigram");
}

TEST(Migrations, FreshFolderReachesSixteenAndASecondStartRunsNothing) {
  TempDir dir;
  const DataPaths paths = paths_in(dir);
  LogCapture logs(dir);
  {
    // The handle lives only in this block, so it is released before the second start below opens
    // the same folder.
    auto duck = run_migrations(paths);
    EXPECT_EQ(user_version(paths.sqlite_path()), 16);
    // DuckDB has its version in a table, and that table holds one row that moves on, not a row per
    // file: after sixteen files it is the single value 16.
    const auto rows = duck->rows("SELECT version FROM _schema_version");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].as_int(), 16);
    SQLite user(paths.sqlite_path());
    for (const char* t : {"settings", "jobs", "source_stats"}) EXPECT_TRUE(user.table_exists(t)) << t;
    // This SQLite has the trigram tokenizer, so file 0003 ran.
    auto c = user.connect();
    EXPECT_TRUE(fts5_trigram_available(c));
  }
  const std::string first = logs.text();
  EXPECT_NE(first.find("sqlite migration 0001_init.sql"), std::string::npos);
  EXPECT_NE(first.find("duckdb migration 0016_features_seq.sql"), std::string::npos);

  {
    auto duck = run_migrations(paths);
    EXPECT_EQ(duck->scalar("SELECT count(*) FROM _schema_version").as_int(), 1);
  }
  // The log goes on in the same file, so cutting off the length of the first text leaves just what
  // the second start wrote.
  const std::string second = logs.text().substr(first.size());
  // Looks for the bare word, so a skipped file or a checksum warning would fail this as well as a
  // file that ran.
  EXPECT_EQ(second.find("migration"), std::string::npos) << second;
}

TEST(Migrations, OnlyWellFormedNamesAreRun) {
  struct Case {
    const char* name;
    std::optional<int> number;
  };
  // A name needs exactly four digits, an underscore, at least one more character and a lower-case
  // .sql at the very end. The digits are read as decimal: 0012 is 12, not octal 10.
  const Case cases[] = {
      {"0001_init.sql", 1}, {"0012_x.sql", 12},   {"0002_.sql", std::nullopt}, {"001_short.sql", std::nullopt},
      {"00001_long.sql", std::nullopt}, {"0003-dash.sql", std::nullopt}, {"0004_x.sql.bak", std::nullopt},
      {"0005_x.SQL", std::nullopt}, {"abcd_x.sql", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(migration_number(c.name), c.number) << c.name;

  TempDir dir;
  const auto folder = dir / "m";
  std::filesystem::create_directories(folder);
  // The table name is built from a hash because the file names hold dots and dashes, which an
  // unquoted SQL identifier cannot.
  for (const auto& c : cases) write_file(folder / c.name, "CREATE TABLE t" + std::to_string(std::hash<std::string>{}(c.name) % 100000) + " (x);");
  const auto files = load_migration_dir(folder);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "0001_init.sql");
  EXPECT_EQ(files[1].name, "0012_x.sql");
  // The answer is the number of the last file, not how many ran: two files, 1 and 12, give 12, so
  // gaps in the numbering are allowed.
  EXPECT_EQ(migrate_sqlite(dir / "u.sqlite3", files), 12);
}

// The extra text comes after a valid CREATE TABLE b in the same file. When it fails, b has already
// been created inside the transaction, so a missing b afterwards proves a rollback. An empty
// string gives the repaired file.
std::vector<MigrationFile> three_files(const std::string& broken_second) {
  return {{1, "0001_a.sql", "CREATE TABLE a (x INTEGER);"},
          {2, "0002_b.sql", "CREATE TABLE b (x INTEGER);\n" + broken_second},
          {3, "0003_c.sql", "CREATE TABLE c (x INTEGER);"}};
}

TEST(Migrations, ABrokenSqliteFileRollsBackAloneAndFailsTheStart) {
  TempDir dir;
  const auto db = dir / "u.sqlite3";
  EXPECT_THROW(migrate_sqlite(db, three_files("INSERT INTO nowhere VALUES (1);")), SQLiteError);
  SQLite s(db);
  // File 1 was committed on its own before file 2 failed, so the version stays at 1 and the next
  // start begins with file 2.
  EXPECT_EQ(user_version(db), 1);
  EXPECT_TRUE(s.table_exists("a"));
  EXPECT_FALSE(s.table_exists("b"));
  EXPECT_FALSE(s.connect().in_transaction());
  // Fixed, the next start goes on from there.
  EXPECT_EQ(migrate_sqlite(db, three_files("")), 3);
  EXPECT_TRUE(s.table_exists("c"));
}

TEST(Migrations, ABrokenDuckFileRollsBackAloneAndFailsTheStart) {
  TempDir dir;
  DuckDB duck(dir / "m.duckdb");
  EXPECT_THROW(migrate_duck(duck, three_files("SELECT * FROM nowhere;")), DuckError);
  EXPECT_EQ(duck.scalar("SELECT max(version) FROM _schema_version").as_int(), 1);
  EXPECT_TRUE(duck.table_exists("a"));
  EXPECT_FALSE(duck.table_exists("b"));
  // Runs on the same open handle that just failed, so the rollback must also have left that
  // connection usable.
  EXPECT_EQ(migrate_duck(duck, three_files("")), 3);
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM _schema_version").as_int(), 1);
}

TEST(Migrations, AnUnmetRequirementSkipsTheFileButAdvancesTheVersion) {
  TempDir dir;
  LogCapture logs(dir);
  const auto db = dir / "u.sqlite3";
  // Stands in for the real check and denies every requirement, which makes the skip reachable even
  // on a SQLite that has the tokenizer.
  auto no_trigram = [](SQLiteConnection&, std::string_view) { return false; };
  EXPECT_EQ(migrate_sqlite(db, shipped_migrations("sqlite"), no_trigram), 16);
  EXPECT_NE(logs.text().find("sqlite migration 0003_news_fts.sql skipped: fts5_trigram unavailable"),
            std::string::npos);
  EXPECT_FALSE(SQLite(db).table_exists("news_fts"));

  // The same with a file whose body would create a table.
  const auto db2 = dir / "u2.sqlite3";
  // The requirement line has spaces before and after it on purpose: it must be recognised all the
  // same. File 3 shows that a skip does not stop the files after it.
  std::vector<MigrationFile> files = {{1, "0001_a.sql", "CREATE TABLE a (x);"},
                                      {2, "0002_fts.sql", "  -- requires: fts5_trigram \nCREATE TABLE f (x);"},
                                      {3, "0003_c.sql", "CREATE TABLE c (x);"}};
  EXPECT_EQ(migrate_sqlite(db2, files, no_trigram), 3);
  EXPECT_FALSE(SQLite(db2).table_exists("f"));
  EXPECT_TRUE(SQLite(db2).table_exists("c"));
  // With the tokenizer present the file runs.
  const auto db3 = dir / "u3.sqlite3";
  // Without the third argument the default check asks SQLite itself, so this part needs a build
  // with the trigram tokenizer.
  EXPECT_EQ(migrate_sqlite(db3, files), 3);
  EXPECT_TRUE(SQLite(db3).table_exists("f"));
}

TEST(Migrations, OnlyCommentsAndSemicolonsHoldNoStatement) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"-- Screening features per stock and day.\n", false},
      {"  ;\n/* block\n -- inner */ ;; -- tail", false},
      {"-- requires: fts5_trigram", false},
      {"/* unclosed comment", false},
      {"-- a\nCREATE TABLE t (x);", true},
      {"/* a */ SELECT 1", true},
      {"- not a comment", true},
  };
  for (const auto& [text, holds] : cases) EXPECT_EQ(holds_statements(text), holds) << text;
  // The published SHA-256 test value for "abc", in lower-case hex. Stored checksums are compared
  // with newly computed ones, so another algorithm or spelling would make applied files look
  // changed.
  EXPECT_EQ(migration_checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The same walk over either database: migrate, and whether a table exists.
struct Target {
  // Also the word that begins the log lines, which is "duckdb" here although shipped_migrations
  // takes "duck".
  const char* kind;
  std::function<int(const std::vector<MigrationFile>&)> migrate;
  std::function<bool(const std::string&)> has;
};

// The SQLite functions copy the path and open the file anew at each call; the DuckDB ones share
// one open handle through the shared_ptr, which keeps it alive as long as a Target exists.
std::vector<Target> both_targets(const TempDir& dir, std::shared_ptr<DuckDB>& duck) {
  duck = std::make_shared<DuckDB>(dir / "m.duckdb");
  const auto db = dir / "u.sqlite3";
  return {{"sqlite", [db](const auto& f) { return migrate_sqlite(db, f); },
           [db](const std::string& t) { return SQLite(db).table_exists(t); }},
          {"duckdb", [duck](const auto& f) { return migrate_duck(*duck, f); },
           [duck](const std::string& t) { return duck->table_exists(t); }}};
}

TEST(Migrations, AFilledPlaceholderIsAppliedOnceMoreAndOtherChangesOnlyWarn) {
  TempDir dir;
  LogCapture logs(dir);
  std::shared_ptr<DuckDB> duck;
  for (const auto& t : both_targets(dir, duck)) {
    SCOPED_TRACE(t.kind);
    std::vector<MigrationFile> files = {{1, "0001_a.sql", "CREATE TABLE a (x INTEGER);"},
                                        {2, "0002_b.sql", "-- Placeholder for b.\n"},
                                        {3, "0003_c.sql", "-- Placeholder for c.\n"}};
    ASSERT_EQ(t.migrate(files), 3);
    // Returns what was logged since its previous call and moves the mark on. The mark sits behind
    // a shared_ptr because a lambda that is not mutable cannot change its own copies.
    const auto since = [&, mark = std::make_shared<std::size_t>(logs.text().size())] {
      const std::string all = logs.text();
      const std::string out = all.substr(*mark);
      *mark = all.size();
      return out;
    };

    files[1].text += "CREATE TABLE IF NOT EXISTS b (x INTEGER);\n";
    EXPECT_EQ(t.migrate(files), 3);
    EXPECT_TRUE(t.has("b"));
    EXPECT_NE(since().find(std::string(t.kind) + " migration 0002_b.sql (filled since it was applied)"),
              std::string::npos);
    // Applied once: the next start runs and logs nothing.
    t.migrate(files);
    EXPECT_EQ(since().find("migration"), std::string::npos);

    // A placeholder whose comment changed is only recorded anew.
    files[2].text = "-- Placeholder for c, reworded.\n";
    t.migrate(files);
    EXPECT_EQ(since().find("migration"), std::string::npos);

    // A filled file changed again, and a file that always held statements
    // changed: warnings naming the file at every start, nothing run.
    files[1].text += "CREATE TABLE b2 (x INTEGER);\n";
    files[0].text += "CREATE TABLE a2 (x INTEGER);\n";
    // Two rounds, because a warning must not record the new text as applied: if it did, the second
    // start would be silent.
    for (int start = 0; start < 2; ++start) {
      t.migrate(files);
      const std::string out = since();
      EXPECT_NE(out.find("migration 0001_a.sql changed since it was applied"), std::string::npos) << out;
      EXPECT_NE(out.find("migration 0002_b.sql changed since it was applied"), std::string::npos) << out;
    }
    EXPECT_FALSE(t.has("b2"));
    EXPECT_FALSE(t.has("a2"));

    // A filled placeholder that fails rolls back and is tried again next start.
    files[2].text += "CREATE TABLE c (x INTEGER);\nINSERT INTO nowhere VALUES (1);\n";
    // Any exception will do, as the two databases throw different types, SQLiteError and
    // DuckError.
    EXPECT_ANY_THROW(t.migrate(files));
    EXPECT_FALSE(t.has("c"));
    // The version was already 3 before the failure, so this file runs only because the failed
    // attempt was not recorded as its applied text.
    files[2].text = "CREATE TABLE IF NOT EXISTS c (x INTEGER);";
    EXPECT_EQ(t.migrate(files), 3);
    EXPECT_TRUE(t.has("c"));
  }
}

TEST(Migrations, AFolderFromBeforeTheChecksumsTakesTheFilledPlaceholders) {
  TempDir dir;
  const DataPaths paths = paths_in(dir);
  LogCapture logs(dir);
  // An older build: every shipped file applied, no checksum rows.
  run_migrations(paths)->execute("DROP TABLE _schema_files");
  // The stored versions stay at 16, so by number alone nothing is left to run; only the missing
  // checksum rows make the runner look at the files again.
  SQLite(paths.sqlite_path()).execute("DROP TABLE _schema_files");
  const std::size_t mark = logs.text().size();

  auto filled = [](std::string kind, const char* name, const char* table) {
    auto files = shipped_migrations(kind);
    for (auto& f : files) {
      if (f.name == name) f.text = std::string("CREATE TABLE IF NOT EXISTS ") + table + " (x INTEGER);";
    }
    return files;
  };
  migrate_sqlite(paths.sqlite_path(), filled("sqlite", "0008_strategies.sql", "probe_s"));
  DuckDB duck(paths.duck_path());
  migrate_duck(duck, filled("duck", "0008_features.sql", "probe_d"));
  EXPECT_TRUE(SQLite(paths.sqlite_path()).table_exists("probe_s"));
  EXPECT_TRUE(duck.table_exists("probe_d"));
  // Every applied file now has its row; the files that held statements all
  // along were only recorded.
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM _schema_files").as_int(), 16);
  EXPECT_EQ(SQLite(paths.sqlite_path()).scalar("SELECT count(*) FROM _schema_files").as_int(), 16);
  const std::string out = logs.text().substr(mark);
  EXPECT_EQ(out.find("changed since"), std::string::npos) << out;
  EXPECT_NE(out.find("duckdb migration 0008_features.sql (filled"), std::string::npos) << out;
  // The first file held statements from the start, so it must be neither run again nor warned
  // about.
  EXPECT_EQ(out.find("0001_init"), std::string::npos) << out;
}

TEST(Migrations, LockedMarketDatabaseIsDetectedAfterTheUserDatabase) {
  TempDir dir;
  const DataPaths paths = paths_in(dir);
  // The constructor returns only after the other process has reported READY, so the run below
  // cannot get to the file first.
  testing_db::LockHolder holder(paths.duck_path());
  EXPECT_THROW(run_migrations(paths), DbLockedError);
  EXPECT_EQ(user_version(paths.sqlite_path()), 16);
  EXPECT_TRUE(holder.alive());
}

TEST(Migrations, LockedMarketDatabaseEndsTheProcessWithTheFatalLine) {
  TempDir dir;
  const DataPaths paths = paths_in(dir);
  testing_db::LockHolder holder(paths.duck_path());
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  // Forks because the function under test ends its process, which would take the test runner with
  // it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    // Should this return, the _exit(0) after it gives a status other than the expected 3, and the
    // child never goes on into the rest of the test program.
    run_migrations_or_exit(paths);
    ::_exit(0);
  }
  ::close(err[1]);
  // Reads to the end before waiting: a child blocked on a full pipe would never exit. The end is
  // only seen because the parent has closed its own copy of the write end.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The last line is exactly the fatal line.
  ASSERT_GE(text.size(), 1u);
  // Drops the final newline so that rfind finds the one before the last line. With a single line
  // it finds none, and npos + 1 wraps to 0, which takes the whole text.
  text.pop_back();
  const auto last = text.substr(text.rfind('\n') + 1);
  EXPECT_EQ(last, "QUIBEX_ERROR {\"code\":\"DB_LOCKED\"}");
  EXPECT_NE(text.find("DuckDB is locked by another process"), std::string::npos);
  EXPECT_TRUE(holder.alive());
}

}  // namespace
}  // namespace qx::db
