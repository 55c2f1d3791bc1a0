#include "services/workspace/decisions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "core/db/stored_rows.h"
#include "data/securities/lookup.h"
#include "data/store/adjust.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/symbols.h"
#include "data/sync/handover.h"
#include "data/text.h"
#include "services/alerts/alert_engine.h"
#include "services/analysis/bar_service.h"
#include "services/market/quote_poller.h"
#include "services/market/quotes.h"
#include "services/workspace/alert_rules.h"

namespace qx::decisions {
namespace {

const log::Logger lg("quibex.decisions");

constexpr std::string_view kColumns =
    "id, symbol, date, view, horizon_days, confidence, price, benchmark, reason, tags, due_date, outcome_ret_pct, "
    "outcome_excess_pct, correct, evaluated_at";

db::SQLite& user_db(Runtime& rt) {
  if (!rt.sqlite) throw QxError("SERVICE_UNAVAILABLE", 503, "用户数据库未打开");
  return *rt.sqlite;
}

std::int32_t local_today(std::string_view market, SysTime now) {
  return tz::local_date(now, market_tz(market));
}

std::int32_t default_date(std::string_view market, SysTime now) {
  const std::int32_t today = local_today(market, now);
  return is_trading_day(market, today) ? today : last_session_date(market, now);
}

std::optional<double> stored_close(Runtime& rt, const std::string& symbol, std::int32_t date) {
  if (!rt.bars_repo) return std::nullopt;
  const Table df = rt.bars_repo->daily(symbol, date, date);
  if (df.empty() || df.col("close").is_null(0)) return std::nullopt;
  return df.col("close").number(0);
}

std::optional<double> live_price(Runtime& rt, const std::string& symbol) {
  std::optional<Quote> q;
  if (rt.quotes) q = rt.quotes->latest(symbol);
  if (!q && rt.router) {
    try {
      QuotesResult r = get_quotes(rt, {symbol});
      if (!r.quotes.empty()) q = r.quotes.front();
    } catch (const QxError& e) {
      lg.warning("decision quote {}: {}", symbol, e.what());
    }
  }
  if (q && q->price && std::isfinite(*q->price) && *q->price > 0) return q->price;
  return std::nullopt;
}

std::optional<double> latest_close(Runtime& rt, const std::string& symbol) {
  if (!rt.bars_repo) return std::nullopt;
  const auto last = rt.bars_repo->last_date(symbol);
  return last ? stored_close(rt, symbol, *last) : std::nullopt;
}

// Looks the security up and brings its daily bars up to date; a failing
// refresh only warns (the stored bars still serve).
void refresh_daily(Runtime& rt, const std::string& symbol, const char* what) {
  if (!rt.bars) return;
  try {
    rt.bars->ensure_daily(get_security(rt, symbol), rt.now());
  } catch (const std::exception& e) {
    lg.warning("{} daily {}: {}", what, symbol, e.what());
  }
}

std::vector<std::string> decode_tags(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  const Json v = parse_json(*text);
  if (!v.is_array()) return out;
  for (const auto& t : v)
    if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

schemas::Decision decode(const db::SqlRow& r, const std::map<std::string, std::string>& names) {
  schemas::Decision d;
  d.id = r["id"].as_int();
  d.symbol = r["symbol"].as_text();
  const auto it = names.find(d.symbol);
  d.name = it != names.end() && !it->second.empty() ? it->second : data::code_of(d.symbol);
  d.date = IsoDate{parse_iso_date(r["date"].as_text()).value()};
  d.view = r["view"].as_text();
  d.horizon_days = r["horizon_days"].as_int();
  d.confidence = r["confidence"].as_int();
  d.price = r["price"].as_double();
  d.benchmark = r["benchmark"].opt_text();
  d.reason = r["reason"].opt_text();
  d.tags = decode_tags(r["tags"].opt_text());
  d.due_date = IsoDate{parse_iso_date(r["due_date"].as_text()).value()};
  d.outcome_ret_pct = r["outcome_ret_pct"].opt_double();
  d.outcome_excess_pct = r["outcome_excess_pct"].opt_double();
  if (auto c = r["correct"].opt_int()) d.correct = *c != 0;
  if (auto t = r["evaluated_at"].opt_text())
    if (auto z = ZonedTime::parse(*t)) d.evaluated_at = *z;
  return d;
}

// Security names of the rows' symbols, looked up at once.
std::map<std::string, std::string> security_names(Runtime& rt, const std::vector<db::SqlRow>& rows) {
  std::vector<std::string> symbols;
  for (const auto& r : rows)
    if (const auto* s = r["symbol"].get_if<std::string>()) symbols.push_back(*s);
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  std::map<std::string, std::string> names;
  if (rt.securities && !symbols.empty()) names = rt.securities->names(symbols);
  return names;
}

// The rows that read, in order; one that does not is logged and left out.
std::vector<schemas::Decision> decode_all(Runtime& rt, const std::vector<db::SqlRow>& rows) {
  const auto names = security_names(rt, rows);
  return db::read_each(rows, "decisions", [&](const db::SqlRow& r) { return decode(r, names); });
}

std::string tags_text(const std::optional<std::vector<std::string>>& tags) {
  return dump_json(Json(tags ? clean_tags(*tags) : std::vector<std::string>{}));
}

std::optional<double> ratio(std::int64_t correct, std::int64_t n, std::int64_t min) {
  if (n < min || n == 0) return std::nullopt;
  return static_cast<double>(correct) / static_cast<double>(n);
}

std::string stored_now(Runtime& rt) { return iso_utc(std::chrono::floor<std::chrono::seconds>(rt.now())); }

// The stored daily data a batch of views is judged on, read at once for all
// of its symbols: a few DuckDB scans instead of several queries per view.
struct StoredDays {
  std::map<std::string, std::int32_t> last;  // latest bar date per symbol
  // (symbol, date) -> the latest bar with a close on or before that date.
  std::map<std::pair<std::string, std::int32_t>, std::pair<std::int32_t, double>> close_asof;
  std::map<std::string, Table> factors;  // A-share adjustment factors, by symbol

  std::optional<std::int32_t> last_of(const std::string& symbol) const {
    const auto it = last.find(symbol);
    return it == last.end() ? std::nullopt : std::optional(it->second);
  }
  const std::pair<std::int32_t, double>* asof(const std::string& symbol, std::int32_t date) const {
    const auto it = close_asof.find({symbol, date});
    return it == close_asof.end() ? nullptr : &it->second;
  }
  // The stored close of exactly that date.
  std::optional<double> close_on(const std::string& symbol, std::int32_t date) const {
    const auto* c = asof(symbol, date);
    return c && c->first == date ? std::optional(c->second) : std::nullopt;
  }
};

std::map<std::string, std::int32_t> last_dates(Runtime& rt, const std::vector<std::string>& symbols) {
  std::map<std::string, std::int32_t> out;
  if (symbols.empty()) return out;
  const Table t = rt.duck->df(
      "SELECT symbol, max(date) AS last FROM bars_daily WHERE symbol IN (SELECT unnest(?::VARCHAR[])) "
      "GROUP BY symbol",
      {db::Value(symbols)});
  const Column &sym = t.col("symbol"), &last = t.col("last");
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (auto d = last.integer(i)) out[std::string(*sym.text(i))] = static_cast<std::int32_t>(*d);
  return out;
}

// For each (symbol, date) pair the latest bar with a close on or before it.
void read_closes(Runtime& rt, const std::set<std::pair<std::string, std::int32_t>>& pairs, StoredDays& out) {
  if (pairs.empty()) return;
  std::vector<std::string> symbols;
  std::vector<db::Value> dates;
  std::int32_t until = pairs.begin()->second;
  for (const auto& [s, d] : pairs) {
    symbols.push_back(s);
    dates.emplace_back(db::DateDays{d});
    until = std::max(until, d);
  }
  const Table t = rt.duck->df(
      "WITH p AS (SELECT unnest(?::VARCHAR[]) AS symbol, unnest(?::DATE[]) AS d), "
      "b AS (SELECT symbol, date, close FROM bars_daily WHERE symbol IN (SELECT DISTINCT symbol FROM p) "
      "AND date <= ? AND close IS NOT NULL) "
      "SELECT p.symbol, p.d, b.date, b.close FROM p ASOF JOIN b ON p.symbol = b.symbol AND p.d >= b.date",
      {db::Value(symbols), db::Value(std::move(dates)), db::DateDays{until}});
  const Column &sym = t.col("symbol"), &d = t.col("d"), &date = t.col("date"), &close = t.col("close");
  for (std::size_t i = 0; i < t.rows(); ++i)
    out.close_asof[{std::string(*sym.text(i)), static_cast<std::int32_t>(*d.integer(i))}] = {
        static_cast<std::int32_t>(*date.integer(i)), close.number(i)};
}

void read_factors(Runtime& rt, const std::vector<std::string>& symbols, StoredDays& out) {
  std::vector<std::string> cn;
  for (const auto& s : symbols)
    if (alerts::eod_market(s) == std::optional<std::string>("cn")) cn.push_back(s);
  const Table all = rt.bars_repo->factors_many(cn);
  const Column& sym = all.col("symbol");
  std::map<std::string, std::vector<std::size_t>> rows;
  for (std::size_t i = 0; i < all.rows(); ++i) rows[std::string(*sym.text(i))].push_back(i);
  for (auto& [s, r] : rows) out.factors[s] = all.take(r).select({"ex_date", "hfq_factor"});
}

// Percent return of the symbol from d0 to d1 over stored daily closes
// (back-adjusted for A-shares); nullopt while the data for d1 has not
// arrived. A symbol whose bars stop before d1 counts as suspended (its last
// close stands) only when the reference has reached d1.
std::optional<double> period_return(const StoredDays& s, const std::string& symbol, std::int32_t d0, std::int32_t d1,
                                    const std::optional<std::string>& reference = std::nullopt) {
  const auto last = s.last_of(symbol);
  if (!last) return std::nullopt;
  if (*last < d1) {
    if (!reference) return std::nullopt;
    const auto ref_last = s.last_of(*reference);
    if (!ref_last || *ref_last < d1) return std::nullopt;
  }
  const auto* a = s.asof(symbol, d0);
  const auto* b = s.asof(symbol, d1);
  if (!a || !b) return std::nullopt;
  double start = a->second, end = b->second;
  if (const auto f = s.factors.find(symbol); f != s.factors.end() && !f->second.empty()) {
    const std::vector<double> k = factor_series({a->first, b->first}, f->second);
    start *= k[0];
    end *= k[1];
  }
  if (!(start > 0) || !std::isfinite(end)) return std::nullopt;
  return (end / start - 1.0) * 100.0;
}

}  // namespace

double flat_band(std::int64_t horizon_days) {
  switch (horizon_days) {
    case 5: return 1.0;
    case 20: return 2.0;
    case 60: return 3.0;
    default: return 0.0;
  }
}

std::string outcome(double ret_pct, std::int64_t horizon_days) {
  const double r = std::round(ret_pct * 1e9) / 1e9;
  const double band = flat_band(horizon_days);
  if (r > band) return "up";
  if (r < -band) return "down";
  return "flat";
}

bool view_correct(std::string_view view, std::string_view out) {
  return (view == "bull" && out == "up") || (view == "bear" && out == "down") || (view == "neutral" && out == "flat");
}

std::vector<std::string> clean_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string c(data::trim_text(t));
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
    if (out.size() == MAX_TAGS) break;
  }
  return out;
}

