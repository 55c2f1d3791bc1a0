#include "services/market/symbol_matcher.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "core/base/json.h"
#include "core/base/log.h"

namespace qx::news {

extern const std::string_view kNewsAliasesJson;

namespace {

const log::Logger symbol_matcher_log("quibex.news");

// A UTF-8 text as code points with the byte offset of each (and one past the end).
struct Decoded {
  std::u32string cps;
  std::vector<std::size_t> offsets;
};

Decoded decode_with_offsets(std::string_view s) {
  Decoded d;
  d.cps.reserve(s.size());
  d.offsets.reserve(s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    d.offsets.push_back(i);
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    d.cps.push_back(cp);
    i += len;
  }
  d.offsets.push_back(s.size());
  return d;
}

std::size_t cp_len(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Unicode word characters: letters of every script, digits (all numbers), underscore.
bool word_char(char32_t c) {
  return c == U'_' || (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}
bool boundary(const std::u32string& s, std::size_t pos) {
  bool before = pos > 0 && word_char(s[pos - 1]);
  bool after = pos < s.size() && word_char(s[pos]);
  return before != after;
}
bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool at(const std::u32string& s, std::size_t pos, std::u32string_view what) {
  return pos + what.size() <= s.size() && s.compare(pos, what.size(), what) == 0;
}
std::string ascii(const std::u32string& s, std::size_t pos, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(char(s[pos + k]));
  return out;
}

struct Hit {
  std::size_t pos;
  std::string symbol;
};

}  // namespace

Json load_aliases() {
  try {
    return parse_json_or_throw(kNewsAliasesJson, "news_aliases.json");
  } catch (const std::exception& e) {
    symbol_matcher_log.warning("news_aliases.json unreadable: {}", e.what());
    return Json::object();
  }
}

std::vector<std::pair<std::size_t, std::string>> find_names(std::string_view text, const NameTable& names,
                                                            std::size_t max_len) {
  std::vector<std::pair<std::size_t, std::string>> out;
  if (names.empty()) return out;
  Decoded d = decode_with_offsets(text);
  std::size_t n = d.cps.size(), i = 0;
  while (i < n) {
    bool hit = false;
    for (std::size_t len = std::min(max_len, n - i); len >= 2; --len) {
      std::string_view piece = text.substr(d.offsets[i], d.offsets[i + len] - d.offsets[i]);
      auto it = names.find(piece);
      if (it != names.end()) {
        out.emplace_back(i, it->second);
        i += len;
        hit = true;
        break;
      }
    }
    if (!hit) ++i;
  }
  return out;
}

void SymbolMatcher::build(const std::vector<SecurityName>& rows, const Json* aliases_in) {
  Json res = aliases_in ? *aliases_in : load_aliases();
  std::set<std::string, std::less<>> blacklist;
  if (res.is_object() && res.contains("blacklist") && res["blacklist"].is_array())
    for (const auto& b : res["blacklist"])
      if (b.is_string()) blacklist.insert(b.get<std::string>());

  auto t = std::make_shared<Tables>();
  auto put = [&](const std::string& name, const std::string& symbol, bool replace) {
    auto it = t->names.find(name);
    if (it == t->names.end()) {
      t->names.emplace(name, symbol);
      t->order.emplace_back(name, symbol);
    } else if (replace) {
      it->second = symbol;
      for (auto& [n, s] : t->order)
        if (n == name) s = symbol;
    }
  };
  for (const auto& r : rows) {
    t->known.insert(r.symbol);
    auto colon = r.symbol.find(':');
    if (r.market == "cn" && r.type == "stock" && colon != std::string::npos)
      t->a_codes[r.symbol.substr(colon + 1)].push_back(r.symbol);
    if (r.type != "stock" || (r.market != "cn" && r.market != "hk") || r.name.empty()) continue;
    std::vector<std::string> forms = {r.name};
    if (r.name.rfind("*ST", 0) == 0) forms.push_back(r.name.substr(3));
    else if (r.name.rfind("ST", 0) == 0) forms.push_back(r.name.substr(2));
    for (const auto& f : forms)
      if (cp_len(f) >= MIN_NAME_LEN && !blacklist.count(f)) put(f, r.symbol, false);
  }
  if (res.is_object() && res.contains("aliases") && res["aliases"].is_object())
    for (const auto& [alias, sym] : res["aliases"].items())
      if (sym.is_string() && !blacklist.count(alias)) put(alias, sym.get<std::string>(), true);

  std::lock_guard lk(mu_);
  tables_ = std::move(t);
}

std::shared_ptr<const SymbolMatcher::Tables> SymbolMatcher::tables() const {
  std::lock_guard lk(mu_);
  return tables_;
}

std::vector<std::string> SymbolMatcher::identify(std::string_view text) const {
  auto t = tables();
  std::vector<Hit> hits;
  for (auto& [pos, sym] : find_names(text, t->names)) hits.push_back({pos, std::move(sym)});

  Decoded d = decode_with_offsets(text);
  const std::u32string& s = d.cps;
  const std::size_t n = s.size();
  auto six_digits = [&](std::size_t p) {
    if (p + 6 > n) return false;
    for (std::size_t k = 0; k < 6; ++k)
      if (!digit(s[p + k])) return false;
    return true;
  };
  auto exchange_at = [&](std::size_t p) -> std::string {
    for (std::u32string_view ex : {U"SH", U"SZ", U"BJ"})
      if (p + 2 <= n && at(s, p, ex)) return ascii(s, p, 2);
    return {};
  };
  auto add_cn = [&](std::size_t pos, const std::string& code, const std::string& ex) {
    if (!ex.empty()) {
      std::string sym = ex + ":" + code;
      if (t->known.count(sym)) hits.push_back({pos, sym});
      return;
    }
    auto it = t->a_codes.find(code);
    if (it != t->a_codes.end() && it->second.size() == 1) hits.push_back({pos, it->second.front()});
  };

  // A-share codes: (600519), （600519.SH）, 600519.SH; left to right, no overlap.
  for (std::size_t i = 0; i < n;) {
    if ((s[i] == U'(' || s[i] == U'（') && six_digits(i + 1)) {
      std::size_t p = i + 7;
      std::string ex;
      if (p < n && s[p] == U'.' && !(ex = exchange_at(p + 1)).empty()) p += 3;
      if (p < n && (s[p] == U')' || s[p] == U'）')) {
        add_cn(i, ascii(s, i + 1, 6), ex);
        i = p + 1;
        continue;
      }
    }
    if (six_digits(i) && i + 6 < n && s[i + 6] == U'.') {
      std::string ex = exchange_at(i + 7);
      if (!ex.empty()) {
        add_cn(i, ascii(s, i, 6), ex);
        i += 9;
        continue;
      }
    }
    ++i;
  }
  // Hong Kong codes: 0700.HK, 09988.HK.
  for (std::size_t i = 0; i < n;) {
    bool matched = false;
    for (std::size_t len : {5, 4}) {
      if (i + len + 3 > n) continue;
      bool ok = true;
      for (std::size_t k = 0; k < len && ok; ++k) ok = digit(s[i + k]);
      if (!ok || !at(s, i + len, U".HK")) continue;
      std::string code = ascii(s, i, len);
      std::string sym = "HK:" + std::string(5 - std::min<std::size_t>(5, code.size()), '0') + code;
      if (t->known.count(sym)) hits.push_back({i, sym});
      i += len + 3;
      matched = true;
      break;
    }
    if (!matched) ++i;
  }
  // US tickers: $TKR ending at a word boundary, or TKR.US / TKR.O / TKR.N
  // between word boundaries.
  for (std::size_t i = 0; i < n;) {
    if (s[i] == U'$') {
      std::size_t e = i + 1;
      while (e < n && upper(s[e])) ++e;
      std::size_t len = e - i - 1;
      if (len >= 1 && len <= 5 && boundary(s, e)) {
        std::string sym = "US:" + ascii(s, i + 1, len);
        if (t->known.count(sym)) hits.push_back({i, sym});
        i = e;
        continue;
      }
    } else if (upper(s[i]) && boundary(s, i)) {
      std::size_t e = i;
      while (e < n && upper(s[e])) ++e;
      std::size_t len = e - i;
      if (len <= 5 && e < n && s[e] == U'.') {
        std::size_t end = 0;
        if (at(s, e + 1, U"US") && boundary(s, e + 3)) end = e + 3;
        else if ((at(s, e + 1, U"O") || at(s, e + 1, U"N")) && boundary(s, e + 2)) end = e + 2;
        if (end) {
          std::string sym = "US:" + ascii(s, i, len);
          if (t->known.count(sym)) hits.push_back({i, sym});
          i = end;
          continue;
        }
      }
    }
    ++i;
  }

  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& h : hits) {
    if (out.size() >= MAX_SYMBOLS) break;
    if (seen.insert(h.symbol).second) out.push_back(std::move(h.symbol));
  }
  return out;
}

std::map<std::string, std::string> SymbolMatcher::names_of(const std::vector<std::string>& symbols) const {
  auto t = tables();
  std::set<std::string> want(symbols.begin(), symbols.end());
  std::map<std::string, std::string> out;
  for (const auto& [name, sym] : t->order)
    if (want.count(sym)) out[sym] = name;
  return out;
}

}  // namespace qx::news
