// The migration files compiled into the binary (generated at build time from
// backend/db/migrations). Read by the migration runner only.
#pragma once
#include <cstddef>

namespace qx::db::detail {

struct EmbeddedFile {
  const char* kind;  // "sqlite" or "duck"
  const char* name;  // file name, e.g. "0001_init.sql"
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedMigrations[];
extern const std::size_t kEmbeddedMigrationCount;

}  // namespace qx::db::detail
