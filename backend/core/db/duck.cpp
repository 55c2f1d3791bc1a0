#include "core/db/duck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/numbers.h"
#include "core/db/damage_mark.h"
#include "core/db/duck_convert.h"
#include "core/db/file_key.h"

namespace qx::db {

// ---------------------------------------------------------------------------
// Shared state of one open database: its instance, every thread's cursor and
// the count of operations in flight (close waits for them to drain, so no
// cursor is freed while a statement still uses it).
struct DuckState {
  std::string path;
  std::mutex mu;
  std::atomic<bool> closed{false};
  // A fatal failure was met: the instance is to be replaced by a fresh one.
  std::atomic<bool> broken{false};
  // Closed to be replaced by a fresh instance (set before `closed`).
  std::atomic<bool> replaced{false};
  // DuckDB found the file damaged: nothing may be written to it any more.
  std::atomic<bool> damaged{false};
  // The failure that broke the instance (under mu).
  std::string cause;
  // DuckDB's words for the damage (under mu).
  std::string damage;
  std::atomic<int> active{0};
  // Transactions begun on a cursor and not yet ended (write()'s included).
  std::atomic<int> open_tx{0};
  duckdb_database db = nullptr;
  // A descriptor of the file, to read it for a damage mark while the instance
  // has it open: closing a descriptor of its own would drop DuckDB's lock on
  // the file. Closed only after the instance.
  int reader = -1;
  std::unordered_map<std::thread::id, std::unique_ptr<DuckCursor>> cursors;

  ~DuckState() {
    if (reader >= 0 && !db) ::close(reader);
  }

  // Closes the instance once no operation uses it any more, interrupting the
  // running statements. Cursors are freed when `free_cursors`, else only
  // disconnected: a caller may still hold one, which then refuses every use.
  void shut(bool free_cursors) noexcept;

  // Called when a thread that used this database ends.
  void drop_cursor(std::thread::id tid) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed.load()) return;
    cursors.erase(tid);
  }
};

namespace {

using Active = DuckActive;

const log::Logger duck_log("quibex.db.duck");

// The instances the calling thread has operations in flight on, innermost last.
thread_local std::vector<const DuckState*> t_held;

bool held_by_this_thread(const DuckState* s) {
  return std::find(t_held.begin(), t_held.end(), s) != t_held.end();
}

void mark_broken(DuckState& s, std::string_view why) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.broken.load()) return;
    s.cause = why;
    s.broken.store(true);
  }
  duck_log.error("the market database failed fatally and will be reopened: {}", why);
}

// The refusal of an operation on a broken instance: it names the failure that
// broke it, which is what the user needs to hear (a full disk), not a stop.
[[noreturn]] void throw_broken(DuckState& s, std::string_view what) {
  std::string cause;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    cause = s.cause;
  }
  throw DuckBroken(std::string(what) + " after a failure: " + cause);
}

// The refusal of an operation asked of a closed instance.
[[noreturn]] void throw_closed(DuckState& s) {
  if (s.replaced.load()) throw_broken(s, "the market database was reopened");
  throw DuckInterrupted("the market database is closed");
}

// DuckDB's words for damage to the database's own files (`path` and its
// write-ahead log): not a database file at all, a block whose checksum does
// not match ("Corrupt database file: computed checksum ... does not match
// stored checksum ... in block at location ..."), stored structures that do
// not agree, a damaged log, or a read cut short by the end of one of them
// ("Could not read enough bytes from file "<path>" ..."). A damaged file that
// a statement reads besides (a Parquet file of a backtest) fails in its own
// words, some of them alike ("metadata is corrupt", a read cut short naming
// that file): it is no damage of the database and marks nothing.
bool is_damage(std::string_view message, std::string_view path) {
  for (std::string_view words :
       {"not a valid DuckDB database file", "orrupt database file", "Database file appears to be corrupted",
        "Corrupted database", "Corrupt WAL", "Row group column count is unaligned with table column count",
        "Table statistics column count is not aligned with table column count", "In DeserializeDeletes"}) {
    if (message.find(words) != std::string_view::npos) return true;
  }
  const std::string cut_short = "Could not read enough bytes from file \"" + std::string(path);
  for (const std::string& file : {cut_short + "\"", cut_short + ".wal\""}) {
    if (message.find(file) != std::string_view::npos) return true;
  }
  return false;
}

// From now on the file is only read (writes are refused): a checkpoint, at
// close or when the log has grown, would write the log's pages into the
// damaged file, which the user is told is left as it is. The mark beside the
// file keeps later runs from opening it at all.
void mark_damaged(DuckState& s, std::string_view why) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.damaged.load()) return;
    s.damage = why;
    s.damaged.store(true);
  }
  duck_log.error("the market database {} is damaged, nothing more is written to it: {}", s.path, why);
  if (s.reader >= 0) {
    mark_file_damaged(s.path, why, s.reader);
  } else {
    duck_log.error("the market database {} is marked damaged only when it closes", s.path);
  }
  duckdb_connection conn = nullptr;
  if (duckdb_connect(s.db, &conn) == DuckDBError) return;
  duckdb_result res;
  if (duckdb_query(conn, "PRAGMA disable_checkpoint_on_shutdown; SET GLOBAL checkpoint_threshold = '1000TB'", &res) ==
      DuckDBError) {
    duck_log.error("the market database may still be checkpointed at close: {}", duckdb_result_error(&res));
  }
  duckdb_destroy_result(&res);
  duckdb_disconnect(&conn);
}

