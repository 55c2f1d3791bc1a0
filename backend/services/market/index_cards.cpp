#include "services/market/index_cards.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/symbol_input.h"
#include "data/symbols.h"
#include "services/market/closes.h"
#include "services/market/market_common.h"
#include "services/market/quotes.h"

namespace qx::market {
namespace {

struct Row {
  std::optional<double> price, change, change_pct;
};
using Rows = std::unordered_map<std::string, Row>;

// The rows of the wanted symbols in a quote table.
Rows rows_of(const Table& t, const std::set<std::string>& wanted) {
  Rows out;
  std::vector<std::string> sym = texts(t, "symbol");
  std::vector<double> price = numbers(t, "price"), change = numbers(t, "change"), pct = numbers(t, "change_pct");
  for (std::size_t i = 0; i < sym.size(); ++i) {
    if (!wanted.count(sym[i]) || out.count(sym[i])) continue;
    out.emplace(sym[i], Row{opt(price[i]), opt(change[i]), opt(pct[i])});
  }
  return out;
}

// Per symbol its stored closes, oldest first (NaN closes kept).
struct Stored {
  std::vector<std::int32_t> dates;
  std::vector<double> closes;
};
std::unordered_map<std::string, Stored> stored_closes(Runtime& rt, const std::vector<std::string>& symbols) {
  std::unordered_map<std::string, Stored> out;
  if (!rt.bars_repo || symbols.empty()) return out;
  Table bars = rt.bars_repo->last_bars(symbols, static_cast<std::int64_t>(SPARK_DAYS));
  std::vector<std::string> sym = texts(bars, "symbol");
  std::vector<double> close = numbers(bars, "close");
  const Column* date = bars.find("date");
  for (std::size_t i = 0; i < sym.size(); ++i) {
    auto d = date ? date->integer(i) : std::nullopt;
    if (!d) continue;
    Stored& s = out[sym[i]];
    s.dates.push_back(static_cast<std::int32_t>(*d));
    s.closes.push_back(close[i]);
  }
  return out;
}

// A failed group's rows from its stored closes: the last close with its change
// on the one before; the part is the latest stored date's, stale, noting why.
std::pair<Rows, PartMeta> stored_rows(const std::vector<std::string>& symbols,
                                      const std::unordered_map<std::string, Stored>& stored, const QxError& e) {
  Rows rows;
  std::optional<std::int32_t> latest;
  for (const auto& s : symbols) {
    auto it = stored.find(s);
    if (it == stored.end() || it->second.closes.empty()) continue;
    const Stored& st = it->second;
    double last = st.closes.back();
    Row r;
    r.price = opt(last);
    if (st.closes.size() >= 2) {
      double prev = st.closes[st.closes.size() - 2];
      if (std::isfinite(prev) && prev != 0) {
        r.change = opt(last - prev);
        r.change_pct = opt((last / prev - 1) * 100);
      }
    }
    rows.emplace(s, r);
    latest = latest ? std::max(*latest, st.dates.back()) : st.dates.back();
  }
  PartMeta part = db_meta(latest, "cn", e.message());
  part.stale = true;
  return {std::move(rows), std::move(part)};
}

// One quote request for a group of index symbols of one market.
std::pair<Rows, PartMeta> fetch_indices(Runtime& rt, const std::string& market, const std::vector<std::string>& symbols) {
  std::set<std::string> wanted(symbols.begin(), symbols.end());
  if (market == "cn" || market == "hk") {
    if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
    FetchResult r = rt.router->fetch(market == "cn" ? "cn.index_spot" : "hk.index_spot");
    return {r.df ? rows_of(*r.df, wanted) : Rows{}, part_of(r)};
  }
  // us: the whole-market table first, then batches; jp and kr: the US index
  // quote capability with the group's symbols sorted.
  auto [table, part] = fetch_group(rt, market, symbols);
  return {rows_of(table, wanted), std::move(part)};
}

std::optional<double> nonzero(double v) {
  return std::isfinite(v) && v != 0 ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

CardsAnswer build_cards(Runtime& rt, std::string_view market, std::optional<SysTime> now_arg) {
  const SysTime now = now_arg ? *now_arg : rt.now();
  std::vector<std::string> symbols;
  if (market == "all") {
    for (auto s : ALL_CARDS) symbols.emplace_back(s);
  } else if (market == "cn" || market == "hk" || market == "us" || market == "jp" || market == "kr") {
    for (const auto& e : data::load_indices())
      if (e.market == market) symbols.push_back(e.symbol);
  } else {
    throw bad_request("market 取值应为 all、cn、hk、us、jp、kr", Json{{"market", market}});
  }

  std::vector<const data::IndexInfo*> infos;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& s : symbols) {
    const data::IndexInfo* info = data::index_info(s);
    if (!info) throw std::logic_error("index card without an index list entry: " + s);
    infos.push_back(info);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == info->market; });
    if (g == groups.end()) groups.emplace_back(info->market, std::vector<std::string>{s});
    else g->second.push_back(s);
  }

  // One read serves both the sparklines and a failed group's fallback.
  const auto stored = stored_closes(rt, symbols);
  Rows rows;
  NamedMap<PartMeta> parts;
  for (const auto& [m, list] : groups) {
    std::pair<Rows, PartMeta> got;
    try {
      got = fetch_indices(rt, m, list);
    } catch (const QxError& e) {
      got = stored_rows(list, stored, e);
    }
    rows.merge(got.first);
    parts.set(m, std::move(got.second));
  }

