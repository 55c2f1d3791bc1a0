// The daily market reports: a Markdown document per market ("cn", "us"),
// kind ("pre", "post") and date, assembled from the sections in their fixed
// order, stored in SQLite `daily_reports` (regenerating keeps the id and
// clears the AI summary), optionally summarised by the assistant and pushed
// to the desktop and Feishu. The reports gather facts; they give no advice.
//
// The AI summary runs through a hook the AI task framework fills; while it
// is empty no summary is tried and the push goes ahead without one.
//
// Errors: QxError BAD_REQUEST "不支持的日报类型", NOT_FOUND for an unknown
// report. A failing section is logged and shown as unavailable; Feishu
// failures are only text in the push outcome.
// Thread-safety: free functions; generate runs on a job thread, the push on
// a route thread; the last writer of a report wins.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/time.h"
#include "schemas/reports.h"

namespace qx {
struct Runtime;
}

namespace qx::reports {

inline constexpr std::string_view DISCLAIMER = "本日报由程序根据公开数据自动生成，只汇总事实，不构成投资建议。";
inline constexpr std::size_t FEISHU_CHARS = 3000;
inline constexpr std::size_t EXCERPT_CHARS = 120;
inline constexpr std::chrono::seconds SUMMARY_WAIT{120};
inline constexpr std::string_view FEISHU_TAIL = "（完整内容见 quibex）";

std::string kind_title(std::string_view market, std::string_view type);
std::string report_title(std::string_view market, std::string_view type, std::int32_t date);
// The last US session at that time for us, the China date otherwise.
std::int32_t default_date(Runtime& rt, std::string_view market, std::string_view type,
                          std::optional<SysTime> at = std::nullopt);

std::string build_report(Runtime& rt, std::string_view market, std::string_view type, std::int32_t date);
std::int64_t save_report(Runtime& rt, std::string_view market, std::string_view type, std::int32_t date,
                         const std::string& content);

schemas::Report get_report(Runtime& rt, std::int64_t id);
std::vector<schemas::ReportBrief> list_reports(Runtime& rt, const std::optional<std::string>& market = std::nullopt,
                                               const std::optional<std::string>& type = std::nullopt,
                                               std::int64_t limit = 30);

// The AI summary: runs the background task that writes `ai_summary` itself.
struct SummaryOutcome {
  bool ok = false;
  std::optional<std::string> error;
};
using SummaryFn = std::function<SummaryOutcome(Runtime&, std::int64_t report_id, std::chrono::seconds limit)>;
void set_summary_hook(SummaryFn fn);
bool has_summary_hook();
bool summarize(Runtime& rt, std::int64_t report_id);

// The Feishu send of a push (title, text): "ok" or an error text.
using FeishuFn = std::function<std::string(const std::string& title, const std::string& text)>;

std::string feishu_text(const schemas::Report& report);
// Channel -> outcome; `send` replaces the Feishu send over the secret store.
NamedMap<std::string> push_report(Runtime& rt, std::int64_t id, const std::vector<std::string>& channels,
                                  const FeishuFn& send = {});

// {report_id, date, ai_summary (when tried), delivered (when pushed)}.
Json generate(Runtime& rt, std::string_view market, std::string_view type, std::optional<std::int32_t> date,
              bool auto_push = false, const FeishuFn& send = {});

// Fills the report jobs' hand-over callee.
void install_reports();

}  // namespace qx::reports
