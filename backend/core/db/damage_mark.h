// Remembers, from one run to the next, that a database file was found
// damaged, so that a later run neither writes into it nor merges its
// write-ahead log into it: a damaged block that no start-up read reaches would
// otherwise let the next start write its own rows into the file it was told is
// left as it is.
//
// The mark is a small file beside the database (`<file>.damaged`) naming the
// file by what stays with its bytes: its size and a SHA-256 digest of its
// first and last 256 KiB. A touch, a move, or a copy of the data folder
// (`cp -a`, a user's backup, whose mark then names the copy as well) keeps
// the file the one found damaged. A file with other bytes put in its place
// (copied over it, moved there, created afresh after the user moved it aside)
// is taken as a new file and the stale mark is removed. Bytes changed only
// between the first and last 256 KiB do not make another file: nothing but
// the user replaces the file, and a replacement (another database, another
// state of it) differs in its headers or its size.
//
// Marks of an earlier form name the file by device, inode, size and
// modification time. Such a mark still counts while all four match (the file
// untouched since it was marked) and is then rewritten in the present form,
// so that from then on a touch or a copy keeps it; a mismatch makes it stale.
//
// The file is read through a descriptor: closing any descriptor of a file
// drops every lock the process holds on it, DuckDB's among them. While the
// process holds the file open in DuckDB, the mark is written from a
// descriptor the caller keeps open until DuckDB has closed the file.
//
// Thread-safety: the functions may be called from any thread; they touch only
// the mark's file, which one process writes at a time (the database's lock).
#pragma once
#include <filesystem>
#include <string_view>

namespace qx::db {

// Where the mark of `file` lies.
std::filesystem::path damage_mark_path(const std::filesystem::path& file);

// Writes (or rewrites) the mark with the file's present size and digest and
// `why` (for the log and whoever reads the mark). The file is read from
// `open_file` when it is a descriptor of it (kept open by the caller), else
// through a descriptor of its own, which must then not be a file the process
// holds locked. Never throws: a mark that cannot be written is logged, and the
// file is then only protected for this run.
void mark_file_damaged(const std::filesystem::path& file, std::string_view why, int open_file = -1) noexcept;

// Whether the file at `file` is the very one a mark says was found damaged.
// A mark that names another file (or none: the file is gone), or that cannot
// be read as a mark, is removed and the answer is false; a file that is there
// but cannot be read now keeps its mark and counts as damaged. Reads the file
// through a descriptor of its own: call it only while the process holds no
// lock on the file (DuckDB does not have it open). Never throws.
bool file_marked_damaged(const std::filesystem::path& file) noexcept;

}  // namespace qx::db
