/*
 * Explains in words why a result row passed a screen, by testing the normalised where tree again
 * in memory on the row's own cells. reasons_for first checks the whole tree with holds, then
 * collect gathers one text per satisfied leaf from leaf_reason, which formats numbers through
 * fmt_value and num_text. leaf_holds has to give the same answers as the SQL written by condition
 * in screen_lang.cpp, and it reads the sig_ and pr_ columns that query adds. metric_columns
 * separately lists the fields a document uses, for display. Nothing is kept between calls.
 */
#include "services/screener/screen_reasons.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "services/screener/fields.h"
#include "services/screener/screen_lang.h"

namespace qx::screener {
namespace {

// printf rounds the binary value to nearest, exact halves to even.
std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// A missing key and a null cell both give nullptr, so the code below handles one kind of absence.
const Json* cell(const Json& row, std::string_view name) {
  auto it = row.find(name);
  return it == row.end() || it->is_null() ? nullptr : &*it;
}

std::optional<double> number(const Json& row, std::string_view name) {
  const Json* v = cell(row, name);
  if (v == nullptr) return std::nullopt;
  // Booleans become 1 or 0 so that is_true and is_false can be tested as numbers. Text gives
  // nullopt.
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::string pr_name(const std::string& key, bool top) { return "pr_" + key + (top ? "_d" : "_a"); }

// Expects one of the six comparison operators; other text falls through to the last line and is
// treated as "!=".
bool compare(std::string_view op, double x, double y) {
  if (op == ">") return x > y;
  if (op == ">=") return x >= y;
  if (op == "<") return x < y;
  if (op == "<=") return x <= y;
  if (op == "==") return x == y;
  return x != y;  // "!="
}

// Whether a normalised leaf holds for the row (absent values: only is_null).
bool leaf_holds(const Json& leaf, const Json& row) {
  if (leaf.contains("signal"))
    return cell(row, "sig_" + leaf["signal"].get<std::string>() + "_" +
                         std::to_string(leaf["within_days"].get<std::int64_t>())) != nullptr;
  const std::string key = leaf["field"].get<std::string>();
  const std::string op = leaf["op"].get<std::string>();
  const Json* v = cell(row, key);
  if (op == "is_null") return v == nullptr;
  // An absent value fails every test below this line, as the coalesce in the SQL does. is_null
  // therefore has to be answered before it.
  if (v == nullptr) return false;
  if (op == "not_null") return true;
  if (op == "is_true" || op == "is_false") {
    const auto b = number(row, key);
    return b && *b == (op == "is_true" ? 1.0 : 0.0);
  }
  const Json& value = leaf.contains("value") ? leaf["value"] : Json();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (op == "==") return value == s;
    if (op == "!=") return value != s;
    bool found = false;
    for (const auto& item : value) found = found || item == s;
    return op == "in" ? found : op == "not_in" ? !found : false;
  }
  const auto x = number(row, key);
  if (!x) return false;
  // Tests the field against ref times mult: with 30, 20 and 1.5, ">=" holds because 20 * 1.5 is
  // 30. An absent ref value makes the test false.
  if (leaf.contains("ref")) {
    const auto r = number(row, leaf["ref"].get<std::string>());
    return r && compare(op, *x, *r * leaf["mult"].get<double>());
  }
  if (op == "between")
    return (value[0].is_null() || *x >= value[0].get<double>()) && (value[1].is_null() || *x <= value[1].get<double>());
  if (op == "top_pct" || op == "bottom_pct") {
    // The rank comes from the query, because one row alone cannot tell its place in the base set.
    // A value of 10 gives the limit 0.1, so a rank of 0.08 holds and 0.1 does not.
    const auto pr = number(row, pr_name(key, op == "top_pct"));
    return pr && *pr < value.get<double>() / 100.0;
  }
  return compare(op, *x, value.get<double>());
}

bool holds(const Json& node, const Json& row) {
  if (const auto it = node.find("all"); it != node.end()) {
    for (const auto& c : *it)
      if (!holds(c, row)) return false;
    return true;
  }
  if (const auto it = node.find("any"); it != node.end()) {
    for (const auto& c : *it)
      if (holds(c, row)) return true;
    return false;
  }
  // The inner result is plain true or false, so a condition on an absent value is false and its
  // negation holds.
  if (const auto it = node.find("not"); it != node.end()) return !holds(*it, row);
  return leaf_holds(node, row);
}

// Writes the limit the user gave, in the field's unit. A percent limit goes through num_text, so 5
// reads "5%" where fmt_value would write "5.0%".
std::string threshold(const Field& f, double v, std::string_view market) {
  if (f.unit == "pct") return num_text(v) + "%";
  if (f.unit == "money" || f.unit == "x") return fmt_value(f, v, market, false);
  return num_text(v);
}

std::string leaf_reason(const Json& leaf, const Json& row, std::string_view market) {
  if (const auto it = leaf.find("signal"); it != leaf.end()) {
    const std::string id = it->get<std::string>();
    const std::int64_t days = leaf["within_days"].get<std::int64_t>();
    const Json* when = cell(row, "sig_" + id + "_" + std::to_string(days));
    const std::string date = when != nullptr && when->is_string() ? when->get<std::string>() : std::string();
    return "近 " + std::to_string(days) + " 日触发\"" + std::string(signal_name(id)) + "\"（" + date + "）";
  }
  const Field& f = *find_field(leaf["field"].get<std::string>());
  const std::string op = leaf["op"].get<std::string>();
  const std::string label(f.label);
  if (f.type == FieldType::boolean) {
    if (op == "is_true") return label;
    if (op == "is_false") return label + "：否";
    // The null tests on a boolean field give empty text, which collect leaves out.
    return {};
  }
  if (f.type == FieldType::enumeration) {
    const Json* v = cell(row, f.key);
    return v != nullptr && v->is_string() ? label + "：" + v->get<std::string>() : std::string();
  }
  const std::string x = fmt_value(f, number(row, f.key), market);
  if (op == "is_null") return label + "：无数据";
  if (op == "not_null") return label + "：" + x;
  const Json& value = leaf.contains("value") ? leaf["value"] : Json();
  if (const auto it = leaf.find("ref"); it != leaf.end()) {
    const Field& r = *find_field(it->get<std::string>());
    const double mult = leaf["mult"].get<double>();
    return label + " " + x + " " + std::string(OP_SYMBOL(op)) + " " + std::string(r.label) +
           (mult != 1.0 ? " × " + num_text(mult) : std::string()) + " " + fmt_value(r, number(row, r.key), market);
  }
  if (op == "between") {
    std::string bounds;
    // [10, null] reads "≥ 10", [null, 20.5] reads "≤ 20.5" and [10, 20.5] reads "10–20.5".
    if (value[1].is_null()) bounds = "≥ " + num_text(value[0].get<double>());
    else if (value[0].is_null()) bounds = "≤ " + num_text(value[1].get<double>());
    else bounds = num_text(value[0].get<double>()) + "–" + num_text(value[1].get<double>());
    return label + " " + x + "（" + bounds + "）";
  }
  if (op == "top_pct" || op == "bottom_pct")
    return label + " " + x + (op == "top_pct" ? "（前 " : "（后 ") + num_text(value.get<double>()) + "%）";
  return label + " " + x + "（" + std::string(OP_SYMBOL(op)) + " " + threshold(f, value.get<double>(), market) + "）";
}

void collect(const Json& node, const Json& row, std::string_view market, std::vector<std::string>& out) {
  for (const char* kind : {"all", "any"}) {
    if (const auto it = node.find(kind); it != node.end()) {
      // Expects a node that holds. In an any group each satisfied branch adds its reasons, while a
      // branch that fails as a whole is skipped even if some of its leaves hold.
      for (const auto& c : *it)
        if (holds(c, row)) collect(c, row, market, out);
      return;
    }
  }
  // A negated condition adds no text, although it still counts in holds.
  if (node.contains("not")) return;
  if (!leaf_holds(node, row)) return;
  if (auto text = leaf_reason(node, row, market); !text.empty()) out.push_back(std::move(text));
}

// Gathers field and ref keys in document order, including those under a not. Repeats stay in, for
// metric_columns to remove, and signal leaves add nothing.
void walk_fields(const Json& node, std::vector<std::string>& keys) {
  for (const char* kind : {"all", "any"}) {
    if (const auto it = node.find(kind); it != node.end()) {
      for (const auto& c : *it) walk_fields(c, keys);
      return;
    }
  }
  if (const auto it = node.find("not"); it != node.end()) return walk_fields(*it, keys);
  if (const auto it = node.find("field"); it != node.end()) {
    keys.push_back(it->get<std::string>());
    if (const auto r = node.find("ref"); r != node.end()) keys.push_back(r->get<std::string>());
  }
}

}  // namespace

std::string_view OP_SYMBOL(std::string_view op) {
  if (op == ">") return ">";
  if (op == ">=") return "≥";
  if (op == "<") return "<";
  if (op == "<=") return "≤";
  if (op == "==") return "=";
  if (op == "!=") return "≠";
  return {};
}

std::string num_text(double x) {
  // Whole numbers below 1e15 in size print without decimals; the rest take two and lose the
  // trailing zeros.
  if (x == std::floor(x) && std::fabs(x) < 1e15) return fixed(x, 0);
  std::string s = fixed(x, 2);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The point stops the stripping of zeros, so 100.004 becomes "100.00" and then "100", not "1". A
  // small negative such as -0.001 ends as "-0", which is turned into "0".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string fmt_value(const Field& field, std::optional<double> x, std::string_view market, std::optional<bool> sign) {
  if (!x || !std::isfinite(*x)) return "—";
  const double v = *x;
  const std::string_view unit = field.unit;
  if (unit == "pct") {
    // A given sign overrides the field's own setting. Only values above 0 get a plus; a minus
    // comes from the number itself.
    const bool signed_ = sign.value_or(field.is_signed);
    return (signed_ && v > 0 ? "+" : "") + fixed(v, 1) + "%";
  }
  if (unit == "money") {
    const double a = std::fabs(v);
    // The market picks the scale: 2.5e9 reads "2.50B" for us and "25.00亿" otherwise. The size test
    // uses the absolute value, so negative amounts scale the same way.
    if (market == "us") {
      if (a >= 1e9) return fixed(v / 1e9, 2) + "B";
      if (a >= 1e6) return fixed(v / 1e6, 2) + "M";
    } else {
      if (a >= 1e8) return fixed(v / 1e8, 2) + "亿";
      if (a >= 1e4) return fixed(v / 1e4, 2) + "万";
    }
    return fixed(v, 0);
  }
  if (unit == "x") return fixed(v, 1) + " 倍";
  // Prices below 1 get four decimals, so 0.1234 is not cut to 0.12.
  if (unit == "price") return fixed(v, std::fabs(v) < 1 ? 4 : 2);
  if (unit == "count" || unit == "days") return fixed(v, 0);
  return fixed(v, 2);
}

std::vector<std::string> reasons_for(const Json& row, const Json& doc) {
  std::vector<std::string> out;
  const auto w = doc.find("where");
  if (w == doc.end() || w->is_null()) return out;
  // A row that fails the whole tree gets no reasons, even if single leaves hold.
  if (holds(*w, row)) collect(*w, row, doc.value("market", std::string("cn")), out);
  return out;
}

std::vector<std::string> metric_columns(const Json& doc) {
  std::vector<std::string> keys;
  if (const auto w = doc.find("where"); w != doc.end() && !w->is_null()) walk_fields(*w, keys);
  if (const auto r = doc.find("rank"); r != doc.end() && !r->is_null())
    for (const auto& item : (*r)["by"]) keys.push_back(item["field"].get<std::string>());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& k : keys) {
    const Field* f = find_field(k);
    // Enumeration fields and unknown keys are dropped, and the first use of a key sets its place.
    // seen keeps its own copy, so k can be moved out afterwards.
    if (f != nullptr && f->type != FieldType::enumeration && seen.insert(k).second) out.push_back(std::move(k));
  }
  return out;
}

}  // namespace qx::screener
