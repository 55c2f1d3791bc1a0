#include "core/base/log.h"

#include "core/base/utf8.h"

#include <pthread.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cxxabi.h>
#include <mutex>
#include <set>
#include <typeinfo>

namespace qx::log {
namespace {

constexpr std::size_t kMaxBytes = 5 * 1024 * 1024;
constexpr int kBackups = 5;
// Anthropic API keys begin with this prefix.
constexpr std::string_view kVendorKeyPrefix = "sk-ant-";

thread_local std::string t_thread_name;

std::mutex g_secret_mu;
std::set<std::string> g_secrets;

std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Rotates like the classic "name.log.1 .. name.log.5" scheme: the file is
// moved to ".1" before a line would take it to 5 MiB, older ones shift up.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::filesystem::path file) : file_(std::move(file)) {
    helper_.open(file_.string(), false);
    size_ = helper_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ > 0 && size_ + formatted.size() >= kMaxBytes) rotate();
    helper_.write(formatted);
    size_ += formatted.size();
  }
  void flush_() override { helper_.flush(); }

 private:
  void rotate() {
    helper_.close();
    std::error_code ec;
    auto numbered = [&](int i) { return std::filesystem::path(file_.string() + "." + std::to_string(i)); };
    std::filesystem::remove(numbered(kBackups), ec);
    for (int i = kBackups - 1; i >= 1; --i) {
      if (std::filesystem::exists(numbered(i), ec)) std::filesystem::rename(numbered(i), numbered(i + 1), ec);
    }
    std::filesystem::rename(file_, numbered(1), ec);
    helper_.open(file_.string(), true);
    size_ = 0;
  }
  std::filesystem::path file_;
  spdlog::details::file_helper helper_;
  std::size_t size_ = 0;
};

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
    auto n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The thread name travels in the payload's first word (set by Logger::write),
// so that the formatter need not run on the logging thread.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
  return f;
}

std::mutex g_setup_mu;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_setup_mu for replacement

std::shared_ptr<spdlog::logger> make_stderr_only() {
  auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto lg = std::make_shared<spdlog::logger>("quibex", spdlog::sinks_init_list{err});
  lg->set_formatter(make_formatter());
  lg->set_level(spdlog::level::trace);
  lg->flush_on(spdlog::level::trace);
  return lg;
}

std::shared_ptr<spdlog::logger> current() {
  std::lock_guard lk(g_setup_mu);
  if (!g_logger) g_logger = make_stderr_only();
  return g_logger;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Critical: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

void setup(const std::filesystem::path& logs_dir, bool dev, bool echo_stderr) {
  std::filesystem::create_directories(logs_dir);
  auto file = std::make_shared<RotatingSink>(logs_dir / "backend.log");
  std::vector<spdlog::sink_ptr> sinks{file};
  if (echo_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto lg = std::make_shared<spdlog::logger>("quibex", sinks.begin(), sinks.end());
  lg->set_formatter(make_formatter());
  lg->set_level(spdlog::level::trace);
  lg->flush_on(spdlog::level::trace);
  g_level = static_cast<int>(dev ? Level::Debug : Level::Info);
  std::lock_guard lk(g_setup_mu);
  if (g_logger) g_logger->flush();
  g_logger = std::move(lg);
}

void shutdown() {
  std::lock_guard lk(g_setup_mu);
  if (g_logger) g_logger->flush();
  g_logger = make_stderr_only();
}

void flush() { current()->flush(); }

void register_secret(std::string_view value) {
  if (value.size() < 4) return;
  std::lock_guard lk(g_secret_mu);
  g_secrets.emplace(value);
}

std::vector<std::string> known_secrets() {
  std::lock_guard lk(g_secret_mu);
  return {g_secrets.begin(), g_secrets.end()};
}

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Vendor keys: the whole run of key characters after the prefix.
  std::size_t i = 0;
  while (i < text.size()) {
    auto pos = text.find(kVendorKeyPrefix, i);
    if (pos == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::size_t end = pos + kVendorKeyPrefix.size();
    std::size_t run = end;
    while (run < text.size() && key_char(text[run])) ++run;
    out.append(text.substr(i, pos - i));
    if (run > end) {
      out.append("***");
    } else {
      out.append(kVendorKeyPrefix);
    }
    i = run;
  }
  auto secrets = known_secrets();
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) replace_all(out, s, "***");
  return out;
}

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  char buf[32] = {0};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0]) return buf;
  return "MainThread";
}

std::string describe_exception(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return "Traceback (most recent call last):\n  " + type + ": " + e.what();
}

bool Logger::enabled(Level level) const { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void Logger::write(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  std::string line = thread_name();
  line += ' ';
  line += name_;
  line += ": ";
  line += message;
  // Values from requests and outside answers may hold bytes that are not
  // UTF-8: escaped, so that the log stays text for every reader of it.
  current()->log(to_spd(level), escape_invalid_utf8(redact(line)));
}

void Logger::write_exception(Level level, std::string_view message, const std::exception& e) const {
  if (!enabled(level)) return;
  std::string text(message);
  text += '\n';
  text += describe_exception(e);
  write(level, text);
}

}  // namespace qx::log
