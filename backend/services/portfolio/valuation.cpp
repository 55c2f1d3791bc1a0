#include "services/portfolio/valuation.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/app/runtime.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "core/db/sqlite.h"
#include "core/db/duck.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "data/symbols.h"
#include "data/sync/hk_symbols.h"
#include "services/market/quotes.h"
#include "services/portfolio/book.h"
#include "services/portfolio/fx.h"

namespace qx::portfolio {

namespace {

const log::Logger value_log("quibex.portfolio");

using Key = std::pair<std::int64_t, std::string>;

std::string market_label(const std::string& market) {
  if (market == "cn") return "A 股";
  if (market == "hk") return "港股";
  if (market == "us") return "美股";
  return market;
}

std::string currency_market_label(const std::string& currency) {
  if (currency == "HKD") return "港股";
  if (currency == "USD") return "美股";
  return currency;
}

struct Price {
  std::optional<Decimal> price, prev_close;
  std::optional<std::int32_t> d0;
};

std::optional<Decimal> dec(std::optional<double> v) {
  if (!v) return std::nullopt;
  return Decimal::from_double(*v);
}

// Live quotes of the held symbols; a failure means no quotes.
std::map<std::string, Price> live_prices(Runtime& rt, const std::vector<std::string>& symbols) {
  std::map<std::string, Price> out;
  if (symbols.empty()) return out;
  try {
    QuotesResult q = get_quotes(rt, symbols);
    for (const Quote& quote : q.quotes) {
      auto price = dec(quote.price);
      if (!price) continue;
      Price p;
      p.price = price;
      p.prev_close = dec(quote.prev_close);
      if (quote.ts) {
        auto zone = tz::zone_of_market(data::market_of(quote.symbol)).value_or(tz::Zone::Shanghai);
        p.d0 = tz::local_date(quote.ts->instant, zone);
      }
      out[quote.symbol] = p;
    }
  } catch (const QxError& e) {
    value_log.warning("portfolio quotes failed: {}", e.message());
  }
  return out;
}

// The two latest stored closes of each symbol without a live price.
void stored_closes(Runtime& rt, const std::vector<std::string>& symbols, std::map<std::string, Price>& out) {
  if (symbols.empty() || !rt.duck) return;
  auto rows = rt.duck->rows(
      "SELECT symbol, date, close FROM bars_daily WHERE symbol = ANY(?) AND close IS NOT NULL "
      "QUALIFY row_number() OVER (PARTITION BY symbol ORDER BY date DESC) <= 2 ORDER BY symbol, date DESC",
      {db::Value(symbols)});
  for (const auto& r : rows) {
    const std::string& symbol = r[0].as_text();
    auto close = Decimal::from_double(r[2].as_double());
    if (!close) continue;
    Price& p = out[symbol];
    if (!p.price) {
      p.price = close;
      p.d0 = r[1].get_if<db::DateDays>() ? r[1].get_if<db::DateDays>()->days : static_cast<std::int32_t>(r[1].as_int());
    } else if (!p.prev_close) {
      p.prev_close = close;
    }
  }
}

std::map<std::string, std::string> industries(Runtime& rt, const std::vector<std::string>& symbols) {
  std::map<std::string, std::string> out;
  std::vector<std::string> cn, us;
  bool any_hk = false;
  for (const auto& s : symbols) {
    std::string m = data::market_of(s);
    if (m == "cn") cn.push_back(s);
    else if (m == "us") us.push_back(s);
    else if (m == "hk") any_hk = true;
  }
  try {
    if (!cn.empty() && rt.duck) {
      for (const auto& r : rt.duck->rows("SELECT symbol, sw_l1_name FROM securities WHERE symbol = ANY(?)",
                                         {db::Value(cn)})) {
        if (!r[1].is_null() && !r[1].as_text().empty()) out[r[0].as_text()] = r[1].as_text();
      }
    }
    if (!us.empty() && rt.groups) {
      std::set<std::string> wanted(us.begin(), us.end());
      Table m = rt.groups->members("gics");
      if (m.has("symbol") && m.has("group_code")) {
        const Column& sym = m.col("symbol");
        const Column& code = m.col("group_code");
        for (std::size_t i = 0; i < m.rows(); ++i) {
          auto s = sym.text(i);
          auto c = code.text(i);
          if (s && c && wanted.count(std::string(*s)) && !out.count(std::string(*s))) out[std::string(*s)] = *c;
        }
      }
    }
  } catch (const std::exception& e) {
    value_log.warning("portfolio industries unavailable: {}", e.what());
  }
  if (any_hk) {
    for (const auto& item : sync::hk_symbols::load_universe().items) {
      if (item.industry && !out.count(item.symbol)) out[item.symbol] = *item.industry;
    }
  }
  return out;
}

// value ÷ total × 100; null when the total is 0 or the share does not fit
// (only a quote or a rate far beyond any real one makes a total that small
// beside a value).
std::optional<double> share(const Decimal& value, const Decimal& total) {
  if (total.is_zero()) return std::nullopt;
  try {
    return percent(value, total).to_double();
  } catch (const DecimalRangeError&) {
    return std::nullopt;
  }
}

std::vector<schemas::Allocation> allocations(const std::vector<std::pair<std::string, Decimal>>& values,
                                             const Decimal& total) {
  std::vector<std::pair<std::string, Decimal>> sums;
  for (const auto& [name, v] : values) {
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == name; });
    if (it == sums.end()) sums.emplace_back(name, v);
    else it->second += v;
  }
  std::stable_sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<schemas::Allocation> out;
  for (const auto& [name, v] : sums) {
    out.push_back(schemas::Allocation{name, v.to_double(), share(v, total).value_or(0)});
  }
  return out;
}

