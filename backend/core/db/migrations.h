// Schema migrations: both databases are brought to the current schema once at
// every start, before any service exists. The schema lives only in numbered
// SQL files (backend/db/migrations/{sqlite,duck}/), compiled into the binary.
//
// A migration file's name is four digits, an underscore, anything, ".sql";
// other names are ignored. Files run in ascending number (ties by name); each
// runs in its own transaction together with the version bump, so a broken
// file rolls back alone and earlier files stay applied. The SQLite version is
// PRAGMA user_version; the DuckDB version is the single row of
// _schema_version. A SQLite file whose first line is "-- requires: <name>"
// runs only when the requirement is met; otherwise it is skipped with a
// warning and its number still counts as applied.
//
// Each database also records, per applied file, a checksum of its text and
// whether it held any statement (table _schema_files). Numbered files are
// shipped as comment-only placeholders and filled later, while data folders
// already count them as applied; so at every start an applied file that held
// no statement then and holds some now is applied once more (filled files
// only create what is missing: CREATE TABLE IF NOT EXISTS, ADD COLUMN IF NOT
// EXISTS). Any other change to an applied file is logged as a warning naming
// the file and otherwise left alone: such a folder has to be recreated.
// Folders made before the checksums existed get their rows on the first
// start; the files that were still placeholders then are known by name.
//
// Called single-threaded from the backend's start (run_migrations), and by
// tests with their own file lists.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/paths.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"

namespace qx::db {

struct MigrationFile {
  int number = 0;
  std::string name;  // file name, e.g. "0001_init.sql"
  std::string text;
};

// The file's number when the name has the migration form, else nullopt.
std::optional<int> migration_number(std::string_view file_name);

// The files shipped with the backend for "sqlite" or "duck", in run order.
std::vector<MigrationFile> shipped_migrations(std::string_view kind);
// The migration files of a folder (other names ignored), in run order.
// Throws std::filesystem::filesystem_error when the folder cannot be read.
std::vector<MigrationFile> load_migration_dir(const std::filesystem::path& dir);

// Whether a migration text holds any statement: anything beyond white space,
// semicolons, "--" line comments and "/* */" block comments.
bool holds_statements(std::string_view text);

// The checksum recorded for an applied file's text (SHA-256, lower-case hex).
std::string migration_checksum(std::string_view text);

// The requirement named by a file's first line ("-- requires: x"), or empty.
std::string requirement_of(std::string_view text);

// Whether this SQLite library offers the FTS5 trigram tokenizer.
bool fts5_trigram_available(SQLiteConnection& conn);

// Decides whether a requirement is met; the default knows fts5_trigram (any
// other name counts as not met).
using RequirementCheck = std::function<bool(SQLiteConnection&, std::string_view requirement)>;

// Applies the files above the stored version to the SQLite file; returns the
// version reached. Throws SQLiteError from a failing file (that file rolled
// back, the version left at the last good file).
int migrate_sqlite(const std::filesystem::path& db_path, const std::vector<MigrationFile>& files,
                   const RequirementCheck& requirement_met = {});
int migrate_sqlite(const std::filesystem::path& db_path);  // the shipped files

// Applies the files above the stored version to the market database; returns
// the version reached. Throws DuckError from a failing file (rolled back).
int migrate_duck(DuckDB& duck, const std::vector<MigrationFile>& files);
int migrate_duck(DuckDB& duck);  // the shipped files

// Start-up step: migrates user.sqlite3, then opens market.duckdb and migrates
// it. Returns the open market database: the one handle of this process, which
// the service container takes over (a second open of the file in the same
// process is refused). Throws DbLockedError when another process holds
// market.duckdb (after the user database was migrated), StartFailure when
// either file is damaged (it is left as it is: unreadable, cut short, a
// checksum that does not match, or a 0-byte user.sqlite3 beside backups of
// it), SQLiteError or DuckError for any other failure.
std::shared_ptr<DuckDB> run_migrations(const DataPaths& paths);

// Logs "DuckDB is locked by another process", writes the fatal line
// QUIBEX_ERROR {"code":"DB_LOCKED"} to standard error and ends the process
// with status 3.
[[noreturn]] void exit_db_locked();

// The start failure of a damaged database file (user.sqlite3 or
// market.duckdb): names the file, says it was left untouched and what to do
// (restore the user database from the backups folder, or move the file aside
// and start afresh).
std::string damaged_database_message(const std::filesystem::path& file, const DataPaths& paths);

// Logs the message at CRITICAL level, writes the fatal line
// QUIBEX_ERROR {"code":"START_FAILED","message":...} to standard error (the
// text the window shows for a start that failed) and ends the process with
// status 1.
[[noreturn]] void exit_start_failed(const std::string& message);

// run_migrations, with a locked market database ending the process through
// exit_db_locked. Other failures propagate (the start fails).
std::shared_ptr<DuckDB> run_migrations_or_exit(const DataPaths& paths);

}  // namespace qx::db
