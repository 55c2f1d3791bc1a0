// The user database (user.sqlite3): settings, jobs, watchlists, news, alerts,
// reports, strategies and the rest of the user's own data.
//
// There is no shared connection: every call opens its own connection (WAL
// journal, foreign keys on, 5 s busy time-out, autocommit) and closes it when
// done, so any thread may use the database at any time; SQLite itself
// serialises writers. Code that must write several statements atomically
// opens one connection and runs them inside tx(), which takes the write lock
// at once (BEGIN IMMEDIATE).
//
// Parameters are always bound, never spliced into the SQL text. Every failure
// reported by SQLite (including SQLITE_BUSY after the 5 s wait) is thrown as
// SQLiteError.
//
// Thread-safety: SQLite is immutable and may be shared; a SQLiteConnection
// belongs to one thread at a time.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/db/value.h"

struct sqlite3;

namespace qx::db {

class SQLiteError : public std::runtime_error {
 public:
  SQLiteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int code() const { return code_ & 0xff; }
  int extended_code() const { return code_; }

 private:
  int code_;
};

// One result row, readable by position and by column name.
class SqlRow {
 public:
  SqlRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  // Throws std::out_of_range for a name the row does not have.
  const Value& operator[](std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// An open connection; closing it (destruction) discards any open transaction.
// Values read back: INTEGER -> int64, REAL -> double, TEXT and BLOB -> text,
// NULL -> NULL. Parameters: bool binds as 0/1, dates as ISO text
// ("YYYY-MM-DD"), instants as ISO 8601 UTC text; lists are refused.
class SQLiteConnection {
 public:
  // Opens (creating when absent) the file with the settings above. Throws
  // SQLiteError.
  explicit SQLiteConnection(const std::filesystem::path& path);
  ~SQLiteConnection();
  SQLiteConnection(SQLiteConnection&& o) noexcept;
  SQLiteConnection& operator=(SQLiteConnection&& o) noexcept;
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  std::vector<SqlRow> query(std::string_view sql, const Params& params = {});
  std::optional<SqlRow> one(std::string_view sql, const Params& params = {});
  // First column of the first row; NULL when there is no row.
  Value scalar(std::string_view sql, const Params& params = {});
  // Runs one statement; for an INSERT (leading blanks skipped, any letter
  // case) returns the row id of the inserted row, else the number of rows
  // changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  // Runs a text of several statements without parameters.
  void exec_script(std::string_view sql);
  // Whether a transaction is open on this connection.
  bool in_transaction() const;

  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Runs fn() inside BEGIN IMMEDIATE ... COMMIT on `conn`; on any exception
// rolls back and re-throws it unchanged. Returns fn's result.
template <class F>
auto tx(SQLiteConnection& conn, F&& fn) -> std::invoke_result_t<F> {
  conn.exec_script("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(fn)();
      conn.exec_script("COMMIT");
    } else {
      auto result = std::forward<F>(fn)();
      conn.exec_script("COMMIT");
      return result;
    }
  } catch (...) {
    if (conn.in_transaction()) {
      try {
        conn.exec_script("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

// The user database by path; each operation opens its own connection, runs
// one statement in autocommit mode and closes the connection.
class SQLite {
 public:
  explicit SQLite(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  SQLiteConnection connect() const { return SQLiteConnection(path_); }
  std::vector<SqlRow> query(std::string_view sql, const Params& params = {}) const;
  std::optional<SqlRow> one(std::string_view sql, const Params& params = {}) const;
  Value scalar(std::string_view sql, const Params& params = {}) const;
  std::int64_t execute(std::string_view sql, const Params& params = {}) const;
  // Copies the whole database online into `dest` (created when absent, its
  // previous content replaced) with SQLite's backup API. Throws SQLiteError.
  void backup(const std::filesystem::path& dest) const;
  // Whether sqlite_master has a table (not a view or index) of that name.
  bool table_exists(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qx::db
