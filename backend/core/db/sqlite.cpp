#include "core/db/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/time.h"
#include "core/db/file_key.h"

namespace qx::db {
namespace {

// A connection that found its file damaged must never write into it: closing
// the last connection would otherwise copy the write-ahead log into the
// damaged file, which the user is told is left as it was.
void keep_damaged_file(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

[[noreturn]] void throw_as_busy_or_not(SQLiteError e) {
  if (e.code() == SQLITE_BUSY) throw SQLiteBusy(std::move(e));
  throw std::move(e);
}

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  if (db) {
    keep_damaged_file(db);
    throw_as_busy_or_not(SQLiteError::last_of(db, what));
  }
  throw_as_busy_or_not(SQLiteError(rc, std::string(what) + ": " + sqlite3_errstr(rc)));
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

// Steps a prepared statement to its end; collects rows when `rows` is given.
void step_all(sqlite3* db, sqlite3_stmt* st, std::vector<SqlRow>* rows, std::size_t limit) {
  std::shared_ptr<std::vector<std::string>> names;
  const int ncols = sqlite3_column_count(st);
  while (true) {
    const int step = sqlite3_step(st);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) fail(db, step, "step");
    if (!rows) continue;
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < ncols; ++i) names->emplace_back(sqlite3_column_name(st, i));
    }
    std::vector<Value> values;
    values.reserve(ncols);
    for (int i = 0; i < ncols; ++i) values.push_back(column_value(st, i));
    rows->emplace_back(names, std::move(values));
    if (rows->size() >= limit) break;
  }
}

// The words of a statement's text from the start, in capitals, up to `n`
// (blanks between them skipped; a word ends at anything but a letter).
std::vector<std::string> leading_words(std::string_view sql, std::size_t n) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (words.size() < n) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string word;
    for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    }
    if (word.empty()) break;
    words.push_back(std::move(word));
  }
  return words;
}

bool starts_with_insert(std::string_view sql) { return leading_words(sql, 1) == std::vector<std::string>{"INSERT"}; }

// Whether running the statement takes the database's write lock: one that
// writes, or a BEGIN that takes the lock at once (SQLite counts every BEGIN
// as read-only, since a BEGIN itself changes nothing).
bool takes_write_lock(sqlite3_stmt* st) {
  if (!sqlite3_stmt_readonly(st)) return true;
  const auto words = leading_words(sqlite3_sql(st), 2);
  return words.size() == 2 && words[0] == "BEGIN" && (words[1] == "IMMEDIATE" || words[1] == "EXCLUSIVE");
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

// The write turn of this process's writers on one file. Whoever has it may
// take SQLite's write lock; the others wait for it here rather than in
// SQLite's busy handler. It also takes the closes of the process's
// connections on the file in turn (close()).
class WriteTurn {
 public:
  // The writer ahead may take this long with the turn before a waiter takes
  // it for stuck (a wait between threads that can never end) and gives up.
  static constexpr std::chrono::seconds STUCK_WRITER{30};

  // Waits for the turn and takes it for the calling thread. Throws
  // SQLiteBusy when this thread has it already (on another connection) or
  // when the writer ahead keeps it past STUCK_WRITER.
  void take() {
    std::unique_lock lock(mu_);
    if (taken_ && owner_ == std::this_thread::get_id()) {
      throw SQLiteBusy(SQLiteError(SQLITE_BUSY, "this thread already writes on another connection"));
    }
    std::uint64_t seen = handovers_;
    auto deadline = std::chrono::steady_clock::now() + STUCK_WRITER;
    while (taken_) {
      const auto waited = cv_.wait_until(lock, deadline);
      if (!taken_) break;
      if (handovers_ != seen) {  // writers move on: not stuck
        seen = handovers_;
        deadline = std::chrono::steady_clock::now() + STUCK_WRITER;
      } else if (waited == std::cv_status::timeout) {
        throw SQLiteBusy(SQLiteError(SQLITE_BUSY, "the writer ahead kept the user database's write turn too long"));
      }
    }
    taken_ = true;
    owner_ = std::this_thread::get_id();
  }

  void give_up() noexcept {
    {
      std::lock_guard lock(mu_);
      taken_ = false;
      ++handovers_;
    }
    cv_.notify_one();
  }

  // Closes a handle on the file, one close at a time. A close takes the
  // write-ahead log into the file and removes the -wal and -shm files only
  // when it finds no other connection open on the file; two closing at once
  // would each find the other still open and both leave the log, though
  // either was the last.
  void close(sqlite3* db) noexcept {
    if (!db) return;
    std::unique_lock lock(closing_, std::defer_lock);
    try {
      lock.lock();
    } catch (...) {  // closes at once instead
    }
    int kept = 0;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &kept) == SQLITE_OK && kept) damaged_ = true;
    sqlite3_close_v2(db);
  }

  // Whether a connection found the file damaged (keep_damaged_file): nothing
  // may then take the log into it.
  bool damaged() const { return damaged_; }

 private:
  std::mutex closing_;
  std::atomic<bool> damaged_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  std::thread::id owner_;
  std::uint64_t handovers_ = 0;
};

