#include "services/market/news_text.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/base/digest.h"
#include "core/base/log.h"
#include "core/base/tz.h"

namespace qx::news {

namespace {

const log::Logger lg("quibex.news");

// ---- UTF-8 <-> code points (bad bytes read as U+FFFD) ----------------------

// Calls fn(code point) for each character until fn returns false.
template <class F>
void for_each_cp(std::string_view s, F&& fn) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!fn(char32_t(b))) return;
      ++i;
      continue;
    }
    int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (b >= 0xF5) len = 0;
    char32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      if (!fn(char32_t(0xFFFD))) return;
      ++i;
      continue;
    }
    if (!fn(cp)) return;
    i += len;
  }
}

std::u32string decode(std::string_view s) {
  std::u32string out(s.size(), U'\0');
  std::size_t n = 0;
  for_each_cp(s, [&](char32_t c) {
    out[n++] = c;
    return true;
  });
  out.resize(n);
  return out;
}

// Writes the UTF-8 form of cp at p (room for four bytes); returns its end.
[[gnu::always_inline]] inline char* put_utf8(char* p, char32_t cp) {
  if (cp < 0x80) {
    *p++ = char(cp);
  } else if (cp < 0x800) {
    *p++ = char(0xC0 | (cp >> 6));
    *p++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = char(0xE0 | (cp >> 12));
    *p++ = char(0x80 | ((cp >> 6) & 0x3F));
    *p++ = char(0x80 | (cp & 0x3F));
  } else {
    *p++ = char(0xF0 | (cp >> 18));
    *p++ = char(0x80 | ((cp >> 12) & 0x3F));
    *p++ = char(0x80 | ((cp >> 6) & 0x3F));
    *p++ = char(0x80 | (cp & 0x3F));
  }
  return p;
}

std::string encode(std::u32string_view s) {
  std::string out(s.size() * 4, '\0');
  char* p = out.data();
  for (char32_t c : s) p = put_utf8(p, c);
  out.resize(std::size_t(p - out.data()));
  return out;
}

// ---- character classes ------------------------------------------------------
//
// The rules ask ICU a handful of questions about every character of every
// item; ICU's property look-ups are fast but not free, so the answers for the
// Basic Multilingual Plane are read from ICU once into a table.

enum CharBits : std::uint8_t {
  kSpace = 1,       // ICU white space (either definition)
  kPunctSep = 2,    // general category P or Z
  kPunctSepSym = 4, // general category P, Z or S
  kDecimal = 8,     // decimal digit (Nd)
  kHasLower = 16,   // u_tolower changes it
  kNfkcInert = 32,  // NFKC leaves it alone in any context
};

const icu::Normalizer2& nfkc_instance() {
  static const icu::Normalizer2* n = [] {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFKCInstance(err);
    if (!p || U_FAILURE(err)) throw std::runtime_error("ICU NFKC data missing");
    return p;
  }();
  return *n;
}

std::uint8_t classify(char32_t c) {
  const auto u = UChar32(c);
  const std::uint32_t gc = U_GET_GC_MASK(u);
  std::uint8_t b = 0;
  if (u_isUWhiteSpace(u) || u_isspace(u)) b |= kSpace;
  if (gc & (U_GC_P_MASK | U_GC_Z_MASK)) b |= kPunctSep;
  if (gc & (U_GC_P_MASK | U_GC_Z_MASK | U_GC_S_MASK)) b |= kPunctSepSym;
  if (u_charType(u) == U_DECIMAL_DIGIT_NUMBER) b |= kDecimal;
  if (u_tolower(u) != u) b |= kHasLower;
  if (nfkc_instance().isInert(u)) b |= kNfkcInert;
  return b;
}

[[gnu::always_inline]] inline std::uint8_t char_bits(char32_t c) {
  static const auto table = [] {
    auto t = std::make_unique<std::array<std::uint8_t, 0x10000>>();
    for (char32_t c = 0; c < 0x10000; ++c) (*t)[c] = classify(c);
    return t;
  }();
  return c < 0x10000 ? (*table)[c] : classify(c);
}

bool is_space(char32_t c) { return char_bits(c) & kSpace; }

std::u32string trim(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

// ---- character references ---------------------------------------------------

struct Entity {
  std::string_view name;
  std::string_view value;
  bool legacy;
};
constexpr Entity kEntities[] = {
#include "services/market/generated/html_entities.inc"
};

const Entity* find_entity(std::u32string_view name) {
  std::string key;
  for (char32_t c : name) {
    if (c > 0x7F) return nullptr;
    key.push_back(char(c));
  }
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), key,
                             [](const Entity& e, const std::string& k) { return e.name < k; });
  return it != std::end(kEntities) && it->name == key ? it : nullptr;
}

