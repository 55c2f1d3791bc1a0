// One symbol's computation: the back-adjusted frame, the entry filters, the
// skip rule and the alignment to the run's days; the sealed payload segment
// and the day numbers; the backend's checks of a worker's answers and of the
// descriptors that come over its channel.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <tuple>

#include "core/base/errors.h"
#include "services/strategy_code/message_check.h"
#include "services/strategy_code/tests/fixtures.h"

namespace qx::strategy {
namespace {

using namespace testing;
using Flags = std::vector<std::uint8_t>;

// A strategy that enters and exits on every bar and remembers the closes it
// was given.
class EveryBar final : public Strategy {
 public:
  // The rank is the bar's own index in the frame, so a test can read from a rank which bar a
  // result entry came from once bars have been dropped. The closes are copied out because the test
  // looks at them after the call has returned.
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

// Packs the one symbol into a real payload segment and computes over what is read back from it, so
// the packing is tested along with the computation. Pass seen to inspect the closes the strategy
// was given; otherwise a throwaway strategy serves.
Result one(const OwnedSymbol& s, const EntryFilters& f, std::span<const std::int64_t> days, EveryBar* seen = nullptr) {
  std::vector<SymbolInput> in{s.input()};
  auto set = payloads_of(in);
  EveryBar every;
  return compute_one(seen ? *seen : every, set[0], days, f);
}

// Counts the flags equal to 1 exactly; any other non-zero value would be left out.
std::size_t count(const Flags& v) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), 1)); }

// The two cases sit on either side of the skip rule: with a minimum of 120, a symbol of 139 bars
// is skipped whole, while one of 140 bars is computed and keeps entries on bars 120 to 139, which
// makes 20.
TEST(ComputeOne, ListingAgeSkipsOrTrimsEntries) {
  EntryFilters f = keep_all();
  f.min_list_days = 120;
  // 200 days are more than either symbol has bars, so the alignment drops nothing and the exits
  // can be compared with the full number of bars.
  auto days = random_universe(1, 200).days;
  struct Case {
    std::size_t bars;
    bool skipped;
    std::size_t entries;
  } cases[] = {{139, true, 0}, {140, false, 20}};
  for (const auto& c : cases) {
    auto s = random_symbol(0, c.bars, 3);
    // With a base of 0 the age is counted from the symbol's first bar alone, which makes index 120
    // the first bar whose entry is kept.
    s.list_base = 0;
    auto r = one(s, f, days);
    EXPECT_EQ(r.skipped, c.skipped) << c.bars;
    EXPECT_EQ(count(r.entry), c.entries) << c.bars;
    // Bars 119 and 120 are looked up only in a computed result; a skipped one gives no ground to
    // expect entries at those indexes.
    if (!c.skipped) {
      EXPECT_EQ(r.entry[119], 0);
      EXPECT_EQ(r.entry[120], 1);
      EXPECT_EQ(count(r.exit), c.bars);  // exits are never filtered
    }
  }
}

