/*
 * Turns a user's alert settings into a checked, normalised form, decides whether quotes, indicator
 * series or news items meet a rule, and words the resulting notifications and rule descriptions.
 * validate_alert gathers problems in one list: read_rule first copies the type's known keys into a
 * fresh JSON object with defaults filled in, and the range, symbol and database checks run on that
 * object once its shape is known to be right. The evaluators and text builders expect such a
 * normalised rule and keep no state of their own. They read most keys through num and str, which
 * fall back to a default, but the indicator texts need "condition" to be present.
 */
#include "services/workspace/alert_rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "data/securities/lookup.h"
#include "data/symbols.h"
#include "services/backtest/block_eval.h"
#include "services/backtest/block_lang.h"
#include "services/backtest/block_text.h"
#include "services/market/news_text.h"
#include "services/screener/signal_defs.h"

namespace qx::alerts {
namespace {

using news::length_cp;
using news::prefix_cp;

// A prefix is the part of a symbol before its colon. The lists differ by alert type: CF and GF can
// have a price alert but no indicator alert, and signals cover SH, SZ and BJ alone.
const std::vector<std::string> kPricePrefixes = {"SH", "SZ", "BJ", "HK", "US", "HKI", "USI", "CF", "GF"};
const std::vector<std::string> kIndicatorPrefixes = {"SH", "SZ", "BJ", "HK", "US", "HKI", "USI"};
const std::vector<std::string> kSignalPrefixes = {"SH", "SZ", "BJ"};
// The money-flow signals' ids, in definition order.
const std::vector<std::string>& signal_ids() {
  // Built on the first call and kept, so the returned reference stays valid for the life of the
  // process.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& d : screener::DEFS()) out.push_back(d.id);
    return out;
  }();
  return ids;
}

// Strips ASCII blanks only: the space and the range from tab to carriage return. The bytes of a
// multi-byte UTF-8 character are all above that range, so Chinese text is never cut in the middle.
std::string trim(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Integers and floating-point values both pass. A numeric string such as "5" does not, so nothing
// is converted from text.
bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }
bool in(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Reads a rule object key by key into its normalised form; every key that
// fails adds "rule.<key>" "取值不合法".
class RuleReader {
 public:
  // Keeps references, so the raw object, the output and the error list must outlive the reader.
  RuleReader(const Json& raw, Json& out, std::vector<backtest::Issue>& errors)
      : raw_(raw), out_(out), errors_(errors) {}
  // Covers failures recorded through this reader only; issues that were in the shared list before
  // do not count.
  bool ok() const { return ok_; }
  // Null means the key is absent. A key present with a JSON null yields a valid pointer to that
  // null, so text, number and boolean reject it instead of using the default.
  const Json* get(const char* key) const {
    auto it = raw_.find(key);
    return it == raw_.end() ? nullptr : &*it;
  }
  // The path may go below a key, as in "keywords.2", so the issue points at the exact element.
  void fail(const std::string& path) {
    errors_.push_back({"rule." + path, "取值不合法"});
    ok_ = false;
  }
  // An absent key takes the default, or fails when there is none. An empty allowed list accepts
  // any string. The default is not checked against the list.
  void text(const char* key, const std::vector<std::string>& allowed, std::optional<std::string> def) {
    const Json* v = get(key);
    if (!v) {
      if (def) out_[key] = *def;
      else fail(key);
      return;
    }
    if (!v->is_string() || (!allowed.empty() && !in(allowed, v->get<std::string>()))) return fail(key);
    out_[key] = *v;
  }
  // Checks the type only and copies the value unchanged; ranges are judged later in
  // validate_alert, where the operator is known.
  void number(const char* key, std::optional<double> def) {
    const Json* v = get(key);
    if (!v) {
      if (def) out_[key] = *def;
      else fail(key);
      return;
    }
    if (!is_number(*v)) return fail(key);
    out_[key] = *v;
  }
  void boolean(const char* key, bool def) {
    const Json* v = get(key);
    if (!v) {
      out_[key] = def;
      return;
    }
    if (!v->is_boolean()) return fail(key);
    out_[key] = *v;
  }
  // A required list must be present and non-empty, while an optional one becomes an empty array
  // when absent. Each bad element gets its own issue by index, and the list is stored only when
  // all elements pass.
  void text_list(const char* key, const std::vector<std::string>& allowed, bool required) {
    const Json* v = get(key);
    if (!v) {
      if (required) fail(key);
      else out_[key] = Json::array();
      return;
    }
    if (!v->is_array() || (required && v->empty())) return fail(key);
    Json list = Json::array();
    bool good = true;
    for (std::size_t i = 0; i < v->size(); ++i) {
      const Json& e = (*v)[i];
      if (!e.is_string() || (!allowed.empty() && !in(allowed, e.get<std::string>()))) {
        fail(std::string(key) + "." + std::to_string(i));
        good = false;
      } else {
        list.push_back(e);
      }
    }
    if (good) out_[key] = std::move(list);
  }

 private:
  const Json& raw_;
  Json& out_;
  std::vector<backtest::Issue>& errors_;
  bool ok_ = true;
};

// Reads the type's model; false when a key failed.
bool read_rule(const std::string& type, const Json& raw, Json& out, std::vector<backtest::Issue>& errors) {
  // Only keys read here reach the output, so unknown keys in the input are dropped. Reading goes
  // on after a failure so that one pass reports every bad key. An unknown type would return true
  // with an empty rule; validate_alert rules that out beforehand.
  RuleReader r(raw, out, errors);
  if (type == "price") {
    r.text("op", {"above", "below", "change_pct_above", "change_pct_below"}, std::nullopt);
    r.number("value", std::nullopt);
  } else if (type == "indicator") {
    // Only the outer shape is tested here; validate_alert hands the contents to
    // validate_condition.
    const Json* c = r.get("condition");
    if (!c || !c->is_object()) r.fail("condition");
    else out["condition"] = *c;
    const Json* p = r.get("params");
    if (!p) {
      out["params"] = Json::object();
    } else if (!p->is_object()) {
      r.fail("params");
    } else {
      // Parameters are stored together or not at all, and each non-numeric one is named in its own
      // issue.
      bool good = true;
      for (const auto& [k, v] : p->items())
        if (!is_number(v)) {
          r.fail("params." + k);
          good = false;
        }
      if (good) out["params"] = *p;
    }
    r.text("trigger", {"edge", "level"}, "edge");
  } else if (type == "signal") {
    r.text_list("signals", signal_ids(), true);
    r.text("scope", {"symbol", "watchlist", "all"}, "watchlist");
    r.number("min_score", 0.0);
  } else if (type == "news") {
    r.text("match", {"symbol", "watchlist", "keywords", "important"}, std::nullopt);
    r.text_list("keywords", {}, false);
    r.boolean("important_only", false);
    r.text("sentiment", {"any", "positive", "negative"}, "any");
  } else if (type == "pm") {
    // Absent and null mean the same: no particular market, so the rule watches all of them.
    const Json* m = r.get("market_id");
    if (!m || m->is_null()) out["market_id"] = nullptr;
    else if (!m->is_string()) r.fail("market_id");
    else out["market_id"] = *m;
    r.text("op", {"above", "below", "change"}, std::nullopt);
    r.number("value", std::nullopt);
    r.text("window", {"1h", "1d"}, "1h");
    r.number("min_volume_24h", 10000.0);
  } else if (type == "strategy") {
    const Json* v = r.get("version_id");
    // A floating-point value is refused even when whole, such as 3.0, because the id is later read
    // as a 64-bit integer.
    if (!v || !v->is_number_integer()) r.fail("version_id");
    else out["version_id"] = *v;
  }
  return r.ok();
}

// Adds at most one issue, since each check returns before the next. A null prefix list accepts any
// kind of security. On success the symbol is replaced by the one the lookup returns, so the alert
// stores that spelling.
void check_symbol(Runtime& rt, std::optional<std::string>& symbol, const std::vector<std::string>* prefixes,
                  std::vector<backtest::Issue>& errors) {
  if (!symbol) {
    errors.push_back({"symbol", "请选择证券"});
    return;
  }
  // A malformed code is named as such before its kind is judged by a prefix it does not have.
  if (!data::is_well_formed_symbol(*symbol)) {
    errors.push_back({"symbol", data::bad_symbol_message(*symbol)});
    return;
  }
  // A symbol without a colon gets an empty prefix, which none of the lists contains.
  const auto colon = symbol->find(':');
  const std::string prefix = colon == std::string::npos ? std::string() : symbol->substr(0, colon);
  if (prefixes && !in(*prefixes, prefix)) {
    errors.push_back({"symbol", "这类证券不支持该提醒"});
    return;
  }
  try {
    // When the lookup throws, the assignment has not happened, so the message below still shows
    // the code as entered.
    symbol = get_security(rt, *symbol).symbol;
  } catch (const QxError&) {
    errors.push_back({"symbol", "证券代码不存在：" + *symbol});
  }
}

// With no database or no such table the answer is false, so the alert is refused with a normal
// issue instead of failing on the query.
bool version_exists(Runtime& rt, std::int64_t id) {
  if (!rt.sqlite || !rt.sqlite->table_exists("strategy_versions")) return false;
  return rt.sqlite->one("SELECT 1 FROM strategy_versions WHERE id = ?", {id}).has_value();
}

// The format must take exactly one double. Output beyond 63 characters is cut.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// UTF-8 bytes would be where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absent key or a value of the wrong type gives the default instead of throwing; str below does
// the same for strings.
double num(const Json& rule, const char* key, double def = 0) {
  auto it = rule.find(key);
  return it != rule.end() && is_number(*it) ? it->get<double>() : def;
}
std::string str(const Json& rule, const char* key, std::string def = {}) {
  auto it = rule.find(key);
  return it != rule.end() && it->is_string() ? it->get<std::string>() : def;
}

// Anything other than "1d" reads as one hour, matching the default read_rule fills in.
std::string window_text(const Json& rule) { return str(rule, "window", "1h") == "1d" ? "1 天" : "1 小时"; }

// Rounds to a whole number, then puts a comma wherever the digits left are a multiple of three:
// for 10000 that is at index 2, with three left, giving "10,000". Grouping works on the absolute
// value so that the sign is not counted as a digit.
std::string thousands(double v) {
  std::string digits = fmt("%.0f", std::fabs(v));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

}  // namespace

// Works on a copy and returns it only when no issue was found; otherwise one exception carries the
// whole list, so a form can mark all its fields at once. The result differs from the input:
// trimmed name, looked-up symbol, defaults filled in and fields that do not apply cleared.
AlertFields validate_alert(Runtime& rt, const AlertFields& in_fields) {
  std::vector<backtest::Issue> errors;
  AlertFields out = in_fields;
  out.name = trim(in_fields.name);
  // Measured after trimming, so a name made of blanks counts as empty and is refused.
  const std::size_t n = length_cp(out.name);
  if (n < 1 || n > 50) errors.push_back({"name", "名称应为 1–50 个字"});
  {
    // Fails for an empty list, an unknown channel or a repeated one; the set's insert reports the
    // repeat.
    std::set<std::string> seen;
    bool good = !out.channels.empty();
    for (const auto& c : out.channels) good = good && (c == "mac" || c == "feishu") && seen.insert(c).second;
    if (!good) errors.push_back({"channels", "至少选择一个渠道（桌面通知、飞书）"});
  }
  // The upper bound is 7 × 86400 = 604800 seconds; both ends are allowed.
  if (out.cooldown_sec < 60 || out.cooldown_sec > 604800)
    errors.push_back({"cooldown_sec", "冷却时间应在 1 分钟到 7 天之间"});
  // A blank symbol is treated as none, so check_symbol asks for a security instead of reporting a
  // malformed code.
  if (out.symbol && trim(*out.symbol).empty()) out.symbol.reset();
  if (out.symbol) out.symbol = data::read_symbol(trim(*out.symbol));

  const std::string& type = out.type;
  if (!in({"price", "indicator", "signal", "news", "pm", "strategy"}, type)) {
    errors.push_back({"type", "未知的提醒类型"});
  } else {
    // A null rule is read as an empty object, so the missing required keys are reported one by
    // one. Any other non-object gets the single issue below.
    const Json raw = in_fields.rule.is_object() ? in_fields.rule : Json::object();
    Json rule = Json::object();
    if (!in_fields.rule.is_null() && !in_fields.rule.is_object()) {
      errors.push_back({"rule", "取值不合法"});
    } else if (read_rule(type, raw, rule, errors)) {
      if (type == "price") {
        check_symbol(rt, out.symbol, &kPricePrefixes, errors);
        // The type checks run only after read_rule succeeded, which is why these reads can assume
        // that the keys exist with the right type.
        const std::string op = rule["op"].get<std::string>();
        const double v = rule["value"].get<double>();
        // Percentages are in percent units here, so −5 is a fall of 5%. The negated comparisons
        // also refuse NaN, which v <= 0 or v >= 0 would let through.
        if (op == "change_pct_below") {
          if (!(v < 0)) errors.push_back({"rule.value", "应小于 0（例如 −5 表示跌 5%）"});
        } else if (!(v > 0)) {
          errors.push_back({"rule.value", "应大于 0"});
        }
      } else if (type == "indicator") {
        check_symbol(rt, out.symbol, &kIndicatorPrefixes, errors);
        // Issues come back with paths under "rule.condition" and join the common list.
        for (auto& issue : backtest::validate_condition(rule["condition"], &rule["params"], "rule.condition"))
          errors.push_back(std::move(issue));
      } else if (type == "signal") {
        // The symbol matters only for the "symbol" scope. For the others it is cleared, so that a
        // leftover from the form is neither checked nor stored.
        if (rule["scope"] == "symbol") check_symbol(rt, out.symbol, &kSignalPrefixes, errors);
        else out.symbol.reset();
        const double s = rule["min_score"].get<double>();
        if (s < 0 || s > 1) errors.push_back({"rule.min_score", "强度应在 0–1 之间"});
        // Repeated signals are dropped silently, keeping the first occurrence's order: a, b, a
        // becomes a, b.
        Json unique = Json::array();
        std::set<std::string> seen;
        for (const auto& id : rule["signals"])
          if (seen.insert(id.get<std::string>()).second) unique.push_back(id);
        rule["signals"] = std::move(unique);
      } else if (type == "news") {
        // No prefix list is passed, so news can be followed for any kind of security the lookup
        // finds.
        if (rule["match"] == "symbol") check_symbol(rt, out.symbol, nullptr, errors);
        else out.symbol.reset();
        // Keywords are trimmed and blank ones dropped before counting, so the limits apply to what
        // will be stored. A list of blanks alone therefore fails as empty. Dropping blanks also
        // matters for matching, as an empty keyword would be found in every text.
        if (rule["match"] == "keywords") {
          Json kept = Json::array();
          bool long_one = false;
          for (const auto& k : rule["keywords"]) {
            std::string t = trim(k.get<std::string>());
            if (t.empty()) continue;
            long_one = long_one || length_cp(t) > 20;
            kept.push_back(std::move(t));
          }
          if (kept.empty() || kept.size() > 20 || long_one)
            errors.push_back({"rule.keywords", "关键词 1–20 个，每个 1–20 字"});
          rule["keywords"] = std::move(kept);
        }
      } else if (type == "pm") {
        std::optional<std::string> market;
        // A market id made of blanks becomes null and so means all markets.
        if (rule["market_id"].is_string()) {
          std::string m = trim(rule["market_id"].get<std::string>());
          if (!m.empty()) market = std::move(m);
        }
        rule["market_id"] = market ? Json(*market) : Json(nullptr);
        const std::string op = rule["op"].get<std::string>();
        const double v = rule["value"].get<double>();
        // Without a market only "change" is accepted. With one, the symbol is derived from the
        // market id, and whatever the caller sent as symbol is overwritten.
        if (!market) {
          out.symbol.reset();
          if (op != "change") errors.push_back({"rule.op", "不指定市场时只能按概率变化提醒"});
        } else {
          out.symbol = "PM:" + *market;
        }
        // Probabilities are fractions, unlike the percent units of price rules: 0.05 means five
        // percentage points. A change may be as large as 1, while a threshold must lie strictly
        // between 0 and 1.
        if (op == "change") {
          if (!(v > 0 && v <= 1)) errors.push_back({"rule.value", "变化应在 0–1 之间（0.05 表示 5 个百分点）"});
        } else if (!(v > 0 && v < 1)) {
          errors.push_back({"rule.value", "概率应在 0–1 之间（不含 0 和 1）"});
        }
        if (rule["min_volume_24h"].get<double>() < 0) errors.push_back({"rule.min_volume_24h", "不能为负"});
      } else if (type == "strategy") {
        out.symbol.reset();
        if (!version_exists(rt, rule["version_id"].get<std::int64_t>()))
          errors.push_back({"rule.version_id", "定版不存在"});
      }
    }
    out.rule = std::move(rule);
  }
  // Must stay after all the checks: by now the copy may hold a partly filled rule, and the throw
  // keeps it from being returned.
  if (!errors.empty()) throw bad_request("提醒设置不合法", Json{{"errors", backtest::issues_json(errors)}});
  return out;
}

// An id without a definition is shown as it is, so a stored rule can still be described.
std::string signal_label(std::string_view id) {
  const auto* def = screener::find_signal(id);
  return def ? def->name : std::string(id);
}

// Index prefixes map to the same market as shares. Symbols without a colon and other prefixes,
// such as CF, GF or PM, have no value here.
std::optional<std::string> eod_market(std::string_view symbol) {
  const auto colon = symbol.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view p = symbol.substr(0, colon);
  if (p == "SH" || p == "SZ" || p == "BJ") return "cn";
  if (p == "HK" || p == "HKI") return "hk";
  if (p == "US" || p == "USI") return "us";
  return std::nullopt;
}

// No value means the rule cannot be judged: the needed figure is missing or NaN, or the security
// is suspended. Callers must keep this apart from false, which says the condition was checked and
// not met.
std::optional<bool> eval_price(const Json& rule, const Quote& quote) {
  const std::string op = str(rule, "op");
  const bool on_price = op == "above" || op == "below";
  const std::optional<double> v = on_price ? quote.price : quote.change_pct;
  if (!v || quote.suspended || std::isnan(*v)) return std::nullopt;
  const double target = num(rule, "value");
  // The bounds are inclusive. With "change_pct_below" and a target of −5, a change of −5.2 or
  // exactly −5 matches and −4.9 does not.
  return (op == "above" || op == "change_pct_above") ? *v >= target : *v <= target;
}

// The series runs from oldest to newest. "level" looks at the last value alone; any other trigger
// also needs the one before to be false, so false, true fires and true, true does not. A single
// true value fires, as there is nothing before it.
bool eval_indicator(const std::vector<bool>& s, std::string_view trigger) {
  if (s.empty()) return false;
  if (trigger == "level") return s.back();
  return s.back() && (s.size() < 2 || !s[s.size() - 2]);
}

// An item without a score passes only when any sentiment is wanted. The threshold is inclusive and
// used with both signs.
bool sentiment_ok(const Json& rule, const NewsItem& item) {
  const std::string want = str(rule, "sentiment", "any");
  if (want == "any") return true;
  if (!item.sentiment) return false;
  return want == "positive" ? *item.sentiment >= SENTIMENT_THRESHOLD : *item.sentiment <= -SENTIMENT_THRESHOLD;
}

// The importance and sentiment filters apply to every kind of match and come first. An unknown
// match kind never matches.
bool news_matches(const Json& rule, const std::optional<std::string>& symbol, const NewsItem& item,
                  const std::set<std::string>& watchlist) {
  if (rule.value("important_only", false) && !item.important) return false;
  if (!sentiment_ok(rule, item)) return false;
  const std::string match = str(rule, "match");
  if (match == "symbol") return symbol && in(item.symbols, *symbol);
  if (match == "watchlist") {
    for (const auto& s : item.symbols)
      if (watchlist.count(s)) return true;
    return false;
  }
  if (match == "keywords") {
    // Matching is by substring with case folded on both sides. The line break between title and
    // content keeps a keyword from matching across the two.
    const std::string text = lower(item.title + "\n" + item.content);
    for (const auto& k : rule.value("keywords", Json::array()))
      if (k.is_string() && text.find(lower(k.get<std::string>())) != std::string::npos) return true;
    return false;
  }
  return match == "important" && item.important;
}

// Whole numbers print in full, because %g would turn 1234567 into 1.23457e+06. Others keep six
// significant digits: 12.5 stays "12.5" and 1234.567 becomes "1234.57".
std::string value_form(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt("%.0f", v);
  return fmt("%g", v);
}

// The sign is printed for gains too: 1.5 with two decimals gives "+1.50".
std::string signed_form(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.*f", decimals, v);
  return buf;
}

// Takes a fraction and rounds to whole percent, so 0.424 gives "42%".
std::string percent0(double fraction) { return fmt("%.0f", fraction * 100) + "%"; }

// For price levels the title states the rule and the body the current price; for daily changes the
// title carries the current change and the body the rule.
Text price_text(const Json& rule, const std::string& name, const Quote& q) {
  const std::string op = str(rule, "op");
  const bool up = op == "above" || op == "change_pct_above";
  const std::string cmp = up ? "≥" : "≤";
  if (op == "above" || op == "below") {
    std::string body = "当前 " + value_form(q.price.value_or(0));
    if (q.change_pct) body += "（" + signed_form(*q.change_pct, 2) + "%）";
    return {name + " 价格 " + cmp + " " + value_form(num(rule, "value")), body};
  }
  return {name + " 今日涨跌幅 " + signed_form(q.change_pct.value_or(0), 2) + "%",
          "规则：涨跌幅 " + cmp + " " + value_form(num(rule, "value")) + "%"};
}

Text indicator_text(const Json& rule, const std::string& name, double last_close) {
  // Rounding to four decimals hides floating-point noise; value_form may shorten further, so
  // 3.14159 shows as 3.1416 and 1234.5678 as 1234.57.
  const double rounded = std::round(last_close * 10000) / 10000;
  return {name + " 满足条件", backtest::describe(rule.at("condition")) + "；最新收盘价 " + value_form(rounded)};
}

Text signal_text(const std::string& stock_name, const std::string& signal_name, const std::string& reason) {
  return {stock_name + " 出现「" + signal_name + "」信号", reason};
}

Text signal_summary_text(const std::vector<std::string>& signal_names, const std::vector<std::string>& stock_names) {
  // Lists at most ten stocks while the title gives the full number: twelve stocks show ten names
  // followed by an ellipsis. The min keeps the end iterator inside a shorter list.
  std::vector<std::string> first(stock_names.begin(),
                                 stock_names.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, stock_names.size())));
  std::string body = join(first, "、");
  if (stock_names.size() > 10) body += "…";
  return {"今天有 " + std::to_string(stock_names.size()) + " 只股票出现「" + join(signal_names, "、") + "」信号", body};
}

