/*
 * Carries daily price series to strategy code through one sealed memory segment and turns the
 * strategy's answers into filtered entry and exit signals. payloads_of writes and seals the
 * segment, and PayloadSet::map opens one from a descriptor; both run index(), which checks each
 * record's bounds and notes its offset before anything is decoded. compute_batch then takes
 * records either from a mapping of the whole segment or from a PayloadBatch read into private
 * memory, and hands each to compute_one. Payloads are views, not copies, so the set or batch
 * behind them must outlive their use.
 */
#include "services/strategy_code/signals.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/base/errors.h"
#include "core/base/log.h"
#include "services/analysis/primitives.h"

namespace qx::strategy {
namespace {

const log::Logger segment_log("quibex.strategy.signals");

// The system refused a step of making or mapping the segment: the user's
// words (a run fails for no fault of the strategy's), the system's own in
// the log.
QxError segment_failure(const char* step, int err) {
  segment_log.warning("payload segment: {} refused: {}", step, std::strerror(err));
  // EMFILE and ENFILE are the process's and the system's limits on open files; these count as a
  // shortage along with memory, and the user's message says so.
  const bool short_of_memory = err == ENOMEM || err == ENOSPC || err == EMFILE || err == ENFILE;
  return QxError("INTERNAL", 500,
                 std::string("系统暂时无法为策略计算准备行情数据（") +
                     (short_of_memory ? "内存或可打开的文件不足" : "系统拒绝了这一步") + "），请稍后重试",
                 Json{{"step", step}, {"errno", err}});
}

// Seals a written segment against every change: no write, no mapping for
// writing, no change of size, no further seal. F_SEAL_FUTURE_WRITE does so
// without waiting on anything, since nothing maps the segment for writing;
// F_SEAL_WRITE is refused with EBUSY while a page just written is still
// held elsewhere for a moment, as happens under load. A kernel before 5.1
// knows only F_SEAL_WRITE: its EBUSY is asked again a few times, over about
// a third of a second.
void seal_segment(int fd, const AddSeals& seal) {
  constexpr int kRest = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  int err = seal(fd, F_SEAL_FUTURE_WRITE | kRest);
  if (err == EINVAL) {
    auto pause = std::chrono::milliseconds(5);
    // At most seven attempts with six pauses between them: 5 + 10 + 20 + 40 + 80 + 160 = 315 ms.
    for (int tries = 1; (err = seal(fd, F_SEAL_WRITE | kRest)) == EBUSY && tries < 7; ++tries) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
  }
  if (err != 0) throw segment_failure("seal", err);
}

// Segment layout: u64 count, then per payload a record: u64 n, i64
// list_base, u8 is_st, u8 has_mv, 6 bytes padding, u64 symbol length, the
// symbol padded to 8 bytes, then the arrays of n values each: ords, open,
// high, low, close, volume, amount, turnover_pct, f and, when has_mv,
// total_mv.
constexpr std::size_t kColumns = 9;

// Rounds up to a multiple of 8: 0 stays 0, 8 stays 8, 9 becomes 16.
std::size_t pad8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Must agree byte for byte with what payloads_of writes and with the length index() works out. A
// 9-character symbol with 2 days takes 32 + 16 + 2 * 8 * 9 = 192 bytes, or 208 with total_mv.
std::size_t record_bytes(const SymbolInput& in) {
  std::size_t n = in.ords.size();
  return 32 + pad8(in.symbol.size()) + n * 8 * (kColumns + (in.total_mv ? 1 : 0));
}

// Writes a segment with pwrite: filling a fresh shared mapping instead takes
// one page fault per page, which costs ten times the copy on a virtual
// machine.
class SegmentWriter {
 public:
  // Borrows the descriptor and never closes it; the PayloadSet in payloads_of owns it.
  explicit SegmentWriter(int fd) : fd_(fd) { buf_.reserve(kFlush); }
  void put(const void* p, std::size_t n) {
    // The buffer goes out first, so bytes reach the segment in the order they were put. A piece
    // larger than the whole buffer is then written directly, without a copy.
    if (buf_.size() + n > kFlush) flush();
    if (n > kFlush) {
      write_all(p, n);
      return;
    }
    buf_.append(static_cast<const char*>(p), n);
  }
  void zeros(std::size_t n) { buf_.append(n, '\0'); }
  template <class T>
  void column(std::span<const T> src, std::size_t n) {
    // A column shorter than the dates (absent) is written as missing values.
    std::size_t k = std::min(src.size(), n);
    // A column longer than the dates is cut to n, so every array in a record has the same length
    // and decode can step by n * 8.
    put(src.data(), k * sizeof(T));
    const T missing = static_cast<T>(std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = k; i < n; ++i) put(&missing, sizeof(T));
  }
  void flush() {
    write_all(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  static constexpr std::size_t kFlush = 1 << 20;
  // Continues after a short write and repeats an interrupted one. A write of 0 bytes is reported
  // as ENOSPC, since looping on it might never end.
  void write_all(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, c, n, static_cast<off_t>(at_));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw segment_failure("write", w < 0 ? errno : ENOSPC);
      c += w;
      n -= static_cast<std::size_t>(w);
      at_ += static_cast<std::size_t>(w);
    }
  }
  int fd_;
  std::size_t at_ = 0;
  std::string buf_;
};

// Reads exactly n bytes or throws; reaching the end of the segment early is an error too. pread
// takes its own position, so holders of the same descriptor do not move each other's.
void read_at(int fd, void* into, std::size_t n, std::size_t at) {
  char* c = static_cast<char*>(into);
  while (n > 0) {
    ssize_t r = ::pread(fd, c, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("short read of the payload segment");
    c += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<std::size_t>(r);
  }
}

// The views of the record that starts at p.
Payload decode(const char* p) {
  std::uint64_t n, sym;
  std::memcpy(&n, p, 8);
  Payload out;
  std::memcpy(&out.list_base, p + 8, 8);
  out.is_st = p[16] != 0;
  bool mv = p[17] != 0;
  std::memcpy(&sym, p + 24, 8);
  out.symbol = std::string_view(p + 32, sym);
  p += 32 + pad8(sym);
  out.ords = {reinterpret_cast<const std::int64_t*>(p), n};
  p += n * 8;
  // The order of this list is the order on the segment and must match the one payloads_of writes.
  for (auto* col : {&out.open, &out.high, &out.low, &out.close, &out.volume, &out.amount, &out.turnover_pct, &out.f}) {
    *col = {reinterpret_cast<const double*>(p), n};
    p += n * 8;
  }
  if (mv) out.total_mv = std::span<const double>(reinterpret_cast<const double*>(p), n);
  return out;
}

}  // namespace

// The source gives up its descriptor and mapping, so its destructor neither closes nor unmaps what
// now belongs to this object.
PayloadSet::PayloadSet(PayloadSet&& o) noexcept
    : fd_(o.fd_), id_(o.id_), base_(o.base_), bytes_(o.bytes_), offsets_(std::move(o.offsets_)) {
  o.fd_ = -1;
  o.base_ = nullptr;
  o.bytes_ = 0;
}

PayloadSet& PayloadSet::operator=(PayloadSet&& o) noexcept {
  if (this != &o) {
    // Releases the old descriptor and mapping, then builds the object anew in place. The move
    // constructor cannot throw, so no destroyed object is left behind; without the self-check the
    // set would close its own descriptor.
    this->~PayloadSet();
    new (this) PayloadSet(std::move(o));
  }
  return *this;
}

PayloadSet::~PayloadSet() {
  if (base_) ::munmap(const_cast<char*>(base_), bytes_);
  if (fd_ >= 0) ::close(fd_);
}

// Reads only the count and the 32-byte heads, so no mapping is needed. offsets_ ends with one
// extra entry, the end of the last record: records of 192 and 208 bytes give 8, 200, 408.
void PayloadSet::index() {
  auto fail = [] { throw std::runtime_error("malformed payload segment"); };
  if (bytes_ < 8) fail();
  std::uint64_t count;
  read_at(fd_, &count, 8, 0);
  std::size_t at = 8;
  offsets_.clear();
  // Each record takes at least 32 bytes, so a larger count cannot be true; checked before reserve,
  // which would otherwise ask for memory on the word of the segment.
  if (count > bytes_ / 32) fail();
  offsets_.reserve(count + 1);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 32 > bytes_) fail();
    char head[32];
    read_at(fd_, head, 32, at);
    std::uint64_t n, sym;
    std::memcpy(&n, head, 8);
    std::memcpy(&sym, head + 24, 8);
    bool mv = head[17] != 0;
    // Bounds both numbers by the segment's size first, so that the multiplication below cannot
    // wrap round to a small length that would pass.
    if (n > bytes_ || sym > bytes_) fail();
    std::size_t len = 32 + pad8(sym) + n * 8 * (kColumns + (mv ? 1 : 0));
    if (len > bytes_ - at) fail();
    offsets_.push_back(at);
    at += len;
  }
  offsets_.push_back(at);
}

