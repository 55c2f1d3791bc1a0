/*
 * Checks a JSON screening document and turns it into one SQL query with bound parameters. validate
 * walks the where tree through a Validator, which gathers errors while building a normalised copy
 * with the defaults filled in, and throws at the end if it recorded one. compile_dsl reads that
 * copy without rechecking it, so a document has to pass validate first. signal_windows lists the
 * windows whose first days the caller hands to compile_dsl. The two halves meet in the normalised
 * leaf: a new operator has to be accepted in field_leaf and translated in condition.
 */
#include "services/screener/screen_lang.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/db/duck.h"
#include "services/screener/fields.h"
#include "services/screener/signal_defs.h"

namespace qx::screener {
namespace {

// Comparison operators and their SQL forms; the only operator text a query gets.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCompare = {{
    {">", ">"},
    {">=", ">="},
    {"<", "<"},
    {"<=", "<="},
    {"==", "="},
    {"!=", "<>"},
}};

// An empty result means the operator is not in the table. field_leaf relies on that to tell plain
// comparisons from between, top_pct and bottom_pct.
std::string_view sql_compare(std::string_view op) {
  for (const auto& [k, v] : kCompare)
    if (k == op) return v;
  return {};
}

std::string_view market_name(std::string_view market) { return market == "us" ? "美股" : "A 股"; }

// A given value as message text: missing or null reads None, like the
// messages users know from the assistant's tool.
std::string value_text(const Json* v) {
  if (v == nullptr || v->is_null()) return "None";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  return dump_json(*v);
}

// The pointer aims into obj and lasts no longer than it. A key present with null gives a pointer
// to a null value, not nullptr, so a null within_days is rejected as a bad value instead of taking
// the default.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }
// Booleans do not count as numbers here, so true is refused instead of being read as 1.
bool is_finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Empty values of exclude that mean the defaults.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_object() || v.is_array()) return v.empty();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return false;
}

// Carries the state of one document's walk. market has to be set before node or field runs,
// because a field may exist in one market only. Methods that return nullopt or nullptr have
// recorded at least one error by then; validate depends on this, since it looks only at errors to
// decide whether the result may be used.
class Validator {
 public:
  std::vector<DslError> errors;
  std::string market = "cn";
  int leaves = 0;

  void error(std::string path, std::string message) { errors.push_back({std::move(path), std::move(message)}); }

  // The field check of leaves and rank items; nullptr after an error.
  const Field* field(const Json* v, const std::string& path) {
    // A missing key, a non-string and an unknown name all end as an unknown field; value_text
    // shows which it was.
    const Field* f = v != nullptr && v->is_string() ? find_field(v->get_ref<const std::string&>()) : nullptr;
    if (f == nullptr) {
      error(path, "未知字段：" + value_text(v));
      return nullptr;
    }
    if (!f->in_market(market)) {
      error(path, "字段 " + std::string(f->label) + " 不适用于" + std::string(market_name(market)));
      return nullptr;
    }
    return f;
  }

  // A node at `level` (the where node is 1); nullopt when it or a part is invalid.
  std::optional<Json> node(const Json& n, int level, const std::string& path) {
    if (!n.is_object()) {
      error(path, "条件格式不正确");
      return std::nullopt;
    }
    // The keys are tried in the order all, any, not; the first one found decides the node and its
    // other keys are left out of the result. condition, visit_leaves and the functions of
    // screen_reasons.cpp use the same order.
    for (std::string_view kind : {"all", "any"}) {
      if (const Json* list = member(n, kind)) return group(*list, kind, level, path);
    }
    if (const Json* inner = member(n, "not")) {
      // A not uses up a level just as a group does, and the test comes before the descent, so
      // recursion stays bounded. With a maximum of 4, all, any and not may wrap each other on
      // levels 1 to 3 with a leaf on level 4; a fourth wrapper is refused.
      if (level >= MAX_DEPTH) {
        error(path, "条件最多嵌套 4 层");
        return std::nullopt;
      }
      auto child = node(*inner, level + 1, path + ".not");
      if (!child) return std::nullopt;
      Json out = Json::object();
      out["not"] = std::move(*child);
      return out;
    }
    // Counted before the leaf is checked, so invalid leaves count too. validate compares the total
    // with MAX_CONDS after the walk.
    ++leaves;
    if (n.contains("signal")) return signal_leaf(n, path);
    return field_leaf(n, path);
  }

