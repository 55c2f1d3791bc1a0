/*
 * Holds the bounds check behind the reader's every access, and the pair that flattens a QxError
 * and rebuilds it, field by field in the same order.
 */
#include "services/strategy_code/wire.h"

#include <stdexcept>

#include "core/base/errors.h"

namespace qx::strategy {

const char* ByteReader::take(std::size_t n) {
  // Subtracting cannot wrap, since pos_ never passes the size; pos_ + n would overflow for a
  // length such as 2^64 - 1.
  if (n > data_.size() - pos_) fail();
  const char* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

void ByteReader::fail() { throw std::runtime_error("malformed message from the other end of a worker channel"); }

namespace {
[[noreturn]] void fail_detail() { throw std::runtime_error("error detail too long"); }
}  // namespace

void put_error(ByteWriter& w, const QxError& e) {
  w.put_text(e.code());
  w.put<std::int32_t>(e.http_status());
  w.put_text(e.message());
  w.put<std::uint8_t>(e.detail() ? 1 : 0);
  if (e.detail()) w.put_text(dump_json(*e.detail()));
}

QxError get_error(ByteReader& r) {
  // Read in separate statements, because the evaluation order of function arguments is unspecified
  // and each read moves the position.
  auto code = r.get_text();
  auto status = r.get<std::int32_t>();
  auto message = r.get_text();
  if (r.get<std::uint8_t>() == 0) return QxError(std::move(code), status, std::move(message));
  // A worker's detail is parsed only within the text bound; the parser
  // refuses nesting beyond its depth bound.
  const std::string text = r.get_text();
  if (text.size() > kMaxTextBytes) fail_detail();
  Json detail = parse_json_or_throw(text, "worker error detail");
  return QxError(std::move(code), status, std::move(message), detail);
}

}  // namespace qx::strategy
