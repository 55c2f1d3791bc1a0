// Conversations in the user database: ai_conversations (one row each) and
// ai_messages (the blocks exactly as sent to and received from the model, so a
// later turn sends the history back unchanged), and the view that turns them
// into what the user sees.
//
// A ConvHandle is one open conversation, used by one stream (or background
// run) at a time; the conversation's lock keeps two turns apart. Without
// persistence (background runs) the rows live only in the handle. Every
// database call takes its own connection; the rows of one round are written
// in one immediate transaction.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx::db {
class SQLite;
}

namespace qx::ai {

using NowFn = std::function<SysTime()>;

struct ConvRow {
  std::int64_t seq = 0;
  std::string role;
  Json content;  // {blocks, display, meta}
};

class ConvHandle {
 public:
  // Loads the rows of a stored conversation (unless it is new or not stored).
  static ConvHandle open(std::shared_ptr<db::SQLite> db, std::string id, bool persist, bool created, NowFn now);
  // Inserts the conversation row (when stored); a handle marked created.
  static ConvHandle create(std::shared_ptr<db::SQLite> db, std::string id, std::optional<std::string> title,
                           std::string task, std::string model, const Json& context, bool persist, NowFn now);

  const std::string& id() const { return id_; }
  bool persist() const { return persist_; }
  bool created() const { return created_; }
  const std::vector<ConvRow>& rows() const { return rows_; }
  // The rows as request messages ({role, content: blocks}).
  Json history() const;
  void begin_turn(const Json& blocks, const std::optional<std::string>& display);
  void append_assistant(const Json& blocks, const Json& meta);
  // The assistant row and the user row with the tool results, in one transaction.
  void append_round(const Json& blocks, const Json& meta, const Json& tool_results);
  void update_last_assistant_meta(const Json& patch);
  void end_turn();
  // Removes what the current turn stored; a conversation this handle created
  // goes whole when no turn of it completed.
  void rollback_turn();
  std::int64_t last_input_total() const;
  bool turn_open() const { return turn_start_.has_value(); }

 private:
  void store(std::vector<ConvRow> rows);

  std::shared_ptr<db::SQLite> db_;
  std::string id_;
  bool persist_ = true;
  bool created_ = false;
  NowFn now_;
  std::vector<ConvRow> rows_;
  std::optional<std::int64_t> turn_start_;
  int turns_done_ = 0;
};

// 32 lowercase hexadecimal characters of a random UUID.
std::string new_conversation_id();

// 404 NOT_FOUND (resource "conversation") unless it exists.
void require_conversation(const db::SQLite& db, const std::string& id);
// The input_total of the conversation's last assistant row (0 without one).
std::int64_t stored_last_input_total(const db::SQLite& db, const std::string& id);
// Briefs {id, title, task, model, mode, created_at, updated_at}: newest
// created first with a task filter, else newest activity first. A symbol
// filter that is no well-formed symbol raises bad_symbol.
Json list_conversations(const db::SQLite& db, std::int64_t limit, const std::optional<std::string>& task,
                        const std::optional<std::string>& symbol);
// The conversation as the user sees it (tool rounds and corrections folded
// into one assistant message after each user message).
Json conversation_view(const db::SQLite& db, const std::string& id);
// Deletes it and blanks its id in the answer cache entries that point to it.
void delete_conversation(const db::SQLite& db, const std::string& id);
// The first 30 characters of the message, whitespace collapsed, as the title
// of a chat conversation that has none.
void set_title_if_empty(const db::SQLite& db, const std::string& id, const std::string& message);
// The stored time text as answered ("...+00:00" kept).
std::string title_of(std::string_view message);

}  // namespace qx::ai