std::string default_benchmark(std::string_view market) {
  if (market == "hk") return "HKI:HSI";
  if (market == "us") return "USI:SPX";
  return "SH:000300";
}

schemas::Decision get(Runtime& rt, std::int64_t id) {
  auto row = user_db(rt).one(std::string("SELECT ") + std::string(kColumns) + " FROM decisions WHERE id = ?", {id});
  if (!row) throw not_found("判断记录", id);
  return decode(*row, security_names(rt, {*row}));
}

std::vector<schemas::Decision> list_decisions(Runtime& rt, std::string_view status) {
  std::string where;
  if (status == "open") where = " WHERE correct IS NULL";
  else if (status == "evaluated") where = " WHERE correct IS NOT NULL";
  return decode_all(rt, user_db(rt).query(std::string("SELECT ") + std::string(kColumns) + " FROM decisions" + where +
                                          " ORDER BY date DESC, id DESC"));
}

schemas::Decision create(Runtime& rt, const schemas::DecisionIn& in) {
  const std::string symbol = data::read_symbol(in.symbol);
  auto refuse_symbol = [](const std::string& message) {
    return bad_request(message, Json{{"errors", Json::array({Json{{"path", "symbol"}, {"message", message}}})}});
  };
  // A malformed code is named as such before its kind is judged.
  if (!data::is_well_formed_symbol(symbol)) throw refuse_symbol(data::bad_symbol_message(in.symbol));
  const auto market = alerts::eod_market(symbol);
  if (!market) throw refuse_symbol("只支持股票、ETF 或指数");
  Json errors = Json::array();
  auto err = [&](const char* path, std::string message) {
    errors.push_back(Json{{"path", path}, {"message", message}});
  };
  if (flat_band(in.horizon_days) == 0.0) err("horizon_days", "只能是 5、20 或 60");
  if (in.confidence < 1 || in.confidence > 5) err("confidence", "信心是 1–5");
  if (std::find(schemas::DECISION_VIEWS.begin(), schemas::DECISION_VIEWS.end(), in.view) ==
      schemas::DECISION_VIEWS.end())
    err("view", "判断只能是偏多、偏空或中性");
  const SysTime now = rt.now();
  const std::int32_t today = local_today(*market, now);
  const std::int32_t date = in.date ? in.date->days : default_date(*market, now);
  if (date > today || date < today - MAX_DAYS_BACK) err("date", "只能记录最近 3 天内的判断");
  const std::string benchmark = in.benchmark ? data::read_symbol(*in.benchmark) : default_benchmark(*market);
  if (!data::is_well_formed_symbol(benchmark)) err("benchmark", data::bad_symbol_message(benchmark));
  if (!errors.empty()) throw bad_request("判断记录不合法", Json{{"errors", errors}});

  get_security(rt, symbol);  // SYMBOL_NOT_FOUND for an unknown one
  refresh_daily(rt, symbol, "decision");
  std::optional<double> price = stored_close(rt, symbol, date);
  if (!price) price = live_price(rt, symbol);
  if (!price) price = latest_close(rt, symbol);
  if (!price)
    throw bad_request("取不到这个代码的日线",
                      Json{{"errors", Json::array({Json{{"path", "symbol"}, {"message", "取不到日线"}}})}});
  const std::int32_t due = next_trading_day(*market, date, static_cast<int>(in.horizon_days));
  const std::int64_t id = user_db(rt).execute(
      "INSERT INTO decisions (symbol, date, view, horizon_days, confidence, price, benchmark, reason, tags, due_date, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {symbol, iso_date(date), in.view, in.horizon_days, in.confidence, *price, benchmark, in.reason,
       tags_text(in.tags), iso_date(due), stored_now(rt)});
  return get(rt, id);
}

