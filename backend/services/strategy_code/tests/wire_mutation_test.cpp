// The backend's readers of what a worker sends, fed a few thousand mutated
// copies of real frames: each message a worker writes (ready, call begun, a
// batch's results with ranks and log lines, a strategy's description, a
// failure), encoded by the worker's own writers from real values, is flipped,
// cut, stretched, given absurd lengths and counts, or read as another kind,
// and goes through the real channel and the backend's decoders. None may end
// the process (the sanitized build sees any stray access), and a batch's
// results that decode must still be consistent with the batch that was sent.
// Deterministic: one seed, every case named by its mutation and round.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "core/base/errors.h"
#include "services/strategy_code/channel.h"
#include "services/strategy_code/message_check.h"
#include "services/strategy_code/messages.h"
#include "services/strategy_code/tests/fixtures.h"

namespace qx::strategy {
namespace {

using namespace testing;

constexpr std::size_t kHead = 9;  // the channel's length and kind

// A batch as the backend sent it: three symbols whose bars start on
// different days of a longer day axis, so that a bar's position and its day's
// index differ.
struct SentBatch {
  Universe u;
  std::vector<std::int64_t> days;
  PayloadSet set;
  std::vector<SentSymbol> sent;  // what the backend checks the answer against
  std::vector<Result> results;   // as the worker computes them
  StrategyInfo info;
};

SentBatch sent_batch() {
  auto u = random_universe(3, 40);
  for (std::size_t k = 0; k < u.symbols.size(); ++k) {
    auto& s = u.symbols[k];
    for (auto& d : s.ords) d += static_cast<std::int64_t>(3 * k);  // later bars, same count
  }
  std::vector<std::int64_t> days;
  for (std::int64_t d = kFirstDay - 2; d < kFirstDay + 38; ++d) days.push_back(d);  // the last bars fall off
  auto set = u.payloads();
  Json doc = parse_json_or_throw(
      R"({"version":1,"params":{"n":5},
          "entry":{"op":">","left":{"field":"close"},"right":{"fn":"MA","args":[{"field":"close"},{"param":"n"}]}},
          "exit":{"op":"<","left":{"field":"close"},"right":{"fn":"MA","args":[{"field":"close"},10]}},
          "risk":{"stop_loss_pct":8},
          "rank":{"expr":{"fn":"ROC","args":[{"field":"close"},3]}}})",
      "document");
  StrategySpec spec{"blocks", std::make_shared<const Json>(doc), {}, {}};
  auto strategy = build_blocks(spec);
  auto results = compute_batch(*strategy, set, 0, set.size(), days, keep_all());
  std::vector<SentSymbol> sent(set.size());
  for (std::size_t k = 0; k < set.size(); ++k) set.read_days(k, sent[k]);
  StrategyInfo info = info_of(*strategy);
  return {std::move(u), std::move(days), std::move(set), std::move(sent), std::move(results), std::move(info)};
}

// What the contract asks of a batch's results whatever the strategy
// computed: the symbols sent, in order; equal lengths; days strictly
// ascending on the axis; each a bar of its symbol on that very day; flags 0
// or 1; missing values counted among the bars kept.
bool consistent(const std::vector<Result>& got, const SentBatch& sent) {
  if (got.size() != sent.set.size()) return false;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const Result& r = got[k];
    const Payload p = sent.set[k];
    const std::size_t n = r.idx.size();
    if (r.symbol != p.symbol || r.pos.size() != n || r.entry.size() != n || r.exit.size() != n) return false;
    if (r.rank && r.rank->size() != n) return false;
    if (r.mv_missing < 0 || static_cast<std::uint64_t>(r.mv_missing) > n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (r.idx[i] < 0 || static_cast<std::size_t>(r.idx[i]) >= sent.days.size()) return false;
      if (i > 0 && r.idx[i] <= r.idx[i - 1]) return false;
      if (r.pos[i] < 0 || static_cast<std::size_t>(r.pos[i]) >= p.size()) return false;
      if (p.ords[static_cast<std::size_t>(r.pos[i])] != sent.days[static_cast<std::size_t>(r.idx[i])]) return false;
      if (r.entry[i] > 1 || r.exit[i] > 1) return false;
    }
  }
  return true;
}

