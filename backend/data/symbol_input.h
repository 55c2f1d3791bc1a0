// A security code given from outside the backend (a request's body, path or
// query, an assistant tool's argument, a subscription): the one refusal of a
// text that does not read as a well-formed symbol, said alike by every route
// and tool, with the text as given and the form a code takes, since "not
// found", "not supported" or an empty list would send the user looking for the
// wrong fault. Callers read the text with read_symbol (data/symbols.h) first;
// it gives a text it cannot read back as given, so the refusal names it.
// Plain functions; safe from any thread.
#pragma once
#include <string>
#include <string_view>

#include "core/base/errors.h"

namespace qx::data {

// 400 BAD_REQUEST, message bad_symbol_message(given), detail {"symbol": given}.
QxError bad_symbol(std::string_view given);
// Raises bad_symbol(symbol) unless the symbol is well formed
// (is_well_formed_symbol).
void require_symbol(std::string_view symbol);

}  // namespace qx::data
