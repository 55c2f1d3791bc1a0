/*
 * Gives a code-mode strategy its fields, indicator outputs, candle patterns and divergences over
 * one frame, all as series or per-bar marks. Each request goes through frame_, which points either
 * at columns copied into bars_ or at columns the caller keeps alive. An indicator request resolves
 * its id in the registry, fills in missing parameters and lands in compute(), which calls the
 * library once per id and parameter set. Patterns and divergences have caches of their own, filled
 * on first use. The caches are filled without a lock, so one context belongs to one thread at a
 * time.
 */
#include "services/strategy_code/code_context.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "services/analysis/candles.h"
#include "services/analysis/divergence.h"
#include "services/backtest/block_eval.h"

namespace qx::strategy {
namespace {

using primitives::Series;

std::vector<double> copy_of(std::span<const double> s) { return {s.begin(), s.end()}; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

CodeContext::CodeContext(const BarFrame& f) {
  bars_.open = copy_of(f.open);
  bars_.high = copy_of(f.high);
  bars_.low = copy_of(f.low);
  bars_.close = copy_of(f.close);
  bars_.volume = copy_of(f.volume);
  bars_.amount = copy_of(f.amount);
  bars_.turnover_pct = copy_of(f.turnover_pct);
  bars_.ts.assign(f.ts.begin(), f.ts.end());
  // The frame must view the copies in bars_, not the caller's columns, which may be gone after
  // construction. The bar count is then taken from the source frame.
  frame_ = bars_.frame();
  frame_.size = f.size;
}

std::unique_ptr<CodeContext> CodeContext::borrowing(const BarFrame& frame) {
  std::unique_ptr<CodeContext> c(new CodeContext());
  c->frame_ = frame;
  return c;
}

Series CodeContext::field(std::string_view name) const { return backtest::field_values(frame_, name); }

// The returned reference stays good while later calls add entries, because a std::map does not
// move its nodes on insertion.
const indicators::SeriesMap& CodeContext::compute(const indicators::IndicatorEntry& e, std::vector<double> params) {
  auto key = std::make_pair(std::string(e.id), params);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  return cache_.emplace(std::move(key), e.compute(frame_, params)).first->second;
}

const indicators::SeriesMap& CodeContext::outputs(std::string_view id, std::span<const double> given) {
  const std::string iid = upper(id);
  const auto* e = indicators::REGISTRY.find(iid);
  if (!e) throw std::invalid_argument("未知指标：" + std::string(id));
  std::vector<double> params(given.begin(), given.end());
  if (e->variadic ? params.size() != 1 : params.size() > e->params.size())
    throw std::invalid_argument("指标 " + iid + " 参数个数不对");
  // Missing trailing parameters get their defaults before the cache key is made, so a call that
  // omits a default and one that spells it out share one entry. With three parameters and one
  // given, the last two are filled in.
  if (!e->variadic)
    for (std::size_t i = params.size(); i < e->params.size(); ++i) params.push_back(e->params[i].default_value);
  return compute(*e, std::move(params));
}

const Series& CodeContext::indicator(std::string_view id, std::span<const double> given,
                                     std::optional<std::string_view> out) {
  // This call comes first because it rejects an unknown id or a wrong parameter count, so the
  // second registry look-up below cannot give null.
  const auto& values = outputs(id, given);
  const std::string iid = upper(id);
  const auto* e = indicators::REGISTRY.find(iid);
  std::vector<double> params(given.begin(), given.end());
  auto keys = indicators::output_keys(*e, params);
  std::string want;
  if (e->variadic) {
    // One line per period: the key is the id and the period; `out` may name
    // it or the id.
    if (!out || *out == iid || *out == keys.front()) want = keys.front();
  } else if (!out) {
    // Without a name, only an indicator with a single output is unambiguous; with several, want
    // stays empty and the call throws.
    if (keys.size() == 1) want = keys.front();
  } else if (std::find(keys.begin(), keys.end(), *out) != keys.end()) {
    want = std::string(*out);
  }
  const Series* s = want.empty() ? nullptr : values.find(want);
  if (!s) throw std::invalid_argument("指标 " + iid + " 没有输出 " + (out ? std::string(*out) : std::string("None")));
  return *s;
}

// An unknown key or a frame without closes gives all zeros instead of an exception. The first
// valid request scans for every pattern at once; later keys only filter that result.
std::vector<std::uint8_t> CodeContext::pattern(std::string_view key) {
  const std::size_t n = frame_.size;
  std::vector<std::uint8_t> marks(n, 0);
  if (!analysis::find_candle_pattern(key) || frame_.close.empty()) return marks;
  if (!patterns_) {
    // The patterns ending on every bar, as the block strategies find them.
    patterns_.emplace(n);
    for (const auto& hit : analysis::scan(frame_, 1)) (*patterns_)[hit.i].push_back(hit.kind);
  }
  for (std::size_t i = 0; i < n; ++i)
    for (auto k : (*patterns_)[i])
      if (k == key) marks[i] = 1;
  return marks;
}

std::vector<std::uint8_t> CodeContext::divergence(std::string_view kind) {
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>> kinds = {
      {"macd_top", {"MACD", "top"}},
      {"macd_bottom", {"MACD", "bottom"}},
      {"rsi_top", {"RSI", "top"}},
      {"rsi_bottom", {"RSI", "bottom"}}};
  auto k = kinds.find(kind);
  if (k == kinds.end()) throw std::invalid_argument("未知的背离类型：" + std::string(kind));
  if (auto it = divergences_.find(kind); it != divergences_.end()) return it->second;
  const std::size_t n = frame_.size;
  std::vector<std::uint8_t> marks(n, 0);
  // The mark goes on the bar that confirms the divergence, so a strategy reading bar by bar does
  // not see it before then.
  for (const auto& d : analysis::find_divergences(frame_, k->second.first))
    if (d.kind == k->second.second && d.confirmed_i < n) marks[d.confirmed_i] = 1;
  divergences_.emplace(std::string(kind), marks);
  return marks;
}

}  // namespace qx::strategy