Text news_text(const std::string& source_label, const NewsItem& item) {
  // An item without a title is headed by the start of its content.
  const std::string& head = item.title.empty() ? item.content : item.title;
  return {source_label + "：" + prefix_cp(head, 40), prefix_cp(item.content, 120)};
}

Text pm_threshold_text(const Json& rule, const std::string& question, double p) {
  const std::string cmp = str(rule, "op") == "above" ? "≥" : "≤";
  return {"Polymarket：" + prefix_cp(question, 40),
          "概率 " + percent0(p) + "，规则：" + cmp + " " + percent0(num(rule, "value"))};
}

// Both figures are fractions: a change of 0.05 is shown as "+5.0" percentage points.
Text pm_change_text(const Json& rule, const std::string& question, double change, double p) {
  return {"Polymarket 概率变化：" + prefix_cp(question, 40),
          window_text(rule) + "内 " + signed_form(change * 100, 1) + " 个百分点，当前 " + percent0(p)};
}

Text paper_text(const std::string& strategy_name, std::int64_t version, const std::string& date,
                const std::vector<std::string>& entries, const std::vector<std::string>& exits) {
  std::vector<std::string> parts;
  if (!entries.empty()) parts.push_back("入场候选：" + join(entries, "、"));
  if (!exits.empty()) parts.push_back("离场：" + join(exits, "、"));
  return {"【" + strategy_name + " v" + std::to_string(version) + "】" + date + " 收盘后的信号",
          join(parts, "；") + "。模拟盘将在下一交易日开盘按规则模拟成交。"};
}

