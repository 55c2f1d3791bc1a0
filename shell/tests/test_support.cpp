/*
 * Gives tests scratch folders, small file helpers, waiting on the default GMainContext, and a
 * desktop set-up that records opened links. The file helpers build on each other: read_lines
 * splits what read_file returns, and the functions that write files create the parent folders
 * through write_file or install_fixture. Waiting rests on pump_until, which runs in the calling
 * thread, so callbacks and the predicate interleave there without locks.
 */
#include "test_support.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qx::shell::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quibex-shell-test-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so path_ can be taken only after it succeeds.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Being set is enough to keep the folder, even to an empty value.
  if (std::getenv("QX_KEEP_TMP") != nullptr) return;
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path fixtures_dir() { return QX_SHELL_FIXTURES; }

void install_fixture(const std::string& name, const std::filesystem::path& dest) {
  std::filesystem::create_directories(dest.parent_path());
  std::filesystem::copy_file(fixtures_dir() / name, dest, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(dest, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  // "a\n\nb" gives "a", "", "b"; a final line feed adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Asks once more, since the predicate may have come true after the loop's last check.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    // FALSE keeps the iteration from blocking, so changes that wake no GLib source, such as a file
    // another process writes, are still noticed. The sleep comes only when nothing was dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  // The extra second lets the predicate end the wait: for 100 ms it turns true just past 100 ms,
  // well before the 1100 ms limit.
  pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, duration + std::chrono::seconds(1));
}

bool write_cut_short_backend(const std::filesystem::path& dest, std::size_t bytes) {
  const char* real = std::getenv("QUIBEX_BACKEND");
  if (real == nullptr || access(real, X_OK) != 0) return false;
  std::ifstream in(real, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  head.resize(static_cast<std::size_t>(in.gcount()));
  write_file(dest, head);
  std::filesystem::permissions(dest, std::filesystem::perms::owner_all);
  // A program shorter than bytes gives false too, though dest has been written by then.
  return head.size() == bytes;
}

std::filesystem::path install_recording_handler(const std::filesystem::path& root) {
  std::filesystem::path data = root / "xdg-data";
  std::filesystem::path config = root / "xdg-config";
  std::filesystem::path handler = root / "record-handler.sh";
  std::filesystem::path record = root / "opened.txt";
  install_fixture("record-handler.sh", handler);
  // The file's name is the ID that mimeapps.list refers to below, so both must change together.
  write_file(data / "applications" / "qx-record.desktop",
             "[Desktop Entry]\nType=Application\nName=Record\nExec=" + handler.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                 "x-scheme-handler/tel;inode/directory;\nNoDisplay=true\n");
  write_file(config / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=qx-record.desktop\n"
             "x-scheme-handler/https=qx-record.desktop\nx-scheme-handler/mailto=qx-record.desktop\n"
             "x-scheme-handler/tel=qx-record.desktop\ninode/directory=qx-record.desktop\n");
  g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
  g_setenv("QX_RECORD_FILE", record.c_str(), TRUE);
  return record;
}

bool is_hex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qx::shell::testing
