#include "data/securities/search_index.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/app/runtime.h"
#include "core/base/log.h"
#include "core/db/duck.h"
#include "data/symbols.h"

namespace qx {
namespace {

const log::Logger lg("quibex.search");

constexpr std::string_view kColumns[] = {"symbol", "code",        "name",        "name_norm", "market",
                                         "type",   "exchange",    "pinyin_abbr", "pinyin_full", "en_name"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::int8_t market_index(std::string_view m) {
  if (m == "cn") return 0;
  if (m == "hk") return 1;
  if (m == "us") return 2;
  return 3;
}

// Market order by index (cn, hk, us, other) for each query script.
constexpr std::int8_t kOrderHan[4] = {0, 1, 2, 9};
constexpr std::int8_t kOrderLatin[4] = {1, 2, 0, 9};

// Removes ASCII whitespace and the Unicode blanks a pasted code may carry
// (no-break space U+00A0, ideographic space U+3000).
std::string strip_blanks(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    if (std::isspace(c)) continue;
    if (c == 0xC2 && i + 1 < q.size() && static_cast<unsigned char>(q[i + 1]) == 0xA0) {
      ++i;
      continue;
    }
    if (c == 0xE3 && i + 2 < q.size() && static_cast<unsigned char>(q[i + 1]) == 0x80 &&
        static_cast<unsigned char>(q[i + 2]) == 0x80) {
      i += 2;
      continue;
    }
    out += q[i];
  }
  return out;
}

// True when the UTF-8 text holds a character from U+4E00 to U+9FFF (lead
// bytes E4..E9 of three-byte sequences; E4 needs a second byte from B8).
bool has_han(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xE4 && c <= 0xE9) {
      auto c2 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xE4 && c2 < 0xB8) continue;
      return true;
    }
  }
  return false;
}

bool all_of(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// The first byte is tested inline: it rejects most entries without a call.
bool starts(std::string_view s, std::string_view p) {
  return p.empty() || (s.size() >= p.size() && s[0] == p[0] && s.compare(0, p.size(), p) == 0);
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

struct Hit {
  int score;
  std::int8_t type_rank;
  std::int8_t market_order;
  std::uint32_t ix;
};

}  // namespace

int SearchIndex::TYPE_RANK(std::string_view type) {
  if (type == "stock") return 0;
  if (type == "etf") return 1;
  if (type == "index") return 2;
  if (type == "future") return 3;
  if (type == "commodity") return 4;
  return 9;
}

SearchIndex::SearchIndex(std::shared_ptr<db::DuckDB> duck)
    : duck_(std::move(duck)),
      snap_(std::make_shared<Snapshot>()),
      watch_(std::make_shared<std::set<std::string>>()) {}

std::size_t SearchIndex::load(const Table* rows) {
  Table read;
  if (!rows) {
    if (duck_) {
      read = duck_->df(
          "SELECT symbol, code, name, name_norm, market, type, exchange, pinyin_abbr, pinyin_full, en_name "
          "FROM securities WHERE delisted IS NOT TRUE ORDER BY symbol");
    }
    rows = &read;
  }
  auto snap = std::make_shared<Snapshot>();
  const std::size_t n = rows->rows();
  const Column* cols[std::size(kColumns)];
  for (std::size_t c = 0; c < std::size(kColumns); ++c) cols[c] = rows->find(kColumns[c]);
  auto text = [&](std::size_t c, std::size_t r) -> std::string {
    if (!cols[c]) return {};
    auto t = cols[c]->text(r);
    return t ? std::string(*t) : std::string();
  };
  snap->entries.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    Entry e;
    e.symbol = text(0, r);
    if (e.symbol.empty()) continue;
    e.code = text(1, r);
    e.name = text(2, r);
    e.name_norm = text(3, r);
    if (e.name_norm.empty()) e.name_norm = e.name;
    e.market = text(4, r);
    e.type = text(5, r);
    if (e.type.empty()) e.type = "stock";
    e.exchange = text(6, r);
    e.pinyin_abbr = lower(text(7, r));
    e.pinyin_full = lower(text(8, r));
    e.en_name = text(9, r);
    e.en_lower = lower(e.en_name);
    e.type_rank = static_cast<std::int8_t>(TYPE_RANK(e.type));
    e.market_ix = market_index(e.market);
    snap->entries.push_back(std::move(e));
  }
  // The map points into the entries, which never move once built.
  snap->by_symbol.reserve(snap->entries.size());
  for (std::size_t i = 0; i < snap->entries.size(); ++i) snap->by_symbol.emplace(snap->entries[i].symbol, i);
  // Keyed by views into the entries (not into type_names, whose strings move
  // as it grows).
  std::unordered_map<std::string_view, std::uint32_t> type_of;
  snap->type_ix.reserve(snap->entries.size());
  for (const Entry& e : snap->entries) {
    auto [it, added] = type_of.emplace(e.type, static_cast<std::uint32_t>(snap->type_names.size()));
    if (added) snap->type_names.push_back(e.type);
    snap->type_ix.push_back(it->second);
  }
  const std::size_t size = snap->entries.size();
  {
    std::lock_guard lock(mu_);
    snap_ = std::move(snap);
  }
  return size;
}

void SearchIndex::set_watchlist(std::set<std::string> symbols) {
  auto w = std::make_shared<const std::set<std::string>>(std::move(symbols));
  std::lock_guard lock(mu_);
  watch_ = std::move(w);
}

