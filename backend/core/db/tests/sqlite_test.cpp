#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "core/db/tests/temp_dir.h"

namespace qx::db {
namespace {

using testing_db::TempDir;
using namespace std::chrono_literals;

struct Fixture {
  TempDir dir;
  SQLite db;
  explicit Fixture(std::chrono::milliseconds busy_timeout = kBusyTimeout) : db(dir / "user.sqlite3", busy_timeout) {
    auto c = db.connect();
    c.exec_script(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id));"
        "CREATE VIEW parent_view AS SELECT * FROM parent;"
        "CREATE INDEX parent_index ON parent(name);");
  }
};

TEST(SQLite, ConnectionsUseWalForeignKeysAndBusyTimeout) {
  Fixture f;
  auto c = f.db.connect();
  EXPECT_EQ(c.scalar("PRAGMA journal_mode").as_text(), "wal");
  EXPECT_EQ(c.scalar("PRAGMA foreign_keys").as_int(), 1);
  EXPECT_EQ(c.scalar("PRAGMA busy_timeout").as_int(), 5000);
  EXPECT_FALSE(c.in_transaction());
  // Foreign keys are enforced.
  EXPECT_THROW(f.db.execute("INSERT INTO child (parent_id) VALUES (?)", {42}), SQLiteError);
}

TEST(SQLite, ExecuteAnswersRowIdForInsertsAndChangesOtherwise) {
  Fixture f;
  EXPECT_EQ(f.db.execute("INSERT INTO parent (name) VALUES (?)", {"a"}), 1);
  EXPECT_EQ(f.db.execute("  \n insert into parent (name) VALUES (?)", {"b"}), 2);
  EXPECT_EQ(f.db.execute("INSERT INTO parent (id, name) VALUES (?, ?)", {40, "c"}), 40);
  EXPECT_EQ(f.db.execute("UPDATE parent SET name = ? WHERE id < ?", {"z", 10}), 2);
  EXPECT_EQ(f.db.execute("DELETE FROM parent WHERE id = ?", {999}), 0);
  EXPECT_EQ(f.db.execute("DELETE FROM parent WHERE id = ?", {40}), 1);

  auto row = f.db.one("SELECT id, name FROM parent ORDER BY id");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["name"].as_text(), "z");
  EXPECT_EQ((*row)[0].as_int(), 1);
  EXPECT_THROW((*row)["nope"], std::out_of_range);
  EXPECT_FALSE(f.db.one("SELECT * FROM parent WHERE id = ?", {999}).has_value());
  EXPECT_EQ(f.db.query("SELECT * FROM parent").size(), 2u);
  // Values are bound, never spliced.
  f.db.execute("INSERT INTO parent (name) VALUES (?)", {"x'); DROP TABLE parent; --"});
  EXPECT_TRUE(f.db.table_exists("parent"));
  EXPECT_THROW(f.db.query("SELECT ?", {}), SQLiteError);
  EXPECT_THROW(f.db.query("SELECT ?", {std::vector<int>{1, 2}}), SQLiteError);
}

TEST(SQLite, TxCommitsOrRollsBackEverything) {
  Fixture f;
  auto c = f.db.connect();
  EXPECT_THROW(tx(c,
                  [&] {
                    c.execute("INSERT INTO parent (name) VALUES ('a')");
                    c.execute("INSERT INTO parent (name) VALUES (NULL)");  // NOT NULL
                  }),
               SQLiteError);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(f.db.scalar("SELECT count(*) FROM parent").as_int(), 0);
  EXPECT_THROW(tx(c, [&] {
                 c.execute("INSERT INTO parent (name) VALUES ('a')");
                 throw std::runtime_error("interrupted");
               }),
               std::runtime_error);
  EXPECT_EQ(f.db.scalar("SELECT count(*) FROM parent").as_int(), 0);
  EXPECT_EQ(tx(c, [&] { return c.execute("INSERT INTO parent (name) VALUES ('a')"); }), 1);
  EXPECT_EQ(f.db.scalar("SELECT count(*) FROM parent").as_int(), 1);
}

TEST(SQLite, BackupReplacesAnExistingFileWithAFullCopy) {
  Fixture f;
  f.db.execute("INSERT INTO parent (name) VALUES ('kept')");
  f.db.execute("PRAGMA user_version = 7");
  const auto dest = f.dir / "backup.sqlite3";
  {
    SQLite old(dest);
    old.execute("CREATE TABLE stale (x)");
  }
  f.db.backup(dest);
  SQLite copy(dest);
  EXPECT_FALSE(copy.table_exists("stale"));
  EXPECT_EQ(copy.scalar("SELECT name FROM parent").as_text(), "kept");
  EXPECT_EQ(copy.scalar("PRAGMA user_version").as_int(), 7);
}

