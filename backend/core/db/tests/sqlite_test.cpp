#include <stdexcept>

#include "core/db/sqlite.h"
#include "core/db/tests/temp_dir.h"

namespace qx::db {
namespace {

using testing_db::TempDir;

struct Fixture {
  TempDir dir;
  SQLite db{dir / "user.sqlite3"};
  Fixture() {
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

}  // namespace
}  // namespace qx::db
