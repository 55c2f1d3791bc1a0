#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/base/digest.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/damage_mark.h"
#include "core/db/duck.h"
#include "core/db/tests/damage.h"
#include "core/db/tests/lock_holder.h"
#include "core/db/tests/temp_dir.h"

namespace qx::db {
namespace {

using testing_db::TempDir;

constexpr auto kWait = std::chrono::seconds(60);

// A daily-bar-shaped table with one key, a text, a number that may be
// missing and a column the upserts below leave out.
void create_bars(DuckDB& db) {
  db.execute(
      "CREATE TABLE bars (symbol VARCHAR NOT NULL, date DATE NOT NULL, close DOUBLE NOT NULL, amount DOUBLE, "
      "source VARCHAR, PRIMARY KEY (symbol, date))");
}

Table bars_frame(const std::string& symbol, int first_day, const std::vector<double>& closes,
                 const std::vector<double>& amounts) {
  Table t;
  Column sym("symbol", ColType::Text), date("date", ColType::Date), close("close", ColType::F64),
      amount("amount", ColType::F64);
  for (std::size_t i = 0; i < closes.size(); ++i) {
    sym.push_text(symbol);
    date.push_int(first_day + static_cast<int>(i));
    close.push(closes[i]);
    amount.push(amounts[i]);
  }
  t.set(std::move(sym));
  t.set(std::move(date));
  t.set(std::move(close));
  t.set(std::move(amount));
  return t;
}

std::int64_t count(DuckDB& db, const std::string& where = "true") {
  return db.scalar("SELECT count(*) FROM bars WHERE " + where).as_int();
}

TEST(DuckDB, TableRoundTripKeepsEveryColumnKindAndMissingCells) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  db.execute(
      "CREATE TABLE kinds (f DOUBLE, i BIGINT, t VARCHAR, b BOOLEAN, d DATE, ts TIMESTAMP, j JSON)");
  Table in;
  Column f("f", ColType::F64), i("i", ColType::I64), t("t", ColType::Text), b("b", ColType::Bool),
      d("d", ColType::Date), ts("ts", ColType::Instant), j("j", ColType::Json);
  // Enough rows to span several data chunks (2048 rows each).
  const int n = 5000;
  for (int r = 0; r < n; ++r) {
    const bool miss = r % 7 == 3;
    if (miss) {
      f.push(nan_value()), i.push_null(), t.push_null(), b.push_null(), d.push_null(), ts.push_null(), j.push_null();
      continue;
    }
    f.push(r * 0.5);
    i.push_int(r - 2500);
    t.push_text(r % 2 ? "平安银行 long enough to leave the inline form" : "短");
    b.push_bool(r % 2 == 0);
    d.push_int(19000 + r);
    ts.push_int(1700000000000000LL + r * 1000001LL);
    j.push_text("{\"k\":" + std::to_string(r) + "}");
  }
  for (auto* c : {&f, &i, &t, &b, &d, &ts, &j}) in.set(std::move(*c));
  EXPECT_EQ(db.upsert_df("kinds", in), n);

  const Table out = db.df("SELECT * FROM kinds ORDER BY rowid");
  ASSERT_EQ(out.rows(), static_cast<std::size_t>(n));
  const std::vector<std::pair<std::string, ColType>> kinds = {
      {"f", ColType::F64},  {"i", ColType::I64},     {"t", ColType::Text}, {"b", ColType::Bool},
      {"d", ColType::Date}, {"ts", ColType::Instant}, {"j", ColType::Json}};
  for (const auto& [name, kind] : kinds) {
    const Column& a = in.col(name);
    const Column& c = out.col(name);
    EXPECT_EQ(c.type, kind) << name;
    for (int r = 0; r < n; ++r) {
      ASSERT_EQ(a.is_null(r), c.is_null(r)) << name << " row " << r;
      if (a.is_null(r)) continue;
      if (kind == ColType::F64) ASSERT_EQ(a.f64[r], c.f64[r]) << name << " row " << r;
      else if (kind == ColType::Text || kind == ColType::Json) ASSERT_EQ(a.str[r], c.str[r]) << name << " row " << r;
      else ASSERT_EQ(a.i64[r], c.i64[r]) << name << " row " << r;
    }
  }
}

TEST(DuckDB, ResultKindsOfComputedColumns) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  const Table t = db.df(
      "SELECT sum(x) AS s, 1.25::DECIMAL(10,2) AS dec, 3::INTEGER AS small, [1, 2] AS l, {'a': 1} AS st, "
      "TIMESTAMPTZ '2024-01-02 03:04:05+08' AS tz, NULL AS nothing, '{\"a\":1}'::JSON AS js "
      "FROM range(5) r(x)");
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(t.col("s").type, ColType::I64);  // HUGEINT sum
  EXPECT_EQ(*t.col("s").integer(0), 10);
  EXPECT_EQ(t.col("dec").type, ColType::F64);
  EXPECT_DOUBLE_EQ(t.col("dec").f64[0], 1.25);
  EXPECT_EQ(*t.col("small").integer(0), 3);
  EXPECT_EQ(t.col("l").type, ColType::Json);
  EXPECT_EQ(*t.col("l").text(0), "[1,2]");
  EXPECT_EQ(*t.col("st").text(0), "{\"a\":1}");
  EXPECT_EQ(t.col("tz").type, ColType::Instant);
  EXPECT_EQ(iso_utc_micros(*t.col("tz").integer(0)), "2024-01-01T19:04:05+00:00");
  EXPECT_TRUE(t.col("nothing").is_null(0));
  EXPECT_EQ(t.col("js").type, ColType::Json);
}

