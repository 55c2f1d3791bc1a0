#include "services/analysis/analysis_service.h"

#include <cmath>

#include "core/app/runtime.h"
#include "core/base/json.h"
#include "data/securities/lookup.h"
#include "services/analysis/bar_service.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "services/analysis/analyzer.h"
#include "services/analysis/bar_frame.h"
#include "services/analysis/rating.h"

namespace qx::analysis {

// ---- result cache -------------------------------------------------------------------

std::shared_ptr<const schemas::AnalysisResult> ResultCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void ResultCache::put(const std::string& key, std::shared_ptr<const schemas::AnalysisResult> value) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = std::move(value);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(key, std::move(value));
  index_.emplace(key, lru_.begin());
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

std::size_t ResultCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

ResultCache& process_cache() {
  static ResultCache cache;
  return cache;
}

// ---- bar source of the runtime -----------------------------------------------------

namespace {

class RuntimeBars final : public BarSource {
 public:
  explicit RuntimeBars(std::shared_ptr<BarService> bars) : bars_(std::move(bars)) {}
  BarSeries series(const std::string& symbol, std::string_view period, std::string_view adjust,
                   std::optional<SysTime> now) const override {
    // Without a bar service say so honestly rather than analysing nothing.
    if (!bars_) throw source_unavailable("bars", Json::array(), "K 线数据");
    qx::Series s = bars_->series(symbol, period, adjust, now);
    BarSeries out;
    out.symbol = s.symbol;
    out.period = s.period;
    out.adjust = s.adjust;
    out.df = s.df;
    out.live = s.live;
    out.source = s.source;
    out.notes = s.notes;
    out.stale = s.stale;
    out.name = s.sec && s.sec->name ? *s.sec->name : s.symbol;
    if (s.sec && s.sec->market) out.market = *s.sec->market;
    if (s.sec && s.df && !s.df->empty()) {
      const double last = s.df->col("close").number(s.df->rows() - 1);
      out.price_precision = price_precision(*s.sec, std::isnan(last) ? std::nullopt : std::optional<double>(last));
    }
    return out;
  }

