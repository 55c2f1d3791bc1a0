// The valuation of the whole book (`build`): every ledger key replayed, the
// open quantities valued at live quotes (else the two latest stored closes),
// converted to yuan with the exchange rates, with weights and allocations by
// market, industry and account over all accounts. The replayed ledger is
// kept between calls while the user database sees no commit (any commit drops
// it); quotes, closes, names, industries and rates are read on every call.
//
// Never fails for missing quotes or rates: positions then lack those values,
// count in no yuan total, and the notes say so. Database failures propagate.
// A stored transaction whose amounts make the book too large to count (one
// written before the amounts and the holdings were bounded) fails with the
// QxError BAD_REQUEST naming it (rethrow_uncountable, ledger.h); a book that
// replays is always counted (see ledger.h on precision and room). Money is
// rounded at MONEY_PLACES in every product. Safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/portfolio.h"

namespace qx {
struct Runtime;
}

namespace qx::portfolio {

inline constexpr std::string_view OTHER_INDUSTRY = "其他";

struct Valuation {
  std::vector<schemas::Position> positions;  // by account id, then symbol
  schemas::PortfolioSummary summary;         // over all accounts
  Meta meta;
};

// Positions of the given account only (all when null); weights and totals
// always over all accounts.
Valuation build(Runtime& rt, std::optional<std::int64_t> account_id = std::nullopt);

}  // namespace qx::portfolio
