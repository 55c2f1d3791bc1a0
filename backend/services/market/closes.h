// Recent daily closes of one symbol for sparklines (watchlist rows, mini
// K-lines): the last n stored bars, oldest first; mainland stocks with stored
// adjustment factors are forward-adjusted at `today`, every other symbol is
// used as stored (Hong Kong and US bars are stored forward-adjusted already).
//
// Thread-safety: any thread (reads through the bars repository).
// Errors: db errors of the read propagate; a runtime without bars repository
// gives empty series.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace qx {

struct Runtime;

struct CloseSeries {
  std::vector<std::int32_t> dates;  // days since 1970-01-01, ascending
  std::vector<double> closes;
};

CloseSeries closes_qfq(Runtime& rt, std::string_view symbol, std::int64_t days, std::int32_t today);

}  // namespace qx
