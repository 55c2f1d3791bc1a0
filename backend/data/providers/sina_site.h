// Shared pieces of the Sina site adapters and normalisers (internal to the
// sina family): the site's request form, and column readers over raw tables.
#pragma once
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/table.h"
#include "data/http.h"
#include "data/router/capability.h"

namespace qx::sina {

// GET of a Sina site page as the portal sends it (Referer of the portal), the
// call's deadline and cancel flag; the first request of a call is not paced
// (the router has just waited for the group). Returns the body as text:
// decoded from GBK when `gbk`.
std::string get_site(std::string_view endpoint, std::string_view path, const data::HeaderList& query,
                     const FetchContext& ctx, bool limit, bool gbk = false);

// A raw table's column as numbers (to_num); all missing when absent.
Column num_column(const Table& raw, std::string_view name, std::string out_name);
// Text cell, or nullopt when the column is absent or the cell missing.
std::optional<std::string_view> text_cell(const Table& raw, std::string_view column, std::size_t row);

}  // namespace qx::sina
