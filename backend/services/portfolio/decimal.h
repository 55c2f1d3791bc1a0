// Decimal: the exact number type of the user's book. Quantities, prices,
// fees, costs, P&L and values are decimals, never sums of binary doubles, so
// that 0.1 + 0.2 held is 0.3 and answers never show 0.30000000000000004.
//
// A number entered as a double becomes the shortest decimal that reads back
// to that double (what the user typed). Sums, differences and products are
// exact. The rounded steps round half to even at a number of decimal places
// the caller names: div (at DIV_SCALE by default), mul, mul_div and round.
// A rounded step keeps its digits from growing, so a long chain of them never
// runs out of room the way a chain of exact products does; its intermediate
// product is held exactly at twice the width, so it fails only when its
// rounded result itself does not fit.
//
// A value is a 128-bit integer mantissa and a count of decimal places; an
// operation whose result does not fit (far beyond any amount of money) fails
// with DecimalRangeError (a QxError BAD_REQUEST "数值超出可计算的范围")
// rather than losing digits silently. Comparisons never fail. Plain value
// type; safe from any thread.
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
  // this / o rounded half to even at `places` decimals, or at as many as fit
  // when the quotient is too large to carry them all (a ratio or an average
  // of extreme amounts); o must not be zero (std::domain_error otherwise:
  // callers check first).
  Decimal div(const Decimal& o, int places = DIV_SCALE) const;
  // this × o rounded half to even at `places` decimals (0..38).
  Decimal mul(const Decimal& o, int places) const;
  // this × o ÷ d rounded half to even at `places` decimals, with no rounding
  // between the product and the quotient; d must not be zero (std::domain_error).
  Decimal mul_div(const Decimal& o, const Decimal& d, int places) const;
  // This rounded half to even at `places` decimals (0..38).
  Decimal round(int places) const;

  int sign() const { return m_ > 0 ? 1 : (m_ < 0 ? -1 : 0); }
  bool is_zero() const { return m_ == 0; }
  Decimal abs() const { return m_ < 0 ? -*this : *this; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return a.compare(b) <=> 0; }

 private:
  // m / 10^s, normalised.
  static Decimal make(__int128 m, int s);
  int compare(const Decimal& o) const;
  void normalize();
  std::string digits() const;
  __int128 m_ = 0;
  std::int32_t s_ = 0;  // decimal places
};

}  // namespace qx::portfolio