TEST(DuckDB, ParametersAreBoundIncludingLists) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  create_bars(db);
  db.upsert_df("bars", bars_frame("A", 100, {1, 2, 3}, {1, 1, 1}));
  db.upsert_df("bars", bars_frame("B", 100, {4, 5}, {1, 1}));
  db.upsert_df("bars", bars_frame("C'; DROP TABLE bars; --", 100, {6}, {1}));

  EXPECT_EQ(db.scalar("SELECT count(*) FROM bars WHERE symbol = ANY(?)", {std::vector<std::string>{"A", "B"}})
                .as_int(),
            5);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM bars WHERE symbol IN (SELECT unnest(?))",
                      {std::vector<std::string>{"C'; DROP TABLE bars; --"}})
                .as_int(),
            1);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM bars WHERE date >= ? AND symbol = ?", {DateDays{101}, "A"}).as_int(), 2);
  EXPECT_EQ(db.scalar("SELECT max(close) FROM bars WHERE symbol = ANY(?)", {std::vector<std::string>{}}).is_null(),
            true);
  EXPECT_TRUE(db.scalar("SELECT ?::DOUBLE", {nan_value()}).is_null());
  EXPECT_EQ(db.scalar("SELECT ?", {InstantUs{5}}), Value(InstantUs{5}));
  EXPECT_THROW(db.scalar("SELECT ?", {}), DuckError);
  EXPECT_THROW(db.df("SELEKT 1"), DuckError);
  // A failure met while rows are produced (after the first chunks).
  EXPECT_THROW(db.df("SELECT CASE WHEN x < 5000 THEN x ELSE CAST('x' || x AS INTEGER) END FROM range(6000) r(x)"),
               DuckError);
}

TEST(DuckDB, RowsOneAndScalar) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  create_bars(db);
  db.upsert_df("bars", bars_frame("A", 100, {1.5, 2.5}, {nan_value(), 7}));
  const auto rows = db.rows("SELECT symbol, date, amount FROM bars ORDER BY date");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value("A"));
  EXPECT_EQ(rows[0][1], Value(DateDays{100}));
  EXPECT_TRUE(rows[0][2].is_null());  // NaN went in, NULL was stored
  EXPECT_EQ(rows[1][2].as_double(), 7.0);
  EXPECT_FALSE(db.one("SELECT * FROM bars WHERE symbol = 'Z'").has_value());
  EXPECT_TRUE(db.scalar("SELECT close FROM bars WHERE symbol = 'Z'").is_null());
  EXPECT_TRUE(db.table_exists("bars"));
  EXPECT_FALSE(db.table_exists("nope"));
}

TEST(DuckDB, TableExistsSeesTablesViewsAndOtherSchemas) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  create_bars(db);
  db.execute("CREATE VIEW bars_view AS SELECT * FROM bars");
  db.execute("CREATE SCHEMA side");
  db.execute("CREATE TABLE side.notes (x INTEGER)");
  for (const char* name : {"bars", "bars_view", "notes"}) EXPECT_TRUE(db.table_exists(name)) << name;
  // Names match as stored, capitals included.
  for (const char* name : {"nope", "side", "BARS"}) EXPECT_FALSE(db.table_exists(name)) << name;
  db.execute("DROP TABLE side.notes");
  EXPECT_FALSE(db.table_exists("notes"));
}

TEST(DuckDB, ScanHandsEveryChunkAsTypedArraysAndRefusesOtherTypes) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  // 5,000 rows span three chunks; every seventh value is NULL.
  const char* sql = "SELECT x::BIGINT, DATE '1970-01-01' + (x + 100)::INTEGER, "
                    "CASE WHEN x % 7 = 0 THEN NULL ELSE x / 2 END::DOUBLE, x::VARCHAR FROM range(?) r(x)";
  std::vector<std::int64_t> ids;
  std::vector<std::int32_t> dates;
  std::vector<double> halves;
  std::size_t chunks = 0;
  db.scan(sql, {std::int64_t{5000}}, [&](const DuckChunk& c) {
    ++chunks;
    const auto k = c.bigints(0);
    const auto d = c.dates(1);
    ids.insert(ids.end(), k.begin(), k.end());
    dates.insert(dates.end(), d.begin(), d.end());
    // Two pieces, as a reader cutting a chunk into runs does.
    c.append_doubles(2, 0, c.rows() / 3, halves);
    c.append_doubles(2, c.rows() / 3, c.rows(), halves);
  });
  EXPECT_GE(chunks, 3u);
  ASSERT_EQ(ids.size(), 5000u);
  ASSERT_EQ(halves.size(), 5000u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i], static_cast<std::int64_t>(i));
    ASSERT_EQ(dates[i], static_cast<std::int32_t>(i + 100));
    if (i % 7 == 0) ASSERT_TRUE(std::isnan(halves[i])) << i;
    else ASSERT_EQ(halves[i], static_cast<double>(i) / 2) << i;
  }

  // Each accessor names the type it wants; a NULL where none may be throws.
  const struct {
    const char* what;
    std::function<void(const DuckChunk&)> read;
  } refusals[] = {
      {"a DOUBLE read as BIGINT", [](const DuckChunk& c) { c.bigints(2); }},
      {"a BIGINT read as DATE", [](const DuckChunk& c) { c.dates(0); }},
      {"a text read as DOUBLE", [](const DuckChunk& c) { std::vector<double> v; c.append_doubles(3, 0, 1, v); }},
      {"a column past the end", [](const DuckChunk& c) { c.bigints(9); }},
      {"a NULL in a BIGINT", [](const DuckChunk& c) { c.bigints(4); }},
  };
  for (const auto& r : refusals) {
    EXPECT_THROW(db.scan("SELECT x::BIGINT, DATE '2024-01-02', 1.5::DOUBLE, 'a', NULLIF(x, 1)::BIGINT FROM range(3) r(x)",
                         {}, r.read),
                 DuckError)
        << r.what;
  }
  // A failure met while rows are produced (after the first chunks), and one
  // thrown by the visitor, both end the scan.
  EXPECT_THROW(db.scan("SELECT CASE WHEN x < 5000 THEN x ELSE CAST('x' || x AS INTEGER) END FROM range(6000) r(x)", {},
                       [](const DuckChunk&) {}),
               DuckError);
  int seen = 0;
  EXPECT_THROW(db.scan("SELECT x FROM range(5000) r(x)", {},
                       [&](const DuckChunk&) {
                         ++seen;
                         throw std::runtime_error("stop");
                       }),
               std::runtime_error);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(db.scalar("SELECT 1").as_int(), 1);  // the cursor is usable afterwards
}

