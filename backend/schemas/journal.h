// Records of the trade journal routes (/api/v1/journal): entries, the
// request bodies and the image upload. Plain values; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "data/symbols.h"

namespace qx::schemas {

// Carries a trade journal entry through its life: JournalIn brings in a new one, JournalPatch an
// edit, and JournalEntry is the form sent back. The entry adds what neither body can set: the id,
// the stored name, the image path and the two timestamps. Symbols in the bodies and the query pass
// through data::read_symbol, so one reading of a code serves both writing and filtering. The
// length limits are shared by create and edit, so an edit cannot bring in longer text than a
// create.
inline constexpr std::size_t MAX_JOURNAL_TITLE = 100;
// Bounds reason and plan separately, so one entry may hold up to this much in each of the two.
inline constexpr std::size_t MAX_JOURNAL_TEXT = 5000;

struct JournalEntry {
  std::int64_t id = 0;
  std::optional<std::int64_t> transaction_id;
  std::optional<std::string> symbol;
  std::optional<std::string> name;  // the symbol's stored name
  IsoDate date;
  std::optional<std::string> title;
  std::optional<std::string> reason;
  std::optional<std::string> plan;
  std::optional<std::string> emotion;
  std::vector<std::string> tags;
  std::optional<std::string> image_path;
  ZonedTime created_at;
  ZonedTime updated_at;
};
QX_RECORD(JournalEntry, id, transaction_id, symbol, name, date, title, reason, plan, emotion, tags, image_path,
          created_at, updated_at)

struct JournalIn {
  std::optional<std::int64_t> transaction_id;
  std::optional<std::string> symbol;
  IsoDate date;
  std::optional<std::string> title;
  std::optional<std::string> reason;
  std::optional<std::string> plan;
  std::optional<std::string> emotion;
  std::vector<std::string> tags;
  // The limits 32, 16 and 100 are written out again in JournalPatch::rules; change both together,
  // or an edit would accept what a create refuses.
  static void rules(schema::Rules<JournalIn>& r) {
    r(&JournalIn::symbol).read_as(data::read_symbol).max_length(32).doc("证券代码");
    r(&JournalIn::title).max_length(MAX_JOURNAL_TITLE).doc("标题");
    r(&JournalIn::reason).max_length(MAX_JOURNAL_TEXT).doc("交易理由");
    r(&JournalIn::plan).max_length(MAX_JOURNAL_TEXT).doc("计划");
    r(&JournalIn::emotion).max_length(16).doc("calm、fomo、fear、greedy、revenge 或 other");
    r(&JournalIn::tags).max_length(100).with_default().doc("标签");
  }
};
QX_RECORD(JournalIn, transaction_id, symbol, date, title, reason, plan, emotion, tags)

// Only the fields sent change; a field sent as null becomes null (tags an
// empty list); `date` cannot be cleared.
struct JournalPatch {
  std::optional<std::int64_t> transaction_id;
  std::optional<std::string> symbol;
  std::optional<IsoDate> date;
  std::optional<std::string> title;
  std::optional<std::string> reason;
  std::optional<std::string> plan;
  std::optional<std::string> emotion;
  // Wrapped in an optional, unlike JournalIn::tags, because an empty list is itself a valid new
  // value. It also has no with_default, which would blur a field left out with one that was sent.
  std::optional<std::vector<std::string>> tags;
  static void rules(schema::Rules<JournalPatch>& r) {
    r(&JournalPatch::symbol).read_as(data::read_symbol).max_length(32);
    r(&JournalPatch::title).max_length(MAX_JOURNAL_TITLE);
    r(&JournalPatch::reason).max_length(MAX_JOURNAL_TEXT);
    r(&JournalPatch::plan).max_length(MAX_JOURNAL_TEXT);
    r(&JournalPatch::emotion).max_length(16);
    r(&JournalPatch::tags).max_length(100);
  }
};
QX_RECORD(JournalPatch, transaction_id, symbol, date, title, reason, plan, emotion, tags)

struct JournalImageIn {
  std::optional<std::string> path;
  std::optional<std::string> png_base64;
  // Either field may be empty as far as these rules go, so the code that takes the record must
  // settle which source to use.
  static void rules(schema::Rules<JournalImageIn>& r) {
    r(&JournalImageIn::path).max_length(4096).doc("图片文件的绝对路径");
    r(&JournalImageIn::png_base64).doc("PNG 图片的 base64");
  }
};
QX_RECORD(JournalImageIn, path, png_base64)

struct JournalQuery {
  std::optional<std::string> symbol;
  std::optional<std::string> tag;
  std::int64_t limit = 50;
  std::optional<std::int64_t> before;
  static void rules(schema::Rules<JournalQuery>& r) {
    r(&JournalQuery::symbol).read_as(data::read_symbol);
    r(&JournalQuery::limit).ge(1).le(200).with_default();
  }
};
QX_RECORD(JournalQuery, symbol, tag, limit, before)

struct EntryPath {
  std::int64_t entry_id = 0;
};
QX_RECORD(EntryPath, entry_id)

}  // namespace qx::schemas