[[noreturn]] void throw_damaged(DuckState& s, const std::string& why) {
  mark_damaged(s, why);
  throw DuckDamaged(why, damage_words(s.path));
}

// Runs one cursor operation. A fatal failure marks the instance broken on its
// way to the caller, damage marks it read-only, and an interruption by the
// instance's replacement names the failure that caused it.
template <class F>
decltype(auto) watching(DuckState* s, F&& f) {
  try {
    return f();
  } catch (const DuckInterrupted&) {
    if (s->replaced.load()) throw_broken(*s, "the market database was reopened");
    throw;
  } catch (const DuckError& e) {
    if (is_damage(e.what(), s->path)) throw_damaged(*s, e.what());
    if (dynamic_cast<const DuckFatalError*>(&e)) {
      // Once invalidated, DuckDB need not say why: the first failure does.
      if (s->broken.load()) throw_broken(*s, e.what());
      mark_broken(*s, e.what());
    }
    throw;
  }
}

// Per-thread list of the cursors this thread holds; when the thread ends its
// cursors are closed (a pool of short-lived threads would otherwise leave one
// open connection per thread ever seen).
struct ThreadCursors {
  struct Entry {
    std::weak_ptr<DuckState> state;
    DuckState* raw;
    DuckCursor* cursor;
  };
  std::vector<Entry> items;
  ~ThreadCursors() {
    const auto tid = std::this_thread::get_id();
    for (auto& e : items) {
      if (auto s = e.state.lock()) s->drop_cursor(tid);
    }
  }
};
thread_local ThreadCursors t_cursors;

// Files open in this process: a second open of the same file would give a
// second, independent instance (DuckDB's file lock is per process).
std::mutex g_open_mu;
std::set<std::string> g_open_files;

