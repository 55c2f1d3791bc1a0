#include "data/symbol_input.h"

#include "core/base/json.h"
#include "data/symbols.h"

namespace qx::data {

QxError bad_symbol(std::string_view given) { return bad_request(bad_symbol_message(given), Json{{"symbol", given}}); }

void require_symbol(std::string_view symbol) {
  if (!is_well_formed_symbol(symbol)) throw bad_symbol(symbol);
}

}  // namespace qx::data
