/*
 * Turns report data into Markdown and Markdown back into plain text. Outside text goes through
 * md_escape before md_table or a list line takes it in. to_plain_text works the other way: it
 * splits the report into lines, drops the rule rows of tables and hands the other lines to
 * plain_line, which strips the markup first and the backslashes last. The two character sets below
 * tie both directions together: a character that md_escape guards has to be in the set that
 * plain_line unescapes.
 */
#include "services/workspace/report_md.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace qx::reports {
namespace {

constexpr std::string_view kSpecial = "\\*_[]()<>|#`";
// Holds +, - and . besides kSpecial, because md_escape guards those three at the start of a text.
constexpr std::string_view kUnescape = "\\*_[]()<>|#`+-.";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// NaN counts as missing too, so the formatters below print a dash for it instead of "nan".
bool missing(std::optional<double> v) { return !v || std::isnan(*v); }

// Cells of a table line "| a | b |" split at bars without a backslash before.
std::vector<std::string> cells_of(std::string_view line) {
  std::vector<std::string> out;
  // The outer bars are cut off unseen, so the line must have passed table_line first.
  line.remove_prefix(1);
  line.remove_suffix(1);
  std::string cur;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // md_table puts a blank before each inner bar, so a cell that ends in an escaped backslash
    // does not hide the bar after it.
    if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) {
      out.emplace_back(trim(cur));
      cur.clear();
    } else {
      cur += line[i];
    }
  }
  out.emplace_back(trim(cur));
  return out;
}

bool separator_cell(std::string_view c) {
  if (!c.empty() && c.front() == ':') c.remove_prefix(1);
  if (!c.empty() && c.back() == ':') c.remove_suffix(1);
  // Colons at either end are gone by now: ":---:" counts as "---" and passes, while "--" stays
  // ordinary text.
  if (c.size() < 3) return false;
  for (char ch : c)
    if (ch != '-') return false;
  return true;
}

bool table_line(std::string_view line) { return line.size() >= 2 && line.front() == '|' && line.back() == '|'; }