TEST(SQLite, TableExistsOnlyForTables) {
  Fixture f;
  EXPECT_TRUE(f.db.table_exists("parent"));
  EXPECT_FALSE(f.db.table_exists("parent_view"));
  EXPECT_FALSE(f.db.table_exists("parent_index"));
  EXPECT_FALSE(f.db.table_exists("nothing"));
}

// A TEMP table lives only on the connection that made it: whether a later
// call still sees it tells whether that call got the same connection.
bool sees_mark(const SQLite& db) {
  try {
    db.scalar("SELECT count(*) FROM temp.mark");
    return true;
  } catch (const SQLiteError&) {
    return false;
  }
}

TEST(SQLite, SequentialCallsReuseOneIdleConnection) {
  Fixture f;
  f.db.execute("CREATE TEMP TABLE mark (x)");
  EXPECT_TRUE(sees_mark(f.db));
  {
    auto c = f.db.connect();
    c.execute("INSERT INTO temp.mark VALUES (1)");
  }
  EXPECT_EQ(f.db.scalar("SELECT count(*) FROM temp.mark").as_int(), 1);
  EXPECT_TRUE(SQLite(f.db).table_exists("parent"));  // a copy shares the idle connections
  {
    // While one caller holds it, nobody else gets that connection.
    auto held = f.db.connect();
    EXPECT_TRUE(held.one("SELECT * FROM temp.mark").has_value());
    EXPECT_FALSE(sees_mark(f.db));
  }
  EXPECT_TRUE(sees_mark(f.db));
  // A connection opened from the path alone never joins them.
  {
    SQLiteConnection own(f.db.path());
    EXPECT_FALSE(own.query("SELECT name FROM sqlite_temp_master WHERE name = 'mark'").size());
  }
  EXPECT_TRUE(sees_mark(f.db));
}