bool is_ident(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// RAII holders for C API objects.
struct Result {
  duckdb_result r{};
  bool live = false;
  ~Result() {
    if (live) duckdb_destroy_result(&r);
  }
};
struct Prepared {
  duckdb_prepared_statement p = nullptr;
  ~Prepared() { duckdb_destroy_prepare(&p); }
};
struct Appender {
  duckdb_appender a = nullptr;
  ~Appender() {
    if (a) duckdb_appender_destroy(&a);
  }
};
struct LogicalType {
  duckdb_logical_type t = nullptr;
  ~LogicalType() {
    if (t) duckdb_destroy_logical_type(&t);
  }
};
struct DuckValueHolder {
  duckdb_value v = nullptr;
  ~DuckValueHolder() {
    if (v) duckdb_destroy_value(&v);
  }
};

duckdb_value to_duck_value(const Value& v);

duckdb_type list_element_type(const std::vector<Value>& items) {
  for (const auto& it : items) {
    const auto& s = it.storage();
    if (std::holds_alternative<bool>(s)) return DUCKDB_TYPE_BOOLEAN;
    if (std::holds_alternative<std::int64_t>(s)) return DUCKDB_TYPE_BIGINT;
    if (std::holds_alternative<double>(s)) return DUCKDB_TYPE_DOUBLE;
    if (std::holds_alternative<std::string>(s)) return DUCKDB_TYPE_VARCHAR;
    if (std::holds_alternative<DateDays>(s)) return DUCKDB_TYPE_DATE;
    if (std::holds_alternative<InstantUs>(s)) return DUCKDB_TYPE_TIMESTAMP;
    if (it.is_list()) throw std::invalid_argument("nested list parameters are not supported");
  }
  return DUCKDB_TYPE_VARCHAR;
}

duckdb_value to_duck_value(const Value& v) {
  const auto& s = v.storage();
  if (v.is_null()) return duckdb_create_null_value();
  if (auto* b = std::get_if<bool>(&s)) return duckdb_create_bool(*b);
  if (auto* i = std::get_if<std::int64_t>(&s)) return duckdb_create_int64(*i);
  if (auto* d = std::get_if<double>(&s)) return duckdb_create_double(*d);
  if (auto* t = std::get_if<std::string>(&s)) return duckdb_create_varchar_length(t->data(), t->size());
  if (auto* d = std::get_if<DateDays>(&s)) return duckdb_create_date(duckdb_date{d->days});
  if (auto* t = std::get_if<InstantUs>(&s)) return duckdb_create_timestamp(duckdb_timestamp{t->us});
  const auto& items = v.as_list();
  LogicalType child;
  child.t = duckdb_create_logical_type(list_element_type(items));
  std::vector<duckdb_value> vals;
  vals.reserve(items.size());
  try {
    for (const auto& it : items) {
      if (it.is_list()) throw std::invalid_argument("nested list parameters are not supported");
      vals.push_back(to_duck_value(it));
    }
  } catch (...) {
    for (auto& x : vals) duckdb_destroy_value(&x);
    throw;
  }
  // An empty list still needs a non-null array pointer.
  duckdb_value none = nullptr;
  duckdb_value list = duckdb_create_list_value(child.t, vals.empty() ? &none : vals.data(), vals.size());
  for (auto& x : vals) duckdb_destroy_value(&x);
  if (!list) throw std::invalid_argument("list parameter mixes value kinds: " + v.debug_string());
  return list;
}

void bind_params(duckdb_prepared_statement p, const Params& params) {
  const idx_t n = duckdb_nparams(p);
  if (n != params.size()) {
    throw DuckError("statement takes " + std::to_string(n) + " parameters, " + std::to_string(params.size()) +
                    " given");
  }
  for (idx_t i = 0; i < n; ++i) {
    const Value& v = params[i];
    const auto& s = v.storage();
    const idx_t idx = i + 1;
    duckdb_state st;
    if (v.is_null()) {
      st = duckdb_bind_null(p, idx);
    } else if (auto* b = std::get_if<bool>(&s)) {
      st = duckdb_bind_boolean(p, idx, *b);
    } else if (auto* iv = std::get_if<std::int64_t>(&s)) {
      st = duckdb_bind_int64(p, idx, *iv);
    } else if (auto* d = std::get_if<double>(&s)) {
      // NaN is the table type's missing number; as a parameter it means NULL too.
      st = std::isnan(*d) ? duckdb_bind_null(p, idx) : duckdb_bind_double(p, idx, *d);
    } else if (auto* t = std::get_if<std::string>(&s)) {
      st = duckdb_bind_varchar_length(p, idx, t->data(), t->size());
    } else if (auto* dd = std::get_if<DateDays>(&s)) {
      st = duckdb_bind_date(p, idx, duckdb_date{dd->days});
    } else if (auto* ts = std::get_if<InstantUs>(&s)) {
      st = duckdb_bind_timestamp(p, idx, duckdb_timestamp{ts->us});
    } else {
      DuckValueHolder h;
      h.v = to_duck_value(v);
      st = duckdb_bind_value(p, idx, h.v);
    }
    if (st == DuckDBError) throw DuckError("cannot bind parameter " + std::to_string(idx) + ": " + v.debug_string());
  }
}

// Runs one statement into `res`; throws DuckError with DuckDB's message.
// A streamed result hands its chunks over as they are produced instead of
// first collecting them all.
void run(duckdb_connection conn, std::string_view sql, const Params& params, Result& res, bool streaming = false) {
  Prepared p;
  const std::string text(sql);
  if (duckdb_prepare(conn, text.c_str(), &p.p) == DuckDBError) {
    const char* e = duckdb_prepare_error(p.p);
    throw_duck_error(e ? e : "prepare failed", DUCKDB_ERROR_INVALID);
  }
  bind_params(p.p, params);
  const duckdb_state st =
      streaming ? duckdb_execute_prepared_streaming(p.p, &res.r) : duckdb_execute_prepared(p.p, &res.r);
  res.live = true;
  if (st == DuckDBError) throw_result_error(res.r, "statement failed");
}

Value cell_value(const Column& c, std::size_t row) {
  if (c.is_null(row)) return {};
  switch (c.type) {
    case ColType::F64: return c.f64[row];
    case ColType::I64: return c.i64[row];
    case ColType::Bool: return c.i64[row] != 0;
    case ColType::Date: return DateDays{static_cast<std::int32_t>(c.i64[row])};
    case ColType::Instant: return InstantUs{c.i64[row]};
    case ColType::Text:
    case ColType::Json: return c.str[row];
  }
  return {};
}

std::vector<const Column*> pick_columns(const Table& frame, const std::vector<std::string>& columns) {
  std::vector<const Column*> out;
  if (columns.empty()) {
    for (const auto& c : frame.columns()) out.push_back(&c);
    return out;
  }
  for (const auto& name : columns) {
    const Column* c = frame.find(name);
    if (!c) throw std::invalid_argument("frame has no column " + name);
    out.push_back(c);
  }
  return out;
}

// Splits "schema.table" (or "table") into its parts, checking each.
std::pair<std::string, std::string> split_name(std::string_view name) {
  const auto dot = name.find('.');
  std::string schema = dot == std::string_view::npos ? std::string() : std::string(name.substr(0, dot));
  std::string table(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if ((!schema.empty() && !is_ident(schema)) || !is_ident(table)) {
    throw std::invalid_argument("not a table name: " + std::string(name));
  }
  return {schema, table};
}

void append_frame(duckdb_connection conn, const char* catalog, const std::string& schema, const std::string& table,
                  const std::vector<const Column*>& cols, bool add_columns) {
  Appender app;
  if (duckdb_appender_create_ext(conn, catalog, schema.empty() ? nullptr : schema.c_str(), table.c_str(), &app.a) ==
      DuckDBError) {
    const char* e = app.a ? duckdb_appender_error(app.a) : nullptr;
    throw DuckError(e ? e : "cannot open appender on " + table);
  }
  if (add_columns) {
    for (const Column* c : cols) {
      if (duckdb_appender_add_column(app.a, c->name.c_str()) == DuckDBError) {
        const char* e = duckdb_appender_error(app.a);
        throw DuckError(e ? e : "no column " + c->name + " in " + table);
      }
    }
  }
  append_columns(app.a, cols);
  if (duckdb_appender_close(app.a) == DuckDBError) throw_appender_error(app.a, "append to " + table + " failed");
}

}  // namespace

std::string damage_words(const std::filesystem::path& file) {
  return damaged_database_words("行情数据库", file, "请把它移到别处后重启数据服务，行情数据会重新下载");
}

std::string quote_ident(std::string_view name) {
  auto [schema, table] = split_name(name);
  if (schema.empty()) return "\"" + table + "\"";
  return "\"" + schema + "\".\"" + table + "\"";
}

std::string quote_path(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

DuckActive::DuckActive(DuckState* state) : state_(state) {
  state_->active.fetch_add(1);
  if (state_->closed.load()) {
    state_->active.fetch_sub(1);
    throw_closed(*state_);
  }
  t_held.push_back(state_);
}
DuckActive::~DuckActive() {
  const auto it = std::find(t_held.rbegin(), t_held.rend(), state_);
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
  state_->active.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// DuckChunk

DuckChunk::DuckChunk(duckdb_data_chunk chunk, const std::vector<duckdb_type>& types)
    : chunk_(chunk), types_(types), rows_(duckdb_data_chunk_get_size(chunk)) {}

const void* DuckChunk::column(std::size_t col, duckdb_type want, const char* name) const {
  if (col >= types_.size() || types_[col] != want) {
    throw DuckError("result column " + std::to_string(col) + " is not " + name);
  }
  return duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk_, col));
}

namespace {
// Throws when any of the first n cells of the vector is NULL.
void require_values(duckdb_data_chunk chunk, std::size_t col, std::size_t n) {
  const std::uint64_t* validity = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(chunk, col));
  if (!validity) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (!((validity[i >> 6] >> (i & 63)) & 1)) throw DuckError("result column " + std::to_string(col) + " holds a NULL");
  }
}
}  // namespace

