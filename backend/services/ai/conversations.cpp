/*
 * Keeps conversations as numbered rows, in memory and, when persist is set, in SQLite, and answers
 * the list, view and delete requests on the stored ones. A turn starts with begin_turn, grows
 * through append_round and append_assistant, and closes with end_turn or rollback_turn, which
 * relies on the start that begin_turn recorded. New rows pass through store(), which numbers them
 * and writes the database before memory. A row's content holds blocks for the model, display for
 * the user's visible words, and meta, from which conversation_view and the token totals read.
 */
#include "services/ai/util.h"
#include "services/ai/conversations.h"

#include <random>

#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "data/symbol_input.h"
#include "services/ai/guard.h"
#include "services/ai/pricing.h"

namespace qx::ai {
namespace {

// Unreadable text reads as an empty object, so lookups with a default, as in conversation_view,
// fall back instead of failing.
Json parse_stored(const std::string& text) {
  Json j = parse_json(text);
  return j.is_discarded() ? Json::object() : j;
}

}  // namespace

// Rows are loaded only for a stored conversation that already existed; a new or unpersisted one
// starts empty. The created flag is kept because rollback_turn treats a conversation made by this
// handle differently.
ConvHandle ConvHandle::open(std::shared_ptr<db::SQLite> db, std::string id, bool persist, bool created, NowFn now) {
  ConvHandle h;
  h.db_ = std::move(db);
  h.id_ = std::move(id);
  h.persist_ = persist;
  h.created_ = created;
  h.now_ = std::move(now);
  if (persist && !created) {
    for (const auto& r : h.db_->query("SELECT seq, role, content FROM ai_messages WHERE conversation_id = ? ORDER BY seq",
                                      {h.id_}))
      h.rows_.push_back({r["seq"].as_int(), r["role"].as_text(), parse_stored(r["content"].as_text())});
  }
  return h;
}

ConvHandle ConvHandle::create(std::shared_ptr<db::SQLite> db, std::string id, std::optional<std::string> title,
                              std::string task, std::string model, const Json& context, bool persist, NowFn now) {
  // The insert has to come before the return below, which moves db, id and now away. A missing
  // title is stored as NULL, the state set_title_if_empty looks for.
  if (persist) {
    const std::string ts = iso_seconds(now());
    db->execute(
        "INSERT INTO ai_conversations (id, title, task, model, context, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, title ? db::Value(*title) : db::Value(), task, model, json_text(context), ts, ts});
  }
  return open(std::move(db), std::move(id), persist, true, std::move(now));
}

// Only role and blocks are handed on; display and meta stay out of the model's input.
Json ConvHandle::history() const {
  Json out = Json::array();
  for (const auto& r : rows_) out.push_back({{"role", r.role}, {"content", r.content["blocks"]}});
  return out;
}

// Sequence numbers passed in are overwritten: after a last row 4, two new rows become 5 and 6, and
// an empty conversation starts at 1. Memory is extended only after the transaction, so if that
// throws, rows_ is unchanged and the numbers are used again.
void ConvHandle::store(std::vector<ConvRow> rows) {
  std::int64_t next = rows_.empty() ? 1 : rows_.back().seq + 1;
  for (auto& r : rows) r.seq = next++;
  if (persist_) {
    const std::string ts = iso_seconds(now_());
    auto conn = db_->connect();
    db::tx(conn, [&] {
      for (const auto& r : rows)
        conn.execute("INSERT INTO ai_messages (conversation_id, seq, role, content, created_at) VALUES (?, ?, ?, ?, ?)",
                     {id_, r.seq, r.role, json_text(r.content), ts});
      conn.execute("UPDATE ai_conversations SET updated_at = ? WHERE id = ?", {ts, id_});
    });
  }
  for (auto& r : rows) rows_.push_back(std::move(r));
}

// The recorded start is the number store() is about to give the user row, so a rollback removes
// that row too. Without display the row is not shown as a user message in conversation_view.
void ConvHandle::begin_turn(const Json& blocks, const std::optional<std::string>& display) {
  turn_start_ = rows_.empty() ? 1 : rows_.back().seq + 1;
  store({{0, "user", Json{{"blocks", blocks}, {"display", display ? Json(*display) : Json()}, {"meta", Json::object()}}}});
}

void ConvHandle::append_assistant(const Json& blocks, const Json& meta) {
  store({{0, "assistant", Json{{"blocks", blocks}, {"display", nullptr}, {"meta", meta}}}});
}

// The tool calls and their results are stored in one call, because the Messages API rejects a
// history in which a tool_use lacks its tool_result. The null display keeps the results row inside
// the assistant's group when viewed.
void ConvHandle::append_round(const Json& blocks, const Json& meta, const Json& tool_results) {
  store({{0, "assistant", Json{{"blocks", blocks}, {"display", nullptr}, {"meta", meta}}},
         {0, "user", Json{{"blocks", tool_results}, {"display", nullptr}, {"meta", Json::object()}}}});
}

// Patches the newest assistant row key by key, leaving other meta keys in place. The stored row is
// rewritten whole under its old seq, and without an assistant row nothing happens.
void ConvHandle::update_last_assistant_meta(const Json& patch) {
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (it->role != "assistant") continue;
    for (const auto& [k, v] : patch.items()) it->content["meta"][k] = v;
    if (persist_)
      db_->execute("UPDATE ai_messages SET content = ? WHERE conversation_id = ? AND seq = ?",
                   {json_text(it->content), id_, it->seq});
    return;
  }
}

// The count tells a later rollback that the conversation has finished turns worth keeping.
void ConvHandle::end_turn() {
  ++turns_done_;
  turn_start_.reset();
}

// Does nothing unless a turn is open, so a call after end_turn is harmless. With a turn that began
// at 5, rows 5 and up go while 1 to 4 stay.
void ConvHandle::rollback_turn() {
  if (!turn_start_) return;
  const std::int64_t start = *turn_start_;
  std::erase_if(rows_, [&](const ConvRow& r) { return r.seq >= start; });
  if (persist_) {
    // A conversation made by this handle that never finished a turn is removed itself, so a failed
    // first question leaves no empty entry in the list.
    if (created_ && turns_done_ == 0)
      db_->execute("DELETE FROM ai_conversations WHERE id = ?", {id_});
    else
      db_->execute("DELETE FROM ai_messages WHERE conversation_id = ? AND seq >= ?", {id_, start});
  }
  turn_start_.reset();
}

// The newest assistant row alone decides: if it has no input_total the answer is 0, even when an
// older row has one.
std::int64_t ConvHandle::last_input_total() const {
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it)
    if (it->role == "assistant") return it->content["meta"].value("input_total", std::int64_t{0});
  return 0;
}

