// Damaging a database file the way a failing disk does: fixed random bytes
// written over a part of it, anywhere or over the block of the market
// database that holds one table's column.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/db/duck.h"

namespace qx::testing_db {

// Writes `size` pseudo-random bytes, the same in every run, over the file at
// `offset`.
inline void write_random_bytes(const std::filesystem::path& file, std::uintmax_t offset,
                               std::size_t size = 64 * 1024) {
  std::mt19937 gen(83);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where the block holding `table`.`column` of the table's newest rows (the
// largest part of its last group of rows) starts in the market database
// `file`, which no process may hold: DuckDB names the blocks, each 256 KiB
// long after the file's three headers of 4 KiB.
inline std::uintmax_t column_block_offset(const std::filesystem::path& file, const std::string& table,
                                          const std::string& column) {
  db::DuckDB duck(file);
  const db::Value block = duck.scalar("SELECT block_id FROM pragma_storage_info('" + table +
                                      "') WHERE column_name = ? AND block_id >= 0 ORDER BY row_group_id DESC, count DESC LIMIT 1",
                                      {column});
  duck.close();
  return 3 * 4096 + static_cast<std::uintmax_t>(block.as_int()) * 256 * 1024;
}

}  // namespace qx::testing_db
