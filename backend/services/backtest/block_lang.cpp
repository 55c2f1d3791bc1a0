/*
 * Checks strategy documents written as JSON blocks and collects every problem as a path and
 * message instead of stopping at the first one. validate_strategy handles the top-level keys,
 * parameters, risk, rank and filters itself and hands each condition or expression tree to a
 * single Checker, which walks it recursively against the tables of fields, functions, candle
 * patterns, divergences and the indicator registry. Override values must be merged into the
 * parameters before that walk, since references are resolved during it. Warnings are looked for
 * only once the document has no errors. The remaining helpers read filters, print JSON values in
 * Python style for messages and compare subtrees strictly.
 */
#include "services/backtest/block_lang.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "services/analysis/candles.h"
#include "services/analysis/indicators.h"
#include "services/backtest/node_access.h"
#include "services/backtest/block_text.h"

namespace qx::backtest {

const std::array<std::string_view, 7> TOP_KEYS = {"version", "params", "entry", "exit", "risk", "rank", "filters"};
// max_hold_days is a count of days with its own range; validate_strategy treats the others as
// percentages, so a new key added here gets the percentage check by default.
const std::array<std::string_view, 4> RISK_KEYS = {"stop_loss_pct", "take_profit_pct", "trailing_stop_pct",
                                                   "max_hold_days"};

const std::array<FieldDef, 14> FIELDS = {{
    {"open", "开盘价"},
    {"high", "最高价"},
    {"low", "最低价"},
    {"close", "收盘价"},
    {"volume", "成交量"},
    {"amount", "成交额"},
    {"turnover_pct", "换手率"},
    {"change_pct", "涨跌幅 %"},
    {"amplitude_pct", "振幅 %"},
    {"gap_pct", "跳空幅度 %"},
    {"body_pct", "实体涨跌 %"},
    {"upper_shadow_pct", "上影线 %"},
    {"lower_shadow_pct", "下影线 %"},
    {"close_pos", "收盘位置（0–100）"},
}};

// The letter tells Checker::function how to check the arguments: w is an expression then a window
// length, n a condition then a window length, c one condition, x one expression and y two
// expressions. A new function needs a letter whose argument count agrees with the number beside
// it.
const std::array<FuncDef, 16> FUNCS = {{
    {"REF", 2, 'w'},
    {"MA", 2, 'w'},
    {"EMA", 2, 'w'},
    {"SUM", 2, 'w'},
    {"STD", 2, 'w'},
    {"HHV", 2, 'w'},
    {"LLV", 2, 'w'},
    {"ROC", 2, 'w'},
    {"ABS", 1, 'x'},
    {"MAX", 2, 'y'},
    {"MIN", 2, 'y'},
    {"BARSLAST", 1, 'c'},
    {"WMA", 2, 'w'},
    {"AVEDEV", 2, 'w'},
    {"COUNT", 2, 'n'},
    {"SLOPE", 2, 'w'},
}};

const std::array<DivergenceDef, 4> DIVERGENCES = {{
    {"macd_top", "MACD", "top", "MACD 顶背离"},
    {"macd_bottom", "MACD", "bottom", "MACD 底背离"},
    {"rsi_top", "RSI", "top", "RSI 顶背离"},
    {"rsi_bottom", "RSI", "bottom", "RSI 底背离"},
}};

// Returns a pointer into the map itself, so don't keep it across a set_param call that may append.
// Null means the name is not defined, which differs from a stored 0.
const double* find_param(const ParamMap& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Overwrites in place when the name exists, so names stay unique and keep their position; new
// names go to the end.
void set_param(ParamMap& params, std::string_view name, double value) {
  for (auto& [k, v] : params) {
    if (k == name) {
      v = value;
      return;
    }
  }
  params.emplace_back(std::string(name), value);
}

const FieldDef* find_field(std::string_view key) {
  for (const auto& f : FIELDS) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

const FuncDef* find_func(std::string_view name) {
  for (const auto& f : FUNCS) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::string_view> pattern_name(std::string_view key) {
  if (const auto* p = analysis::find_candle_pattern(key)) return p->name;
  return std::nullopt;
}

const DivergenceDef* find_divergence(std::string_view key) {
  for (const auto& d : DIVERGENCES) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

namespace {
using namespace nodes;

// null, false, 0, "", [] and {}: "none" for params and risk.
bool is_falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // Compared as a number, so 0, 0.0 and -0.0 all count as none.
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Parameters as the checker sees them: name to value as given (a value that
// is not a number makes references to it fail).
using ParamView = std::vector<std::pair<std::string, Json>>;

// Null means the name is undefined. A defined name with a value of the wrong type is still
// returned, so that number() can report the two cases differently.
const Json* find_view(const ParamView& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The location of a node, kept as a chain of stack frames and written out
// only when an issue is reported: most nodes have none.
class Path {
 public:
  // The key is held as a view and the parent as a pointer, so both must outlive this object. Paths
  // therefore live on the stack for the duration of the nested call, and copying is disabled.
  explicit Path(std::string_view root) : key_(root) {}
  Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key) {}
  Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index), is_index_(true) {}
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  // Builds the text from the root down. Keys are joined with a dot and indexes are attached
  // directly, so root entry, key all, index 2 and key left give "entry.all[2].left".
  std::string str() const {
    std::string out = parent_ ? parent_->str() : std::string();
    if (is_index_) return out + "[" + std::to_string(index_) + "]";
    if (parent_) out += '.';
    return out.append(key_);
  }

 private:
  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

// Which keys that decide a node's kind an object holds, found in one pass
// over its members (a node holds a handful; looking each key up in turn
// costs more than the whole check).
enum KeyBit : unsigned {
  // One bit per key lets a single mask test several at once, as cond does for all or any.
  kAll = 1u << 0, kAny = 1u << 1, kNot = 1u << 2, kCross = 1u << 3, kPattern = 1u << 4, kDivergence = 1u << 5,
  kWithin = 1u << 6, kConsecutive = 1u << 7, kOp = 1u << 8, kLeft = 1u << 9, kField = 1u << 10, kInd = 1u << 11,
  kFn = 1u << 12, kArgs = 1u << 13,
};

// Expects an object, since it reads member keys. Keys outside the table are ignored.
unsigned key_bits(const Json& obj) {
  static constexpr std::pair<std::string_view, unsigned> kKeys[] = {
      {"all", kAll},       {"any", kAny},         {"not", kNot},     {"cross", kCross},
      {"pattern", kPattern}, {"divergence", kDivergence}, {"within", kWithin}, {"consecutive", kConsecutive},
      {"op", kOp},         {"left", kLeft},       {"field", kField}, {"ind", kInd},
      {"fn", kFn},         {"args", kArgs}};
  unsigned bits = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    for (const auto& [name, bit] : kKeys) {
      if (k == name) {
        bits |= bit;
        break;
      }
    }
  }
  return bits;
}

// Keeps a reference to the parameters, so they must outlive the checker. One instance is used for
// the entry, exit and rank trees of a strategy, so the errors and the condition count add up
// across them.
class Checker {
 public:
  explicit Checker(const ParamView& params) : params_(params) {}

  std::vector<Issue>& errors() { return errors_; }

  // The node's kind is settled by the first matching key in the order tested below, so changing
  // the order of the tests changes how a node holding several of these keys is read.
  void cond(const Json& node, int level, const Path& path) {
    // Roots start at level 1 and each nested condition or expression adds one, so this also bounds
    // the recursion. The node that is too deep gets the issue and nothing below it is visited.
    if (level > MAX_DEPTH) return add(path, "嵌套不能超过 8 层");
    if (!node.is_object()) return add(path, "条件格式错误");
    const unsigned keys = key_bits(node);
    if (keys & (kAll | kAny)) {
      // When both keys are present, all wins; add_warnings picks the group in the same order.
      std::string_view gkey = keys & kAll ? "all" : "any";
      const Json& group = *member(node, gkey);
      Path gpath(path, gkey);
      if (!group.is_array() || group.empty()) return add(gpath, "分组至少要有一个条件");
      for (std::size_t i = 0; i < group.size(); ++i) cond(group[i], level + 1, Path(gpath, i));
      return;
    }
    if (keys & kNot) return cond(*member(node, "not"), level + 1, Path(path, "not"));

    // Groups and not do not count, but a within or consecutive node counts as well as the
    // condition inside it, so a within around one comparison uses two. Testing for equality with
    // the limit plus one reports the excess once, at the 51st condition, while later ones are
    // still checked.
    if (++leaves_ == MAX_CONDS + 1) add(path, "条件总数不能超过 50");

    if (keys & kCross) {
      const Json* dir = member(node, "cross");
      if (!(dir->is_string() && (*dir == "up" || *dir == "down"))) add(Path(path, "cross"), "交叉方向只能是 up / down");
      operand_expr(node, "a", level + 1, path);
      operand_expr(node, "b", level + 1, path);
      return;
    }
    if (keys & kPattern) {
      const Json* key = member(node, "pattern");
      if (!(key->is_string() && pattern_name(key->get_ref<const std::string&>())))
        add(Path(path, "pattern"), "未知的 K 线形态：" + py_str(*key));
      return;
    }
    // Must come before the within test below: here within is just an optional window length, and
    // such a node has no inner cond.
    if (keys & kDivergence) {
      const Json* kind = member(node, "divergence");
      if (!(kind->is_string() && find_divergence(kind->get_ref<const std::string&>())))
        add(Path(path, "divergence"), "未知的背离类型：" + py_str(*kind));
      if (keys & kWithin) window(*member(node, "within"), Path(path, "within"));
      return;
    }
    for (std::string_view key : {"within", "consecutive"}) {
      // The mask skips both lookups for the common node that has neither key. A missing cond is
      // passed on as null, so the format error is reported at the path ending in .cond.
      if (const Json* w = (keys & (kWithin | kConsecutive)) ? member(node, key) : nullptr) {
        window(*w, Path(path, key));
        const Json* inner = member(node, "cond");
        return cond(inner ? *inner : null_value(), level + 1, Path(path, "cond"));
      }
    }
    // op alone is not enough to tell the kind: with left it is a comparison, while with args it is
    // arithmetic, which only expr accepts.
    if ((keys & kOp) && (keys & kLeft)) {
      const Json& op = *member(node, "op");
      static constexpr std::array<std::string_view, 6> kOps = {">", ">=", "<", "<=", "==", "!="};
      if (!(op.is_string() &&
            std::find(kOps.begin(), kOps.end(), op.get_ref<const std::string&>()) != kOps.end()))
        add(Path(path, "op"), "未知的比较符：" + py_str(op));
      operand_expr(node, "left", level + 1, path);
      operand_expr(node, "right", level + 1, path);
      return;
    }
    add(path, "条件格式错误");
  }

  void expr(const Json& node, int level, const Path& path) {
    if (level > MAX_DEPTH) return add(path, "嵌套不能超过 8 层");
    if (is_num(node)) return;
    if (!node.is_object()) return add(path, "表达式格式错误");
    if (is_param_ref(node)) {
      // Called only for its checks; the resolved number is dropped because a plain operand has no
      // range to satisfy.
      number(node, path);
      return;
    }
    const unsigned keys = key_bits(node);
    if (keys & kField) {
      const Json* key = member(node, "field");
      if (!(key->is_string() && find_field(key->get_ref<const std::string&>())))
        add(Path(path, "field"), "未知的行情字段：" + py_str(*key));
      return;
    }
    // No level is passed because indicator parameters are numbers or parameter references and
    // cannot nest further.
    if (keys & kInd) return indicator(node, *member(node, "ind"), path);
    if (keys & kFn) return function(node, *member(node, "fn"), level, path);
    if ((keys & kOp) && (keys & kArgs)) return arithmetic(node, level, path);
    add(path, "表达式格式错误");
  }

  // A number or a parameter reference; the number when it yields one.
  std::optional<double> number(const Json& v, const Path& path) {
    if (is_num(v)) return v.get<double>();
    if (is_param_ref(v)) {
      const Json& name = v["param"];
      // A name that is not a string is treated as undefined, so it gets the same message.
      const Json* value = name.is_string() ? find_view(params_, name.get_ref<const std::string&>()) : nullptr;
      if (!value) {
        add(path, "引用了未定义的参数：" + py_str(name));
        return std::nullopt;
      }
      // A bad value in the document's params is also reported once under params by
      // validate_strategy; this adds an issue at each place that refers to it.
      if (!is_num(*value)) {
        add(path, "参数 " + py_str(name) + " 的值不是数字");
        return std::nullopt;
      }
      return value->get<double>();
    }
    add(path, "应为数字或参数引用");
    return std::nullopt;
  }

  void window(const Json& v, const Path& path) {
    auto n = number(v, path);
    // An empty result has already been reported by number(), so it adds no second issue. 1 and 500
    // pass, while 0, 14.5 and 501 fail, whether written directly or reached through a parameter.
    if (n && !(is_whole(*n) && *n >= 1 && *n <= MAX_WINDOW)) add(path, "窗口长度应为 1–500 的整数");
  }

 private:
  // The path is turned into text at once, because the stack frames it points to are gone when the
  // caller reads the errors.
  void add(const Path& path, std::string message) { errors_.push_back({path.str(), std::move(message)}); }

  // An absent operand is checked as null, which expr rejects, so the issue points at the missing
  // key, for example entry.left.
  void operand_expr(const Json& node, std::string_view key, int level, const Path& path) {
    const Json* v = member(node, key);
    expr(v ? *v : null_value(), level, Path(path, key));
  }

  // Runs in stages, each relying on the one before: find the indicator, resolve the parameters,
  // check their number, then their ranges, then the output name. A failed stage returns early,
  // except that all unresolvable parameters are reported together.
  void indicator(const Json& node, const Json& ind, const Path& path) {
    // The id is upper-cased before the lookup, so its case in the document does not matter;
    // messages use the registry's spelling.
    const indicators::IndicatorEntry* entry =
        ind.is_string() ? indicators::REGISTRY.find(upper(ind.get<std::string>())) : nullptr;
    if (!entry) return add(Path(path, "ind"), "未知指标：" + py_str(ind));
    const std::string iid(entry->id);
    const Json* given = member(node, "params");
    Path ppath(path, "params");
    std::vector<double> values;
    if (given && !given->is_null()) {
      if (!given->is_array()) return add(ppath, "参数应为列表");
      bool failed = false;
      for (std::size_t i = 0; i < given->size(); ++i) {
        auto v = number((*given)[i], Path(ppath, i));
        if (v) values.push_back(*v);
        else failed = true;
      }
      // Stopping here matters because failed entries were not stored: with the first of two bad,
      // the second would sit at index 0 and be tested against the wrong definition.
      if (failed) return;
    }
    std::size_t defined = entry->params.size();
    // A variadic indicator takes exactly one value here. Others may be given fewer than they
    // define: with three defined, zero to three pass and four fail.
    if (entry->variadic ? values.size() != 1 : values.size() > defined)
      return add(ppath, "指标 " + iid + " 参数个数不对");
    for (std::size_t i = 0; i < values.size(); ++i) {
      // A variadic indicator's value is always held against its first parameter definition.
      const auto& def = entry->params[entry->variadic ? 0 : i];
      double v = values[i];
      if ((def.integer && !is_whole(v)) || v < def.min || v > def.max)
        return add(Path(ppath, i), "指标 " + iid + " 的第 " + std::to_string(i + 1) + " 个参数超出范围");
    }
    const Json* out = member(node, "out");
    if (!out_is_valid(*entry, values, out)) add(Path(path, "out"), "指标 " + iid + " 没有输出 " + (out ? py_str(*out) : std::string("None")));
  }

  // Expects values that already passed the count and range checks, since the variadic case derives
  // an output key from them. That case accepts no output, the indicator's id or the derived key.
  static bool out_is_valid(const indicators::IndicatorEntry& entry, const std::vector<double>& values,
                           const Json* out) {
    if (entry.variadic) {
      if (!out || out->is_null()) return true;
      if (!out->is_string()) return false;
      const auto& text = out->get_ref<const std::string&>();
      return text == entry.id || text == indicators::output_keys(entry, values).front();
    }
    // Leaving out the output is unambiguous only when there is exactly one; otherwise the document
    // has to name it.
    if (!out || out->is_null()) return entry.outputs.size() == 1;
    if (!out->is_string()) return false;
    for (const auto& o : entry.outputs) {
      if (o.key == out->get_ref<const std::string&>()) return true;
    }
    return false;
  }

  void function(const Json& node, const Json& fn, int level, const Path& path) {
    const FuncDef* def = fn.is_string() ? find_func(fn.get_ref<const std::string&>()) : nullptr;
    if (!def) return add(Path(path, "fn"), "未知的函数：" + py_str(fn));
    const Json* args = member(node, "args");
    Path apath(path, "args");
    // The count must be settled first, as the cases below index the arguments without checking.
    if (!args || !args->is_array() || args->size() != static_cast<std::size_t>(def->nargs))
      return add(apath, std::string(def->name) + " 需要 " + std::to_string(def->nargs) + " 个参数");
    switch (def->kind) {
      case 'c':
        // Going back through cond means conditions inside a function count towards the same limit
        // and depth as those outside it.
        cond((*args)[0], level + 1, Path(apath, 0));
        break;
      case 'n':
        cond((*args)[0], level + 1, Path(apath, 0));
        window((*args)[1], Path(apath, 1));
        break;
      case 'x':
        expr((*args)[0], level + 1, Path(apath, 0));
        break;
      case 'y':
        expr((*args)[0], level + 1, Path(apath, 0));
        expr((*args)[1], level + 1, Path(apath, 1));
        break;
      default:
        expr((*args)[0], level + 1, Path(apath, 0));
        // Checked as a window rather than an expression, so the length must be a number or
        // parameter reference and cannot vary from bar to bar.
        window((*args)[1], Path(apath, 1));
    }
  }

  void arithmetic(const Json& node, int level, const Path& path) {
    const Json& op = node["op"];
    if (!(op.is_string() && (op == "+" || op == "-" || op == "*" || op == "/")))
      return add(Path(path, "op"), "未知的运算符：" + py_str(op));
    const Json& args = node["args"];
    Path apath(path, "args");
    if (!args.is_array() || args.size() != 2) return add(apath, "运算需要 2 个参数");
    for (std::size_t i = 0; i < 2; ++i) expr(args[i], level + 1, Path(apath, i));
  }

  const ParamView& params_;
  std::vector<Issue> errors_;
  int leaves_ = 0;
};

// Anything other than an object gives an empty view, after which every parameter reference is
// reported as undefined.
ParamView params_view(const Json* params) {
  ParamView view;
  if (params && params->is_object()) {
    for (const auto& [k, v] : params->items()) view.emplace_back(k, v);
  }
  return view;
}

void check_filters(const Json& filters, std::vector<Issue>& errors) {
  if (filters.is_null()) return;
  if (!filters.is_object()) {
    errors.push_back({"filters", "filters 应为对象"});
    return;
  }
  for (const auto& [k, v] : filters.items()) {
    std::string path = "filters." + k;
    if (k == "exclude_st") {
      if (!v.is_boolean()) errors.push_back({path, "exclude_st 应为 true / false"});
    } else if (k == "total_mv") {
      // Null as a whole, or on either side of the pair, means no bound, so [null, 500] passes
      // while [-1, 500] and a list of one do not.
      bool ok = v.is_null();
      if (v.is_array() && v.size() == 2) {
        ok = std::all_of(v.begin(), v.end(),
                         [](const Json& side) { return side.is_null() || (is_num(side) && side.get<double>() >= 0); });
      }
      if (!ok) errors.push_back({path, "total_mv 应为 [下限, 上限]"});
    } else if (k == "min_list_days" || k == "min_amount_ma20" || k == "min_price") {
      // Unlike total_mv, null is an error here. Only min_list_days must also be whole: 60.5 fails
      // for it but passes for min_price.
      bool ok = is_num(v) && v.get<double>() >= 0 && (k != "min_list_days" || is_whole(v.get<double>()));
      if (!ok) errors.push_back({path, k + " 应为非负数"});
    } else {
      errors.push_back({path, "未知的过滤条件：" + k});
    }
  }
}

// Walks the whole document with its own stack, so a use in entry, exit or rank is found at
// whatever depth it sits. The visiting order does not affect the answer.
bool uses_field(const Json& doc, std::string_view field) {
  std::vector<const Json*> stack{&doc};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      auto it = v->find("field");
      if (it != v->end() && it->is_string() && it->get_ref<const std::string&>() == field) return true;
    }
    if (v->is_structured()) {
      for (const auto& child : *v) stack.push_back(&child);
    }
  }
  return false;
}

// Requires a document without errors: it reads entry without testing that it exists, and risk
// values may refer to parameters.
void add_warnings(const Json& doc, const ParamMap& params, std::optional<std::string_view> market,
                  std::vector<Issue>& warnings) {
  const Json* exit = member(doc, "exit");
  if (!exit || exit->is_null()) {
    RiskValues risk = risk_values(doc, params);
    if (std::none_of(risk.begin(), risk.end(), [](const auto& v) { return v.has_value(); }))
      warnings.push_back({"exit", "没有任何离场条件和风控规则，只会在回测结束时离场"});
  }
  const Json& entry = doc["entry"];
  const Json* items = member(entry, "all");
  std::string key = "all";
  if (!items) {
    items = member(entry, "any");
    key = "any";
  }
  if (items && items->is_array()) {
    // Compares each item with those before it. Each item holds at least one condition, so the
    // limit of 50 keeps this to 1225 comparisons at most.
    for (std::size_t i = 1; i < items->size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (same_structure((*items)[i], (*items)[j])) {
          // The path counts from 0 and the text from 1: if the third item repeats the first, the
          // path ends in [2] and the message names item 1. The break leaves one warning per
          // repeated item.
          warnings.push_back({"entry." + key + "[" + std::to_string(i) + "]",
                              "与第 " + std::to_string(j + 1) + " 项入场条件完全相同"});
          break;
        }
      }
    }
  }
  if (market && *market == "us" && uses_field(doc, "turnover_pct"))
    warnings.push_back({"", "美股没有换手率数据，turnover_pct 全为空值"});
}

}  // namespace

Validation validate_strategy(const Json& doc, std::optional<std::string_view> rebalance,
                             std::optional<std::string_view> market, const ParamMap* override) {
  Validation out;
  auto& errors = out.errors;
  if (!doc.is_object()) {
    errors.push_back({"", "策略定义应为 JSON 对象"});
    return out;
  }
  const Json* version = member(doc, "version");
  // Compared as a number, so 1.0 is accepted too, but the text "1" is not.
  if (!(version && is_num(*version) && version->get<double>() == 1)) errors.push_back({"version", "version 应为 1"});
  for (const auto& [k, v] : doc.items()) {
    if (std::find(TOP_KEYS.begin(), TOP_KEYS.end(), k) == TOP_KEYS.end()) errors.push_back({k, "未知字段：" + k});
  }

  ParamView params;
  // Empty values of other types, such as [] or "", count as no parameters; a non-empty list is an
  // error.
  if (const Json* p = member(doc, "params"); p && !is_falsy(*p)) {
    if (!p->is_object()) {
      errors.push_back({"params", "params 应为对象"});
    } else {
      params = params_view(p);
      for (const auto& [k, v] : params) {
        if (!is_num(v)) errors.push_back({"params." + k, "参数 " + k + " 的值不是数字"});
      }
    }
  }
  // Overrides replace or add values after the document's own were checked. A name given only here
  // can be referenced, but a non-numeric value in the document remains an error even when it is
  // overridden.
  if (override) {
    for (const auto& [k, v] : *override) {
      auto it = std::find_if(params.begin(), params.end(), [&](const auto& e) { return e.first == k; });
      if (it != params.end()) it->second = v;
      else params.emplace_back(k, v);
    }
  }

  Checker checker(params);
  if (const Json* entry = member(doc, "entry")) checker.cond(*entry, 1, Path("entry"));
  else errors.push_back({"entry", "缺少入场条件"});
  if (const Json* exit = member(doc, "exit"); exit && !exit->is_null()) checker.cond(*exit, 1, Path("exit"));

  if (const Json* risk = member(doc, "risk"); risk && !is_falsy(*risk)) {
    if (!risk->is_object()) {
      errors.push_back({"risk", "risk 应为对象"});
    } else {
      for (const auto& [k, v] : risk->items()) {
        std::string path = "risk." + k;
        if (std::find(RISK_KEYS.begin(), RISK_KEYS.end(), k) == RISK_KEYS.end()) {
          errors.push_back({path, "未知的风控规则：" + k});
          continue;
        }
        // Null switches a rule off. Zero does not, since it fails the range checks below.
        if (v.is_null()) continue;
        auto n = checker.number(v, Path(path));
        if (!n) continue;
        if (k == "max_hold_days") {
          if (!(is_whole(*n) && *n >= 1 && *n <= 1000)) errors.push_back({path, "持有天数应为 1–1000 的整数"});
        } else if (!(*n > 0 && *n < 100)) {
          errors.push_back({path, "百分比应在 0–100 之间"});
        }
      }
    }
  }

  const Json* rank = member(doc, "rank");
  if (rank && !rank->is_null()) {
    const Json* expr = member(*rank, "expr");
    if (!expr) {
      errors.push_back({"rank", "rank 需要 expr"});
    } else {
      checker.expr(*expr, 1, Path("rank.expr"));
      const Json* order = member(*rank, "order");
      if (order && !order->is_null() && !(order->is_string() && (*order == "desc" || *order == "asc")))
        errors.push_back({"rank.order", "order 只能是 desc / asc"});
    }
  }
  // Without a rebalance argument, as when compile_blocks validates, this requirement is not
  // applied.
  if (rebalance && (*rebalance == "weekly" || *rebalance == "monthly") && (!rank || rank->is_null()))
    errors.push_back({"rank", "轮动模式（每周 / 每月调仓）必须设置排序"});

  if (const Json* filters = member(doc, "filters")) check_filters(*filters, errors);

  auto& checked = checker.errors();
  // Issues from the trees go after those recorded directly, although many were found earlier. The
  // order is visible to users, because compile_blocks takes its message from the first error.
  errors.insert(errors.end(), std::make_move_iterator(checked.begin()), std::make_move_iterator(checked.end()));
  if (errors.empty()) add_warnings(doc, merged_params(doc, override), market, out.warnings);
  return out;
}

std::vector<Issue> validate_condition(const Json& cond, const Json* params, std::string_view prefix) {
  ParamView view = params_view(params);
  // The view has to be a named local because the checker refers to it. A fresh checker also means
  // each call starts its own condition count.
  Checker checker(view);
  checker.cond(cond, 1, Path(prefix));
  // errors() returns a reference, so without the move the list would be copied.
  return std::move(checker.errors());
}

// Reads leniently: a value of the wrong type leaves that filter at its default and nothing is
// reported, as reporting belongs to check_filters.
Filters filters_of(const Json& doc) {
  Filters f;
  const Json* given = member(doc, "filters");
  if (!given || !given->is_object()) return f;
  for (const auto& [k, v] : given->items()) {
    if (k == "exclude_st" && v.is_boolean()) f.exclude_st = v.get<bool>();
    else if (k == "min_list_days" && is_num(v)) f.min_list_days = v.get<double>();
    else if (k == "min_amount_ma20" && is_num(v)) f.min_amount_ma20 = v.get<double>();
    else if (k == "min_price" && is_num(v)) f.min_price = v.get<double>();
    else if (k == "total_mv" && v.is_array() && v.size() == 2) {
      // A side that is not a number becomes an absent bound, so [null, 500] gives no lower bound
      // and an upper bound of 500.
      auto side = [](const Json& s) { return is_num(s) ? std::optional<double>(s.get<double>()) : std::nullopt; };
      f.total_mv = std::make_pair(side(v[0]), side(v[1]));
    }
  }
  return f;
}

// A text on its own is returned without quotes, but inside a container it is quoted: {"a": [1,
// "x", null]} gives {'a': [1, 'x', None]}. Containers use an explicit stack, since a rejected
// value may be nested deeper than the checker ever went.
std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return py_repr(v.get<double>());
    default:
      break;
  }
  // Containers as Python's repr of lists and dicts; the quoting is Python's
  // simple form (texts in single quotes), enough for a message.
  std::string out;
  struct Frame {
    const Json* v;
    std::size_t i;
  };
  auto quoted = [](const Json& x) {
    return x.is_string() ? "'" + x.get<std::string>() + "'" : std::string();
  };
  std::vector<Frame> stack{{&v, 0}};
  out += v.is_array() ? "[" : "{";
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.v->size()) {
      out += f.v->is_array() ? "]" : "}";
      stack.pop_back();
      continue;
    }
    if (f.i > 0) out += ", ";
    auto it = f.v->begin();
    // Object iterators cannot jump by an offset, so this steps from the beginning to the saved
    // position.
    std::advance(it, static_cast<std::ptrdiff_t>(f.i));
    // Must happen before the push below, which may move the frames in memory and leave f dangling.
    ++f.i;
    if (f.v->is_object()) out += "'" + it.key() + "': ";
    const Json& child = *it;
    if (child.is_structured()) {
      out += child.is_array() ? "[" : "{";
      stack.push_back({&child, 0});
    } else {
      out += child.is_string() ? quoted(child) : py_str(child);
    }
  }
  return out;
}