std::optional<double> out_of(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->to_double();
}

// The replayed book: every ledger key's transactions in ledger order and its
// final state, the keys whose stored rows do not replay with the words naming
// the row, and the symbols still held.
struct Book {
  std::map<Key, std::vector<Tx>> keys;
  std::map<Key, LedgerState> states;
  std::map<Key, std::string> unreplayed;
  std::vector<std::string> held;
};

// The words naming the row where a stored key's replay failed. Only a book
// written before today's checks, or by another program, holds such a row.
std::string unreplayed_words(const std::vector<Tx>& list, const LedgerError& e) {
  auto at = std::find_if(list.begin(), list.end(), [&](const Tx& t) { return t.id == e.tx_id(); });
  return (at != list.end() ? row_name(*at) + "：" : std::string()) + e.message();
}

Book replay(Runtime& rt) {
  Book b;
  for (Tx& t : load_txs(rt)) {
    Key k{t.account_id, t.symbol};
    b.keys[k].push_back(std::move(t));
  }
  std::set<std::string> held_set;
  for (auto& [k, list] : b.keys) {
    sort_ledger(list);
    // One key that cannot be replayed is left out, named, and keeps no
    // other key or account from being read.
    try {
      LedgerState st = replay_sorted(list);
      if (st.qty.sign() > 0) held_set.insert(k.second);
      b.states[k] = st;
    } catch (const UncountableError& e) {
      b.unreplayed[k] = e.message();
    } catch (const LedgerError& e) {
      b.unreplayed[k] = unreplayed_words(list, e);
    }
  }
  b.held.assign(held_set.begin(), held_set.end());
  return b;
}

// The last replay, kept while the user database is unchanged: replaying
// tens of thousands of transactions dominated every summary. The user
// database's change stamp moves with every commit of any connection or
// process, so any write (through the book or not) drops the replay; it is
// unique in the process, so a replay is never answered for another database
// or another file at the same path. The stamp is read on a connection the
// user database owns and closes at the stop: the cache holds none.
class BookCache {
 public:
  std::shared_ptr<const Book> get(Runtime& rt) {
    std::lock_guard<std::mutex> lock(mu_);
    // Read before the replay: a commit landing during it moves the stamp
    // again, so the next call replays anew.
    const std::optional<std::uint64_t> stamp = user_db(rt).change_stamp();
    if (book_ && stamp && stamp == stamp_) return book_;
    book_ = std::make_shared<const Book>(replay(rt));
    stamp_ = stamp;
    return book_;
  }

