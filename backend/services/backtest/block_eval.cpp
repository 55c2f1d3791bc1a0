#include "services/backtest/block_eval.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <variant>

#include "core/base/errors.h"
#include "services/analysis/candles.h"
#include "services/analysis/divergence.h"
#include "services/analysis/indicators.h"
#include "services/backtest/node_access.h"
#include "services/analysis/primitives.h"
#include "services/backtest/block_text.h"

namespace qx::backtest {

namespace P = qx::primitives;

namespace {
using namespace nodes;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Series nan_series(std::size_t n) { return Series(n, kNaN); }

Series column(std::span<const double> col, std::size_t n) {
  if (col.size() != n) return nan_series(n);
  return Series(col.begin(), col.end());
}

// (a op b) element by element; NaN stays NaN.
template <class Op>
Series zip(std::span<const double> a, std::span<const double> b, Op op) {
  Series out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
  return out;
}

Series scale(Series x, double add, double mul) {
  for (auto& v : x) v = (v + add) * mul;
  return x;
}
}  // namespace

Series field_values(const BarFrame& f, std::string_view key) {
  const std::size_t n = f.size;
  if (key == "open") return column(f.open, n);
  if (key == "high") return column(f.high, n);
  if (key == "low") return column(f.low, n);
  if (key == "close") return column(f.close, n);
  if (key == "volume") return column(f.volume, n);
  if (key == "amount") return column(f.amount, n);
  if (key == "turnover_pct") return column(f.turnover_pct, n);
  Series open = column(f.open, n), high = column(f.high, n), low = column(f.low, n), close = column(f.close, n);
  if (key == "close_pos") {
    return scale(P::safe_div(zip(close, low, std::minus<>()), zip(high, low, std::minus<>())), 0, 100);
  }
  Series prev = P::REF(close, 1);
  auto over_prev = [&](const Series& numer) { return scale(P::safe_div(numer, prev), 0, 100); };
  if (key == "change_pct") return scale(P::safe_div(close, prev), -1, 100);
  if (key == "gap_pct") return scale(P::safe_div(open, prev), -1, 100);
  if (key == "amplitude_pct") return over_prev(zip(high, low, std::minus<>()));
  if (key == "body_pct") return over_prev(zip(close, open, std::minus<>()));
  // The larger and smaller of open and close are missing where either is.
  auto upper_body = [](double o, double c) { return std::isnan(o) || std::isnan(c) ? kNaN : std::max(o, c); };
  auto lower_body = [](double o, double c) { return std::isnan(o) || std::isnan(c) ? kNaN : std::min(o, c); };
  if (key == "upper_shadow_pct") return over_prev(zip(high, zip(open, close, upper_body), std::minus<>()));
  if (key == "lower_shadow_pct") return over_prev(zip(zip(open, close, lower_body), low, std::minus<>()));
  return nan_series(n);
}

// ---------------------------------------------------------------------------
// The compiled tree

enum class Kind {
  Const, Field, Ind, Fn, Arith,                                              // expressions
  All, Any, Not, Cross, Pattern, Divergence, Within, Consecutive, Compare,  // conditions
};

struct CompiledNode {
  Kind kind = Kind::Const;
  double value = 0;   // a constant
  std::string key;    // field, indicator id, function, operator, pattern, divergence indicator
  std::string out;    // indicator output key; divergence direction
  std::vector<double> params;  // indicator parameters with defaults filled in
  const indicators::IndicatorEntry* entry = nullptr;
  long window = 0;
  bool down = false;  // cross direction
  std::vector<CompiledNode> kids;
};

namespace {

// ---- compiling (the document was validated) --------------------------------

class Compiler {
 public:
  explicit Compiler(const ParamMap& params) : params_(params) {}

  double number(const Json& v) const {
    if (is_param_ref(v)) {
      const double* p = find_param(params_, v["param"].get<std::string>());
      return p ? *p : kNaN;
    }
    return v.get<double>();
  }
  long window(const Json& v) const { return static_cast<long>(number(v)); }