 private:
  std::optional<Json> group(const Json& list, std::string_view kind, int level, const std::string& path) {
    if (level >= MAX_DEPTH) {
      error(path, "条件最多嵌套 4 层");
      return std::nullopt;
    }
    const std::string lpath = path + "." + std::string(kind);
    if (!list.is_array() || list.empty()) {
      error(lpath, std::string(kind) + " 的列表不能为空");
      return std::nullopt;
    }
    Json kids = Json::array();
    bool ok = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // A failed child does not stop the loop, so faults in later siblings are reported in the
      // same answer. The index goes into the path: the third child of a root all group is
      // where.all[2]. After a failure the whole group is dropped.
      auto child = node(list[i], level + 1, lpath + "[" + std::to_string(i) + "]");
      if (child) kids.push_back(std::move(*child));
      else ok = false;
    }
    if (!ok) return std::nullopt;
    Json out = Json::object();
    out[std::string(kind)] = std::move(kids);
    return out;
  }

  // Keeps only the id and the window. The default of 1 day is written out as well, because
  // sig_column's callers read within_days without checking that it is there.
  std::optional<Json> signal_leaf(const Json& n, const std::string& path) {
    const Json& id = n["signal"];
    if (!id.is_string() || signal_name(id.get_ref<const std::string&>()).empty()) {
      error(path, "未知信号：" + value_text(&id));
      return std::nullopt;
    }
    if (market != "cn") {
      error(path, "信号条件只适用于 A 股");
      return std::nullopt;
    }
    std::int64_t days = 1;
    if (const Json* w = member(n, "within_days")) {
      if (!is_int(*w) || w->get<std::int64_t>() < 1 || w->get<std::int64_t>() > 20) {
        error(path + ".within_days", "within_days 应为 1–20 的整数");
        return std::nullopt;
      }
      days = w->get<std::int64_t>();
    }
    Json out = Json::object();
    out["signal"] = id;
    out["within_days"] = days;
    return out;
  }

  // The field's type decides which operators are allowed, and an accepted leaf holds only what
  // condition reads. The order of the branches matters: ref comes first, then the null tests that
  // fit every type, then booleans, enumerations and finally numbers.
  std::optional<Json> field_leaf(const Json& n, const std::string& path) {
    const Field* f = field(member(n, "field"), path + ".field");
    if (f == nullptr) return std::nullopt;
    const Json* op = member(n, "op");
    // An operator that is missing or not a string becomes empty text, which matches none of the
    // branches and so ends in an error. The raw value copied into out therefore leaves this
    // function only when it is a known operator string.
    const std::string op_text = op != nullptr && op->is_string() ? op->get<std::string>() : std::string();
    Json out = Json::object();
    out["field"] = std::string(f->key);
    out["op"] = op != nullptr ? *op : Json();
    if (const Json* ref = member(n, "ref")) return comparison(n, *f, op_text, ref, path, std::move(out));

    const Json* value = member(n, "value");
    // A value given along with a null test is ignored and not copied.
    if (op_text == "is_null" || op_text == "not_null") return out;
    const std::string label(f->label);
    if (f->type == FieldType::boolean) {
      if (op_text == "is_true" || op_text == "is_false") return out;
      error(path + ".op", label + " 是布尔字段，只能用 is_true / is_false / is_null / not_null");
      return std::nullopt;
    }
    if (f->type == FieldType::enumeration) {
      if (op_text == "in" || op_text == "not_in") {
        // The pointer is tested first, so a missing value fails without being read, and the
        // element loop runs only over an array of 1 to 50 items.
        bool ok = value != nullptr && value->is_array() && !value->empty() && value->size() <= 50;
        if (ok)
          for (const auto& s : *value) ok = ok && s.is_string();
        if (!ok) return fail(path + ".value", "value 应为 1–50 个字符串");
      } else if (op_text == "==" || op_text == "!=") {
        if (value == nullptr || !value->is_string()) return fail(path + ".value", "value 应为字符串");
      } else {
        return fail(path + ".op", label + " 是枚举字段，只能用 in / not_in / == / !=");
      }
      out["value"] = *value;
      return out;
    }
    if (!sql_compare(op_text).empty()) {
      if (value == nullptr || !is_finite_number(*value)) return fail(path + ".value", "value 必须是有限数");
      out["value"] = value->get<double>();
      return out;
    }
    if (op_text == "between") return between(value, path, std::move(out));
    if (op_text == "top_pct" || op_text == "bottom_pct") {
      // Zero is refused because the compiled test is percent rank below value / 100, and no
      // percent rank is below 0.
      if (value == nullptr || !is_finite_number(*value) || value->get<double>() <= 0 || value->get<double>() > 100)
        return fail(path + ".value", "top_pct / bottom_pct 的 value 应在 (0, 100]");
      out["value"] = value->get<double>();
      return out;
    }
    return fail(path + ".op", label + " 不支持运算 " + value_text(op));
  }

  std::optional<Json> fail(std::string path, std::string message) {
    error(std::move(path), std::move(message));
    return std::nullopt;
  }

  // One side may be open, but not both, so condition can count on at least one bound. Equal bounds
  // pass: [5, 5] is accepted and [6, 5] is refused. A null bound stays null in the result, and a
  // given one is stored as a double.
  std::optional<Json> between(const Json* value, const std::string& path, Json out) {
    const std::string msg = "between 的 value 应为 [下限, 上限]，其中最多一个为 null";
    if (value == nullptr || !value->is_array() || value->size() != 2) return fail(path + ".value", msg);
    const Json& lo = (*value)[0];
    const Json& hi = (*value)[1];
    for (const Json* b : {&lo, &hi})
      if (!b->is_null() && !is_finite_number(*b)) return fail(path + ".value", msg);
    if (lo.is_null() && hi.is_null()) return fail(path + ".value", msg);
    if (!lo.is_null() && !hi.is_null() && lo.get<double>() > hi.get<double>())
      return fail(path + ".value", "between 的下限大于上限");
    out["value"] = Json::array({lo.is_null() ? Json() : Json(lo.get<double>()), hi.is_null() ? Json() : Json(hi.get<double>())});
    return out;
  }

  // Builds the test "field op ref * mult". out arrives with field and op set and gains ref and
  // mult, which is 1 when not given. Both fields must be numeric and share a unit, which keeps a
  // percentage from being compared with an amount of money.
  std::optional<Json> comparison(const Json& n, const Field& f, const std::string& op_text, const Json* ref,
                                 const std::string& path, Json out) {
    // condition looks for ref before it looks at a value, so accepting both keys would silently
    // lose the value.
    if (n.contains("value")) return fail(path, "ref 和 value 不能同时出现");
    if (f.type != FieldType::number ||
        !(op_text == ">" || op_text == ">=" || op_text == "<" || op_text == "<="))
      return fail(path + ".op", "字段对比只支持 > ≥ < ≤");
    const Field* r = field(ref, path + ".ref");
    if (r == nullptr) return std::nullopt;
    if (r->type != FieldType::number) return fail(path + ".ref", std::string(r->label) + " 不是数值字段");
    if (r->unit != f.unit)
      return fail(path, std::string(f.label) + " 和 " + std::string(r->label) + " 的单位不同，不能直接比较");
    double mult = 1.0;
    if (const Json* m = member(n, "mult")) {
      if (!is_finite_number(*m)) return fail(path + ".mult", "mult 必须是有限数");
      mult = m->get<double>();
    }
    out["ref"] = std::string(r->key);
    out["mult"] = mult;
    return out;
  }
};

