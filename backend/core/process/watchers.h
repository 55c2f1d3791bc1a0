// The two watchers that end the backend when the desktop shell goes away: the
// standard-input watcher ("shutdown" line or end of input) and the parent
// watcher (parent process gone). Both are detached threads that only call the
// given stop function; the process does not wait for them.
#pragma once
#include <chrono>
#include <functional>
#include <istream>

namespace qx {

// True for a line that, without surrounding white space, is exactly "shutdown".
bool is_shutdown_line(std::string_view line);

// Reads lines until a shutdown line, the end of input or a read error, then
// logs and calls stop.
void run_stdin_watch(std::istream& in, const std::function<void()>& stop);
void start_stdin_watch(std::function<void()> stop);
// While should_run(): when the parent is gone (no process, or one that has
// ended and waits to be collected), logs and calls stop; otherwise hands
// `wait` the 2 s until the next look. Returns after stop, or once should_run()
// is false.
void run_parent_watch(long parent_pid, const std::function<bool()>& should_run, const std::function<void()>& stop,
                      const std::function<void(std::chrono::milliseconds)>& wait);
// run_parent_watch on a detached thread that sleeps between its looks.
void start_parent_watch(long parent_pid, std::function<bool()> should_run, std::function<void()> stop);

}  // namespace qx
