#include "core/base/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/base/app_dirs.h"
#include "core/base/errors.h"
#include "core/base/write_failure.h"

namespace qx {

namespace {
std::filesystem::path expand_user(const std::filesystem::path& p) {
  auto s = p.string();
  if (s == "~" || s.starts_with("~/")) {
    return user_home() / s.substr(s.size() > 1 ? 2 : 1);
  }
  return p;
}
}  // namespace

namespace {
[[noreturn]] void refuse_folder(const std::filesystem::path& folder, int err) {
  throw StartFailure(unwritable_data_folder(folder, err));
}
}  // namespace

DataPaths DataPaths::resolve(const std::optional<std::filesystem::path>& data_dir, bool dev) {
  std::filesystem::path root = data_dir ? expand_user(*data_dir) : default_data_dir(dev);
  root = std::filesystem::absolute(root);
  DataPaths paths;
  try {
    std::filesystem::create_directories(root);
    paths.root = std::filesystem::canonical(root);
    paths.ensure();
  } catch (const std::filesystem::filesystem_error& e) {
    refuse_folder(root, e.code().value());
  }
  // Folders that exist already are not written by ensure(): a read-only
  // folder would only fail later, where the log cannot say so.
  for (const auto& dir : {paths.root, paths.logs_dir()}) {
    if (::access(dir.c_str(), W_OK) != 0) refuse_folder(paths.root, errno);
  }
  return paths;
}

void DataPaths::ensure() const {
  for (const auto& dir : {root, logs_dir(), cache_dir(), backups_dir(), backtests_dir(), journal_dir()}) {
    std::filesystem::create_directories(dir);
  }
}

std::vector<std::filesystem::path> DataPaths::user_backups() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(backups_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && f.starts_with("user-") && f.ends_with(".sqlite3") && f.size() > 13) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qx