 private:
  std::shared_ptr<BarService> bars_;
};

}  // namespace

namespace {
std::mutex g_override_mu;
std::shared_ptr<const BarSource> g_override;
}  // namespace

void set_bar_source_override(std::shared_ptr<const BarSource> source) {
  std::lock_guard lock(g_override_mu);
  g_override = std::move(source);
}

std::shared_ptr<const BarSource> bar_source_of(const Runtime& rt) {
  {
    std::lock_guard lock(g_override_mu);
    if (g_override) return g_override;
  }
  return std::make_shared<const RuntimeBars>(rt.bars);
}

// ---- parameters ---------------------------------------------------------------------

Json parse_params(std::optional<std::string_view> text) {
  if (!text || text->empty()) return Json::object();
  if (text->size() > MAX_PARAMS_TEXT) throw bad_request("分析参数取值无效", Json{{"params", Json::array({"params"})}});
  Json doc = parse_json(*text);
  if (doc.is_discarded()) throw bad_request("params 不是合法的 JSON", Json{{"params", *text}});
  if (!doc.is_object()) throw bad_request("params 必须是 JSON 对象", Json{{"params", *text}});
  return doc;
}

namespace {

// Sorted keys at every level, compact: equal objects written differently
// give one text.
std::string canonical(const Json& params) {
  return nlohmann::json(params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PartMeta bars_part(const BarSeries& s, const std::vector<std::string>& extra_notes = {}) {
  std::vector<std::string> notes = s.notes;
  notes.insert(notes.end(), extra_notes.begin(), extra_notes.end());
  std::optional<std::string> note;
  for (const auto& n : notes) {
    if (n.empty()) continue;
    note = note ? *note + "；" + n : n;
  }
  return part_meta_from(s.source, std::nullopt, Delay::eod, s.stale, note);
}

Meta meta_of_series(const BarSeries& s, const std::vector<std::string>& extra_notes = {}) {
  NamedMap<PartMeta> parts;
  parts.set("bars", bars_part(s, extra_notes));
  return merge_meta(parts);
}

const Table& table_of(const BarSeries& s) {
  static const Table empty;
  return s.df ? *s.df : empty;
}

}  // namespace

// ---- run_analysis ---------------------------------------------------------------------

AnalysisAnswer run_analysis(const BarSource& bars, ResultCache& cache, std::string_view atype,
                            const std::string& symbol, std::string_view period, std::string_view adjust,
                            std::optional<std::string_view> params, std::optional<SysTime> now) {
  auto type = schema::value_of<AnalysisType>(atype);
  if (!type) throw bad_request("未知的分析类型", Json{{"type", atype}});
  const Analyzer* analyzer = ANALYZERS().find(*type);
  if (!analyzer) throw not_implemented(phase_of(*type));
  if (period != "1d" && period != "1w") throw unsupported_period(period);
  const Json request = parse_params(params);

  BarSeries series = bars.series(symbol, period, adjust, now);
  const Table& table = table_of(series);
  // The key reads the last bar straight from the table: a hit converts nothing.
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f", symbol, period, series.adjust, atype, canonical(request));
  if (const std::size_t rows = table.rows(); rows > 0) {
    const Column* ts = table.find("ts");
    const Column* close = table.find("close");
    auto last_ts = ts ? ts->integer(rows - 1) : std::nullopt;
    key += last_ts ? std::to_string(*last_ts) : "-";
    key += "\x1f";
    key += close && !close->is_null(rows - 1) ? fmt::format("{}", close->number(rows - 1)) : "-";
  }

  AnalysisAnswer out;
  out.meta = meta_of_series(series);
  if (auto hit = cache.get(key)) {
    out.data = std::move(hit);
    return out;
  }

  const TableBarFrame frame(table);
  const BarFrame& f = frame.frame();

  AnalysisContext ctx;
  ctx.symbol = symbol;
  ctx.name = series.name.empty() ? symbol : series.name;
  ctx.market = series.market.empty() ? "cn" : series.market;
  ctx.period = std::string(period);
  ctx.bars = f;
  ctx.price_precision = series.price_precision;
  ctx.now = now;
  std::optional<BarSeries> daily_series;
  std::optional<TableBarFrame> daily_frame;
  if (period == "1d") {
    ctx.daily = f;
  } else {
    daily_series = bars.series(symbol, "1d", adjust, now);
    daily_frame.emplace(table_of(*daily_series));
    ctx.daily = daily_frame->frame();
  }
  auto record = std::make_shared<const schemas::AnalysisResult>(analyzer->run(ctx, request));
  cache.put(key, record);
  out.data = std::move(record);
  return out;
}

AnalysisAnswer run_analysis(const Runtime& rt, std::string_view atype, const std::string& symbol,
                            std::string_view period, std::string_view adjust, std::optional<std::string_view> params,
                            std::optional<SysTime> now) {
  return run_analysis(*bar_source_of(rt), process_cache(), atype, symbol, period, adjust, params, now);
}

// ---- run_rating ---------------------------------------------------------------------

RatingAnswer run_rating(const BarSource& bars, const std::string& symbol, std::string_view period,
                        std::optional<SysTime> now) {
  if (period != "1d" && period != "1w" && period != "60m") throw unsupported_period(period);
  BarSeries series = bars.series(symbol, period, "qfq", now);
  const TableBarFrame frame(table_of(series));
  auto [rating, note] = compute_rating(frame.frame(), schema::value_of<Period>(period).value_or(Period::d1), symbol);
  RatingAnswer out;
  out.data = std::move(rating);
  std::vector<std::string> extra;
  if (note) extra.push_back(*note);
  out.meta = meta_of_series(series, extra);
  return out;
}

RatingAnswer run_rating(const Runtime& rt, const std::string& symbol, std::string_view period,
                        std::optional<SysTime> now) {
  return run_rating(*bar_source_of(rt), symbol, period, now);
}

}  // namespace qx::analysis