// All cases share one symbol whose columns are laid out so that each filter keeps a different,
// countable set of bars. The strategy itself enters everywhere, so each missing entry is the
// filter's doing.
TEST(ComputeOne, FiltersUseRawPricesAndAmountsAndNeverTouchExits) {
  auto s = random_symbol(0, 60, 5);
  auto days = random_universe(1, 60).days;
  for (std::size_t i = 0; i < 60; ++i) {
    // With a minimum price of 5 only bars 30 to 59 pass on the raw close, 30 entries. On adjusted
    // prices the closes would be 8 and 12 and all 60 bars would pass, so the count tells which
    // price was used.
    s.close[i] = i < 30 ? 4.0 : 6.0;  // raw; the factor 1.25 lifts the second half only when adjusted
    // The average over 20 bars reaches 100 only at bar 59, whose window is bars 40 to 59. At bar
    // 58 the window still holds bar 39, and the average is (19 * 100 + 1) / 20 = 95.05, so one
    // entry is left.
    s.amount[i] = i < 40 ? 1.0 : 100.0;
    s.f[i] = 2.0;
    // The 30 odd bars have no value; the even ones run 50, 52, ..., 108.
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
    // The band is present but has neither bound, which still turns the filter on: a bar without a
    // value loses its entry and is counted, while a bar with one passes whatever it is.
    EntryFilters f = keep_all();
    f.total_mv = std::make_pair(std::optional<double>{}, std::optional<double>{});
    cases.push_back({"open band counts missing values", f, 30, 30});
  }
  {
    // Bars whose value lies outside the band lose their entry but are not counted as missing, so
    // the count stays at the 30 bars without a value.
    EntryFilters f = keep_all();
    f.total_mv = std::make_pair(std::optional<double>{60}, std::optional<double>{100});
    cases.push_back({"band bounds included", f, 21, 30});  // values 60, 62, ..., 100
  }
  // The values are there for every case, yet the cases without a band expect a missing count of 0:
  // gaps are counted only when the band filter is on.
  s.with_mv = true;
  for (const auto& c : cases) {
    EveryBar seen;
    auto r = one(s, c.f, days, &seen);
    EXPECT_EQ(count(r.entry), c.entries) << c.name;
    EXPECT_EQ(count(r.exit), 60u) << c.name;
    EXPECT_EQ(r.mv_missing, c.mv_missing) << c.name;
    EXPECT_EQ(seen.seen_close[0], 8.0) << c.name;  // the strategy sees back-adjusted prices
  }
  // Only now does the symbol become ST; the earlier case with the same filter needed it not to be,
  // to show that the filter leaves other symbols alone.
  s.is_st = true;
  EntryFilters st = keep_all();
  st.exclude_st = true;
  auto r = one(s, st, days);
  EXPECT_EQ(count(r.entry), 0u);
  EXPECT_EQ(count(r.exit), 60u);
}

// In a result, pos is the bar's index in the symbol's own data and idx the index of the same day
// in the run's days. The two drift apart with each bar that is dropped, which the checks at entry
// 10 make visible.
TEST(ComputeOne, BarsOffTheRunsDaysDropOutAndMissingValuesAreRecounted) {
  auto s = random_symbol(0, 50, 9);
  s.with_mv = true;
  // Eleven values are missing in all: the ten warm-up bars and bar 30.
  for (std::size_t i = 0; i < 50; ++i) s.mv[i] = i < 10 || i == 30 ? std::nan("") : 1.0;
  // Warm-up: the run starts on the 11th bar; one day in the middle has no
  // benchmark bar.
  std::vector<std::int64_t> days;
  // Bars 10 to 49 without bar 20 leave 39 days. Entries 0 to 9 are bars 10 to 19; entry 10 is
  // therefore bar 21, on day 10 of the run, and its rank must have moved along with it.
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

// Every change a holder of the segment's descriptor could try (a worker is
// sent it) is refused.
void expect_sealed(int fd, const std::string& name) {
  // Takes a descriptor to a finished segment and leaves both as they were. The attempts cover
  // writing, a writable mapping, resizing and changing the seals themselves.
  char byte = 1;
  EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1) << name;
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED) << name;
  // Reading must stay possible, since workers map the segment. The mapping is then used to check
  // that read access cannot be raised to write access afterwards, which is a separate route from
  // asking for a writable mapping at once.
  void* read_only = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(read_only, MAP_FAILED) << name;
  EXPECT_NE(::mprotect(read_only, 4096, PROT_READ | PROT_WRITE), 0) << name;
  ::munmap(read_only, 4096);
  EXPECT_NE(::ftruncate(fd, 8), 0) << name;
  // Punching a hole would turn the range into zeros without any write call; Linux accepts that
  // mode only together with FALLOC_FL_KEEP_SIZE, so without it the call would fail for the wrong
  // reason.
  EXPECT_NE(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0) << name;
  EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0) << name;  // and sealed for good
}