TEST(DuckDB, UpsertDf) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  create_bars(db);
  db.execute("INSERT INTO bars VALUES ('A', DATE '1970-04-11', 1, 10, 'x'), ('A', DATE '1970-04-12', 2, 20, 'x'), "
             "('B', DATE '1970-04-11', 3, 30, 'y')");  // days 100, 101
  const Table empty;

  // Empty frame without a range: nothing happens.
  EXPECT_EQ(db.upsert_df("bars", empty), 0);
  EXPECT_EQ(db.upsert_df("no_such_table", bars_frame("A", 1, {}, {})), 0);
  EXPECT_EQ(count(db), 3);

  // Omitted columns keep their stored values; listed ones take the new ones;
  // a new key inserts.
  Table upd = bars_frame("A", 101, {22, 23}, {nan_value(), 5});
  EXPECT_EQ(db.upsert_df("bars", upd, {"symbol", "date", "close"}), 2);
  auto row = db.one("SELECT close, amount, source FROM bars WHERE symbol = 'A' AND date = DATE '1970-04-12'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].as_double(), 22);
  EXPECT_EQ((*row)[1].as_double(), 20);  // amount not listed: kept
  EXPECT_EQ((*row)[2].as_text(), "x");   // source not listed: kept
  EXPECT_TRUE(db.scalar("SELECT source FROM bars WHERE date = DATE '1970-04-13'").is_null());

  // Listed columns with NaN become NULL.
  EXPECT_EQ(db.upsert_df("bars", upd), 2);
  EXPECT_TRUE(db.scalar("SELECT amount FROM bars WHERE symbol = 'A' AND date = DATE '1970-04-12'").is_null());

  // Empty frame with a range: the range is emptied, 0 returned.
  EXPECT_EQ(db.upsert_df("bars", empty, {}, ReplaceWhere{"symbol = ?", {"A"}}), 0);
  EXPECT_EQ(count(db, "symbol = 'A'"), 0);
  EXPECT_EQ(count(db, "symbol = 'B'"), 1);

  // A range replaced by new rows.
  EXPECT_EQ(db.upsert_df("bars", bars_frame("B", 200, {1, 2, 3}, {1, 2, 3}), {}, ReplaceWhere{"symbol = ?", {"B"}}), 3);
  EXPECT_EQ(count(db, "symbol = 'B'"), 3);
  EXPECT_EQ(count(db, "symbol = 'B' AND date = DATE '1970-04-11'"), 0);

  // A failing insert keeps nothing, not even its deletion.
  Table bad = bars_frame("B", 300, {1, nan_value()}, {1, 1});  // NULL close violates NOT NULL
  EXPECT_THROW(db.upsert_df("bars", bad, {}, ReplaceWhere{"symbol = ?", {"B"}}), DuckError);
  EXPECT_EQ(count(db, "symbol = 'B'"), 3);
  EXPECT_EQ(count(db, "date >= DATE '1970-10-28'"), 0);
  // The failed upsert left no registered frame behind on this thread's cursor.
  EXPECT_FALSE(db.table_exists("df_in"));

  // Names are checked, values never reach the SQL text.
  EXPECT_THROW(db.upsert_df("bars; DROP TABLE bars", upd), std::invalid_argument);
  EXPECT_THROW(db.upsert_df("bars", upd, {"symbol", "nope"}), std::invalid_argument);
  EXPECT_TRUE(db.table_exists("bars"));
}

