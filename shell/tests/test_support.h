// Helpers shared by the shell's tests: temporary folders, fixture scripts,
// file reading, and pumping the default GMainContext until something happens.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/testing/hang_guard.h"

namespace qx::shell::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The fixture folder of the shell's tests.
std::filesystem::path fixtures_dir();

// Copies a fixture script to dest and makes it executable.
void install_fixture(const std::string& name, const std::filesystem::path& dest);

// Whole file as text ("" when it cannot be read), and its lines without line feeds.
std::string read_file(const std::filesystem::path& path);
std::vector<std::string> read_lines(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Writes the first `bytes` bytes of the real quibex-backend ($QUIBEX_BACKEND)
// to dest as an executable file, as an interrupted copy leaves the program.
// Returns false when the backend is not built.
bool write_cut_short_backend(const std::filesystem::path& dest, std::size_t bytes = 64 << 10);

// Iterates the default GMainContext until pred() holds or the time is up;
// returns pred() at the end. The time-out only bounds a failure.
bool pump_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = qx::testing::kHangGuard);
// Iterates the default GMainContext for the given time.
void pump_for(std::chrono::milliseconds duration);

// Sets up $XDG_DATA_HOME and $XDG_CONFIG_HOME under root so that the default
// handler of http, https, mailto and tel links and of folders is the
// recording fixture, which appends its arguments to the returned file.
// Call before anything in the process asks GIO for applications.
std::filesystem::path install_recording_handler(const std::filesystem::path& root);

// Whether a string is 32 lowercase hexadecimal digits.
bool is_hex32(const std::string& text);

}  // namespace qx::shell::testing
