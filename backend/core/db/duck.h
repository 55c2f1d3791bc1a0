// DuckDB: the backend's one gateway to the market database (market.duckdb).
//
// A DuckDB connection must never be used by two threads at once, while route
// handlers, job workers, the quote poller and the scheduler all query the
// market database concurrently. So: one database instance per file per process
// (a second open of the same file in one process would silently split the
// database, so it is refused), one cursor (connection) per thread, created on
// the thread's first use and closed when the thread ends or the database
// closes, and one re-entrant write lock for all writes, each of which runs in
// its own explicit transaction. Reads never take the write lock.
//
// A commit that fails on the disk (a full disk, a failed write of the
// write-ahead log) or any failure DuckDB calls fatal leaves the instance unfit
// for use: DuckDB has invalidated it, and going on with it has crashed the
// process. Such a failure marks the instance broken; the next operation of any
// thread closes it, once no operation uses it any more, and opens the file
// afresh, so the one handle per file is replaced, never doubled. While the file
// cannot be opened again (the disk still full) operations fail with DuckBroken
// and the next one tries again. An operation that the replacement cut short,
// or that asks the replaced instance for more, fails with DuckBroken naming the
// failure that broke it (a full disk reads as one), never as the stop.
//
// A file DuckDB reports damaged (a block whose checksum does not match, a read
// cut short by the end of the file) is never written again by this process:
// the instance goes on reading what is intact, refuses every write and closes
// without a checkpoint, and the failure is DuckDamaged, in the words the user
// is told at start-up. Damage is no fault of the instance: it is not reopened.
// Nor is the file opened by a later run: a mark beside it (damage_mark.h)
// makes every later open fail with DuckDamaged, so that no start writes its
// rows into it, until another file takes its place.
//
// A file of no bytes is no database, damaged or not (DuckDB writes a new
// file's headers first: a first open found no room for them, or the file was
// emptied outside): it is started as new, a mark beside it notwithstanding.
// A log beside it is replayed into the new file when it can be (a first run's,
// never checkpointed) and dropped when it cannot (its rows belong to tables
// that lay in the emptied file), as DuckDB drops a log beside a missing file.
// A first open that fails leaves no empty file behind.
//
// The instance runs with 4 threads, a 2 GB memory limit, extension
// auto-install and auto-load off (nothing is ever downloaded) and the session
// time zone UTC (stored instants are UTC; local times are converted
// explicitly). Query results come back as the shared table type qx::Table,
// converted column-wise from DuckDB's result vectors; frames go in through the
// appender in whole data chunks.
//
// Table and column names handed to upsert_df/append/register_table are
// constants of the calling code; they are still checked to be plain
// identifiers (optionally schema-qualified) and quoted. Values always travel as
// bound parameters or inside a registered frame.
//
// Thread-safety: every member of DuckDB may be called from any thread. A
// DuckCursor belongs to the thread that obtained it.
#pragma once
#include <duckdb.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/errors.h"
#include "core/base/table.h"
#include "core/db/value.h"

namespace qx::db {

// Any failure reported by DuckDB (SQL errors, constraint violations, I/O).
class DuckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key or check constraint refused a write.
class DuckConstraintError : public DuckError {
 public:
  using DuckError::DuckError;
};

// A failure after which DuckDB refuses to go on with the instance (a fatal
// or internal error, "database has been invalidated").
class DuckFatalError : public DuckError {
 public:
  using DuckError::DuckError;
};

// A statement interrupted because the database closes (the backend stops), or
// an operation asked of a closed one: no fault of the data, nothing to reopen.
class DuckInterrupted : public DuckError, public StopInterruption {
 public:
  using DuckError::DuckError;
};

// An operation cut short or refused because its instance failed earlier and
// is being replaced; what() names that earlier failure.
class DuckBroken : public DuckError {
 public:
  using DuckError::DuckError;
};

// DuckDB found the file damaged; what() keeps DuckDB's words for the log,
// words() those for the user (damage_words).
class DuckDamaged : public DuckError, public DamagedFile {
 public:
  DuckDamaged(const std::string& what, std::string words) : DuckError(what), DamagedFile(std::move(words)) {}
};

// What the user is told of a damaged market database file: the file named,
// that it was left as it is, and to move it aside and restart (the market data
// is downloaded again).
std::string damage_words(const std::filesystem::path& file);

// The database file is held by another process (DuckDB's file lock). The
// backend answers this with its fatal DB_LOCKED exit.
class DbLockedError : public DuckError {
 public:
  using DuckError::DuckError;
};

using Row = std::vector<Value>;

struct DuckState;

// Marks one operation on the database as in flight, so that close() (and a
// reopen) waits for it before closing any cursor. Throws DuckError when the
// database is closed.
class DuckActive {
 public:
  explicit DuckActive(DuckState* state);
  ~DuckActive();
  DuckActive(const DuckActive&) = delete;
  DuckActive& operator=(const DuckActive&) = delete;

