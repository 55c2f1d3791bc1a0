// The reference sync: the mainland trading calendar (`cn_calendar`), the
// A-share code table with ST flags and pinyin plus the shipped index rows
// (`cn_symbols`), and the Shenwan level-1 industries with the constituents of
// three mainland indices (`cn_groups`). Each `run_*` is a job entry of the
// sync conventions (common.h) and returns its result record.
//
// Each job depends on one outside dataset as a whole (trade dates, code
// table, industry list): when the router cannot give it, the job fails and
// every stored row stays. Member lists, index constituents and the ST list
// fail alone.
//
// Callers: the task registry (bodies installed at start), tests.
// Thread-safety: jobs run on job threads; two runs of one task never overlap
// (the scheduler de-duplicates by task id). The hooks are set once at start.
#pragma once
#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.h"
#include "core/base/table.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::sync {

inline constexpr std::string_view CN_CALENDAR_TASK = "cn_calendar";
inline constexpr std::string_view CN_SYMBOLS_TASK = "cn_symbols";
inline constexpr std::string_view CN_GROUPS_TASK = "cn_groups";
inline constexpr std::string_view US_GROUPS_TASK = "us_groups";
// The mainland indices whose constituents cn_groups keeps (INDEX_UNIVERSES).
inline constexpr std::array<std::string_view, 3> INDEX_UNIVERSES = {"SH:000300", "SH:000905", "SH:000852"};

// What later subsystems contribute after the securities change: the search
// index reload and the news pipeline's symbol matcher. Empty ones are skipped.
struct ReferenceHooks {
  std::function<void(Runtime&)> reload_search;
  std::function<void(Runtime&)> rebuild_symbols;
};
void set_reference_hooks(ReferenceHooks hooks);

// Fails with "交易日历为空" when the source answers no date.
Json run_cn_calendar(Runtime& rt, jobs::JobContext& ctx);
Json run_cn_symbols(Runtime& rt, jobs::JobContext& ctx);
// Fails with "申万行业成分全部获取失败" when every industry's members failed.
Json run_cn_groups(Runtime& rt, jobs::JobContext& ctx);

// The US sector ETFs (ticker, Chinese name), also in the US end-of-day universe.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> SECTOR_ETFS = {{
    {"XLK", "科技行业ETF"}, {"XLF", "金融行业ETF"}, {"XLV", "医疗行业ETF"}, {"XLY", "可选消费ETF"},
    {"XLP", "必需消费ETF"}, {"XLE", "能源行业ETF"}, {"XLI", "工业行业ETF"}, {"XLB", "原材料ETF"},
    {"XLU", "公用事业ETF"}, {"XLRE", "房地产ETF"}, {"XLC", "通信服务ETF"}, {"SPY", "标普500ETF"}}};

// S&P 500 members with their GICS sectors, the sector ETFs and the members'
// market caps (caps fail alone, logged "us.caps unavailable").
Json run_us_groups(Runtime& rt, jobs::JobContext& ctx);

// The ST symbols and what supplied them: the ST list's serving
// implementation, or "name" (names containing "ST") when the list fails.
struct StSet {
  std::set<std::string> symbols;
  std::string source;
};
StSet st_symbols(Runtime& rt, const Table& code_table);

}  // namespace qx::sync