// A frame handed to one statement: upserts, keyed updates and deletes see it
// under the given name, only inside the writer's transaction, and leave no
// table behind.
TEST(DuckDB, ExecuteWithHandsTheFrameToOneStatement) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  create_bars(db);
  db.execute("INSERT INTO bars VALUES ('A', DATE '1970-04-11', 1, 10, 'x'), ('B', DATE '1970-04-11', 3, 30, 'y')");
  db.write([](DuckCursor& c) {
    c.execute_with("INSERT OR REPLACE INTO bars (symbol, date, close) SELECT symbol, date, close FROM f_in", "f_in",
                   bars_frame("A", 100, {5, 6}, {0, 0}), {"symbol", "date", "close"});
  });
  EXPECT_EQ(count(db, "symbol = 'A'"), 2);
  EXPECT_EQ(db.scalar("SELECT close FROM bars WHERE symbol = 'A' AND date = DATE '1970-04-11'").as_double(), 5);
  EXPECT_EQ(db.scalar("SELECT amount FROM bars WHERE symbol = 'A' AND date = DATE '1970-04-11'").as_double(), 10);

  db.write([](DuckCursor& c) {
    c.execute_with("UPDATE bars SET amount = u.amount FROM u WHERE bars.symbol = u.symbol AND bars.date = u.date", "u",
                   bars_frame("B", 100, {0}, {77}));
    c.execute_with("DELETE FROM bars WHERE symbol IN (SELECT symbol FROM gone)", "gone", bars_frame("A", 1, {0}, {0}),
                   {"symbol"});
  });
  EXPECT_EQ(count(db, "symbol = 'A'"), 0);
  EXPECT_EQ(db.scalar("SELECT amount FROM bars WHERE symbol = 'B'").as_double(), 77);

  // A failure later in the transaction takes the statement's rows back too.
  EXPECT_THROW(db.write([](DuckCursor& c) {
    c.execute_with("INSERT INTO bars (symbol, date, close) SELECT symbol, date, close FROM f_in", "f_in",
                   bars_frame("C", 100, {1, 2}, {0, 0}), {"symbol", "date", "close"});
    c.execute("INSERT INTO bars VALUES ('B', DATE '1970-04-11', 1, 1, 'dup')");
  }),
               DuckError);
  EXPECT_EQ(count(db, "symbol = 'C'"), 0);
  // So does a row the statement itself refuses.
  EXPECT_THROW(db.write([](DuckCursor& c) {
    c.execute_with("INSERT INTO bars (symbol, date, close) SELECT symbol, date, close FROM f_in", "f_in",
                   bars_frame("C", 100, {1, nan_value()}, {0, 0}), {"symbol", "date", "close"});
  }),
               DuckError);
  EXPECT_EQ(count(db, "symbol = 'C'"), 0);

  // No rows: nothing runs, not even a statement that could not.
  db.write([](DuckCursor& c) { c.execute_with("DELETE FROM no_such_table", "f_in", bars_frame("C", 1, {}, {})); });
  EXPECT_FALSE(db.table_exists("f_in"));
  EXPECT_FALSE(db.table_exists("u"));
  EXPECT_THROW(db.cursor().execute_with("DELETE FROM bars", "f; --", bars_frame("C", 1, {1}, {1})),
               std::invalid_argument);
  EXPECT_THROW(db.cursor().execute_with("DELETE FROM bars", "f_in", bars_frame("C", 1, {1}, {1}), {"nope"}),
               std::invalid_argument);
  EXPECT_EQ(count(db), 1);
}

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(DuckDB, WriteRollsBackAndRethrowsUnchanged) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  create_bars(db);
  try {
    db.write([](DuckCursor& c) {
      c.execute("INSERT INTO bars VALUES ('A', DATE '2024-01-01', 1, 1, 's')");
      throw Refused("stop");
    });
    FAIL() << "no exception";
  } catch (const Refused& e) {
    EXPECT_STREQ(e.what(), "stop");
  }
  EXPECT_EQ(count(db), 0);
  // The cursor is usable again after the rollback, and write returns fn's value.
  EXPECT_EQ(db.write([](DuckCursor& c) {
    c.execute("INSERT INTO bars VALUES ('A', DATE '2024-01-01', 1, 1, 's')");
    return 7;
  }),
            7);
  EXPECT_EQ(count(db), 1);
}

