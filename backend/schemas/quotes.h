// Records of the live-quote route (/api/v1/quotes): its parameters. The quote
// record itself is services/market/quotes.h Quote. Plain values; safe from any
// thread.
#pragma once
#include <cstddef>
#include <string>

#include "core/app/envelope.h"

namespace qx::schemas {

// The most symbols one GET /quotes may name (counted before repeats go).
inline constexpr std::size_t MAX_SYMBOLS = 200;

struct QuotesQuery {
  std::string symbols;
  static void rules(schema::Rules<QuotesQuery>& r) { r(&QuotesQuery::symbols).doc("代码，逗号分隔"); }
};
QX_RECORD(QuotesQuery, symbols)

}  // namespace qx::schemas