 private:
  DuckState* state_;
};

// One chunk of a streamed result (at most 2,048 rows), lent to the visitor
// of scan() for the length of one call. Columns are read as typed arrays
// straight out of DuckDB's vectors, without a table in between: a reader of
// millions of rows copies each value once, into its own arrays. Every
// accessor checks the column's type and throws DuckError for another one,
// or for a NULL where none is allowed.
class DuckChunk {
 public:
  std::size_t rows() const { return rows_; }
  // A BIGINT column; a NULL cell throws.
  std::span<const std::int64_t> bigints(std::size_t col) const;
  // A DATE column as days since 1970-01-01; a NULL cell throws.
  std::span<const std::int32_t> dates(std::size_t col) const;
  // Appends the cells [from, to) of a DOUBLE column to `out`, NULL as NaN.
  void append_doubles(std::size_t col, std::size_t from, std::size_t to, std::vector<double>& out) const;

 private:
  friend class DuckCursor;
  DuckChunk(duckdb_data_chunk chunk, const std::vector<duckdb_type>& types);
  const void* column(std::size_t col, duckdb_type want, const char* name) const;
  duckdb_data_chunk chunk_;
  const std::vector<duckdb_type>& types_;
  std::size_t rows_;
};

// One DuckDB connection used by one thread at a time. Obtained from
// DuckDB::cursor() or handed to the function given to DuckDB::write().
// Every method throws DuckError on a DuckDB failure, and when the database has
// been closed.
class DuckCursor {
 public:
  DuckCursor(const DuckCursor&) = delete;
  DuckCursor& operator=(const DuckCursor&) = delete;
  ~DuckCursor();

  // All rows of one statement as a table (columns as selected). Column kinds:
  // booleans Bool; integers I64 (HUGEINT too, failing when out of range);
  // FLOAT/DOUBLE/DECIMAL F64 (NULL -> NaN); VARCHAR Text; JSON Json; DATE
  // Date; TIMESTAMP[_TZ/_S/_MS/_NS] Instant (microseconds); TIME I64
  // (microseconds of the day); ENUM, UUID, BLOB, INTERVAL Text; LIST, ARRAY,
  // STRUCT and MAP Json.
  Table df(std::string_view sql, const Params& params = {});
  // All rows as lists of values (the same kinds as df; NaN comes back NULL).
  std::vector<Row> rows(std::string_view sql, const Params& params = {});
  // The first row, or nullopt when there is none.
  std::optional<Row> one(std::string_view sql, const Params& params = {});
  // The first column of the first row; NULL when there is no row.
  Value scalar(std::string_view sql, const Params& params = {});
  // Streams the rows of one statement to `visit`, a chunk at a time, in the
  // order DuckDB produces them. An exception thrown by `visit` ends the
  // statement and is passed on.
  void scan(std::string_view sql, const Params& params, const std::function<void(const DuckChunk&)>& visit);
  // Runs one statement and drops its result.
  void execute(std::string_view sql, const Params& params = {});
  // Runs a text of several statements (no parameters), as a migration file.
  void execute_script(std::string_view sql);