TEST(SQLite, AConnectionLeftInATransactionOrAfterAFailureIsClosedNotReused) {
  struct Case {
    const char* what;
    std::function<void(SQLite&)> leave;
    bool reused;
  };
  const std::vector<Case> cases{
      {"one call opening a transaction", [](SQLite& db) { db.execute("BEGIN IMMEDIATE"); }, false},
      {"a caller's transaction never finished",
       [](SQLite& db) {
         auto c = db.connect();
         c.exec_script("BEGIN IMMEDIATE");
         c.execute("INSERT INTO parent (name) VALUES ('lost')");
       },
       false},
      {"a statement failing in the middle of a caller's transaction",
       [](SQLite& db) {
         auto c = db.connect();
         c.exec_script("BEGIN IMMEDIATE");
         c.execute("INSERT INTO parent (name) VALUES ('lost')");
         EXPECT_THROW(c.execute("INSERT INTO parent (name) VALUES (NULL)"), SQLiteError);
       },
       false},
      {"a failed one-statement call",
       [](SQLite& db) { EXPECT_THROW(db.execute("INSERT INTO parent (name) VALUES (NULL)"), SQLiteError); }, false},
      {"tx rolled back for the caller's own exception",
       [](SQLite& db) {
         auto c = db.connect();
         EXPECT_THROW(tx(c,
                         [&] {
                           c.execute("INSERT INTO parent (name) VALUES ('lost')");
                           throw std::runtime_error("interrupted");
                         }),
                      std::runtime_error);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.db.execute("CREATE TEMP TABLE mark (x)");
    c.leave(f.db);
    EXPECT_EQ(sees_mark(f.db), c.reused);
    EXPECT_FALSE(f.db.connect().in_transaction());
    // The next call commits on its own: another database object sees it at
    // once, and nothing of the abandoned work.
    f.db.execute("INSERT INTO parent (name) VALUES ('after')");
    EXPECT_EQ(SQLite(f.db.path()).scalar("SELECT group_concat(name) FROM parent").as_text(), "after");
  }
}

TEST(SQLite, ManyThreadsAtOnceEachHaveAConnectionAndSeeTheOthersCommits) {
  Fixture f;
  constexpr int kThreads = 12, kRounds = 15;
  std::barrier all_written(kThreads);
  std::atomic<int> failures{0}, shared{0}, short_counts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRounds; ++i) {
          const std::string name = std::to_string(t) + "-" + std::to_string(i);
          f.db.execute("INSERT INTO parent (name) VALUES (?)", {name});
          auto c = f.db.connect();
          // Each holder stamps its connection and reads the stamp back after
          // a write: another thread on the same connection would change it.
          c.execute("CREATE TEMP TABLE IF NOT EXISTS owner (t INTEGER)");
          c.execute("DELETE FROM owner");
          c.execute("INSERT INTO owner VALUES (?)", {t});
          tx(c, [&] { c.execute("INSERT INTO parent (name) VALUES (?)", {name + "-tx"}); });
          if (c.scalar("SELECT t FROM owner").as_int() != t) ++shared;
        }
      } catch (const std::exception&) {
        ++failures;
      }
      all_written.arrive_and_wait();
      try {
        if (f.db.scalar("SELECT count(*) FROM parent").as_int() != 2 * kThreads * kRounds) ++short_counts;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(short_counts.load(), 0);
}

// A busy time-out far shorter than a burst of writers takes: had the writers
// of one process met only in SQLite's busy handler, which polls and is not
// fair, some of them would have given up. Each writes as the routes do: a
// read, then a write on what it read, in one transaction; some through a
// second database object or a connection of their own, as the settings do.
TEST(SQLite, WritersOfOneProcessTakeTurnsAndNoneWaitsOutTheBusyTimeout) {
  Fixture f(2ms);
  SQLite other(f.db.path(), 2ms);
  constexpr int kThreads = 16, kRounds = 25;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRounds; ++i) {
          auto write = [&](SQLiteConnection& c) {
            tx(c, [&] {
              const auto before = c.scalar("SELECT count(*) FROM parent").as_int();
              c.execute("INSERT INTO parent (name) VALUES (?)", {std::to_string(before)});
            });
          };
          if (t % 4 == 3) {
            SQLiteConnection own(f.db.path(), 2ms);
            write(own);
          } else {
            auto c = (t % 2 ? other : f.db).connect();
            write(c);
          }
          (t % 2 ? other : f.db).execute("INSERT INTO child (parent_id) SELECT max(id) FROM parent");
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " writers failed, the first: " << failures.front();
  EXPECT_EQ(f.db.scalar("SELECT count(*) FROM parent").as_int(), kThreads * kRounds);
  EXPECT_EQ(f.db.scalar("SELECT count(*) FROM child").as_int(), kThreads * kRounds);
}

// Another program (here a plain SQLite connection) holds the write lock past
// the busy time-out: the write does not go in, and the user is told so in
// words, not as an internal error. Reads go on meanwhile.
TEST(SQLite, AWriteBlockedByAnotherProgramPastTheBusyTimeoutFailsInWords) {
  Fixture f(50ms);
  f.db.execute("INSERT INTO parent (name) VALUES ('before')");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(f.db.path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::vector<std::pair<const char*, std::function<void()>>> writes{
      {"one statement", [&] { f.db.execute("INSERT INTO parent (name) VALUES ('lost')"); }},
      {"a transaction",
       [&] {
         auto c = f.db.connect();
         tx(c, [&] { c.execute("INSERT INTO parent (name) VALUES ('lost')"); });
       }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    try {
      write();
      ADD_FAILURE() << "the write went in past another program's lock";
    } catch (const SQLiteError& e) {
      EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
      const QxError told = user_error(e);
      EXPECT_EQ(told.code(), "CONFLICT") << e.what();
      EXPECT_EQ(told.http_status(), 409);
      EXPECT_EQ(told.message(), "用户数据库繁忙，写入未完成，请稍后重试");
    }
    EXPECT_EQ(f.db.scalar("SELECT group_concat(name) FROM parent").as_text(), "before");
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // The failed writers gave their turn back: the next write goes in.
  f.db.execute("INSERT INTO parent (name) VALUES ('after')");
  EXPECT_EQ(f.db.scalar("SELECT group_concat(name) FROM parent").as_text(), "before,after");
}

// A thread that writes on a second connection while its own transaction holds
// the write lock on the first would wait for itself: it fails at once.
TEST(SQLite, AWriteNestedInTheSameThreadsTransactionFailsAtOnce) {
  Fixture f;
  auto c = f.db.connect();
  tx(c, [&] {
    c.execute("INSERT INTO parent (name) VALUES ('outer')");
    try {
      f.db.execute("INSERT INTO parent (name) VALUES ('nested')");
      ADD_FAILURE() << "the nested write went in";
    } catch (const SQLiteBusy& e) {
      EXPECT_NE(std::string(e.what()).find("this thread already writes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.db.scalar("SELECT count(*) FROM parent").as_int(), 0);  // reads go on
  });
  EXPECT_EQ(f.db.scalar("SELECT group_concat(name) FROM parent").as_text(), "outer");
}

TEST(SQLite, AFileReplacedUnderIdleConnectionsIsOpenedAfresh) {
  Fixture f;
  f.db.execute("INSERT INTO parent (name) VALUES ('old')");
  {
    auto a = f.db.connect();
    auto b = f.db.connect();
  }
  const auto fresh = f.dir / "fresh.sqlite3";
  SQLite(fresh).execute("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)");
  SQLite(fresh).execute("INSERT INTO parent (name) VALUES ('new')");
  // Moved into place the way a restore would: the old journal files go with
  // the old file.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(f.db.path().string() + suffix);
  std::filesystem::rename(fresh, f.db.path());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.db.scalar("SELECT group_concat(name) FROM parent").as_text(), "new");
  EXPECT_FALSE(f.db.table_exists("child"));
}

// The change stamp a cache keeps its reading by: it stays while nothing is
// committed, moves with a commit of any connection, is never repeated by
// another SQLite of the same file, and its connection closes with the rest,
// so that a close leaves the file whole without -wal and -shm beside it.
TEST(SQLite, AChangeStampMovesWithEveryCommitAndClosesWithTheDatabase) {
  Fixture f;
  const auto first = f.db.change_stamp();
  ASSERT_TRUE(first);
  f.db.scalar("SELECT count(*) FROM parent");
  EXPECT_EQ(SQLite(f.db).change_stamp(), first) << "a read, or a copy, does not move it";
  f.db.execute("INSERT INTO parent (name) VALUES ('a')");
  const auto second = f.db.change_stamp();
  EXPECT_NE(second, first);
  SQLiteConnection(f.db.path()).execute("INSERT INTO parent (name) VALUES ('b')");
  EXPECT_NE(f.db.change_stamp(), second) << "a commit of a connection of its own";
  const auto before = f.db.change_stamp();
  const auto other = SQLite(f.db.path()).change_stamp();
  EXPECT_NE(other, before) << "another SQLite of the same file";
  EXPECT_EQ(f.db.change_stamp(), before);

  f.db.close();
  EXPECT_EQ(f.db.change_stamp(), std::nullopt);
  for (const char* rest : {"-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(f.db.path().string() + rest)) << rest << " left after close";
  }
  EXPECT_EQ(SQLiteConnection(f.db.path()).scalar("SELECT count(*) FROM parent").as_int(), 2);
}

// A connection in use when the database closes (a statement of another
// thread, a job still ending) is given back a moment later: close() returns
// only after it, so that a process ending right after close() leaves the
// file whole, the last commit in it.
TEST(SQLite, CloseWaitsForAConnectionInUseSoTheLastCloseTakesTheLogIn) {
  Fixture f;
  std::barrier written(2);
  std::thread holder([&] {
    auto conn = f.db.connect();
    conn.execute("INSERT INTO parent (name) VALUES ('last')");
    written.arrive_and_wait();
    // close() has begun once the change stamp is gone.
    while (f.db.change_stamp()) std::this_thread::yield();
    // The holder's call still runs for a moment.
    std::this_thread::sleep_for(20ms);
  });
  written.arrive_and_wait();
  f.db.close();
  // Looked at before the holder is joined: after close() alone.
  std::vector<std::string> left;
  for (const char* rest : {"-wal", "-shm"}) {
    if (std::filesystem::exists(f.db.path().string() + rest)) left.push_back(rest);
  }
  holder.join();
  EXPECT_TRUE(left.empty()) << left.front() << " left after close";
  EXPECT_EQ(SQLiteConnection(f.db.path()).scalar("SELECT count(*) FROM parent WHERE name = 'last'").as_int(), 1);
}

// Connections of many threads closing at the same moment (a job recording
// how it ended while the stop closes the idle ones): a close takes the log
// into the file only when it finds no other connection open, and two at once
// would each find the other and both leave the log. They close in turn, so
// the last of them takes it in.
TEST(SQLite, ConnectionsClosingAtOnceOnManyThreadsLeaveNoLog) {
  constexpr int kThreads = 6, kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    Fixture f;
    f.db.close();  // nothing is kept from now on: each connection closes when done
    std::barrier written(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto c = f.db.connect();
        c.execute("INSERT INTO parent (name) VALUES (?)", {std::to_string(t)});
        written.arrive_and_wait();
      });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> left;
    for (const char* rest : {"-wal", "-shm"}) {
      if (std::filesystem::exists(f.db.path().string() + rest)) left.push_back(rest);
    }
    ASSERT_TRUE(left.empty()) << left.front() << " left by connections closing at once, round " << round;
    EXPECT_EQ(SQLiteConnection(f.db.path()).scalar("SELECT count(*) FROM parent").as_int(), kThreads);
  }
}

// The close before the process ends waits for the calls in use longer than
// a stop's first close does: a call that ends a second later (a job's write
// on a loaded machine) still closes before it returns. And it makes the
// last close itself, trying again while another program has the file open
// for a moment, so that the file has no log beside it once that program has
// closed it (without taking the log in itself).
TEST(SQLite, TheLastCloseWaitsForSlowCallsAndOtherProgramsMoments) {
  Fixture f;
  std::barrier written(2);
  std::thread holder([&] {
    auto conn = f.db.connect();
    conn.execute("INSERT INTO parent (name) VALUES ('slow')");
    written.arrive_and_wait();
    std::this_thread::sleep_for(1s);
  });
  written.arrive_and_wait();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(f.db.path().c_str(), &other), SQLITE_OK);
  sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM parent", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread other_program([&] {
    std::this_thread::sleep_for(1200ms);  // past the holder's call
    sqlite3_close(other);
  });
  f.db.close_for_good();
  std::vector<std::string> left;
  for (const char* rest : {"-wal", "-shm"}) {
    if (std::filesystem::exists(f.db.path().string() + rest)) left.push_back(rest);
  }
  holder.join();
  other_program.join();
  EXPECT_TRUE(left.empty()) << left.front() << " left after the last close";
  EXPECT_EQ(SQLiteConnection(f.db.path()).scalar("SELECT count(*) FROM parent WHERE name = 'slow'").as_int(), 1);
}

// The close before the process ends lets no call begin after it (a job
// worker whose fetch ends during the stop), on the SQLite or a copy, so that
// no connection is open on the file when the process ends under it.
TEST(SQLite, TheLastCloseRefusesLaterCallsSoNoneOpensTheFileAgain) {
  Fixture f;
  f.db.execute("INSERT INTO parent (name) VALUES ('before')");
  const SQLite copy(f.db);
  f.db.close_for_good();
  for (const SQLite* db : std::initializer_list<const SQLite*>{&f.db, &copy}) {
    try {
      db->execute("INSERT INTO parent (name) VALUES ('after')");
      ADD_FAILURE() << "a write after the last close was taken";
    } catch (const SQLiteError& e) {
      EXPECT_EQ(e.code(), SQLITE_MISUSE) << e.what();
    }
    EXPECT_THROW(db->connect(), SQLiteError);
  }
  for (const char* rest : {"-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(f.db.path().string() + rest)) << rest << " left after the last close";
  }
  EXPECT_EQ(SQLiteConnection(f.db.path()).scalar("SELECT count(*) FROM parent").as_int(), 1);
}

// A write that fails for space is a full disk whatever SQLite calls it: the
// write-ahead log that cannot grow is SQLITE_FULL ("database or disk is
// full"); the first connection that cannot make the log's shared-memory index
// is a "disk I/O error", told from a failing disk only by its errno ENOSPC.
TEST(SQLite, WritesThatFailForSpaceAreAFullDiskWhateverSQLiteCallsThem) {
  testing_db::SmallDisk disk(4);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Case {
    const char* name;
    bool open_before_filling;
    int code;  // SQLite's primary result code
  };
  for (const Case& c : {Case{"the first connection on the full disk", false, SQLITE_IOERR},
                        Case{"a connection open before the disk filled", true, SQLITE_FULL}}) {
    SCOPED_TRACE(c.name);
    const auto path = disk / (c.open_before_filling ? "open.sqlite3" : "closed.sqlite3");
    SQLite(path).execute("CREATE TABLE t (v BLOB)");  // closed: its -wal and -shm files are gone
    std::optional<SQLite> db;
    if (c.open_before_filling) {
      db.emplace(path);
      db->execute("INSERT INTO t VALUES (zeroblob(10))");
    }
    disk.fill();
    try {
      if (!db) db.emplace(path);
      for (int i = 0; i < 100; ++i) db->execute("INSERT INTO t VALUES (zeroblob(65536))");
      ADD_FAILURE() << "every write fitted on the full disk";
    } catch (const SQLiteError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(e.system_errno(), c.code == SQLITE_IOERR ? ENOSPC : 0) << e.what();
      EXPECT_EQ(user_error(e).message(), "磁盘空间不足") << e.what();
    }
    db.reset();
    disk.free();
    // The same write works once there is room.
    SQLite(path).execute("INSERT INTO t VALUES (zeroblob(65536))");
  }
}

}  // namespace
}  // namespace qx::db
