// SettingsStore: the backend's 29 user settings. Each has a dotted key, a
// built-in default and a validator that checks a new value and may normalise
// it. Only values the user changed are stored (SQLite table `settings`);
// every other key answers its default, so a fresh installation needs no row.
//
// Built once at start right after the migrations (open_settings) and held by
// the service container; the settings route changes it through patch(), a few
// services store their own key with set().
//
// Thread-safety: any thread may call any member. One lock guards the values
// in memory (readers copy under it); writers do not hold it while writing
// SQLite, so two racing patches may interleave, each atomic in the database.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/paths.h"

namespace qx::config {

// The 29 keys in DEFAULTS order (also the order of every full answer).
const std::vector<std::string>& settings_keys();
// The built-in default of a key; throws std::out_of_range for an unknown key.
Json settings_default(std::string_view key);

// Checks a patch against the current values of all keys and returns its
// normalised values (in the patch's order). Raises QxError BAD_REQUEST with
// the message "<key>：<problem>" and detail {"key": key} for the first bad
// entry ("未知的设置项：<key>" for an unknown one), then "手动代理模式必须填写
// 代理地址" (detail.key "network.proxy_url") when manual proxy mode would end
// without a proxy address. A patch that is not an object is a BAD_REQUEST too.
Json validate_patch(const Json& patch, const Json& current);

class SettingsStore {
 public:
  // A store that answers defaults and keeps changes in memory only.
  SettingsStore();
  // Loads the stored values of the 29 keys from the user database; rows of
  // other keys are ignored (and kept), values that are not valid JSON are
  // skipped. Throws db::SQLiteError when the database cannot be read.
  explicit SettingsStore(std::filesystem::path db_path);

  // The stored value, else the default; an independent copy. Throws
  // std::out_of_range for an unknown key (a programming error).
  Json get(std::string_view key) const;
  // Every key in DEFAULTS order.
  Json all() const;

  // Store without validation. set_many takes an object; in one immediate
  // transaction; on failure (db::SQLiteError) neither the table nor the
  // values in memory change. Throws std::out_of_range for an unknown key.
  void set(std::string_view key, const Json& value);
  void set_many(const Json& values);

  // Validates the whole patch (validate_patch), stores the normalised values
  // all or nothing, and returns the stored keys in the patch's order. An
  // empty patch raises BAD_REQUEST "没有要修改的设置" with detail {"key": null}.
  std::vector<std::string> patch(const Json& patch);

 private:
  std::optional<std::filesystem::path> db_path_;
  mutable std::mutex mu_;
  std::shared_ptr<Json> values_;  // only keys that were stored
};

// Start-up step 8: the store over user.sqlite3 (migrations have run).
std::shared_ptr<SettingsStore> open_settings(const DataPaths& paths);

}  // namespace qx::config
