// Alert rules: what a rule of each type may say, the check before a rule is
// stored (every problem collected into one 400 "提醒设置不合法"), the pure
// predicates the engine applies to fresh data, and every Chinese text an alert
// produces or that describes a rule. Nothing here keeps state: arming,
// cooldowns and rate limits belong to the engine.
//
// Thread-safety: pure functions; validate_alert reads the runtime's stores,
// which guard themselves.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "services/market/quotes.h"

namespace qx {
struct Runtime;
}

namespace qx::alerts {

inline constexpr std::int64_t DEFAULT_COOLDOWN = 3600;
inline constexpr double SENTIMENT_THRESHOLD = 0.3;

// The seven stored fields of a rule.
struct AlertFields {
  std::string name;
  std::string type;
  std::optional<std::string> symbol;
  Json rule;  // an object
  std::vector<std::string> channels{"mac"};
  std::int64_t cooldown_sec = DEFAULT_COOLDOWN;
  bool enabled = true;
};

// Checks and normalises (trimmed name, the symbol kept or nulled per type,
// the rule with every key of its type). Raises QxError BAD_REQUEST
// "提醒设置不合法" with detail.errors [{path, message}] in the order found.
AlertFields validate_alert(Runtime& rt, const AlertFields& in);

// "cn", "hk", "us" for indicator rules' symbols; nullopt otherwise.
std::optional<std::string> eod_market(std::string_view symbol);
// The users' name of a money-flow signal id (the id itself when unknown).
std::string signal_label(std::string_view id);

// True, false, or nullopt when the quote cannot be judged (value missing,
// suspended).
std::optional<bool> eval_price(const Json& rule, const Quote& quote);
// "edge": the last value true and (with two or more) the one before false;
// "level": the last value. Empty: false.
bool eval_indicator(const std::vector<bool>& series, std::string_view trigger);

// A news item as the rules read it.
struct NewsItem {
  std::string id;
  std::string cluster_id;
  std::string title;
  std::string content;
  std::string source;
  std::vector<std::string> symbols;
  bool important = false;
  std::optional<double> sentiment;
  std::optional<std::string> published_at;  // ISO
};
bool sentiment_ok(const Json& rule, const NewsItem& item);
bool news_matches(const Json& rule, const std::optional<std::string>& symbol, const NewsItem& item,
                  const std::set<std::string>& watchlist);

// Number forms: whole numbers as their digits, else %g (6 significant).
std::string value_form(double v);
// Always signed, with the given decimals ("+1.50").
std::string signed_form(double v, int decimals);
// A fraction as a percentage without decimals ("45%").
std::string percent0(double fraction);

struct Text {
  std::string title;
  std::string body;
};
Text price_text(const Json& rule, const std::string& name, const Quote& quote);
Text indicator_text(const Json& rule, const std::string& name, double last_close);
Text signal_text(const std::string& stock_name, const std::string& signal_name, const std::string& reason);
Text signal_summary_text(const std::vector<std::string>& signal_names, const std::vector<std::string>& stock_names);
Text news_text(const std::string& source_label, const NewsItem& item);
Text pm_threshold_text(const Json& rule, const std::string& question, double p);
Text pm_change_text(const Json& rule, const std::string& question, double change, double p);
Text paper_text(const std::string& strategy_name, std::int64_t version, const std::string& date,
                const std::vector<std::string>& entries, const std::vector<std::string>& exits);
extern const Text TEST_MAC;
extern const Text TEST_FEISHU;

// What a rule watches; `looked_up` is the security name, pm question or
// version label when known.
std::string describe_target(const AlertFields& rule, const std::optional<std::string>& looked_up);
// The rule's condition in words.
std::string describe_rule(const AlertFields& rule);

}  // namespace qx::alerts
