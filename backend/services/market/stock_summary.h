// The stock summary below the price chart: small blocks (money flows or
// southbound holdings, margin or short interest, options, historical cost,
// latest report, company facts), each built in its own guard so that one
// failing block shows its reason and the others are unaffected; and the
// company-profile valuation snapshot the overview shows for US and Hong Kong
// stocks.
//
// Callers: the stock routes, the overview (profile_valuation).
// Thread-safety: stateless; one request builds its blocks one after another.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/stock.h"
#include "services/market/option_lookups.h"
#include "services/market/stock_flows.h"

namespace qx {

struct Runtime;

inline constexpr std::int64_t SERIES_DAYS = 60;

// Max pain of option rows: the strike with the smallest total payout to
// holders (lowest on a tie); none without strikes or without a non-zero
// open interest.
std::optional<double> max_pain(const std::vector<OptionChainRow>& rows);

// A band's two ends in their shortest decimal form joined by " – ".
std::string range_text(double low, double high, int decimals);

struct ValuationSnapshot {
  std::optional<double> pe_ttm, pe_dynamic, pb, ps_ttm, total_mv, total_shares, float_shares;
  std::optional<std::string> industry;
};
struct ProfileValuation {
  std::optional<ValuationSnapshot> snapshot;
  PartMeta part;
};
// US and Hong Kong stocks' profile snapshot (never raises for the source).
ProfileValuation profile_valuation(Runtime& rt, std::string_view symbol);

// Raises BAD_REQUEST for an ill-formed symbol; nothing else fails the view.
View<schemas::StockSummary> build_summary(Runtime& rt, std::string_view symbol);

}  // namespace qx
