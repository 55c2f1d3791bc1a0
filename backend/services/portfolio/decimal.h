// Decimal: the exact number type of the user's book. Quantities, prices,
// fees, costs, P&L and values are decimals, never sums of binary doubles, so
// that 0.1 + 0.2 held is 0.3 and answers never show 0.30000000000000004.
//
// A number entered as a double becomes the shortest decimal that reads back
// to that double (what the user typed). Sums, differences and products are
// exact. Division is the only rounded step: half to even at DIV_SCALE
// decimal places.
//
// A value is a 128-bit integer mantissa and a count of decimal places; an
// operation whose exact result does not fit (far beyond any amount of money)
// fails with DecimalRangeError (a QxError BAD_REQUEST "数值超出可计算的范围")
// rather than rounding. Plain value type; safe from any thread.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/errors.h"

namespace qx::portfolio {

// An exact result that does not fit. Its own type so that the book, which
// knows which transaction the numbers came from, can say so instead.
class DecimalRangeError : public QxError {
 public:
  DecimalRangeError();
};

class Decimal {
 public:
  // Decimal places kept by div (average cost, cash per share, percentages).
  static constexpr int DIV_SCALE = 12;

  constexpr Decimal() = default;
  // n / 10^places (places 0..38).
  static Decimal of(std::int64_t n, int places = 0);
  // The shortest decimal that reads back to d; nullopt for NaN and infinities.
  static std::optional<Decimal> from_double(double d);
  // Plain decimal text: optional sign, digits, optional point and digits, an
  // optional exponent ("1e-7"); nullopt for anything else or too many digits.
  static std::optional<Decimal> parse(std::string_view text);

  // Plain text without exponent or trailing zeros ("0.3", "-12", "100.01").
  std::string str() const;
  // The double nearest to the value.
  double to_double() const;

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const;
  Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
  Decimal& operator-=(const Decimal& o) { return *this = *this - o; }
  // this / o rounded half to even at `places` decimals; o must not be zero
  // (std::domain_error otherwise: callers check first).
  Decimal div(const Decimal& o, int places = DIV_SCALE) const;

  int sign() const { return m_ > 0 ? 1 : (m_ < 0 ? -1 : 0); }
  bool is_zero() const { return m_ == 0; }
  Decimal abs() const { return m_ < 0 ? -*this : *this; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return a.compare(b) <=> 0; }

 private:
  int compare(const Decimal& o) const;
  void normalize();
  std::string digits() const;
  __int128 m_ = 0;
  std::int32_t s_ = 0;  // decimal places
};

}  // namespace qx::portfolio
