#include "services/portfolio/decimal.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <stdexcept>


namespace qx::portfolio {

namespace {

using i128 = __int128;
constexpr int kMaxPlaces = 38;

const std::array<i128, kMaxPlaces + 1>& pow10() {
  static const auto table = [] {
    std::array<i128, kMaxPlaces + 1> t{};
    t[0] = 1;
    for (int i = 1; i <= kMaxPlaces; ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table;
}

[[noreturn]] void out_of_range() { throw DecimalRangeError(); }

i128 mul_checked(i128 a, i128 b) {
  i128 r = 0;
  if (__builtin_mul_overflow(a, b, &r)) out_of_range();
  return r;
}
i128 add_checked(i128 a, i128 b) {
  i128 r = 0;
  if (__builtin_add_overflow(a, b, &r)) out_of_range();
  return r;
}
i128 scale_up(i128 m, int by) {
  if (by > kMaxPlaces) out_of_range();
  return mul_checked(m, pow10()[by]);
}

}  // namespace

DecimalRangeError::DecimalRangeError() : QxError(bad_request("数值超出可计算的范围")) {}

Decimal Decimal::of(std::int64_t n, int places) {
  if (places < 0 || places > kMaxPlaces) throw std::invalid_argument("decimal places out of range");
  Decimal d;
  d.m_ = n;
  d.s_ = places;
  d.normalize();
  return d;
}

std::optional<Decimal> Decimal::from_double(double v) {
  if (v != v || v - v != 0) return std::nullopt;
  // Shortest round-trip digits, scientific so that tiny and huge values stay short.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  return parse(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

std::optional<Decimal> Decimal::parse(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  i128 m = 0;
  int places = 0, digits = 0;
  bool any = false, point = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    if (m != 0 || c != '0') ++digits;
    if (digits > kMaxPlaces) return std::nullopt;
    m = m * 10 + (c - '0');
    if (point) ++places;
  }
  if (!any) return std::nullopt;
  int exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    auto r = std::from_chars(t.data() + i, t.data() + t.size(), exp);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      // from_chars takes no leading '+'
      if (i < t.size() && t[i] == '+') {
        r = std::from_chars(t.data() + i + 1, t.data() + t.size(), exp);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
    i = t.size();
  }
  if (i != t.size()) return std::nullopt;
  int s = places - exp;
  Decimal d;
  if (s < 0) {
    if (-s + digits > kMaxPlaces) return std::nullopt;
    m = m * pow10()[-s];
    s = 0;
  }
  d.m_ = neg ? -m : m;
  d.s_ = s;
  d.normalize();
  if (d.s_ > kMaxPlaces) return std::nullopt;
  return d;
}

void Decimal::normalize() {
  if (m_ == 0) {
    s_ = 0;
    return;
  }
  while (s_ > 0 && m_ % 10 == 0) {
    m_ /= 10;
    --s_;
  }
}

std::string Decimal::str() const {
  Decimal n = *this;
  n.normalize();
  return n.digits();
}

std::string Decimal::digits() const {
  i128 a = m_ < 0 ? -m_ : m_;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
    a /= 10;
  } while (a != 0);
  if (s_ > 0) {
    if (static_cast<int>(digits.size()) <= s_) digits.insert(0, static_cast<std::size_t>(s_ + 1) - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(s_), 1, '.');
  }
  if (m_ < 0) digits.insert(0, 1, '-');
  return digits;
}

double Decimal::to_double() const { return std::strtod(str().c_str(), nullptr); }

Decimal Decimal::operator+(const Decimal& o) const {
  Decimal r;
  r.s_ = std::max(s_, o.s_);
  // Sums keep the larger scale (they never grow it); trailing zeros go when
  // the value is written or multiplied.
  r.m_ = add_checked(scale_up(m_, r.s_ - s_), scale_up(o.m_, r.s_ - o.s_));
  return r;
}

Decimal Decimal::operator-() const {
  Decimal r = *this;
  r.m_ = -r.m_;
  return r;
}

Decimal Decimal::operator-(const Decimal& o) const { return *this + (-o); }

Decimal Decimal::operator*(const Decimal& o) const {
  Decimal r;
  r.m_ = mul_checked(m_, o.m_);
  r.s_ = s_ + o.s_;
  r.normalize();
  if (r.s_ > kMaxPlaces) out_of_range();
  return r;
}

Decimal Decimal::div(const Decimal& o, int places) const {
  if (o.m_ == 0) throw std::domain_error("decimal division by zero");
  // value = m / 10^s; result mantissa = round(m * 10^(places + o.s - s) / o.m)
  int k = places + o.s_ - s_;
  i128 num = m_, den = o.m_;
  if (k >= 0) num = scale_up(num, k);
  else den = scale_up(den, -k);
  i128 q = num / den, rem = num % den;
  if (rem != 0) {
    i128 twice = rem < 0 ? -rem : rem;
    twice *= 2;
    i128 aden = den < 0 ? -den : den;
    bool negative = (num < 0) != (den < 0);
    if (twice > aden || (twice == aden && (q % 2 != 0))) q += negative ? -1 : 1;
  }
  Decimal r;
  r.m_ = q;
  r.s_ = places;
  r.normalize();
  return r;
}

int Decimal::compare(const Decimal& o) const {
  if (sign() != o.sign()) return sign() < o.sign() ? -1 : 1;
  return (*this - o).sign();
}

}  // namespace qx::portfolio
