#include "services/ai/guard.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "core/base/log.h"

namespace qx::ai {
namespace {

struct Replacement {
  std::string_view word;
  std::string_view with;
};

// Longer words first so that they win where several start at one place.
constexpr std::array<Replacement, 15> kReplacements = {{
    {"净买入", "净流入"},
    {"净卖出", "净流出"},
    {"买入金额", "买方金额"},
    {"卖出金额", "卖方金额"},
    {"买入额", "买方金额"},
    {"卖出额", "卖方金额"},
    {"买入", "入场"},
    {"卖出", "离场"},
    {"加仓", "增持"},
    {"减仓", "减持"},
    {"清仓", "全部离场"},
    {"抄底", "低位入场"},
    {"逃顶", "高位离场"},
    {"买点", "偏多信号位"},
    {"卖点", "偏空信号位"},
}};

// The longest table word starting at pos (its index), or -1.
int match_at(std::string_view text, std::size_t pos) {
  int best = -1;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < kReplacements.size(); ++i) {
    const auto w = kReplacements[i].word;
    if (w.size() > best_len && text.substr(pos, w.size()) == w) {
      best = static_cast<int>(i);
      best_len = w.size();
    }
  }
  return best;
}

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offsets of the starts of the last n characters of text (fewer when the
// text is shorter), nearest first.
std::vector<std::size_t> tail_starts(std::string_view text, std::size_t n) {
  std::vector<std::size_t> out;
  std::size_t i = text.size();
  while (i > 0 && out.size() < n) {
    --i;
    while (i > 0 && is_cont(static_cast<unsigned char>(text[i]))) --i;
    out.push_back(i);
  }
  return out;
}

// The length of text without an unfinished UTF-8 sequence at its end.
std::size_t complete_prefix(std::string_view text) {
  std::size_t i = text.size();
  std::size_t back = 0;
  while (i > 0 && back < 4) {
    --i;
    ++back;
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_cont(c)) continue;
    const std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return back >= need ? text.size() : i;
  }
  return text.size();
}

// Whether tail is a proper beginning of some table word.
bool is_proper_prefix(std::string_view tail) {
  for (const auto& r : kReplacements)
    if (tail.size() < r.word.size() && r.word.substr(0, tail.size()) == tail) return true;
  return false;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iprefix(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[pos + i]) != word[i]) return false;
  return true;
}

constexpr std::array<std::string_view, 6> kOurTags = {"external_data", "data",       "task",
                                                      "page_context",  "user_query", "validation_errors"};
constexpr std::array<std::string_view, 9> kSources = {"pm",           "lhb",           "news",           "notice",
                                                      "daily_report", "user_selection", "event_calendar", "institution",
                                                      "github"};
constexpr std::string_view kHidden = "[已隐藏]";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Replaces runs of [A-Za-z0-9_-] (or [A-Za-z0-9-] when no underscore) that
// follow a literal prefix.
void scrub_prefixed(std::string& text, std::string_view prefix, bool underscore) {
  std::size_t pos = 0;
  auto allowed = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           (underscore && c == '_');
  };
  while ((pos = text.find(prefix, pos)) != std::string::npos) {
    std::size_t end = pos + prefix.size();
    while (end < text.size() && allowed(text[end])) ++end;
    if (end == pos + prefix.size()) {
      pos = end;
      continue;
    }
    text.replace(pos, end - pos, kHidden);
    pos += kHidden.size();
  }
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

}  // namespace

Filtered filter_text(std::string_view text) {
  Filtered out;
  out.text.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    int m = match_at(text, i);
    if (m >= 0) {
      out.text += kReplacements[m].with;
      i += kReplacements[m].word.size();
      ++out.count;
    } else {
      out.text += text[i++];
    }
  }
  return out;
}