// A faulty item is recorded and skipped, so the returned list can be shorter than the input;
// validate throws before such a list is used. order and weight are written out even when
// defaulted, since compile_dsl reads both without a check.
Json validate_rank(Validator& v, const Json& rank) {
  const Json* by = rank.is_object() ? member(rank, "by") : nullptr;
  if (by == nullptr || !by->is_array() || by->empty() || by->size() > 5) {
    v.error("rank.by", "rank.by 应为 1–5 项");
    return Json();
  }
  Json items = Json::array();
  for (std::size_t i = 0; i < by->size(); ++i) {
    const std::string path = "rank.by[" + std::to_string(i) + "]";
    const Json& item = (*by)[i];
    if (!item.is_object()) {
      v.error(path, "排序项格式不正确");
      continue;
    }
    const Field* f = v.field(member(item, "field"), path + ".field");
    if (f == nullptr) continue;
    if (f->type != FieldType::number) {
      v.error(path + ".field", std::string(f->label) + " 不是数值字段，不能用于排序");
      continue;
    }
    std::string order = "desc";
    if (const Json* o = member(item, "order")) {
      if (!o->is_string() || (*o != "asc" && *o != "desc")) {
        v.error(path + ".order", "order 应为 asc 或 desc");
        continue;
      }
      order = o->get<std::string>();
    }
    double weight = 1.0;
    if (const Json* w = member(item, "weight")) {
      // Weights above 0 keep their total above 0, and compile_dsl divides the score by that total.
      if (!is_finite_number(*w) || w->get<double>() <= 0) {
        v.error(path + ".weight", "weight 必须大于 0");
        continue;
      }
      weight = w->get<double>();
    }
    Json out = Json::object();
    out["field"] = std::string(f->key);
    out["order"] = order;
    out["weight"] = weight;
    items.push_back(std::move(out));
  }
  Json out = Json::object();
  out["by"] = std::move(items);
  return out;
}