TEST(DuckDB, RegisteredTablesArePerThread) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  auto reg = [&](const std::string& sym) {
    DuckCursor& c = db.cursor();
    c.register_table("df_sym", bars_frame(sym, 1, {1, 2}, {1, 2}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string seen = c.scalar("SELECT min(symbol) FROM df_sym").as_text();
    c.unregister_table("df_sym");
    return seen;
  };
  auto a = std::async(std::launch::async, reg, "A");
  auto b = std::async(std::launch::async, reg, "B");
  EXPECT_EQ(a.get(), "A");
  EXPECT_EQ(b.get(), "B");
}

TEST(DuckDB, ReadersAreNotBlockedByALongWriteAndWritersQueue) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  create_bars(db);
  db.upsert_df("bars", bars_frame("A", 1, {1, 2}, {1, 2}));

  std::mutex mu;
  std::condition_variable cv;
  bool in_write = false, readers_done = false;
  std::atomic<bool> first_committed{false};

  auto first = std::async(std::launch::async, [&] {
    db.write([&](DuckCursor& c) {
      c.execute("INSERT INTO bars VALUES ('W', DATE '2024-01-01', 1, 1, 'w')");
      std::unique_lock<std::mutex> lock(mu);
      in_write = true;
      cv.notify_all();
      // Hold the write open until both readers have finished.
      cv.wait_for(lock, kWait, [&] { return readers_done; });
    });
    first_committed = true;
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return in_write; }));
  }
  // A second writer must wait for the first to commit.
  auto second = std::async(std::launch::async, [&] {
    return db.write([&](DuckCursor& c) {
      // Runs only once the first write has committed: its row is visible.
      const bool saw_commit = c.scalar("SELECT count(*) FROM bars WHERE symbol = 'W'").as_int() == 1;
      c.execute("INSERT INTO bars VALUES ('V', DATE '2024-01-01', 1, 1, 'v')");
      return saw_commit;
    });
  });
  // Two readers finish while the write is still open and see committed data only.
  auto read = [&] { return count(db); };
  auto r1 = std::async(std::launch::async, read);
  auto r2 = std::async(std::launch::async, read);
  ASSERT_EQ(r1.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(r2.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(r1.get(), 2);
  EXPECT_EQ(r2.get(), 2);
  EXPECT_FALSE(first_committed.load());
  {
    std::lock_guard<std::mutex> lock(mu);
    readers_done = true;
  }
  cv.notify_all();
  first.get();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(count(db), 4);
}

TEST(DuckDB, CloseIsIdempotentAndEndsUse) {
  TempDir dir;
  const auto path = dir / "m.duckdb";
  {
    DuckDB db(path);
    EXPECT_THROW(DuckDB second(path), std::logic_error);  // one handle per file per process
    create_bars(db);
    // A cursor made on another thread is closed with the database too.
    std::async(std::launch::async, [&] { return count(db); }).get();
    db.close();
    db.close();
    EXPECT_TRUE(db.closed());
    EXPECT_THROW(db.df("SELECT 1"), DuckError);
    EXPECT_THROW(db.execute("SELECT 1"), DuckError);
    // Every cursor was closed with it: another process can take the file now.
    testing_db::LockHolder other(path);
  }
  DuckDB again(path);  // the file is free again after close
  EXPECT_TRUE(again.table_exists("bars"));
  EXPECT_GT(again.size_mb(), 0.0);
}

// A statement cut by close() (the backend stops) is an interruption, not a
// fault of the instance: the user reads that the service stopped.
TEST(DuckDB, AWriteCutByCloseIsAnInterruption) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  std::promise<void> begun;
  auto write = std::async(std::launch::async, [&]() -> std::string {
    try {
      db.write([&](DuckCursor& c) {
        begun.set_value();
        // Minutes of work: only the interruption ends it.
        c.execute("CREATE TABLE big AS SELECT sum(a.range * b.range) AS s FROM range(100000000) a, range(1000) b");
      });
    } catch (const DuckInterrupted& e) {
      return user_error(e).message();
    } catch (const std::exception& e) {
      return std::string("another failure: ") + e.what();
    }
    return "finished";
  });
  begun.get_future().wait();
  db.close();  // interrupts what runs until nothing does
  ASSERT_EQ(write.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(write.get(), "数据服务停止，任务中断");
  // What is asked of the closed database is the same interruption.
  try {
    db.execute("SELECT 1");
    ADD_FAILURE() << "a closed database ran a statement";
  } catch (const DuckInterrupted& e) {
    EXPECT_EQ(user_error(e).message(), "数据服务停止，任务中断");
  }
}

// Fills the disk and writes until a commit cannot write its log, which breaks
// the instance; false when every write fitted.
bool fill_until_a_commit_fails(DuckDB& db, testing_db::SmallDisk& disk) {
  disk.fill();
  for (int i = 0; i < 20; ++i) {
    try {
      db.upsert_df("bars", bars_frame("cn.600001", 20000 + 10 * i, std::vector<double>(2000, 1.0),
                                      std::vector<double>(2000, 2.0)));
    } catch (const DuckError&) {
      return true;
    }
  }
  return false;
}

TEST(DuckDB, ACommitFailedOnAFullDiskReopensTheFileOnceThereIsRoomAgain) {
  testing_db::SmallDisk disk(16);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto path = disk / "m.duckdb";
  // A first open that finds no room for the file's headers fails in the
  // words of a full disk and leaves no empty file behind.
  disk.fill();
  try {
    DuckDB none(path);
    ADD_FAILURE() << "the database was made on a full disk";
  } catch (const DuckError& e) {
    EXPECT_EQ(user_error(e).message(), "磁盘空间不足") << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  disk.free();
  DuckDB db(path);
  create_bars(db);
  db.upsert_df("bars", bars_frame("cn.600000", 20000, {1, 2}, {10, 20}));
  db.execute("CHECKPOINT");
  // A cursor a caller keeps across the reopen must refuse use, not crash.
  DuckCursor& kept = db.cursor();
  ASSERT_TRUE(fill_until_a_commit_fails(db, disk)) << "the full disk took every write";
  // Reads and writes go on failing or working while the disk is full, never crashing.
  for (int i = 0; i < 3; ++i) {
    try {
      count(db);
    } catch (const DuckError&) {
    }
  }
  disk.free();
  const std::int64_t before = count(db);
  db.upsert_df("bars", bars_frame("cn.600002", 20000, {3}, {30}));
  EXPECT_EQ(count(db), before + 1);
  EXPECT_EQ(count(db, "symbol = 'cn.600000'"), 2);
  // The commit that could not write the log closed the instance; the file was
  // opened afresh once, and the cursor of the closed one refuses use.
  EXPECT_EQ(db.reopens(), 1);
  EXPECT_THROW(kept.df("SELECT 1"), DuckError);
  // Still the one handle of this file in the process.
  EXPECT_THROW(DuckDB second(path), std::logic_error);
}

// Another operation in flight when a full disk breaks the instance is cut
// short by the reopen: it is told of the full disk, not of a stop, and its
// next call runs on the reopened file.
TEST(DuckDB, AReadCutShortByAReopenIsToldOfTheFullDiskNotOfAStop) {
  testing_db::SmallDisk disk(16);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  DuckDB db(disk / "m.duckdb");
  create_bars(db);
  db.upsert_df("bars", bars_frame("cn.600000", 20000, {1, 2}, {10, 20}));
  db.execute("CHECKPOINT");
  std::promise<void> begun;
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> said;
    bool first = true;
    for (int call = 0; call < 2; ++call) {
      try {
        if (call == 0) {
          // Minutes of rows: only the reopen ends it.
          db.scan("SELECT range FROM range(10000000000)", {}, [&](const DuckChunk&) {
            if (std::exchange(first, false)) begun.set_value();
          });
          said.push_back("finished");
        } else {
          said.push_back(std::to_string(count(db)));
        }
      } catch (const std::exception& e) {
        said.push_back(user_error(e).message());
      }
    }
    return said;
  });
  begun.get_future().wait();
  ASSERT_TRUE(fill_until_a_commit_fails(db, disk)) << "the full disk took every write";
  disk.free();
  EXPECT_EQ(count(db, "symbol = 'cn.600000'"), 2);  // reopens the file
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reader.get(), (std::vector<std::string>{"磁盘空间不足", std::to_string(count(db))}));
  EXPECT_EQ(db.reopens(), 1);
}

