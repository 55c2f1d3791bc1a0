// DataPaths: the data folder and its fixed entries. Immutable; safe to share.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace qx {

struct DataPaths {
  std::filesystem::path root;  // absolute, "~" expanded, symbolic links resolved

  // The given folder, or the default one (with "-dev" in development mode);
  // creates the folders (ensure) before returning. Throws StartFailure naming
  // the folder and the reason when a folder cannot be created or the folder
  // or its logs folder is not writable (a read-only file system).
  static DataPaths resolve(const std::optional<std::filesystem::path>& data_dir, bool dev);
  // Creates root, logs, cache, backups, backtests and journal; keeps existing ones.
  void ensure() const;

  std::filesystem::path duck_path() const { return root / "market.duckdb"; }
  std::filesystem::path sqlite_path() const { return root / "user.sqlite3"; }
  std::filesystem::path pid_path() const { return root / "backend.pid"; }
  std::filesystem::path logs_dir() const { return root / "logs"; }
  std::filesystem::path log_file() const { return root / "logs" / "backend.log"; }
  std::filesystem::path cache_dir() const { return root / "cache"; }
  std::filesystem::path backups_dir() const { return root / "backups"; }
  std::filesystem::path backtests_dir() const { return root / "backtests"; }
  std::filesystem::path journal_dir() const { return root / "journal"; }
  // The copies of the user database in the backups folder (regular files
  // named user-<date>.sqlite3), oldest first; none when the folder is missing
  // or unreadable.
  std::vector<std::filesystem::path> user_backups() const;
};

}  // namespace qx
