#include "core/db/migrations.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/base/log.h"
#include "core/db/migrations_embedded.h"

namespace qx::db {
namespace {

const log::Logger lg("quibex.migrations");

void sort_files(std::vector<MigrationFile>& files) {
  std::sort(files.begin(), files.end(), [](const MigrationFile& a, const MigrationFile& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<int> migration_number(std::string_view name) {
  // Four digits, an underscore, anything, ".sql".
  if (name.size() < 10) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  if (name[4] != '_') return std::nullopt;
  if (name.substr(name.size() - 4) != ".sql") return std::nullopt;
  return std::stoi(std::string(name.substr(0, 4)));
}

std::vector<MigrationFile> shipped_migrations(std::string_view kind) {
  std::vector<MigrationFile> out;
  for (std::size_t i = 0; i < detail::kEmbeddedMigrationCount; ++i) {
    const auto& f = detail::kEmbeddedMigrations[i];
    if (kind != f.kind) continue;
    const auto number = migration_number(f.name);
    if (!number) continue;
    out.push_back({*number, f.name, std::string(reinterpret_cast<const char*>(f.data), f.size)});
  }
  sort_files(out);
  return out;
}

std::vector<MigrationFile> load_migration_dir(const std::filesystem::path& dir) {
  std::vector<MigrationFile> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const auto number = migration_number(name);
    if (!number) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back({*number, name, text.str()});
  }
  sort_files(out);
  return out;
}

std::string requirement_of(std::string_view text) {
  text = text.substr(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  const auto eol = text.find('\n');
  const std::string_view first = text.substr(0, eol);
  constexpr std::string_view marker = "-- requires:";
  if (first.substr(0, marker.size()) != marker) return {};
  return std::string(trim(first.substr(first.find(':') + 1)));
}

bool fts5_trigram_available(SQLiteConnection& conn) {
  try {
    conn.exec_script("CREATE VIRTUAL TABLE temp._fts_probe USING fts5(x, tokenize='trigram')");
    conn.exec_script("DROP TABLE temp._fts_probe");
    return true;
  } catch (const SQLiteError&) {
    return false;
  }
}

int migrate_sqlite(const std::filesystem::path& db_path, const std::vector<MigrationFile>& files,
                   const RequirementCheck& requirement_met) {
  SQLiteConnection conn(db_path);
  int version = static_cast<int>(conn.scalar("PRAGMA user_version").as_int());
  for (const auto& f : files) {
    if (f.number <= version) continue;
    lg.info("sqlite migration {}", f.name);
    std::string_view text = f.text;
    const std::string req = requirement_of(f.text);
    if (!req.empty()) {
      const bool met = requirement_met ? requirement_met(conn, req)
                                       : (req == "fts5_trigram" && fts5_trigram_available(conn));
      if (!met) {
        lg.warning("sqlite migration {} skipped: {} unavailable", f.name, req);
        text = {};
      }
    }
    std::string script = "BEGIN IMMEDIATE;\n";
    script += text;
    script += "\nPRAGMA user_version = " + std::to_string(f.number) + ";\nCOMMIT;";
    try {
      conn.exec_script(script);
    } catch (const std::exception& e) {
      if (conn.in_transaction()) {
        try {
          conn.exec_script("ROLLBACK");
        } catch (...) {
        }
      }
      lg.error("sqlite migration {} failed: {}", f.name, e.what());
      throw;
    }
    version = f.number;
  }
  return version;
}

int migrate_sqlite(const std::filesystem::path& db_path) {
  return migrate_sqlite(db_path, shipped_migrations("sqlite"));
}

int migrate_duck(DuckDB& duck, const std::vector<MigrationFile>& files) {
  duck.execute("CREATE TABLE IF NOT EXISTS _schema_version (version INTEGER)");
  int version = static_cast<int>(duck.scalar("SELECT coalesce(max(version), 0) FROM _schema_version").as_int());
  for (const auto& f : files) {
    if (f.number <= version) continue;
    lg.info("duckdb migration {}", f.name);
    try {
      duck.write([&](DuckCursor& c) {
        c.execute_script(f.text);
        c.execute("DELETE FROM _schema_version");
        c.execute("INSERT INTO _schema_version VALUES (?)", {f.number});
      });
    } catch (const std::exception& e) {
      lg.error("duckdb migration {} failed: {}", f.name, e.what());
      throw;
    }
    version = f.number;
  }
  return version;
}

int migrate_duck(DuckDB& duck) { return migrate_duck(duck, shipped_migrations("duck")); }

std::shared_ptr<DuckDB> run_migrations(const DataPaths& paths) {
  migrate_sqlite(paths.sqlite_path());
  auto duck = std::make_shared<DuckDB>(paths.duck_path());
  migrate_duck(*duck);
  return duck;
}

void exit_db_locked() {
  lg.error("DuckDB is locked by another process");
  log::flush();
  std::fputs("QUIBEX_ERROR {\"code\":\"DB_LOCKED\"}\n", stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(3);
}

std::shared_ptr<DuckDB> run_migrations_or_exit(const DataPaths& paths) {
  try {
    return run_migrations(paths);
  } catch (const DbLockedError& e) {
    lg.debug("{}", e.what());
    exit_db_locked();
  }
}

}  // namespace qx::db
