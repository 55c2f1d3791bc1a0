// Paper accounts and what is read of them: the account rows, the expected
// curve file, the deviation check and its notice, the brief of the version
// list, the account state and the order list.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "services/alerts/alert_engine.h"
#include "services/backtest/paper.h"
#include "services/backtest/strategies.h"

namespace qx::backtest::paper {

namespace {

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;
constexpr double kDefaultThreshold = 3;

std::int32_t date_of(const db::Value& v) {
  auto d = parse_iso_date(v.as_text());
  if (!d) throw internal_error();
  return *d;
}

std::filesystem::path curve_dir(Runtime& rt, std::int64_t version_id) {
  if (!rt.paths) throw internal_error();
  return rt.paths->backtests_dir() / ("paper_v" + std::to_string(version_id));
}

double threshold_of(Runtime& rt) {
  if (!rt.settings) return kDefaultThreshold;
  Json v = rt.settings->get("backtest.deviation_threshold_pct");
  return v.is_number() ? v.get<double>() : kDefaultThreshold;
}

struct EquityRow {
  std::int32_t date;
  double equity, cash;
};

std::vector<EquityRow> equity_rows(Runtime& rt, std::int64_t version_id) {
  std::vector<EquityRow> out;
  for (const auto& r : user_db(rt).query(
           "SELECT date, equity, cash FROM paper_equity WHERE version_id = ? ORDER BY date", {version_id}))
    out.push_back({date_of(r[0]), r[1].as_double(), r[2].as_double()});
  return out;
}

std::optional<double> at_date(const Curve& c, std::int32_t date, const std::vector<double>& values) {
  auto it = std::lower_bound(c.dates.begin(), c.dates.end(), date);
  if (it == c.dates.end() || *it != date) return std::nullopt;
  const double v = values[static_cast<std::size_t>(it - c.dates.begin())];
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::map<std::string, std::string> names_of(Runtime& rt, const std::set<std::string>& symbols) {
  if (!rt.securities || symbols.empty()) return {};
  return rt.securities->names({symbols.begin(), symbols.end()});
}

std::string name_or(const std::map<std::string, std::string>& names, const std::string& symbol) {
  auto it = names.find(symbol);
  return it == names.end() ? symbol : it->second;
}

std::string signed_one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f", v);
  return buf;
}

}  // namespace

std::int32_t start_date_of(const std::string& market, SysTime frozen_at) {
  return next_trading_day(market, tz::local_date(frozen_at, market_tz(market)));
}

schemas::BacktestSettings snapshot_settings(const Json& snapshot) {
  if (!snapshot.is_object() || !snapshot.contains("settings")) throw internal_error();
  return schema::from_json<schemas::BacktestSettings>(snapshot["settings"], "settings");
}

void create_account(Runtime& rt, std::int64_t version_id, SysTime frozen_at,
                    const schemas::BacktestSettings& settings) {
  user_db(rt).execute(
      "INSERT OR IGNORE INTO paper_accounts (version_id, start_date, cash, equity, updated_at, initial_cash, "
      "last_date, deviation_alert) VALUES (?, ?, ?, ?, ?, ?, NULL, 0)",
      {version_id, iso_date(start_date_of(settings.market, frozen_at)), settings.initial_cash, settings.initial_cash,
       iso_utc(rt.now()), settings.initial_cash});
}

std::optional<Account> account(Runtime& rt, std::int64_t version_id) {
  auto r = user_db(rt).one(
      "SELECT version_id, start_date, cash, equity, updated_at, initial_cash, last_date, deviation_alert "
      "FROM paper_accounts WHERE version_id = ?",
      {version_id});
  if (!r) return std::nullopt;
  Account a;
  a.version_id = (*r)["version_id"].as_int();
  a.start_date = date_of((*r)["start_date"]);
  a.cash = (*r)["cash"].as_double();
  a.equity = (*r)["equity"].as_double();
  a.updated_at = (*r)["updated_at"].as_text();
  a.initial_cash = (*r)["initial_cash"].as_double();
  if (!(*r)["last_date"].is_null()) a.last_date = date_of((*r)["last_date"]);
  a.deviation_alert = (*r)["deviation_alert"].as_int() != 0;
  return a;
}

Account ensure_account(Runtime& rt, std::int64_t version_id) {
  if (auto a = account(rt, version_id)) return *a;
  auto v = user_db(rt).one("SELECT snapshot, frozen_at FROM strategy_versions WHERE id = ?", {version_id});
  if (!v) throw not_found("version", Json(version_id));
  auto frozen = parse_iso_time((*v)["frozen_at"].as_text());
  if (!frozen) throw internal_error();
  create_account(rt, version_id, *frozen,
                 snapshot_settings(parse_json_or_throw((*v)["snapshot"].as_text(), "strategy_versions")));
  return *account(rt, version_id);
}

void write_expected(Runtime& rt, std::int64_t version_id, const Curve& curve) {
  if (!rt.duck) throw internal_error();
  const auto dir = curve_dir(rt, version_id);
  std::filesystem::create_directories(dir);
  const auto target = dir / "expected.parquet";
  const auto temp = dir / "expected.parquet.tmp";
  Column date("date", ColType::Instant);
  for (auto d : curve.dates) date.push_int(d * kMicrosPerDay);
  Table t({std::move(date), Column::of_f64("equity", curve.equity), Column::of_f64("benchmark", curve.benchmark)});
  const std::string name = "paper_expected_" + std::to_string(version_id);
  rt.duck->write([&](db::DuckCursor& cur) {
    cur.register_table(name, t);
    try {
      cur.execute("COPY " + name + " TO " + db::quote_path(temp) + " (FORMAT parquet)");
    } catch (...) {
      cur.unregister_table(name);
      throw;
    }
    cur.unregister_table(name);
    return 0;
  });
  std::filesystem::rename(temp, target);
}

std::optional<Curve> read_expected(Runtime& rt, std::int64_t version_id) {
  if (!rt.duck) return std::nullopt;
  const auto file = curve_dir(rt, version_id) / "expected.parquet";
  if (!std::filesystem::exists(file)) return std::nullopt;
  Table t = rt.duck->df("SELECT date, equity, benchmark FROM read_parquet(" + db::quote_path(file) + ") ORDER BY date");
  Curve c;
  const Column &d = t.col("date"), &e = t.col("equity"), &b = t.col("benchmark");
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const std::int64_t us = d.i64[i];
    c.dates.push_back(static_cast<std::int32_t>(us / kMicrosPerDay - (us % kMicrosPerDay < 0 ? 1 : 0)));
    c.equity.push_back(e.is_null(i) ? std::nan("") : e.number(i));
    c.benchmark.push_back(b.is_null(i) ? std::nan("") : b.number(i));
  }
  return c;
}