std::span<const std::int64_t> DuckChunk::bigints(std::size_t col) const {
  const auto* p = static_cast<const std::int64_t*>(column(col, DUCKDB_TYPE_BIGINT, "BIGINT"));
  require_values(chunk_, col, rows_);
  return {p, rows_};
}

std::span<const std::int32_t> DuckChunk::dates(std::size_t col) const {
  const auto* p = static_cast<const std::int32_t*>(column(col, DUCKDB_TYPE_DATE, "DATE"));
  require_values(chunk_, col, rows_);
  return {p, rows_};
}

void DuckChunk::append_doubles(std::size_t col, std::size_t from, std::size_t to, std::vector<double>& out) const {
  const auto* p = static_cast<const double*>(column(col, DUCKDB_TYPE_DOUBLE, "DOUBLE"));
  to = std::min(to, rows_);
  if (from >= to) return;
  const std::size_t at = out.size();
  out.insert(out.end(), p + from, p + to);
  const std::uint64_t* validity = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(chunk_, col));
  if (!validity) return;
  for (std::size_t i = from; i < to; ++i) {
    if (!((validity[i >> 6] >> (i & 63)) & 1)) out[at + (i - from)] = std::numeric_limits<double>::quiet_NaN();
  }
}

// ---------------------------------------------------------------------------
// DuckCursor

DuckCursor::~DuckCursor() { duckdb_disconnect(&conn_); }

Table DuckCursor::df(std::string_view sql, const Params& params) {
  Active a(state_);
  return watching(state_, [&] {
    Result res;
    run(conn_, sql, params, res, true);
    return result_to_table(res.r);
  });
}

std::vector<Row> DuckCursor::rows(std::string_view sql, const Params& params) {
  const Table t = df(sql, params);
  std::vector<Row> out(t.rows());
  for (std::size_t r = 0; r < t.rows(); ++r) {
    out[r].reserve(t.num_cols());
    for (const auto& c : t.columns()) out[r].push_back(cell_value(c, r));
  }
  return out;
}

std::optional<Row> DuckCursor::one(std::string_view sql, const Params& params) {
  auto all = rows(sql, params);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

Value DuckCursor::scalar(std::string_view sql, const Params& params) {
  const Table t = df(sql, params);
  if (t.rows() == 0 || t.num_cols() == 0) return {};
  return cell_value(t.columns().front(), 0);
}

void DuckCursor::scan(std::string_view sql, const Params& params, const std::function<void(const DuckChunk&)>& visit) {
  Active a(state_);
  watching(state_, [&] { scan_rows(sql, params, visit); });
}

void DuckCursor::scan_rows(std::string_view sql, const Params& params,
                           const std::function<void(const DuckChunk&)>& visit) {
  Result res;
  run(conn_, sql, params, res, true);
  std::vector<duckdb_type> types(duckdb_column_count(&res.r));
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = duckdb_column_type(&res.r, i);
  for (;;) {
    duckdb_data_chunk raw = duckdb_fetch_chunk(res.r);
    if (!raw) break;
    struct Owned {
      duckdb_data_chunk c;
      ~Owned() { duckdb_destroy_data_chunk(&c); }
    } owned{raw};
    if (duckdb_data_chunk_get_size(raw) == 0) continue;
    visit(DuckChunk(raw, types));
  }
  // A failure met while streaming ends the chunks early; it is not an end.
  const char* err = duckdb_result_error(&res.r);
  if (err && *err) throw_result_error(res.r, err);
}

void DuckCursor::execute(std::string_view sql, const Params& params) {
  Active a(state_);
  watching(state_, [&] {
    Result res;
    run(conn_, sql, params, res);
  });
}

void DuckCursor::execute_script(std::string_view sql) {
  Active a(state_);
  watching(state_, [&] {
    Result res;
    const std::string text(sql);
    const duckdb_state st = duckdb_query(conn_, text.c_str(), &res.r);
    res.live = true;
    if (st == DuckDBError) throw_result_error(res.r, "script failed");
  });
}

void DuckCursor::append(std::string_view table, const Table& frame, const std::vector<std::string>& columns) {
  Active a(state_);
  auto [schema, name] = split_name(table);
  const auto cols = pick_columns(frame, columns);
  for (const Column* c : cols) {
    if (!is_ident(c->name)) throw std::invalid_argument("not a column name: " + c->name);
  }
  watching(state_, [&] { append_frame(conn_, nullptr, schema, name, cols, true); });
}

void DuckCursor::register_table(std::string_view name, const Table& frame, const std::vector<std::string>& columns) {
  Active a(state_);
  if (!is_ident(name)) throw std::invalid_argument("not a table name: " + std::string(name));
  const auto cols = pick_columns(frame, columns);
  if (cols.empty()) throw std::invalid_argument("cannot register a frame without columns");
  std::string ddl = "CREATE OR REPLACE TEMP TABLE \"" + std::string(name) + "\" (";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (!is_ident(cols[i]->name)) throw std::invalid_argument("not a column name: " + cols[i]->name);
    if (i) ddl += ", ";
    ddl += "\"" + cols[i]->name + "\" " + sql_type_of(cols[i]->type);
  }
  ddl += ")";
  execute(ddl);
  watching(state_, [&] { append_frame(conn_, "temp", "main", std::string(name), cols, false); });
}

