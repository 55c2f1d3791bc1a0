// Child processes of the command-line channels: a fresh 0700 "qx-*" working
// folder removed with everything in it, a child started from an argument
// vector (never a shell) in its own process group with an allow-listed
// environment and its three standard streams piped, and the kill of the
// whole group. Each object is used by one thread.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qx::ai {

class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& parent);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment a child gets: an allow-list of the backend's variables
// (PATH, HOME, locale, temporary folder, XDG folders, proxies) plus extra.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra = {});

struct ChildPipes {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // the parent's ends, close-on-exec
};
// Starts argv[0] (a path) in cwd; throws std::runtime_error when it cannot.
ChildPipes spawn_child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                       const std::vector<std::pair<std::string, std::string>>& extra_env);
// Kills the child's whole process group and reaps the child.
void kill_group(pid_t pid);

}  // namespace qx::ai
