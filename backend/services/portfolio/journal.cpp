/*
 * Keeps trade journal entries in the journal_entries table and their images as files in the
 * journal folder. Creating and updating both gather the input into one set of fields, pass it
 * through a shared check, bind the result to the SQL and answer by reading the row back. Reads
 * turn rows into entries and then add security names, which are not stored with the entry. An
 * image is written under a new name before the row points to it, and the image it replaces is
 * removed last. A stored image path is checked against the entry's own naming form before a file
 * is opened or deleted through it.
 */
#include "services/portfolio/journal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <unistd.h>
#include <fcntl.h>
#include <cerrno>
#include <cstring>

#include "core/base/base64.h"
#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/db/sqlite.h"
#include "core/db/stored_rows.h"
#include "data/store/securities_repo.h"
#include "data/symbol_input.h"
#include "data/symbols.h"
#include "data/text.h"
#include "services/portfolio/book.h"
#include "services/portfolio/files.h"
#include "services/portfolio/statement.h"

namespace qx::journal {

namespace {

const log::Logger journal_log("quibex.journal");

constexpr std::array<std::string_view, 6> EMOTIONS = {"calm", "fomo", "fear", "greedy", "revenge", "other"};
// Used both for accepting uploads and for recognising stored paths: dropping an extension here
// would also make existing images with it count as missing.
constexpr std::array<std::string_view, 4> IMAGE_EXTS = {"png", "jpg", "jpeg", "webp"};

// The file name of a stored image path when it has exactly the form this
// entry's uploads get ("journal/{id}-{32 hex}.{ext}"), else nullopt.
std::optional<std::string> safe_image_name(std::int64_t entry_id, const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string_view p = *stored;
  std::string prefix = "journal/" + std::to_string(entry_id) + "-";
  // The dash closes the id, so entry 1 does not match a path that starts with "journal/12-".
  if (p.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view rest = p.substr(prefix.size());
  // 32 hex digits, the dot and at least one character of extension make 34; the fixed indexes
  // below rely on this.
  if (rest.size() < 34) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (rest[32] != '.') return std::nullopt;
  std::string_view ext = rest.substr(33);
  if (std::find(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), ext) == IMAGE_EXTS.end()) return std::nullopt;
  // Drops the 8 characters of "journal/", so what is left is a bare file name with no slash, ready
  // to be used relative to the journal folder.
  return std::string(p.substr(8));
}

std::filesystem::path journal_dir(Runtime& rt) {
  if (!rt.paths) throw internal_error();
  return rt.paths->journal_dir();
}

// Call it only once no row names the file any more. A failed unlink ends in a warning, because by
// then the change to the row has already been made.
void delete_image(Runtime& rt, std::int64_t entry_id, const std::optional<std::string>& stored) {
  if (!stored) return;
  auto name = safe_image_name(entry_id, stored);
  // Only the last path component goes to the log, as the stored text may have any form here.
  std::string shown = std::filesystem::path(*stored).filename().string();
  if (!name) {
    journal_log.warning("journal image missing: {}", shown);
    return;
  }
  // The name is unlinked relative to the opened folder, and the open fails if the journal folder
  // itself is a symbolic link. unlinkat does not follow a link at the name either: it would remove
  // the link, not its target.
  int dfd = ::open(journal_dir(rt).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  int rc = dfd < 0 ? -1 : ::unlinkat(dfd, name->c_str(), 0);
  // Saved before close, which may change errno. When the open failed this is the open's error, so
  // a journal folder that does not exist is also logged as a missing image.
  int err = errno;
  if (dfd >= 0) ::close(dfd);
  if (rc == 0) return;
  if (err == ENOENT) journal_log.warning("journal image missing: {}", *name);
  else journal_log.warning("journal image delete failed: {} {}", *name, std::strerror(err));
}

// Null, empty text and JSON that is not an array all give no tags, and array elements that are not
// strings are dropped.
std::vector<std::string> parse_tags(const db::Value& v) {
  std::vector<std::string> out;
  if (v.is_null() || v.as_text().empty()) return out;
  Json j = parse_json(v.as_text());
  if (!j.is_array()) return out;
  for (const auto& t : j) {
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

schemas::JournalEntry entry_of(const db::SqlRow& r) {
  schemas::JournalEntry e;
  e.id = r["id"].as_int();
  e.transaction_id = r["transaction_id"].opt_int();
  e.symbol = r["symbol"].opt_text();
  // A date that cannot be parsed becomes day 0, and unreadable timestamps below become default
  // values, so one bad cell does not fail the read.
  e.date = IsoDate{parse_iso_date(r["date"].as_text()).value_or(0)};
  e.title = r["title"].opt_text();
  e.reason = r["reason"].opt_text();
  e.plan = r["plan"].opt_text();
  e.emotion = r["emotion"].opt_text();
  e.tags = parse_tags(r["tags"]);
  e.image_path = r["image_path"].opt_text();
  e.created_at = ZonedTime::parse(r["created_at"].as_text()).value_or(ZonedTime{});
  e.updated_at = ZonedTime::parse(r["updated_at"].as_text()).value_or(ZonedTime{});
  return e;
}

// Looks up all symbols in one call. Names are optional: if the lookup throws, the map stays empty
// and the entries go out without them.
void add_names(Runtime& rt, std::vector<schemas::JournalEntry>& entries) {
  std::vector<std::string> symbols;
  for (const auto& e : entries) {
    if (e.symbol) symbols.push_back(*e.symbol);
  }
  if (symbols.empty() || !rt.securities) return;
  std::map<std::string, std::string> names;
  try {
    names = rt.securities->names(symbols);
  } catch (const std::exception& e) {
    journal_log.warning("journal names unavailable: {}", e.what());
  }
  for (auto& e : entries) {
    if (!e.symbol) continue;
    auto it = names.find(*e.symbol);
    if (it != names.end()) e.name = it->second;
  }
}

std::optional<db::SqlRow> row(Runtime& rt, std::int64_t id) {
  return portfolio::user_db(rt).one("SELECT * FROM journal_entries WHERE id = ?", {id});
}

// The editable fields as checked and cleaned.
struct Fields {
  std::optional<std::int64_t> transaction_id;
  std::optional<std::string> symbol;
  // Optional so that check can report a missing date together with the other problems;
  // field_params dereferences it and so must only see checked fields.
  std::optional<IsoDate> date;
  std::optional<std::string> title, reason, plan, emotion;
  std::vector<std::string> tags;
};

// Collects every problem before throwing once, so the caller gets the full list in detail.errors.
Fields check(Runtime& rt, Fields f) {
  Json errors = Json::array();
  auto err = [&](std::string path, std::string message) {
    errors.push_back(Json{{"path", std::move(path)}, {"message", std::move(message)}});
  };
  if (!f.date) err("date", "日期不能为空");
  if (f.symbol) {
    std::string s = data::read_symbol(*f.symbol);
    // A blank symbol clears the field and is not an error.
    if (data::trim_text(s).empty()) f.symbol.reset();
    else if (!data::is_well_formed_symbol(s)) err("symbol", data::bad_symbol_message(*f.symbol));
    else f.symbol = s;
  }
  if (f.emotion && std::find(EMOTIONS.begin(), EMOTIONS.end(), *f.emotion) == EMOTIONS.end()) {
    err("emotion", "情绪取值不对");
  }
  // Tags are trimmed, and blank or repeated ones dropped, before the limit applies: 12 tags sent
  // with 2 repeats count as 10 and pass.
  std::vector<std::string> tags;
  for (const auto& t : f.tags) {
    std::string c(data::trim_text(t));
    if (!c.empty() && std::find(tags.begin(), tags.end(), c) == tags.end()) tags.push_back(std::move(c));
  }
  if (tags.size() > MAX_TAGS) err("tags", "标签最多 " + std::to_string(MAX_TAGS) + " 个");
  f.tags = std::move(tags);
  if (f.transaction_id && !portfolio::user_db(rt).one("SELECT 1 FROM transactions WHERE id = ?", {*f.transaction_id})) {
    err("transaction_id", "成交记录不存在");
  }
  if (!errors.empty()) throw bad_request("交易日志不合法", Json{{"errors", errors}});
  return f;
}

// The order must match the first eight columns of both the INSERT and the UPDATE; callers append
// the timestamps, and the id, after them. Tags are stored as a JSON array, which the tag filter of
// list_entries reads with json_each.
db::Params field_params(const Fields& f) {
  return {f.transaction_id, f.symbol, f.date->iso(), f.title, f.reason, f.plan, f.emotion,
          dump_json(Json(f.tags))};
}

}  // namespace

std::optional<std::string> image_kind(std::string_view h) {
  if (h.size() >= 4 && h.substr(0, 4) == "\x89PNG") return "png";
  if (h.size() >= 3 && h.substr(0, 3) == "\xFF\xD8\xFF") return "jpeg";
  // RIFF is a container shared with other formats, so the type at bytes 8 to 11 decides; bytes 4
  // to 7 hold a length and are skipped.
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

std::optional<std::string> decode_base64(std::string_view t) { return base64_decode(t); }

schemas::JournalEntry get(Runtime& rt, std::int64_t entry_id) {
  auto r = row(rt, entry_id);
  if (!r) throw not_found("交易日志", entry_id);
  std::vector<schemas::JournalEntry> one{entry_of(*r)};
  add_names(rt, one);
  return std::move(one.front());
}

Page<schemas::JournalEntry> list_entries(Runtime& rt, const std::optional<std::string>& symbol,
                                         const std::optional<std::string>& tag, std::int64_t limit,
                                         std::optional<std::int64_t> before) {
  // The always-true condition lets each filter append its own AND. Parameters are bound by
  // position, so each must be added in the same order as its placeholder.
  std::string sql = "SELECT * FROM journal_entries WHERE 1 = 1";
  db::Params params;
  if (symbol) {
    data::require_symbol(*symbol);  // a code no entry can have is named, not answered with an empty page
    sql += " AND symbol = ?";
    params.emplace_back(*symbol);
  }
  if (tag) {
    // Whole tags only: a filter never matches a tag that merely contains it.
    // A damaged tags text matches nothing instead of failing the query.
    sql += " AND CASE WHEN json_valid(journal_entries.tags) THEN EXISTS (SELECT 1 FROM json_each(journal_entries.tags) "
           "WHERE json_each.value = ?) ELSE 0 END";
    params.emplace_back(*tag);
  }
  if (before) {
    // Strictly below the cursor: if a full page ends at id 71, next_cursor is "71" and the next
    // page starts at the highest id under it, with no entry repeated.
    sql += " AND id < ?";
    params.emplace_back(*before);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  params.emplace_back(limit);
  Page<schemas::JournalEntry> page;
  const auto rows = portfolio::user_db(rt).query(sql, params);
  page.items = db::read_each(rows, "journal_entries", entry_of);
  add_names(rt, page.items);
  // The page is full by the rows read, a left-out row included.
  if (static_cast<std::int64_t>(rows.size()) == limit && !rows.empty()) {
    page.next_cursor = std::to_string(rows.back()["id"].as_int());
  }
  return page;
}

schemas::JournalEntry create(Runtime& rt, const schemas::JournalIn& in) {
  Fields f = check(rt, Fields{in.transaction_id, in.symbol, in.date, in.title, in.reason, in.plan, in.emotion,
                              in.tags});
  db::Params params = field_params(f);
  // Read once and bound twice, so a new entry has equal created_at and updated_at.
  std::string now = portfolio::now_text(rt);
  params.emplace_back(now);
  params.emplace_back(now);
  std::int64_t id = portfolio::user_db(rt).execute(
      "INSERT INTO journal_entries (transaction_id, symbol, date, title, reason, plan, emotion, tags, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      params);
  return get(rt, id);
}

schemas::JournalEntry update(Runtime& rt, std::int64_t entry_id, const schemas::JournalPatch& p,
                             const std::set<std::string>& sent) {
  // Starts from the stored entry and overlays only the members sent, then checks the whole result.
  // Untouched fields are therefore checked again too: a stored transaction_id whose transaction is
  // gone is refused until the body changes or clears it.
  schemas::JournalEntry cur = get(rt, entry_id);
  Fields f{cur.transaction_id, cur.symbol, cur.date, cur.title, cur.reason, cur.plan, cur.emotion, cur.tags};
  auto has = [&](const char* name) { return sent.count(name) > 0; };
  if (has("transaction_id")) f.transaction_id = p.transaction_id;
  if (has("symbol")) f.symbol = p.symbol;
  if (has("date")) f.date = p.date;
  if (has("title")) f.title = p.title;
  if (has("reason")) f.reason = p.reason;
  if (has("plan")) f.plan = p.plan;
  if (has("emotion")) f.emotion = p.emotion;
  // Tags sent as null become an empty list, whereas a date sent as null is refused by check.
  if (has("tags")) f.tags = p.tags.value_or(std::vector<std::string>{});
  f = check(rt, std::move(f));
  db::Params params = field_params(f);
  params.emplace_back(portfolio::now_text(rt));
  params.emplace_back(entry_id);
  portfolio::user_db(rt).execute(
      "UPDATE journal_entries SET transaction_id = ?, symbol = ?, date = ?, title = ?, reason = ?, plan = ?, "
      "emotion = ?, tags = ?, updated_at = ? WHERE id = ?",
      params);
  return get(rt, entry_id);
}

void remove(Runtime& rt, std::int64_t entry_id) {
  // Read first because the image path is lost with the row; this also raises NOT_FOUND for an
  // unknown id.
  schemas::JournalEntry cur = get(rt, entry_id);
  portfolio::user_db(rt).execute("DELETE FROM journal_entries WHERE id = ?", {entry_id});
  delete_image(rt, entry_id, cur.image_path);
}

schemas::JournalEntry set_image(Runtime& rt, std::int64_t entry_id, const std::optional<std::string>& path,
                                const std::optional<std::string>& png_base64) {
  schemas::JournalEntry cur = get(rt, entry_id);
  // Equal means both were given or neither was; each case is refused.
  if (path.has_value() == png_base64.has_value()) throw bad_request("path 和 png_base64 只能给一个");
  std::string data, ext;
  if (png_base64) {
    // Bounds the decoded size before decoding. An image of exactly 10485760 bytes encodes to
    // 13981016 characters, which gives 10485762 here, hence the 2 spare bytes for padding. The
    // exact limit is applied to the decoded data further down.
    if (png_base64->size() / 4 * 3 > MAX_IMAGE_BYTES + 2) throw bad_request("图片超过 10 MB");
    auto decoded = decode_base64(*png_base64);
    if (!decoded) throw bad_request("图片数据不是合法的 base64");
    data = std::move(*decoded);
    // Data sent as Base64 must be PNG: a JPEG sent this way fails the content check below.
    ext = "png";
  } else {
    std::filesystem::path p(*path);
    ext = portfolio::lower_ascii(p.extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    if (std::find(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), ext) == IMAGE_EXTS.end()) {
      throw bad_request("只支持 png、jpg、jpeg、webp 图片");
    }
    if (!p.is_absolute()) throw bad_request("图片文件不存在");
    portfolio::FileRead r = portfolio::read_user_file(p, MAX_IMAGE_BYTES, false);
    if (r.status == portfolio::FileRead::Status::missing) throw bad_request("图片文件不存在");
    if (r.status == portfolio::FileRead::Status::too_big) throw bad_request("图片超过 10 MB");
    data = std::move(r.data);
  }
  if (data.size() > MAX_IMAGE_BYTES) throw bad_request("图片超过 10 MB");
  auto kind = image_kind(std::string_view(data).substr(0, 12));
  // image_kind knows only "jpeg", so "jpg" is mapped for the comparison while the file keeps its
  // own extension. An unrecognised kind is nullopt, which equals no string and is refused.
  std::string want = ext == "jpg" ? "jpeg" : ext;
  if (kind != want) throw bad_request("文件内容不是对应格式的图片");

  // The random part gives each upload a new name, so the current image stays intact until the row
  // has moved on. The form must remain one that safe_image_name accepts, or the image could be
  // neither served nor deleted.
  std::string name = std::to_string(entry_id) + "-" + portfolio::random_hex32() + "." + ext;
  std::filesystem::path dir = journal_dir(rt);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  try {
    portfolio::replace_file(dir / name, data, false);
  } catch (const std::exception& e) {
    journal_log.warning("journal image write failed: {} {}", name, e.what());
    throw internal_error();
  }
  try {
    portfolio::user_db(rt).execute("UPDATE journal_entries SET image_path = ?, updated_at = ? WHERE id = ?",
                                   {"journal/" + name, portfolio::now_text(rt), entry_id});
  } catch (...) {
    // A refused write (the file busy) leaves no image behind that no entry names.
    std::filesystem::remove(dir / name, ec);
    throw;
  }
  // Last on purpose: had the write or the update failed, the row would still name the old image,
  // which must then still exist.
  delete_image(rt, entry_id, cur.image_path);
  return get(rt, entry_id);
}

Image image_file(Runtime& rt, std::int64_t entry_id) {
  schemas::JournalEntry cur = get(rt, entry_id);
  auto name = safe_image_name(entry_id, cur.image_path);
  if (!name) throw not_found("附图", entry_id);
  portfolio::FileRead r = portfolio::read_in_dir(journal_dir(rt), *name, MAX_IMAGE_BYTES);
  // Any failed read, including a file over the size limit, is answered as a missing image.
  if (r.status != portfolio::FileRead::Status::ok) throw not_found("附图", entry_id);
  std::string ext = name->substr(name->rfind('.') + 1);
  Image img;
  img.data = std::move(r.data);
  // Both "jpg" and "jpeg" fall through to image/jpeg; safe_image_name has already excluded other
  // extensions.
  img.content_type = ext == "png" ? "image/png" : ext == "webp" ? "image/webp" : "image/jpeg";
  return img;
}

}  // namespace qx::journal