void DuckCursor::execute_with(std::string_view sql, std::string_view name, const Table& frame,
                              const std::vector<std::string>& columns) {
  Active a(state_);
  if (!is_ident(name)) throw std::invalid_argument("not a table name: " + std::string(name));
  const auto cols = pick_columns(frame, columns);
  if (cols.empty()) throw std::invalid_argument("cannot hand over a frame without columns");
  std::vector<LogicalType> owned(cols.size());
  std::vector<duckdb_logical_type> types;
  std::vector<const char*> names;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (!is_ident(cols[i]->name)) throw std::invalid_argument("not a column name: " + cols[i]->name);
    owned[i].t = duckdb_create_logical_type(duck_type_of(cols[i]->type));
    types.push_back(owned[i].t);
    names.push_back(cols[i]->name.c_str());
  }
  if (frame.rows() == 0) return;
  const std::string text(sql);
  const std::string alias(name);
  watching(state_, [&] {
    Appender app;
    if (duckdb_appender_create_query(conn_, text.c_str(), types.size(), types.data(), alias.c_str(), names.data(),
                                     &app.a) == DuckDBError) {
      const char* e = app.a ? duckdb_appender_error(app.a) : nullptr;
      throw_duck_error(e ? e : "cannot prepare " + text, DUCKDB_ERROR_INVALID);
    }
    append_columns(app.a, cols);
    if (duckdb_appender_close(app.a) == DuckDBError) throw_appender_error(app.a, "statement over " + alias + " failed");
  });
}

void DuckCursor::unregister_table(std::string_view name) noexcept {
  if (!is_ident(name)) return;
  try {
    execute("DROP TABLE IF EXISTS temp.main.\"" + std::string(name) + "\"");
  } catch (...) {
    // In an aborted transaction the drop fails; the rollback removes the table.
  }
}

void DuckCursor::begin() {
  execute("BEGIN TRANSACTION");
  if (!in_tx_) state_->open_tx.fetch_add(1);
  in_tx_ = true;
}
void DuckCursor::ended() noexcept {
  if (in_tx_) state_->open_tx.fetch_sub(1);
  in_tx_ = false;
}
void DuckCursor::commit() {
  try {
    execute("COMMIT");  // when it fails the caller's rollback ends the count
  } catch (const DuckConstraintError&) {
    throw;
  } catch (const DuckInterrupted&) {
    throw;  // the instance closes: nothing is wrong with it
  } catch (const DuckBroken&) {
    throw;  // broken already
  } catch (const DuckDamaged&) {
    throw;  // the file is at fault, not the instance: a reopen would not mend it
  } catch (const DuckError& e) {
    // A commit refused for a conflict with another transaction leaves the
    // instance sound; any other failure (the write-ahead log could not be
    // written) leaves DuckDB's state behind what it reported.
    const std::string_view text = e.what();
    if (text.find("onflict") == std::string_view::npos) mark_broken(*state_, text);
    throw;
  }
  ended();
}
void DuckCursor::rollback() noexcept {
  try {
    execute("ROLLBACK");
  } catch (...) {
    // Nothing to roll back (the failure may have ended the transaction already).
  }
  ended();
}

bool DuckDB::others_open() const {
  const auto s = current();
  return s->active.load() > 0 || s->open_tx.load() > 0;
}

// ---------------------------------------------------------------------------
// DuckDB

