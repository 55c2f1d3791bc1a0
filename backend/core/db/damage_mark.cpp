#include "core/db/damage_mark.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/log.h"

namespace qx::db {
namespace {

const log::Logger mark_log("quibex.db.damage");

// What tells one file from another put at the same path.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  bool operator==(const Identity&) const = default;
};

constexpr std::array<const char*, 4> kFields = {"device", "inode", "size", "modified_ns"};

std::optional<Identity> identity_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

// The identity a mark names; nullopt for anything that is not a mark this
// program wrote (the mark is read like any file from outside).
std::optional<Identity> read_mark(const std::filesystem::path& mark) {
  std::ifstream in(mark, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const Json doc = parse_json(text);
  if (!doc.is_object()) return std::nullopt;
  std::array<std::uint64_t, 4> values{};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto it = doc.find(kFields[i]);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    values[i] = it->get<std::uint64_t>();
  }
  return Identity{values[0], values[1], values[2], values[3]};
}

}  // namespace

std::filesystem::path damage_mark_path(const std::filesystem::path& file) {
  std::filesystem::path mark = file;
  mark += ".damaged";
  return mark;
}

void mark_file_damaged(const std::filesystem::path& file, std::string_view why) noexcept {
  try {
    const auto id = identity_of(file);
    if (!id) {
      mark_log.error("cannot mark {} as damaged: the file cannot be read", file.string());
      return;
    }
    Json doc = Json::object();
    doc["file"] = file.filename().string();
    doc["device"] = id->device;
    doc["inode"] = id->inode;
    doc["size"] = id->size;
    doc["modified_ns"] = id->modified_ns;
    doc["why"] = std::string(why);
    const auto mark = damage_mark_path(file);
    auto tmp = mark;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << dump_json(doc) << '\n';
      out.flush();
      if (!out) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        mark_log.error("cannot write the damage mark {}", mark.string());
        return;
      }
    }
    std::filesystem::rename(tmp, mark);
  } catch (const std::exception& e) {
    mark_log.error("cannot mark {} as damaged: {}", file.string(), e.what());
  }
}

bool file_marked_damaged(const std::filesystem::path& file) noexcept {
  try {
    const auto mark = damage_mark_path(file);
    std::error_code ec;
    if (!std::filesystem::exists(mark, ec)) return false;
    const auto marked = read_mark(mark);
    const auto present = identity_of(file);
    if (marked && present && *marked == *present) return true;
    mark_log.info("{} is not the file found damaged before ({}): the mark is removed", file.string(),
                  !marked ? "the mark cannot be read" : present ? "another file took its place" : "it is gone");
    std::filesystem::remove(mark, ec);
    return false;
  } catch (const std::exception& e) {
    mark_log.error("cannot read the damage mark of {}: {}", file.string(), e.what());
    return false;
  }
}

}  // namespace qx::db
