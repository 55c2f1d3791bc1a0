// The pid file backend.pid keeps one backend per data folder: a JSON object
// {"pid": N, "started_at": "<UTC ISO time>"} written whole, without a newline.
// Called only from the start-up and stop sequence of the main thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace qx {

// Ends a stale backend named in the file (SIGTERM, then SIGKILL after 5 s), then
// writes the file for this process. A file that cannot be read or parsed names
// no process; a live process that is not a backend is never signalled.
void acquire_pid_file(const std::filesystem::path& pid_path);
// Deletes the file only when it names this process; all errors are ignored.
void release_pid_file(const std::filesystem::path& pid_path);

// The pid a pid file names, if any.
std::optional<long> read_pid_file(const std::filesystem::path& pid_path);
// True when the process runs the quibex-backend executable (by /proc/<pid>/exe).
bool is_backend_process(long pid);
bool process_exists(long pid);

}  // namespace qx
