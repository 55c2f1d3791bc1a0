// One symbol's computation: the back-adjusted frame, the entry filters, the
// skip rule and the alignment to the run's days; the sealed payload segment
// and the day numbers.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <gtest/gtest.h>

#include "services/strategy_code/tests/fixtures.h"

namespace qx::strategy {
namespace {

using namespace testing;
using Flags = std::vector<std::uint8_t>;

// A strategy that enters and exits on every bar and remembers the closes it
// was given.
class EveryBar final : public Strategy {
 public:
  SignalOut operator()(const BarFrame& f, std::span<const std::int64_t>) override {
    seen_close.assign(f.close.begin(), f.close.end());
    SignalOut out;
    out.entry.assign(f.size, 1);
    out.exit.assign(f.size, 1);
    out.rank = std::vector<double>(f.size);
    for (std::size_t i = 0; i < f.size; ++i) (*out.rank)[i] = static_cast<double>(i);
    return out;
  }
  const ParamMap& params() const override { return params_; }
  const RiskValues& risk() const override { return risk_; }
  const EntryFilters& filters() const override { return filters_; }
  const std::vector<std::string>& entry_reason() const override { return reasons_; }
  const std::vector<std::string>& exit_reason() const override { return reasons_; }
  std::vector<double> seen_close;

 private:
  ParamMap params_;
  RiskValues risk_{};
  EntryFilters filters_;
  std::vector<std::string> reasons_;
};

Result one(const OwnedSymbol& s, const EntryFilters& f, std::span<const std::int64_t> days, EveryBar* seen = nullptr) {
  std::vector<SymbolInput> in{s.input()};
  auto set = payloads_of(in);
  EveryBar every;
  return compute_one(seen ? *seen : every, set[0], days, f);
}

std::size_t count(const Flags& v) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), 1)); }

TEST(ComputeOne, ListingAgeSkipsOrTrimsEntries) {
  EntryFilters f = keep_all();
  f.min_list_days = 120;
  auto days = random_universe(1, 200).days;
  struct Case {
    std::size_t bars;
    bool skipped;
    std::size_t entries;
  } cases[] = {{139, true, 0}, {140, false, 20}};
  for (const auto& c : cases) {
    auto s = random_symbol(0, c.bars, 3);
    s.list_base = 0;
    auto r = one(s, f, days);
    EXPECT_EQ(r.skipped, c.skipped) << c.bars;
    EXPECT_EQ(count(r.entry), c.entries) << c.bars;
    if (!c.skipped) {
      EXPECT_EQ(r.entry[119], 0);
      EXPECT_EQ(r.entry[120], 1);
      EXPECT_EQ(count(r.exit), c.bars);  // exits are never filtered
    }
  }
}

TEST(ComputeOne, FiltersUseRawPricesAndAmountsAndNeverTouchExits) {
  auto s = random_symbol(0, 60, 5);
  auto days = random_universe(1, 60).days;
  for (std::size_t i = 0; i < 60; ++i) {
    s.close[i] = i < 30 ? 4.0 : 6.0;  // raw; the factor 1.25 lifts the second half only when adjusted
    s.amount[i] = i < 40 ? 1.0 : 100.0;
    s.f[i] = 2.0;
    s.mv[i] = i % 2 ? std::nan("") : 50.0 + static_cast<double>(i);
  }
  struct Case {
    std::string name;
    EntryFilters f;
    std::size_t entries;
    std::int64_t mv_missing;
  };
  std::vector<Case> cases;
  {
    EntryFilters f = keep_all();
    f.min_price = 5;
    cases.push_back({"min_price on the raw close", f, 30, 0});
  }
  {
    EntryFilters f = keep_all();
    f.min_amount_ma20 = 100;
    cases.push_back({"20-day average amount", f, 1, 0});
  }
  {
    EntryFilters f = keep_all();
    f.exclude_st = true;
    cases.push_back({"not ST", f, 60, 0});
  }
  {
    EntryFilters f = keep_all();
    f.total_mv = std::make_pair(std::optional<double>{}, std::optional<double>{});
    cases.push_back({"open band counts missing values", f, 30, 30});
  }
  {
    EntryFilters f = keep_all();
    f.total_mv = std::make_pair(std::optional<double>{60}, std::optional<double>{100});
    cases.push_back({"band bounds included", f, 21, 30});  // values 60, 62, ..., 100
  }
  s.with_mv = true;
  for (const auto& c : cases) {
    EveryBar seen;
    auto r = one(s, c.f, days, &seen);
    EXPECT_EQ(count(r.entry), c.entries) << c.name;
    EXPECT_EQ(count(r.exit), 60u) << c.name;
    EXPECT_EQ(r.mv_missing, c.mv_missing) << c.name;
    EXPECT_EQ(seen.seen_close[0], 8.0) << c.name;  // the strategy sees back-adjusted prices
  }
  s.is_st = true;
  EntryFilters st = keep_all();
  st.exclude_st = true;
  auto r = one(s, st, days);
  EXPECT_EQ(count(r.entry), 0u);
  EXPECT_EQ(count(r.exit), 60u);
}

TEST(ComputeOne, BarsOffTheRunsDaysDropOutAndMissingValuesAreRecounted) {
  auto s = random_symbol(0, 50, 9);
  s.with_mv = true;
  for (std::size_t i = 0; i < 50; ++i) s.mv[i] = i < 10 || i == 30 ? std::nan("") : 1.0;
  // Warm-up: the run starts on the 11th bar; one day in the middle has no
  // benchmark bar.
  std::vector<std::int64_t> days;
  for (std::size_t i = 10; i < 50; ++i)
    if (i != 20) days.push_back(s.ords[i]);
  EntryFilters f = keep_all();
  f.total_mv = std::make_pair(std::optional<double>{}, std::optional<double>{});
  auto r = one(s, f, days);
  ASSERT_EQ(r.idx.size(), 39u);
  EXPECT_EQ(r.pos.front(), 10);
  EXPECT_EQ(r.idx.front(), 0);
  EXPECT_EQ(r.pos[10], 21);
  EXPECT_EQ(r.idx[10], 10);
  EXPECT_EQ(r.mv_missing, 1);  // bar 30 only: the warm-up gaps are not on the axis
  ASSERT_TRUE(r.rank);
  EXPECT_EQ((*r.rank)[10], 21.0);
}

TEST(PayloadSet, IsSealedAndReadsBackInAnotherMapping) {
  auto u = random_universe(3, 40);
  u.symbols[1].with_mv = true;
  u.symbols[2].is_st = true;
  auto set = u.payloads();
  EXPECT_EQ(::fcntl(set.fd(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, set.fd(), 0), MAP_FAILED);
  auto other = PayloadSet::map(::fcntl(set.fd(), F_DUPFD_CLOEXEC, 0));
  ASSERT_EQ(other.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    auto p = other[k];
    const auto& s = u.symbols[k];
    EXPECT_EQ(p.symbol, s.symbol);
    EXPECT_TRUE(std::equal(p.close.begin(), p.close.end(), s.close.begin()));
    EXPECT_TRUE(std::equal(p.ords.begin(), p.ords.end(), s.ords.begin()));
    EXPECT_EQ(p.is_st, s.is_st);
    EXPECT_EQ(p.total_mv.has_value(), s.with_mv);
  }
}

TEST(Ordinals, CountFromTheFirstDayOfYearOne) {
  std::vector<std::int64_t> unix_days = {0, -719162, 19723};
  EXPECT_EQ(ordinals(unix_days), (std::vector<std::int64_t>{719163, 1, 738886}));
}

}  // namespace
}  // namespace qx::strategy