  CompiledNode expr(const Json& node) const {
    CompiledNode c;
    if (node.is_number() || is_param_ref(node)) {
      c.kind = Kind::Const;
      c.value = number(node);
    } else if (const Json* field = member(node, "field")) {
      c.kind = Kind::Field;
      c.key = field->get<std::string>();
    } else if (const Json* ind = member(node, "ind")) {
      indicator(node, *ind, c);
    } else if (const Json* fn = member(node, "fn")) {
      c.kind = Kind::Fn;
      c.key = fn->get<std::string>();
      const FuncDef* def = find_func(c.key);
      const Json& args = node["args"];
      switch (def->kind) {
        case 'c':
          c.kids.push_back(cond(args[0]));
          break;
        case 'n':
          c.kids.push_back(cond(args[0]));
          c.window = window(args[1]);
          break;
        case 'x':
          c.kids.push_back(expr(args[0]));
          break;
        case 'y':
          c.kids.push_back(expr(args[0]));
          c.kids.push_back(expr(args[1]));
          break;
        default:
          c.kids.push_back(expr(args[0]));
          c.window = window(args[1]);
      }
    } else {
      c.kind = Kind::Arith;
      c.key = node["op"].get<std::string>();
      c.kids.push_back(expr(node["args"][0]));
      c.kids.push_back(expr(node["args"][1]));
    }
    return c;
  }

  CompiledNode cond(const Json& node) const {
    CompiledNode c;
    const Json* group = member(node, "all");
    c.kind = Kind::All;
    if (!group && (group = member(node, "any"))) c.kind = Kind::Any;
    if (group) {
      for (const auto& item : *group) c.kids.push_back(cond(item));
    } else if (const Json* operand = member(node, "not")) {
      c.kind = Kind::Not;
      c.kids.push_back(cond(*operand));
    } else if (const Json* dir = member(node, "cross")) {
      c.kind = Kind::Cross;
      c.down = *dir == "down";
      c.kids.push_back(expr(node["a"]));
      c.kids.push_back(expr(node["b"]));
    } else if (const Json* key = member(node, "pattern")) {
      c.kind = Kind::Pattern;
      c.key = key->get<std::string>();
    } else if (const Json* kind = member(node, "divergence")) {
      const DivergenceDef* def = find_divergence(kind->get<std::string>());
      c.kind = Kind::Divergence;
      c.key = def->indicator;
      c.out = def->direction;
      const Json* w = member(node, "within");
      c.window = w ? window(*w) : 1;
    } else if (const Json* w = member(node, "within")) {
      c.kind = Kind::Within;
      c.window = window(*w);
      c.kids.push_back(cond(node["cond"]));
    } else if (const Json* w2 = member(node, "consecutive")) {
      c.kind = Kind::Consecutive;
      c.window = window(*w2);
      c.kids.push_back(cond(node["cond"]));
    } else {
      c.kind = Kind::Compare;
      c.key = node["op"].get<std::string>();
      c.kids.push_back(expr(node["left"]));
      c.kids.push_back(expr(node["right"]));
    }
    return c;
  }

 private:
  void indicator(const Json& node, const Json& ind, CompiledNode& c) const {
    std::string id = ind.get<std::string>();
    for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.kind = Kind::Ind;
    c.entry = indicators::REGISTRY.find(id);
    c.key = std::string(c.entry->id);
    if (const Json* given = member(node, "params"); given && given->is_array()) {
      for (const auto& p : *given) c.params.push_back(number(p));
    }
    if (c.entry->variadic) {
      c.out = indicators::output_keys(*c.entry, c.params).front();
      return;
    }
    for (std::size_t i = c.params.size(); i < c.entry->params.size(); ++i)
      c.params.push_back(c.entry->params[i].default_value);
    const Json* out = member(node, "out");
    c.out = out && out->is_string() ? out->get<std::string>() : std::string(c.entry->outputs.front().key);
  }

