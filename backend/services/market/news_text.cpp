#include "services/market/news_text.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/base/tz.h"

namespace qx::news {

namespace {

const log::Logger lg("quibex.news");

// ---- UTF-8 <-> code points (bad bytes read as U+FFFD) ----------------------

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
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
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)) || u_isspace(UChar32(c)); }

std::u32string trim(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

bool in_categories(char32_t c, std::uint32_t mask) { return (U_GET_GC_MASK(UChar32(c)) & mask) != 0; }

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

std::u32string unescape(std::u32string_view s) {
  if (s.find(U'&') == std::u32string_view::npos) return std::u32string(s);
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

std::u32string strip_tags(std::u32string_view s) {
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

std::u32string nfkc(const std::u32string& s) {
  UErrorCode err = U_ZERO_ERROR;
  static const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
  if (!n) throw std::runtime_error("ICU NFKC data missing");
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), int32_t(s.size()));
  err = U_ZERO_ERROR;
  if (n->isNormalized(u, err) && U_SUCCESS(err)) return s;
  err = U_ZERO_ERROR;
  icu::UnicodeString r = n->normalize(u, err);
  if (U_FAILURE(err)) return s;
  std::u32string out(std::size_t(r.countChar32()), U'\0');
  err = U_ZERO_ERROR;
  r.toUTF32(reinterpret_cast<UChar32*>(out.data()), int32_t(out.size()), err);
  return out;
}

bool zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF; }

std::u32string clean32(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  std::u32string s = nfkc(strip_tags(unescape(decode(*text))));
  std::u32string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (char32_t c : s) {
    if (zero_width(c)) continue;
    if (is_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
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

std::string sha1_hex(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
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

std::string norm_for_id(std::string_view text) {
  std::u32string out;
  for (char32_t c : decode(text))
    if (!in_categories(c, U_GC_P_MASK | U_GC_Z_MASK) && !is_space(c)) out.push_back(c);
  return encode(out);
}

std::string news_id(const CleanNews& item) {
  if (item.url && !item.url->empty()) return sha1_hex(item.source + "|" + canonical_url(*item.url));
  std::string norm = norm_for_id(item.title.value_or("") + item.content);
  return sha1_hex(item.source + "|" + item.published_iso() + "|" + prefix_cp(norm, 80));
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
  std::u32string s = decode(title.value_or("") + std::string(content));
  if (s.size() > NORM_LEN) s.resize(NORM_LEN);
  std::u32string out;
  out.reserve(s.size());
  bool in_digits = false;
  for (char32_t c : s) {
    if (in_categories(c, U_GC_P_MASK | U_GC_Z_MASK | U_GC_S_MASK)) continue;
    if (u_charType(UChar32(c)) == U_DECIMAL_DIGIT_NUMBER) {
      if (!in_digits) out.push_back(U'0');
      in_digits = true;
      continue;
    }
    in_digits = false;
    out.push_back(char32_t(u_tolower(UChar32(c))));
  }
  return encode(out);
}

std::uint64_t simhash(std::string_view norm) {
  static const int sodium_ready = sodium_init();  // picks the fastest BLAKE2b code
  (void)sodium_ready;
  std::u32string s = decode(norm);
  if (s.size() < 2) return 0;
  // Pair hashes repeat across news texts: remember them per thread.
  thread_local std::unordered_map<std::uint64_t, std::uint64_t> memo;
  if (memo.size() > (1u << 20)) memo.clear();
  std::vector<std::uint64_t> keys;
  keys.reserve(s.size() - 1);
  for (std::size_t i = 0; i + 1 < s.size(); ++i) keys.push_back((std::uint64_t(s[i]) << 21) | s[i + 1]);
  std::sort(keys.begin(), keys.end());
  std::array<std::int64_t, 64> v{};
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    std::int64_t w = std::int64_t(j - i);
    std::uint64_t h;
    if (auto it = memo.find(keys[i]); it != memo.end()) {
      h = it->second;
    } else {
      std::string pair;
      append_utf8(pair, char32_t(keys[i] >> 21));
      append_utf8(pair, char32_t(keys[i] & 0x1FFFFF));
      unsigned char out[8];
      crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(pair.data()), pair.size(), nullptr, 0);
      h = 0;
      for (unsigned char b : out) h = (h << 8) | b;
      memo.emplace(keys[i], h);
    }
    for (int bit = 0; bit < 64; ++bit) v[bit] += ((h >> bit) & 1) ? w : -w;
    i = j;
  }
  std::uint64_t fp = 0;
  for (int bit = 0; bit < 64; ++bit)
    if (v[bit] > 0) fp |= std::uint64_t(1) << bit;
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
