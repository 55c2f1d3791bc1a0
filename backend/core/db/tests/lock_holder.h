// Runs qx_duck_lock_holder on a database file as a second process and keeps it
// holding the file until the object goes away.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qx::testing_db {

inline std::filesystem::path holder_binary() {
  const char* build = std::getenv("QUIBEX_BUILD_DIR");
  if (!build) throw std::runtime_error("QUIBEX_BUILD_DIR is not set");
  return std::filesystem::path(build) / "bin" / "qx_duck_lock_holder";
}

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& db) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string bin = holder_binary().string();
    const std::string file = db.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(bin.c_str(), bin.c_str(), file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line != "READY") throw std::runtime_error("lock holder did not start: " + line);
  }
  ~LockHolder() {
    ::close(stdin_);  // the holder exits at the end of its input
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Whether the holder is still running.
  bool alive() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace qx::testing_db