// The modification time of `file` moved on, as `touch` does.
void touch(const std::filesystem::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The modification time of `file` set to `when`.
void set_modified(const std::filesystem::path& file, const timespec& when) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

timespec modified(const std::filesystem::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mtim;
}

// A mark as runs of an earlier form wrote it: the file's device, inode, size
// and modification time.
void write_earlier_mark(const std::filesystem::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  testing_db::write_file(damage_mark_path(file),
                         "{\"device\":" + std::to_string(st.st_dev) + ",\"file\":\"" + file.filename().string() +
                             "\",\"inode\":" + std::to_string(st.st_ino) + ",\"modified_ns\":" + std::to_string(ns) +
                             ",\"size\":" + std::to_string(st.st_size) + ",\"why\":\"found damaged\"}\n");
}

// The first and last 256 KiB of a file's bytes, which an earlier form of the
// mark named it by.
std::string ends_of(const std::string& bytes) {
  constexpr std::size_t kEnd = 256 * 1024;
  if (bytes.size() <= 2 * kEnd) return bytes;
  return bytes.substr(0, kEnd) + bytes.substr(bytes.size() - kEnd);
}

// A mark in that form: the file's size and a digest of its ends.
void write_ends_mark(const std::filesystem::path& file) {
  const std::string bytes = testing_db::read_file(file);
  testing_db::write_file(damage_mark_path(file), "{\"file\":\"" + file.filename().string() + "\",\"sha256_of_ends\":\"" +
                                                     hex_digest("sha256", ends_of(bytes)) + "\",\"size\":" +
                                                     std::to_string(bytes.size()) + ",\"why\":\"found damaged\"}\n");
}

// A damaged block is the file's fault, not the instance's: what meets it is
// told in the words of a damaged file, the intact parts are still read, and
// nothing is written to the file any more, neither by a reopen nor at close
// (which would copy in the log of writes made before the damage showed).
TEST(DuckDB, AFileFoundDamagedIsReadButNeverWrittenAgain) {
  TempDir dir;
  const auto path = dir / "m.duckdb";
  auto build = [](const std::filesystem::path& file) {
    DuckDB db(file);
    create_bars(db);
    // Closes that differ, so that they take a block (a constant takes none).
    std::vector<double> closes(5000);
    for (std::size_t i = 0; i < closes.size(); ++i) closes[i] = 10.0 + static_cast<double>(i % 97) / 8;
    db.upsert_df("bars", bars_frame("cn.600000", 20000, closes, closes));
    db.execute("CREATE TABLE notes (n BIGINT)");
  };
  build(path);
  const auto block = testing_db::column_block_offset(path, "bars", "close");
  // The user's backup of the data folder, made after the last checkpoint
  // before the damage: it differs from the damaged file only in the block.
  std::filesystem::copy_file(path, dir / "backup.duckdb");
  testing_db::write_random_bytes(path, block);
  const std::string damaged = testing_db::read_file(path);
  const std::string backup = testing_db::read_file(dir / "backup.duckdb");
  ASSERT_EQ(backup.size(), damaged.size());
  ASSERT_TRUE(ends_of(backup) == ends_of(damaged)) << "the damage must lie between the file's ends";
  auto restore_backup = [&] {
    std::filesystem::copy_file(dir / "backup.duckdb", path, std::filesystem::copy_options::overwrite_existing);
  };
  {
    DuckDB db(path);
    db.execute("INSERT INTO notes VALUES (1)");
    struct Case {
      std::string name;
      std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"a write meeting the damaged block", [&] { db.execute("UPDATE bars SET close = close + 1"); }},
        {"a read of the damaged block", [&] { db.scalar("SELECT sum(close) FROM bars"); }},
        {"a write of intact parts afterwards", [&] { db.execute("INSERT INTO notes VALUES (2)"); }},
        {"an upsert afterwards", [&] { db.upsert_df("bars", bars_frame("cn.600001", 20000, {1}, {2})); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      try {
        c.call();
        ADD_FAILURE() << "no failure";
      } catch (const DuckDamaged& e) {
        const QxError said = user_error(e);
        EXPECT_EQ(said.http_status(), 500);
        EXPECT_EQ(said.message(), damage_words(path));
      }
    }
    EXPECT_EQ(db.scalar("SELECT sum(n) FROM notes").as_int(), 1);
    EXPECT_EQ(db.reopens(), 0);
    // Marking the file (which reads it) keeps the file to this process.
    EXPECT_THROW(testing_db::LockHolder other(path), std::runtime_error);
  }
  EXPECT_TRUE(testing_db::read_file(path) == damaged) << "the damaged file must be left as it was";
  EXPECT_NE(damage_words(path).find("行情数据库文件已损坏，无法打开：" + path.string()), std::string::npos);

  // A later open (the next start) would replay the log of the writes made
  // before the damage showed, and its own, into the file at its close, though
  // nothing it reads reaches the damaged block: it is refused in the same
  // words, whatever keeps the file's bytes, until another file takes the
  // place of this one.
  const std::string log = testing_db::read_file(path.string() + ".wal");
  TempDir copies;
  struct Kept {
    std::string name;
    std::function<std::filesystem::path()> keep;  // the file then opened
  };
  const std::vector<Kept> kept = {
      {"left as it is", [&] { return path; }},
      {"touched",
       [&] {
         touch(path);
         return path;
       }},
      {"marked in the earlier form, touched after a start refused it",
       [&] {
         write_earlier_mark(path);
         EXPECT_THROW(DuckDB refused(path), DuckDamaged);
         touch(path);
         return path;
       }},
      {"its data folder copied with cp -a, the copy opened",
       [&] {
         const std::string command = "cp -a '" + dir.path().string() + "' '" + (copies / "data").string() + "'";
         EXPECT_EQ(std::system(command.c_str()), 0) << command;
         return copies / "data" / "m.duckdb";
       }},
  };
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.name);
    const std::filesystem::path file = k.keep();
    try {
      DuckDB again(file);
      again.execute("INSERT INTO notes VALUES (3)");
      ADD_FAILURE() << "the file found damaged was opened again";
    } catch (const DuckDamaged& e) {
      EXPECT_EQ(user_error(e).message(), damage_words(file));
    }
    EXPECT_TRUE(testing_db::read_file(file) == damaged) << "a later open must leave the damaged file as it was";
    EXPECT_TRUE(testing_db::read_file(file.string() + ".wal") == log) << "and its log";
  }

  // What takes the place of the damaged file: another file, or one that holds
  // no database (a first start found no room for it), beside the damaged
  // file's log, a log of a first run that was never checkpointed, or none.
  {
    DuckDB other(dir / "other.duckdb");
    other.execute("CREATE TABLE kept (n BIGINT)");
  }
  build(dir / "twin.duckdb");
  ASSERT_EQ(std::filesystem::file_size(dir / "twin.duckdb"), damaged.size());
  {
    DuckDB first(dir / "first.duckdb");
    first.execute("PRAGMA disable_checkpoint_on_shutdown");
    first.execute("SET GLOBAL checkpoint_threshold = '1000TB'");
    first.execute("CREATE TABLE kept (n BIGINT)");
    first.execute("INSERT INTO kept VALUES (40)");
  }
  const std::string first_log = testing_db::read_file(dir / "first.duckdb.wal");
  ASSERT_FALSE(first_log.empty());
  auto emptied = [&] { std::filesystem::resize_file(path, 0); };
  struct Replacement {
    std::string name;
    std::function<void()> replace;
    std::string log;  // written beside it afterwards
    std::int64_t kept = 0;  // what the table kept holds once it is open
  };
  const std::vector<Replacement> replacements = {
      {"copied over it",
       [&] { std::filesystem::copy_file(dir / "other.duckdb", path, std::filesystem::copy_options::overwrite_existing); },
       "", 0},
      {"moved into its place",
       [&] {
         std::filesystem::copy_file(dir / "other.duckdb", dir / "moved.duckdb");
         std::filesystem::rename(dir / "moved.duckdb", path);
       },
       "", 0},
      {"moved aside, a new one made", [&] { std::filesystem::rename(path, dir / "aside.duckdb"); }, "", 0},
      {"another database of its size written over it, its time set back",
       [&] {
         const timespec was = modified(path);
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         const std::string twin = testing_db::read_file(dir / "twin.duckdb");
         f.write(twin.data(), static_cast<std::streamsize>(twin.size()));
         f.close();
         set_modified(path, was);
       },
       "", 0},
      {"a backup made before the damage copied over it", restore_backup, "", 0},
      {"marked in the form naming its size and ends, the backup copied over it after a start refused it",
       [&] {
         write_ends_mark(path);
         EXPECT_THROW(DuckDB refused(path), DuckDamaged);
         restore_backup();
       },
       "", 0},
      {"emptied", emptied, "", 0},
      {"emptied, and marked by a start that took it for damaged",
       [&] {
         emptied();
         mark_file_damaged(path, "not a valid DuckDB database file");
       },
       "", 0},
      {"emptied, and marked in the earlier form",
       [&] {
         emptied();
         write_earlier_mark(path);
       },
       "", 0},
      {"emptied beside its log", emptied, log, 0},
      {"emptied beside the log of a first run", emptied, first_log, 40},
  };
  for (const Replacement& r : replacements) {
    SCOPED_TRACE(r.name);
    testing_db::write_file(path, damaged);
    mark_file_damaged(path, "found damaged");
    EXPECT_THROW(DuckDB refused(path), DuckDamaged);
    r.replace();
    std::filesystem::remove(path.string() + ".wal");
    if (!r.log.empty()) testing_db::write_file(path.string() + ".wal", r.log);
    DuckDB db(path);
    db.execute("CREATE TABLE IF NOT EXISTS kept (n BIGINT)");
    EXPECT_EQ(db.scalar("SELECT coalesce(sum(n), 0) FROM kept").as_int(), r.kept);
    db.execute("INSERT INTO kept VALUES (1)");
    EXPECT_FALSE(std::filesystem::exists(damage_mark_path(path)));
  }
}