  const ParamMap& params_;
};

// ---- evaluating ------------------------------------------------------------

// A constant or a shared series.
using Value = std::variant<double, std::shared_ptr<const Series>>;

// One evaluation over one frame: the frame with every column present (absent
// ones all NaN) and the caches of one call.
class Context {
 public:
  explicit Context(const BarFrame& given) : n_(given.size) {
    frame_.size = n_;
    frame_.ts = given.ts;
    auto col = [&](std::span<const double> c, std::span<const double>& dst) {
      if (c.size() == n_) {
        dst = c;
      } else {
        owned_.push_back(nan_series(n_));
        dst = owned_.back();
      }
    };
    owned_.reserve(7);
    col(given.open, frame_.open);
    col(given.high, frame_.high);
    col(given.low, frame_.low);
    col(given.close, frame_.close);
    col(given.volume, frame_.volume);
    col(given.amount, frame_.amount);
    col(given.turnover_pct, frame_.turnover_pct);
  }

  std::size_t size() const { return n_; }

  std::shared_ptr<const Series> field(const std::string& key) {
    auto& slot = fields_[key];
    if (!slot) slot = std::make_shared<const Series>(field_values(frame_, key));
    return slot;
  }

  std::shared_ptr<const Series> indicator(const CompiledNode& node) {
    std::string cache_key = node.key;
    for (double p : node.params) {
      std::uint64_t bits;
      std::memcpy(&bits, &p, sizeof bits);
      cache_key += '|' + std::to_string(bits);
    }
    auto& outputs = indicators_[cache_key];
    if (outputs.empty()) {
      indicators::SeriesMap computed = node.entry->compute(frame_, node.params);
      for (auto& [k, series] : computed.items()) outputs.emplace(k, std::make_shared<const Series>(std::move(series)));
    }
    auto it = outputs.find(node.out);
    if (it == outputs.end()) return std::make_shared<const Series>(nan_series(n_));
    return it->second;
  }

  // 1 on the bars where the pattern ends.
  Series pattern(const std::string& key) {
    if (!patterns_) {
      patterns_.emplace(n_, 0);
      for (const auto& hit : analysis::scan(frame_, 1)) {
        for (std::size_t k = 0; k < analysis::PATTERNS.size(); ++k) {
          if (analysis::PATTERNS[k].kind == hit.kind) (*patterns_)[hit.i] |= 1u << k;
        }
      }
    }
    std::uint32_t bit = 0;
    for (std::size_t k = 0; k < analysis::PATTERNS.size(); ++k) {
      if (analysis::PATTERNS[k].kind == key) bit = 1u << k;
    }
    Series out(n_);
    for (std::size_t i = 0; i < n_; ++i) out[i] = ((*patterns_)[i] & bit) ? 1.0 : 0.0;
    return out;
  }

  // 1 on the bars where a divergence of the indicator and direction was confirmed.
  const Series& divergence_marks(const std::string& indicator, const std::string& direction) {
    auto& slot = divergences_[indicator + "|" + direction];
    if (!slot) {
      Series top(n_, 0.0), bottom(n_, 0.0);
      for (const auto& d : analysis::find_divergences(frame_, indicator)) {
        if (d.confirmed_i >= n_) continue;
        (d.kind == "top" ? top : bottom)[d.confirmed_i] = 1.0;
      }
      divergences_[indicator + "|top"] = std::make_shared<const Series>(std::move(top));
      divergences_[indicator + "|bottom"] = std::make_shared<const Series>(std::move(bottom));
    }
    return *divergences_[indicator + "|" + direction];
  }

