// The name one database file goes by within this process, whatever path
// spells it: the registries that keep one thing per open file (the market
// database's instances, the user database's write turns) key by it.
#pragma once
#include <filesystem>
#include <string>

namespace qx::db {

// The absolute path with symbolic links resolved as far as the file exists;
// the path as given when even that fails.
inline std::string file_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec).string();
  return ec ? path.string() : key;
}

}  // namespace qx::db