// Windows-1252 readings of the C1 references, as browsers decode them.
constexpr std::array<char32_t, 32> kC1 = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// The text of one numeric reference's value (possibly empty).
std::u32string numeric_ref(std::uint64_t num, bool overflow) {
  if (overflow || num > 0x10FFFF || (num >= 0xD800 && num <= 0xDFFF) || num == 0) return U"\uFFFD";
  if (num == 0x0D) return U"\r";
  if (num >= 0x80 && num <= 0x9F) return std::u32string(1, kC1[num - 0x80]);
  if ((num >= 0x1 && num <= 0x8) || num == 0xB || (num >= 0xE && num <= 0x1F) || num == 0x7F ||
      (num >= 0xFDD0 && num <= 0xFDEF) || (num & 0xFFFE) == 0xFFFE)
    return {};
  return std::u32string(1, char32_t(num));
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_val(char32_t c) { return c <= '9' ? int(c - '0') : c <= 'F' ? int(c - 'A' + 10) : int(c - 'a' + 10); }

std::u32string unescape(std::u32string&& text) {
  if (text.find(U'&') == std::u32string::npos) return std::move(text);
  std::u32string_view s = text;
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    if (s[i] != U'&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < n && s[j] == U'#') {
      bool hex = j + 1 < n && (s[j + 1] == U'x' || s[j + 1] == U'X');
      std::size_t k = j + (hex ? 2 : 1), start = k;
      std::uint64_t num = 0;
      bool overflow = false;
      while (k < n && (hex ? is_hex(s[k]) : (s[k] >= U'0' && s[k] <= U'9'))) {
        num = num * (hex ? 16 : 10) + std::uint64_t(hex ? hex_val(s[k]) : int(s[k] - U'0'));
        if (num > 0x10FFFF) overflow = true, num = 0x110000;
        ++k;
      }
      if (k == start) {  // "&#" without digits stays as it is
        out.push_back(s[i++]);
        continue;
      }
      if (k < n && s[k] == U';') ++k;
      out += numeric_ref(num, overflow);
      i = k;
      continue;
    }
    // A name: up to 32 characters other than blanks, '<', '&', '#' and ';'.
    std::size_t k = j;
    while (k < n && k - j < 32) {
      char32_t c = s[k];
      if (c == U'\t' || c == U'\n' || c == U'\f' || c == U' ' || c == U'<' || c == U'&' || c == U'#' || c == U';')
        break;
      ++k;
    }
    if (k == j) {
      out.push_back(s[i++]);
      continue;
    }
    bool semi = k < n && s[k] == U';';
    std::u32string_view name = s.substr(j, k - j);
    const Entity* e = find_entity(name);
    if (e && (semi || e->legacy)) {
      out += decode(e->value);
      i = semi ? k + 1 : k;
      continue;
    }
    // The longest legacy name the text starts with (it needs no ';').
    bool done = false;
    for (std::size_t len = name.size() - (semi ? 0 : 1); len >= 2 && !done; --len) {
      if (len > name.size()) continue;
      const Entity* p = find_entity(name.substr(0, len));
      if (p && p->legacy) {
        out += decode(p->value);
        i = j + len;
        done = true;
      }
    }
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

std::u32string strip_tags(std::u32string&& text) {
  if (text.find(U'<') == std::u32string::npos) return std::move(text);
  std::u32string_view s = text;
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == U'<' && i + 1 < s.size() && s[i + 1] != U'>') {
      std::size_t close = s.find(U'>', i + 1);
      if (close != std::u32string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::u32string nfkc(std::u32string&& s) {
  const icu::Normalizer2& n = nfkc_instance();
  // A text of inert characters only is its own normal form (the common case
  // for plain text); ICU is asked only about the others.
  if (std::all_of(s.begin(), s.end(), [](char32_t c) { return char_bits(c) & kNfkcInert; })) return std::move(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), int32_t(s.size()));
  UErrorCode err = U_ZERO_ERROR;
  if (n.isNormalized(u, err) && U_SUCCESS(err)) return std::move(s);
  err = U_ZERO_ERROR;
  icu::UnicodeString r = n.normalize(u, err);
  if (U_FAILURE(err)) return std::move(s);
  std::u32string out(std::size_t(r.countChar32()), U'\0');
  err = U_ZERO_ERROR;
  r.toUTF32(reinterpret_cast<UChar32*>(out.data()), int32_t(out.size()), err);
  return out;
}

bool zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF; }

std::u32string clean32(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  std::u32string s = nfkc(strip_tags(unescape(decode(*text))));
  // Compacts in place: the write position never passes the read position.
  std::size_t w = 0;
  bool pending_space = false;
  for (char32_t c : s) {
    if (zero_width(c)) continue;
    if (is_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && w > 0) s[w++] = U' ';
    pending_space = false;
    s[w++] = c;
  }
  s.resize(w);
  return s;
}

bool starts_with(std::u32string_view s, std::u32string_view p) { return s.substr(0, p.size()) == p; }

// ---- links ------------------------------------------------------------------

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

int hexdig(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' as blank, %XX escapes; invalid UTF-8 afterwards reads as U+FFFD.
std::string form_unquote(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexdig(s[i + 1]) >= 0 && hexdig(s[i + 2]) >= 0) {
      raw.push_back(char(hexdig(s[i + 1]) * 16 + hexdig(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  return encode(decode(raw));
}

std::string form_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}


// Time text to an instant: with an offset as given, without one China time.
std::optional<SysTime> parse_time(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t t = text.find_first_of("T ");
  bool zoned = text.back() == 'Z' || text.back() == 'z' ||
               (t != std::string_view::npos && text.find_first_of("+-", t) != std::string_view::npos);
  std::string fixed(text);
  if (t != std::string_view::npos) fixed[t] = 'T';
  auto p = parse_iso_time(fixed);
  if (!p) {
    // A bare date counts as its midnight.
    auto d = parse_iso_date(fixed);
    if (!d) return std::nullopt;
    p = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::days(*d)));
  }
  if (zoned) return p;
  return *p - std::chrono::hours(8);
}

}  // namespace

std::size_t length_cp(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string prefix_cp(std::string_view text, std::size_t n) {
  std::u32string s = decode(text);
  if (s.size() > n) s.resize(n);
  return encode(s);
}

std::string china_iso(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto local = secs + std::chrono::hours(8);
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(local - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02lld+08:00", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}

std::string CleanNews::published_iso() const { return china_iso(published_at); }

std::string clean_text(const std::optional<std::string>& text) { return encode(clean32(text)); }

TitleSplit split_title(const std::optional<std::string>& title, const std::string& content) {
  if (!title && !content.starts_with("【")) return {std::nullopt, content};
  std::u32string c = decode(content);
  if (!title) {
    if (!c.empty() && c[0] == U'【') {
      std::size_t limit = std::min(c.size(), BRACKET_SCAN);
      for (std::size_t i = 1; i < limit; ++i) {
        if (c[i] != U'】') continue;
        std::u32string head = trim(std::u32string_view(c).substr(1, i - 1));
        std::u32string rest = trim(std::u32string_view(c).substr(i + 1));
        return {head.empty() ? std::nullopt : std::optional<std::string>(encode(head)), encode(rest)};
      }
    }
    return {std::nullopt, content};
  }
  std::u32string t = decode(*title);
  std::u32string bracketed = U"【" + t + U"】";
  std::size_t cut = starts_with(c, bracketed) ? bracketed.size() : starts_with(c, t) ? t.size() : 0;
  if (cut > 0) {
    std::u32string rest = trim(std::u32string_view(c).substr(cut));
    if (!rest.empty()) return {title, encode(rest)};
  }
  return {title, content};
}

std::string canonical_url(std::string_view url) {
  std::string s(url);
  std::u32string t = trim(decode(s));
  s = encode(t);

  std::string scheme;
  std::size_t colon = s.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = s[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) ok = false;
    }
    if (ok) {
      scheme = lower_ascii(s.substr(0, colon));
      s = s.substr(colon + 1);
    }
  }
  std::string netloc;
  bool has_netloc = s.rfind("//", 0) == 0;
  if (has_netloc) {
    std::size_t end = s.find_first_of("/?#", 2);
    if (end == std::string::npos) end = s.size();
    netloc = lower_ascii(s.substr(2, end - 2));
    s = s.substr(end);
  }
  if (auto h = s.find('#'); h != std::string::npos) s.resize(h);
  std::string query;
  if (auto q = s.find('?'); q != std::string::npos) {
    query = s.substr(q + 1);
    s.resize(q);
  }
  const std::string& path = s;

  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string_view piece(query.data() + start, amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string name = form_unquote(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : form_unquote(piece.substr(eq + 1));
      std::string lname = lower_ascii(name);
      if (!(lname.rfind("utm_", 0) == 0 || lname == "spm" || lname == "from")) pairs.emplace_back(name, value);
    }
    start = amp + 1;
  }
  std::sort(pairs.begin(), pairs.end());

  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_netloc) {
    out += "//" + netloc;
    if (!path.empty() && path[0] != '/') out += "/";
  }
  out += path;
  std::string encoded;
  for (const auto& [k, v] : pairs) encoded += (encoded.empty() ? "" : "&") + form_quote(k) + "=" + form_quote(v);
  if (!encoded.empty()) out += "?" + encoded;
  return out;
}

namespace {

// norm_for_id's text, cut to its first `limit` code points.
std::string norm_for_id_prefix(std::string_view text, std::size_t limit) {
  std::string out(std::min(text.size(), limit) * 4, '\0');
  char* p = out.data();
  std::size_t kept = 0;
  for_each_cp(text, [&](char32_t c) {
    if (kept == limit) return false;
    if (!(char_bits(c) & (kPunctSep | kSpace))) {
      p = put_utf8(p, c);
      ++kept;
    }
    return true;
  });
  out.resize(std::size_t(p - out.data()));
  return out;
}

}  // namespace

std::string norm_for_id(std::string_view text) { return norm_for_id_prefix(text, text.size()); }

std::string sha1_hex(std::string_view in) {
  // Fetched once: EVP_sha1() would look the implementation up on every call.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                                                   &EVP_MD_free);
  return hex_digest(md ? md.get() : EVP_sha1(), in);
}

std::string news_id(const CleanNews& item) {
  if (item.url && !item.url->empty()) return sha1_hex(item.source + "|" + canonical_url(*item.url));
  std::string text = item.title ? *item.title + item.content : std::string();
  std::string norm = norm_for_id_prefix(item.title ? std::string_view(text) : std::string_view(item.content), 80);
  return sha1_hex(item.source + "|" + item.published_iso() + "|" + norm);
}

std::optional<CleanNews> normalize(const RawNews& raw, SysTime now) {
  CleanNews item;
  std::string title = clean_text(raw.title);
  std::string content = clean_text(raw.content);
  TitleSplit split = split_title(title.empty() ? std::nullopt : std::optional<std::string>(title), content);
  if (length_cp(split.content) < MIN_CONTENT) return std::nullopt;
  auto t = parse_time(raw.published_at);
  if (!t) return std::nullopt;
  if (*t > now + FUTURE_TOLERANCE) {
    lg.warning("news {} item published in the future ({}); using the current time", raw.source, raw.published_at);
    *t = now;
  }
  item.source = raw.source;
  item.published_at = std::chrono::floor<std::chrono::seconds>(*t);
  item.title = std::move(split.title);
  item.content = std::move(split.content);
  if (raw.url && !raw.url->empty()) item.url = raw.url;
  item.src_important = raw.src_important;
  return item;
}

std::string norm_for_cluster(const std::optional<std::string>& title, std::string_view content) {
  // Bytes are joined before decoding, as a title ending in a cut sequence
  // reads on into the content.
  std::string joined;
  if (title && !title->empty()) {
    joined.reserve(title->size() + content.size());
    joined.append(*title).append(content);
    content = joined;
  }
  std::string out(std::min(content.size(), NORM_LEN) * 4, '\0');
  char* p = out.data();
  bool in_digits = false;
  std::size_t taken = 0;
  for_each_cp(content, [&](char32_t c) {
    if (taken++ == NORM_LEN) return false;
    const std::uint8_t b = char_bits(c);
    if (b & kPunctSepSym) return true;
    if (b & kDecimal) {
      if (!in_digits) *p++ = '0';
      in_digits = true;
      return true;
    }
    in_digits = false;
    p = put_utf8(p, b & kHasLower ? char32_t(u_tolower(UChar32(c))) : c);
    return true;
  });
  out.resize(std::size_t(p - out.data()));
  return out;
}

namespace {

// BLAKE2b hashes of code-point pairs, per thread. News texts share most of
// their pairs, so the table answers nearly every look-up once warm; it is an
// open-addressing table of plain slots (one memory access per look-up) that
// doubles up to kMaxSlots and then starts over.
class PairMemo {
 public:
  static constexpr std::size_t kMaxSlots = std::size_t(1) << 22;  // 64 MiB

  // Makes room for `n` more pairs; false when `n` alone would overfill the
  // largest table (the caller then hashes without it).
  bool reserve(std::size_t n) {
    if ((used_ + n) * 10 <= slots_.size() * 7) return true;
    if (n * 10 > kMaxSlots * 7) return false;
    std::size_t want = std::max<std::size_t>(slots_.size(), std::size_t(1) << 14);
    while ((used_ + n) * 10 > want * 7 && want < kMaxSlots) want *= 2;
    if ((used_ + n) * 10 > want * 7) {  // the largest table is full: start over
      std::fill(slots_.begin(), slots_.end(), Slot{});
      used_ = 0;
      return true;
    }
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(want));
    shift_ = 64 - std::countr_zero(want);
    for (const Slot& s : old)
      if (s.key) *find(s.key) = s;
    return true;
  }
  void prefetch(std::uint64_t pair) const { __builtin_prefetch(&slots_[home(pair + 1)]); }
  // The hash of the pair (a << 21 | b).
  std::uint64_t get(std::uint64_t pair) {
    Slot* s = find(pair + 1);
    if (!s->key) {
      *s = {pair + 1, blake2b_8(pair)};
      ++used_;
    }
    return s->hash;
  }
  // BLAKE2b with an 8-byte digest of the pair's UTF-8 bytes, read big-endian.
  static std::uint64_t blake2b_8(std::uint64_t pair) {
    unsigned char bytes[8];
    char* end = put_utf8(put_utf8(reinterpret_cast<char*>(bytes), char32_t(pair >> 21)), char32_t(pair & 0x1FFFFF));
    unsigned char out[8];
    crypto_generichash(out, sizeof out, bytes, std::size_t(end - reinterpret_cast<char*>(bytes)), nullptr, 0);
    std::uint64_t h = 0;
    for (unsigned char b : out) h = (h << 8) | b;
    return h;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;  // pair + 1; 0 marks a free slot
    std::uint64_t hash = 0;
  };
  std::size_t home(std::uint64_t key) const { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  Slot* find(std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask)
      if (slots_[i].key == key || !slots_[i].key) return &slots_[i];
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  int shift_ = 64;
};

// Byte b spread over a word, bit k of b in byte k: adding these words counts
// eight bit positions at once, one per byte.
constexpr std::array<std::uint64_t, 256> kSpread = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 8; ++k)
      if (b >> k & 1) t[b] |= std::uint64_t(1) << (8 * k);
  return t;
}();

}  // namespace

