// The valuation of the whole book (`build`): every ledger key replayed, the
// open quantities valued at live quotes (else the two latest stored closes),
// converted to yuan with the exchange rates, with weights and allocations by
// market, industry and account over all accounts. The replayed ledger is
// kept between calls while the user database sees no commit (any commit drops
// it); quotes, closes, names, industries and rates are read on every call.
//
// Never fails for missing quotes or rates: positions then lack those values,
// count in no yuan total, and the notes say so. Database failures propagate.
// Nor for the book's numbers: a book the writes accept is always counted
// (see ledger.h on precision and room), and a ledger key whose stored rows
// do not replay (written before today's checks, or by another program) is
// left out of the positions and every total, its row named in the notes
// ("成交记录 #12（2026-03-01 SH:600519）的数值超出可计算的范围，未计入持仓和合计"),
// while every other key and account is read as usual. A key whose figures a
// quote or a rate far beyond any real one puts out of reach keeps its
// position without them and counts in no total ("以下代码的数值超出可计算的
// 范围，未计入合计：…"). Money is rounded at MONEY_PLACES in every product;
// percentages are derived from the rounded figures. Safe from any thread.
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