  CardsAnswer out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const data::IndexInfo& info = *infos[i];
    schemas::IndexCard c;
    c.symbol = symbols[i];
    c.name = info.name;
    c.market = schema::value_of<Market>(info.market).value_or(Market::cn);
    if (auto it = rows.find(c.symbol); it != rows.end()) {
      c.price = it->second.price;
      c.change = it->second.change;
      c.change_pct = it->second.change_pct;
    }
    c.phase = market_phase(info.market, now);
    if (auto it = stored.find(c.symbol); it != stored.end())
      for (double v : it->second.closes)
        if (std::isfinite(v)) c.spark.push_back(v);
    if ((c.phase == Phase::open || c.phase == Phase::lunch) && c.price && !c.spark.empty()) c.spark.push_back(*c.price);
    out.data.push_back(std::move(c));
  }
  out.meta = merge_meta(parts);
  return out;
}

FuturesAnswer build_index_futures(Runtime& rt, std::optional<SysTime> now_arg) {
  const SysTime now = now_arg ? *now_arg : rt.now();
  const std::int32_t session = current_session_date("cn", now);
  NamedMap<PartMeta> parts;
  int failed = 0;

  struct Snapshot {
    double price = nan_value(), prev_settle = nan_value(), oi = nan_value();
  };
  std::vector<std::optional<Snapshot>> snaps(CARDS.size());
  FetchOptions spot_ttl;
  spot_ttl.ttl_s = SPOT_TTL;
  for (std::size_t i = 0; i < CARDS.size(); ++i) {
    try {
      if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
      Json p = Json::object();
      p["codes"] = Json::array({std::string(CARDS[i].code)});
      p["market"] = "FF";
      FetchResult r = rt.router->fetch("cf.main_spot", p, spot_ttl);
      parts.set("futures", part_of(r));
      if (r.df && !r.df->empty()) {
        Snapshot s;
        s.price = numbers(*r.df, "price")[0];
        s.prev_settle = numbers(*r.df, "prev_settle")[0];
        s.oi = numbers(*r.df, "oi")[0];
        snaps[i] = s;
      }
    } catch (const QxError& e) {
      ++failed;
      if (!parts.find("futures")) {
        PartMeta stale;
        stale.stale = true;
        stale.note = "股指期货行情暂不可用：" + e.message();
        parts.set("futures", stale);
      }
    }
  }

  std::vector<std::string> underlyings;
  for (const auto& c : CARDS)
    if (c.underlying) underlyings.emplace_back(*c.underlying);
  std::map<std::string, double> index_price;
  try {
    if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
    Json p = Json::object();
    p["symbols"] = underlyings;
    FetchResult r = rt.router->fetch("cn.quote", p);
    parts.set("index", part_of(r));
    if (r.df) {
      std::vector<std::string> sym = texts(*r.df, "symbol");
      std::vector<double> price = numbers(*r.df, "price");
      for (std::size_t i = 0; i < sym.size(); ++i) index_price.emplace(sym[i], price[i]);
    }
  } catch (const QxError& e) {
    PartMeta stale;
    stale.stale = true;
    stale.note = "指数行情暂不可用：" + e.message();
    parts.set("index", stale);
  }

  FuturesAnswer out;
  for (std::size_t i = 0; i < CARDS.size(); ++i) {
    const FutureSpec& spec = CARDS[i];
    schemas::FutureCard c;
    c.symbol = "CF:" + std::string(spec.code);
    c.name = std::string(spec.name);
    const std::optional<Snapshot>& s = snaps[i];
    c.price = s ? opt(s->price) : std::nullopt;
    // The exchange's snapshot of financial futures usually lacks the
    // previous settlement: the stored one stands in.
    std::optional<double> prev = s ? nonzero(s->prev_settle) : std::nullopt;
    if (!prev) prev = prev_settle(rt, c.symbol, session);
    if (c.price && prev && *prev != 0) c.change_pct = opt((*c.price / *prev - 1) * 100);
    if (spec.underlying) {
      c.underlying = std::string(*spec.underlying);
      if (auto it = index_price.find(*c.underlying); it != index_price.end()) c.underlying_price = opt(it->second);
      if (c.price && c.underlying_price && *c.underlying_price != 0) {
        c.basis = *c.price - *c.underlying_price;
        c.basis_pct = *c.basis / *c.underlying_price * 100;
      }
    }
    c.oi = s ? opt(s->oi) : std::nullopt;
    out.data.push_back(std::move(c));
  }
  std::optional<std::string> note;
  if (failed > 0) note = std::to_string(failed) + " 个合约行情获取失败";
  out.meta = merge_meta(parts, note);
  return out;
}

MiniAnswer build_mini(Runtime& rt, std::string_view symbol, std::int64_t days) {
  data::require_symbol(symbol);  // a malformed code is named as such, not looked up and called missing
  std::optional<SecurityRow> sec;
  if (rt.securities) sec = rt.securities->get(symbol);
  if (!sec) throw symbol_not_found(symbol);
  const auto today = static_cast<std::int32_t>(
      std::chrono::floor<std::chrono::days>(rt.now()).time_since_epoch().count());
  CloseSeries series = closes_qfq(rt, symbol, days, today);
  MiniAnswer out;
  out.data.symbol = std::string(symbol);
  out.data.name = sec->name.value_or(std::string(symbol));
  for (std::int32_t d : series.dates) out.data.dates.push_back(IsoDate{d});
  out.data.closes = series.closes;
  const auto& cl = series.closes;
  if (cl.size() >= 2 && cl[cl.size() - 2] != 0) out.data.change_pct = opt((cl.back() / cl[cl.size() - 2] - 1) * 100);
  std::optional<std::int32_t> last;
  if (!series.dates.empty()) last = series.dates.back();
  out.meta = db_meta(last, sec->market.value_or("cn"));
  return out;
}

}  // namespace qx::market