 private:
  std::size_t n_;
  BarFrame frame_;
  std::vector<Series> owned_;
  std::map<std::string, std::shared_ptr<const Series>> fields_;
  std::map<std::string, std::map<std::string, std::shared_ptr<const Series>, std::less<>>> indicators_;
  std::optional<std::vector<std::uint32_t>> patterns_;
  std::map<std::string, std::shared_ptr<const Series>> divergences_;
};

Series as_series(const Value& v, std::size_t n) {
  if (const double* c = std::get_if<double>(&v)) return Series(n, *c);
  return *std::get<std::shared_ptr<const Series>>(v);
}

// The value's bars without a copy: a shared series is read where it lies (the
// Value keeps it alive); a constant is laid out in `hold`. Copying cached
// indicators for every read cost a sixth of a whole-market run.
std::span<const double> view(const Value& v, std::size_t n, Series& hold) {
  if (const double* c = std::get_if<double>(&v)) {
    hold.assign(n, *c);
    return hold;
  }
  return *std::get<std::shared_ptr<const Series>>(v);
}

Value own(Series s) { return std::make_shared<const Series>(std::move(s)); }

Series eval_cond(const CompiledNode& node, Context& ctx);

// f over the pairs of a and b, a constant standing for every bar; at least
// one of the two is a series. One loop per shape keeps each loop branch-free.
template <class F>
Series each_pair(const Value& a, const Value& b, std::size_t n, F f) {
  const double* ca = std::get_if<double>(&a);
  const double* cb = std::get_if<double>(&b);
  Series out(n);
  if (ca) {
    const Series& y = *std::get<1>(b);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(*ca, y[i]);
  } else if (cb) {
    const Series& x = *std::get<1>(a);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(x[i], *cb);
  } else {
    const Series& x = *std::get<1>(a);
    const Series& y = *std::get<1>(b);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(x[i], y[i]);
  }
  return out;
}

// f applied element by element (both constants: a constant).
template <class Op>
Value elementwise(const Value& a, const Value& b, std::size_t n, Op op) {
  const double* ca = std::get_if<double>(&a);
  const double* cb = std::get_if<double>(&b);
  if (ca && cb) return op(*ca, *cb);
  return own(each_pair(a, b, n, op));
}

double div_or_nan(double a, double b) { return (b == 0 || std::isnan(b) || std::isnan(a)) ? kNaN : a / b; }

Value eval_expr(const CompiledNode& node, Context& ctx) {
  const std::size_t n = ctx.size();
  switch (node.kind) {
    case Kind::Const:
      return node.value;
    case Kind::Field:
      return ctx.field(node.key);
    case Kind::Ind:
      return ctx.indicator(node);
    case Kind::Arith: {
      Value a = eval_expr(node.kids[0], ctx), b = eval_expr(node.kids[1], ctx);
      switch (node.key[0]) {
        case '+':
          return elementwise(a, b, n, std::plus<>());
        case '-':
          return elementwise(a, b, n, std::minus<>());
        case '*':
          return elementwise(a, b, n, std::multiplies<>());
        default: {
          if (std::holds_alternative<double>(a) && std::holds_alternative<double>(b))
            return div_or_nan(std::get<double>(a), std::get<double>(b));
          if (const double* cb = std::get_if<double>(&b)) return own(P::safe_div(*std::get<1>(a), *cb));
          if (const double* ca = std::get_if<double>(&a)) return own(P::safe_div(*ca, *std::get<1>(b)));
          return own(P::safe_div(*std::get<1>(a), *std::get<1>(b)));
        }
      }
    }
    default:
      break;
  }
  // Functions.
  const std::string& fn = node.key;
  const long w = node.window;
  if (fn == "BARSLAST") return own(P::BARSLAST(eval_cond(node.kids[0], ctx)));
  if (fn == "COUNT") return own(P::COUNT(eval_cond(node.kids[0], ctx), w));
  Value a = eval_expr(node.kids[0], ctx);
  if (fn == "ABS") {
    if (const double* c = std::get_if<double>(&a)) return std::fabs(*c);
    return own(P::ABS(*std::get<1>(a)));
  }
  if (fn == "MAX" || fn == "MIN") {
    Value b = eval_expr(node.kids[1], ctx);
    bool is_max = fn == "MAX";
    const double* ca = std::get_if<double>(&a);
    const double* cb = std::get_if<double>(&b);
    if (ca && cb) return is_max ? std::max(*ca, *cb) : std::min(*ca, *cb);
    if (cb) return own(is_max ? P::MAX(*std::get<1>(a), *cb) : P::MIN(*std::get<1>(a), *cb));
    if (ca) return own(is_max ? P::MAX(*ca, *std::get<1>(b)) : P::MIN(*ca, *std::get<1>(b)));
    return own(is_max ? P::MAX(*std::get<1>(a), *std::get<1>(b)) : P::MIN(*std::get<1>(a), *std::get<1>(b)));
  }
  Series hold;
  const std::span<const double> x = view(a, n, hold);
  if (fn == "REF") return own(P::REF(x, w));
  if (fn == "MA") return own(P::MA(x, w));
  if (fn == "EMA") return own(P::EMA(x, w));
  if (fn == "SUM") return own(P::SUM(x, w));
  if (fn == "STD") return own(P::STD(x, w));
  if (fn == "HHV") return own(P::HHV(x, w));
  if (fn == "LLV") return own(P::LLV(x, w));
  if (fn == "WMA") return own(P::WMA(x, w));
  if (fn == "AVEDEV") return own(P::AVEDEV(x, w));
  if (fn == "SLOPE") return own(P::SLOPE(x, w));
  // ROC: (x / REF(x, n) - 1) x 100.
  return own(scale(P::safe_div(x, P::REF(x, w)), -1, 100));
}

template <class Test>
Series test_each(const Series& x, Test test) {
  Series out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = test(x[i]) ? 1.0 : 0.0;
  return out;
}

// 1 where (a op b) holds, 0 where it fails or either side is missing.
template <class Op>
Series compare_each(const Value& a, const Value& b, std::size_t n, Op op) {
  auto holds = [op](double x, double y) { return std::isnan(x) || std::isnan(y) ? 0.0 : op(x, y) ? 1.0 : 0.0; };
  const double* ca = std::get_if<double>(&a);
  const double* cb = std::get_if<double>(&b);
  if (ca && cb) return Series(n, holds(*ca, *cb));
  return each_pair(a, b, n, holds);
}

// The operator is chosen once per call, not once per bar.
Series compare(const std::string& op, const Value& a, const Value& b, std::size_t n) {
  if (op == ">") return compare_each(a, b, n, std::greater<>());
  if (op == ">=") return compare_each(a, b, n, std::greater_equal<>());
  if (op == "<") return compare_each(a, b, n, std::less<>());
  if (op == "<=") return compare_each(a, b, n, std::less_equal<>());
  if (op == "==") return compare_each(a, b, n, std::equal_to<>());
  return compare_each(a, b, n, std::not_equal_to<>());
}

Series eval_cond(const CompiledNode& node, Context& ctx) {
  const std::size_t n = ctx.size();
  switch (node.kind) {
    case Kind::All:
    case Kind::Any: {
      Series acc = eval_cond(node.kids[0], ctx);
      for (std::size_t k = 1; k < node.kids.size(); ++k) {
        Series item = eval_cond(node.kids[k], ctx);
        for (std::size_t i = 0; i < n; ++i) {
          acc[i] = node.kind == Kind::All ? (acc[i] != 0 && item[i] != 0) : (acc[i] != 0 || item[i] != 0);
        }
      }
      return acc;
    }
    case Kind::Not:
      return test_each(eval_cond(node.kids[0], ctx), [](double v) { return v == 0; });
    case Kind::Cross: {
      const Value va = eval_expr(node.kids[0], ctx), vb = eval_expr(node.kids[1], ctx);
      Series hold_a, hold_b;
      const std::span<const double> a = view(va, n, hold_a), b = view(vb, n, hold_b);
      return node.down ? P::CROSS(b, a) : P::CROSS(a, b);
    }
    case Kind::Pattern:
      return ctx.pattern(node.key);
    case Kind::Divergence:
      return test_each(P::COUNT(ctx.divergence_marks(node.key, node.out), node.window),
                       [](double c) { return c >= 1; });
    case Kind::Within:
      return test_each(P::COUNT(eval_cond(node.kids[0], ctx), node.window), [](double c) { return c >= 1; });
    case Kind::Consecutive: {
      double w = static_cast<double>(node.window);
      return test_each(P::COUNT(eval_cond(node.kids[0], ctx), node.window), [w](double c) { return c == w; });
    }
    default:
      return compare(node.key, eval_expr(node.kids[0], ctx), eval_expr(node.kids[1], ctx), n);
  }
}

Flags to_flags(const Series& s) {
  Flags out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = (s[i] != 0 && !std::isnan(s[i])) ? 1 : 0;
  return out;
}

std::vector<std::string> reasons(const Json& copy, std::string_view key) {
  std::vector<std::string> out;
  const Json* cond = member(copy, key);
  for (const auto& c : top_conds(cond)) out.push_back(describe(c));
  return out;
}

}  // namespace

struct BlocksStrategy::Impl {
  Json defn;
  ParamMap params;
  CompiledNode entry;
  std::optional<CompiledNode> exit;
  std::optional<CompiledNode> rank;
  std::string rank_order = "desc";
  RiskValues risk;
  Filters filters;
  std::vector<std::string> entry_reason, exit_reason;
};

SignalOut BlocksStrategy::operator()(const BarFrame& bars) const {
  Context ctx(bars);
  SignalOut out;
  out.entry = to_flags(eval_cond(impl_->entry, ctx));
  out.exit = impl_->exit ? to_flags(eval_cond(*impl_->exit, ctx)) : Flags(bars.size, 0);
  if (impl_->rank) {
    Series rank = as_series(eval_expr(*impl_->rank, ctx), bars.size);
    if (impl_->rank_order == "asc") {
      for (auto& v : rank) v = -v;
    }
    out.rank = std::move(rank);
  }
  out.entry_reason = impl_->entry_reason;
  out.exit_reason = impl_->exit_reason;
  return out;
}

const Json& BlocksStrategy::defn() const { return impl_->defn; }
const ParamMap& BlocksStrategy::params() const { return impl_->params; }
const RiskValues& BlocksStrategy::risk() const { return impl_->risk; }
const Filters& BlocksStrategy::filters() const { return impl_->filters; }
const std::string& BlocksStrategy::rank_order() const { return impl_->rank_order; }
bool BlocksStrategy::has_rank() const { return impl_->rank.has_value(); }
const std::vector<std::string>& BlocksStrategy::entry_reason() const { return impl_->entry_reason; }
const std::vector<std::string>& BlocksStrategy::exit_reason() const { return impl_->exit_reason; }

Json issues_json(const std::vector<Issue>& issues) {
  Json list = Json::array();
  for (const auto& i : issues) list.push_back(Json{{"path", i.path}, {"line", nullptr}, {"message", i.message}});
  return list;
}

BlocksStrategy compile_blocks(const Json& doc, const ParamMap* override) {
  Validation v = validate_strategy(doc, std::nullopt, std::nullopt, override);
  if (!v.ok()) throw QxError("DSL_INVALID", 400, v.errors.front().message, Json{{"errors", issues_json(v.errors)}});
  auto impl = std::make_shared<BlocksStrategy::Impl>();
  impl->defn = doc;
  impl->params = merged_params(doc, override);
  Compiler compiler(impl->params);
  impl->entry = compiler.cond(doc["entry"]);
  if (const Json* exit = member(doc, "exit"); exit && !exit->is_null()) impl->exit = compiler.cond(*exit);
  if (const Json* rank = member(doc, "rank"); rank && !rank->is_null()) {
    impl->rank = compiler.expr((*rank)["expr"]);
    const Json* order = member(*rank, "order");
    if (order && order->is_string()) impl->rank_order = order->get<std::string>();
  }
  impl->risk = risk_values(doc, impl->params);
  impl->filters = filters_of(doc);
  Json copy = substitute_params(doc, impl->params);
  impl->entry_reason = reasons(copy, "entry");
  if (impl->exit) impl->exit_reason = reasons(copy, "exit");
  return BlocksStrategy(std::move(impl));
}

Flags CompiledCondition::operator()(const BarFrame& bars) const {
  Context ctx(bars);
  return to_flags(eval_cond(*root_, ctx));
}

CompiledCondition compile_condition(const Json& cond, const Json* params) {
  auto errors = validate_condition(cond, params, "condition");
  if (!errors.empty()) throw bad_request("条件不合法", Json{{"errors", issues_json(errors)}});
  ParamMap values;
  if (params && params->is_object()) {
    for (const auto& [k, v] : params->items()) {
      if (v.is_number()) values.emplace_back(k, v.get<double>());
    }
  }
  return CompiledCondition(std::make_shared<const CompiledNode>(Compiler(values).cond(cond)));
}

}  // namespace qx::backtest
