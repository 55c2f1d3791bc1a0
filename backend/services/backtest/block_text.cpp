/*
 * Turns block-strategy JSON into text by walking the node tree recursively, once as short Chinese
 * descriptions and once as Python source. Each walker tests which key a node carries, and
 * condition and expression walkers call each other because some functions take conditions as
 * arguments. Strategy descriptions first merge the parameters and replace references with values,
 * while the generated source keeps references as lookups in p and writes the values into PARAMS.
 * The walkers index required members directly, so they rely on a document that has already passed
 * validation. Number formatting differs by purpose: descriptions may round, source must read back
 * as the same value.
 */
#include "services/backtest/block_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "services/analysis/indicators.h"
#include "services/backtest/node_access.h"

namespace qx::backtest {

namespace {
using namespace nodes;

// Shared by descriptions and source, so a large whole value such as 1234567 keeps all its digits,
// where "%g" would give 1.23457e+06.
std::string whole_text(double v) {
  if (v == 0) return "0";  // never "-0"
  return fmt::format("{:.0f}", v);
}

// A value that is not a string is rendered through py_str, so reading a name never throws on its
// type.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

template <class Range, class Fn>
std::string join(const Range& items, std::string_view sep, Fn&& fn) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += fn(item);
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  return join(items, sep, [](const std::string& s) { return s; });
}

// A number or a reference as descriptions write it.
std::string value_text(const Json& v) {
  // A reference reads as its parameter name; a number appears in its place only if
  // substitute_params ran first, as in describe_strategy.
  if (is_param_ref(v)) return text_of(v["param"]);
  if (v.is_number()) return num_text(v.get<double>());
  return py_str(v);
}

// Lets describe bracket a group that sits inside another group.
bool is_group(const Json& node) { return member(node, "all") || member(node, "any"); }

// An unlisted operator is returned as a view of the argument itself, so a caller passing a
// temporary must copy the result within the same expression, as describe does.
std::string_view compare_symbol(std::string_view op) {
  if (op == ">=") return "≥";
  if (op == "<=") return "≤";
  if (op == "==") return "=";
  if (op == "!=") return "≠";
  return op;
}

std::string_view arith_symbol(std::string_view op) {
  if (op == "-") return "−";
  if (op == "*") return "×";
  if (op == "/") return "÷";
  return op;
}

// Writes the id, then the parameters unless they all equal the registry defaults, then the output
// name. Variadic indicators list their parameters every time and carry no output name.
std::string indicator_text(const Json& node) {
  std::string id = upper(text_of(node["ind"]));
  const auto* entry = indicators::REGISTRY.find(id);
  const Json& params = at_or_null(node, "params");
  std::vector<std::string> given;
  if (params.is_array()) {
    for (const auto& p : params) given.push_back(value_text(p));
  }
  if (entry && entry->variadic) return id + "(" + join_texts(given, ", ") + ")";
  std::string out = id;
  // Fewer parameters than the registry lists still count as defaults, so an empty list shows no
  // brackets. An unknown indicator or surplus parameters force the list to be written.
  bool defaults = entry && given.size() <= entry->params.size();
  for (std::size_t i = 0; defaults && i < given.size(); ++i) {
    // Compared as text, so 20 and 20.0 both match a default of 20.
    defaults = given[i] == num_text(entry->params[i].default_value);
  }
  if (!defaults) out += "(" + join_texts(given, ", ") + ")";
  const Json& out_key = at_or_null(node, "out");
  // Without an explicit output the id is repeated, giving the form "ID.ID".
  return out + "." + (out_key.is_null() ? id : text_of(out_key));
}

// ---- code ------------------------------------------------------------------

// A Python string literal in double quotes.
std::string py_quote(std::string_view s, char quote = '"') {
  std::string out(1, quote);
  for (char c : s) {
    // Plain char may be signed; the cast keeps UTF-8 bytes from 0x80 up out of the
    // control-character branch, so Chinese text passes through unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

// Whole values lose their fraction (20.0 becomes "20"), which lets them serve as window lengths;
// others use py_repr because "%g" would round them to six digits.
std::string code_number(double v) { return is_whole(v) ? whole_text(v) : py_repr(v); }

std::string ref_code(const Json& ref) { return "p[" + py_quote(text_of(ref["param"])) + "]"; }

std::string value_code(const Json& v, bool window) {
  // A parameter may be written as a float in PARAMS, so a window reference is wrapped as
  // int(p["n"]); elsewhere the value is used as it is.
  if (is_param_ref(v)) return window ? "int(" + ref_code(v) + ")" : ref_code(v);
  return code_number(v.get<double>());
}

// Declared early because expr_code needs it for functions whose first argument is a condition.
std::string cond_code(const Json& node);

std::string expr_code(const Json& node) {
  if (node.is_number()) return code_number(node.get<double>());
  if (is_param_ref(node)) return ref_code(node);
  if (const Json* field = member(node, "field")) return "COL(df, " + py_quote(text_of(*field)) + ")";
  if (const Json* ind = member(node, "ind")) {
    std::string id = upper(text_of(*ind));
    std::string out = "IND(df, " + py_quote(id);
    const Json& params = at_or_null(node, "params");
    if (params.is_array()) {
      for (const auto& p : params) out += ", " + value_code(p, false);
    }
    const auto* entry = indicators::REGISTRY.find(id);
    const Json& out_key = at_or_null(node, "out");
    // The output is named only when the document gives one and the indicator is known and not
    // variadic.
    if (entry && !entry->variadic && !out_key.is_null()) out += ", out=" + py_quote(text_of(out_key));
    return out + ")";
  }
  if (const Json* fn = member(node, "fn")) {
    std::string name = text_of(*fn);
    const Json& args = node["args"];
    const FuncDef* def = find_func(name);
    // The kind decides whether each argument is rendered as a condition, an expression or a
    // window; an unknown name is treated as an expression with a window.
    char kind = def ? def->kind : 'w';
    switch (kind) {
      case 'c':
        return name + "(" + cond_code(args[0]) + ")";
      case 'n':
        return name + "(" + cond_code(args[0]) + ", " + value_code(args[1], true) + ")";
      case 'x':
        return name + "(" + expr_code(args[0]) + ")";
      case 'y':
        return name + "(" + expr_code(args[0]) + ", " + expr_code(args[1]) + ")";
      default:
        return name + "(" + expr_code(args[0]) + ", " + value_code(args[1], true) + ")";
    }
  }
  const std::string op = text_of(node["op"]);
  const Json& args = node["args"];
  if (op == "/") return "DIV(" + expr_code(args[0]) + ", " + expr_code(args[1]) + ")";
  // Brackets around each operation preserve the tree's grouping without relying on Python
  // precedence: a minus (b plus c) becomes "(a - (b + c))".
  return "(" + expr_code(args[0]) + " " + op + " " + expr_code(args[1]) + ")";
}

// Each branch yields a call, a bracketed text or a "~" before one of these. That matters because
// "&", "|" and "~" bind tighter than comparisons in Python, so a bare "x >= 1" would combine
// wrongly.
std::string cond_code(const Json& node) {
  if (const Json* all = member(node, "all")) return "(" + join(*all, " & ", cond_code) + ")";
  if (const Json* any = member(node, "any")) return "(" + join(*any, " | ", cond_code) + ")";
  if (const Json* operand = member(node, "not")) return "~" + cond_code(*operand);
  if (const Json* dir = member(node, "cross")) {
    std::string a = expr_code(node["a"]), b = expr_code(node["b"]);
    // a crossing below b is the same event as b crossing above a, so "down" just swaps the
    // arguments.
    return *dir == "down" ? "CROSS(" + b + ", " + a + ")" : "CROSS(" + a + ", " + b + ")";
  }
  if (const Json* key = member(node, "pattern")) return "PATTERN(df, " + py_quote(text_of(*key)) + ")";
  // Must be tested before the plain "within" branch, since a divergence node may carry "within"
  // too but has no "cond". Without a window, only the current bar counts.
  if (const Json* kind = member(node, "divergence")) {
    const Json* w = member(node, "within");
    std::string n = w ? value_code(*w, true) : "1";
    return "(COUNT(DIVERGENCE(df, " + py_quote(text_of(*kind)) + "), " + n + ") >= 1)";
  }
  if (const Json* w = member(node, "within")) {
    return "(COUNT(" + cond_code(node["cond"]) + ", " + value_code(*w, true) + ") >= 1)";
  }
  if (const Json* w = member(node, "consecutive")) {
    // The window text is used twice: a condition held for n consecutive bars when its count over n
    // bars equals n.
    std::string n = value_code(*w, true);
    return "(COUNT(" + cond_code(node["cond"]) + ", " + n + ") == " + n + ")";
  }
  const std::string op = text_of(node["op"]);
  std::string left = expr_code(node["left"]), right = expr_code(node["right"]);
  if (op == "!=") return "NE(" + left + ", " + right + ")";
  return "CMP(" + left + ", " + py_quote(op) + ", " + right + ")";
}

// The PARAMS literal: the document's own parameters as written.
std::string params_literal(const Json& doc) {
  const Json& params = at_or_null(doc, "params");
  if (!params.is_object() || params.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : params.items()) {
    if (!first) out += ", ";
    first = false;
    out += py_quote(k, '\'') + ": ";
    // Integers are dumped directly rather than through a double, which could not hold values
    // beyond 2^53 exactly. Floats keep their ".0", so 20 and 20.0 stay distinct in PARAMS.
    if (v.is_number_integer()) out += v.dump();
    else if (v.is_number_float()) out += py_repr(v.get<double>());
    else out += py_str(v);
  }
  return out + "}";
}

}  // namespace

std::string num_text(double v) {
  if (is_whole(v)) return whole_text(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string py_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // double; the rest only rearranges them into Python's layout.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // "-d.ddde±XX": split sign, digits and exponent.
  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // atoi accepts the signed, zero-padded exponent: "+16" gives 16 and "-02" gives -2.
  int exp = std::atoi(sci.c_str() + e + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exp >= -4 && exp < 16) {
    std::string out;
    if (exp < 0) {
      // For 0.05 the digits are "5" and the exponent is -2, so one zero goes between "0." and the
      // digit.
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      // For 20 the digits are "2" and the exponent is 1: one zero is padded, then ".0", giving
      // "20.0".
      out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      // For 12.5 the digits are "125" and the exponent is 1, so the point goes after two digits.
      out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    return sign + out;
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  return sign + mantissa + fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
}

std::string describe_expr(const Json& node) {
  if (node.is_number() || is_param_ref(node)) return value_text(node);
  if (const Json* field = member(node, "field")) {
    std::string key = text_of(*field);
    const FieldDef* def = find_field(key);
    return def ? std::string(def->label) : key;
  }
  if (member(node, "ind")) return indicator_text(node);
  if (const Json* fn = member(node, "fn")) {
    std::string name = text_of(*fn);
    const Json& args = at_or_null(node, "args");
    // BARSLAST and COUNT take a condition first, so they are handled before the loop below, which
    // renders arguments as expressions or windows.
    if (name == "BARSLAST") return "距上次（" + describe(args[0]) + "）的根数";
    if (name == "COUNT") return value_text(args[1]) + " 根内（" + describe(args[0]) + "）成立的次数";
    const FuncDef* def = find_func(name);
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < args.size(); ++i) {
      bool window = def && (def->kind == 'w') && i == 1;
      parts.push_back(window ? value_text(args[i]) : describe_expr(args[i]));
    }
    return name + "(" + join_texts(parts, ", ") + ")";
  }
  if (member(node, "op") && member(node, "args")) {
    const Json& args = node["args"];
    auto operand = [](const Json& a) {
      // Only a nested arithmetic node gets brackets; fields, calls and numbers already read as one
      // unit.
      bool arith = a.is_object() && !a.contains("fn") && !a.contains("ind") && !a.contains("field") &&
                   !is_param_ref(a) && a.contains("op") && a.contains("args");
      return arith ? "(" + describe_expr(a) + ")" : describe_expr(a);
    };
    return operand(args[0]) + " " + std::string(arith_symbol(text_of(node["op"]))) + " " + operand(args[1]);
  }
  // A node of no known shape is quoted as it stands instead of raising.
  return py_str(node);
}

std::string describe(const Json& node) {
  auto group = [](const Json& items, std::string_view sep) {
    return join(items, sep, [](const Json& item) {
      // Brackets keep mixed groups unambiguous: an all of A and an any of B and C reads "A 且 （B 或
      // C）".
      return is_group(item) ? "（" + describe(item) + "）" : describe(item);
    });
  };
  if (const Json* all = member(node, "all")) return group(*all, " 且 ");
  if (const Json* any = member(node, "any")) return group(*any, " 或 ");
  if (const Json* operand = member(node, "not")) return "不满足（" + describe(*operand) + "）";
  if (const Json* dir = member(node, "cross")) {
    return describe_expr(at_or_null(node, "a")) + (*dir == "down" ? " 下穿 " : " 上穿 ") +
           describe_expr(at_or_null(node, "b"));
  }
  if (const Json* key = member(node, "pattern")) {
    auto name = pattern_name(text_of(*key));
    return "出现" + (name ? std::string(*name) : text_of(*key));
  }
  // Comes before the "within" branch for the same reason as in cond_code; a missing window reads
  // as 1 day.
  if (const Json* kind = member(node, "divergence")) {
    const Json* w = member(node, "within");
    const DivergenceDef* def = find_divergence(text_of(*kind));
    return (w ? value_text(*w) : std::string("1")) + " 日内确认 " + (def ? std::string(def->label) : text_of(*kind));
  }
  if (const Json* w = member(node, "within")) {
    return value_text(*w) + " 日内出现过（" + describe(at_or_null(node, "cond")) + "）";
  }
  if (const Json* w = member(node, "consecutive")) {
    return "连续 " + value_text(*w) + " 日（" + describe(at_or_null(node, "cond")) + "）";
  }
  if (member(node, "op") && member(node, "left")) {
    return describe_expr(node["left"]) + " " + std::string(compare_symbol(text_of(node["op"]))) + " " +
           describe_expr(at_or_null(node, "right"));
  }
  return py_str(node);
}

// The indexes follow RISK_KEYS, so reordering that table requires changing these lines and their
// wording too.
std::vector<std::string> risk_lines(const RiskValues& risk) {
  std::vector<std::string> out;
  if (risk[0]) out.push_back("止损 −" + num_text(*risk[0]) + "%");
  if (risk[1]) out.push_back("止盈 +" + num_text(*risk[1]) + "%");
  if (risk[2]) out.push_back("跟踪止盈：从持有期最高收盘价回落 " + num_text(*risk[2]) + "%");
  if (risk[3]) out.push_back("持有满 " + num_text(*risk[3]) + " 天离场");
  return out;
}

std::vector<Json> top_conds(const Json* cond) {
  if (!cond || cond->is_null()) return {};
  // Opens one level only: an any group or a nested all stays a single item.
  if (const Json* all = member(*cond, "all"); all && all->is_array()) return std::vector<Json>(all->begin(), all->end());
  return {*cond};
}

RiskValues risk_values(const Json& doc, const ParamMap& params) {
  RiskValues out;
  const Json& risk = at_or_null(doc, "risk");
  if (!risk.is_object()) return out;
  for (std::size_t i = 0; i < RISK_KEYS.size(); ++i) {
    const Json* v = member(risk, RISK_KEYS[i]);
    if (!v) continue;
    // Anything that is neither a finite number nor a resolvable reference leaves the rule off.
    if (v->is_number() && std::isfinite(v->get<double>())) {
      out[i] = v->get<double>();
    } else if (is_param_ref(*v) && (*v)["param"].is_string()) {
      if (const double* p = find_param(params, (*v)["param"].get<std::string>())) out[i] = *p;
    }
  }
  return out;
}

ParamMap merged_params(const Json& doc, const ParamMap* override) {
  ParamMap out;
  const Json& params = at_or_null(doc, "params");
  if (params.is_object()) {
    for (const auto& [k, v] : params.items()) {
      // Non-numeric and non-finite values are dropped, so a reference to one stays unresolved
      // unless the override supplies it.
      if (v.is_number() && std::isfinite(v.get<double>())) out.emplace_back(k, v.get<double>());
    }
  }
  if (override) {
    // Applied last so the override wins; names the document lacks are appended.
    for (const auto& [k, v] : *override) set_param(out, k, v);
  }
  return out;
}

Json substitute_params(const Json& node, const ParamMap& params) {
  if (is_param_ref(node) && node["param"].is_string()) {
    if (const double* v = find_param(params, node["param"].get<std::string>())) {
      // The bound keeps the cast within int64 range, whose limit is about 9.22e18; beyond it the
      // conversion would be undefined. So 20.0 becomes 20, while 1e19 stays a double.
      if (is_whole(*v) && std::fabs(*v) < 9e18) return Json(static_cast<std::int64_t>(*v));
      return Json(*v);
    }
    // An unknown reference is kept, so the description shows its name.
    return node;
  }
  if (node.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : node.items()) out[k] = substitute_params(v, params);
    return out;
  }
  if (node.is_array()) {
    Json out = Json::array();
    for (const auto& v : node) out.push_back(substitute_params(v, params));
    return out;
  }
  return node;
}

std::vector<std::string> describe_strategy(const Json& doc, const ParamMap* override) {
  ParamMap params = merged_params(doc, override);
  // References are replaced on a copy, so the text shows the values in effect, including
  // overrides.
  Json copy = substitute_params(doc, params);
  std::vector<std::string> lines;
  auto conds_line = [](std::string head, const Json* cond) {
    auto items = top_conds(cond);
    // Top-level items are joined by a comma instead of "且", and each is described without outer
    // brackets.
    return head + join(items, "，", [](const Json& c) { return describe(c); });
  };
  lines.push_back(conds_line("入场：", member(copy, "entry")));
  if (const Json* exit = member(copy, "exit"); exit && !exit->is_null()) lines.push_back(conds_line("离场：", exit));
  for (auto& line : risk_lines(risk_values(doc, params))) lines.push_back(std::move(line));
  if (const Json* rank = member(copy, "rank"); rank && rank->is_object()) {
    const Json& order = at_or_null(*rank, "order");
    // Any order other than "asc", including a missing one, reads as high to low.
    lines.push_back("排序：" + describe_expr(at_or_null(*rank, "expr")) + " " +
                    (order.is_string() && order == "asc" ? "从低到高" : "从高到低"));
  }
  return lines;
}

// Works on the document without substitution, so the source stays adjustable through p. The entry
// must be present; exit, rank and risk are optional.
std::string blocks_to_code(const Json& doc) {
  std::vector<std::string> lines = {"# 由积木策略自动生成（单向转换）", "PARAMS = " + params_literal(doc), "", "",
                                    "def signals(df, p):", "    entry = " + cond_code(doc["entry"])};
  const Json& exit = at_or_null(doc, "exit");
  // signals returns a pair, so a missing exit becomes an all-false array of the same length as df.
  lines.push_back("    exit_ = " + (exit.is_null() ? std::string("np.zeros(len(df), dtype=bool)") : cond_code(exit)));
  lines.push_back("    return entry, exit_");
  if (const Json* rank = member(doc, "rank"); rank && rank->is_object()) {
    const Json& order = at_or_null(*rank, "order");
    bool asc = order.is_string() && order == "asc";
    // Ascending order is expressed by negating the score; the brackets make the minus apply to the
    // whole expression.
    lines.insert(lines.end(), {"", "", "def rank(df, p):",
                               "    return " + std::string(asc ? "-" : "") + "(" + expr_code((*rank)["expr"]) + ")"});
  }
  // Risk rules are written only as Python comments, with references resolved from the document's
  // own parameters.
  auto risk = risk_lines(risk_values(doc, merged_params(doc, nullptr)));
  if (!risk.empty()) {
    lines.insert(lines.end(), {"", "", "# 积木里的风控规则在代码模式里没有对应写法，转换后不再生效："});
    for (const auto& line : risk) lines.push_back("#   " + line);
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace qx::backtest
