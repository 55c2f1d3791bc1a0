// The trade journal: dated entries (title, reason, plan, emotion, tags),
// each optionally tied to a symbol and a ledger transaction, with at most one
// image kept as a file in the data folder's journal folder (the row stores
// its path relative to the data folder).
//
// Image files are only ever named journal/{entry id}-{32 hex}.{ext}; a stored
// path of any other form (or of another entry) is never opened, replaced or
// deleted: it counts as a missing image. Files inside journal/ are opened
// without following a symbolic link.
//
// Thread-safety: no state; each call takes its own connection.
// Errors (QxError): NOT_FOUND "交易日志", "附图"; BAD_REQUEST "交易日志不合法"
// with detail.errors, and the image messages ("path 和 png_base64 只能给一个",
// "图片数据不是合法的 base64", "只支持 png、jpg、jpeg、webp 图片",
// "图片文件不存在", "图片超过 10 MB", "文件内容不是对应格式的图片").
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app/envelope.h"
#include "schemas/journal.h"

namespace qx {
struct Runtime;
}

namespace qx::journal {

inline constexpr std::uint64_t MAX_IMAGE_BYTES = 10485760;  // exactly 10 MiB is accepted
inline constexpr std::size_t MAX_TAGS = 10;

schemas::JournalEntry get(Runtime& rt, std::int64_t entry_id);
// A symbol filter that is no well-formed symbol raises bad_symbol.
Page<schemas::JournalEntry> list_entries(Runtime& rt, const std::optional<std::string>& symbol,
                                         const std::optional<std::string>& tag, std::int64_t limit,
                                         std::optional<std::int64_t> before);
schemas::JournalEntry create(Runtime& rt, const schemas::JournalIn& in);
// sent: the members the body carried (a member sent as null clears the field).
schemas::JournalEntry update(Runtime& rt, std::int64_t entry_id, const schemas::JournalPatch& patch,
                             const std::set<std::string>& sent);
// Deletes the row, then its image file; a file already gone or failing to go
// is only a warning.
void remove(Runtime& rt, std::int64_t entry_id);
schemas::JournalEntry set_image(Runtime& rt, std::int64_t entry_id, const std::optional<std::string>& path,
                                const std::optional<std::string>& png_base64);

struct Image {
  std::string data;
  std::string content_type;
};
Image image_file(Runtime& rt, std::int64_t entry_id);

// "png", "jpeg" or "webp" by the first bytes, else nullopt.
std::optional<std::string> image_kind(std::string_view head);
// Strict Base64 (standard alphabet, padding only at the end); nullopt otherwise.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace qx::journal