  // Appends the listed columns of the frame (all when empty) to an existing
  // table through the appender, in whole data chunks. The table's column
  // order must match the listed columns.
  void append(std::string_view table, const Table& frame, const std::vector<std::string>& columns = {});
  // Makes the frame's listed columns (all when empty) queryable as the
  // temporary table `name` on this cursor only. Replaces an earlier one of
  // the same name.
  void register_table(std::string_view name, const Table& frame, const std::vector<std::string>& columns = {});
  // Drops the registered table; never throws (it runs in cleanup paths).
  void unregister_table(std::string_view name) noexcept;

  // Runs one INSERT, UPDATE, DELETE or MERGE INTO statement that reads the
  // frame's listed columns (all when empty) as the table `name`. The rows go
  // straight from the appender into the statement: no temporary table is
  // created, filled and dropped, and the catalog is not touched. DuckDB runs
  // the statement once per buffered batch (some 200,000 rows), so it must
  // handle each row on its own (an insert or upsert of distinct keys, a keyed
  // update), never depend on the whole set (no NOT IN over `name`). A frame
  // without rows runs nothing. Inside a write() the statement is part of its
  // transaction.
  void execute_with(std::string_view sql, std::string_view name, const Table& frame,
                    const std::vector<std::string>& columns = {});

  void begin();
  void commit();
  void rollback() noexcept;

  duckdb_connection raw() const { return conn_; }

 private:
  friend class DuckDB;
  friend struct DuckState;

  DuckCursor(DuckState* state, duckdb_connection conn) : state_(state), conn_(conn) {}
  void ended() noexcept;
  void scan_rows(std::string_view sql, const Params& params, const std::function<void(const DuckChunk&)>& visit);

  DuckState* state_;
  duckdb_connection conn_;
  bool in_tx_ = false;
};

// One condition (a constant text of the calling code) and its parameters.
struct ReplaceWhere {
  std::string condition;
  Params params;
};

class DuckDB {
 public:
  // Opens (creating when absent) the database file. Throws DbLockedError when
  // another process holds the file, DuckDamaged when DuckDB finds it damaged
  // or an earlier run did (and marked it so),
  // DuckError on any other failure to open, and std::logic_error when this
  // process has the file open already.
  explicit DuckDB(const std::filesystem::path& path);
  ~DuckDB();
  DuckDB(const DuckDB&) = delete;
  DuckDB& operator=(const DuckDB&) = delete;

  const std::string& path() const { return path_; }

  // The calling thread's cursor (created on first use, kept until the thread
  // ends or close()). Throws DuckError after close().
  DuckCursor& cursor();

  // Reads on the calling thread's cursor; see DuckCursor.
  Table df(std::string_view sql, const Params& params = {});
  std::vector<Row> rows(std::string_view sql, const Params& params = {});
  std::optional<Row> one(std::string_view sql, const Params& params = {});
  Value scalar(std::string_view sql, const Params& params = {});
  void scan(std::string_view sql, const Params& params, const std::function<void(const DuckChunk&)>& visit);

  // Runs fn(cursor) inside one transaction under the process-wide write lock:
  // COMMIT and fn's result when it returns, ROLLBACK and the same exception
  // re-thrown when it throws anything. fn must not call write, execute or
  // upsert_df itself; it issues its statements on the cursor it receives.
  // Throws DuckDamaged without running fn once the file was found damaged.
  //
  // fn may run more than once, each time in a new transaction (the failed
  // one kept nothing), so it must not change anything but the database. That
  // happens when DuckDB refuses a key as "Duplicate key" while other
  // operations or transactions were open as the write began: DuckDB keeps a
  // key that a committed deletion freed in its index while any reader that
  // began before the deletion still runs, and refuses to insert it again
  // meanwhile. The transaction is then run again after a short wait, until it
  // passes or about five seconds have gone, and the refusal is thrown. With
  // nothing else open a refusal is a real duplicate and is thrown at once.
  template <class F>
  auto write(F&& fn) -> std::invoke_result_t<F, DuckCursor&> {
    const bool others = others_open();
    for (int attempt = 0;; ++attempt) {
      try {
        return write_once(fn);
      } catch (const DuckConstraintError& e) {
        if (!others || !wait_for_stale_keys(e, attempt)) throw;
      }
    }
  }