// The search goes on from the erased place, so "****" vanishes in two steps.
void erase_all(std::string& s, std::string_view what) {
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

// [text](address) -> text; an escaped bracket opens no link.
std::string drop_links(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[' && (i == 0 || s[i - 1] != '\\')) {
      const auto close = s.find(']', i + 1);
      if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == '(') {
        const auto end = s.find(')', close + 2);
        if (end != std::string::npos) {
          // For "[a](b)c" this appends "a" and resumes at "c". Without a closing bracket or
          // parenthesis the "[" is copied like any other character.
          out.append(s, i + 1, close - i - 1);
          i = end + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

std::string plain_line(std::string_view raw) {
  std::string_view line = trim(raw);
  std::string s;
  if (table_line(line)) {
    const auto cells = cells_of(line);
    for (std::size_t i = 0; i < cells.size(); ++i) s += (i ? "  " : "") + cells[i];
  } else {
    s = std::string(line);
  }
  // Only number signs at the very start are removed; one from outside text is written "\#" and so
  // survives.
  std::size_t p = 0;
  while (p < s.size() && s[p] == '#') ++p;
  if (p > 0) {
    while (p < s.size() && s[p] == ' ') ++p;
    s.erase(0, p);
  }
  if (!s.empty() && s[0] == '>') s.erase(0, s.size() > 1 && s[1] == ' ' ? 2 : 1);
  // Markup goes before the escapes: "\*\*" holds no "**" here and comes out as two literal stars.
  // Unescaping first would delete them.
  erase_all(s, "**");
  erase_all(s, "<sub>");
  erase_all(s, "</sub>");
  s = drop_links(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && kUnescape.find(s[i + 1]) != std::string_view::npos) {
      out += s[++i];
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string md_escape(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  // Line breaks with the blanks around them become one blank.
  std::string one;
  const std::string& t = *text;
  for (std::size_t i = 0; i < t.size();) {
    // "a \n b" becomes "a b": blanks already copied are popped, those that follow are skipped, and
    // one blank stands for the whole run.
    if (t[i] == '\n' || t[i] == '\r') {
      while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.pop_back();
      while (i < t.size() && blank(t[i])) ++i;
      one += ' ';
      continue;
    }
    one += t[i++];
  }
  std::string out;
  for (char c : one) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  std::size_t p = 0;
  while (p < out.size() && (out[p] == ' ' || out[p] == '\t')) ++p;
  // "- x" would start a list, "-5%" would not, so the blank after the sign is required.
  if (p + 1 < out.size() && (out[p] == '-' || out[p] == '+') && out[p + 1] == ' ') {
    out.insert(p, "\\");
  } else {
    std::size_t q = p;
    while (q < out.size() && out[q] >= '0' && out[q] <= '9') ++q;
    // The same for numbered lists: "12. x" becomes "12\. x", while "12.5" is left alone.
    if (q > p && q + 1 < out.size() && out[q] == '.' && out[q + 1] == ' ') out.insert(q, "\\");
  }
  return out;
}

std::string fmt_pct(std::optional<double> v, int digits) {
  if (missing(v)) return std::string(MISSING);
  return fmt::format("{:+.{}f}%", *v, digits);
}

std::string fmt_amount(std::optional<double> v) {
  if (missing(v)) return std::string(MISSING);
  // The unit is chosen by magnitude, so an outflow of -250000000 reads "-2.50 亿".
  const double a = std::abs(*v);
  if (a >= 1e8) return fmt::format("{:.2f} 亿", *v / 1e8);
  if (a >= 1e4) return fmt::format("{:.2f} 万", *v / 1e4);
  return fmt::format("{:.0f}", *v);
}

std::string fmt_price(std::optional<double> v, int precision) {
  if (missing(v)) return std::string(MISSING);
  return fmt::format("{:.{}f}", *v, precision);
}

std::string fmt_num(std::optional<double> v, int digits) { return fmt_price(v, digits); }

std::string md_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  auto line = [](const std::vector<std::string>& cells) {
    std::string s = "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) s += (i ? " | " : "") + cells[i];
    return s + " |";
  };
  std::string out = line(headers) + "\n|";
  for (std::size_t i = 0; i < headers.size(); ++i) out += "---|";
  for (const auto& r : rows) out += "\n" + line(r);
  return out;
}

Ends split_ends(std::size_t n, std::size_t k) {
  Ends e;
  // The top end gets the odd entry: n = 5 and k = 3 give 3 and 2, n = 10 gives 3 and 3.
  e.top = std::min(k, (n + 1) / 2);
  e.bottom = std::min(k, n - e.top);
  return e;
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_ends(const std::vector<std::string>& ranked,
                                                                         std::size_t k) {
  const Ends e = split_ends(ranked.size(), k);
  std::vector<std::string> top(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(e.top));
  std::vector<std::string> bottom;
  for (std::size_t i = 0; i < e.bottom; ++i) bottom.push_back(ranked[ranked.size() - 1 - i]);
  return {std::move(top), std::move(bottom)};
}

std::string to_plain_text(std::string_view md) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= md.size()) {
    auto end = md.find('\n', start);
    if (end == std::string_view::npos) end = md.size();
    const std::string_view line = trim(md.substr(start, end - start));
    bool sep = false;
    if (table_line(line)) {
      sep = true;
      // One cell that is no dash run makes the row content and keeps it.
      for (const auto& c : cells_of(line)) sep = sep && separator_cell(c);
    }
    if (!sep) lines.push_back(plain_line(line));
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  std::string out;
  int run = 0;
  for (char c : joined) {
    run = c == '\n' ? run + 1 : 0;
    // Two line breaks in a row are kept, which is one empty line; further ones are dropped.
    if (run <= 2) out += c;
  }
  return std::string(trim(out));
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; the others each begin a character.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string cut(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of character n + 1: for "涨停板" and n = 2 that is byte 6, so two
      // whole characters remain.
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

}  // namespace qx::reports