namespace {

// The one write turn per file, for as long as a connection or SQLite of it
// lives.
std::shared_ptr<WriteTurn> turn_of(const std::filesystem::path& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<WriteTurn>> turns;
  const std::string key = file_key(path);
  std::lock_guard lock(mu);
  if (auto turn = turns[key].lock()) return turn;
  std::erase_if(turns, [](const auto& entry) { return entry.second.expired(); });
  auto turn = std::make_shared<WriteTurn>();
  turns[key] = turn;
  return turn;
}

}  // namespace

// The idle connections of one SQLite (and its copies), newest last, and the
// count of those it handed out that are still in use.
struct SQLitePool {
  static constexpr std::size_t MAX_IDLE = 4;
  // How long close() waits for the connections in use. Each serves one
  // statement or one short transaction: longer means a holder that is stuck,
  // and a stop must not wait for it (the window ends a backend that has not
  // exited soon after it asked it to stop).
  static constexpr std::chrono::milliseconds CLOSE_WAIT{250};
  // How long close_for_good() waits for them: what is still in use then is
  // the process's last work on the file (a job recording how it ended, a
  // write waiting for a lock another program holds, on a loaded machine),
  // and the process ends under any connection still open. A holder waits at
  // most the busy time-out for a lock; one kept past it is stuck.
  static constexpr std::chrono::milliseconds FINAL_WAIT{kBusyTimeout + std::chrono::seconds(1)};
  // How long the last close tries again while another program has the file
  // open for a moment (its connection keeps the log beside the file).
  static constexpr std::chrono::milliseconds OTHER_PROGRAM_WAIT{1000};

  SQLitePool(std::filesystem::path path, std::chrono::milliseconds busy_timeout, std::shared_ptr<WriteTurn> turn)
      : path(std::move(path)), busy_timeout(busy_timeout), turn(std::move(turn)) {}

  const std::filesystem::path path;
  const std::chrono::milliseconds busy_timeout;
  const std::shared_ptr<WriteTurn> turn;
  std::mutex mu;
  std::vector<sqlite3*> idle;
  std::size_t in_use = 0;
  std::condition_variable none_in_use;
  bool closed = false;  // set by close(): nothing is kept from then on
  bool sealed = false;  // set by close_for_good(): nothing is lent from then on

  // change_stamp()'s connection, what data_version last said on it and the
  // stamp given for that (under watch_mu).
  std::mutex watch_mu;
  std::optional<SQLiteConnection> watcher;
  std::int64_t watched_version = 0;
  std::uint64_t stamp = 0;

  // No copy is left to take a connection: the ones in use close when done.
  ~SQLitePool() { close_idle(); }

  void close_idle() {
    std::vector<sqlite3*> handles;
    {
      std::lock_guard lock(mu);
      closed = true;
      handles.swap(idle);
    }
    for (sqlite3* db : handles) turn->close(db);
    std::lock_guard watch_lock(watch_mu);
    watcher.reset();
  }

  // Closes the idle connections, then waits (at most CLOSE_WAIT, or
  // FINAL_WAIT for good) until no connection is in use, ones taken since
  // included: each closes when given back, so the last of them has
  // checkpointed the log when this returns. For good, the process's last
  // close follows (close_last).
  void close(bool for_good) {
    if (for_good) {
      std::lock_guard lock(mu);
      sealed = true;
    }
    close_idle();
    bool idle_all;
    {
      std::unique_lock lock(mu);
      idle_all = none_in_use.wait_for(lock, for_good ? FINAL_WAIT : CLOSE_WAIT, [&] { return in_use == 0; });
    }
    if (for_good) close_last(idle_all);
  }