 private:
  std::mutex mu_;
  std::optional<std::uint64_t> stamp_;
  std::shared_ptr<const Book> book_;
};

BookCache& book_cache() {
  static BookCache cache;
  return cache;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : "、") + s;
  return out;
}

Valuation value_book(Runtime& rt, const Book& book, std::optional<std::int64_t> account_id) {
  Valuation v;
  std::map<std::int64_t, std::string> account_names;
  for (const auto& a : list_accounts(rt)) account_names[a.id] = a.name;

  const auto& keys = book.keys;
  const auto& states = book.states;
  const std::vector<std::string>& held = book.held;

  std::map<std::string, Price> prices = live_prices(rt, held);
  std::vector<std::string> without;
  for (const auto& s : held) {
    if (!prices.count(s)) without.push_back(s);
  }
  stored_closes(rt, without, prices);
  std::vector<std::string> at_close;
  for (const auto& s : without) {
    if (prices.count(s) && prices[s].price) at_close.push_back(s);
  }
  std::map<std::string, std::string> names;
  if (rt.securities && !held.empty()) {
    try {
      names = rt.securities->names(held);
    } catch (const std::exception& e) {
      value_log.warning("portfolio names unavailable: {}", e.what());
    }
  }
  std::map<std::string, std::string> industry = industries(rt, held);
  FxRates fx = rates(rt);
  std::map<std::string, Decimal> rate;
  for (const auto& [cur, r] : fx.rates) {
    if (auto d = Decimal::from_double(r)) rate[cur] = *d;
  }

  std::set<std::string> missing;
  Decimal realized_total, total_value, total_cost, pnl_total;
  std::optional<Decimal> day_total;
  struct Open {
    schemas::Position pos;
    std::optional<Decimal> value_cny;
  };
  std::vector<Open> open;
  std::vector<std::string> no_price, uncounted;
  // A key's sums in yuan join the totals together or not at all: a quote or
  // a rate far beyond any real one can make one of them too large to count,
  // and that key then counts in no total (named in the notes) rather than
  // failing every account's read.
  auto count_in = [&](const std::string& symbol, const auto& add) {
    try {
      add();
    } catch (const DecimalRangeError&) {
      if (std::find(uncounted.begin(), uncounted.end(), symbol) == uncounted.end()) uncounted.push_back(symbol);
    }
  };

  for (const auto& [k, st] : states) {
    const std::string& symbol = k.second;
    std::string market = data::market_of(symbol);
    std::string currency(data::currency_of_market(market).value_or("CNY"));
    auto r = rate.find(currency);
    std::optional<Decimal> fx_rate;
    if (r != rate.end()) fx_rate = r->second;
    else missing.insert(currency);
    if (fx_rate) count_in(symbol, [&] { realized_total = realized_total + money(st.realized, *fx_rate); });
    // One smallest unit (0.000001) is a holding: hidden, its cost would
    // come back in the next buy's average.
    if (st.qty.sign() <= 0) continue;

    Open o;
    schemas::Position& p = o.pos;
    p.account_id = k.first;
    p.symbol = symbol;
    auto nm = names.find(symbol);
    p.name = nm != names.end() ? nm->second : data::code_of(symbol);
    p.qty = st.qty.to_double();
    // Within the room at any price up to a transaction's largest: the replay
    // derived the same figures at that price.
    p.avg_cost = figures(st, std::nullopt).avg_cost.to_double();
    p.currency = currency;
    p.realized_pnl = st.realized.to_double();
    auto ind = industry.find(symbol);
    p.industry = ind != industry.end() ? ind->second : std::string(OTHER_INDUSTRY);
    const Price* pr = prices.count(symbol) ? &prices.at(symbol) : nullptr;
    std::optional<Decimal> price = pr ? pr->price : std::nullopt;
    if (fx_rate) count_in(symbol, [&] { total_cost = total_cost + money(st.cost, *fx_rate); });
    if (price) {
      count_in(symbol, [&] {
        const Figures f = figures(st, price);
        std::optional<Decimal> value_cny, pnl_cny;
        if (fx_rate) {
          value_cny = money(*f.market_value, *fx_rate);
          pnl_cny = money(*f.pnl, *fx_rate);
          const Decimal value_sum = total_value + *value_cny, pnl_sum = pnl_total + *pnl_cny;
          total_value = value_sum;
          pnl_total = pnl_sum;
        }
        p.price = price->to_double();
        p.market_value = f.market_value->to_double();
        p.pnl = f.pnl->to_double();
        p.pnl_pct = out_of(f.pnl_pct);
        o.value_cny = value_cny;
      });
      if (p.market_value) {
        // Today's P&L out of reach (a previous close far beyond any real
        // one) is unknown, as without a previous close.
        try {
          const std::optional<Decimal> day = day_pnl(keys.at(k), st.qty, price, pr->prev_close, pr->d0);
          std::optional<Decimal> day_sum = day_total;
          if (fx_rate && day) day_sum = day_sum.value_or(Decimal()) + money(*day, *fx_rate);
          p.day_pnl = out_of(day);
          day_total = day_sum;
        } catch (const DecimalRangeError&) {
        }
      }
    } else {
      no_price.push_back(symbol);
    }
    open.push_back(std::move(o));
  }

  std::vector<std::pair<std::string, Decimal>> by_market, by_industry, by_account;
  for (Open& o : open) {
    if (o.value_cny) {
      o.pos.weight_pct = share(*o.value_cny, total_value);
      by_market.emplace_back(market_label(data::market_of(o.pos.symbol)), *o.value_cny);
      by_industry.emplace_back(o.pos.industry.value_or(std::string(OTHER_INDUSTRY)), *o.value_cny);
      auto an = account_names.find(o.pos.account_id);
      by_account.emplace_back(an != account_names.end() ? an->second : "?", *o.value_cny);
    }
    if (!account_id || o.pos.account_id == *account_id) v.positions.push_back(std::move(o.pos));
  }

  schemas::PortfolioSummary& s = v.summary;
  s.total_value_cny = total_value.to_double();
  s.total_cost_cny = total_cost.to_double();
  s.total_pnl_cny = (pnl_total + realized_total).to_double();
  s.day_pnl_cny = out_of(day_total);
  s.by_market = allocations(by_market, total_value);
  s.by_industry = allocations(by_industry, total_value);
  s.by_account = allocations(by_account, total_value);
  for (std::string_view cur : {"USD", "HKD"}) {
    auto it = fx.rates.find(std::string(cur));
    if (it != fx.rates.end()) s.fx.set(std::string(cur) + "CNY", it->second);
  }
  s.fx_as_of = fx.part.as_of;

  std::vector<std::string> notes;
  for (const auto& cur : missing) {
    notes.push_back("缺少 " + cur + "CNY 汇率，" + currency_market_label(cur) + "持仓未计入合计");
  }
  if (!at_close.empty()) notes.push_back("以下代码没有实时报价，用最近收盘价：" + join(at_close));
  if (!no_price.empty()) notes.push_back("以下代码取不到价格：" + join(no_price));
  if (!uncounted.empty()) notes.push_back("以下代码的数值超出可计算的范围，未计入合计：" + join(uncounted));
  for (const auto& [k, words] : book.unreplayed) notes.push_back(words + "，未计入持仓和合计");
  std::optional<std::string> note;
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "；") + n;
    note = joined;
  }
  NamedMap<PartMeta> parts;
  parts.set("quotes", part_meta_from("quotes", ZonedTime::utc(rt.now()), Delay::realtime, false));
  parts.set("fx", fx.part);
  v.meta = merge_meta(parts, note);
  return v;
}

}  // namespace

Valuation build(Runtime& rt, std::optional<std::int64_t> account_id) {
  const std::shared_ptr<const Book> book = book_cache().get(rt);
  return value_book(rt, *book, account_id);
}

}  // namespace qx::portfolio