schemas::Decision update(Runtime& rt, std::int64_t id, const schemas::DecisionPatch& patch) {
  get(rt, id);
  // Reason and tags change together or not at all.
  auto conn = user_db(rt).connect();
  db::tx(conn, [&] {
    if (patch.present.has("reason")) conn.execute("UPDATE decisions SET reason = ? WHERE id = ?", {patch.reason, id});
    if (patch.present.has("tags"))
      conn.execute("UPDATE decisions SET tags = ? WHERE id = ?", {tags_text(patch.tags), id});
  });
  return get(rt, id);
}

void remove(Runtime& rt, std::int64_t id) {
  get(rt, id);
  user_db(rt).execute("DELETE FROM decisions WHERE id = ?", {id});
}

schemas::DecisionStats stats(Runtime& rt) {
  schemas::DecisionStats s;
  struct Count {
    std::int64_t n = 0, correct = 0;
  };
  std::map<std::string, Count> view, conf, horizon, tag;
  std::int64_t correct = 0;
  for (const auto& r : user_db(rt).query("SELECT view, horizon_days, confidence, tags, correct FROM decisions")) {
    ++s.n;
    const auto c = r["correct"].opt_int();
    if (!c) continue;
    ++s.evaluated;
    const int ok = *c != 0 ? 1 : 0;
    correct += ok;
    auto add = [ok](Count& k) {
      ++k.n;
      k.correct += ok;
    };
    add(view[r["view"].as_text()]);
    add(conf[std::to_string(r["confidence"].as_int())]);
    add(horizon[std::to_string(r["horizon_days"].as_int())]);
    std::set<std::string> seen;
    for (const auto& t : decode_tags(r["tags"].opt_text()))
      if (seen.insert(t).second) add(tag[t]);
  }
  s.accuracy_ratio = ratio(correct, s.evaluated, MIN_EVALUATED);
  auto groups = [](const std::map<std::string, Count>& m, const std::vector<std::string>& order) {
    std::vector<schemas::DecisionGroupStat> out;
    for (const auto& key : order)
      if (auto it = m.find(key); it != m.end())
        out.push_back({key, it->second.n, ratio(it->second.correct, it->second.n, MIN_GROUP)});
    return out;
  };
  s.by_view = groups(view, schemas::DECISION_VIEWS);
  s.by_confidence = groups(conf, {"1", "2", "3", "4", "5"});
  s.by_horizon = groups(horizon, {"5", "20", "60"});
  std::vector<std::string> tag_keys;
  for (const auto& [k, v] : tag) tag_keys.push_back(k);  // std::map: ascending text order
  s.by_tag = groups(tag, tag_keys);
  return s;
}

