// Sectors: the Shenwan level-1 industries (taxonomy sw_l1) ranked by their
// change over a period, with turnover, main-force net flow, advancers and
// decliners, the leading stock, the anchor among the largest stocks and the
// run of consecutive strong days; the industries' money flows with a 20-day
// history (falling back to an outside industry-flow list when no stock has
// flow rows); and the live quotes of one industry's members. During trading
// hours the day's change is estimated from the members' live changes,
// weighted by float market value.
//
// Failures: 400 BAD_REQUEST for a taxonomy, period or sort outside its set
// (checked in that order); 503 SOURCE_UNAVAILABLE "东财板块数据暂不可用暂时
// 无法获取" for the East Money taxonomies, with nothing fetched; 404 for an
// industry without members; 503 when neither the spot table nor any stored
// A-share bar exists. Missing stored data degrades (empty lists with notes,
// null flows). Thread-safety: read-only; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/screener_market.h"
#include "services/market/quotes.h"

namespace qx {
struct Runtime;
}

namespace qx::screener::sectors {

inline constexpr std::string_view BENCH = "SH:000300";
inline constexpr double STRONG_PCT = 0.8;
inline constexpr int STRONG_LOOKBACK = 60;
inline constexpr int MIN_LISTED_DAYS = 60;
inline constexpr std::size_t ANCHOR_TOP = 3;
inline constexpr int FLOW_HISTORY = 20;
inline constexpr double FLOW_COVERAGE = 0.9;
inline constexpr std::string_view INTRADAY_NOTE = "盘中为估算：成分股按流通市值加权";
inline constexpr std::string_view FLOW_CALIBER =
    "主力净流入是数据源按单笔成交金额划分大单、特大单后估算的，不同数据源的口径不同，只能作参考。";
inline constexpr std::string_view EM_NOTE = "东财板块数据暂不可用";

// Daily sector changes (rows: dates ascending; columns: groups in code
// order; NaN missing) with the benchmark's change per date.
struct DayTable {
  std::vector<std::int32_t> dates;
  std::vector<std::vector<double>> chg;
  std::vector<std::optional<double>> bench;
};
// The group's count of consecutive strong days, newest first.
std::int64_t strong_days(const DayTable& days, std::size_t group);

// The sector context, built once per request.
struct SwContext {
  std::vector<std::string> codes, names;  // groups by code
  std::vector<std::string> members;       // member symbols
  std::vector<std::size_t> member_group;  // index into codes
  std::vector<std::int32_t> dates;        // stored group_daily dates
  std::vector<std::vector<double>> close, chg;
  std::unordered_map<std::int32_t, double> bench_chg;
  bool intraday = false;
  std::int32_t today = 0;
  struct Spot {
    double price, change_pct, amount, float_mv, total_mv;
  };
  std::unordered_map<std::string, Spot> spot;
  std::optional<double> bench_today;  // the live benchmark change, when intraday
  NamedMap<PartMeta> parts;

  static SwContext build(Runtime& rt);
  std::vector<double> live_changes() const;
  DayTable day_changes() const;
  std::vector<double> period_change(int n) const;
  std::optional<std::int32_t> ref_date() const;
};

struct SectorsAnswer {
  std::vector<schemas::SectorRow> rows;
  Meta meta;
};
SectorsAnswer build_sectors(Runtime& rt, std::string_view taxonomy = "sw_l1", std::string_view period = "1d");

struct FlowsAnswer {
  std::vector<schemas::SectorFlowRow> rows;
  Meta meta;
};
FlowsAnswer build_sector_flows(Runtime& rt, std::string_view taxonomy = "sw_l1", std::string_view period = "1d");

struct MembersAnswer {
  std::vector<Quote> quotes;
  Meta meta;
};
MembersAnswer sector_members(Runtime& rt, std::string_view taxonomy, std::string_view code,
                             std::string_view sort = "change_pct");

}  // namespace qx::screener::sectors