PayloadBatch PayloadSet::read(std::size_t first, std::size_t count, PayloadBatch into) const {
  if (first + count > size()) throw std::out_of_range("payload batch beyond the set");
  PayloadBatch b = std::move(into);
  const std::size_t from = offsets_[first], to = offsets_[first + count];
  const std::size_t words = (to - from + 7) / 8;
  // The buffer passed in is reused when large enough. Otherwise the old one is freed before the
  // new one is allocated, so the two never take memory together. Whole 64-bit words give decode
  // its alignment.
  if (words > b.words_) {
    b.data_.reset();
    b.data_.reset(new std::uint64_t[words]);
    b.words_ = words;
  }
  read_at(fd_, b.data_.get(), to - from, from);
  b.offsets_.clear();
  // Offsets become relative to the buffer: with records at 8, 200 and 408, a batch starting at the
  // second has 0 and 208.
  for (std::size_t i = first; i < first + count; ++i) b.offsets_.push_back(offsets_[i] - from);
  return b;
}

// The views point into this batch's buffer and end with it, or when the batch is passed to
// PayloadSet::read for reuse.
Payload PayloadBatch::operator[](std::size_t i) const {
  return decode(reinterpret_cast<const char*>(data_.get()) + offsets_.at(i));
}

// Maps on first use and keeps the mapping until the set is destroyed. base_ is set only after mmap
// succeeded, so a failed attempt can be repeated.
void PayloadSet::map_whole() const {
  if (base_) return;
  void* m = ::mmap(nullptr, bytes_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
  if (m == MAP_FAILED) throw segment_failure("map", errno);
  base_ = static_cast<const char*>(m);
}

Payload PayloadSet::operator[](std::size_t i) const {
  if (i >= size()) throw std::out_of_range("payload beyond the set");
  map_whole();
  return decode(base_ + offsets_[i]);
}

// Fetches just the symbol and the day ordinals, which lie next to each other at the front of a
// record, and leaves the price columns unread.
void PayloadSet::read_days(std::size_t i, SentSymbol& into) const {
  if (i >= size()) throw std::out_of_range("payload beyond the set");
  char head[32];
  read_at(fd_, head, 32, offsets_[i]);
  std::uint64_t n, sym;
  std::memcpy(&n, head, 8);
  std::memcpy(&sym, head + 24, 8);
  // index() bounded both by the record's length.
  into.symbol.resize(sym);
  into.ords.resize(n);
  if (sym) read_at(fd_, into.symbol.data(), sym, offsets_[i] + 32);
  if (n) read_at(fd_, into.ords.data(), n * 8, offsets_[i] + 32 + pad8(sym));
}

PayloadSet PayloadSet::map(int fd) {
  PayloadSet s;
  // The set owns the descriptor from here on, so it is closed even when the checks below throw.
  s.fd_ = fd;
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0) throw std::runtime_error("empty payload segment");
  s.bytes_ = static_cast<std::size_t>(size);
  s.index();
  return s;
}