// A damaged file that a statement reads besides the database (a backtest's
// Parquet file) fails in its own words, some of them alike DuckDB's for a
// damaged database ("metadata is corrupt", a read cut short): the database is
// not taken for damaged, stays writable and is not marked.
TEST(DuckDB, ADamagedParquetFileReadThroughItIsNoDamageOfTheDatabase) {
  TempDir dir;
  const auto path = dir / "m.duckdb";
  const auto parquet = dir / "run.parquet";
  DuckDB db(path);
  db.execute("CREATE TABLE notes (n BIGINT)");
  // Bytes written over in the way of a failing disk, at places found to make
  // DuckDB answer in such words: `count` random bytes (seeded) at random places
  // of the footer or of the pages before it.
  auto scatter = [&](bool footer_only, unsigned seed, std::size_t count) {
    std::string bytes = testing_db::read_file(parquet);
    std::uint32_t footer = 0;  // its length, in the 4 bytes before the closing "PAR1"
    std::memcpy(&footer, bytes.data() + bytes.size() - 8, 4);
    const std::size_t start = bytes.size() - 8 - footer;
    std::mt19937 gen(seed);
    for (std::size_t k = 0; k < count; ++k) {
      const auto value = static_cast<char>(gen());
      bytes[footer_only ? start + gen() % footer : 4 + gen() % (start - 8)] = value;
    }
    testing_db::write_file(parquet, bytes);
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"its footer written over: \"Could not read enough bytes from file\" naming it", [&] { scatter(true, 3, 4); }},
      {"its pages written over: \"Corrupted file?\"", [&] { scatter(false, 36, 4096); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.cursor().execute("COPY (SELECT range AS n, hash(range) AS h FROM range(200000)) TO " + quote_path(parquet) +
                        " (FORMAT parquet, COMPRESSION uncompressed)");
    c.damage();
    try {
      db.scalar("SELECT sum(n) + sum(h) FROM read_parquet(" + quote_path(parquet) + ")");
      ADD_FAILURE() << "the damaged file was read";
    } catch (const DuckDamaged& e) {
      ADD_FAILURE() << "taken for damage of the database: " << e.what();
    } catch (const DuckError&) {
    }
    EXPECT_FALSE(db.damaged());
    EXPECT_NO_THROW(db.execute("INSERT INTO notes VALUES (1)"));
    EXPECT_FALSE(std::filesystem::exists(damage_mark_path(path)));
  }
}

TEST(DuckDB, SizeOfAMissingFileIsZero) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  const auto path = dir / "m.duckdb";
  db.close();
  std::filesystem::remove(path);
  EXPECT_EQ(db.size_mb(), 0.0);
}