std::vector<SseEvent> StreamFilter::feed(std::string_view piece) {
  buf_.append(piece);
  // Pieces may end inside a UTF-8 character: its bytes wait for the rest.
  const std::size_t whole = complete_prefix(buf_);
  const std::string_view done(buf_.data(), whole);
  // The hold: the longest tail (at most 3 characters) that may begin a word.
  std::size_t cut = whole;
  for (std::size_t start : tail_starts(done, 3)) {
    if (is_proper_prefix(done.substr(start))) cut = start;
  }
  // A word that starts before the cut and ends after it moves the cut back.
  std::string_view b(buf_);
  for (std::size_t i = 0; i < cut; ++i) {
    int m = match_at(b, i);
    if (m < 0) continue;
    std::size_t end = i + kReplacements[m].word.size();
    if (end > cut) {
      cut = i;
      break;
    }
    i = end - 1;
  }
  std::vector<SseEvent> out;
  std::string head = buf_.substr(0, cut);
  buf_.erase(0, cut);
  emit(head, false, out);
  return out;
}

std::vector<SseEvent> StreamFilter::flush() {
  std::vector<SseEvent> out;
  std::string all = std::move(buf_);
  buf_.clear();
  emit(all, true, out);
  return out;
}

void StreamFilter::emit(std::string_view text, bool final, std::vector<SseEvent>& out) {
  if (text.empty() && !final) return;
  Filtered f = filter_text(text);
  count_ += f.count;
  if (!f.text.empty()) out.push_back({"delta", Json{{"text", f.text}}});
  line_ += f.text;
  std::vector<std::string> done;
  std::size_t nl;
  while ((nl = line_.find('\n')) != std::string::npos) {
    done.push_back(line_.substr(0, nl));
    line_.erase(0, nl + 1);
  }
  if (final && !line_.empty()) {
    done.push_back(std::move(line_));
    line_.clear();
  }
  for (const auto& l : done) {
    if (l.rfind("## ", 0) != 0) continue;
    std::string_view title = std::string_view(l).substr(3);
    while (!title.empty() && is_space(title.front())) title.remove_prefix(1);
    while (!title.empty() && is_space(title.back())) title.remove_suffix(1);
    ++section_index_;
    out.push_back({"section", Json{{"index", section_index_}, {"title", std::string(title)}}});
  }
}

std::string escape_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') {
      out += text[i];
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j < text.size() && text[j] == '/') ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    bool ours = false;
    for (std::string_view tag : kOurTags) {
      if (!iprefix(text, j, tag)) continue;
      std::size_t end = j + tag.size();
      if (end == text.size() || !word_char(text[end])) {
        ours = true;
        break;
      }
    }
    out += ours ? "&lt;" : "<";
  }
  return out;
}

std::string clean_external(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    s += c;
  }
  // A newline followed by two or more blank lines becomes exactly two newlines.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\n') {
      out += s[i++];
      continue;
    }
    // Count the blank lines that follow this newline.
    std::size_t j = i + 1;
    int blanks = 0;
    std::size_t after = j;
    while (true) {
      std::size_t k = j;
      while (k < s.size() && s[k] != '\n' && is_space(s[k])) ++k;
      if (k < s.size() && s[k] == '\n') {
        ++blanks;
        j = k + 1;
        after = j;
      } else {
        break;
      }
    }
    if (blanks >= 2) {
      out += "\n\n";
      i = after;
    } else {
      out += '\n';
      ++i;
    }
  }
  return out;
}

std::string wrap_external(std::string_view source, std::string_view text) {
  if (std::find(kSources.begin(), kSources.end(), source) == kSources.end())
    throw std::logic_error("wrap_external: unknown source " + std::string(source));
  std::string out = "<external_data source=\"" + std::string(source) + "\">\n";
  out += escape_tags(clean_external(text));
  out += "\n</external_data>";
  return out;
}

std::string scrub_secrets(std::string_view text, const std::vector<std::string>& extra) {
  std::string out(text);
  scrub_prefixed(out, "sk-ant-", true);
  scrub_prefixed(out, "https://open.feishu.cn/open-apis/bot/v2/hook/", false);
  scrub_prefixed(out, "https://open.larksuite.com/open-apis/bot/v2/hook/", false);
  std::vector<std::string> values = log::known_secrets();
  values.insert(values.end(), extra.begin(), extra.end());
  std::erase_if(values, [](const std::string& v) { return utf8_length(v) < 8; });
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& v : values) replace_all(out, v, kHidden);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if (!is_cont(static_cast<unsigned char>(c))) ++n;
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_cont(static_cast<unsigned char>(text[i]))) continue;
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace qx::ai