const Text TEST_MAC = {"测试通知", "如果你看到这条通知，说明桌面通知可以正常显示。"};
const Text TEST_FEISHU = {"测试消息", "如果你看到这条消息，说明飞书推送配置正确。"};

// The looked-up text depends on the type: a security's name, a market's question or a strategy's
// label. Without it the symbol, market id or version number is shown instead.
std::string describe_target(const AlertFields& a, const std::optional<std::string>& looked_up) {
  const std::string sec = looked_up && a.symbol ? *looked_up + "（" + *a.symbol + "）" : a.symbol.value_or("");
  const Json& r = a.rule;
  if (a.type == "price" || a.type == "indicator") return sec;
  if (a.type == "signal") {
    const std::string scope = str(r, "scope", "watchlist");
    return scope == "symbol" ? sec : scope == "all" ? "全部 A 股" : "全部自选";
  }
  if (a.type == "news") {
    const std::string m = str(r, "match");
    return m == "symbol" ? sec : m == "watchlist" ? "全部自选" : m == "keywords" ? "关键词" : "全部新闻";
  }
  if (a.type == "pm") {
    if (!r.contains("market_id") || r["market_id"].is_null()) return "全部 Polymarket 市场";
    return "Polymarket：" + prefix_cp(looked_up.value_or(str(r, "market_id")), 30);
  }
  if (a.type == "strategy") {
    if (looked_up) return *looked_up;
    return "策略版本 " + (r.contains("version_id") ? r["version_id"].dump() : std::string());
  }
  return sec;
}

