// The heat-map boards besides the three stock boards (etf, commodity,
// crypto, jp, kr) and the assembly helpers every board shares. Internal to
// the heat map (heatmap.h is the public face); same thread-safety: stateless,
// called on request threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.h"
#include "core/base/time.h"
#include "data/router/capability.h"
#include "services/market/heatmap.h"

namespace qx::market {

// ---- helpers shared by the boards ---------------------------------------

// A fetch as one answer part: the result, or the failure's stale part whose
// note is `fail_prefix` followed by the error's message.
struct SpotPart {
  std::optional<FetchResult> result;
  PartMeta part;
  std::optional<QxError> error;
  const Table& df() const;
};
SpotPart fetch_part(Runtime& rt, std::string_view capability, const Json& params, std::string_view fail_prefix);

// Drops tiles whose size is missing (counted, returned) or not above zero.
std::int64_t drop_unsized(std::vector<TileRow>& rows);
// Colour scale over the tiles' values, then the assembly into `a`.
void finish_board(HeatmapAnswer& a, std::vector<TileRow> rows, std::string_view metric, std::string_view period,
                  const std::vector<std::string>& extra_names);
// True when the text holds a character in U+4E00..U+9FFF.
bool has_cjk(std::string_view text);

// ---- boards ----------------------------------------------------------------

HeatmapAnswer build_etf(Runtime& rt, std::string_view period, std::string_view metric, SysTime now);
HeatmapAnswer build_commodity(Runtime& rt, std::string_view period, std::string_view metric, SysTime now);
HeatmapAnswer build_crypto(Runtime& rt, std::string_view period, std::string_view metric, SysTime now);
HeatmapAnswer build_region(Runtime& rt, std::string_view market, std::string_view period, std::string_view metric,
                           SysTime now);

}  // namespace qx::market