// ---- compilation ----

void visit_leaves(const Json& node, const auto& fn) {
  // A null where means no conditions, so fn is not called at all.
  if (node.is_null()) return;
  for (std::string_view kind : {"all", "any"}) {
    if (const Json* list = member(node, kind)) {
      for (const auto& c : *list) visit_leaves(c, fn);
      return;
    }
  }
  // Leaves under a not are visited too: the negated test still needs their columns in the query.
  if (const Json* inner = member(node, "not")) return visit_leaves(*inner, fn);
  fn(node);
}

// key has to be a registry key, as those of a normalised document are, because the lookup result
// is used directly. The name written is the registry's own.
std::string col(std::string_view key) { return db::quote_ident(find_field(key)->key); }

// The window column of a percent-rank leaf, built only from a registry key.
std::string pr_column(std::string_view key, bool descending) {
  // The suffix keeps a top and a bottom test on the same field in separate columns. pr_name in
  // screen_reasons.cpp builds the same name to read the cell back, so the two have to change
  // together.
  return "pr_" + std::string(find_field(key)->key) + (descending ? "_d" : "_a");
}

// The window length is part of the name: one signal asked for over 3 and over 5 days gets two
// columns, ending in _3 and _5. leaf_holds and leaf_reason in screen_reasons.cpp rebuild this name
// to find the cell, so the pattern has to stay the same there.
std::string sig_column(std::string_view id, std::int64_t days) {
  if (const SignalDef* d = find_signal(id)) return "sig_" + d->id + "_" + std::to_string(days);
  throw std::logic_error("unknown signal in a normalised document");
}

// A leaf or group as a two-valued SQL test (an unknown comparison counts as false).
std::string condition(const Json& node, db::Params& params) {
  // Parameters bind by position. The recursion writes its question marks from left to right and
  // appends to params in the same order, so a test's text and its parameters have to be added
  // together.
  for (std::string_view kind : {"all", "any"}) {
    if (const Json* list = member(node, kind)) {
      std::string out = "(";
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out += kind == "all" ? " AND " : " OR ";
        out += condition((*list)[i], params);
      }
      return out + ")";
    }
  }
  if (const Json* inner = member(node, "not")) return "(NOT " + condition(*inner, params) + ")";
  // The column holds the latest event date inside the window, so not null means that the signal
  // fired in it.
  if (const Json* sig = member(node, "signal"))
    return "(" + db::quote_ident(sig_column(sig->get<std::string>(), node["within_days"].get<std::int64_t>())) +
           " IS NOT NULL)";

  const std::string key = node["field"].get<std::string>();
  const std::string f = col(key);
  const std::string op = node["op"].get<std::string>();
  if (op == "is_null") return "(" + f + " IS NULL)";
  if (op == "not_null") return "(" + f + " IS NOT NULL)";
  if (op == "is_true") return "(" + f + " IS TRUE)";
  if (op == "is_false") return "(" + f + " IS FALSE)";
  // The conditional yields a copy or an empty value, and binding it to a const reference keeps
  // that temporary alive to the end of the function.
  const Json& value = node.contains("value") ? node["value"] : Json();
  std::string test;
  if (const Json* ref = member(node, "ref")) {
    test = f + " " + std::string(sql_compare(op)) + " " + col(ref->get<std::string>()) + " * ?";
    params.emplace_back(node["mult"].get<double>());
  } else if (op == "in" || op == "not_in") {
    // The list is bound as one array parameter, so the query has a single placeholder however many
    // items there are.
    std::vector<db::Value> items;
    for (const auto& s : value) items.emplace_back(s.get<std::string>());
    test = std::string(op == "not_in" ? "NOT " : "") + "list_contains(?::VARCHAR[], " + f + ")";
    params.emplace_back(std::move(items));
  } else if (op == "between") {
    std::vector<std::string> parts;
    if (!value[0].is_null()) {
      parts.push_back(f + " >= ?");
      params.emplace_back(value[0].get<double>());
    }
    if (!value[1].is_null()) {
      parts.push_back(f + " <= ?");
      params.emplace_back(value[1].get<double>());
    }
    // parts has one or two entries, because validation refuses a between with two null bounds.
    test = parts.size() == 2 ? parts[0] + " AND " + parts[1] : parts[0];
  } else if (op == "top_pct" || op == "bottom_pct") {
    // percent_rank gives the first row 0. Among 101 rows without ties, a value of 10 sets the
    // limit 0.1, and ranks 1 to 10 pass with 0 to 0.09. The null test is needed because rows
    // without a value get a percent rank as well.
    test = f + " IS NOT NULL AND " + db::quote_ident(pr_column(key, op == "top_pct")) + " < ?";
    params.emplace_back(value.get<double>() / 100.0);
  } else {
    test = f + " " + std::string(sql_compare(op)) + " ?";
    if (value.is_string()) params.emplace_back(value.get<std::string>());
    else params.emplace_back(value.get<double>());
  }
  // With a null field the bare test is NULL, and so is its negation, which would drop the row
  // either way. The coalesce makes the test false and its negation true, the same answer that
  // holds in screen_reasons.cpp gives.
  return "coalesce(" + test + ", false)";
}

