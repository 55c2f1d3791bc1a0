// The market data pack: the titled Markdown sections every task hands the
// model, their rendering within a character budget, and the number and text
// formatters the tools share with it (so numbers, units and tables read the
// same wherever the model meets them).
//
// Formatters take a "missing" value (absent, NaN or infinite) to the empty
// text. `safe` and `safe_many` gather one section each so a failing source
// costs one section, never the pack. Pure functions; thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/time.h"

namespace qx {
struct Meta;
}

namespace qx::ai {

inline constexpr std::string_view kUnavailable = "数据源暂时不可用";
inline constexpr std::size_t kMaxPack = 40000;

struct PackSection {
  std::string key;
  std::string title;
  std::optional<std::string> as_of;
  std::string body;
  int priority = 2;  // 1 never dropped, 3 dropped first
  std::string external;  // outside-source name, empty: none
  bool stale = false;
  std::optional<std::string> note;  // set: unavailable, body ignored
};

// ---- labels
std::string market_label(std::string_view market);  // raw market when unknown
std::string period_label(std::string_view period);
std::string bias_label(std::string_view bias);      // "" when unknown
std::string level_label(std::string_view level);    // "" when unknown
std::string event_type_word(std::string_view type);  // raw type when unknown

struct MoneyUnit {
  double divisor;
  const char* name;
  int decimals;
};
MoneyUnit money_unit(std::string_view market);

// ---- formatters
std::string fmt_price(std::optional<double> v);
std::string fmt_pct(std::optional<double> v, bool sign = false);
std::string fmt_money(std::optional<double> v, std::string_view market);
std::string fmt_ratio(std::optional<double> v);
// price, pct, pct_signed, money (with market), ratio, int; others: the number.
std::string fmt_value(std::optional<double> v, std::string_view kind, std::string_view market = "cn");
// "" → "无数据", else the text followed by the unit.
std::string or_none(const std::string& text, std::string_view unit = "");
std::string csv(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);
std::string bullets(const std::vector<std::pair<std::string, std::string>>& items);
// Trimmed; longer than n characters: its first n - 1 characters and "…".
std::string cut(std::string_view text, std::size_t n);
std::string as_of_text(std::optional<SysTime> t);
// A date or date-time text: ISO date-times in China time, else the first 16 characters.
std::string as_of_text(std::string_view text);
std::string ts_date(std::int64_t ms);
std::string date_text(std::int32_t day);  // YYYY-MM-DD
struct MetaInfo {
  std::optional<std::string> as_of;
  bool stale = false;
};
MetaInfo meta_info(const Meta& meta);

// ---- sections and packs
std::string render_section(const PackSection& s);
struct RenderedPack {
  std::string text;
  std::vector<std::string> stale_titles;
};
RenderedPack render_pack(const std::vector<PackSection>& sections, std::size_t budget = kMaxPack);
PackSection safe(std::string key, std::string title, const std::function<PackSection()>& build, int priority = 2);
std::vector<PackSection> safe_many(std::string key, std::string title,
                                   const std::function<std::vector<PackSection>()>& build);
// A section that is unavailable for the reason.
PackSection unavailable(std::string key, std::string title, std::string note, int priority = 2);

}  // namespace qx::ai
