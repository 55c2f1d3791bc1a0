#include "core/base/paths.h"

#include <cstdlib>

#include "core/base/app_dirs.h"

namespace qx {

namespace {
std::filesystem::path expand_user(const std::filesystem::path& p) {
  auto s = p.string();
  if (s == "~" || s.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / s.substr(s.size() > 1 ? 2 : 1);
  }
  return p;
}
}  // namespace

DataPaths DataPaths::resolve(const std::optional<std::filesystem::path>& data_dir, bool dev) {
  std::filesystem::path root = data_dir ? expand_user(*data_dir) : default_data_dir(dev);
  root = std::filesystem::absolute(root);
  std::filesystem::create_directories(root);
  DataPaths paths{std::filesystem::canonical(root)};
  paths.ensure();
  return paths;
}

void DataPaths::ensure() const {
  for (const auto& dir : {root, logs_dir(), cache_dir(), backups_dir(), backtests_dir(), journal_dir()}) {
    std::filesystem::create_directories(dir);
  }
}

}  // namespace qx
