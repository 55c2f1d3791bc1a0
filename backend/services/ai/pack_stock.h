// The per-stock part of the data pack: the stock context (the security, its
// overview and its daily series, each fetched at most once per pack) and the
// stock sections built from it, plus the section texts the assistant's tools
// share (bars CSV, technical states, rating, analysis briefs, financial trend,
// money flows, stock news, calendar rows).
//
// Each section builder raises on a failing source; callers gather them with
// `safe` / `safe_many` (or stock_section) so a failure costs one section.
// Thread-safety: a StockCtx may be shared by the threads building one pack's
// sections (its overview and daily series are fetched once under its lock);
// the builders are thread-safe (they read through the landed services, each
// thread on its own database connection).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "services/ai/pack.h"

namespace qx {
struct Runtime;
}

namespace qx::ai {

class StockCtx {
 public:
  // Raises SYMBOL_NOT_FOUND for an unknown symbol.
  StockCtx(Runtime& rt, std::string symbol);
  ~StockCtx();
  StockCtx(const StockCtx&) = delete;
  StockCtx& operator=(const StockCtx&) = delete;

  Runtime& rt() const { return rt_; }
  const std::string& symbol() const { return symbol_; }
  const std::string& market() const { return market_; }
  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }
  // The stock overview as plain JSON ({data, meta}); fetched once.
  const Json& overview();
  // The daily forward-adjusted frame (ts, date, open, high, low, close, amount
  // …) and whether it is stale; fetched once.
  const Table& daily();
  bool daily_stale();

 private:
  Runtime& rt_;
  std::string symbol_, market_, name_, type_;
  std::mutex mu_;  // the lazily fetched parts below
  std::optional<Json> overview_;
  std::shared_ptr<const Table> daily_;
  bool daily_stale_ = false;
};

// ---- stock sections (raise on failure; gather with stock_section)
PackSection sec_basic(StockCtx& ctx);
PackSection sec_quote(StockCtx& ctx);
PackSection sec_bars(StockCtx& ctx, std::size_t count = 30);
PackSection sec_perf(StockCtx& ctx);
PackSection sec_states(StockCtx& ctx, const std::string& period = "1d");
PackSection sec_rating(StockCtx& ctx, const std::vector<std::string>& periods = {"1d", "1w"});
PackSection sec_analysis(StockCtx& ctx);
PackSection sec_valuation(StockCtx& ctx);
PackSection sec_fin(StockCtx& ctx);
std::vector<PackSection> sec_flows(StockCtx& ctx);
PackSection sec_chips(StockCtx& ctx);
PackSection sec_peers(StockCtx& ctx);
PackSection sec_news(StockCtx& ctx, int days = 7, std::size_t limit = 15);
PackSection sec_calendar(StockCtx& ctx);
PackSection sec_heat(StockCtx& ctx);
// A section by its key, gathered safely with the priority ("flows" may give
// several); unknown keys throw std::invalid_argument.
std::vector<PackSection> stock_section(StockCtx& ctx, const std::string& key, int priority = 2);

// ---- shared texts
// The last count bars (the first with a change when an earlier bar exists).
std::string bars_csv(const Table& df, std::string_view market, std::size_t count, bool ohl, bool with_time = false);
struct StatesText {
  std::string text;
  std::optional<std::string> date;
  std::optional<std::string> as_of;
  bool stale = false;
};
StatesText states_text(Runtime& rt, const std::string& symbol, const std::string& period);
// "- {period label}：{level}（偏多 b 个、偏空 s 个、中性 n 个）" per period; as_of of the first.
std::string rating_text(Runtime& rt, const std::string& symbol, const std::vector<std::string>& periods,
                        std::optional<std::string>* first_as_of = nullptr);
// The brief of one analysis result (as JSON), cut to 600 characters.
std::string analysis_brief(const Json& result);
std::string fin_text(Runtime& rt, const std::string& symbol, std::string_view market);
struct FlowsText {
  std::string text;
  std::optional<std::string> as_of;
  std::vector<std::string> lhb_readings;  // "{date}：{reading}"
};
FlowsText cn_flows_text(Runtime& rt, const std::string& symbol, std::int64_t days);
struct UsFlowsText {
  std::string text;
  std::vector<std::string> insider_lines;
};
UsFlowsText us_flows_text(Runtime& rt, const std::string& symbol);
// One row per event: date, time, type word, title (with the company name);
// none while the events table is missing.
std::vector<std::vector<std::string>> calendar_rows(Runtime& rt, const std::optional<std::string>& symbol,
                                                    std::int32_t start, std::int32_t end, bool important_only = false);
// Whether the events table exists (a lookup in the database's catalog).
bool calendar_ready(Runtime& rt);

}  // namespace qx::ai
