// What the stock detail views share: the symbol check every route runs first,
// the market refusal of mainland-only views, number cleaning, the parts of a
// view's meta (bar series, outside fetch, stale failure), the stored
// unadjusted closes and the market's "today".
//
// Callers: the chips, flows, holders, fundamentals, summary, overview and
// ownership views of this folder.
// Thread-safety: stateless functions; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"

namespace qx {

struct Runtime;
struct Series;
struct FetchResult;

// The symbol's market. Raises QxError bad_symbol (BAD_REQUEST) with
// detail `symbol` for a text that is no well-formed symbol.
std::string checked_market(std::string_view symbol);

// Raises UNSUPPORTED_MARKET "该数据只支持 A 股" (detail market, feature) unless
// the symbol's market is cn; BAD_REQUEST for an ill-formed symbol.
void require_cn(std::string_view symbol, std::string_view feature);

// The value when finite, else nullopt.
std::optional<double> finite(double v);
std::optional<double> finite(std::optional<double> v);
// The cell of a column as a finite number, nullopt when the column is absent,
// the cell missing or not finite.
std::optional<double> num_at(const Table& t, std::string_view column, std::size_t row);
std::optional<std::string> text_at(const Table& t, std::string_view column, std::size_t row);
std::optional<std::int32_t> date_at(const Table& t, std::string_view column, std::size_t row);
IsoDate iso_of(std::int32_t days);

// The `bars` part of a view over a bar series: its source and staleness,
// delay eod, and its notes joined (when with_notes).
PartMeta bars_part(const Series& s, bool with_notes = true);
// The part of an outside fetch: its source, as-of time, delay and staleness.
PartMeta fetch_part(const FetchResult& r);
// A part standing for a failure or a missing piece: no source, the staleness
// and the note given.
PartMeta note_part(std::string note, bool stale = true);

// The capability's table through the router (SOURCE_UNAVAILABLE when the
// router is not built or every source failed).
FetchResult fetch_cap(Runtime& rt, std::string_view capability, const Json& params);

// The runtime clock's date in the market's zone (China for markets without one).
std::int32_t today_of(const Runtime& rt, std::string_view market);

// The stored unadjusted daily closes of a symbol in date order.
struct StoredCloses {
  std::vector<std::int32_t> dates;
  std::vector<double> closes;
  // Position of the date, or nullopt.
  std::optional<std::size_t> index_of(std::int32_t date) const;
  // The last close strictly before the date.
  std::optional<double> before(std::int32_t date) const;
  std::optional<double> on(std::int32_t date) const;
};
StoredCloses stored_closes(Runtime& rt, std::string_view symbol);
// The closes from `from` on and at least the last one before it (when one is
// stored): enough for on() and before() of any date from `from` on, and for
// positions counted from there, without reading the whole history.
StoredCloses stored_closes(Runtime& rt, std::string_view symbol, std::int32_t from);

}  // namespace qx