// Stricter than the JSON library's own equality, which treats 1 and 1.0 as equal: here an integer
// never matches a float, and 0.0 differs from -0.0. Key order in objects is ignored, while list
// order counts.
bool same_structure(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    bool xi = x->is_number_integer(), yi = y->is_number_integer();
    if (xi || yi) {
      if (!(xi && yi)) return false;
      if (x->is_number_unsigned() != y->is_number_unsigned()) {
        // One is negative (signed), the other not: equal only as small values.
        const Json* s = x->is_number_unsigned() ? y : x;
        const Json* u = x->is_number_unsigned() ? x : y;
        // The sign is tested before the cast, because -1 cast to unsigned becomes
        // 18446744073709551615 and would match that number.
        if (s->get<std::int64_t>() < 0 || u->get<std::uint64_t>() != static_cast<std::uint64_t>(s->get<std::int64_t>()))
          return false;
        continue;
      }
      if (*x != *y) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Json::value_t::number_float: {
        double p = x->get<double>(), q = y->get<double>();
        if (!(p == q && std::signbit(p) == std::signbit(q))) return false;
        break;
      }
      case Json::value_t::array:
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) stack.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case Json::value_t::object:
        // With equal sizes, finding each key of one object in the other is enough to show that the
        // key sets are the same.
        if (x->size() != y->size()) return false;
        for (auto it = x->begin(); it != x->end(); ++it) {
          auto other = y->find(it.key());
          if (other == y->end()) return false;
          stack.emplace_back(&*it, &*other);
        }
        break;
      default:
        if (*x != *y) return false;
    }
  }
  return true;
}

}  // namespace qx::backtest
