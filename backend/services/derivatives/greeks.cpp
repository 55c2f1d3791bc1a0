/*
 * Turns a spot price, strike, day count, rate and volatility into greeks, a probability and
 * sell-put yield figures, keeping no state between calls. bs_greeks and otm_prob both start from
 * d12, which holds the input checks, so a missing or non-positive input ends in null before any
 * formula runs. The selling side works in steps: the caller picks a premium with premium_of,
 * passes it to capital, and hands both to sellput_metrics.
 */
#include "services/derivatives/greeks.h"

#include <algorithm>
#include <cmath>

namespace qx::options {
namespace {

constexpr double kInvSqrt2 = 0.70710678118654752440;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;

double norm_cdf(double x) { return 0.5 * (1.0 + std::erf(x * kInvSqrt2)); }
double norm_pdf(double x) { return std::exp(-0.5 * x * x) * kInvSqrt2Pi; }

std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

struct D12 {
  double d1, d2, t, sqrt_t, s, sigma;
};

// d1 and d2, defined only when T, sigma, S and K are all above 0 and finite.
std::optional<D12> d12(std::optional<double> s_in, double k, double dte, double r, std::optional<double> sigma_in) {
  const double s = s_in.value_or(0), sigma = sigma_in.value_or(0);
  const double t = dte / 365.0;
  // The negated comparisons also reject NaN, and a missing s or sigma has become 0 and stops here,
  // ahead of the logarithm and the division.
  if (!(t > 0) || !(sigma > 0) || !(s > 0) || !(k > 0)) return std::nullopt;
  if (!std::isfinite(t) || !std::isfinite(sigma) || !std::isfinite(s) || !std::isfinite(k) || !std::isfinite(r)) {
    return std::nullopt;
  }
  const double sqrt_t = std::sqrt(t);
  const double d1 = (std::log(s / k) + (r + sigma * sigma / 2) * t) / (sigma * sqrt_t);
  const double d2 = d1 - sigma * sqrt_t;
  if (!std::isfinite(d1) || !std::isfinite(d2)) return std::nullopt;
  return D12{d1, d2, t, sqrt_t, s, sigma};
}

}  // namespace

double multiplier_of_market(std::string_view market) { return market == "us" ? MULTIPLIER_US : MULTIPLIER_CN; }

std::optional<Greeks> bs_greeks(std::string_view cp, std::optional<double> s, double k, double dte, double r,
                                std::optional<double> sigma) {
  auto d = d12(s, k, dte, r, sigma);
  if (!d) return std::nullopt;
  const double pdf = norm_pdf(d->d1);
  // Time decay per year, shared by calls and puts; the interest term is added below with opposite
  // signs, and the division by 365 makes it a daily figure.
  const double decay = -d->s * pdf * d->sigma / (2 * d->sqrt_t);
  const double disc = r * k * std::exp(-r * d->t);
  Greeks g;
  g.gamma = pdf / (d->s * d->sigma * d->sqrt_t);
  g.vega = d->s * pdf * d->sqrt_t / 100;
  if (cp == "C") {
    g.delta = norm_cdf(d->d1);
    g.theta = (decay - disc * norm_cdf(d->d2)) / 365;
  } else {
    g.delta = norm_cdf(d->d1) - 1;
    g.theta = (decay + disc * norm_cdf(-d->d2)) / 365;
  }
  // d12 only vouches for d1 and d2; gamma or the discount term can still overflow, and then the
  // whole set is dropped.
  if (!std::isfinite(g.delta) || !std::isfinite(g.gamma) || !std::isfinite(g.vega) || !std::isfinite(g.theta)) {
    return std::nullopt;
  }
  return g;
}

std::optional<double> otm_prob(std::optional<double> s, double k, double dte, double r, std::optional<double> sigma) {
  auto d = d12(s, k, dte, r, sigma);
  if (!d) return std::nullopt;
  return finite(norm_cdf(d->d2));
}

std::optional<double> premium_of(std::optional<double> mid, std::optional<double> bid) {
  if (mid && std::isfinite(*mid)) return mid;
  if (bid && std::isfinite(*bid) && *bid > 0) return bid;
  return std::nullopt;
}

double capital(std::string_view market, std::string_view mode, double s, double k, double premium) {
  const double m = multiplier_of_market(market);
  if (mode != "margin") return k * m;
  const double otm = std::max(s - k, 0.0);
  // With s 100, k 95 and premium 2, otm is 5, the larger of 15 and 9.5 is 15, and 17 x 100 gives
  // 1700.
  if (market == "us") return (premium + std::max(0.2 * s - otm, 0.1 * k)) * m;
  // The outer min caps the margin at the strike, the cash-secured amount.
  return std::min(premium + std::max(0.12 * s - otm, 0.07 * k), k) * m;
}

SellPutMetrics sellput_metrics(double s, double k, double premium, double dte, double capital, double multiplier) {
  SellPutMetrics out;
  // Premium 2, multiplier 100, capital 9500 and 30 days give 200 / 9500 x 365 / 30 x 100, about
  // 25.6.
  if (capital > 0 && dte > 0) out.annualized_pct = finite(premium * multiplier / capital * 365 / dte * 100);
  out.cushion_pct = s != 0 ? finite((s - k) / s * 100) : std::nullopt;
  out.breakeven = k - premium;
  return out;
}

}  // namespace qx::options
