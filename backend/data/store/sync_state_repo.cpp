#include "data/store/sync_state_repo.h"

#include "core/db/duck.h"

namespace qx {
namespace {

std::optional<SysTime> opt_time(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto* t = v.get_if<db::InstantUs>()) return from_micros(t->us);
  return std::nullopt;
}

// The first `max` code points of UTF-8 text (a cut never splits a character).
std::string first_chars(std::string_view s, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      if (chars == max) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

db::Value cursor_value(const std::optional<std::string>& c) { return c ? db::Value(*c) : db::Value(); }

}  // namespace

SyncStateRepo::SyncStateRepo(std::shared_ptr<db::DuckDB> duck, std::shared_ptr<const Clock> clock)
    : duck_(std::move(duck)), clock_(std::move(clock)) {}

SysTime SyncStateRepo::now() const { return clock_ ? clock_->now() : std::chrono::system_clock::now(); }

std::optional<SyncState> SyncStateRepo::get(std::string_view task, std::string_view scope) const {
  auto row = duck_->one(
      "SELECT last_success_at, last_attempt_at, last_error, \"cursor\" FROM sync_state WHERE task = ? AND scope = ?",
      {task, scope});
  if (!row) return std::nullopt;
  SyncState s;
  s.last_success_at = opt_time((*row)[0]);
  s.last_attempt_at = opt_time((*row)[1]);
  s.last_error = (*row)[2].opt_text();
  s.cursor = (*row)[3].opt_text();
  return s;
}

bool SyncStateRepo::has_success(std::string_view task, std::string_view scope) const {
  return last_success(task, scope).has_value();
}

std::optional<SysTime> SyncStateRepo::last_success(std::string_view task, std::string_view scope) const {
  auto row = duck_->one("SELECT last_success_at FROM sync_state WHERE task = ? AND scope = ?", {task, scope});
  if (!row) return std::nullopt;
  return opt_time((*row)[0]);
}

void SyncStateRepo::mark_success(std::string_view task, std::string_view scope,
                                 const std::optional<std::string>& cursor) {
  const db::Value t = db::InstantUs{to_micros(now())};
  duck_->execute(
      "INSERT INTO sync_state (task, scope, last_success_at, last_attempt_at, last_error, \"cursor\") "
      "VALUES (?, ?, ?, ?, NULL, ?) ON CONFLICT (task, scope) DO UPDATE SET "
      "last_success_at = EXCLUDED.last_success_at, last_attempt_at = EXCLUDED.last_attempt_at, last_error = NULL, "
      "\"cursor\" = coalesce(EXCLUDED.\"cursor\", sync_state.\"cursor\")",
      {task, scope, t, t, cursor_value(cursor)});
  gen_.bump();
}

void SyncStateRepo::mark_error(std::string_view task, std::string_view scope, std::string_view error) {
  const db::Value t = db::InstantUs{to_micros(now())};
  duck_->execute(
      "INSERT INTO sync_state (task, scope, last_success_at, last_attempt_at, last_error, \"cursor\") "
      "VALUES (?, ?, NULL, ?, ?, NULL) ON CONFLICT (task, scope) DO UPDATE SET "
      "last_attempt_at = EXCLUDED.last_attempt_at, last_error = EXCLUDED.last_error",
      {task, scope, t, first_chars(error, SYNC_ERROR_MAX_CHARS)});
  gen_.bump();
}

void SyncStateRepo::set_cursor(std::string_view task, std::string_view scope,
                               const std::optional<std::string>& cursor) {
  duck_->execute(
      "INSERT INTO sync_state (task, scope, \"cursor\") VALUES (?, ?, ?) ON CONFLICT (task, scope) DO UPDATE SET "
      "\"cursor\" = EXCLUDED.\"cursor\"",
      {task, scope, cursor_value(cursor)});
  gen_.bump();
}

std::set<std::string> SyncStateRepo::done_scopes(std::string_view task) const {
  std::set<std::string> out;
  for (const auto& row :
       duck_->rows("SELECT scope FROM sync_state WHERE task = ? AND last_success_at IS NOT NULL", {task})) {
    out.insert(row[0].as_text());
  }
  return out;
}

void SyncStateRepo::delete_(std::string_view task, std::string_view scope) {
  duck_->execute("DELETE FROM sync_state WHERE task = ? AND scope = ?", {task, scope});
  gen_.bump();
}

}  // namespace qx
