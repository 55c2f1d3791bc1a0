// Overlay comparison for the chart page: the closes of up to five other
// symbols lined up with the bars of a base symbol. Each series keeps its own
// adjustment and currency; scaling the lines to a common base is the chart's
// business.
//
// Callers: GET /chart/compare. Thread-safety: stateless; safe from any thread
// (the bar service guards itself).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "schemas/chart.h"

namespace qx {

class BarService;

inline constexpr std::size_t MAX_COMPARE_SYMBOLS = 5;

// The symbols text split at commas (full-width ones too), each trimmed and
// read as data::read_symbol reads it, empty ones dropped (order and repeats
// kept).
std::vector<std::string> split_symbols(std::string_view text);

// For each bar of `base`, the close of the last bar of `other` dated on or
// before it (null when there is none or its close is missing). For "1w" and
// "1M" both sides are first dated by the end of their period (the Sunday of
// the ISO week, the month's last day), so weeks and months pair across
// markets whatever their first trading day. Both frames need `date` and
// `close` and are sorted by date.
std::vector<std::optional<double>> align_closes(const Table& base, const Table& other, std::string_view period);

// The comparison of `others` with `base`. Raises UNSUPPORTED_PERIOD for a
// minute period; BAD_REQUEST "对比标的最多 5 个" (detail count) when more than
// five distinct others remain after dropping repeats, blanks and the base;
// the base series' errors unchanged; SYMBOL_NOT_FOUND or bad_symbol of
// another symbol. Any
// other failing symbol gives all-null closes and a stale meta part with the
// error's message. Meta: merged parts, one per symbol.
std::pair<schemas::CompareData, Meta> build_compare(BarService& bars, std::string_view base,
                                                    const std::vector<std::string>& others, std::string_view period,
                                                    std::string_view adjust, std::optional<std::int64_t> start,
                                                    std::optional<std::int64_t> end, SysTime now);

}  // namespace qx
