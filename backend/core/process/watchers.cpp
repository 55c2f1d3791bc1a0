/*
 * Each watcher is a plain loop plus a starter that runs it on a detached thread. The loops get
 * their input, stop call and waiting from outside, so they can run without real threads or sleeps.
 * Both end by calling stop at most once.
 */
#include "core/process/watchers.h"

#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/process/pid_file.h"

namespace qx {
namespace {
const log::Logger watchers_log("quibex.main");

// A zombie has ended already; only its parent has not collected it yet.
bool is_zombie(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name stands in parentheses and may itself contain ")", so the last one is sought;
  // the state letter comes two characters later. In "41 (sh) Z 1" they are at 6 and 8. An
  // unreadable file gives an empty line and so false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

bool is_shutdown_line(std::string_view line) { return trim(line) == "shutdown"; }

void run_stdin_watch(std::istream& in, const std::function<void()>& stop) {
  std::string line;
  while (std::getline(in, line)) {
    if (is_shutdown_line(line)) break;
  }
  watchers_log.info("stdin closed or shutdown received, exiting");
  stop();
}

void start_stdin_watch(std::function<void()> stop) {
  // The thread outlives this call, so it owns its copy of stop.
  std::thread([stop = std::move(stop)] {
    log::set_thread_name("stdin-watch");
    run_stdin_watch(std::cin, stop);
  }).detach();
}

void run_parent_watch(long parent_pid, const std::function<bool()>& should_run, const std::function<void()>& stop,
                      const std::function<void(std::chrono::milliseconds)>& wait) {
  // Asked again after each wait, so a stop begun elsewhere ends this loop at its next look.
  while (should_run()) {
    // A zombie still answers process_exists, hence the second test.
    if (!process_exists(parent_pid) || is_zombie(parent_pid)) {
      watchers_log.info("parent process {} gone, exiting", parent_pid);
      stop();
      return;
    }
    wait(std::chrono::seconds(2));
  }
}

void start_parent_watch(long parent_pid, std::function<bool()> should_run, std::function<void()> stop) {
  std::thread([parent_pid, should_run = std::move(should_run), stop = std::move(stop)] {
    log::set_thread_name("parent-watch");
    run_parent_watch(parent_pid, should_run, stop, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  }).detach();
}

}  // namespace qx