namespace {

// Opens `path` with the settings every instance runs with (nothing is ever
// downloaded); null with DuckDB's words in `failure` when it cannot.
duckdb_database open_instance(const std::string& path, std::string& failure) {
  duckdb_config cfg = nullptr;
  duckdb_create_config(&cfg);
  duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
  duckdb_set_config(cfg, "autoload_known_extensions", "false");
  duckdb_database db = nullptr;
  char* err = nullptr;
  const duckdb_state opened = duckdb_open_ext(path.c_str(), &db, cfg, &err);
  duckdb_destroy_config(&cfg);
  if (opened == DuckDBError) {
    failure = err ? err : "cannot open " + path;
    if (err) duckdb_free(err);
    return nullptr;
  }
  return db;
}

// A plain file (not a link) of no bytes.
bool is_empty_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Holds the lock DuckDB takes on a database file (a write lock on the whole
// of it) while an empty file is put aside, so that a start of another process
// that is creating the file this very moment keeps it: held() is then false,
// and the open that follows says who holds the file.
class EmptyFileLock {
 public:
  explicit EmptyFileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)) {
    if (fd_ < 0) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_SETLK, &fl) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~EmptyFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  EmptyFileLock(const EmptyFileLock&) = delete;
  EmptyFileLock& operator=(const EmptyFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Replays the log beside the empty file at `path` into a fresh database made
// beside it, and puts that in the file's place. False when the log cannot be
// replayed without the file it was written for (its rows belong to tables
// that lay in the file). Throws DuckError when no fresh database can be made
// (a full disk), leaving the empty file and its log as they were.
bool replay_log_into_fresh_file(const std::string& path) {
  const std::string wal = path + ".wal";
  const std::string fresh = path + ".fresh";
  auto clean = [&] {
    remove_quietly(fresh);
    remove_quietly(fresh + ".wal");
  };
  clean();
  std::string failure;
  duckdb_database db = open_instance(fresh, failure);  // DuckDB drops a log beside a file it creates
  if (!db) {
    clean();
    throw DuckError(failure);
  }
  duckdb_close(&db);
  try {
    std::filesystem::copy_file(wal, fresh + ".wal");
  } catch (const std::exception& e) {
    clean();
    throw DuckError(std::string("cannot copy the log beside the empty market database: ") + e.what());
  }
  db = open_instance(fresh, failure);
  if (!db) {
    clean();
    if (failure.find("No space left on device") != std::string::npos) throw DuckError(failure);
    // DuckDB's words for a failed replay run on with a stack trace.
    duck_log.warning("the log beside the empty market database {} cannot be replayed without the file it was written "
                     "for, and is dropped: {}",
                     path, failure.substr(0, failure.find('\n')));
    return false;
  }
  duckdb_close(&db);  // its checkpoint folds the log into the fresh file
  std::error_code ec;
  if (std::filesystem::file_size(fresh + ".wal", ec) > 0 && !ec) {
    clean();
    throw DuckError("the log beside the empty market database " + path + " could not be checkpointed");
  }
  // The log goes first: replayed again into a file that holds its rows
  // already, it would write them twice.
  std::filesystem::remove(wal);
  std::filesystem::rename(fresh, path);
  duck_log.warning("the log beside the empty market database {} was replayed into a fresh file", path);
  return true;
}

// A file of no bytes holds no database: DuckDB writes a new file's headers
// before anything else, so an empty file is one whose creation found no room
// (a full disk) or that was emptied outside. DuckDB takes it for no database
// file, and every start would fail on it; it is started as new instead, and a
// mark beside it (an earlier run took it for damaged) is removed. A log beside
// it holds only what was never checkpointed into any file: it is replayed into
// a fresh database, which keeps a first run's tables whole; a log of rows of
// tables that lay in the file cannot be, and is dropped, as DuckDB drops a
// log beside a missing file.
void start_empty_file_afresh(const std::string& path) {
  if (!is_empty_file(path)) return;
  const EmptyFileLock lock(path);
  if (!lock.held() || !is_empty_file(path)) return;
  duck_log.warning("the market database file {} is empty: it holds no database and is started as new", path);
  remove_quietly(damage_mark_path(path).string());
  const std::string wal = path + ".wal";
  std::error_code ec;
  const auto logged = std::filesystem::file_size(wal, ec);
  if (!ec && logged > 0 && replay_log_into_fresh_file(path)) return;
  remove_quietly(wal);
  remove_quietly(path);
}

// Removes the empty file a first open that found no room for the headers
// left behind (no other process creating it meanwhile).
void remove_empty_file_left(const std::string& path) {
  if (!is_empty_file(path)) return;
  const EmptyFileLock lock(path);
  if (lock.held() && is_empty_file(path)) remove_quietly(path);
}

// Opens the file as a new instance with the instance-wide settings applied.
// Throws DbLockedError when another process holds the file, DuckError else.
std::shared_ptr<DuckState> open_state(const std::string& path) {
  start_empty_file_afresh(path);
  // Opening replays the write-ahead log and later checkpoints it into the
  // file: a file found damaged before is not opened again until another
  // takes its place.
  if (file_marked_damaged(path)) {
    throw DuckDamaged("the file was found damaged before and has not been replaced since", damage_words(path));
  }
  std::error_code ec;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  auto st = std::make_shared<DuckState>();
  st->path = path;
  std::string msg;
  st->db = open_instance(path, msg);
  if (!st->db) {
    // DuckDB's own words for a file another process holds ("Could not set
    // lock on file ...: Conflicting lock is held in ..."); nothing else is a
    // lock, not even its words for a damaged "block".
    if (msg.find("Could not set lock on file") != std::string::npos) throw DbLockedError(msg);
    // Left behind, an empty file only makes the next start put it aside.
    if (!existed) remove_empty_file_left(path);
    if (is_damage(msg, path)) {
      mark_file_damaged(path, msg);
      throw DuckDamaged(msg, damage_words(path));
    }
    throw DuckError(msg);
  }
  st->reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  duckdb_connection conn = nullptr;
  std::string failure;
  if (duckdb_connect(st->db, &conn) == DuckDBError) {
    failure = "cannot connect to " + path;
  } else {
    // Stored instants are UTC; a local session zone would shift every cast
    // between TIMESTAMP and TIMESTAMPTZ.
    for (const char* sql : {"SET threads TO 4", "SET memory_limit = '2GB'", "SET GLOBAL TimeZone = 'UTC'"}) {
      Result res;
      res.live = true;
      if (duckdb_query(conn, sql, &res.r) == DuckDBError) {
        const char* e = duckdb_result_error(&res.r);
        failure = e ? e : sql;
        break;
      }
    }
    duckdb_disconnect(&conn);
  }
  if (!failure.empty()) {
    duckdb_close(&st->db);
    throw DuckError(failure);
  }
  return st;
}

}  // namespace

void DuckState::shut(bool free_cursors) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu);
    closed.store(true);
  }
  while (active.load() > 0) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [tid, cur] : cursors) {
        if (cur->conn_) duckdb_interrupt(cur->conn_);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(mu);
  if (free_cursors) {
    cursors.clear();
  } else {
    for (auto& [tid, cur] : cursors) duckdb_disconnect(&cur->conn_);
  }
  if (db) duckdb_close(&db);
  db = nullptr;
  if (reader >= 0) ::close(reader);
  reader = -1;
}