// The segment is sealed against every change however the kernel answers the
// seal for writing: at once; with EBUSY to F_SEAL_WRITE, as it does while a
// page just written is still held elsewhere for a moment (under load); and,
// on a kernel that knows only F_SEAL_WRITE, once its EBUSY has passed. It
// reads back in another mapping and a worker computes over it. A kernel
// that keeps refusing fails the computation in the user's words.
TEST(PayloadSet, IsSealedAndReadsBackInAnotherMapping) {
  // This test starts pool workers further down, outside the fixture that otherwise sets the
  // backend for them.
  use_built_backend();
  auto u = random_universe(3, 40);
  // The symbols differ in what they carry, one with market values and one ST, so a field read back
  // from the wrong symbol shows.
  u.symbols[1].with_mv = true;
  u.symbols[2].is_st = true;
  std::vector<SymbolInput> inputs;
  for (const auto& s : u.symbols) inputs.push_back(s.input());
  int busy = 0;
  const std::vector<std::pair<std::string, AddSeals>> seals = {
      {"the system's", add_seals},
      {"F_SEAL_WRITE busy", [](int fd, int seals) { return seals & F_SEAL_WRITE ? EBUSY : add_seals(fd, seals); }},
      {"a kernel without F_SEAL_FUTURE_WRITE, busy twice",
       [&busy](int fd, int seals) {
         if (seals & F_SEAL_FUTURE_WRITE) return EINVAL;
         // The counter moves only on calls that ask for F_SEAL_WRITE: the first two see 0 and 1
         // and get EBUSY, the third sees 2 and goes through, leaving the counter at 3. It is
         // captured by reference because the test reads it after the loop.
         return seals & F_SEAL_WRITE && busy++ < 2 ? EBUSY : add_seals(fd, seals);
       }},
  };
  for (const auto& [name, seal] : seals) {
    auto set = payloads_of(inputs, seal);
    expect_sealed(set.fd(), name);
    // The second mapping gets a duplicate descriptor, so the first set keeps its own, which the
    // pool run below still needs.
    auto other = PayloadSet::map(::fcntl(set.fd(), F_DUPFD_CLOEXEC, 0));
    ASSERT_EQ(other.size(), 3u) << name;
    for (std::size_t k = 0; k < 3; ++k) {
      auto p = other[k];
      const auto& s = u.symbols[k];
      EXPECT_EQ(p.symbol, s.symbol) << name;
      EXPECT_TRUE(std::equal(p.close.begin(), p.close.end(), s.close.begin())) << name;
      EXPECT_TRUE(std::equal(p.ords.begin(), p.ords.end(), s.ords.begin())) << name;
      EXPECT_EQ(p.is_st, s.is_st) << name;
      EXPECT_EQ(p.total_mv.has_value(), s.with_mv) << name;
    }
    auto pool = make_pool("blocks", 1);
    RunOptions o;
    o.pool = pool.get();
    StrategySpec spec{"blocks", std::make_shared<const Json>(parse_json_or_throw(
                                    R"({"version": 1, "entry": {"op": ">", "left": {"field": "close"}, "right": 0}})",
                                    "doc")),
                      {}, {}};
    EXPECT_EQ(run_signals(spec, set, u.days, keep_all(), o).results.size(), 3u) << name;
  }
  EXPECT_EQ(busy, 3);  // refused twice, then sealed

  // The first refusal never ends, so the sealing has to give up by itself for this test to finish.
  // The second is an error that is neither "unknown seal" nor "busy".
  const std::vector<std::pair<std::string, AddSeals>> refusals = {
      {"a kernel without F_SEAL_FUTURE_WRITE, busy for good",
       [](int, int seals) { return seals & F_SEAL_FUTURE_WRITE ? EINVAL : EBUSY; }},
      {"no memory", [](int, int) { return ENOMEM; }},
  };
  for (const auto& [name, seal] : refusals) {
    try {
      payloads_of(inputs, seal);
      ADD_FAILURE() << name << ": sealed";
    } catch (const QxError& e) {
      EXPECT_EQ(e.code(), "INTERNAL") << name;
      // A result of 0 from rfind with start position 0 means that the message begins with this
      // text.
      EXPECT_EQ(e.message().rfind("系统暂时无法为策略计算准备行情数据（", 0), 0u) << name << ": " << e.message();
      // No Latin letter may appear, which rules out error names such as EBUSY or ENOMEM in what
      // the user reads. The characters are taken as unsigned because isalpha is undefined for
      // negative values, which the bytes of Chinese text can be.
      EXPECT_EQ(std::count_if(e.message().begin(), e.message().end(), [](unsigned char c) { return std::isalpha(c) != 0; }), 0)
          << name << ": " << e.message();
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }
}

// Two symbols as a task sends them: the second has a gap and starts before
// the run, so that its idx and pos differ. The honest answer passes; each
// forgery is refused as a breach of the protocol, whatever it claims.
TEST(WorkerAnswers, OnlyTheSymbolsOwnBarsOnTheAxisPass) {
  // The run starts at the sixth day, and the day erased after that is the universe's day 25, so
  // bars before and inside the run have no place on the axis.
  auto u = random_universe(2, 60);
  std::vector<std::int64_t> days(u.days.begin() + 5, u.days.end());
  days.erase(days.begin() + 20);
  auto set = u.payloads();
  std::vector<SentSymbol> sent(2);
  // This is the backend's own record of what it sent, read from its payloads; a worker's answer is
  // measured against it and never against what the answer says of itself.
  for (std::size_t i = 0; i < 2; ++i) set.read_days(i, sent[i]);
  EXPECT_EQ(sent[1].symbol, u.symbols[1].symbol);
  EXPECT_EQ(sent[1].ords, u.symbols[1].ords);
  EveryBar every;
  const std::vector<Result> honest = compute_batch(every, set, 0, 2, days, keep_all());
  auto encoded = [](const std::vector<Result>& r, const std::vector<std::string>& log = {"一行"}) {
    ByteWriter w;
    put_results(w, r, log);
    return w.bytes();
  };
  EXPECT_EQ(read_results(encoded(honest), sent, days).results.size(), 2u);

  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  using Forge = std::function<void(std::vector<Result>&)>;
  // Each forgery changes a fresh copy of the honest answer in one respect, so a refusal can be put
  // down to that. Taking one bar off every array keeps the arrays consistent with each other, so
  // only a comparison with the bars sent can catch it. With 60 bars, 61 is the lowest missing
  // count that cannot be true.
  const std::vector<std::pair<std::string, Forge>> forged = {
      {"idx 2^31-1", [](auto& r) { r[0].idx.back() = kMax; }},
      {"idx -3", [](auto& r) { r[0].idx[3] = -3; }},
      {"idx one past the last day", [&](auto& r) { r[0].idx.back() = static_cast<std::int32_t>(days.size()); }},
      {"idx not ascending", [](auto& r) { std::swap(r[1].idx[2], r[1].idx[3]); }},
      {"pos 2^31-1", [](auto& r) { r[1].pos[0] = kMax; }},
      {"pos of another bar", [](auto& r) { r[1].pos[7] += 1; }},
      {"an empty entry array", [](auto& r) { r[0].entry.clear(); }},
      {"an exit array one short", [](auto& r) { r[1].exit.pop_back(); }},
      {"a rank array one long", [](auto& r) { r[0].rank->push_back(1); }},
      {"one bar fewer everywhere", [](auto& r) {
         for (auto* v : {&r[0].idx, &r[0].pos}) v->pop_back();
         r[0].entry.pop_back();
         r[0].exit.pop_back();
         r[0].rank->pop_back();
       }},
      {"a flag of 2", [](auto& r) { r[1].entry[4] = 2; }},
      {"a symbol not sent", [](auto& r) { r[1].symbol = "SH:600000"; }},
      {"results out of order", [](auto& r) { std::swap(r[0], r[1]); }},
      {"a missing count past the bars", [](auto& r) { r[0].mv_missing = 61; }},
      {"a negative missing count", [](auto& r) { r[0].mv_missing = -1; }},
      {"a skipped symbol with signals", [](auto& r) { r[0].skipped = true; }},
      {"one result too few", [](auto& r) { r.pop_back(); }},
  };
  for (const auto& [name, forge] : forged) {
    auto r = honest;
    forge(r);
    EXPECT_THROW(read_results(encoded(r), sent, days), QxError) << name;
  }
  // The strategy's own flags may say anything.
  auto flipped = honest;
  // Turns each 0 into 1 and each 1 into 0: still valid flags, and which bars to enter is the
  // strategy's decision, so there is nothing to check them against.
  for (auto& f : flipped[0].entry) f = 1 - f;
  EXPECT_NO_THROW(read_results(encoded(flipped), sent, days));

  // These break the encoding or its limits rather than the results. The log may have 200 lines, so
  // 201 is the first count refused, and the byte 0xff occurs nowhere in valid UTF-8.
  std::vector<std::pair<std::string, std::string>> bodies = {
      {"cut short", encoded(honest).substr(0, 40)},
      {"bytes left over", encoded(honest) + "x"},
      {"201 log lines", encoded(honest, std::vector<std::string>(201, "x"))},
      {"a log line too long", encoded(honest, {std::string(kMaxTextBytes + 1, 'x')})},
      {"a log line not UTF-8", encoded(honest, {"\xff"})},
  };
  for (const auto& [name, body] : bodies) EXPECT_THROW(read_results(body, sent, days), QxError) << name;
  try {
    // The loops above only ask for some QxError; here the code and the message that the user gets
    // for a breach are pinned as well.
    read_results(encoded({}), sent, days);
    ADD_FAILURE() << "no results passed";
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "WORKER_FAILED");
    EXPECT_EQ(e.message(), "策略计算进程发来不合约定的消息，已被终止");
  }
}