int add_seals(int fd, int seals) { return ::fcntl(fd, F_ADD_SEALS, seals) == 0 ? 0 : errno; }

// The day count of each record is that of its ords; other columns are cut or filled to it. The set
// takes the descriptor at once, so a failed write or seal closes it.
PayloadSet payloads_of(std::span<const SymbolInput> inputs, const AddSeals& seal) {
  std::size_t total = 8;
  for (const auto& in : inputs) total += record_bytes(in);
  int fd = ::memfd_create("quibex-payloads", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) throw segment_failure("create", errno);
  static std::atomic<std::uint64_t> next_id{1};
  PayloadSet s;
  s.fd_ = fd;
  // Distinct for each set made by this process, also when several threads make sets at once.
  s.id_ = next_id++;
  {
    SegmentWriter w(fd);
    std::uint64_t count = inputs.size();
    w.put(&count, 8);
    for (const auto& in : inputs) {
      std::uint64_t n = in.ords.size(), sym = in.symbol.size();
      char head[32] = {};
      std::memcpy(head, &n, 8);
      std::memcpy(head + 8, &in.list_base, 8);
      head[16] = in.is_st ? 1 : 0;
      head[17] = in.total_mv ? 1 : 0;
      std::memcpy(head + 24, &sym, 8);
      w.put(head, 32);
      w.put(in.symbol.data(), sym);
      w.zeros(pad8(sym) - sym);
      w.column(in.ords, n);
      for (auto col : {in.open, in.high, in.low, in.close, in.volume, in.amount, in.turnover_pct, in.f})
        w.column(col, n);
      if (in.total_mv) w.column(*in.total_mv, n);
    }
    // Must come before sealing: the tail still in the buffer could not be written afterwards.
    w.flush();
  }
  // Sealed: neither this process nor a worker can change the prices now.
  seal_segment(fd, seal);
  s.bytes_ = total;
  s.index();
  return s;
}