// Gives 32 hex digits without dashes. The generator is per thread, so concurrent callers need no
// lock.
std::string new_conversation_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (auto& c : s) c = kHex[rng() % 16];
  s[12] = '4';                       // version 4
  s[16] = kHex[8 + (rng() % 4)];     // variant 10xx
  return s;
}

void require_conversation(const db::SQLite& db, const std::string& id) {
  if (!db.one("SELECT 1 FROM ai_conversations WHERE id = ?", {id})) throw not_found("conversation", id);
}

// The stored counterpart of last_input_total, reading one row instead of loading the conversation.
std::int64_t stored_last_input_total(const db::SQLite& db, const std::string& id) {
  auto row = db.one(
      "SELECT content FROM ai_messages WHERE conversation_id = ? AND role = 'assistant' ORDER BY seq DESC LIMIT 1",
      {id});
  if (!row) return 0;
  Json c = parse_stored((*row)["content"].as_text());
  const Json meta = c.value("meta", Json::object());
  return meta.is_object() ? meta.value("input_total", std::int64_t{0}) : 0;
}

Json list_conversations(const db::SQLite& db, std::int64_t limit, const std::optional<std::string>& task,
                        const std::optional<std::string>& symbol) {
  // The constant condition lets each filter append its own AND. Parameters must be added in the
  // same order as their placeholders, with the limit last.
  std::string sql = "SELECT id, title, task, model, context, created_at, updated_at FROM ai_conversations WHERE 1 = 1";
  db::Params p;
  if (task) {
    sql += " AND task = ?";
    p.emplace_back(*task);
  }
  if (symbol) {
    data::require_symbol(*symbol);  // a code no report can have is named, not answered with an empty list
    // json_valid stands in front because json_extract raises an error on malformed JSON.
    sql += " AND json_valid(context) AND json_extract(context, '$.params.symbol') = ?";
    p.emplace_back(*symbol);
  }
  // With a task filter the newest created come first; otherwise the most recently active do.
  sql += task ? " ORDER BY created_at DESC" : " ORDER BY updated_at DESC";
  sql += " LIMIT ?";
  p.emplace_back(limit);
  Json out = Json::array();
  for (const auto& r : db.query(sql, p)) {
    Json ctx = parse_stored(r["context"].as_text());
    Json mode;
    if (ctx.is_object() && ctx.contains("params") && ctx["params"].is_object() && ctx["params"].contains("mode"))
      mode = ctx["params"]["mode"];
    out.push_back({{"id", r["id"].as_text()},
                   {"title", r["title"].is_null() ? Json() : Json(r["title"].as_text())},
                   {"task", r["task"].as_text()},
                   {"model", r["model"].as_text()},
                   {"mode", mode},
                   {"created_at", r["created_at"].as_text()},
                   {"updated_at", r["updated_at"].as_text()}});
  }
  return out;
}