TEST(WorkerAnswers, FailuresAndDescriptionsAreCheckedBeforeUse) {
  auto error = [](const QxError& e) {
    ByteWriter w;
    put_error(w, e);
    return w.bytes();
  };
  EXPECT_EQ(read_error(error(QxError("CODE_RUNTIME", 400, "策略代码出错（x）", Json{{"line", 3}}))).code(),
            "CODE_RUNTIME");
  // A parser that recurses once per bracket could run out of stack on this text, so it must be
  // refused by its depth.
  std::string deep(100000, '[');
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"a status of 200", error(QxError("CODE_RUNTIME", 200, "x"))},
      {"a status of -1", error(QxError("CODE_RUNTIME", -1, "x"))},
      {"a code in lower case", error(QxError("code_runtime", 400, "x"))},
      {"a message too long", error(QxError("CODE_RUNTIME", 400, std::string(kMaxTextBytes + 1, 'x')))},
      {"a detail nested too deep", [&] {
         // Written field by field, since put_error takes a finished error and this detail is no
         // valid JSON document. The order is the code, the status, the message, a byte of 1 saying
         // that a detail follows, and the detail's text.
         ByteWriter w;
         w.put_text("INTERNAL");
         w.put<std::int32_t>(500);
         w.put_text("x");
         w.put<std::uint8_t>(1);
         w.put_text(deep);
         return w.bytes();
       }()},
  };
  for (const auto& [name, body] : bad) EXPECT_THROW(read_error(body), QxError) << name;

  StrategyInfo info;
  info.params = {{"n", 5}};
  info.entry_reason = {"代码策略入场信号"};
  auto described = [](const StrategyInfo& i) {
    ByteWriter w;
    put_info(w, i);
    return w.bytes();
  };
  EXPECT_EQ(read_info(described(info)).params, info.params);
  // A NaN makes every ordered comparison false, so a plain test against a limit would not notice
  // it.
  auto nan_risk = info;
  nan_risk.risk[0] = std::nan("");
  EXPECT_THROW(read_info(described(nan_risk)), QxError);
  auto many = info;
  many.params.assign(kMaxParams + 1, {"p", 1});
  EXPECT_THROW(read_info(described(many)), QxError);
  Message status{'R', "x"};
  EXPECT_THROW(check_status(status), QxError);

  // A task of two symbols makes three calls, each announced once in turn.
  auto call = [](std::uint64_t number) {
    ByteWriter w;
    w.put<std::uint64_t>(number);
    return Message{'S', w.bytes()};
  };
  // The arguments after the message are the number expected next and the number of calls the work
  // holds. With three calls the numbers are 0 to 2, so 2 is the last one accepted.
  EXPECT_NO_THROW(check_call_begun(call(0), 0, 3));
  EXPECT_NO_THROW(check_call_begun(call(2), 2, 3));
  // In the rows with call 3 of 3 and call 0 of 0 the number is the expected one, so only the limit
  // on the number of calls can refuse them.
  const std::vector<std::tuple<std::string, Message, std::uint64_t, std::uint64_t>> calls = {
      {"the call in hand again", call(1), 2, 3},
      {"an earlier call", call(0), 2, 3},
      {"a call out of turn", call(2), 1, 3},
      {"a call past the task's symbols", call(3), 3, 3},
      {"a call without work", call(0), 0, 0},
      {"no number", Message{'S', ""}, 0, 3},
      {"bytes after the number", Message{'S', call(0).body + "x"}, 0, 3},
  };
  for (const auto& [name, m, next, count] : calls) EXPECT_THROW(check_call_begun(m, next, count), QxError) << name;
}

