#include "core/db/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "core/base/time.h"

namespace qx::db {
namespace {

// A connection that found its file damaged must never write into it: closing
// the last connection would otherwise copy the write-ahead log into the
// damaged file, which the user is told is left as it was.
void keep_damaged_file(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  if (db) {
    keep_damaged_file(db);
    throw SQLiteError::last_of(db, what);
  }
  throw SQLiteError(rc, std::string(what) + ": " + sqlite3_errstr(rc));
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

void bind(sqlite3* db, sqlite3_stmt* st, const Params& params) {
  const int n = sqlite3_bind_parameter_count(st);
  if (n != static_cast<int>(params.size())) {
    throw SQLiteError(SQLITE_RANGE, "statement takes " + std::to_string(n) + " parameters, " +
                                        std::to_string(params.size()) + " given");
  }
  for (int i = 0; i < n; ++i) {
    const Value& v = params[i];
    const auto& s = v.storage();
    int rc;
    if (v.is_null()) {
      rc = sqlite3_bind_null(st, i + 1);
    } else if (auto* b = std::get_if<bool>(&s)) {
      rc = sqlite3_bind_int64(st, i + 1, *b ? 1 : 0);
    } else if (auto* iv = std::get_if<std::int64_t>(&s)) {
      rc = sqlite3_bind_int64(st, i + 1, *iv);
    } else if (auto* d = std::get_if<double>(&s)) {
      rc = std::isnan(*d) ? sqlite3_bind_null(st, i + 1) : sqlite3_bind_double(st, i + 1, *d);
    } else if (auto* t = std::get_if<std::string>(&s)) {
      rc = sqlite3_bind_text64(st, i + 1, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* dd = std::get_if<DateDays>(&s)) {
      const std::string text = iso_date(dd->days);
      rc = sqlite3_bind_text64(st, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* ts = std::get_if<InstantUs>(&s)) {
      const std::string text = iso_utc_micros(ts->us);
      rc = sqlite3_bind_text64(st, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      throw SQLiteError(SQLITE_MISMATCH, "list parameters are not supported by SQLite");
    }
    if (rc != SQLITE_OK) fail(db, rc, "bind");
  }
}

Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      const int n = sqlite3_column_bytes(st, i);
      return std::string(p ? p : "", static_cast<std::size_t>(n));
    }
    default: return {};
  }
}

// Runs one statement; collects rows when `rows` is given.
void run_sqlite(sqlite3* db, std::string_view sql, const Params& params, std::vector<SqlRow>* rows, std::size_t limit) {
  Stmt st;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.s, &tail);
  if (rc != SQLITE_OK) fail(db, rc, "prepare");
  if (!st.s) return;  // empty text
  bind(db, st.s, params);
  std::shared_ptr<std::vector<std::string>> names;
  const int ncols = sqlite3_column_count(st.s);
  while (true) {
    const int step = sqlite3_step(st.s);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) fail(db, step, "step");
    if (!rows) continue;
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < ncols; ++i) names->emplace_back(sqlite3_column_name(st.s, i));
    }
    std::vector<Value> values;
    values.reserve(ncols);
    for (int i = 0; i < ncols; ++i) values.push_back(column_value(st.s, i));
    rows->emplace_back(names, std::move(values));
    if (rows->size() >= limit) break;
  }
}

bool starts_with_insert(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  if (sql.size() - i < 6) return false;
  std::string head(sql.substr(i, 6));
  for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head == "INSERT";
}

// Runs fn; a throw marks the connection failed, so it is closed rather than
// kept (no failure has to be judged harmless to the handle).
template <class F>
auto marking_failure(bool& failed, F&& fn) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    failed = true;
    throw;
  }
}

// Whether the file the handle has open was removed or renamed since it was
// opened (a stat of the path against the open inode).
bool file_moved(sqlite3* db) {
  int moved = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

}  // namespace

SQLiteError SQLiteError::last_of(sqlite3* db, std::string_view what) {
  const int rc = sqlite3_extended_errcode(db);
  // SQLite keeps the errno only for these failures; for others it is stale.
  const int primary = rc & 0xff;
  const int system_errno = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ? sqlite3_system_errno(db) : 0;
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += sqlite3_errmsg(db);
  return SQLiteError(rc, msg, system_errno);
}

namespace detail {

// The idle connections of one SQLite (and its copies), newest last.
struct SQLitePool {
  static constexpr std::size_t MAX_IDLE = 4;

  std::mutex mu;
  std::vector<sqlite3*> idle;
  bool closed = false;  // set by close(): nothing is kept from then on

  ~SQLitePool() { close(); }

  void close() {
    std::vector<sqlite3*> handles;
    {
      std::lock_guard lock(mu);
      closed = true;
      handles.swap(idle);
    }
    for (sqlite3* db : handles) sqlite3_close_v2(db);
  }