std::uint64_t simhash(std::string_view norm) {
  static const int sodium_ready = sodium_init();  // picks the fastest BLAKE2b code
  (void)sodium_ready;
  thread_local std::vector<std::uint64_t> pairs;
  thread_local PairMemo memo;
  pairs.clear();
  char32_t prev = 0;
  bool first = true;
  for_each_cp(norm, [&](char32_t c) {
    if (!first) pairs.push_back(std::uint64_t(prev) << 21 | c);
    first = false;
    prev = c;
    return true;
  });
  if (pairs.empty()) return 0;
  const bool memo_ok = memo.reserve(pairs.size());
  // The look-ups miss the cache when the table is large: ask for the slots a
  // few pairs ahead so the misses overlap.
  constexpr std::size_t kAhead = 16;
  if (memo_ok)
    for (std::size_t i = 0; i < std::min(kAhead, pairs.size()); ++i) memo.prefetch(pairs[i]);
  // A pair occurring w times weighs w: counting every occurrence is the same
  // sum. Bit i ends up set when more pairs have it set than not.
  std::array<std::uint32_t, 64> ones{};
  std::array<std::uint64_t, 8> lanes{};
  auto flush = [&] {
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j) ones[std::size_t(8 * k + j)] += std::uint32_t(lanes[std::size_t(k)] >> (8 * j) & 0xFF);
    lanes = {};
  };
  std::size_t in_lanes = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (memo_ok && i + kAhead < pairs.size()) memo.prefetch(pairs[i + kAhead]);
    const std::uint64_t h = memo_ok ? memo.get(pairs[i]) : PairMemo::blake2b_8(pairs[i]);
    for (int k = 0; k < 8; ++k) lanes[std::size_t(k)] += kSpread[h >> (8 * k) & 0xFF];
    if (++in_lanes == 255) {
      flush();
      in_lanes = 0;
    }
  }
  flush();
  std::uint64_t fp = 0;
  for (int bit = 0; bit < 64; ++bit)
    if (2 * std::uint64_t(ones[std::size_t(bit)]) > pairs.size()) fp |= std::uint64_t(1) << bit;
  return fp;
}

std::string to_hex(std::uint64_t fingerprint) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fingerprint));
  return buf;
}

std::optional<std::uint64_t> from_hex(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *text) {
    int d = hexdig(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | std::uint64_t(d);
  }
  return v;
}

}  // namespace qx::news