TEST(DuckDB, FileHeldByAnotherProcessIsReportedAsLocked) {
  TempDir dir;
  const auto path = dir / "m.duckdb";
  testing_db::LockHolder holder(path);
  EXPECT_THROW(DuckDB db(path), DbLockedError);
  EXPECT_TRUE(holder.alive());
}

}  // namespace
}  // namespace qx::db

namespace qx::db {
namespace {

// Backtest results are written and read as Parquet by the built-in extension;
// nothing may be downloaded for it. The file name goes in as a quoted literal,
// so a quote in the data folder's path (a user's name) must survive it.
TEST(DuckDB, ParquetRoundTripWithoutDownloads) {
  TempDir dir;
  DuckDB db(dir / "m.duckdb");
  create_bars(db);
  db.upsert_df("bars", bars_frame("A", 100, {1.5, 2.5, 3.5}, {10, 20, std::nan("")}));
  const auto file = dir / "o'brien's bars.parquet";
  EXPECT_EQ(quote_path("/a/o'b.parquet"), "'/a/o''b.parquet'");
  db.execute("COPY (SELECT * FROM bars ORDER BY date) TO " + quote_path(file) + " (FORMAT parquet, COMPRESSION zstd)");
  ASSERT_TRUE(std::filesystem::exists(file));
  Table back = db.df("SELECT symbol, date, close, amount FROM read_parquet(" + quote_path(file) + ") ORDER BY date");
  ASSERT_EQ(back.rows(), 3u);
  EXPECT_EQ(*back.col("symbol").text(0), "A");
  EXPECT_EQ(back.col("date").i64[2], 102);
  EXPECT_EQ(back.col("close").f64[1], 2.5);
  EXPECT_EQ(back.col("close").f64[2], 3.5);
  EXPECT_TRUE(back.col("amount").is_null(2));
}

}  // namespace
}  // namespace qx::db