  // Opens one connection more and closes it: with nothing else of the process
  // open on the file, that close is the last one, which takes the log into
  // the file and removes the -wal and -shm files, whichever connection of
  // the process closed before it and however closes of other programs' went.
  // While another program has the file open (its connection keeps the log
  // beside it), tries again for a moment. With a connection still in use
  // (`idle_all` false: a holder past the wait, about to end with the
  // process), it first takes what the log holds into the file, so that the
  // file alone has every commit though the log stays beside it. Never on a
  // file found damaged, nor where there is no file (opening would make one).
  void close_last(bool idle_all) noexcept {
    if (turn->damaged()) return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    const std::filesystem::path log = path.string() + "-wal";
    const auto deadline = std::chrono::steady_clock::now() + OTHER_PROGRAM_WAIT;
    while (true) {
      try {
        SQLiteConnection last(path, busy_timeout);
        if (!idle_all) {
          sqlite3_busy_timeout(last.raw(), 100);
          sqlite3_exec(last.raw(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
          return;
        }
      } catch (const std::exception&) {
        return;
      }
      if (!std::filesystem::exists(log, ec) || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Counts a connection about to be handed out, before it is taken or opened,
  // so that close_for_good() waits for it or refuses it, never neither.
  void lend() {
    std::lock_guard lock(mu);
    if (sealed) throw SQLiteError(SQLITE_MISUSE, "the database is closed: the process is ending");
    ++in_use;
  }

  // A connection handed out was closed by its holder.
  void closed_one() noexcept {
    try {
      std::lock_guard lock(mu);
      --in_use;
    } catch (...) {  // the lock failed: close() waits out its bound instead
      return;
    }
    none_in_use.notify_all();
  }

  std::optional<std::uint64_t> change_stamp(const std::filesystem::path& path) noexcept {
    // Stamps are unique in the process, so that two SQLites of one file, or
    // a watcher opened afresh, never repeat one another's stamp.
    static std::atomic<std::uint64_t> last_stamp{0};
    std::lock_guard watch_lock(watch_mu);
    {
      std::lock_guard lock(mu);
      if (closed) return std::nullopt;
    }
    try {
      if (watcher && file_moved(watcher->raw())) watcher.reset();
      const bool fresh = !watcher;
      if (fresh) {
        // Opening would create the file anew where it was removed.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        watcher.emplace(path, busy_timeout);
      }
      // Moves with every commit of any other connection, and this one never
      // writes.
      const std::int64_t version = watcher->scalar("PRAGMA data_version").as_int();
      if (fresh || version != watched_version) {
        watched_version = version;
        stamp = ++last_stamp;
      }
      return stamp;
    } catch (const std::exception&) {
      watcher.reset();
      return std::nullopt;
    }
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
      turn->close(db);
    }
  }

  // Keeps the handle when there is room; false: the caller closes it and
  // then calls closed_one().
  bool give_back(sqlite3* db) {
    std::lock_guard lock(mu);
    if (closed || idle.size() >= MAX_IDLE) return false;
    idle.push_back(db);
    --in_use;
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

SQLiteConnection::SQLiteConnection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    : turn_(detail::turn_of(path)) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string what = "cannot open " + path.string();
    SQLiteError failure = db_ ? SQLiteError::last_of(db_, what) : SQLiteError(rc, what + ": " + sqlite3_errstr(rc));
    turn_->close(db_);
    db_ = nullptr;
    throw failure;
  }
  const std::string ms = std::to_string(busy_timeout.count());
  // The set-up below can meet, for a moment, another connection of this
  // process opening or closing (a close tests the file's lock to learn whether
  // it is the last one): no writer's wait, so it gets a second at least
  // however short the writers' time-out is; its last pragma sets theirs.
  sqlite3_busy_timeout(db_, static_cast<int>(std::max<std::int64_t>(busy_timeout.count(), 1000)));
  // With the write-ahead log, NORMAL syncs only at checkpoints: a power cut
  // may lose the last commits but never damages the file, and many small
  // commits (one per scored news cluster) do not each wait for the disk.
  // Setting up a connection takes no write turn: a thread may open one while
  // it writes on another.
  const std::string setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=" + ms + ";";
  if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    keep_damaged_file(db_);
    SQLiteError failure = SQLiteError::last_of(db_);
    turn_->close(db_);
    db_ = nullptr;
    throw_as_busy_or_not(std::move(failure));
  }
}

SQLiteConnection::SQLiteConnection(sqlite3* db, std::shared_ptr<detail::WriteTurn> turn) noexcept
    : db_(db), turn_(std::move(turn)) {}

SQLiteConnection::~SQLiteConnection() { release(); }

void SQLiteConnection::leave_turn_when_done() noexcept {
  if (in_turn_ && (!db_ || sqlite3_get_autocommit(db_) != 0)) {
    in_turn_ = false;
    turn_->give_up();
  }
}

void SQLiteConnection::release() noexcept {
  sqlite3* db = std::exchange(db_, nullptr);
  if (!db) return;
  // Only a handle in autocommit mode with no statement left running goes back;
  // closing any other discards its open transaction (SQLite rolls it back).
  const bool clean = !failed_ && sqlite3_get_autocommit(db) != 0 && sqlite3_next_stmt(db, nullptr) == nullptr;
  const auto pool = home_.lock();
  if (clean && pool) {
    try {
      if (pool->give_back(db)) return;
    } catch (...) {  // the lock failed: close instead
    }
  }
  // Closing rolls back what the handle still had open; only then may the
  // next writer of this process go ahead.
  turn_->close(db);
  leave_turn_when_done();
  // Only once closed: a close() waiting for it returns when the log is in.
  if (pool) pool->closed_one();
}

SQLiteConnection::SQLiteConnection(SQLiteConnection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      home_(std::move(o.home_)),
      turn_(std::move(o.turn_)),
      in_turn_(std::exchange(o.in_turn_, false)),
      failed_(o.failed_) {}

SQLiteConnection& SQLiteConnection::operator=(SQLiteConnection&& o) noexcept {
  std::swap(db_, o.db_);
  std::swap(home_, o.home_);
  std::swap(turn_, o.turn_);
  std::swap(in_turn_, o.in_turn_);
  std::swap(failed_, o.failed_);
  return *this;
}

std::string_view SQLiteConnection::run(std::string_view sql, const Params& params, std::vector<SqlRow>* rows,
                                       std::size_t limit) {
  // Declared before the statement, so that the turn is given up only after
  // the statement is finalised and SQLite's lock with it.
  struct TurnEnd {
    SQLiteConnection& conn;
    ~TurnEnd() { conn.leave_turn_when_done(); }
  } turn_end{*this};
  Stmt st;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.s, &tail);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare");
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (!st.s) return rest;  // blanks or comments only
  bind(db_, st.s, params);
  if (!in_turn_ && takes_write_lock(st.s)) {
    turn_->take();
    in_turn_ = true;
  }
  step_all(db_, st.s, rows, limit);
  return rest;
}

std::vector<SqlRow> SQLiteConnection::query(std::string_view sql, const Params& params) {
  return marking_failure(failed_, [&] {
    std::vector<SqlRow> rows;
    run(sql, params, &rows, static_cast<std::size_t>(-1));
    return rows;
  });
}

std::optional<SqlRow> SQLiteConnection::one(std::string_view sql, const Params& params) {
  return marking_failure(failed_, [&]() -> std::optional<SqlRow> {
    std::vector<SqlRow> rows;
    run(sql, params, &rows, 1);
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
    run(sql, params, nullptr, 0);
    if (starts_with_insert(sql)) return sqlite3_last_insert_rowid(db_);
    return sqlite3_changes64(db_);
  });
}

void SQLiteConnection::exec_script(std::string_view sql) {
  marking_failure(failed_, [&] {
    // One statement at a time, so that each is looked at for the write turn.
    for (std::string_view rest = sql; !rest.empty();) rest = run(rest, {}, nullptr, 0);
  });
}

bool SQLiteConnection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

SQLite::SQLite(std::filesystem::path path, std::chrono::milliseconds busy_timeout)
    : path_(std::move(path)),
      pool_(std::make_shared<detail::SQLitePool>(path_, busy_timeout, detail::turn_of(path_))) {}

SQLiteConnection SQLite::connect() const {
  pool_->lend();
  SQLiteConnection conn = [&] {
    try {
      if (sqlite3* db = pool_->take()) return SQLiteConnection(db, pool_->turn);
      return SQLiteConnection(path_, pool_->busy_timeout);
    } catch (...) {
      pool_->closed_one();
      throw;
    }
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

void SQLite::close() const { pool_->close(false); }

void SQLite::close_for_good() const { pool_->close(true); }

std::optional<std::uint64_t> SQLite::change_stamp() const { return pool_->change_stamp(path_); }

bool SQLite::table_exists(std::string_view name) const {
  return connect().scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).as_int() > 0;
}

}  // namespace qx::db