// Turns days since the Unix epoch into the ordinals payloads use; compute_one subtracts the same
// constant to get its timestamps.
std::vector<std::int64_t> ordinals(std::span<const std::int64_t> unix_days) {
  std::vector<std::int64_t> out(unix_days.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = unix_days[i] + kUnixEpochOrdinal;
  return out;
}

// Only ever clears entries, never sets one. A limit of 0 or below switches its filter off. The
// second value counts bars without a market value, including bars another filter had already
// cleared.
std::pair<std::vector<std::uint8_t>, std::int64_t> apply_filters(std::span<const std::uint8_t> entries,
                                                                 const Payload& p, const EntryFilters& f) {
  std::vector<std::uint8_t> e(entries.begin(), entries.end());
  const std::size_t n = e.size();
  std::int64_t missing = 0;
  if (f.exclude_st && p.is_st) std::fill(e.begin(), e.end(), 0);
  // Bar i has list_base + i listed days: with list_base 55 and a minimum of 60, bars 0 to 4 are
  // cleared and bar 5 is the first that may stay.
  if (f.min_list_days > 0) {
    for (std::size_t i = 0; i < n; ++i)
      if (static_cast<double>(p.list_base + static_cast<std::int64_t>(i)) < f.min_list_days) e[i] = 0;
  }
  if (f.min_amount_ma20 > 0) {
    auto ma = primitives::MA(p.amount.first(std::min(n, p.amount.size())), 20);
    // Written as "not at least" rather than "below", because a NaN compares false either way and
    // must clear the entry. The price filter below does the same.
    for (std::size_t i = 0; i < n; ++i)
      if (!(i < ma.size() && ma[i] >= f.min_amount_ma20)) e[i] = 0;
  }
  // Compares the price as loaded, not the adjusted one the strategy sees: a close of 10 with
  // factor 2 is 20 in the frame but counts as 10 here.
  if (f.min_price > 0) {
    for (std::size_t i = 0; i < n; ++i)
      if (!(i < p.close.size() && p.close[i] >= f.min_price)) e[i] = 0;
  }
  if (f.total_mv) {
    // Either bound may be absent, and a value equal to a bound passes.
    const auto& [low, high] = *f.total_mv;
    for (std::size_t i = 0; i < n; ++i) {
      double v = p.total_mv && i < p.total_mv->size() ? (*p.total_mv)[i] : std::numeric_limits<double>::quiet_NaN();
      if (std::isnan(v)) {
        ++missing;
        e[i] = 0;
      } else if ((low && v < *low) || (high && v > *high)) {
        e[i] = 0;
      }
    }
  }
  return {std::move(e), missing};
}

Result compute_one(Strategy& strategy, const Payload& p, std::span<const std::int64_t> day_ords,
                   const EntryFilters& filters) {
  Result r;
  r.symbol = std::string(p.symbol);
  const std::size_t n = p.size();
  const double k = filters.min_list_days > 0 ? filters.min_list_days : 0;
  // Skips a symbol whose history is too short, without calling the strategy. With a minimum of 60
  // listed days and list_base 0, 79 bars are skipped and 80 are computed.
  if (static_cast<double>(p.list_base) + static_cast<double>(n) < k + 20) {
    r.skipped = true;
    return r;
  }
  // The back-adjusted frame: prices times the factor; volume, amount and
  // turnover as loaded.
  std::vector<double> adj(4 * n);
  std::span<const double> raw[4] = {p.open, p.high, p.low, p.close};
  for (int c = 0; c < 4; ++c)
    for (std::size_t i = 0; i < n; ++i) adj[c * n + i] = raw[c][i] * p.f[i];
  std::vector<std::int64_t> ts(n);
  // Milliseconds since the Unix epoch, at the start of the day in UTC.
  for (std::size_t i = 0; i < n; ++i) ts[i] = (p.ords[i] - kUnixEpochOrdinal) * 86'400'000;
  BarFrame frame;
  frame.size = n;
  frame.ts = ts;
  frame.open = {adj.data(), n};
  frame.high = {adj.data() + n, n};
  frame.low = {adj.data() + 2 * n, n};
  frame.close = {adj.data() + 3 * n, n};
  frame.volume = p.volume;
  frame.amount = p.amount;
  frame.turnover_pct = p.turnover_pct;
  // The strategy and the filters run over the whole history; only afterwards is the result cut to
  // the requested days, so averages can draw on earlier bars.
  SignalOut out = strategy(frame, p.ords);
  auto [entry, missing] = apply_filters(out.entry, p, filters);
  r.idx.reserve(std::min(n, day_ords.size()));
  r.pos.reserve(std::min(n, day_ords.size()));
  // idx holds positions on the day axis and pos the matching positions in the payload. entry, exit
  // and rank below follow pos, so all these lists stay parallel.
  for_each_bar_on_axis(p.ords, day_ords, [&](std::size_t at, std::size_t i) {
    r.idx.push_back(static_cast<std::int32_t>(at));
    r.pos.push_back(static_cast<std::int32_t>(i));
  });
  // apply_filters counted over the whole history; with a market value column the count is taken
  // again over the bars on the axis alone.
  if (missing != 0 && p.total_mv) {
    missing = 0;
    for (auto i : r.pos)
      if (std::isnan((*p.total_mv)[i])) ++missing;
  }
  r.mv_missing = missing;
  r.entry.reserve(r.pos.size());
  r.exit.reserve(r.pos.size());
  for (auto i : r.pos) {
    r.entry.push_back(entry[i]);
    r.exit.push_back(out.exit[i]);
  }
  if (out.rank) {
    std::vector<double> rank;
    rank.reserve(r.pos.size());
    // A rank list shorter than the history gives NaN for the bars it does not reach.
    for (auto i : r.pos)
      rank.push_back(static_cast<std::size_t>(i) < out.rank->size() ? (*out.rank)[i]
                                                                    : std::numeric_limits<double>::quiet_NaN());
    r.rank = std::move(rank);
  }
  return r;
}

// Results come in the order of the payloads, one for each, skipped symbols included. before_call,
// when given, runs ahead of every symbol, also one that compute_one then skips.
std::vector<Result> compute_batch(Strategy& strategy, const PayloadSet& payloads, std::size_t first, std::size_t count,
                                  std::span<const std::int64_t> day_ords, const EntryFilters& filters,
                                  const std::function<void()>& before_call, PayloadBatch* scratch) {
  std::vector<Result> out;
  out.reserve(count);
  if (payloads.mapped_whole()) {
    if (first + count > payloads.size()) throw std::out_of_range("payload batch beyond the set");
    for (std::size_t i = 0; i < count; ++i) {
      if (before_call) before_call();
      out.push_back(compute_one(strategy, payloads[first + i], day_ords, filters));
    }
    return out;
  }
  // The buffer is borrowed from scratch and handed back at the end, so a later batch that is no
  // larger needs no new one.
  PayloadBatch batch = payloads.read(first, count, scratch ? std::move(*scratch) : PayloadBatch{});
  for (std::size_t i = 0; i < count; ++i) {
    if (before_call) before_call();
    out.push_back(compute_one(strategy, batch[i], day_ords, filters));
  }
  if (scratch) *scratch = std::move(batch);
  return out;
}

// Blames the strategy with 400, where segment_failure answers 500 for a fault of the system.
QxError timeout_error() { return QxError("CODE_TIMEOUT", 400, "策略代码运行超时"); }

QxError worker_failed(const std::string& how) {
  // 400 like every strategy failure: the likeliest cause of a dead worker is
  // the strategy it ran (a crash in native code, the CPU limit).
  return QxError("WORKER_FAILED", 400, "策略计算进程意外结束（" + how + "）", Json{{"ended", how}});
}

// Shares its error code with worker_failed; the message and the text under "ended" tell the two
// apart.
QxError worker_broke_protocol(const std::string& what) {
  return QxError("WORKER_FAILED", 400, "策略计算进程发来不合约定的消息，已被终止", Json{{"ended", what}});
}

}  // namespace qx::strategy