  // One statement inside write().
  void execute(std::string_view sql, const Params& params = {});

  // Bulk insert-or-replace of a frame into `table`, optionally after deleting
  // the rows matching `replace_where` (replacing a whole range). Columns: the
  // given list, else the frame's columns in order. On a key conflict the
  // listed non-key columns take the new values and the others keep theirs.
  // NaN and missing cells are stored as NULL. Returns the number of rows
  // handed in (0 for an empty frame, after the deletion when one is given;
  // an empty frame without replace_where writes nothing and takes no lock).
  // Everything happens in one transaction: on any failure nothing is kept,
  // the deletion included. Throws DuckError, std::invalid_argument for a name
  // that is not an identifier or a listed column the frame lacks.
  std::int64_t upsert_df(std::string_view table, const Table& frame, const std::vector<std::string>& columns = {},
                         const std::optional<ReplaceWhere>& replace_where = std::nullopt);

  // Whether any schema has a table (or view) of that name.
  bool table_exists(std::string_view name);

  // Size of the file plus its write-ahead log in MiB, one decimal; 0.0 when
  // the file does not exist.
  double size_mb() const;

  // Interrupts running statements, closes every cursor and the database.
  // Later calls do nothing; errors while closing are swallowed. Statements
  // started afterwards fail with DuckError.
  void close() noexcept;
  bool closed() const;

  // How many times the file was opened afresh after a fatal failure.
  int reopens() const { return reopens_.load(); }

  // Whether DuckDB found the file damaged (writes are refused since).
  bool damaged() const;

 private:
  std::string path_;
  std::string registry_key_;
  mutable std::mutex state_mu_;
  std::shared_ptr<DuckState> state_;
  // Instances closed by a reopen: their cursors stay allocated (and refuse
  // every use) so that a cursor reference a caller still holds never dangles.
  std::vector<std::shared_ptr<DuckState>> retired_;
  std::mutex reopen_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<int> reopens_{0};

  std::shared_ptr<DuckState> current() const;
  // The current instance, reopened first when it is broken. Throws DuckBroken
  // when it cannot be reopened, or when the calling thread itself still uses
  // the broken instance (waiting for it would never end), and DuckDamaged
  // once opening it again found the file damaged.
  std::shared_ptr<DuckState> live();
  void reopen(const std::shared_ptr<DuckState>& broken);
  DuckCursor& cursor_of(const std::shared_ptr<DuckState>& s);

  // Throws DuckDamaged when the instance found its file damaged.
  void refuse_writes_if_damaged(const DuckState& s) const;

  template <class F>
  auto write_once(F& fn) -> std::invoke_result_t<F, DuckCursor&> {
    const std::shared_ptr<DuckState> s = live();
    refuse_writes_if_damaged(*s);
    DuckActive active(s.get());
    std::lock_guard<std::recursive_mutex> lock(write_mu_);
    DuckCursor& c = cursor_of(s);
    c.begin();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, DuckCursor&>>) {
        fn(c);
        c.commit();
      } else {
        auto result = fn(c);
        c.commit();
        return result;
      }
    } catch (...) {
      c.rollback();
      throw;
    }
  }

  // Whether any operation or transaction is open on the database.
  bool others_open() const;
  // Whether a write refused by `e` is worth another attempt (a key refused
  // as a duplicate, attempts left); sleeps before it when so.
  static bool wait_for_stale_keys(const DuckConstraintError& e, int attempt);

  std::recursive_mutex write_mu_;
};

// Checks that `name` is a plain identifier, optionally qualified once
// ("schema.table"), and returns it double-quoted. Throws std::invalid_argument.
std::string quote_ident(std::string_view name);

// The path as a SQL text literal, single quotes doubled: for the file names of
// COPY ... TO and read_parquet, where DuckDB takes no bound parameter.
std::string quote_path(const std::filesystem::path& path);

}  // namespace qx::db