// A frame as it crosses the channel: eight bytes of length, the kind, the body.
std::string frame(char kind, const std::string& body) {
  std::string f(kHead, '\0');
  const std::uint64_t n = body.size();
  std::memcpy(f.data(), &n, 8);
  f[8] = kind;
  return f + body;
}

void set_u64(std::string& f, std::size_t at, std::uint64_t v) { std::memcpy(f.data() + at, &v, 8); }

// Writes the frame to one end of a real channel, closes it, and takes what
// the other end receives: nothing when the channel refuses the bytes.
std::optional<Message> through_channel(const std::string& bytes) {
  auto [to, from] = channel_pair();
  // Small enough for the socket's buffer: written whole before any read.
  EXPECT_EQ(::write(to.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  to.close();
  try {
    return from.receive(0, 100);
  } catch (const ChannelClosed&) {
  } catch (const ChannelBroken&) {
  }
  return std::nullopt;
}

enum class Outcome { refused, accepted, inconsistent };

// What the backend makes of a message of each kind a worker sends, through
// its own readers and checks (message_check.h); a batch's results it
// accepts are judged once more by this test's reading of the contract.
Outcome decode(const Message& m, const SentBatch& sent) {
  try {
    switch (m.kind) {
      case 'D':
        return consistent(read_results(m.body, sent.sent, sent.days).results, sent) ? Outcome::accepted
                                                                                      : Outcome::inconsistent;
      case 'I':
        read_info(m.body);
        return Outcome::accepted;
      case 'E':
        read_error(m.body);
        return Outcome::accepted;
      case 'R':
        check_status(m);
        return Outcome::accepted;
      case 'S':  // the first call of a task of one symbol
        check_call_begun(m, 0, 2);
        return Outcome::accepted;
      default:
        return Outcome::refused;
    }
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "WORKER_FAILED") << e.message();
    return Outcome::refused;
  }
}

// Offsets in the frame's body whose eight bytes read as a count or length no
// larger than the body: the length prefixes of texts and arrays and the
// counts of lists (and the odd small number), where absurd values go.
std::vector<std::size_t> length_fields(const std::string& f) {
  std::vector<std::size_t> out;
  for (std::size_t at = kHead; at + 8 <= f.size(); ++at) {
    std::uint64_t v;
    std::memcpy(&v, f.data() + at, 8);
    if (v <= f.size() - kHead) out.push_back(at);
  }
  return out;
}

// The length in the head set to what the body now is.
std::string with_head_fixed(std::string f) {
  set_u64(f, 0, f.size() - kHead);
  return f;
}

using Rng = std::mt19937_64;
std::size_t pick(Rng& rng, std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; }

constexpr std::uint64_t kAbsurd[] = {0, 1, (1ULL << 31) - 1, 1ULL << 31, 1ULL << 63, ~0ULL};

struct Mutation {
  const char* name;
  std::function<std::string(std::string, Rng&)> apply;
};

const std::vector<Mutation>& mutations() {
  static const std::vector<Mutation> table = {
      {"flipped byte",
       [](std::string f, Rng& rng) {
         f[pick(rng, f.size())] ^= static_cast<char>(1 + pick(rng, 255));
         return f;
       }},
      {"flipped bit in the body",
       [](std::string f, Rng& rng) {
         if (f.size() > kHead) f[kHead + pick(rng, f.size() - kHead)] ^= static_cast<char>(1 << pick(rng, 8));
         return f;
       }},
      {"cut frame", [](std::string f, Rng& rng) { return f.substr(0, pick(rng, f.size())); }},
      {"cut body, length told",
       [](std::string f, Rng& rng) { return with_head_fixed(f.substr(0, kHead + pick(rng, f.size() - kHead))); }},
      {"absurd length or count",
       [](std::string f, Rng& rng) {
         auto at = length_fields(f);
         if (!at.empty()) set_u64(f, at[pick(rng, at.size())], kAbsurd[pick(rng, std::size(kAbsurd))]);
         return f;
       }},
      {"length or count one off",
       [](std::string f, Rng& rng) {
         auto at = length_fields(f);
         if (at.empty()) return f;
         const std::size_t i = at[pick(rng, at.size())];
         std::uint64_t v;
         std::memcpy(&v, f.data() + i, 8);
         set_u64(f, i, rng() % 2 ? v + 1 : v - 1);
         return f;
       }},
      {"absurd frame length",
       [](std::string f, Rng& rng) {
         set_u64(f, 0, kAbsurd[pick(rng, std::size(kAbsurd))]);
         return f;
       }},
      {"bytes repeated",
       [](std::string f, Rng& rng) {
         const std::size_t from = kHead + pick(rng, f.size() - kHead);
         const std::size_t n = 1 + pick(rng, std::min<std::size_t>(64, f.size() - from));
         f.insert(from, f.substr(from, n));
         return with_head_fixed(std::move(f));
       }},
      {"bytes removed",
       [](std::string f, Rng& rng) {
         const std::size_t from = kHead + pick(rng, f.size() - kHead);
         f.erase(from, 1 + pick(rng, 16));
         return with_head_fixed(std::move(f));
       }},
      {"trailing bytes",
       [](std::string f, Rng& rng) {
         for (std::size_t i = 1 + pick(rng, 16); i > 0; --i) f.push_back(static_cast<char>(rng()));
         return with_head_fixed(std::move(f));
       }},
      {"read as another kind",
       [](std::string f, Rng& rng) {
         static constexpr char kinds[] = {'D', 'I', 'E', 'R', 'S', 'T', 'P', 'L', '\0', '\xff'};
         f[8] = kinds[pick(rng, std::size(kinds))];
         return f;
       }},
  };
  return table;
}

TEST(WireMutation, NoMutatedFrameCrashesTheReaderOrPassesInconsistent) {
  const SentBatch sent = sent_batch();
  ASSERT_TRUE(consistent(sent.results, sent));
  ASSERT_TRUE(sent.results[0].rank);

  // Real frames, written as the worker writes them.
  std::vector<std::string> frames;
  {
    ByteWriter w;
    put_results(w, sent.results, {"第一行", "a line of the strategy's own"});
    frames.push_back(frame('D', w.bytes()));
  }
  {
    ByteWriter w;
    put_info(w, sent.info);
    frames.push_back(frame('I', w.bytes()));
  }
  {
    ByteWriter w;
    put_error(w, QxError("CODE_RUNTIME", 400, "策略代码出错（第 3 行：ValueError: x）", Json{{"line", 3}}));
    frames.push_back(frame('E', w.bytes()));
  }
  frames.push_back(frame('R', ""));
  frames.push_back(frame('S', std::string(8, '\0')));
  // Unchanged, every frame reads back as it was written.
  for (const auto& f : frames) {
    auto m = through_channel(f);
    ASSERT_TRUE(m) << f[8];
    EXPECT_EQ(decode(*m, sent), Outcome::accepted) << f[8];
  }

  constexpr int kRounds = 60;
  Rng rng(20261216);
  int cases = 0, refused = 0;
  for (const auto& mutation : mutations()) {
    for (const auto& original : frames) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string bytes = mutation.apply(original, rng);
        ++cases;
        auto m = through_channel(bytes);
        const Outcome o = m ? decode(*m, sent) : Outcome::refused;
        if (o == Outcome::refused) ++refused;
        EXPECT_NE(o, Outcome::inconsistent) << mutation.name << " of a '" << original[8] << "' frame, round " << round;
      }
    }
  }
  EXPECT_GT(cases, 3000);
  EXPECT_GT(refused, cases / 4);  // the mutations mostly break the frame
}

}  // namespace
}  // namespace qx::strategy