// Folds the rows between two visible user messages into one assistant message. Rows 1 (user with
// display), 2 (assistant), 3 (tool results) and 4 (assistant) give two messages, with seq 1 and 2.
Json conversation_view(const db::SQLite& db, const std::string& id) {
  auto conv = db.one("SELECT id, title, task, model, context, created_at, updated_at FROM ai_conversations WHERE id = ?",
                     {id});
  if (!conv) throw not_found("conversation", id);
  Json messages = Json::array();
  struct Group {
    std::vector<std::pair<std::int64_t, Json>> rows;  // seq, content (assistant rows only keep meta/blocks)
    std::vector<std::string> roles;
    std::string last_created;
  } group;
  // Tools and text are gathered over the whole group, while the last non-empty display_md and
  // result win. The message takes its seq from the group's first row and its time from the last.
  // An empty group adds nothing, so two user messages in a row are fine.
  auto close_group = [&] {
    if (group.rows.empty()) return;
    std::string display_md, joined;
    Json tools = Json::array();
    Json result;
    for (std::size_t i = 0; i < group.rows.size(); ++i) {
      // User rows in a group, such as tool results, count for its seq and time but add no text.
      if (group.roles[i] != "assistant") continue;
      const Json& c = group.rows[i].second;
      const Json meta = c.value("meta", Json::object());
      if (auto d = str_at(meta, "display_md"); !d.empty()) display_md = d;
      if (meta.contains("result") && !meta["result"].is_null() && !meta["result"].empty()) result = meta["result"];
      for (const auto& t : meta.value("tools", Json::array())) tools.push_back(t);
      for (const auto& b : c.value("blocks", Json::array())) {
        if (str_at(b, "type") != "text") continue;
        if (!joined.empty()) joined += "\n\n";
        joined += str_at(b, "text");
      }
    }
    messages.push_back({{"seq", group.rows.front().first},
                        {"role", "assistant"},
                        {"text", display_md.empty() ? filter_text(joined).text : display_md},
                        {"tools", std::move(tools)},
                        {"result", result},
                        {"created_at", group.last_created}});
    group = {};
  };
  for (const auto& r : db.query("SELECT seq, role, content, created_at FROM ai_messages WHERE conversation_id = ? "
                                "ORDER BY seq",
                                {id})) {
    Json c = parse_stored(r["content"].as_text());
    const std::string role = r["role"].as_text();
    // Only a string display marks a user row as visible; with null it joins the current group.
    if (role == "user" && c.contains("display") && c["display"].is_string()) {
      close_group();
      messages.push_back({{"seq", r["seq"].as_int()},
                          {"role", "user"},
                          {"text", c["display"]},
                          {"tools", Json::array()},
                          {"result", nullptr},
                          {"created_at", r["created_at"].as_text()}});
      continue;
    }
    group.rows.emplace_back(r["seq"].as_int(), std::move(c));
    group.roles.push_back(role);
    group.last_created = r["created_at"].as_text();
  }
  // No user message follows the last group, so it has to be closed here.
  close_group();
  const auto& cv = *conv;
  return {{"id", cv["id"].as_text()},
          {"title", cv["title"].is_null() ? Json() : Json(cv["title"].as_text())},
          {"task", cv["task"].as_text()},
          {"model", cv["model"].as_text()},
          {"context", parse_stored(cv["context"].as_text())},
          {"messages", std::move(messages)},
          {"created_at", cv["created_at"].as_text()},
          {"updated_at", cv["updated_at"].as_text()}};
}

void delete_conversation(const db::SQLite& db, const std::string& id) {
  // Makes an unknown id raise not_found, where the delete alone would quietly match nothing.
  require_conversation(db, id);
  // The conversation and the cached answers that name it change together.
  auto conn = db.connect();
  db::tx(conn, [&] {
    conn.execute("DELETE FROM ai_conversations WHERE id = ?", {id});
    const std::string quoted = "%\"" + id + "\"%";
    // LIKE only narrows the candidates, since the quoted id may occur elsewhere in a value; the
    // parsed field decides.
    for (const auto& r : conn.query("SELECT key, value FROM ai_cache WHERE value LIKE ?", {quoted})) {
      Json v = parse_json(r["value"].as_text());
      if (!v.is_object() || str_at(v, "conversation_id") != id) continue;
      // Only the reference is blanked, so the cached answer itself remains.
      v["conversation_id"] = "";
      conn.execute("UPDATE ai_cache SET value = ? WHERE key = ?", {json_text(v), r["key"].as_text()});
    }
  });
}

// Runs of whitespace become one space, and those at either end vanish, because a space is written
// only before a following character: "  a \n b " gives "a b". The cut to 30 comes after
// collapsing, so whitespace does not use up the length.
std::string title_of(std::string_view message) {
  std::string collapsed;
  bool space = false;
  for (char c : message) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  return std::string(utf8_prefix(collapsed, 30));
}

// The NULL test inside the UPDATE lets the first title stand without a separate read; later calls
// change nothing.
void set_title_if_empty(const db::SQLite& db, const std::string& id, const std::string& message) {
  db.execute("UPDATE ai_conversations SET title = ? WHERE id = ? AND title IS NULL", {title_of(message), id});
}

}  // namespace qx::ai