DuckDB::DuckDB(const std::filesystem::path& path) : path_(path.string()) {
  registry_key_ = file_key(path);
  {
    std::lock_guard<std::mutex> lock(g_open_mu);
    if (!g_open_files.insert(registry_key_).second) {
      throw std::logic_error("market database already open in this process: " + path_);
    }
  }
  try {
    state_ = open_state(path_);
  } catch (...) {
    std::lock_guard<std::mutex> lock(g_open_mu);
    g_open_files.erase(registry_key_);
    throw;
  }
}

DuckDB::~DuckDB() { close(); }

bool DuckDB::closed() const { return closed_.load(); }

bool DuckDB::damaged() const { return current()->damaged.load(); }

std::shared_ptr<DuckState> DuckDB::current() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return state_;
}

std::shared_ptr<DuckState> DuckDB::live() {
  std::shared_ptr<DuckState> s = current();
  if (!s->broken.load()) return s;
  // A file found damaged when it was opened again stays as it is: no more
  // attempts, each of which would read it again.
  if (s->damaged.load()) throw DuckDamaged("the market database file is damaged", damage_words(path_));
  // This thread's own operation on the broken instance would keep the reopen
  // waiting for ever: it fails instead, and the operation's end frees it.
  if (held_by_this_thread(s.get())) throw_broken(*s, "the market database is being reopened");
  reopen(s);
  return current();
}

void DuckDB::refuse_writes_if_damaged(const DuckState& s) const {
  if (s.damaged.load()) throw DuckDamaged("the market database file is damaged: no writes", damage_words(path_));
}

void DuckDB::reopen(const std::shared_ptr<DuckState>& broken) {
  std::lock_guard<std::mutex> lock(reopen_mu_);
  if (closed_.load()) throw DuckInterrupted("the market database is closed");
  if (current() != broken) return;  // another thread reopened it meanwhile
  broken->replaced.store(true);
  broken->shut(false);
  std::shared_ptr<DuckState> fresh;
  try {
    fresh = open_state(path_);
  } catch (const DuckDamaged& e) {
    duck_log.error("the market database {} cannot be reopened: {}", path_, e.what());
    broken->damaged.store(true);
    throw;
  } catch (const std::exception& e) {
    // Kept broken: the next operation tries again (the disk may have room by then).
    duck_log.error("the market database {} cannot be reopened yet: {}", path_, e.what());
    throw_broken(*broken, std::string("the market database cannot be reopened (") + e.what() + ")");
  }
  {
    std::lock_guard<std::mutex> state_lock(state_mu_);
    retired_.push_back(std::move(state_));
    state_ = std::move(fresh);
  }
  reopens_.fetch_add(1);
  duck_log.warning("the market database {} was reopened", path_);
}

DuckCursor& DuckDB::cursor() { return cursor_of(live()); }

DuckCursor& DuckDB::cursor_of(const std::shared_ptr<DuckState>& s) {
  auto& items = t_cursors.items;
  DuckState* raw = s.get();
  for (auto it = items.begin(); it != items.end();) {
    if (it->state.expired()) {
      it = items.erase(it);
      continue;
    }
    if (it->raw == raw) {
      if (raw->closed.load()) throw_closed(*raw);
      return *it->cursor;
    }
    ++it;
  }
  {
    std::lock_guard<std::mutex> lock(raw->mu);
    if (!raw->closed.load()) {
      duckdb_connection conn = nullptr;
      if (duckdb_connect(raw->db, &conn) == DuckDBError) throw DuckError("cannot connect to " + path_);
      auto cur = std::unique_ptr<DuckCursor>(new DuckCursor(raw, conn));
      DuckCursor* p = cur.get();
      raw->cursors[std::this_thread::get_id()] = std::move(cur);
      items.push_back({s, raw, p});
      return *p;
    }
  }
  throw_closed(*raw);
}

