#include "core/db/damage_mark.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/digest.h"
#include "core/base/json.h"
#include "core/base/log.h"

namespace qx::db {
namespace {

const log::Logger mark_log("quibex.db.damage");

// How much of each end of the file an earlier form's digest read.
constexpr std::uint64_t kEnd = 256 * 1024;
// How much of the file one read takes: a database file may be gigabytes.
constexpr std::uint64_t kPiece = 1024 * 1024;

// Which bytes of the file a digest reads: all of them (the present form), or
// the first and last kEnd (an earlier form; all of a file shorter than both).
enum class Reach { whole, ends };

// What a touch or a copy keeps of a file: its size and the digest of the
// bytes its reach takes in.
struct Content {
  std::uint64_t size = 0;
  std::string digest;  // SHA-256, lower-case hex; empty when not read
  bool operator==(const Content&) const = default;
};

// What an earlier form of the mark named a file by.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  bool operator==(const Stamp&) const = default;
};

constexpr std::array<const char*, 4> kStampFields = {"device", "inode", "size", "modified_ns"};

struct Mark {
  std::optional<Content> content;  // the present form, or the ends' form
  Reach reach = Reach::whole;      // what content's digest read
  std::optional<Stamp> stamp;      // the earliest form
  std::string why;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Feeds `size` bytes at `offset` to the digest, a piece at a time; false when
// the file is shorter or cannot be read.
bool digest_range(EVP_MD_CTX* ctx, int fd, std::vector<unsigned char>& buf, std::uint64_t size,
                  std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(size, buf.size()), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    size -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The file's content as `reach` takes it in. A file whose size is not
// `only_size` (when given) is not read: it is another file whatever its
// bytes, and comes back with an empty digest. nullopt when it cannot be read.
std::optional<Content> content_of(int fd, Reach reach, std::optional<std::uint64_t> only_size = std::nullopt) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (only_size && *only_size != size) return Content{size, ""};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buf(std::min(std::max<std::uint64_t>(size, 1), kPiece));
  if (reach == Reach::whole) {
    if (!digest_range(ctx.get(), fd, buf, size, 0)) return std::nullopt;
  } else {
    const std::uint64_t head = std::min(size, kEnd);
    const std::uint64_t tail = std::min(size - head, kEnd);
    if (!digest_range(ctx.get(), fd, buf, head, 0) || !digest_range(ctx.get(), fd, buf, tail, size - tail)) {
      return std::nullopt;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return Content{size, hex_bytes(md, len)};
}

std::optional<Content> content_of(const std::filesystem::path& file, Reach reach,
                                  std::optional<std::uint64_t> only_size = std::nullopt) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return content_of(fd.get(), reach, only_size);
}

std::optional<Stamp> stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size),
               static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

// What a mark names; nullopt for anything that is not a mark this program
// wrote, in either form (the mark is read like any file from outside).
std::optional<Mark> read_mark(const std::filesystem::path& mark) {
  std::ifstream in(mark, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const Json doc = parse_json(text);
  if (!doc.is_object()) return std::nullopt;
  Mark out;
  if (const auto why = doc.find("why"); why != doc.end() && why->is_string()) out.why = why->get<std::string>();
  const auto size = doc.find("size");
  if (size == doc.end() || !size->is_number_unsigned()) return std::nullopt;
  for (const auto& [key, reach] : {std::pair{"sha256", Reach::whole}, std::pair{"sha256_of_ends", Reach::ends}}) {
    const auto digest = doc.find(key);
    if (digest == doc.end()) continue;
    if (!digest->is_string()) return std::nullopt;
    const std::string d = digest->get<std::string>();
    if (d.size() != 64 || d.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    out.content = Content{size->get<std::uint64_t>(), d};
    out.reach = reach;
    return out;
  }
  std::array<std::uint64_t, 4> values{};
  for (std::size_t i = 0; i < kStampFields.size(); ++i) {
    const auto it = doc.find(kStampFields[i]);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    values[i] = it->get<std::uint64_t>();
  }
  out.stamp = Stamp{values[0], values[1], values[2], values[3]};
  return out;
}

// Writes the mark of a file whose content is `content` (in a file beside it
// first, then renamed, so that a mark is never read half written).
bool write_mark(const std::filesystem::path& file, const Content& content, std::string_view why) {
  Json doc = Json::object();
  doc["file"] = file.filename().string();
  doc["size"] = content.size;
  doc["sha256"] = content.digest;
  doc["why"] = std::string(why);
  const auto mark = damage_mark_path(file);
  auto tmp = mark;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << dump_json(doc) << '\n';
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      mark_log.error("cannot write the damage mark {}", mark.string());
      return false;
    }
  }
  std::filesystem::rename(tmp, mark);
  return true;
}

}  // namespace

std::filesystem::path damage_mark_path(const std::filesystem::path& file) {
  std::filesystem::path mark = file;
  mark += ".damaged";
  return mark;
}

void mark_file_damaged(const std::filesystem::path& file, std::string_view why, int open_file) noexcept {
  try {
    const auto content = open_file >= 0 ? content_of(open_file, Reach::whole) : content_of(file, Reach::whole);
    if (!content) {
      mark_log.error("cannot mark {} as damaged: the file cannot be read", file.string());
      return;
    }
    write_mark(file, *content, why);
  } catch (const std::exception& e) {
    mark_log.error("cannot mark {} as damaged: {}", file.string(), e.what());
  }
}

bool file_marked_damaged(const std::filesystem::path& file) noexcept {
  try {
    const auto mark = damage_mark_path(file);
    std::error_code ec;
    if (!std::filesystem::exists(mark, ec)) return false;
    const auto marked = read_mark(mark);
    const char* why = "the mark cannot be read";
    if (marked && marked->content) {
      const auto present = content_of(file, marked->reach, marked->content->size);
      if (present && *present == *marked->content) {
        // The ends' form cannot tell a backup made before the damage from the
        // damaged file; from now on the whole file names it.
        if (marked->reach == Reach::ends) mark_file_damaged(file, marked->why);
        return true;
      }
      if (!present && std::filesystem::exists(file, ec)) {
        // A file that cannot be read now (a failing disk) is not shown to be
        // another one.
        mark_log.error("{} cannot be read to compare it with its damage mark: taken as still damaged", file.string());
        return true;
      }
      why = present ? "another file took its place" : "it is gone";
    } else if (marked) {
      // The earliest form: the file untouched since is still the one found
      // damaged, and is named from now on by what a touch keeps.
      const auto present = stamp_of(file);
      if (present && *present == *marked->stamp) {
        mark_file_damaged(file, marked->why);
        return true;
      }
      why = present ? "another file took its place, or it was touched since" : "it is gone";
    }
    mark_log.info("{} is not the file found damaged before ({}): the mark is removed", file.string(), why);
    std::filesystem::remove(mark, ec);
    return false;
  } catch (const std::exception& e) {
    mark_log.error("cannot read the damage mark of {}: {}", file.string(), e.what());
    return false;
  }
}

}  // namespace qx::db
