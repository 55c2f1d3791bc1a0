// The two watchers that end the backend when the desktop shell goes away: the
// standard-input watcher ("shutdown" line or end of input) and the parent
// watcher (parent process gone). Both are detached threads that only call the
// given stop function; the process does not wait for them.
#pragma once
#include <functional>
#include <istream>

namespace qx {

// True for a line that, without surrounding white space, is exactly "shutdown".
bool is_shutdown_line(std::string_view line);

// Reads lines until a shutdown line, the end of input or a read error, then
// logs and calls stop.
void run_stdin_watch(std::istream& in, const std::function<void()>& stop);
void start_stdin_watch(std::function<void()> stop);
// Every 2 s while should_run(): when the parent is gone, logs and calls stop.
void start_parent_watch(long parent_pid, std::function<bool()> should_run, std::function<void()> stop);

}  // namespace qx