// The columns a screen reads: the symbol, the answer's own (close, change,
// market value, industry) and every field the document names. Reading only
// these keeps a screen from loading the whole wide row of every stock.
std::string row_columns(const Json& doc) {
  // symbol is needed for the join with the signal events and total_mv for the final order. The
  // filter columns of the base set, such as list_days, need no place here because they are tested
  // inside the base query itself.
  std::vector<std::string_view> keys = {"symbol", "close", "change_pct", "total_mv",
                                        doc["market"] == "us" ? "gics_sector" : "sw_l1_name"};
  // Adds a key once, since a column selected twice would make later references to it ambiguous.
  auto add = [&](std::string_view key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(find_field(key)->key);
  };
  visit_leaves(doc["where"], [&](const Json& leaf) {
    if (const Json* f = member(leaf, "field")) add(f->get_ref<const std::string&>());
    if (const Json* r = member(leaf, "ref")) add(r->get_ref<const std::string&>());
  });
  if (!doc["rank"].is_null())
    for (const auto& item : doc["rank"]["by"]) add(item["field"].get_ref<const std::string&>());
  std::string out;
  for (const auto k : keys) out += (out.empty() ? "" : ", ") + db::quote_ident(k);
  return out;
}

// Whatever the input, the result is one of two fixed words, so the document's own text is not
// copied into the query.
std::string order_sql(const std::string& order) { return order == "asc" ? "ASC" : "DESC"; }

}  // namespace

std::string_view signal_name(std::string_view id) {
  const SignalDef* d = find_signal(id);
  return d != nullptr ? std::string_view(d->name) : std::string_view();
}

QxError dsl_invalid(const std::vector<DslError>& errors) {
  Json list = Json::array();
  for (const auto& e : errors) list.push_back(Json{{"path", e.path}, {"message", e.message}});
  Json detail = Json::object();
  detail["errors"] = std::move(list);
  return QxError("DSL_INVALID", 400, errors.empty() ? std::string("选股条件不正确") : errors.front().message, detail);
}

