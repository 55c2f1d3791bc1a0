// Everything a backtest reads from the market database, read once per run:
// the benchmark's trading days and closes in the range, and for every
// universe symbol its raw daily bars from a warm-up start 300 trading days
// before the first day, the back-adjustment factor of every bar, its listing
// age, ST flag, board and (when asked) total market value. One query per
// kind of row over the whole universe; the bars go from the result's chunks
// straight into each symbol's arrays, sized beforehand from a count.
//
// Refusals are QxError BAD_REQUEST with detail.field. Safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/backtest/resolve.h"

namespace qx::db {
class DuckDB;
}

namespace qx::backtest {

inline constexpr int WARMUP = 300;
inline constexpr int MIN_DAYS = 60;
inline constexpr std::size_t LOAD_BATCH = 500;
inline constexpr const char* SURVIVOR_NOTE = "股票池不含已退市股票，指数成分用的是当前名单，结果偏乐观";

// The bars of one load, symbol after symbol, each symbol's columns side by
// side, in one block of memory the kernel may back with 2 MB pages: a whole
// market is close to a gigabyte, and faulting that in 4 KB pages cost
// seconds. SymbolData views it; the block lives as long as any BacktestData
// holding it.
class BarBlock {
 public:
  explicit BarBlock(std::size_t bytes);
  ~BarBlock();
  BarBlock(const BarBlock&) = delete;
  BarBlock& operator=(const BarBlock&) = delete;
  char* data() const { return data_; }
  std::size_t size() const { return bytes_; }

 private:
  char* data_ = nullptr;
  std::size_t bytes_ = 0;
};

struct SymbolData {
  std::string symbol;
  std::span<const std::int32_t> date;
  std::span<const double> open, high, low, close, volume, amount, turnover_pct;
  std::span<const double> f;  // back-adjustment factor per bar (1 without factors)
  std::int64_t list_base = 0;
  bool is_st = false;
  std::optional<std::string> board;
  std::optional<std::vector<double>> total_mv;
};

struct BacktestData {
  std::string market;
  std::vector<std::int32_t> days;
  std::int32_t warm_start = 0;
  std::vector<double> bench_close;
  std::vector<SymbolData> symbols;  // ascending within each LOAD_BATCH symbols of the universe
  std::shared_ptr<const BarBlock> bars;  // what the symbols' arrays view
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::string> warnings;
};

// Where the stock lists of the universe kinds come from (the runtime's group
// repository and watchlists; tests give their own).
struct UniverseSources {
  std::function<std::vector<std::string>(std::string_view index)> index_members;  // sorted
  std::function<std::vector<std::string>()> sp500;  // members of the gics classification
  // Symbols of one group or of every group; NOT_FOUND for an unknown group.
  std::function<std::vector<std::string>(std::optional<std::int64_t> group_id)> watchlist;
};

// Whether a symbol belongs to a backtest market (SH, SZ, BJ for cn; US for us).
bool in_market(std::string_view symbol, std::string_view market);

// The ordered symbol list of the settings' universe. A list keeps its order
// without repeats and must name known symbols of the market (400, field
// universe.symbols, naming the first five others); the other kinds ascend.
std::vector<std::string> universe(db::DuckDB& duck, const schemas::BacktestSettings& settings,
                                  const UniverseSources& sources);

// The benchmark's trading days in the resolved range and its closes.
struct BenchDays {
  std::vector<std::int32_t> days;
  std::vector<double> close;
};
BenchDays bench_days(db::DuckDB& duck, const Resolved& r);

// universe: the resolved symbol list in its order.
BacktestData load(db::DuckDB& duck, const Resolved& r, const std::vector<std::string>& universe, bool need_mv = false,
                  int min_days = MIN_DAYS);

// The daily limit percentage the engine applies to a symbol (A-share stocks by
// board and ST flag; none for US symbols and unknown boards).
std::optional<double> limit_pct_of(const std::string& market, const SymbolData& s);

}  // namespace qx::backtest
