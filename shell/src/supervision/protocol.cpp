/*
 * Reads and words what passes between the shell and its backend child. Raw output lines go through
 * decode_line and trimming to parse_ready_line, which yields a port, or parse_fatal_message, which
 * yields the child's own reason for failing. For a child that ended, the supervisor takes mark_log
 * before the start and again at the end, packs the comparison into a BackendEnd, and end_reason
 * turns that into the sentence the user sees. The functions keep no state between calls, so that
 * order is the caller's to hold.
 */
#include "supervision/protocol.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/version.h"

namespace qx::shell {

std::string uuid4_simple(std::array<std::uint8_t, 16> bytes) {
  // The masks overwrite six of the 128 bits and keep the rest: 0xff becomes 0x4f here and 0xbf in
  // byte 8, so digit 13 of the text is 4 and digit 17 is one of 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string make_token() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted or hand back fewer bytes than asked, so the loop continues at the
  // first unfilled byte; an early exit would leave zeros in the token.
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return uuid4_simple(bytes);
}

// Invalid bytes become U+FFFD instead of failing the line, which gives trim_impl the valid UTF-8
// its character steps rely on.
std::string decode_line(std::string_view raw) {
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

namespace {

// White_Space as Unicode defines it: GLib's spaces plus NEL, which GLib
// classes as a control character.
bool is_unicode_space(gunichar c) { return c == 0x85 || g_unichar_isspace(c); }

std::string trim_impl(std::string_view text, bool front) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (front) {
    while (begin < end) {
      const char* next = g_utf8_find_next_char(begin, end);
      // GLib returns null when the next character would start at end, so the last character needs
      // this to be trimmed too.
      if (next == nullptr) next = end;
      if (!is_unicode_space(g_utf8_get_char(begin))) break;
      begin = next;
    }
  }
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (prev == nullptr) prev = begin;
    if (!is_unicode_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

}  // namespace

std::string trim_unicode_space(std::string_view text) { return trim_impl(text, true); }
std::string trim_unicode_space_end(std::string_view text) { return trim_impl(text, false); }

std::optional<std::uint16_t> parse_ready_line(std::string_view raw_line) {
  std::string line = trim_unicode_space(decode_line(raw_line));
  if (line.size() < kReadyMarker.size() || std::string_view(line).substr(0, kReadyMarker.size()) != kReadyMarker) {
    return std::nullopt;
  }
  // Strict parse: one value, nothing after it, no comments.
  nlohmann::json value = qx::parse_json_unordered(std::string_view(line).substr(kReadyMarker.size()));
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("port");
  if (it == value.end()) return std::nullopt;
  // nlohmann keeps 8765.0 and 1e3 as floats, "8765" as a string and anything
  // written with a minus sign (even "-0") as signed, so only non-negative
  // integers written as such pass.
  if (!it->is_number_unsigned()) return std::nullopt;
  std::uint64_t port = it->get<std::uint64_t>();
  // Checked before narrowing, as 65536 would otherwise wrap to port 0.
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string> parse_fatal_message(std::string_view raw_line) {
  std::string line = trim_unicode_space(decode_line(raw_line));
  if (!std::string_view(line).starts_with(kFatalMarker)) return std::nullopt;
  nlohmann::json value = qx::parse_json_unordered(std::string_view(line).substr(kFatalMarker.size()));
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("message");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::filesystem::path backend_log_file(const std::filesystem::path& data_dir) {
  return data_dir / "logs" / "backend.log";
}

// Device and inode tell a replaced file from the same one, size and time tell a written one from
// an untouched one. The time is in nanoseconds: 2 s and 5 ns give 2000000005.
std::optional<LogMark> mark_log(const std::filesystem::path& data_dir) {
  struct stat st {};
  if (::stat(backend_log_file(data_dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return LogMark{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
                 static_cast<std::uintmax_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool log_exists(const std::filesystem::path& data_dir) {
  const std::optional<LogMark> mark = mark_log(data_dir);
  return mark && mark->size > 0;
}

// Leaves a full-width parenthesis open: the caller adds the reason, then reinstall_ending or its
// own text closes it.
std::string unstartable_head(const std::filesystem::path& program) {
  return "数据服务程序无法启动：" + program.string() + "（";
}

std::string reinstall_ending() { return std::string("）。请重新安装 ") + kAppTitle + "，再重启数据服务"; }

std::string end_reason(const BackendEnd& end, const std::filesystem::path& data_dir,
                       const std::filesystem::path& program) {
  // Tested before got_going, so a child that exits with 3 without having logged is not reported as
  // a damaged program. An empty status, meaning a signal, never equals 3.
  if (end.exit_status == 3) {
    return "行情数据库正被另一个程序占用：" + (data_dir / "market.duckdb").string() +
           "。请关掉占用它的程序（比如另一个正在运行的 quibex）后重启数据服务。";
  }
  const std::string status = end.exit_status ? std::to_string(*end.exit_status) : "";
  // The backend writes its log first thing: a program that ends before that
  // never ran as the backend, as a copy cut short by an interrupted
  // install or update does (the system starts it, and it dies on the part
  // that is missing).
  if (!end.got_going) {
    const std::string how = end.exit_status ? "以退出码 " + status + " 退出了" : "被信号结束了";
    return unstartable_head(program) + "它还没写下日志就" + how + "，程序文件可能已损坏" + reinstall_ending();
  }
  const std::string what = end.exit_status ? "数据服务意外退出（退出码 " + status + "）" : "数据服务被信号意外结束";
  // Reached without a log when the child announced its port but left no log file or an empty one.
  if (!end.log_exists) return what + "，没有留下日志。请重启数据服务。";
  return what + "，原因见日志：" + backend_log_file(data_dir).string() + "。";
}

std::uint16_t parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Empty text and a lone "+" both leave no digits; testing text first gives each its own message.
  if (text.empty()) throw PortParseError("cannot parse a port number from empty text");
  if (digits.empty()) throw PortParseError("invalid port number \"" + std::string(text) + "\": no digits");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      throw PortParseError("invalid port number \"" + std::string(text) + "\": invalid digit found in string");
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so
    // long input cannot overflow: "65536" goes from 6553 to 65536 and throws. "+080" gives 80.
    if (value > 65535) {
      throw PortParseError("invalid port number \"" + std::string(text) + "\": number too large to fit in a port");
    }
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace qx::shell
