#include "services/analysis/analyzer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/base/errors.h"
#include "core/base/json.h"
#include "services/analysis/drawings.h"

namespace qx::analysis {

namespace detail {
extern const char* const kAnalysisTextsJson;
}

// ---- Params -----------------------------------------------------------------

Params::Item& Params::slot(std::string_view name) {
  for (auto& it : items_) {
    if (it.name == name) return it;
  }
  items_.push_back(Item{std::string(name), 0, {}, {}});
  return items_.back();
}

const Params::Item& Params::find(std::string_view name) const {
  for (const auto& it : items_) {
    if (it.name == name) return it;
  }
  throw std::out_of_range("undeclared analysis parameter " + std::string(name));
}

double Params::num(std::string_view name) const { return find(name).num; }
const std::vector<long>& Params::ints(std::string_view name) const { return find(name).list; }
void Params::set_num(std::string_view name, double v) { slot(name).num = v; }
void Params::set_ints(std::string_view name, std::vector<long> v) { slot(name).list = std::move(v); }
const std::vector<std::string>& Params::texts(std::string_view name) const { return find(name).texts; }
void Params::set_texts(std::string_view name, std::vector<std::string> v) { slot(name).texts = std::move(v); }

// ---- context ----------------------------------------------------------------

std::span<const double> AnalysisContext::col(std::string_view column) const {
  if (column == "open") return bars.open;
  if (column == "high") return bars.high;
  if (column == "low") return bars.low;
  if (column == "close") return bars.close;
  if (column == "volume") return bars.volume;
  if (column == "amount") return bars.amount;
  if (column == "turnover_pct") return bars.turnover_pct;
  throw std::out_of_range("no bar column " + std::string(column));
}

namespace {

void fill(BarFrame& f, std::vector<double>& nan_fill, std::vector<std::int64_t>& ts_fill) {
  auto need = [&](std::span<const double> s) { return s.size() != f.size; };
  bool any = need(f.open) || need(f.high) || need(f.low) || need(f.close) || need(f.volume) || need(f.amount) ||
             need(f.turnover_pct);
  if (any) {
    nan_fill.assign(f.size, std::numeric_limits<double>::quiet_NaN());
    std::span<const double> nan(nan_fill);
    for (auto* s : {&f.open, &f.high, &f.low, &f.close, &f.volume, &f.amount, &f.turnover_pct}) {
      if (s->size() != f.size) *s = nan;
    }
  }
  if (f.ts.size() != f.size) {
    ts_fill.resize(f.size);
    for (std::size_t i = 0; i < f.size; ++i) ts_fill[i] = static_cast<std::int64_t>(i);
    f.ts = ts_fill;
  }
}

}  // namespace

void AnalysisContext::complete() {
  fill(bars, nan_fill_, ts_fill_);
  if (daily) fill(*daily, nan_fill_daily_, ts_fill_daily_);
}

// ---- Analyzer ---------------------------------------------------------------

Result Analyzer::analyze(const AnalysisContext&) const { throw not_implemented(phase_of(info_.type)); }

std::vector<std::string> Analyzer::invalid_params(const Params&) const { return {}; }

Params Analyzer::merge_params(const Json& request) const {
  // Unknown names first, all of them, sorted: the user fixes them at once.
  std::vector<std::string> unknown;
  if (request.is_object()) {
    for (auto it = request.begin(); it != request.end(); ++it) {
      bool known = std::any_of(info_.params.begin(), info_.params.end(),
                               [&](const ParamSpec& p) { return p.name == it.key(); });
      if (!known) unknown.push_back(it.key());
    }
  }
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) throw bad_request("未知的分析参数", Json{{"params", unknown}});

