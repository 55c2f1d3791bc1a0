// The Markdown pieces the daily reports are written with: escaping outside
// text, the number formats ("—" for a missing value), tables, the two ends of
// a ranking, the plain-text form of a report (Feishu messages and desktop
// excerpts) and cutting a text at a number of characters.
//
// Lengths count Unicode code points, and a cut never splits a character.
// Pure functions; safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::reports {

inline constexpr std::string_view MISSING = "—";

// Outside text for a table cell or a list line: line breaks (with the
// blanks around them) become one blank, Markdown's special characters get a
// backslash, and the text never starts a list.
std::string md_escape(const std::optional<std::string>& text);

std::string fmt_pct(std::optional<double> v, int digits = 2);  // "+1.25%"
std::string fmt_amount(std::optional<double> v);               // "1.23 亿", "1.23 万", "999"
std::string fmt_price(std::optional<double> v, int precision = 2);
std::string fmt_num(std::optional<double> v, int digits = 0);

std::string md_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// The two ends of a ranking of n entries sorted from highest to lowest: the
// first `top` entries, and the last `bottom` entries (lowest first); they
// never share an entry.
struct Ends {
  std::size_t top = 0;
  std::size_t bottom = 0;
};
Ends split_ends(std::size_t n, std::size_t k);
// The labels of both ends: top in order, bottom lowest first.
std::pair<std::vector<std::string>, std::vector<std::string>> split_ends(const std::vector<std::string>& ranked,
                                                                         std::size_t k);

// The report's text without Markdown: tables as rows of cells two blanks
// apart, no headings' number signs, quotes, bold, <sub> or link addresses,
// escapes removed.
std::string to_plain_text(std::string_view md);

std::size_t code_points(std::string_view text);
// The first n code points of the text.
std::string cut(std::string_view text, std::size_t n);

}  // namespace qx::reports
