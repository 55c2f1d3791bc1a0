/*
 * Takes a pid file over from an earlier backend at the start and gives it up at the stop.
 * Acquiring reads the recorded pid, confirms through /proc that it still runs the backend, signals
 * it and polls for its end, then records this process. Releasing reads the file again, since
 * another backend may have replaced it meanwhile.
 */
#include "core/process/pid_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/time.h"

namespace qx {
namespace {
const log::Logger lg("quibex.pidfile");
constexpr std::string_view kBackendExe = "quibex-backend";
}  // namespace

bool process_exists(long pid) {
  // kill takes 0 and negative numbers as groups of processes, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 only probes; EPERM means the process exists but may not be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool is_backend_process(long pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;  // gone, access denied or a zombie: not a backend
  std::string name = exe.filename().string();
  // A binary replaced while running shows as "name (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name == kBackendExe;
}

std::optional<long> read_pid_file(const std::filesystem::path& pid_path) {
  std::ifstream in(pid_path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = parse_json(ss.str());
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("pid");
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long>();
}

void acquire_pid_file(const std::filesystem::path& pid_path) {
  const long self = ::getpid();
  // Pids are reused: the number in a leftover file may by now belong to this process or to an
  // unrelated program, and neither may be signalled.
  if (auto pid = read_pid_file(pid_path); pid && *pid != self && process_exists(*pid) && is_backend_process(*pid)) {
    lg.warning("terminating stale backend process {}", *pid);
    if (::kill(static_cast<pid_t>(*pid), SIGTERM) == 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (process_exists(*pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (process_exists(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
  }
  Json doc = Json::object();
  doc["pid"] = self;
  doc["started_at"] = iso_utc(std::chrono::system_clock::now());
  auto tmp = pid_path;
  tmp += ".tmp";
  {
    // The inner block closes the stream, which flushes the text before the rename puts it in
    // place.
    std::ofstream out(tmp, std::ios::trunc);
    out << dump_json(doc);
  }
  std::filesystem::rename(tmp, pid_path);
}

void release_pid_file(const std::filesystem::path& pid_path) {
  // An exception escaping from here would reach main, which would report a finished run as a
  // failed start.
  try {
    if (auto pid = read_pid_file(pid_path); pid && *pid == ::getpid()) {
      std::error_code ec;
      std::filesystem::remove(pid_path, ec);
    }
  } catch (...) {
  }
}

}  // namespace qx
