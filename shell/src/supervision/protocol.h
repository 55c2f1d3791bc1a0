// The shell's side of the backend's start-up protocol, as pure functions: the
// per-launch token, the ready line the backend prints on standard output, the
// reason in its fatal line on standard error, the shell's words for an end
// without one, and the strict port number of an adopted external backend. Used by
// BackendSupervisor and its tests. Stateless and thread-safe, except that
// make_token reads the operating system's random source.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qx::shell {

// Marker and the one space that open the backend's ready line.
inline constexpr std::string_view kReadyMarker = "QUIBEX_READY ";

// A fresh per-launch token: the simple form (32 lowercase hex digits, no
// hyphens) of a random version-4 UUID made from 16 bytes of getrandom(2).
// Throws std::system_error if the random source fails (it does not in practice).
std::string make_token();

// The simple form of the version-4 UUID made from these 16 bytes: the version
// and variant bits are set, everything else is kept.
std::string uuid4_simple(std::array<std::uint8_t, 16> bytes);

// Decodes one line of the child's output as UTF-8, replacing invalid sequences
// with U+FFFD.
std::string decode_line(std::string_view raw);

// Trims Unicode white space from both ends (or the end only) of UTF-8 text.
std::string trim_unicode_space(std::string_view text);
std::string trim_unicode_space_end(std::string_view text);

// The port announced by one standard-output line of the backend, or nothing
// when the line is not a valid ready line: after decoding and trimming it must
// start with "QUIBEX_READY " and the rest must be exactly one JSON object
// (white space around it allowed) whose member "port" is a non-negative JSON
// integer (no fraction, no exponent) of at most 65535.
std::optional<std::uint16_t> parse_ready_line(std::string_view raw_line);

// Marker and the one space that open the backend's fatal line on standard error.
inline constexpr std::string_view kFatalMarker = "QUIBEX_ERROR ";

// The reason a backend gives for a start that failed: the text member
// "message" of its fatal line (decoded and trimmed, "QUIBEX_ERROR " and one
// JSON object), or nothing for any other line or a fatal line without one.
std::optional<std::string> parse_fatal_message(std::string_view raw_line);

// The backend's log file in its data folder.
std::filesystem::path backend_log_file(const std::filesystem::path& data_dir);

// The backend's log file as it is at one moment: nothing when it is absent
// or no regular file. Two marks of one file differ once a run has written to
// it (or put a new file in its place).
struct LogMark {
  std::uintmax_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const LogMark&) const = default;
};
std::optional<LogMark> mark_log(const std::filesystem::path& data_dir);

// Whether the data folder holds a backend log with something in it, one
// the user can be pointed at.
bool log_exists(const std::filesystem::path& data_dir);

// The head and the usual ending of the user's words for a backend program
// that is not started: "数据服务程序无法启动：<program>（" <why>
// "）。请重新安装 quibex，再重启数据服务".
std::string unstartable_head(const std::filesystem::path& program);
std::string reinstall_ending();

// How a backend child ended, as the shell saw it.
struct BackendEnd {
  std::optional<int> exit_status;  // nothing when a signal ended it
  // Whether it got as far as its ready line or a line in its log in this run.
  bool got_going = true;
  // Whether its log is there to be read (log_exists) when it has ended.
  bool log_exists = true;
};

// The shell's words for the end of a backend that gave no reason of its own
// (no message in a fatal line), as the page shows them: exit status 3 is the
// market database held by another process (the DB_LOCKED fatal line carries
// no text); a program that ended before its ready line and before it wrote
// its log could not start, a damaged program in the words of one that is no
// program (unstartable_head, reinstall_ending); any other end points to the
// log, or says that it left none.
std::string end_reason(const BackendEnd& end, const std::filesystem::path& data_dir,
                       const std::filesystem::path& program);

// Raised by parse_port for text that is not a port number; what() describes why.
class PortParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The port given as text: an optional leading "+", then one or more decimal
// digits (leading zeros allowed) and nothing else, with a value of 0..65535.
// Throws PortParseError otherwise (empty text, white space, "-", overflow).
std::uint16_t parse_port(std::string_view text);

}  // namespace qx::shell
