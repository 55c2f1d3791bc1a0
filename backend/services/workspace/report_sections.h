// The sections of the daily reports and their fixed order per report kind.
// Each section function takes the runtime and the report date and writes one
// Markdown section from the local databases and the source router's answers
// only; missing data becomes the section's own "unavailable" text, never a
// failure (the report builder turns an exception into "数据暂不可用。").
// Outside text always goes through md_escape, numbers through the formats.
//
// Later subsystems degrade: a missing table gives its section's own text, and
// the option figures come through look-ups that answer nothing until filled.
//
// Thread-safety: section functions run on the calling (job or route) thread;
// the look-up slots are set once at start.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/calendar.h"

namespace qx {
struct Runtime;
}

namespace qx::reports {

inline constexpr std::string_view UNAVAILABLE = "数据暂不可用。";
inline constexpr std::string_view LHB_LINE = "龙虎榜数据 18:00 后更新，可在找股页查看。";

struct Section {
  std::string title;
  std::string body_md;
  std::vector<std::string> sources;
  bool ok = true;
};

Section unavailable(std::string title, std::string_view note = UNAVAILABLE);

// While alive, the sections built on its thread learn which market tables
// exist from one catalog read taken at its start: a catalog query costs more
// than most sections' own reads, and a report asks several times.
class TableSnapshot {
 public:
  explicit TableSnapshot(Runtime& rt);
  ~TableSnapshot();
  TableSnapshot(const TableSnapshot&) = delete;
  TableSnapshot& operator=(const TableSnapshot&) = delete;
  bool has(std::string_view table) const { return tables_.count(std::string(table)) > 0; }

 private:
  std::set<std::string> tables_;
  const TableSnapshot* outer_;
};

// nullopt: the section is left out (only the sell-put pool, when empty).
using SectionFn = std::function<std::optional<Section>(Runtime&, std::int32_t date)>;
struct SectionDef {
  std::string title;
  std::string name;
  SectionFn fn;
};
// The ordered sections of (market, type), or null for a kind without one.
const std::vector<SectionDef>* sections_of(std::string_view market, std::string_view type);

// Calendar events of [start, end] (scope all, every type) with importance
// of at least 2: the rated macro events and the watchlist stocks' events.
// Empty without the table; the calendar's own 400s stand.
std::vector<schemas::CalendarEvent> important_events(Runtime& rt, std::int32_t start, std::int32_t end,
                                                     std::string_view market = "all");

}  // namespace qx::reports