// The backend's end of a channel closes every descriptor that comes with a
// message beyond its one, and refuses the message.
TEST(WorkerChannel, ClosesEveryDescriptorItWasNotMeantToGet) {
  // Listing the directory opens a descriptor that is counted too; it adds the same to each count,
  // so two counts can still be compared.
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  auto [mine, theirs] = channel_pair();
  const auto before = open_fds();
  for (int fds : {1, 2, 3, 250}) {
    // A sender may pack any number of descriptors into one header.
    std::vector<int> dup;
    for (int i = 0; i < fds; ++i) dup.push_back(::dup(0));
    // An empty message: eight bytes of body length, all zero, then the type byte.
    std::string head(9, '\0');
    head[8] = 'R';
    iovec iov{head.data(), head.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * dup.size()));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // The length leaves out the trailing padding that CMSG_SPACE reserved in the buffer, so the
    // kernel takes exactly the descriptors that were packed.
    c->cmsg_len = CMSG_LEN(sizeof(int) * dup.size());
    std::memcpy(CMSG_DATA(c), dup.data(), sizeof(int) * dup.size());
    ASSERT_EQ(::sendmsg(theirs.fd(), &msg, 0), static_cast<ssize_t>(head.size())) << fds;
    // The message in flight keeps the files open by itself. With the sender's copies closed, a
    // count above the earlier one can only come from descriptors the receiving end left open.
    for (int d : dup) ::close(d);
    if (fds == 1) {
      // A single descriptor is handed over with the message, and closing it is then up to the
      // caller.
      auto m = mine.receive(1000);
      ASSERT_TRUE(m);
      EXPECT_GE(m->fd, 0);
      ::close(m->fd);
    } else {
      EXPECT_THROW(mine.receive(1000), ChannelBroken) << fds;
    }
    EXPECT_EQ(open_fds(), before) << fds;
  }
}

// Unix day 0 is day 719163 in this count, so the conversion adds 719163: -719162 becomes 1, the
// first day of year one, and 19723 (1 January 2024) becomes 738886.
TEST(Ordinals, CountFromTheFirstDayOfYearOne) {
  std::vector<std::int64_t> unix_days = {0, -719162, 19723};
  EXPECT_EQ(ordinals(unix_days), (std::vector<std::int64_t>{719163, 1, 738886}));
}

}  // namespace
}  // namespace qx::strategy
