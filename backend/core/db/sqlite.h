// The user database (user.sqlite3): settings, jobs, watchlists, news, alerts,
// reports, strategies and the rest of the user's own data.
//
// Connections (WAL journal, foreign keys on, 5 s busy time-out, autocommit)
// are kept for reuse: while a connection is the only one open on the file,
// SQLite sets up and tears down the write-ahead log on each open and close,
// which costs more than a one-row read. A call takes an idle connection of
// its SQLite (or opens one when none is idle), runs on it alone and gives it
// back when done; at most a few idle ones are kept, the rest close. A
// connection goes back only in a clean state: one left inside a transaction,
// one whose last call failed, or one with an unfinished statement is closed
// instead (closing rolls an open transaction back). An idle connection whose
// file was removed or renamed since is closed when next taken, so a replaced
// file is always opened afresh. So any thread may use the database at any
// time and no connection is ever used by two threads at once. Code that must
// write several statements atomically takes one connection with connect() and
// runs them inside tx(), which takes the write lock at once (BEGIN IMMEDIATE).
//
// Writers of this process take turns: a statement that writes, or a BEGIN
// IMMEDIATE or EXCLUSIVE, first waits for the process's write turn on the
// file (one per file, whatever connection or object writes), and the
// connection keeps the turn until it is back in autocommit mode. SQLite's
// busy handler polls and is not fair: under a burst of writers one of them
// could lose every poll until its time-out. So only another program holding
// the file makes a write wait out the busy time-out; reads never wait for the
// turn. A write asked for on a thread that already has the turn on another
// connection would wait for itself: it fails at once, as busy. A waiting
// write that sees no writer finish for half a minute takes the one ahead for
// stuck and fails as busy too.
//
// State local to a connection (TEMP tables, PRAGMA settings beyond the ones
// above) may be seen by a later call that gets the same connection: callers
// neither change it nor rely on it.
//
// Parameters are always bound, never spliced into the SQL text. Every failure
// reported by SQLite is thrown as SQLiteError; SQLITE_BUSY after the busy
// time-out (and a write turn that could not be had) as SQLiteBusy, which the
// user is told in words (database_busy).
//
// Thread-safety: SQLite may be shared by any number of threads; a
// SQLiteConnection belongs to one thread at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/errors.h"
#include "core/db/value.h"

struct sqlite3;

namespace qx::db {

namespace detail {
struct SQLitePool;
class WriteTurn;
}  // namespace detail

// How long a connection waits for a lock another program holds.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// A failure SQLite reported. Its SystemErrno is the errno of the system call
// behind an I/O failure (SQLITE_IOERR, SQLITE_CANTOPEN), else 0: SQLite says
// "disk I/O error" for some writes that failed for space, and only the errno
// tells them from a failing disk.
class SQLiteError : public std::runtime_error, public SystemErrno {
 public:
  SQLiteError(int code, const std::string& message, int system_errno = 0)
      : std::runtime_error(message), SystemErrno(system_errno), code_(code) {}
  // The last failure of connection `db` (its extended code and errno), with
  // its message after `what` and ": " when `what` is not empty.
  static SQLiteError last_of(sqlite3* db, std::string_view what = {});
  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int code() const { return code_ & 0xff; }
  int extended_code() const { return code_; }