Json validate(const Json& doc) {
  Validator v;
  if (!doc.is_object()) throw dsl_invalid({{"", "选股条件应为 JSON 对象"}});
  if (const Json* ver = member(doc, "version"); ver != nullptr && !(is_int(*ver) && ver->get<std::int64_t>() == 1))
    v.error("version", "version 必须是 1");
  if (const Json* m = member(doc, "market")) {
    // A bad market ends validation at once: the field checks that follow would otherwise be judged
    // against the wrong market.
    if (!m->is_string() || (*m != "cn" && *m != "us")) {
      v.error("market", "market 应为 cn 或 us");
      throw dsl_invalid(v.errors);
    }
    v.market = m->get<std::string>();
  }

  bool st = true;
  std::int64_t min_list_days = MIN_LIST_DAYS;
  // An empty value keeps both defaults, so exclude set to false does not switch the filters off.
  // That takes an object with st false and min_list_days 0.
  if (const Json* ex = member(doc, "exclude"); ex != nullptr && !is_empty_value(*ex)) {
    if (!ex->is_object()) {
      v.error("exclude", "exclude 格式不正确");
    } else {
      if (const Json* s = member(*ex, "st")) {
        if (s->is_boolean()) st = s->get<bool>();
        else v.error("exclude.st", "st 应为 true / false");
      }
      if (const Json* d = member(*ex, "min_list_days")) {
        if (is_int(*d) && d->get<std::int64_t>() >= 0 && d->get<std::int64_t>() <= 1000)
          min_list_days = d->get<std::int64_t>();
        else v.error("exclude.min_list_days", "min_list_days 应为 0–1000 的整数");
      }
    }
  }

  Json where;
  if (const Json* w = member(doc, "where"); w != nullptr && !w->is_null()) {
    // When the walk fails, where stays null, which would read as "no conditions"; the error
    // recorded with it makes validate throw before that can happen.
    if (auto n = v.node(*w, 1, "where")) where = std::move(*n);
    if (v.leaves > MAX_CONDS) v.error("where", "最多 30 个条件");
  }

  Json rank;
  if (const Json* r = member(doc, "rank"); r != nullptr && !r->is_null()) rank = validate_rank(v, *r);

  std::int64_t limit = 200;
  if (const Json* l = member(doc, "limit")) {
    if (is_int(*l) && l->get<std::int64_t>() >= 1 && l->get<std::int64_t>() <= 500) limit = l->get<std::int64_t>();
    else v.error("limit", "limit 应为 1–500 的整数");
  }
  if (!v.errors.empty()) throw dsl_invalid(v.errors);

  Json out = Json::object();
  // All six keys are written every time, with an absent where or rank as null, because compile_dsl
  // indexes them without looking whether they exist.
  out["version"] = 1;
  out["market"] = v.market;
  out["exclude"] = Json::object();
  out["exclude"]["st"] = st;
  out["exclude"]["min_list_days"] = min_list_days;
  out["where"] = std::move(where);
  out["rank"] = std::move(rank);
  out["limit"] = limit;
  return out;
}

// Two leaves with a window of 5 days give one entry, and a null where gives an empty set.
std::set<int> signal_windows(const Json& doc) {
  std::set<int> out;
  if (const Json* w = member(doc, "where"))
    visit_leaves(*w, [&](const Json& leaf) {
      if (leaf.contains("signal")) out.insert(static_cast<int>(leaf["within_days"].get<std::int64_t>()));
    });
  return out;
}

