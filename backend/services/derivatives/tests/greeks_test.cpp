// Greeks, probability, premium, capital and sell-put yield against values
// computed from the model's formulas at 40 digits, the call/put parity
// relations, and the edges where the model has no answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "services/derivatives/greeks.h"

namespace qx::options {
namespace {

// Compares with a relative tolerance of 1e-9 and an absolute floor of 1e-12. The two meet at a
// magnitude of 1e-3: a delta of 0.787 gets about 7.9e-10, while a gamma of 2.9e-13 falls under the
// floor and is only checked to be near zero. Without the floor, an expected value of 0 would
// demand an exact match.
void expect_close(double got, double want, const char* what, int line) {
  const double tol = std::max(1e-9 * std::abs(want), 1e-12);
  EXPECT_NEAR(got, want, tol) << what << " (case at line " << line << ")";
}

// One row of inputs and expected results. dte is in days, while r and sigma are annual fractions,
// so 0.25 means 25%. otm takes no account of cp: it is the chance of ending above the strike,
// which is why both rows of a call/put pair carry the same number. line holds the row's own
// __LINE__, so a failure inside the shared loop points back to the row.
struct Case {
  const char* cp;
  double s, k, dte, r, sigma;
  double delta, gamma, vega, theta, otm;
  int line;
};

// Reference values: mpmath at 40 digits over the formulas (N through erf,
// T = dte / 365, vega per point, theta per day).
const Case kCases[] = {
    {"C", 100, 95, 30, 0.04, 0.25, 0.78738085937773763392, 0.040503740915086290526, 0.083226864894012925739,
     -0.042626341306898662719, 0.76598668804392042279, __LINE__},
    {"P", 100, 95, 30, 0.04, 0.25, -0.21261914062226236608, 0.040503740915086290526, 0.083226864894012925739,
     -0.032249554009600978991, 0.76598668804392042279, __LINE__},
    // deep out of and in the money
    {"P", 100, 60, 30, 0.04, 0.25, -2.8203007404981004799e-13, 2.8893406774783972811e-13, 5.9370013920788985228e-13,
     -2.4425438879425269107e-13, 0.99999999999952383532, __LINE__},
    {"C", 100, 60, 30, 0.04, 0.25, 0.99999999999971796993, 2.8893406774783972811e-13, 5.9370013920788985228e-13,
     -0.0065537603985375283225, 0.99999999999952383532, __LINE__},
    {"P", 100, 150, 30, 0.04, 0.25, -0.99999998765643379468, 9.893752481317483345e-9, 2.0329628386268801394e-8,
     0.016384392391405260951, 8.1571141746131619402e-9, __LINE__},
    {"C", 100, 150, 30, 0.04, 0.25, 1.2343566205316054412e-8, 9.893752481317483345e-9, 2.0329628386268801394e-8,
     -8.6043279238835084141e-9, 8.1571141746131619402e-9, __LINE__},
    // one day, ten years
    {"C", 100, 100, 1, 0.04, 0.25, 0.5059510333799617136, 0.30483734234918832669, 0.020879270023917008677,
     -0.26647773539485469151, 0.50073085535772000025, __LINE__},
    {"P", 100, 100, 1, 0.04, 0.25, -0.4940489666200382864, 0.30483734234918832669, 0.020879270023917008677,
     -0.25552003219525399294, 0.50073085535772000025, __LINE__},
    {"C", 100, 100, 3650, 0.04, 0.25, 0.81627206371091735239, 0.0033619574354190428171, 0.84048935885476070427,
     -0.0068750738626514881986, 0.54406483512123025961, __LINE__},
    {"P", 100, 100, 3650, 0.04, 0.25, -0.18372793628908264761, 0.0033619574354190428171, 0.84048935885476070427,
     0.00047089924458839464102, 0.54406483512123025961, __LINE__},
    // no interest
    {"C", 100, 95, 30, 0, 0.25, 0.77382283674570835896, 0.04196844124610818121, 0.08623652310844146824,
     -0.035931884628517278433, 0.75169173848782646761, __LINE__},
    {"P", 100, 95, 30, 0, 0.25, -0.22617716325429164104, 0.04196844124610818121, 0.08623652310844146824,
     -0.035931884628517278433, 0.75169173848782646761, __LINE__},
    // a Shanghai ETF option
    {"C", 2.85, 2.9, 40, 0.015, 0.187, 0.41159803329749438205, 2.205460269966048165, 0.0036711124876750197305,
     -0.00090425097431522517538, 0.3876914226704310485, __LINE__},
    {"P", 2.85, 2.9, 40, 0.015, 0.187, -0.58840196670250561795, 2.205460269966048165, 0.0036711124876750197305,
     -0.00078526864036660388113, 0.3876914226704310485, __LINE__},
    // tiny and huge volatility
    {"C", 100, 95, 30, 0.04, 0.001, 1.0, 0, 0, -0.010376787297297683728, 1.0, __LINE__},
    {"P", 100, 95, 30, 0.04, 5.0, -0.22518322972750483562, 0.0020931998535057089971, 0.086021911787905849197,
     -0.70905297124569097928, 0.2486794390056798732, __LINE__},
    {"C", 100, 95, 30, 0.04, 5.0, 0.77481677027249516438, 0.0020931998535057089971, 0.086021911787905849197,
     -0.71942975854298866301, 0.2486794390056798732, __LINE__},
};

TEST(Greeks, MatchTheFormulasAcrossTheEdges) {
  for (const Case& c : kCases) {
    auto g = bs_greeks(c.cp, c.s, c.k, c.dte, c.r, c.sigma);
    // An empty result ends the whole test here, because the checks below dereference it.
    ASSERT_TRUE(g) << "line " << c.line;
    expect_close(g->delta, c.delta, "delta", c.line);
    expect_close(g->gamma, c.gamma, "gamma", c.line);
    expect_close(g->vega, c.vega, "vega", c.line);
    expect_close(g->theta, c.theta, "theta", c.line);
    auto p = otm_prob(c.s, c.k, c.dte, c.r, c.sigma);
    ASSERT_TRUE(p);
    expect_close(*p, c.otm, "otm_prob", c.line);
  }
}

TEST(Greeks, ParityOfEachPair) {
  // Stopping one short of the end keeps kCases[i + 1] in range. Only neighbouring rows are
  // compared, so the two halves of a pair must stay adjacent in the table.
  for (std::size_t i = 0; i + 1 < std::size(kCases); ++i) {
    const Case& a = kCases[i];
    const Case& b = kCases[i + 1];
    if (std::string_view(a.cp) != "C" && std::string_view(b.cp) != "P") continue;
    // The parity relations hold only when all five inputs agree, so neighbours that belong to
    // different scenarios are passed over.
    if (a.s != b.s || a.k != b.k || a.dte != b.dte || a.r != b.r || a.sigma != b.sigma) continue;
    const Case& call = std::string_view(a.cp) == "C" ? a : b;
    const Case& put = std::string_view(a.cp) == "C" ? b : a;
    auto c = *bs_greeks("C", call.s, call.k, call.dte, call.r, call.sigma);
    auto p = *bs_greeks("P", put.s, put.k, put.dte, put.r, put.sigma);
    // Call delta is N(d1) and put delta is N(d1) - 1, so they differ by exactly 1 when there is no
    // dividend yield: 0.78738 - (-0.21262) = 1.
    EXPECT_NEAR(c.delta - p.delta, 1.0, 1e-12) << call.line;
    // Call minus put is worth s - k * exp(-r * t), which is linear in spot and free of sigma, so
    // gamma and vega must agree between the two.
    EXPECT_DOUBLE_EQ(c.gamma, p.gamma);
    EXPECT_DOUBLE_EQ(c.vega, p.vega);
    const double t = call.dte / 365;
    // The theta gap is the daily interest on the discounted strike. For strike 95, 30 days and 4%
    // it is -3.8 * 0.99672 / 365, about -0.010377, which matches -0.042626 + 0.032250 in the
    // table. At zero interest the two thetas are equal.
    EXPECT_NEAR(c.theta - p.theta, -call.r * call.k * std::exp(-call.r * t) / 365, 1e-12) << call.line;
  }
}

TEST(Greeks, NullWhereTheModelCannotRunAndNeverNonFinite) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Null {
    std::optional<double> s;
    double k, dte;
    std::optional<double> sigma;
  };
  // Covers missing, zero, negative, NaN and infinite inputs. The last row is finite, but 1e300
  // squared exceeds the range of a double, so checking the inputs for finiteness does not catch
  // it.
  const Null nulls[] = {{100, 95, 0, 0.25},  {100, 95, 30, std::nullopt}, {100, 95, 30, 0.0}, {std::nullopt, 95, 30, 0.25},
                        {0, 95, 30, 0.25},   {100, 0, 30, 0.25},          {100, 95, -1, 0.25}, {nan, 95, 30, 0.25},
                        {100, 95, 30, inf},  {inf, 95, 30, 0.25},         {100, 95, 30, 1e300}};
  for (const auto& n : nulls) {
    EXPECT_FALSE(bs_greeks("P", n.s, n.k, n.dte, 0.04, n.sigma));
    EXPECT_FALSE(otm_prob(n.s, n.k, n.dte, 0.04, n.sigma));
  }
  // Extreme but defined inputs give finite numbers.
  for (double sigma : {1e-12, 1e-6, 50.0, 1e6}) {
    for (double dte : {1.0, 36500.0}) {
      for (const char* cp : {"C", "P"}) {
        auto g = bs_greeks(cp, 100, 95, dte, 0.2, sigma);
        // An empty result is acceptable at these extremes; what must not happen is a returned
        // result that holds a NaN or an infinity.
        if (!g) continue;
        EXPECT_TRUE(std::isfinite(g->delta) && std::isfinite(g->gamma) && std::isfinite(g->vega) &&
                    std::isfinite(g->theta))
            << cp << " " << sigma << " " << dte;
      }
    }
  }
}

TEST(Greeks, PremiumCapitalAndYield) {
  // The first price wins when both are present, and the second is only a fallback. A fallback of
  // zero counts as no price, so the result is empty rather than a premium of 0.
  EXPECT_EQ(premium_of(1.5, 1.2), std::optional<double>(1.5));
  EXPECT_EQ(premium_of(std::nullopt, 1.2), std::optional<double>(1.2));
  EXPECT_FALSE(premium_of(std::nullopt, 0.0));
  EXPECT_FALSE(premium_of(std::nullopt, std::nullopt));

  // Per share this is 10% of the strike plus the premium, 7 + 0.5, times 100 shares. The strike is
  // 30 out of the money, which outweighs 20% of spot, so the minimum applies.
  EXPECT_DOUBLE_EQ(capital("us", "margin", 100, 70, 0.5), 750);
  // Here the spot-based part is the larger: 12% of 3 less 0.1 out of the money is 0.26, against 7%
  // of 2.9, or 0.203. Adding the 0.05 premium gives 0.31, times a contract unit of 10000.
  EXPECT_NEAR(capital("cn", "margin", 3, 2.9, 0.05), 3100, 1e-9);
  EXPECT_NEAR(capital("cn", "margin", 3, 0.1, 5), 0.1 * 10000, 1e-9);  // capped at the strike
  // Cash-secured capital is strike times contract unit. The premium does not reduce it, so
  // premiums of 3 and 0 both give 5000.
  EXPECT_DOUBLE_EQ(capital("us", "cash", 100, 50, 3), 5000);
  EXPECT_DOUBLE_EQ(capital("us", "cash", 100, 50, 0), 5000);
  EXPECT_DOUBLE_EQ(capital("cn", "cash", 3, 2.9, 0.05), 29000);

  // The yield is premium income over capital, scaled to a year: 1.2 * 100 / 10000 is 1.2% over 60
  // days, and times 365 / 60 gives 7.3%. The cushion is the drop from spot to strike as a
  // percentage of spot, and breakeven is strike less premium.
  auto m = sellput_metrics(110, 100, 1.2, 60, 10000, 100);
  ASSERT_TRUE(m.annualized_pct);
  EXPECT_NEAR(*m.annualized_pct, 7.3, 1e-12);
  EXPECT_NEAR(*m.cushion_pct, 10.0 / 110 * 100, 1e-12);
  EXPECT_DOUBLE_EQ(m.breakeven, 98.8);
  // Days and capital are both divisors in the annualized yield, so a zero in either leaves it
  // empty instead of infinite.
  EXPECT_FALSE(sellput_metrics(110, 100, 1.2, 0, 10000, 100).annualized_pct);
  EXPECT_FALSE(sellput_metrics(110, 100, 1.2, 60, 0, 100).annualized_pct);
}

}  // namespace
}  // namespace qx::options