  Params out;
  std::vector<std::string> invalid;
  auto in_range = [](const ParamSpec& p, double v) {
    return std::isfinite(v) && (p.min_exclusive ? v > p.min : v >= p.min) && (p.max_exclusive ? v < p.max : v <= p.max);
  };
  for (const auto& p : info_.params) {
    const Json* given = nullptr;
    if (request.is_object()) {
      auto it = request.find(std::string(p.name));
      if (it != request.end()) given = &*it;
    }
    if (p.kind == ParamKind::int_list) {
      std::vector<long> values;
      if (!given) {
        for (double d : p.default_list) values.push_back(static_cast<long>(d));
      } else {
        bool ok = given->is_array() && !given->empty() && given->size() <= p.max_items;
        if (ok) {
          for (const auto& v : *given) {
            if (!v.is_number()) { ok = false; break; }
            double d = std::trunc(v.get<double>());
            if (!in_range(p, d)) { ok = false; break; }
            values.push_back(static_cast<long>(d));
          }
        }
        if (!ok) { invalid.emplace_back(p.name); continue; }
      }
      out.set_ints(p.name, std::move(values));
      continue;
    }
    if (p.kind == ParamKind::text_list) {
      std::vector<std::string> values;
      if (!given) {
        for (auto t : p.default_texts) values.emplace_back(t);
      } else {
        bool ok = given->is_array() && given->size() <= p.max_items;
        if (ok) {
          for (const auto& v : *given) {
            if (!v.is_string() || v.get_ref<const std::string&>().size() > 64) { ok = false; break; }
            values.push_back(v.get<std::string>());
          }
        }
        if (!ok) { invalid.emplace_back(p.name); continue; }
      }
      out.set_texts(p.name, std::move(values));
      continue;
    }
    double v = p.default_value;
    if (given && given->is_null() && p.nullable) {
      out.set_num(p.name, std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    if (given) {
      if (!given->is_number()) { invalid.emplace_back(p.name); continue; }
      v = given->get<double>();
      if (p.kind == ParamKind::integer) v = std::trunc(v);
      if (!in_range(p, v)) { invalid.emplace_back(p.name); continue; }
    }
    out.set_num(p.name, v);
  }
  if (invalid.empty()) invalid = invalid_params(out);
  if (!invalid.empty()) {
    std::sort(invalid.begin(), invalid.end());
    throw bad_request("分析参数取值无效", Json{{"params", invalid}});
  }
  return out;
}

schemas::AnalysisResult Analyzer::run(AnalysisContext& ctx, const Json& request) const {
  set_precision(ctx.price_precision);
  ctx.params = merge_params(request);
  ctx.complete();
  const CardTexts& texts = card_texts(info_.type);

  Result r;
  if (ctx.n() < static_cast<std::size_t>(std::max(info_.min_bars, 0))) {
    r.bias = Bias::neutral;
    r.reading = {"数据不足：这项分析至少需要 " + std::to_string(info_.min_bars) + " 根 K 线"};
  } else {
    r = analyze(ctx);
  }

  schemas::AnalysisResult out;
  out.type = info_.type;
  out.symbol = ctx.symbol;
  out.period = schema::value_of<Period>(ctx.period).value_or(Period::d1);
  out.title = std::string(info_.title);
  out.level = info_.level;
  out.bias = r.bias;
  out.card.what = texts.what;
  out.card.reading = std::move(r.reading);
  out.card.interpretation = texts.interpretation;
  out.card.limitations = texts.limitations;
  out.card.history = std::move(r.history);
  out.drawings = std::move(r.drawings);
  out.indicators = std::move(r.indicators);
  out.events = std::move(r.events);
  out.computed_at = ZonedTime::utc(std::chrono::time_point_cast<std::chrono::microseconds>(
      ctx.now.value_or(std::chrono::system_clock::now())));
  return out;
}

// ---- registry ---------------------------------------------------------------

int phase_of(AnalysisType type) {
  for (const auto& e : PHASE_OF) {
    if (e.type == type) return e.phase;
  }
  return 0;
}

AnalyzerRegistry::AnalyzerRegistry(std::vector<std::unique_ptr<Analyzer>> items) : items_(std::move(items)) {}

const Analyzer* AnalyzerRegistry::find(AnalysisType type) const {
  for (const auto& a : items_) {
    if (a->type() == type) return a.get();
  }
  return nullptr;
}

std::vector<std::unique_ptr<Analyzer>> registered_analyzers();  // registry.cpp

const AnalyzerRegistry& ANALYZERS() {
  static const AnalyzerRegistry registry(registered_analyzers());
  return registry;
}

// ---- card texts ----------------------------------------------------------------

namespace {

struct Texts {
  std::array<CardTexts, 12> cards;
  std::vector<std::pair<std::string, std::string>> patterns;
};

const Texts& texts() {
  static const Texts t = [] {
    // Shipped inside the binary: a malformed file is a build defect, so fail
    // loudly instead of serving empty cards.
    nlohmann::json doc = parse_json_unordered_or_throw(detail::kAnalysisTextsJson, "analysis texts");
    Texts out;
    auto lines = [](const nlohmann::json& v, const char* key) {
      std::vector<std::string> r;
      for (const auto& s : v.at(key)) r.push_back(s.get<std::string>());
      return r;
    };
    const auto& names = schema::ValueSet<AnalysisType>::texts;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto& v = doc.at(std::string(names[i]));
      out.cards[i] = CardTexts{v.at("what").get<std::string>(), lines(v, "interpretation"), lines(v, "limitations")};
    }
    for (const auto& [k, v] : doc.at("candle").at("patterns").items()) out.patterns.emplace_back(k, v.get<std::string>());
    return out;
  }();
  return t;
}

}  // namespace

const CardTexts& card_texts(AnalysisType type) { return texts().cards.at(static_cast<std::size_t>(type)); }

std::string_view candle_pattern_meaning(std::string_view kind) {
  for (const auto& [k, v] : texts().patterns) {
    if (k == kind) return v;
  }
  return {};
}

}  // namespace qx::analysis
