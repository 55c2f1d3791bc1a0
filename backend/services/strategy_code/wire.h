// The byte encoding of everything that crosses between the backend and its
// pool workers: a plain append-only writer and a bounds-checked reader of
// integers, doubles, texts and arrays in the machine's own byte order (both
// ends are the same executable). A QxError is written as its four fields, so
// that it is rebuilt whole on the other side.
//
// The reader throws std::runtime_error on a truncated or malformed message:
// a message the other side could not have written is a fault of the channel,
// not of the strategy.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qx {
class QxError;
}

namespace qx::strategy {

// The most bytes of any one text a worker sends (a log line, an error
// message or detail, a name): the worker cuts its texts to it, the backend
// refuses a longer one.
inline constexpr std::size_t kMaxTextBytes = 64 << 10;

class ByteWriter {
 public:
  template <class T>
    requires std::is_trivially_copyable_v<T>
  void put(const T& v) {
    const auto* p = reinterpret_cast<const char*>(&v);
    buf_.append(p, sizeof(T));
  }
  void put_text(std::string_view s) {
    put<std::uint64_t>(s.size());
    buf_.append(s);
  }
  template <class T>
    requires std::is_trivially_copyable_v<T>
  void put_array(std::span<const T> a) {
    put<std::uint64_t>(a.size());
    if (!a.empty()) buf_.append(reinterpret_cast<const char*>(a.data()), a.size_bytes());
  }
  std::string& bytes() { return buf_; }

 private:
  std::string buf_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  template <class T>
    requires std::is_trivially_copyable_v<T>
  T get() {
    T v;
    std::memcpy(&v, take(sizeof(T)), sizeof(T));
    return v;
  }
  std::string get_text() {
    auto n = get<std::uint64_t>();
    return std::string(take(n), n);
  }
  template <class T>
    requires std::is_trivially_copyable_v<T>
  std::vector<T> get_array() {
    auto n = get<std::uint64_t>();
    if (n > data_.size() / (sizeof(T) ? sizeof(T) : 1)) fail();
    std::vector<T> out(n);
    if (n) std::memcpy(out.data(), take(n * sizeof(T)), n * sizeof(T));
    return out;
  }
  bool done() const { return pos_ == data_.size(); }

 private:
  const char* take(std::size_t n);
  [[noreturn]] static void fail();
  std::string_view data_;
  std::size_t pos_ = 0;
};

void put_error(ByteWriter& w, const QxError& e);
// Fails on a detail longer than kMaxTextBytes (it is parsed).
QxError get_error(ByteReader& r);

}  // namespace qx::strategy
