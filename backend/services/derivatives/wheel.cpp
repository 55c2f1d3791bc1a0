#include "services/derivatives/wheel.h"

#include <algorithm>
#include <cmath>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/db/sqlite.h"
#include "services/derivatives/greeks.h"
#include "services/derivatives/sell_put.h"

namespace qx::options {
namespace {

constexpr double kEps = 0.000000001;
// A new leg is replayed after every stored leg of its date.
constexpr std::int64_t kNewLegId = std::int64_t(1) << 60;

bool is_option_type(std::string_view t) {
  for (std::string_view o : {"sell_put", "buy_to_close_put", "put_expired", "put_assigned", "sell_call",
                             "buy_to_close_call", "call_expired", "call_assigned"}) {
    if (t == o) return true;
  }
  return false;
}

std::int32_t date_of(const db::Value& v) { return parse_iso_date(v.as_text()).value_or(0); }

schemas::WheelLeg leg_of(const db::SqlRow& r) {
  schemas::WheelLeg l;
  l.id = r["id"].as_int();
  l.cycle_id = r["cycle_id"].as_int();
  l.type = r["type"].as_text();
  l.date = IsoDate{date_of(r["date"])};
  l.contract = r["contract"].opt_text();
  l.strike = r["strike"].opt_double();
  if (auto e = r["expiry"].opt_text()) {
    if (auto d = parse_iso_date(*e)) l.expiry = IsoDate{*d};
  }
  l.qty = r["qty"].as_double();
  l.price = r["price"].as_double();
  l.fees = r["fees"].as_double();
  l.note = r["note"].opt_text();
  return l;
}

struct CycleRow {
  std::int64_t id = 0;
  std::string symbol, status;
  std::int32_t started_at = 0;
  std::optional<std::int32_t> closed_at;
  std::optional<std::string> note;
};

std::optional<CycleRow> read_cycle(db::SQLiteConnection& c, std::int64_t id) {
  auto r = c.one("SELECT * FROM wheel_cycles WHERE id = ?", {id});
  if (!r) return std::nullopt;
  CycleRow out;
  out.id = id;
  out.symbol = (*r)["symbol"].as_text();
  out.status = (*r)["status"].as_text();
  out.started_at = date_of((*r)["started_at"]);
  if (auto t = (*r)["closed_at"].opt_text()) out.closed_at = parse_iso_date(*t);
  out.note = (*r)["note"].opt_text();
  return out;
}

CycleRow need_cycle(db::SQLiteConnection& c, std::int64_t id) {
  auto row = read_cycle(c, id);
  if (!row) throw not_found("wheel_cycle", Json(id));
  return *row;
}

std::vector<schemas::WheelLeg> read_legs(db::SQLiteConnection& c, std::int64_t id) {
  std::vector<schemas::WheelLeg> out;
  for (const auto& r : c.query("SELECT * FROM wheel_legs WHERE cycle_id = ? ORDER BY date, id", {id})) {
    out.push_back(leg_of(r));
  }
  return out;
}

}  // namespace

double multiplier_of(std::string_view symbol) {
  return symbol.starts_with("US:") || symbol.starts_with("USI:") ? MULTIPLIER_US : MULTIPLIER_CN;
}

schemas::WheelSummary summarize(const std::vector<schemas::WheelLeg>& legs_in, double m, std::int32_t start,
                                std::optional<std::int32_t> close, std::int32_t today) {
  std::vector<schemas::WheelLeg> legs = legs_in;
  std::stable_sort(legs.begin(), legs.end(), [](const auto& a, const auto& b) {
    if (a.date.days != b.date.days) return a.date.days < b.date.days;
    return a.id < b.id;
  });
  double shares = 0, cost = 0, open_puts = 0, collected = 0, paid = 0, stock_pnl = 0, dividends = 0, fees = 0,
         peak = 0;
  auto remove = [&](const std::string& type, double n, double price) {
    if (n > shares + kEps) {
      throw bad_request("减少的股数超过当前持股", Json{{"leg_type", type}, {"shares", shares}});
    }
    const double avg = shares > 0 ? cost / shares : 0;
    stock_pnl += (price - avg) * n;
    cost -= avg * n;
    shares -= n;
  };
  for (const auto& l : legs) {
    const double k = l.strike.value_or(0);
    const std::string& t = l.type;
    if (t == "sell_put") {
      collected += l.price * l.qty * m;
      open_puts += k * l.qty;
    } else if (t == "buy_to_close_put") {
      paid += l.price * l.qty * m;
      open_puts -= k * l.qty;
    } else if (t == "put_expired") {
      open_puts -= k * l.qty;
    } else if (t == "put_assigned") {
      shares += l.qty * m;
      cost += k * l.qty * m;
      open_puts -= k * l.qty;
    } else if (t == "sell_call") {
      collected += l.price * l.qty * m;
    } else if (t == "buy_to_close_call") {
      paid += l.price * l.qty * m;
    } else if (t == "call_assigned") {
      remove(t, l.qty * m, k);
    } else if (t == "buy_stock") {
      shares += l.qty;
      cost += l.price * l.qty;
    } else if (t == "sell_stock") {
      remove(t, l.qty, l.price);
    } else if (t == "dividend") {
      dividends += l.price * l.qty;
    }
    fees += l.fees;
    peak = std::max(peak, std::max(open_puts, 0.0) * m + cost);
  }
  schemas::WheelSummary s;
  s.premium_collected = collected;
  s.premium_paid = paid;
  s.shares_held = shares;
  s.realized_pnl = collected - paid + stock_pnl + dividends - fees;
  if (shares > kEps) s.stock_cost_basis = (cost - (collected - paid)) / shares;
  s.days = std::max<std::int64_t>(1, std::int64_t(close.value_or(today)) - start);
  s.capital_peak = peak;
  if (peak > 0) s.annualized_pct = s.realized_pnl / peak * 365 / double(s.days) * 100;
  return s;
}

std::int32_t WheelService::today() const { return tz::china_date(rt_.now()); }

schemas::WheelCycle WheelService::get(std::int64_t id) {
  auto c = rt_.sqlite->connect();
  CycleRow row = need_cycle(c, id);
  schemas::WheelCycle out;
  out.id = row.id;
  out.symbol = row.symbol;
  out.status = row.status;
  out.started_at = IsoDate{row.started_at};
  if (row.closed_at) out.closed_at = IsoDate{*row.closed_at};
  out.note = row.note;
  out.legs = read_legs(c, id);
  out.summary = summarize(out.legs, multiplier_of(row.symbol), row.started_at, row.closed_at, today());
  return out;
}

std::vector<schemas::WheelCycle> WheelService::list(const std::optional<std::string>& status) {
  std::vector<schemas::WheelCycle> out;
  auto rows = status ? rt_.sqlite->query("SELECT id FROM wheel_cycles WHERE status = ? "
                                         "ORDER BY started_at DESC, id DESC",
                                         {*status})
                     : rt_.sqlite->query("SELECT id FROM wheel_cycles ORDER BY started_at DESC, id DESC");
  for (const auto& r : rows) out.push_back(get(r[0].as_int()));
  return out;
}

schemas::WheelCycle WheelService::create(std::string_view symbol, const std::optional<std::string>& note) {
  check_symbol(rt_, symbol);
  const std::int64_t id = rt_.sqlite->execute(
      "INSERT INTO wheel_cycles (symbol, status, started_at, closed_at, note) VALUES (?, 'open', ?, NULL, ?)",
      {std::string(symbol), iso_date(today()), note});
  return get(id);
}

schemas::WheelCycle WheelService::patch(std::int64_t id, const std::optional<std::string>& status,
                                        const std::optional<std::string>& note, bool note_sent) {
  {
    auto c = rt_.sqlite->connect();
    db::tx(c, [&] {
      CycleRow row = need_cycle(c, id);
      if (note_sent) c.execute("UPDATE wheel_cycles SET note = ? WHERE id = ?", {note, id});
      if (status && *status != row.status) {
        db::Value closed = *status == "closed" ? db::Value(iso_date(today())) : db::Value();
        c.execute("UPDATE wheel_cycles SET status = ?, closed_at = ? WHERE id = ?", {*status, closed, id});
      }
    });
  }
  return get(id);
}

void WheelService::delete_(std::int64_t id) {
  auto c = rt_.sqlite->connect();
  db::tx(c, [&] {
    need_cycle(c, id);
    c.execute("DELETE FROM wheel_legs WHERE cycle_id = ?", {id});
    c.execute("DELETE FROM wheel_cycles WHERE id = ?", {id});
  });
}

schemas::WheelCycle WheelService::add_leg(std::int64_t id, const schemas::WheelLegIn& in) {
  {
    auto c = rt_.sqlite->connect();
    db::tx(c, [&] {
      CycleRow row = need_cycle(c, id);
      if ((in.type == "put_assigned" || in.type == "call_assigned") && !in.strike) {
        throw bad_request("被行权的记录必须填写行权价", Json{{"leg_type", in.type}});
      }
      if (is_option_type(in.type) && !(in.qty > 0)) {
        throw bad_request("张数必须大于 0", Json{{"qty", in.qty}});
      }
      std::vector<schemas::WheelLeg> legs = read_legs(c, id);
      schemas::WheelLeg added;
      added.id = kNewLegId;
      added.cycle_id = id;
      added.type = in.type;
      added.date = in.date;
      added.strike = in.strike;
      added.qty = in.qty;
      added.price = in.price;
      added.fees = in.fees;
      legs.push_back(added);
      summarize(legs, multiplier_of(row.symbol), row.started_at, row.closed_at, today());
      std::optional<std::string> expiry;
      if (in.expiry) expiry = in.expiry->iso();
      c.execute(
          "INSERT INTO wheel_legs (cycle_id, type, date, contract, strike, expiry, qty, price, fees, note) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, in.type, in.date.iso(), in.contract, in.strike, expiry, in.qty, in.price, in.fees, in.note});
      if (in.date.days < row.started_at) {
        c.execute("UPDATE wheel_cycles SET started_at = ? WHERE id = ?", {in.date.iso(), id});
      }
    });
  }
  return get(id);
}

schemas::WheelCycle WheelService::delete_leg(std::int64_t id, std::int64_t leg_id) {
  {
    auto c = rt_.sqlite->connect();
    db::tx(c, [&] {
      CycleRow row = need_cycle(c, id);
      std::vector<schemas::WheelLeg> legs = read_legs(c, id);
      auto it = std::find_if(legs.begin(), legs.end(), [&](const auto& l) { return l.id == leg_id; });
      if (it == legs.end()) throw not_found("wheel_leg", Json(leg_id));
      legs.erase(it);
      summarize(legs, multiplier_of(row.symbol), row.started_at, row.closed_at, today());
      c.execute("DELETE FROM wheel_legs WHERE id = ? AND cycle_id = ?", {leg_id, id});
    });
  }
  return get(id);
}

}  // namespace qx::options
