// Option pricing arithmetic of the option pages: Black-Scholes greeks for
// chain rows whose source sent none, the model probability that a sold put
// expires worthless, the premium a seller can count on, the capital one
// contract ties up, and the sell-put yield figures.
//
// The model has no dividends (q = 0) and a year of 365 calendar days
// (T = dte / 365); N is computed through erf. Implied volatility always comes
// from the data sources: there is deliberately no solver here.
//
// Contract: every model result is null unless T, sigma, S and K are all above
// 0 (a missing S or sigma counts as 0), and a result is never NaN or an
// infinity: where the arithmetic leaves the finite range the result is null.
// Pure functions; safe from any thread.
#pragma once
#include <optional>
#include <string_view>

namespace qx::options {

// Units of the underlying per contract.
inline constexpr double MULTIPLIER_US = 100.0;
inline constexpr double MULTIPLIER_CN = 10000.0;
// MULTIPLIER of a market ("us" or "cn"); any other text counts as "cn".
double multiplier_of_market(std::string_view market);

struct Greeks {
  double delta = 0, gamma = 0, vega = 0, theta = 0;  // vega per volatility point, theta per calendar day
};

// cp "C" or "P"; dte whole days; r and sigma as fractions.
std::optional<Greeks> bs_greeks(std::string_view cp, std::optional<double> s, double k, double dte, double r,
                                std::optional<double> sigma);
// N(d2): the risk-neutral probability that a put ends out of the money.
std::optional<double> otm_prob(std::optional<double> s, double k, double dte, double r, std::optional<double> sigma);
// The mid when there is one, else a bid above 0, else null.
std::optional<double> premium_of(std::optional<double> mid, std::optional<double> bid);
// Capital per contract: cash K x m; margin by the US broker rule or the SSE
// short-put rule (estimates). mode "cash" or "margin".
double capital(std::string_view market, std::string_view mode, double s, double k, double premium);

struct SellPutMetrics {
  std::optional<double> annualized_pct;  // null unless capital > 0 and dte > 0
  std::optional<double> cushion_pct;
  double breakeven = 0;
};
SellPutMetrics sellput_metrics(double s, double k, double premium, double dte, double capital, double multiplier);

}  // namespace qx::options
