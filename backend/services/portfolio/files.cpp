/*
 * Reads regular files under a byte limit and replaces files whole by writing beside them and
 * renaming. Both readers differ only in how they open; read_fd takes the descriptor over and makes
 * its checks on it, so the type, the size and the bytes belong to the same file. Readers report
 * trouble through the status, while replace_file and random_hex32 throw.
 */
#include "services/portfolio/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qx::portfolio {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Owns raw from here on, also when it is -1 from a failed open; the status then stays at its
// default, missing.
FileRead read_fd(int raw, std::uint64_t max_bytes, bool exclusive) {
  FileRead out;
  Fd fd(raw);
  if (fd.fd < 0) return out;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes || (exclusive && size == max_bytes)) {
    out.status = FileRead::Status::too_big;
    return out;
  }
  // Back to blocking reads: a regular file never blocks, and O_NONBLOCK only
  // served to open a FIFO without waiting for a writer.
  int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  // One byte past the limit is enough to prove a file too long. With max_bytes 100 the cap is 101:
  // a file first seen at 10 bytes gets an 11-byte buffer, which grows to 22, 44, 88 and 101 if the
  // file keeps growing.
  std::uint64_t cap = max_bytes + 1;
  out.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, cap)));
  std::size_t got = 0;
  while (true) {
    // Grow before reading: a read into no space returns 0 and would pass for the end of the file.
    if (got == out.data.size()) {
      if (out.data.size() >= cap) break;
      out.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.data.size() * 2, cap)));
    }
    ssize_t n = ::read(fd.fd, out.data.data() + got, out.data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.data.clear();
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.data.resize(got);
  if (got > max_bytes || (exclusive && got == max_bytes)) {
    out.data.clear();
    out.status = FileRead::Status::too_big;
    return out;
  }
  out.status = FileRead::Status::ok;
  return out;
}

}  // namespace

FileRead read_user_file(const std::filesystem::path& path, std::uint64_t max_bytes, bool exclusive) {
  return read_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY), max_bytes, exclusive);
}

FileRead read_in_dir(const std::filesystem::path& dir, std::string_view name, std::uint64_t max_bytes) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dfd.fd < 0) return {};
  std::string n(name);
  return read_fd(::openat(dfd.fd, n.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY), max_bytes,
                 false);
}

void replace_file(const std::filesystem::path& path, std::string_view data, bool unique) {
  std::filesystem::path tmp = path;
  tmp += unique ? "." + random_hex32() + ".tmp" : std::string(".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error(std::string("open ") + tmp.filename().string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  std::string err;
  // A write may take fewer bytes than asked, so the loop goes on from what was done.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (err.empty() && ::fsync(fd) != 0) err = std::strerror(errno);
  ::close(fd);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = std::strerror(errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(err);
  }
}

std::string random_hex32() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  // Fixes the version and variant bits: the 13th character is always 4 and the 17th one of 8, 9, a
  // or b. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace qx::portfolio