schemas::Deviation deviation(Runtime& rt, std::int64_t version_id) {
  schemas::Deviation out;
  out.threshold_pct = threshold_of(rt);
  auto acc = account(rt, version_id);
  const auto rows = equity_rows(rt, version_id);
  if (!acc || rows.empty()) return out;
  const double initial = acc->initial_cash;
  auto ret = [&](double equity) { return (equity / initial - 1) * 100; };
  out.days = static_cast<std::int64_t>(rows.size());
  out.paper_ret_pct = ret(rows.back().equity);
  // The curve is rewritten by every run that did a day, so at its own last
  // day it equals the account; the comparison is at the newest day an
  // earlier run wrote, which the newest simulation has replayed since.
  auto curve = read_expected(rt, version_id);
  if (!curve || curve->dates.empty()) return out;
  const EquityRow* cmp = nullptr;
  for (const auto& r : rows)
    if (r.date < curve->dates.back()) cmp = &r;
  if (!cmp) return out;
  auto expected = at_date(*curve, cmp->date, curve->equity);
  if (!expected) return out;
  out.paper_ret_pct = ret(cmp->equity);
  out.expected_ret_pct = ret(*expected);
  out.diff_pct = out.paper_ret_pct - *out.expected_ret_pct;
  // Compared at 1e-9 so that a difference of exactly the threshold, which
  // binary arithmetic may carry a hair above it, stays below.
  const double diff = std::round(std::fabs(*out.diff_pct) * 1e9) / 1e9;
  out.alert = out.days >= MIN_ALERT_DAYS && diff > out.threshold_pct;
  return out;
}

schemas::Deviation check_deviation(Runtime& rt, std::int64_t version_id) {
  schemas::Deviation d = deviation(rt, version_id);
  auto acc = account(rt, version_id);
  if (!acc) return d;
  // The flag is stored first: a refused write raises no alert, so the next
  // check raises it once, not once more.
  if (d.alert != acc->deviation_alert)
    user_db(rt).execute("UPDATE paper_accounts SET deviation_alert = ? WHERE version_id = ?",
                        {d.alert ? 1 : 0, version_id});
  if (d.alert && !acc->deviation_alert && rt.alerts) {
    auto v = user_db(rt).one(
        "SELECT s.name, v.version FROM strategy_versions v LEFT JOIN strategies s ON s.id = v.strategy_id "
        "WHERE v.id = ?",
        {version_id});
    const std::string name = v ? (*v)[0].opt_text().value_or("") : "";
    const std::string number = v ? std::to_string((*v)[1].as_int()) : "";
    rt.alerts->notify_system("【" + name + " v" + number + "】模拟盘偏差",
                             "模拟盘与回测预期相差 " + signed_one_decimal(*d.diff_pct) + " 个百分点",
                             Json{{"route", "strategy"},
                                  {"version_id", version_id},
                                  {"target", "paper_v" + std::to_string(version_id)}});
  }
  return d;
}