std::optional<SearchIndex::Entry> SearchIndex::get(std::string_view symbol) const {
  std::shared_ptr<const Snapshot> snap;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
  }
  auto it = snap->by_symbol.find(symbol);
  if (it == snap->by_symbol.end()) return std::nullopt;
  return snap->entries[it->second];
}

std::size_t SearchIndex::size() const {
  std::lock_guard lock(mu_);
  return snap_->entries.size();
}

std::vector<schemas::SearchItem> SearchIndex::search(std::string_view query, std::int64_t limit,
                                                     const std::set<std::string>* types) const {
  std::vector<schemas::SearchItem> out;
  const std::string q = strip_blanks(query);
  if (q.empty() || limit < 1) return out;
  const std::string ql = lower(q);
  const std::string qu = upper(q);
  // A symbol as any caller may write it ("ＳＨ：６００５１９").
  const std::string qs = data::read_symbol(q);
  const bool digits = all_of(q, &isdigit);
  const bool letters = all_of(q, &isalpha);
  const std::int8_t* order = has_han(q) ? kOrderHan : (letters ? kOrderLatin : kOrderHan);
  if (types && types->empty()) types = nullptr;

  std::shared_ptr<const Snapshot> snap;
  std::shared_ptr<const std::set<std::string>> watch;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
    watch = watch_;
  }
  const auto& entries = snap->entries;
  // Which of the snapshot's type names the filter admits; empty: no filter.
  std::vector<char> admitted;
  if (types) {
    admitted.reserve(snap->type_names.size());
    for (const auto& name : snap->type_names) admitted.push_back(types->count(name) > 0);
  }

  const bool us_guess_due = q.size() <= 5 && letters && (!types || types->count("stock"));
  const bool hk_guess_due = q.size() <= 5 && digits && (!types || types->count("stock"));
  const std::string hk_code = hk_guess_due ? std::string(5 - q.size(), '0') + q : std::string();
  bool us_stored = false, hk_stored = false;

  // The hit buffer is reused by the thread: no allocation per entry.
  thread_local std::vector<Hit> hits;
  hits.clear();
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (us_guess_due && e.market_ix == 2 && e.code == qu) us_stored = true;
    if (hk_guess_due && e.market_ix == 1 && e.code == hk_code) hk_stored = true;
    if (types && !admitted[snap->type_ix[i]]) continue;
    int score = 0;
    if (e.code == q || e.symbol == qu || e.symbol == qs) score = 1000;
    else if (digits && starts(e.code, q)) score = 900;
    else if (e.market_ix == 2 && e.market == "us" && e.code == qu) score = 850;
    else if (!e.pinyin_abbr.empty() && starts(e.pinyin_abbr, ql)) score = 800;
    else if (starts(e.name_norm, q)) score = 700;
    else if (!e.pinyin_abbr.empty() && contains(e.pinyin_abbr, ql)) score = 600;
    else if (contains(e.name_norm, q)) score = 500;
    else if (!e.pinyin_full.empty() && starts(e.pinyin_full, ql)) score = 400;
    else if (!e.en_lower.empty() && contains(e.en_lower, ql)) score = 300;
    if (score == 0) continue;
    if (!watch->empty() && watch->count(e.symbol)) score += 50;
    hits.push_back(Hit{score, e.type_rank, order[e.market_ix], i});
  }
  auto better = [&](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.type_rank != b.type_rank) return a.type_rank < b.type_rank;
    if (a.market_order != b.market_order) return a.market_order < b.market_order;
    int c = entries[a.ix].code.compare(entries[b.ix].code);
    if (c != 0) return c < 0;
    return a.ix < b.ix;
  };
  const std::size_t keep = std::min<std::size_t>(hits.size(), static_cast<std::size_t>(limit));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
  out.reserve(keep + 1);
  for (std::size_t k = 0; k < keep; ++k) {
    const Entry& e = entries[hits[k].ix];
    schemas::SearchItem it;
    it.symbol = e.symbol;
    it.name = e.name;
    it.market = e.market;
    it.type = e.type;
    it.exchange = e.exchange;
    if (!e.pinyin_abbr.empty()) it.pinyin_abbr = e.pinyin_abbr;
    it.in_watchlist = watch->count(e.symbol) > 0;
    out.push_back(std::move(it));
  }
  auto guess = [&](std::string symbol, std::string code, std::string market, std::string exchange) {
    if (out.size() > static_cast<std::size_t>(limit - 1)) out.resize(static_cast<std::size_t>(limit - 1));
    schemas::SearchItem it;
    it.symbol = std::move(symbol);
    it.name = std::move(code);
    it.market = std::move(market);
    it.type = "stock";
    it.exchange = std::move(exchange);
    it.in_watchlist = watch->count(it.symbol) > 0;
    it.unverified = true;
    out.push_back(std::move(it));
  };
  if (us_guess_due && !us_stored) guess("US:" + qu, qu, "us", "US");
  if (hk_guess_due && !hk_stored && hk_code != "00000") guess("HK:" + hk_code, hk_code, "hk", "HK");
  return out;
}

void build_search(Runtime& rt) {
  rt.search = std::make_shared<SearchIndex>(rt.duck);
  try {
    std::size_t n = rt.search->load();
    lg.info("search index loaded: {} securities", n);
  } catch (const std::exception& e) {
    lg.error("search index not loaded: {}", e.what());
  }
}

}  // namespace qx