EvalCounts evaluate_due(Runtime& rt) {
  EvalCounts n;
  struct Open {
    std::int64_t id;
    std::string symbol, view;
    std::optional<std::string> benchmark;
    std::int32_t date, due;
    std::int64_t horizon;
    double price;
  };
  std::vector<Open> open;
  for (const auto& r : user_db(rt).query(
           "SELECT id, symbol, date, view, horizon_days, price, benchmark, due_date FROM decisions "
           "WHERE correct IS NULL ORDER BY id"))
    open.push_back({r["id"].as_int(), r["symbol"].as_text(), r["view"].as_text(), r["benchmark"].opt_text(),
                    *parse_iso_date(r["date"].as_text()), *parse_iso_date(r["due_date"].as_text()),
                    r["horizon_days"].as_int(), r["price"].as_double()});
  if (open.empty() || !rt.duck || !rt.bars_repo) return n;

  const SysTime now = rt.now();
  std::map<std::string, std::int32_t> last_session;
  auto last_session_of = [&](const std::string& market) {
    auto it = last_session.find(market);
    if (it == last_session.end()) it = last_session.emplace(market, last_session_date(market, now)).first;
    return it->second;
  };
  std::vector<std::string> symbols;
  for (const auto& v : open) {
    symbols.push_back(v.symbol);
    if (v.benchmark) symbols.push_back(*v.benchmark);
  }
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());

  // Only the symbols whose bars stop before their market's last session
  // are brought up to date; the others would only be looked at.
  StoredDays stored;
  stored.last = last_dates(rt, symbols);
  std::vector<std::string> behind;
  for (const auto& s : symbols) {
    const auto market = alerts::eod_market(s);
    const auto last = stored.last_of(s);
    if (!market || !last || *last < last_session_of(*market)) behind.push_back(s);
  }
  for (const auto& s : behind) refresh_daily(rt, s, "decisions_eval");
  if (rt.bars && !behind.empty()) stored.last = last_dates(rt, symbols);

  std::set<std::pair<std::string, std::int32_t>> pairs;
  for (const auto& v : open) {
    pairs.emplace(v.symbol, v.date);
    pairs.emplace(v.symbol, v.due);
    if (v.benchmark) {
      pairs.emplace(*v.benchmark, v.date);
      pairs.emplace(*v.benchmark, v.due);
    }
  }
  read_closes(rt, pairs, stored);
  read_factors(rt, symbols, stored);

  const std::string at = stored_now(rt);
  auto conn = user_db(rt).connect();
  db::tx(conn, [&] {
    for (const auto& v : open) {
      if (auto close = stored.close_on(v.symbol, v.date); close && std::abs(*close - v.price) > 1e-9) {
        conn.execute("UPDATE decisions SET price = ? WHERE id = ?", {*close, v.id});
        ++n.prices_fixed;
      }
      if (v.due > last_session_of(alerts::eod_market(v.symbol).value_or("cn"))) continue;
      const auto ret = period_return(stored, v.symbol, v.date, v.due, v.benchmark);
      if (!ret) continue;
      std::optional<double> excess;
      if (v.benchmark)
        if (const auto b = period_return(stored, *v.benchmark, v.date, v.due)) excess = *ret - *b;
      const bool ok = view_correct(v.view, outcome(*ret, v.horizon));
      conn.execute(
          "UPDATE decisions SET outcome_ret_pct = ?, outcome_excess_pct = ?, correct = ?, evaluated_at = ? "
          "WHERE id = ? AND correct IS NULL",
          {*ret, excess, ok ? 1 : 0, at, v.id});
      ++n.evaluated;
      if (ok) ++n.correct;
    }
  });
  if (n.evaluated > 0 && rt.alerts)
    rt.alerts->notify_system("到期复盘：" + std::to_string(n.evaluated) + " 条判断，其中 " + std::to_string(n.correct) +
                                 " 条与实际走势一致",
                             std::nullopt, Json{{"route", "decisions"}, {"target", EVAL_TASK}});
  return n;
}

void install_decisions() {
  sync::handover::callees().evaluate_due = [](Runtime& rt) {
    const EvalCounts n = evaluate_due(rt);
    return Json{{"evaluated", n.evaluated}, {"correct", n.correct}, {"prices_fixed", n.prices_fixed}};
  };
}

}  // namespace qx::decisions
