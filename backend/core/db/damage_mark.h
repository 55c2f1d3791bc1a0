// Remembers, from one run to the next, that a database file was found
// damaged, so that a later run neither writes into it nor merges its
// write-ahead log into it: a damaged block that no start-up read reaches would
// otherwise let the next start write its own rows into the file it was told is
// left as it is.
//
// The mark is a small file beside the database (`<file>.damaged`) naming the
// file's identity: device, inode, size and modification time. A file put in
// its place (moved there, copied over it, or created afresh after the user
// moved it aside) differs in at least one of them and is taken as a new file;
// the stale mark is then removed.
//
// Thread-safety: the functions may be called from any thread; they touch only
// the mark's file, which one process writes at a time (the database's lock).
#pragma once
#include <filesystem>
#include <string_view>

namespace qx::db {

// Where the mark of `file` lies.
std::filesystem::path damage_mark_path(const std::filesystem::path& file);

// Writes (or rewrites) the mark with the file's present identity and `why`
// (for the log and whoever reads the mark). Never throws: a mark that cannot
// be written is logged, and the file is then only protected for this run.
void mark_file_damaged(const std::filesystem::path& file, std::string_view why) noexcept;

// Whether the file at `file` is the very one a mark says was found damaged.
// A mark that names another file (or none: the file is gone), or that cannot
// be read as a mark, is removed and the answer is false. Never throws.
bool file_marked_damaged(const std::filesystem::path& file) noexcept;

}  // namespace qx::db