Table DuckDB::df(std::string_view sql, const Params& params) {
  const auto s = live();
  Active a(s.get());
  return cursor_of(s).df(sql, params);
}
std::vector<Row> DuckDB::rows(std::string_view sql, const Params& params) {
  const auto s = live();
  Active a(s.get());
  return cursor_of(s).rows(sql, params);
}
std::optional<Row> DuckDB::one(std::string_view sql, const Params& params) {
  const auto s = live();
  Active a(s.get());
  return cursor_of(s).one(sql, params);
}
Value DuckDB::scalar(std::string_view sql, const Params& params) {
  const auto s = live();
  Active a(s.get());
  return cursor_of(s).scalar(sql, params);
}
void DuckDB::scan(std::string_view sql, const Params& params, const std::function<void(const DuckChunk&)>& visit) {
  const auto s = live();
  Active a(s.get());
  cursor_of(s).scan(sql, params, visit);
}

void DuckDB::execute(std::string_view sql, const Params& params) {
  write([&](DuckCursor& c) { c.execute(sql, params); });
}

std::int64_t DuckDB::upsert_df(std::string_view table, const Table& frame, const std::vector<std::string>& columns,
                               const std::optional<ReplaceWhere>& replace_where) {
  const std::string target = quote_ident(table);
  const bool empty = frame.num_cols() == 0 || frame.rows() == 0;
  if (empty && !replace_where) return 0;
  std::vector<std::string> names = columns.empty() ? frame.column_names() : columns;
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_ident(names[i])) throw std::invalid_argument("not a column name: " + names[i]);
    if (!empty && !frame.has(names[i])) throw std::invalid_argument("frame has no column " + names[i]);
    if (i) list += ", ";
    list += "\"" + names[i] + "\"";
  }
  // No operation of its own is marked in flight around write(): write()
  // tells refusals of keys other readers still see by what else is open.
  return write([&](DuckCursor& c) -> std::int64_t {
    if (replace_where) c.execute("DELETE FROM " + target + " WHERE " + replace_where->condition, replace_where->params);
    if (empty) return 0;
    // Insert-or-replace needs a key; a table without one simply gets the rows.
    auto [schema, name] = split_name(table);
    const bool keyed =
        c.scalar("SELECT count(*) FROM duckdb_constraints() WHERE table_name = ? AND (? = '' OR schema_name = ?) "
                 "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')",
                 {name, schema, schema})
            .as_int() > 0;
    c.execute_with(std::string(keyed ? "INSERT OR REPLACE INTO " : "INSERT INTO ") + target + " (" + list +
                       ") SELECT " + list + " FROM df_in",
                   "df_in", frame, names);
    return static_cast<std::int64_t>(frame.rows());
  });
}

bool DuckDB::wait_for_stale_keys(const DuckConstraintError& e, int attempt) {
  // Readers finish within milliseconds to a few seconds; the waits grow from
  // 5 ms to 250 ms and stop after some 4.8 s in all.
  constexpr int kAttempts = 25;
  if (attempt >= kAttempts || std::string_view(e.what()).find("Duplicate key") == std::string_view::npos) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(250, 5 << std::min(attempt, 6))));
  return true;
}

bool DuckDB::table_exists(std::string_view name) {
  const auto s = live();
  Active a(s.get());
  // A catalog lookup in the default schema finds a present table in a few
  // microseconds; only a miss (a view, another schema or no such table) asks
  // information_schema, whose planning costs milliseconds. The catalog
  // matches names regardless of case and information_schema exactly, so a
  // name with capitals always takes the exact road.
  const std::string text(name);
  if (std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    duckdb_table_description found = nullptr;
    const bool in_main =
        duckdb_table_description_create(cursor_of(s).raw(), nullptr, text.c_str(), &found) == DuckDBSuccess;
    duckdb_table_description_destroy(&found);
    if (in_main) return true;
  }
  const Value v = scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = ?", {text});
  return v.as_int() > 0;
}

double DuckDB::size_mb() const {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return 0.0;
  double bytes = static_cast<double>(std::filesystem::file_size(path_, ec));
  if (ec) bytes = 0;
  const std::string wal = path_ + ".wal";
  if (std::filesystem::exists(wal, ec)) {
    const auto w = std::filesystem::file_size(wal, ec);
    if (!ec) bytes += static_cast<double>(w);
  }
  return round_half_even(bytes / 1024.0 / 1024.0, 1);
}

void DuckDB::close() noexcept {
  if (closed_.exchange(true)) return;
  // A reopen under way finishes first; none starts afterwards.
  std::lock_guard<std::mutex> lock(reopen_mu_);
  const std::shared_ptr<DuckState> s = current();
  s->shut(true);
  // The mark names the file as the close left it (a checkpoint that ran as
  // the damage showed may have written to it last).
  if (s->damaged.load()) {
    std::string why;
    {
      std::lock_guard<std::mutex> state_lock(s->mu);
      why = s->damage;
    }
    mark_file_damaged(path_, why.empty() ? "found damaged when it was opened again" : why);
  }
  std::lock_guard<std::mutex> open_lock(g_open_mu);
  g_open_files.erase(registry_key_);
}

}  // namespace qx::db
