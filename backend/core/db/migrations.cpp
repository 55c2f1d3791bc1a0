/*
 * Brings the SQLite and DuckDB databases up to the newest numbered SQL file at start-up, and ends
 * the start with a clear message when a database is damaged or locked. Each database first has its
 * applied files compared with their recorded checksums, then takes the files above its stored
 * version in ascending order, each in one transaction with its version and checksum row. SQLite is
 * migrated before DuckDB is opened, and the opened DuckDB instance goes to the caller. The fatal
 * exits write one machine-readable line to stderr.
 */
#include "core/db/migrations.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <sqlite3.h>

#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/db/migrations_embedded.h"

namespace qx::db {
namespace {

const log::Logger lg("quibex.migrations");

// Ascending order is essential: the migrate loops raise the version after each file and skip
// whatever is not above it. The name breaks ties so that the order is the same on every run.
void sort_files(std::vector<MigrationFile>& files) {
  std::sort(files.begin(), files.end(), [](const MigrationFile& a, const MigrationFile& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// What an applied file's recorded checksum says at this start.
struct AppliedRecord {
  std::string checksum;
  // Tells a file that was applied while it held only comments from one that really changed the
  // schema; only the former can be applied again later.
  bool had_statements = false;
};

// unchanged: nothing to do; record: store the checksum row only; reapply: run the text, which was
// empty of statements when first applied; changed: warn only, as the old statements have already
// run.
enum class Recheck { unchanged, record, reapply, changed };

// Files that were still comment-only placeholders when folders began to record
// checksums: a folder without a row for one of them applied it empty.
bool legacy_placeholder(std::string_view kind, std::string_view name) {
  // The lists are kept per database because both number their files independently: 0010 is events
  // in one and pm in the other.
  static const std::vector<std::string_view> duck = {
      "0002_futures.sql", "0008_features.sql", "0009_signals.sql", "0010_events.sql",
      "0011_options.sql", "0012_pm.sql",       "0013_futures_basis.sql", "0014_cot.sql",
      "0015_us13f.sql",   "0016_features_seq.sql"};
  static const std::vector<std::string_view> sqlite = {
      "0004_alerts.sql",     "0005_reports.sql", "0006_ai.sql",    "0007_options.sql",
      "0008_strategies.sql", "0009_backtest_snapshot.sql", "0010_pm.sql", "0011_portfolio.sql",
      "0012_journal.sql",    "0013_decisions.sql", "0014_gurus.sql", "0015_paper.sql"};
  const auto& names = kind == "duck" ? duck : sqlite;
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Decides for one applied file; `recorded` is empty when the folder has no row
// for it (made before checksums were recorded).
Recheck recheck(std::string_view kind, const MigrationFile& f, std::optional<AppliedRecord> recorded) {
  // Without a row, an ordinary file is taken as applied in its present form and merely recorded. A
  // listed placeholder gets a default record with had_statements false, so it is applied again if
  // it now holds statements.
  if (!recorded) {
    if (!legacy_placeholder(kind, f.name)) return Recheck::record;
    recorded = AppliedRecord{};
  }
  if (recorded->checksum == migration_checksum(f.text)) return Recheck::unchanged;
  if (!recorded->had_statements) {
    // Still comment-only: nothing was missed, only the new text is recorded.
    return holds_statements(f.text) ? Recheck::reapply : Recheck::record;
  }
  return Recheck::changed;
}

// Both databases accept this one statement, and IF NOT EXISTS lets it run at every start.
constexpr std::string_view kCreateFiles =
    "CREATE TABLE IF NOT EXISTS _schema_files (name VARCHAR PRIMARY KEY, checksum VARCHAR NOT NULL, "
    "had_statements BOOLEAN NOT NULL)";
// The name is the primary key, so recording a file again replaces its earlier row.
constexpr std::string_view kRecordFile = "INSERT OR REPLACE INTO _schema_files VALUES (?, ?, ?)";

// The order must match the columns of _schema_files, since the insert names none.
Params record_params(const MigrationFile& f) {
  return {f.name, migration_checksum(f.text), holds_statements(f.text)};
}

constexpr std::string_view kReadFiles = "SELECT name, checksum, had_statements FROM _schema_files";

// The recorded rows (kReadFiles) by file name.
template <typename Rows>
std::map<std::string, AppliedRecord> records_of(const Rows& rows) {
  std::map<std::string, AppliedRecord> out;
  // The flag is read as a number because SQLite has no boolean storage and keeps 0 or 1.
  for (const auto& r : rows) out[r[0].as_text()] = {r[1].as_text(), r[2].as_int() != 0};
  return out;
}

// Walks the applied files of one database: records missing rows, applies
// filled placeholders once more (apply(f)), warns about other changes.
template <typename Record, typename Apply>
void recheck_applied(std::string_view kind, std::string_view label, const std::vector<MigrationFile>& files,
                     int version, const std::map<std::string, AppliedRecord>& records, Record&& record,
                     Apply&& apply) {
  for (const auto& f : files) {
    // Files above the version have not been applied yet; the migrate loop handles them after this
    // walk.
    if (f.number > version) continue;
    const auto it = records.find(f.name);
    const auto found = it == records.end() ? std::nullopt : std::optional<AppliedRecord>(it->second);
    switch (recheck(kind, f, found)) {
      case Recheck::unchanged:
        break;
      case Recheck::record:
        record(f);
        break;
      case Recheck::reapply:
        lg.info("{} migration {} (filled since it was applied)", label, f.name);
        apply(f);
        break;
      case Recheck::changed:
        lg.warning("{} migration {} changed since it was applied; recreate the data folder to take it", label,
                   f.name);
        break;
    }
  }
}

}  // namespace

// Skips white space, semicolons and both comment forms; the first other character counts as a
// statement. "-- later\n;" gives false, and an unclosed block comment runs to the end of the text.
bool holds_statements(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      const auto eol = text.find('\n', i);
      i = eol == std::string_view::npos ? text.size() : eol + 1;
    } else if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return true;
    }
  }
  return false;
}

// Hashes the exact bytes, so even an edited comment or line ending counts as a change of the file.
std::string migration_checksum(std::string_view text) { return hex_digest(EVP_sha256(), text); }

std::optional<int> migration_number(std::string_view name) {
  // Four digits, an underscore, anything, ".sql".
  if (name.size() < 10) return std::nullopt;
  // The shortest name that passes is ten characters, such as "0001_a.sql". Checking the digits
  // first means that std::stoi below cannot fail, and "0002_futures.sql" gives 2.
  for (int i = 0; i < 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  if (name[4] != '_') return std::nullopt;
  if (name.substr(name.size() - 4) != ".sql") return std::nullopt;
  return std::stoi(std::string(name.substr(0, 4)));
}

std::vector<MigrationFile> shipped_migrations(std::string_view kind) {
  std::vector<MigrationFile> out;
  for (std::size_t i = 0; i < detail::kEmbeddedMigrationCount; ++i) {
    const auto& f = detail::kEmbeddedMigrations[i];
    if (kind != f.kind) continue;
    const auto number = migration_number(f.name);
    if (!number) continue;
    // The embedded bytes come with an explicit size, so the text does not depend on a terminating
    // zero.
    out.push_back({*number, f.name, std::string(reinterpret_cast<const char*>(f.data), f.size)});
  }
  sort_files(out);
  return out;
}

std::vector<MigrationFile> load_migration_dir(const std::filesystem::path& dir) {
  std::vector<MigrationFile> out;
  // Throws when the folder cannot be opened. The iteration order is unspecified, hence the sort at
  // the end.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const auto number = migration_number(name);
    if (!number) continue;
    // Binary mode keeps line endings as they are on disk, so the checksum covers the file's real
    // bytes.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back({*number, name, text.str()});
  }
  sort_files(out);
  return out;
}

std::string requirement_of(std::string_view text) {
  // find_first_not_of gives npos for a blank text; the min turns that into an empty rest instead
  // of an out-of-range throw.
  text = text.substr(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  const auto eol = text.find('\n');
  const std::string_view first = text.substr(0, eol);
  constexpr std::string_view marker = "-- requires:";
  // Only the first non-blank line can name a requirement: "-- requires: fts5_trigram" gives
  // "fts5_trigram", and other texts give an empty string.
  if (first.substr(0, marker.size()) != marker) return {};
  return std::string(trim(first.substr(first.find(':') + 1)));
}

// Probes by creating a table with that tokenizer, which fails when SQLite was built without it.
// The table lives in the temp schema, so the database file gains nothing.
bool fts5_trigram_available(SQLiteConnection& conn) {
  try {
    conn.exec_script("CREATE VIRTUAL TABLE temp._fts_probe USING fts5(x, tokenize='trigram')");
    conn.exec_script("DROP TABLE temp._fts_probe");
    return true;
  } catch (const SQLiteError&) {
    return false;
  }
}

namespace {

// Runs `text` and the file's bookkeeping (`tail`, then its checksum row) in one
// immediate transaction; rolls back and re-raises on failure.
void apply_sqlite(SQLiteConnection& conn, const MigrationFile& f, std::string_view text, const std::string& tail) {
  try {
    // IMMEDIATE takes the write lock at once, so a competing writer makes the migration fail
    // before any of its statements has run.
    std::string script = "BEGIN IMMEDIATE;\n";
    script += text;
    // The newline ends a line comment that may close the file's text; otherwise the comment would
    // swallow the tail.
    script += "\n" + tail;
    conn.exec_script(script);
    conn.execute(kRecordFile, record_params(f));
    conn.exec_script("COMMIT");
  } catch (const std::exception& e) {
    // The failure may have come before BEGIN took effect, or SQLite may have rolled back by
    // itself, so ROLLBACK runs only inside an open transaction. Its own failure is swallowed so
    // that the rethrow below still carries the original error.
    if (conn.in_transaction()) {
      try {
        conn.exec_script("ROLLBACK");
      } catch (...) {
      }
    }
    lg.error("sqlite migration {} failed: {}", f.name, e.what());
    throw;
  }
}

}  // namespace

int migrate_sqlite(const std::filesystem::path& db_path, const std::vector<MigrationFile>& files,
                   const RequirementCheck& requirement_met) {
  SQLiteConnection conn(db_path);
  // Must exist before the records are read below, also in a new database, where user_version is 0
  // and every file is pending.
  conn.exec_script(kCreateFiles);
  int version = static_cast<int>(conn.scalar("PRAGMA user_version").as_int());
  recheck_applied(
      "sqlite", "sqlite", files, version, records_of(conn.query(kReadFiles)),
      [&](const MigrationFile& f) { conn.execute(kRecordFile, record_params(f)); },
      [&](const MigrationFile& f) { apply_sqlite(conn, f, f.text, {}); });
  for (const auto& f : files) {
    if (f.number <= version) continue;
    lg.info("sqlite migration {}", f.name);
    std::string_view text = f.text;
    const std::string req = requirement_of(f.text);
    if (!req.empty()) {
      // Without a callback, fts5_trigram is the only requirement that can be met; any other name
      // counts as unavailable.
      const bool met = requirement_met ? requirement_met(conn, req)
                                       : (req == "fts5_trigram" && fts5_trigram_available(conn));
      if (!met) {
        lg.warning("sqlite migration {} skipped: {} unavailable", f.name, req);
        // Only the statements are dropped. The version still advances and the checksum of the full
        // text is recorded, so later starts treat the file as applied and unchanged.
        text = {};
      }
    }
    apply_sqlite(conn, f, text, "PRAGMA user_version = " + std::to_string(f.number) + ";");
    version = f.number;
  }
  return version;
}

int migrate_sqlite(const std::filesystem::path& db_path) {
  return migrate_sqlite(db_path, shipped_migrations("sqlite"));
}

int migrate_duck(DuckDB& duck, const std::vector<MigrationFile>& files) {
  duck.execute("CREATE TABLE IF NOT EXISTS _schema_version (version INTEGER)");
  duck.execute(kCreateFiles);
  // An empty version table gives 0, which makes every file pending.
  int version = static_cast<int>(duck.scalar("SELECT coalesce(max(version), 0) FROM _schema_version").as_int());
  // One transaction: the file's text, its checksum row and (for a file above
  // the version) the version bump.
  const auto apply = [&](const MigrationFile& f, bool bump) {
    try {
      duck.write([&](DuckCursor& c) {
        c.execute_script(f.text);
        if (bump) {
          // Replaces the old row, so the table holds one version after each migration.
          c.execute("DELETE FROM _schema_version");
          c.execute("INSERT INTO _schema_version VALUES (?)", {f.number});
        }
        c.execute(kRecordFile, record_params(f));
      });
    } catch (const std::exception& e) {
      lg.error("duckdb migration {} failed: {}", f.name, e.what());
      throw;
    }
  };
  recheck_applied(
      "duck", "duckdb", files, version, records_of(duck.rows(kReadFiles)),
      [&](const MigrationFile& f) { duck.execute(kRecordFile, record_params(f)); },
      [&](const MigrationFile& f) { apply(f, false); });
  for (const auto& f : files) {
    if (f.number <= version) continue;
    lg.info("duckdb migration {}", f.name);
    apply(f, true);
    version = f.number;
  }
  return version;
}

int migrate_duck(DuckDB& duck) { return migrate_duck(duck, shipped_migrations("duck")); }

// The user database gets its own advice, in Chinese: put a backup from the backups folder in its
// place, or move the file away and restart with an empty one. Other files get the general wording.
std::string damaged_database_message(const std::filesystem::path& file, const DataPaths& paths) {
  if (file != paths.sqlite_path()) return damage_words(file);
  return damaged_database_words("用户数据库", file,
                                "请从 " + paths.backups_dir().string() +
                                    " 中取一份备份换上它，或把它移到别处后重启数据服务，从空的用户数据库重新开始");
}

namespace {

// Whether the user database was emptied rather than never written: a 0-byte
// file where earlier copies of it lie in the backups folder. SQLite would
// start a new, empty database in it and say nothing of the data that was
// there. (DuckDB refuses an empty file by itself.)
bool user_database_emptied(const DataPaths& paths) {
  std::error_code ec;
  const auto file = paths.sqlite_path();
  // The error code overloads do not throw, so a missing or unreadable file gives false and the
  // normal opening reports whatever is wrong.
  if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) != 0 || ec) return false;
  const auto backups = paths.user_backups();
  // At least one copy must itself hold data; empty or unreadable backups prove nothing about
  // earlier content.
  return std::any_of(backups.begin(), backups.end(), [](const std::filesystem::path& b) {
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(b, size_ec);
    return !size_ec && size > 0;
  });
}

[[noreturn]] void refuse_damaged(const std::filesystem::path& file, const DataPaths& paths, std::string_view why) {
  lg.error("database {} is damaged: {}", file.string(), why);
  throw StartFailure(damaged_database_message(file, paths));
}

}  // namespace

std::shared_ptr<DuckDB> run_migrations(const DataPaths& paths) {
  // Has to run before migrate_sqlite, which would write a fresh schema into the empty file and so
  // hide the loss.
  if (user_database_emptied(paths)) {
    refuse_damaged(paths.sqlite_path(), paths, "the file is empty while the backups folder holds earlier copies");
  }
  try {
    migrate_sqlite(paths.sqlite_path());
  } catch (const SQLiteError& e) {
    // Only these two codes mean damage; other SQLite errors, such as a failing migration
    // statement, pass on unchanged.
    if (e.code() != SQLITE_CORRUPT && e.code() != SQLITE_NOTADB) throw;
    refuse_damaged(paths.sqlite_path(), paths, e.what());
  }
  // Damage may show on opening (the header and catalogue) or only when the
  // migrations read a damaged block; a block read later fails the start in
  // the same words (user_error).
  try {
    auto duck = std::make_shared<DuckDB>(paths.duck_path());
    migrate_duck(*duck);
    return duck;
  } catch (const DuckDamaged& e) {
    refuse_damaged(paths.duck_path(), paths, e.what());
  }
}

namespace {
// The fatal line: the marker, one space and a JSON object without spaces,
// flushed before the process ends with `status`.
[[noreturn]] void exit_with_fatal_line(const Json& line, int status) {
  // The log goes out first, so that its pending lines are not lost; _exit runs no destructors or
  // exit handlers and flushes no streams, which is also why both are flushed by hand below.
  log::flush();
  const std::string text = "QUIBEX_ERROR " + dump_json(line) + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(status);
}
}  // namespace

void exit_db_locked() {
  lg.error("DuckDB is locked by another process");
  // Status 3 with DB_LOCKED sets this case apart from a failed start, which ends with status 1.
  exit_with_fatal_line(Json{{"code", "DB_LOCKED"}}, 3);
}

void exit_start_failed(const std::string& message) {
  lg.critical("start-up failed: {}", message);
  exit_with_fatal_line(Json{{"code", "START_FAILED"}, {"message", message}}, 1);
}

// Only a lock held by another process ends the program here; damage and other failures leave as
// exceptions for the caller.
std::shared_ptr<DuckDB> run_migrations_or_exit(const DataPaths& paths) {
  try {
    return run_migrations(paths);
  } catch (const DbLockedError& e) {
    lg.debug("{}", e.what());
    exit_db_locked();
  }
}

}  // namespace qx::db
