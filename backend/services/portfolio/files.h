// File helpers of the workspace: reading a user-named file without trusting
// it (no blocking on a FIFO, the size taken from the open descriptor, never
// more read than the limit allows), replacing a file whole through a
// temporary name and a rename, and random names. Safe from any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::portfolio {

struct FileRead {
  enum class Status { ok, missing, too_big };
  Status status = Status::missing;
  std::string data;
};

// Opens the path read-only and non-blocking, checks the open descriptor: not
// a regular file (or not openable) is `missing`; a size above max_bytes (or,
// when exclusive, equal to it) is `too_big`. Reads at most max_bytes + 1
// bytes and checks the count read again, so a file that grows meanwhile is
// still refused.
FileRead read_user_file(const std::filesystem::path& path, std::uint64_t max_bytes, bool exclusive);

// The same inside `dir` for a plain file name, never following a symbolic
// link at the last step.
FileRead read_in_dir(const std::filesystem::path& dir, std::string_view name, std::uint64_t max_bytes);

// Writes data to `<path>.<unique>.tmp` beside the path (or `<path>.tmp` when
// unique is false) and renames it over the path. Throws std::runtime_error
// with the reason on failure (the temporary file removed).
void replace_file(const std::filesystem::path& path, std::string_view data, bool unique = true);

// 32 random lower-case hexadecimal characters (a version-4 UUID without hyphens).
std::string random_hex32();

}  // namespace qx::portfolio