std::optional<schemas::PaperBrief> brief(Runtime& rt, std::int64_t version_id) {
  auto acc = account(rt, version_id);
  if (!acc) return std::nullopt;
  schemas::Deviation d = deviation(rt, version_id);
  schemas::PaperBrief b;
  b.start_date = IsoDate{acc->start_date};
  b.equity = acc->equity;
  b.ret_pct = (acc->equity / acc->initial_cash - 1) * 100;
  b.expected_ret_pct = d.expected_ret_pct;
  b.deviation_alert = acc->deviation_alert;
  return b;
}

schemas::PaperState state(Runtime& rt, std::int64_t version_id) {
  auto acc = account(rt, version_id);
  if (!acc || !acc->last_date) throw data_not_ready(Json(), Json());
  schemas::PaperState s;
  s.version_id = version_id;
  s.start_date = IsoDate{acc->start_date};
  s.cash = acc->cash;
  s.equity = acc->equity;
  const auto rows = equity_rows(rt, version_id);
  const auto curve = read_expected(rt, version_id);
  for (const auto& r : rows) {
    s.dates.push_back(IsoDate{r.date});
    s.equity_series.push_back(r.equity);
    s.expected_series.push_back(curve ? at_date(*curve, r.date, curve->equity) : std::nullopt);
    s.benchmark_series.push_back(curve ? at_date(*curve, r.date, curve->benchmark) : std::nullopt);
  }
  auto positions = user_db(rt).query(
      "SELECT symbol, qty, avg_cost, entry_date FROM paper_positions WHERE version_id = ? ORDER BY symbol",
      {version_id});
  std::set<std::string> symbols;
  for (const auto& p : positions) symbols.insert(p[0].as_text());
  const auto names = names_of(rt, symbols);
  // The day of the latest equity row: positions are valued at their close on
  // or before it (none before the first row).
  const std::int32_t newest = rows.empty() ? 0 : rows.back().date;
  for (const auto& p : positions) {
    schemas::PaperPosition pos;
    pos.symbol = p[0].as_text();
    pos.name = name_or(names, pos.symbol);
    pos.qty = p[1].as_double();
    pos.avg_cost = p[2].as_double();
    pos.entry_date = IsoDate{date_of(p[3])};
    if (!rows.empty() && rt.duck) {
      Table t = rt.duck->df(
          "SELECT close FROM bars_daily WHERE symbol = ? AND date <= ? AND close IS NOT NULL ORDER BY date DESC "
          "LIMIT 1",
          {pos.symbol, db::Value(db::DateDays{newest})});
      if (t.rows() && !t.col("close").is_null(0)) {
        pos.price = t.col("close").number(0);
        pos.value = *pos.price * pos.qty;
        if (pos.avg_cost != 0) pos.pnl_pct = (*pos.price / pos.avg_cost - 1) * 100;
      }
    }
    s.positions.push_back(std::move(pos));
  }
  s.deviation = deviation(rt, version_id);
  return s;
}

std::vector<schemas::PaperOrder> orders(Runtime& rt, std::int64_t version_id, std::int64_t days) {
  std::vector<schemas::PaperOrder> out;
  if (!account(rt, version_id)) return out;
  const std::int64_t us = to_micros(rt.now());
  const auto today = static_cast<std::int32_t>(us / kMicrosPerDay - (us % kMicrosPerDay < 0 ? 1 : 0));
  auto rows = user_db(rt).query(
      "SELECT id, signal_date, exec_date, symbol, side, qty, price, status, reason FROM paper_orders "
      "WHERE version_id = ? AND signal_date >= ? ORDER BY signal_date DESC, id DESC",
      {version_id, iso_date(today - static_cast<std::int32_t>(days))});
  std::set<std::string> symbols;
  for (const auto& r : rows) symbols.insert(r["symbol"].as_text());
  const auto names = names_of(rt, symbols);
  for (const auto& r : rows) {
    schemas::PaperOrder o;
    o.id = r["id"].as_int();
    o.signal_date = IsoDate{date_of(r["signal_date"])};
    if (!r["exec_date"].is_null()) o.exec_date = IsoDate{date_of(r["exec_date"])};
    o.symbol = r["symbol"].as_text();
    o.name = name_or(names, o.symbol);
    o.side = r["side"].as_text();
    o.qty = r["qty"].opt_double();
    o.price = r["price"].opt_double();
    o.status = r["status"].as_text();
    o.reason = r["reason"].opt_text();
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace qx::backtest::paper