Compiled compile_dsl(const Json& doc, const std::vector<std::string>& universe, std::int32_t date,
                     std::optional<int> limit, const std::map<int, std::int32_t>& signal_start) {
  Compiled c;
  const bool st = doc["exclude"]["st"].get<bool>();
  // The universe is one list parameter joined as a set (a hash semi-join),
  // not tested element by element per row.
  std::string base_where = "date = ? AND market = ? AND symbol IN (SELECT unnest(?::VARCHAR[]))";
  // A null is_st counts as false and keeps the row. A null list_days counts as 0 and drops the row
  // unless the minimum is 0.
  if (st) base_where += " AND NOT coalesce(is_st, false)";
  base_where += " AND coalesce(list_days, 0) >= ?";
  const db::Params base_params = {db::DateDays{date}, doc["market"].get<std::string>(), db::Value(universe),
                                  doc["exclude"]["min_list_days"].get<std::int64_t>()};
  // base_count travels on the rows of the screen, so a screen without hits returns none; this
  // query gives the size of the base set by itself.
  c.base_sql = "SELECT count(*) FROM features_daily WHERE " + base_where;
  c.base_params = base_params;

  // Window columns, each named once; signal windows come from one grouped
  // read of the events between the earliest window start and the date.
  std::vector<std::string> windows;
  std::vector<std::pair<std::string, std::pair<std::string, std::int32_t>>> sig_windows;  // column, (id, start)
  // Shared by both kinds of window column. Two leaves that need the same column add it once, and
  // both conditions refer to it.
  std::set<std::string> seen;
  const Json& where = doc["where"];
  visit_leaves(where, [&](const Json& leaf) {
    if (const Json* sig = member(leaf, "signal")) {
      const auto days = leaf["within_days"].get<std::int64_t>();
      std::string name = sig_column(sig->get<std::string>(), days);
      if (!seen.insert(name).second) return;
      const auto it = signal_start.find(static_cast<int>(days));
      // A window without a given start shrinks to the screening date alone.
      sig_windows.push_back({name, {sig->get<std::string>(), it != signal_start.end() ? it->second : date}});
      windows.push_back("sig." + db::quote_ident(name));
      return;
    }
    const std::string op = leaf["op"].get<std::string>();
    if (op != "top_pct" && op != "bottom_pct") return;
    const std::string key = leaf["field"].get<std::string>();
    std::string name = pr_column(key, op == "top_pct");
    if (!seen.insert(name).second) return;
    // These ranks are taken in win, before the conditions filter anything, so the top 10 percent
    // means 10 percent of the base set and not of the rows that pass the other tests. NULLS LAST
    // puts rows without a value at the end in both directions.
    windows.push_back("percent_rank() OVER (ORDER BY " + col(key) + (op == "top_pct" ? " DESC" : " ASC") +
                      " NULLS LAST) AS " + db::quote_ident(name));
  });

  // From here on, parameters are appended in the order of the text: base filter, signal windows,
  // conditions, rank weights, limit. Moving a clause means moving its parameters with it.
  c.params = base_params;
  std::string sql = "WITH base AS (SELECT " + row_columns(doc) + " FROM features_daily WHERE " + base_where + ")";
  if (!sig_windows.empty()) {
    // The earliest start bounds the shared read, and each column's own filter narrows it again.
    // With starts on days 100 and 103 and a date of 105, the events of 100 to 105 are read once,
    // and the second column ignores those before 103.
    std::int32_t first = date;
    sql += ", sig AS (SELECT symbol";
    for (const auto& [name, w] : sig_windows) {
      sql += ", max(date) FILTER (WHERE signal_id = ? AND date >= ?) AS " + db::quote_ident(name);
      c.params.emplace_back(w.first);
      c.params.emplace_back(db::DateDays{w.second});
      first = std::min(first, w.second);
    }
    sql += " FROM signal_events WHERE date >= ? AND date <= ? GROUP BY symbol)";
    c.params.emplace_back(db::DateDays{first});
    c.params.emplace_back(db::DateDays{date});
  }
  sql += ", win AS (SELECT base.*, count(*) OVER () AS base_count";
  for (const auto& w : windows) sql += ", " + w;
  // The left join keeps stocks without events, with null signal columns. An inner join would lose
  // rows that can still pass through an any or a not.
  sql += sig_windows.empty() ? " FROM base" : " FROM base LEFT JOIN sig ON sig.symbol = base.symbol";
  sql += "), hit AS (SELECT * FROM win";
  if (!where.is_null()) sql += " WHERE " + condition(where, c.params);
  sql += "), scored AS (SELECT *, ";
  const Json& rank = doc["rank"];
  if (rank.is_null() || rank["by"].empty()) {
    // Without a ranking the score is a typed null, so the final order falls to total_mv and then
    // symbol.
    sql += "CAST(NULL AS DOUBLE)";
  } else {
    double total = 0;
    std::string sum;
    // These percent ranks run over hit, so a score is relative to the rows that passed. The first
    // row of an item has rank 0 and earns its full weight: with weights 2 and 1 and ranks 0 and
    // 0.5, the score is 100 * (2 + 0.5) / 3, about 83.3.
    for (const auto& item : rank["by"]) {
      const double w = item["weight"].get<double>();
      total += w;
      if (!sum.empty()) sum += " + ";
      sum += "? * (1 - percent_rank() OVER (ORDER BY " + col(item["field"].get<std::string>()) + " " +
             order_sql(item["order"].get<std::string>()) + " NULLS LAST))";
      c.params.emplace_back(w);
    }
    sql += "100.0 * (" + sum + ") / ?";
    c.params.emplace_back(total);
  }
  // symbol settles the remaining ties, so the order and the cut made by LIMIT are repeatable.
  sql += " AS score FROM hit) SELECT * FROM scored ORDER BY score DESC NULLS LAST, total_mv DESC NULLS LAST, "
         "symbol ASC LIMIT ?";
  std::int64_t n = doc["limit"].get<std::int64_t>();
  // With a document limit of 200, a given 50 lowers it to 50, while 500, 0 or a negative number
  // leaves it at 200.
  if (limit && *limit > 0 && *limit < n) n = *limit;
  c.params.emplace_back(n);
  c.sql = std::move(sql);
  return c;
}

}  // namespace qx::screener
