// Process logging: one named logger per module, lines of the form
//   2026-12-14 12:58:30,272 INFO MainThread quibex.app: message
// written to logs/backend.log (rotated at 5 MiB, backups .1 to .5) and to
// standard error. Every registered secret value and every text in the form of
// an Anthropic API key is replaced by "***" before a line is written, and
// every byte that is not part of well-formed UTF-8 is written as \xHH.
// All functions are safe to call from any thread; before setup() lines go to
// standard error only.
#pragma once
#include <fmt/core.h>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qx::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };

// Sets up the file and standard-error outputs; a second call replaces the
// first (lines are never doubled). DEBUG in development mode, INFO otherwise.
// echo_stderr=false writes the file only (for tests that log a lot).
void setup(const std::filesystem::path& logs_dir, bool dev, bool echo_stderr = true);
// Flushes and closes the outputs; later lines go to standard error.
void shutdown();
void flush();

// Adds a value to the secret registry (values shorter than 4 characters are
// ignored). Values are never removed.
void register_secret(std::string_view value);
std::vector<std::string> known_secrets();
// The text with secrets replaced by "***": vendor keys first, then the
// registered values, longest first.
std::string redact(std::string_view text);

// Names the calling thread in log lines (and for the OS, cut to 15 bytes).
void set_thread_name(std::string_view name);
std::string thread_name();

// Text of a failure for the lines after a log entry ("trace"): its type and message.
std::string describe_exception(const std::exception& e);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  bool enabled(Level level) const;
  void write(Level level, std::string_view message) const;
  // Writes the message, then the failure's trace on the following lines.
  void write_exception(Level level, std::string_view message, const std::exception& e) const;

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { emit(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { emit(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const { emit(Level::Warning, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { emit(Level::Error, f, std::forward<A>(a)...); }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) const { emit(Level::Critical, f, std::forward<A>(a)...); }
  // ERROR with the failure's trace.
  void exception(std::string_view message, const std::exception& e) const { write_exception(Level::Error, message, e); }

 private:
  template <class... A>
  void emit(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(level)) return;
    write(level, fmt::vformat(f, fmt::make_format_args(a...)));
  }
  std::string name_;
};

}  // namespace qx::log
