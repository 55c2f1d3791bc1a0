// Test helper: holds a DuckDB file open the way another program would, so that
// tests can check how the backend reacts to a locked market database.
//   qx_duck_lock_holder <database file>
// Writes "READY" on standard output once the file is open and keeps it open
// until standard input ends (or the process is killed).
#include <duckdb.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qx_duck_lock_holder <database file>\n");
    return 2;
  }
  duckdb_database db = nullptr;
  char* err = nullptr;
  duckdb_config cfg = nullptr;
  duckdb_create_config(&cfg);
  duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
  duckdb_set_config(cfg, "autoload_known_extensions", "false");
  if (duckdb_open_ext(argv[1], &db, cfg, &err) == DuckDBError) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], err ? err : "?");
    return 1;
  }
  duckdb_destroy_config(&cfg);
  std::puts("READY");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  duckdb_close(&db);
  return 0;
}
