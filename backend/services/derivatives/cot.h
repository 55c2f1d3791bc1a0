// Commitments of Traders: the hand-checked watch list (cot_watch.json,
// shipped inside the program), the weekly job cot that stores the watched
// markets' Legacy futures-only rows (cot_weekly), and the positioning series
// with net positions and the COT index (where the current non-commercial net
// position stands in its range of the last three years).
//
// Only verified items with a code take part (the active items).
// Errors: a failing CFTC request fails the job with the router's QxError.
// Thread-safety: plain functions.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/json.h"
#include "schemas/futures.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::derivatives {

inline constexpr std::string_view COT_TASK = "cot";
inline constexpr int COT_INDEX_WEEKS = 156;
inline constexpr int COT_MIN_VALUES = 52;
inline constexpr int COT_FIRST_LOAD_DAYS = 1095;
inline constexpr std::string_view COT_EXPLAIN =
    "非商业持仓通常被视为投机资金，商业持仓通常是生产商和贸易商的套保。COT 指数表示当前非商业净多在过去 3 年中的位置（0 = 最低，100 = 最高）。数据每周发布一次，反映的是本周二的持仓。";
inline constexpr std::string_view NO_CONFIRMED_MARKETS = "关注列表还没有确认过的市场";

struct CotItem {
  std::string key, name, code, matched_name;
  std::vector<std::string> keywords, exclude;
  bool verified = false;
};

// Parses a watch-list file's text; std::runtime_error when malformed.
std::vector<CotItem> parse_cot_watch(std::string_view text);
// The shipped watch list.
std::vector<CotItem> watch_items();
std::vector<CotItem> active_items(const std::vector<CotItem>& items);
std::vector<CotItem> active_items();

// 0-100 over the last 156 entries' non-null values (at least 52, the newest
// entry non-null, a range above zero), else nullopt.
std::optional<double> cot_index(const std::vector<std::optional<double>>& nc_net);

// Job cot: {markets, written}.
Json run_cot(Runtime& rt, jobs::JobContext& ctx);
// One series per wanted active code (all active without codes), each its
// last `weeks` entries and the index over up to 156 weeks.
std::pair<std::vector<schemas::CotSeries>, PartMeta> cot_series(Runtime& rt,
                                                               const std::optional<std::vector<std::string>>& codes,
                                                               int weeks = COT_INDEX_WEEKS);

}  // namespace qx::derivatives
