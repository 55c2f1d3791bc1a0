/*
 * Generates a whole test market inside DuckDB through SQL, so no bar passes through C++ on its way
 * to the tables. Two temporary tables, weekdays numbered by k and stocks numbered by i, are built
 * first; the inserts for securities, bars, factors and index members read from them, and they are
 * dropped at the end. Prices and volumes come from sine noise over i and k, which makes them
 * repeatable. The day count has to be read before the bars, because the bonus, delisting and
 * suspension days are derived from it.
 */
#include "services/backtest/synthetic_market.h"

#include <algorithm>

#include "core/db/duck.h"

namespace qx::backtest {

namespace {

// A uniform number in [-0.5, 0.5) from a stock and a day index: the
// fractional part of a scaled sine, the same on every run.
std::string noise(const char* i, const char* k, const char* a, const char* b) {
  // The product appears twice because x - floor(x) is the fractional part, also for a negative
  // sine: -3.2 + 4 = 0.8, which becomes 0.3 after the shift. The arguments are pasted in as SQL
  // text, so they may be column names or literals.
  return std::string("(((sin(") + i + " * " + a + " + " + k + " * " + b + ") * 43758.5453) - floor(sin(" + i + " * " +
         a + " + " + k + " * " + b + ") * 43758.5453)) - 0.5)";
}

// Round to the cent as the exchange does (half up, guarded against binary
// representation just below the half).
std::string cents(const std::string& x) { return "(floor((" + x + ") * 100 + 0.5 + 1e-9) / 100)"; }

}  // namespace

SyntheticMarket write_synthetic_market(db::DuckDB& duck, const SyntheticSpec& spec) {
  SyntheticMarket out;
  // Integer division: 5000 stocks give 25 delisted ones, and fewer than 200 give none.
  const int total = spec.stocks + spec.stocks / 200;
  // Tables left on this connection by a run that threw halfway would make the CREATE statements
  // fail.
  duck.execute("DROP TABLE IF EXISTS qx_syn_days");
  duck.execute("DROP TABLE IF EXISTS qx_syn_syms");
  duck.execute(
      "CREATE TEMP TABLE qx_syn_days AS SELECT CAST(d AS DATE) AS date, "
      "CAST(row_number() OVER (ORDER BY d) - 1 AS INTEGER) AS k "
      "FROM generate_series(CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP), INTERVAL 1 DAY) t(d) WHERE isodow(d) <= 5",
      {db::DateDays{spec.first}, db::DateDays{spec.last}});
  out.days = duck.rows("SELECT count(*) FROM qx_syn_days")[0][0].as_int();
  // With 1000 days the bonus falls on k = 666 and delisted stocks trade up to k = 700. Under 300
  // days delist_k is negative and they get no bars.
  const std::int64_t bonus_k = out.days * 2 / 3, delist_k = out.days - 300;
  // The lower bound of 1 keeps the modulus in the suspension rule from being zero.
  const std::int64_t span = std::max<std::int64_t>(out.days - 60, 1);  // suspensions start within it
  // Boards by i % 4: Shanghai main, Shenzhen main, ChiNext, STAR; the
  // delisted stocks come after the listed ones.
  duck.execute(
      "CREATE TEMP TABLE qx_syn_syms AS SELECT i, "
      "CASE i % 4 WHEN 0 THEN printf('SH:%06d', 600000 + i) WHEN 1 THEN printf('SZ:%06d', i) "
      "  WHEN 2 THEN printf('SZ:%06d', 300000 + i) ELSE printf('SH:%06d', 688000 + i) END AS symbol, "
      "CASE i % 4 WHEN 2 THEN 'gem' WHEN 3 THEN 'star' ELSE 'main' END AS board, "
      "i % 100 = 7 AS st, i >= ? AS delisted, i % 50 = 0 AS bonus, 5.0 + i % 37 AS p0 "
      "FROM range(?) t(i)",
      {static_cast<std::int64_t>(spec.stocks), static_cast<std::int64_t>(total)});

  duck.execute(
      "INSERT INTO securities (symbol, market, code, exchange, type, name, board, is_st, delisted, currency, "
      "lot_size, bar_adjust) SELECT symbol, 'cn', substr(symbol, 4), substr(symbol, 1, 2), 'stock', "
      "printf('合成%04d', i), board, st, delisted, 'CNY', 100, 'raw' FROM qx_syn_syms");
  duck.execute(
      "INSERT INTO securities (symbol, market, code, exchange, type, name, currency, bar_adjust) "
      "VALUES ('SH:000300', 'cn', '000300', 'SH', 'index', '沪深300', 'CNY', 'raw')");

  const std::string z = noise("i", "k", "12.9898", "78.233"), z2 = noise("i", "k", "39.346", "11.135"),
                    z3 = noise("i", "k", "73.156", "52.235");
  // hfq: the back-adjusted walk; f: the factor in force; the raw close is
  // hfq / f in cents, the previous close in today's terms likewise.
  const std::string limit_up = cents("pc * (1 + CASE WHEN board = 'main' THEN (CASE WHEN st THEN 0.05 ELSE 0.1 END) "
                                     "ELSE 0.2 END)");
  // The null test must come first, since stock 0 also meets the limit rule on day 0. Other opens
  // stay within 0.5 % of the previous close.
  const std::string open = "CASE WHEN pc IS NULL THEN c WHEN (i + k) % 211 = 0 THEN " + limit_up + " ELSE " +
                           cents("pc * (1 + 0.01 * z2)") + " END";
  // Suspended and delisted rows are removed in base, before the window functions, so the walk
  // pauses over a gap and lag finds the last traded bar. Dividing the lagged hfq by today's f
  // halves the previous close on the ex-date, so 20 becomes 10 and no false gap appears. The bound
  // values follow the order of the question marks.
  duck.execute(
      "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct) "
      "WITH base AS (SELECT s.i, s.symbol, s.board, s.st, s.bonus, s.p0, d.k, d.date, " + z + " AS z, " + z2 +
          " AS z2, " + z3 + " AS z3 FROM qx_syn_syms s, qx_syn_days d "
          "WHERE NOT (s.delisted AND d.k > ?) "
          "AND NOT (s.i % 40 = 1 AND d.k BETWEEN 20 + s.i * 13 % ? AND 39 + s.i * 13 % ?)), "
          "walk AS (SELECT *, p0 * exp(0.06 * sum(z) OVER (PARTITION BY i ORDER BY k ROWS UNBOUNDED PRECEDING)) AS hfq, "
          "CASE WHEN bonus AND k >= ? THEN 2.0 ELSE 1.0 END AS f FROM base), "
          "raw AS (SELECT *, " + cents("hfq / f") + " AS c, " +
          cents("lag(hfq) OVER (PARTITION BY i ORDER BY k) / f") + " AS pc FROM walk), "
          "opened AS (SELECT *, " + open + " AS o FROM raw) "
          "SELECT symbol, date, o, " + cents("greatest(o, c) * (1 + 0.005 * (z2 + 0.5))") + ", " +
          cents("least(o, c) * (1 - 0.005 * (z + 0.5))") +
          ", c, round(1e6 * exp(2 * z3)), round(1e6 * exp(2 * z3)) * c, 1 + z3 FROM opened ORDER BY symbol, date",
      {delist_k, span, span, bonus_k});
  out.bars = duck.rows("SELECT count(*) FROM bars_daily WHERE symbol <> 'SH:000300'")[0][0].as_int();

  // The benchmark: its own walk.
  const std::string zb = noise("-1", "k", "12.9898", "78.233");
  // No stock has index -1, so the benchmark does not copy a stock's walk.
  duck.execute(
      "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct) "
      "SELECT 'SH:000300', date, c, c, c, c, 1e9, 1e9 * c, NULL FROM ("
      "  SELECT date, " + cents("3500 * exp(0.03 * sum(" + zb + ") OVER (ORDER BY k ROWS UNBOUNDED PRECEDING))") +
          " AS c FROM qx_syn_days)");

  // The factor changes on the same bonus_k that switches f in the bars; moving one without the
  // other would break the adjusted series.
  duck.execute(
      "INSERT INTO adj_factors (symbol, ex_date, hfq_factor) "
      "SELECT s.symbol, d.date, CASE WHEN d.k = 0 THEN 1.0 ELSE 2.0 END FROM qx_syn_syms s, qx_syn_days d "
      "WHERE s.bonus AND (d.k = 0 OR d.k = ?)",
      {bonus_k});
  // Needs at least one weekday in the range, since otherwise there is no row to read.
  out.bonus_day = static_cast<std::int32_t>(
      duck.rows("SELECT date - DATE '1970-01-01' FROM qx_syn_days WHERE k = ?", {bonus_k})[0][0].as_int());
  // The weight stays 1/300 even when fewer than 300 stocks are listed.
  duck.execute(
      "INSERT INTO index_members (index_symbol, symbol, weight, as_of) "
      "SELECT 'SH:000300', symbol, 1.0 / 300, ? FROM qx_syn_syms WHERE NOT delisted ORDER BY i LIMIT 300",
      {db::DateDays{spec.last}});
  for (const auto& row : duck.rows("SELECT symbol FROM qx_syn_syms WHERE NOT delisted ORDER BY symbol"))
    out.listed.push_back(row[0].as_text());
  duck.execute("DROP TABLE qx_syn_days");
  duck.execute("DROP TABLE qx_syn_syms");
  return out;
}

}  // namespace qx::backtest
