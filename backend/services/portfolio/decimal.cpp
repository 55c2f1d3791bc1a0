/*
 * Implements decimal arithmetic on a signed 128-bit mantissa and a count of places, so 1.25 is 125
 * with 2 places. The operators + - * are exact and throw DecimalRangeError when the result does
 * not fit. The operations that take a number of places work on a 256-bit intermediate and round
 * once, half to even, in round_wide. Sums may keep trailing zeros, so str normalizes a copy before
 * writing.
 */
#include "services/portfolio/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace qx::portfolio {

namespace {

using i128 = __int128;
// 10^38 is the largest power of ten a signed 128-bit integer holds, so one limit serves the
// places, the digits parse accepts and the table of powers.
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

void check_places(int places) {
  if (places < 0 || places > kMaxPlaces) throw std::invalid_argument("decimal places out of range");
}

using u128 = unsigned __int128;
using u64 = std::uint64_t;

// Converts to unsigned before negating, so that -2^127 has a magnitude too; negating it as signed
// would overflow.
u128 magnitude(i128 m) { return m < 0 ? -static_cast<u128>(m) : static_cast<u128>(m); }

constexpr std::array<u64, 20> kPow10u64 = [] {
  std::array<u64, 20> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// An unsigned 256-bit integer, four 64-bit limbs from the least significant:
// wide enough for the exact product of two mantissas, or a mantissa scaled
// by the places a quotient keeps, so that a rounded step loses nothing before
// it rounds.
struct Wide {
  std::array<u64, 4> w{};

  static Wide of(u128 v) {
    Wide r;
    r.w[0] = static_cast<u64>(v);
    r.w[1] = static_cast<u64>(v >> 64);
    return r;
  }
  bool is_zero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  bool fits_128() const { return (w[2] | w[3]) == 0; }
  u128 low() const { return static_cast<u128>(w[1]) << 64 | w[0]; }
  bool odd() const { return (w[0] & 1) != 0; }

  // False when the product needs more than 256 bits.
  bool times(u64 f) {
    u128 carry = 0;
    for (u64& limb : w) {
      u128 p = static_cast<u128>(limb) * f + carry;
      limb = static_cast<u64>(p);
      carry = p >> 64;
    }
    return carry == 0;
  }
  // Goes in steps of 10^19, the largest power of ten in 64 bits, so k = 38 multiplies twice. After
  // false the limbs hold a cut-off product and must not be used.
  bool times_pow10(int k) {
    for (; k > 0; k -= 19) {
      if (!times(kPow10u64[static_cast<std::size_t>(std::min(k, 19))])) return false;
    }
    return true;
  }
  void add_one() {
    for (u64& limb : w) {
      if (++limb != 0) return;
    }
  }
  // Divides in place; the remainder.
  u64 divide(u64 d) {
    // Long division from the top limb down. rem stays below d, so each partial quotient fits its
    // limb.
    u128 rem = 0;
    for (std::size_t i = w.size(); i-- > 0;) {
      u128 cur = rem << 64 | w[i];
      w[i] = static_cast<u64>(cur / d);
      rem = cur % d;
    }
    return static_cast<u64>(rem);
  }
  // d is at most 2^127 (the magnitude of a mantissa).
  u128 divide(u128 d) {
    if ((d >> 64) == 0) return divide(static_cast<u64>(d));
    if (fits_128()) {
      u128 v = low();
      *this = of(v / d);
      return v % d;
    }
    Wide q;
    u128 rem = 0;
    // One bit at a time, for a divisor over 64 bits and a dividend over 128. As rem is below d and
    // d at most 2^127, the shift loses no bit.
    for (int bit = 255; bit >= 0; --bit) {
      const auto limb = static_cast<std::size_t>(bit / 64);
      rem = rem << 1 | ((w[limb] >> (bit % 64)) & 1);
      if (rem >= d) {
        rem -= d;
        q.w[limb] |= u64{1} << (bit % 64);
      }
    }
    *this = q;
    return rem;
  }
};

int compare_wide(const Wide& a, const Wide& b) {
  for (std::size_t i = a.w.size(); i-- > 0;) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}

// The mantissa at `places` decimals of n ÷ den ÷ 10^scale (scale may be
// negative), rounded half to even and given the sign; nullopt when it does
// not fit.
std::optional<i128> round_wide(Wide n, u128 den, int scale, int places, bool negative) {
  if (n.is_zero()) return i128{0};
  const int shift = places - scale;
  bool up = false;
  // No digits are dropped here, so n is scaled up before dividing: 1 ÷ 3 at 4 places is 10000 ÷ 3
  // = 3333 remainder 1, and twice 1 is below 3, so 0.3333 stands.
  if (shift >= 0) {
    // A product past 256 bits over a divisor below 2^128 leaves a quotient past 2^128.
    if (!n.times_pow10(shift)) return std::nullopt;
    const u128 rem = n.divide(den);
    const u128 twice = rem << 1;  // rem < den <= 2^127
    up = twice > den || (twice == den && n.odd());
  } else {
    // Here digits are dropped. sticky records whether anything nonzero was lost below the last
    // dropped digit, which decides the rounding. For 2.3451 at 2 places the 1 sets sticky, so the
    // 5 is over half and gives 2.35; 2.345 is an exact tie and goes to the even 2.34.
    bool sticky = n.divide(den) != 0;
    for (int k = -shift - 1; k > 0; k -= 19) {
      // The division stands before the || because it must run even when sticky is already set.
      sticky = n.divide(kPow10u64[static_cast<std::size_t>(std::min(k, 19))]) != 0 || sticky;
    }
    const u64 last = n.divide(u64{10});
    up = last > 5 || (last == 5 && (sticky || n.odd()));
  }
  if (up) n.add_one();
  // Tested after rounding up, which can carry past the limit. The bound is the same for both
  // signs, so the negation below cannot overflow.
  if (!n.fits_128() || n.low() > static_cast<u128>(std::numeric_limits<i128>::max())) return std::nullopt;
  const auto m = static_cast<i128>(n.low());
  return negative ? -m : m;
}

// Multiplies magnitudes only; callers work out the sign. The four 64-bit by 64-bit products are
// added limb by limb, with mid and high passing the carries up.
Wide product(i128 a, i128 b) {
  const u128 x = magnitude(a), y = magnitude(b);
  const u64 x0 = static_cast<u64>(x), x1 = static_cast<u64>(x >> 64);
  const u64 y0 = static_cast<u64>(y), y1 = static_cast<u64>(y >> 64);
  const u128 p00 = static_cast<u128>(x0) * y0, p01 = static_cast<u128>(x0) * y1;
  const u128 p10 = static_cast<u128>(x1) * y0, p11 = static_cast<u128>(x1) * y1;
  Wide r;
  r.w[0] = static_cast<u64>(p00);
  const u128 mid = (p00 >> 64) + static_cast<u64>(p01) + static_cast<u64>(p10);
  r.w[1] = static_cast<u64>(mid);
  const u128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<u64>(p11);
  r.w[2] = static_cast<u64>(high);
  r.w[3] = static_cast<u64>((high >> 64) + (p11 >> 64));
  return r;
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
  // NaN differs from itself, and infinity minus itself is NaN, so only finite values pass.
  if (v != v || v - v != 0) return std::nullopt;
  // Shortest round-trip digits, scientific so that tiny and huge values stay short.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  return parse(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// Text left over after the number gives nullopt. For 1.25e1 the digits give 125 with 2 places and
// the exponent lowers the places to 1, so 12.5.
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
    // Leading zeros are not counted as digits, though after the point they are places: 0.05 has
    // one digit and 2 places.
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
  // The exponent outruns the places, so the mantissa takes the zeros: 1e3 becomes 1000 with 0
  // places. Testing first keeps the product within 38 digits.
  if (s < 0) {
    if (-s + digits > kMaxPlaces) return std::nullopt;
    m = m * pow10()[-s];
    s = 0;
  }
  d.m_ = neg ? -m : m;
  d.s_ = s;
  d.normalize();
  // Checked after normalizing, so 10e-39 passes as 1 with 38 places while 1e-39 is refused.
  if (d.s_ > kMaxPlaces) return std::nullopt;
  return d;
}

Decimal Decimal::make(i128 m, int s) {
  Decimal d;
  d.m_ = m;
  d.s_ = s;
  d.normalize();
  return d;
}

// Only zeros after the point go: 1.50 becomes 1.5, but 100 stays 100, as places never drop below
// 0. Zero has a single form, with 0 places.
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
    // Pads so that a digit stands before the point: 5 with 3 places becomes 0005, then 0.005.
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
  // The raw product must fit 128 bits even if normalizing would shorten it; mul keeps 256 bits and
  // rounds instead.
  r.m_ = mul_checked(m_, o.m_);
  r.s_ = s_ + o.s_;
  r.normalize();
  if (r.s_ > kMaxPlaces) out_of_range();
  return r;
}

Decimal Decimal::div(const Decimal& o, int places) const {
  if (o.m_ == 0) throw std::domain_error("decimal division by zero");
  check_places(places);
  // m / 10^s ÷ (o.m / 10^o.s) = m ÷ o.m ÷ 10^(s - o.s)
  const bool negative = (m_ < 0) != (o.m_ < 0);
  // A large quotient gives up places until it fits: 10^30 ÷ 1 at 10 places would need a mantissa
  // of 10^40, so p falls to 8. It throws only when 0 places do not fit either.
  for (int p = places; p >= 0; --p) {
    if (auto m = round_wide(Wide::of(magnitude(m_)), magnitude(o.m_), s_ - o.s_, p, negative)) return make(*m, p);
  }
  out_of_range();
}

Decimal Decimal::mul(const Decimal& o, int places) const {
  check_places(places);
  auto m = round_wide(product(m_, o.m_), 1, s_ + o.s_, places, (m_ < 0) != (o.m_ < 0));
  if (!m) out_of_range();
  return make(*m, places);
}

Decimal Decimal::mul_div(const Decimal& o, const Decimal& d, int places) const {
  if (d.m_ == 0) throw std::domain_error("decimal division by zero");
  check_places(places);
  const bool negative = ((m_ < 0) != (o.m_ < 0)) != (d.m_ < 0);
  auto m = round_wide(product(m_, o.m_), magnitude(d.m_), s_ + o.s_ - d.s_, places, negative);
  if (!m) out_of_range();
  return make(*m, places);
}

Decimal Decimal::round(int places) const {
  check_places(places);
  if (s_ <= places) return *this;
  auto m = round_wide(Wide::of(magnitude(m_)), 1, s_, places, m_ < 0);
  if (!m) out_of_range();
  return make(*m, places);
}

int Decimal::compare(const Decimal& o) const {
  // Differing signs settle the order at once, as the rest compares magnitudes; for two negatives
  // that result is reversed.
  if (sign() != o.sign()) return sign() < o.sign() ? -1 : 1;
  // Both scaled to the larger number of places: below 2^127 × 10^38, within 256 bits.
  const int s = std::max(s_, o.s_);
  Wide a = Wide::of(magnitude(m_)), b = Wide::of(magnitude(o.m_));
  a.times_pow10(s - s_);
  b.times_pow10(s - o.s_);
  const int c = compare_wide(a, b);
  return sign() < 0 ? -c : c;
}

}  // namespace qx::portfolio