 private:
  int code_;
};

// The database stayed locked past the wait: nothing was written.
class SQLiteBusy : public SQLiteError, public DatabaseBusy {
 public:
  explicit SQLiteBusy(SQLiteError e) : SQLiteError(std::move(e)) {}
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
// One handed out by SQLite::connect() goes back to that SQLite's idle
// connections instead when it closes in a clean state (see above); one
// opened from a path alone always closes.
// Values read back: INTEGER -> int64, REAL -> double, TEXT and BLOB -> text,
// NULL -> NULL. Parameters: bool binds as 0/1, dates as ISO text
// ("YYYY-MM-DD"), instants as ISO 8601 UTC text; lists are refused.
class SQLiteConnection {
 public:
  // Opens (creating when absent) the file with the settings above. Throws
  // SQLiteError.
  explicit SQLiteConnection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout = kBusyTimeout);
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
  friend class SQLite;
  // Adopts a handle already open with the settings above on the file whose
  // write turn is `turn`.
  SQLiteConnection(sqlite3* db, std::shared_ptr<detail::WriteTurn> turn) noexcept;
  // Runs the first statement of `sql`, in the write turn when it writes, and
  // collects its rows (at most `limit`) when `rows` is given. Returns the
  // text after the statement.
  std::string_view run(std::string_view sql, const Params& params, std::vector<SqlRow>* rows, std::size_t limit);
  // Gives the write turn up once no transaction is open.
  void leave_turn_when_done() noexcept;
  // Closes the handle, or hands it back to its home pool when clean.
  void release() noexcept;
  sqlite3* db_ = nullptr;
  std::weak_ptr<detail::SQLitePool> home_;
  std::shared_ptr<detail::WriteTurn> turn_;
  bool in_turn_ = false;
  bool failed_ = false;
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

// The user database by path; each operation takes a connection of its own
// (idle or new), runs one statement in autocommit mode and gives the
// connection back. Copies share the idle connections.
class SQLite {
 public:
  explicit SQLite(std::filesystem::path path, std::chrono::milliseconds busy_timeout = kBusyTimeout);
  const std::filesystem::path& path() const { return path_; }

  // A connection for the caller alone until it is destroyed (then kept for
  // reuse when clean). Throws SQLiteError when a new one cannot be opened.
  SQLiteConnection connect() const;
  std::vector<SqlRow> query(std::string_view sql, const Params& params = {}) const;
  std::optional<SqlRow> one(std::string_view sql, const Params& params = {}) const;
  Value scalar(std::string_view sql, const Params& params = {}) const;
  std::int64_t execute(std::string_view sql, const Params& params = {}) const;
  // Copies the whole database online into `dest` (created when absent, its
  // previous content replaced) with SQLite's backup API. Throws SQLiteError.
  void backup(const std::filesystem::path& dest) const;
  // Whether sqlite_master has a table (not a view or index) of that name.
  bool table_exists(std::string_view name) const;
  // A stamp of what is committed to the file, for a cache of what was read
  // from it: the same stamp while nothing is committed to the file (by any
  // connection of any process), and one that no SQLite of this process gave
  // before after a commit, after the file was replaced, and on the first call.
  // It is read (SQLite's data_version) on one connection of its own, shared by
  // the copies, that never writes, and that close() closes like the idle
  // ones. nullopt after close() and when the file cannot be read: a cache
  // then keeps nothing. Never throws.
  std::optional<std::uint64_t> change_stamp() const;
  // Closes the idle connections and the one change_stamp() reads on (of every
  // copy) and keeps none from now on: a connection still in use closes when
  // its holder is done with it. The last connection to close checkpoints the
  // write-ahead log into the file and removes the -wal and -shm files, so a
  // stopped backend leaves user.sqlite3 whole on its own; the process's
  // connections on a file close one at a time, since two closing at once
  // would each take the other for still open. Later calls still work, each
  // on a connection that closes after it. Before returning it waits, a
  // quarter of a second at most, until no connection of this SQLite (or a
  // copy) is in use, ones taken during the wait included. Calling it again
  // waits so for the calls made since.
  void close() const;
  // close() for the last time before the process ends: from its start every
  // call of this SQLite (and its copies) is refused with SQLiteError
  // (SQLITE_MISUSE), since a call begun after it would still be open on the
  // file when the process ends and leave the log beside it. It waits for the
  // calls in use (a job recording how it ended, a write waiting for a lock)
  // up to the busy time-out and a second, then makes the process's last
  // close of the file itself, which takes the log in and removes it however
  // the closes before it went, trying again for a second while another
  // program has the file open. A call still in use past the wait (stuck)
  // keeps the log beside the file, but the file holds every commit.
  void close_for_good() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<detail::SQLitePool> pool_;
};

}  // namespace qx::db
