// Remembers, from one run to the next, that a database file was found
// damaged, so that a later run neither writes into it nor merges its
// write-ahead log into it: a damaged block that no start-up read reaches would
// otherwise let the next start write its own rows into the file it was told is
// left as it is.
//
// The mark is a small file beside the database (`<file>.damaged`) naming the
// file by what stays with its bytes: its size and a SHA-256 digest of the
// whole file. A touch, a move, or a copy of the data folder (`cp -a`, a
// user's backup, whose mark then names the copy as well) keeps the file the
// one found damaged. A file with other bytes anywhere put in its place
// (copied over it, moved there, created afresh after the user moved it aside,
// a backup of the data folder made before the damage, which differs only
// where the damage lies) is taken as the file it is and the stale mark is
// removed.
//
// Cost: where a mark lies beside a file of the marked size, telling it from
// the marked one reads the whole file (in 1 MiB pieces), which may take
// gigabytes and seconds; so does writing a mark. A file with no mark beside
// it, or of another size, is not read.
//
// Marks of earlier forms still refuse the file they named, and are then
// rewritten in the present form: those naming it by its size and a digest of
// its first and last 256 KiB count while both match; those naming it by
// device, inode, size and modification time count while all four match (the
// file untouched since it was marked). A mismatch makes either stale.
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

// Writes (or rewrites) the mark with the file's present size and whole-file
// digest (reading all of it) and `why` (for the log and whoever reads the
// mark). The file is read from `open_file` when it is a descriptor of it (kept open by the caller), else
// through a descriptor of its own, which must then not be a file the process
// holds locked. Never throws: a mark that cannot be written is logged, and the
// file is then only protected for this run.
void mark_file_damaged(const std::filesystem::path& file, std::string_view why, int open_file = -1) noexcept;

// Whether the file at `file` is the very one a mark says was found damaged.
// A mark that names another file (or none: the file is gone), or that cannot
// be read as a mark, is removed and the answer is false; a file that is there
// but cannot be read now keeps its mark and counts as damaged. Without a mark
// nothing is read; with one, the whole file may be. Reads the file through a
// descriptor of its own: call it only while the process holds no lock on the
// file (DuckDB does not have it open). Never throws.
bool file_marked_damaged(const std::filesystem::path& file) noexcept;

}  // namespace qx::db