  // An idle handle still open on the file at its path, or null.
  sqlite3* take() {
    while (true) {
      sqlite3* db = nullptr;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) return nullptr;
        db = idle.back();
        idle.pop_back();
      }
      if (!file_moved(db)) return db;
      sqlite3_close_v2(db);
    }
  }

  // Keeps the handle when there is room; false: the caller closes it.
  bool give_back(sqlite3* db) {
    std::lock_guard lock(mu);
    if (closed || idle.size() >= MAX_IDLE) return false;
    idle.push_back(db);
    return true;
  }
};

}  // namespace detail

const Value& SqlRow::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  throw std::out_of_range("no column " + std::string(name) + " in row");
}

bool SqlRow::has(std::string_view name) const {
  return std::find(names_->begin(), names_->end(), name) != names_->end();
}

SQLiteConnection::SQLiteConnection(const std::filesystem::path& path) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string what = "cannot open " + path.string();
    SQLiteError failure = db_ ? SQLiteError::last_of(db_, what) : SQLiteError(rc, what + ": " + sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw failure;
  }
  sqlite3_busy_timeout(db_, 5000);
  try {
    // With the write-ahead log, NORMAL syncs only at checkpoints: a power cut
    // may lose the last commits but never damages the file, and many small
    // commits (one per scored news cluster) do not each wait for the disk.
    exec_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

SQLiteConnection::~SQLiteConnection() { release(); }

void SQLiteConnection::release() noexcept {
  sqlite3* db = std::exchange(db_, nullptr);
  if (!db) return;
  // Only a handle in autocommit mode with no statement left running goes back;
  // closing any other discards its open transaction (SQLite rolls it back).
  const bool clean = !failed_ && sqlite3_get_autocommit(db) != 0 && sqlite3_next_stmt(db, nullptr) == nullptr;
  if (clean) {
    if (auto pool = home_.lock()) {
      try {
        if (pool->give_back(db)) return;
      } catch (...) {  // the lock failed: close instead
      }
    }
  }
  sqlite3_close_v2(db);
}

SQLiteConnection::SQLiteConnection(SQLiteConnection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), home_(std::move(o.home_)), failed_(o.failed_) {}

SQLiteConnection& SQLiteConnection::operator=(SQLiteConnection&& o) noexcept {
  std::swap(db_, o.db_);
  std::swap(home_, o.home_);
  std::swap(failed_, o.failed_);
  return *this;
}

std::vector<SqlRow> SQLiteConnection::query(std::string_view sql, const Params& params) {
  return marking_failure(failed_, [&] {
    std::vector<SqlRow> rows;
    run_sqlite(db_, sql, params, &rows, static_cast<std::size_t>(-1));
    return rows;
  });
}

std::optional<SqlRow> SQLiteConnection::one(std::string_view sql, const Params& params) {
  return marking_failure(failed_, [&]() -> std::optional<SqlRow> {
    std::vector<SqlRow> rows;
    run_sqlite(db_, sql, params, &rows, 1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  });
}

Value SQLiteConnection::scalar(std::string_view sql, const Params& params) {
  auto row = one(sql, params);
  if (!row || row->size() == 0) return {};
  return (*row)[0];
}

std::int64_t SQLiteConnection::execute(std::string_view sql, const Params& params) {
  return marking_failure(failed_, [&]() -> std::int64_t {
    run_sqlite(db_, sql, params, nullptr, 0);
    if (starts_with_insert(sql)) return sqlite3_last_insert_rowid(db_);
    return sqlite3_changes64(db_);
  });
}

void SQLiteConnection::exec_script(std::string_view sql) {
  marking_failure(failed_, [&] {
    const std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      sqlite3_free(err);
      keep_damaged_file(db_);
      throw SQLiteError::last_of(db_);
    }
  });
}

bool SQLiteConnection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

SQLite::SQLite(std::filesystem::path path)
    : path_(std::move(path)), pool_(std::make_shared<detail::SQLitePool>()) {}

SQLiteConnection SQLite::connect() const {
  SQLiteConnection conn = [&] {
    if (sqlite3* db = pool_->take()) return SQLiteConnection(db);
    return SQLiteConnection(path_);
  }();
  conn.home_ = pool_;
  return conn;
}

std::vector<SqlRow> SQLite::query(std::string_view sql, const Params& params) const {
  return connect().query(sql, params);
}

std::optional<SqlRow> SQLite::one(std::string_view sql, const Params& params) const {
  return connect().one(sql, params);
}

Value SQLite::scalar(std::string_view sql, const Params& params) const { return connect().scalar(sql, params); }

std::int64_t SQLite::execute(std::string_view sql, const Params& params) const {
  return connect().execute(sql, params);
}

void SQLite::backup(const std::filesystem::path& dest) const {
  SQLiteConnection src = connect();
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{out};
  if (rc != SQLITE_OK) fail(out, rc, "backup open " + dest.string());
  sqlite3_backup* b = sqlite3_backup_init(out, "main", src.raw(), "main");
  if (!b) fail(out, sqlite3_errcode(out), "backup init");
  do {
    rc = sqlite3_backup_step(b, 256);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) fail(out, rc, "backup");
}

void SQLite::close() const { pool_->close(); }

bool SQLite::table_exists(std::string_view name) const {
  return connect().scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).as_int() > 0;
}

}  // namespace qx::db
