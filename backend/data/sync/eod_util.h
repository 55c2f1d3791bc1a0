// Small helpers the end-of-day jobs share (internal to data/sync).
// Thread-safety: stateless.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "data/router/capability.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::sync::eod {

// A fetch with time to live 0 (nothing cached); with allow_stale false the
// router may not fall back to an expired copy. Raises the router's QxError;
// std::runtime_error when the runtime has no router or the answer no table.
FetchResult fetch_nocache(Runtime& rt, std::string_view capability, const Json& params, bool allow_stale = true);

// The job writes through the market store; without it the job fails.
void require_store(const Runtime& rt);

// "YYYY-MM-DDTHH:MM:SS+hh:mm" of t in the zone.
std::string iso_in_zone(SysTime t, tz::Zone zone);

// A job parameter, absent or of another type: the fallback.
bool param_bool(const jobs::JobContext& ctx, std::string_view name);
std::optional<std::string> param_text(const jobs::JobContext& ctx, std::string_view name);

// Repeats removed keeping the first place.
std::vector<std::string> unique_in_order(const std::vector<std::string>& items);

// A Text column of the same value n times.
Column repeat_text(std::string name, const std::string& value, std::size_t n);

// Whether the market database has the table.
bool duck_table_exists(const Runtime& rt, std::string_view table);

// Reloads the search index when the runtime has one.
void reload_search(Runtime& rt);

}  // namespace qx::sync::eod
