// Exchange rates: yuan per US and Hong Kong dollar for the portfolio
// valuation and the daily report. Always fetched live through the source
// router (capabilities fx.usdcny, fx.hkdcny, cache lifetime TTL), falling back
// to the last good rate of each pair kept in the data folder's cache/fx.json,
// marked stale. A currency whose rate was never obtained is left out: no rate
// is ever built in.
//
// rates never raises. Called from route handlers and job threads at once: the
// cache file is only ever replaced whole, through a temporary name of its own
// per write and a rename, so a reader sees the old or the new content.
#pragma once
#include <map>
#include <string>

#include "core/app/envelope.h"

namespace qx {
struct Runtime;
}

namespace qx::portfolio {

inline constexpr double FX_TTL_S = 600;

struct FxRates {
  // Currency -> yuan per unit: always "CNY" 1, then "USD" and "HKD" when known.
  std::map<std::string, double> rates;
  PartMeta part;  // source, earliest as_of, delay "delayed", stale
};

FxRates rates(Runtime& rt);

}  // namespace qx::portfolio