std::string describe_rule(const AlertFields& a) {
  const Json& r = a.rule;
  if (a.type == "price") {
    const std::string op = str(r, "op");
    const std::string head = op == "above"              ? "价格 ≥ "
                             : op == "below"            ? "价格 ≤ "
                             : op == "change_pct_above" ? "涨跌幅 ≥ "
                                                        : "涨跌幅 ≤ ";
    // rfind with position 0 tests for a leading "change_pct", so the percent sign follows
    // percentage rules and not prices.
    return head + value_form(num(r, "value")) + (op.rfind("change_pct", 0) == 0 ? "%" : "");
  }
  if (a.type == "indicator") {
    return backtest::describe(r.at("condition")) +
           (str(r, "trigger", "edge") == "level" ? "（每天满足时）" : "（条件刚满足时）");
  }
  if (a.type == "signal") {
    std::vector<std::string> ids;
    for (const auto& s : r.value("signals", Json::array())) ids.push_back(signal_label(s.get<std::string>()));
    std::string out = join(ids, "、");
    // A minimum of 0 filters nothing and is left out.
    if (num(r, "min_score") > 0) out += "，强度 ≥ " + value_form(num(r, "min_score"));
    return out;
  }
  if (a.type == "news") {
    const std::string m = str(r, "match");
    std::string out;
    if (m == "keywords") {
      std::vector<std::string> kws;
      for (const auto& k : r.value("keywords", Json::array())) kws.push_back(k.get<std::string>());
      out = "包含关键词：" + join(kws, "、");
    } else {
      out = m == "symbol" ? "提到这只证券的新闻" : m == "watchlist" ? "提到自选股的新闻" : "重要新闻";
    }
    // The suffix is omitted for the "important" match, which already says the same.
    if (r.value("important_only", false) && m != "important") out += "（只要重要新闻）";
    return out;
  }
  if (a.type == "pm") {
    // Built first because two cases use it: a rule for all markets, which validation limits to
    // changes and which adds the volume floor, and a change rule for one market.
    const std::string change = window_text(r) + "内变化 ≥ " + fmt("%.0f", num(r, "value") * 100) + " 个百分点";
    if (!r.contains("market_id") || r["market_id"].is_null())
      return change + "，24 小时成交额 ≥ $" + thousands(num(r, "min_volume_24h", 10000));
    const std::string op = str(r, "op");
    if (op == "above") return "概率 ≥ " + percent0(num(r, "value"));
    if (op == "below") return "概率 ≤ " + percent0(num(r, "value"));
    return change;
  }
  return "入场 / 离场信号";
}

}  // namespace qx::alerts
