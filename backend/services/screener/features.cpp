/*
 * Builds the daily feature table for one market and a set of days. compute_features clears the
 * days, then takes the target symbols chunk by chunk: bars and adjustment factors become technical
 * rows, the joins add the other tables' values, and to_frame turns the blocks into a table that is
 * upserted. The cross-section pass comes last because it ranks stocks against each other and needs
 * all chunks stored. The remaining functions find the latest stored day, report a running backfill
 * when there is none, and lend the computation to the sync code through its callbacks.
 */
#include "services/screener/features.h"
#include "services/screener/screen_runs.h"
#include "services/screener/signals.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/table.h"
#include "core/db/duck.h"
#include "core/jobs/job_manager.h"
#include "data/sync/handover.h"
#include "data/symbols.h"
#include "services/market/watchlists.h"
#include "services/screener/feature_joins.h"
#include "services/screener/fields.h"

namespace qx::screener {
namespace {

const log::Logger flog("quibex.screener");

// Packs the days into one list value, so that a statement can test them with date = ANY(?)
// whatever their number.
db::Value date_list(const std::vector<std::int32_t>& dates) {
  std::vector<db::Value> out;
  out.reserve(dates.size());
  for (const auto d : dates) out.emplace_back(db::DateDays{d});
  return db::Value(std::move(out));
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The fields are optional so that a null in the table stays distinct from an empty text or a false
// flag.
struct Security {
  std::optional<std::string> board, sw_l1_name, gics_sector;
  std::optional<bool> is_st;
};

// Read once per run and shared by the chunks. Lookups work by symbol; a symbol without a row is
// handled by the callers.
std::map<std::string, Security, std::less<>> security_rows(Runtime& rt, std::string_view market) {
  std::map<std::string, Security, std::less<>> out;
  const Table t = rt.duck->df("SELECT symbol, board, is_st, sw_l1_name, gics_sector FROM securities WHERE market = ?",
                              {std::string(market)});
  for (std::size_t i = 0; i < t.rows(); ++i) {
    Security s;
    const auto text = [&](const char* c) -> std::optional<std::string> {
      const auto v = t.col(c).text(i);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    s.board = text("board");
    s.sw_l1_name = text("sw_l1_name");
    s.gics_sector = text("gics_sector");
    if (const auto st = t.col("is_st").integer(i)) s.is_st = *st != 0;
    out.emplace(std::string(t.col("symbol").text(i).value_or("")), std::move(s));
  }
  return out;
}

// The back-adjustment factor of each bar: the latest ex-date's on or before
// it, the earliest factor before the first ex-date, 1 without factors.
void apply_factors(TechSeries& s, const Table& f, std::size_t begin, std::size_t end) {
  s.factor.assign(s.size(), 1.0);
  if (begin == end) return;
  // Both the bars and the ex-dates ascend, so j just moves forward and one pass serves the whole
  // series. With factors 1.1 from day 100 and 1.3 from day 200, bars of days 50 and 150 get 1.1
  // and a bar of day 200 gets 1.3.
  std::size_t j = begin;
  for (std::size_t i = 0; i < s.size(); ++i) {
    while (j + 1 < end && f.col("ex_date").integer(j + 1).value_or(0) <= s.date[i]) ++j;
    const double v = f.col("hfq_factor").number(j);
    // An unreadable factor counts as no adjustment, so it does not turn the stock's prices into
    // missing values.
    s.factor[i] = std::isfinite(v) ? v : 1.0;
  }
}

// Goes column by column through FEATURE_COLUMNS. Each branch has to push exactly n values in the
// same order, stock by stock and row by row within the stock, or the columns would no longer line
// up.
Table to_frame(const std::vector<StockRows>& rows, std::string_view market,
               const std::map<std::string, Security, std::less<>>& secs, std::int64_t computed_at) {
  const bool cn = market == "cn";
  std::size_t n = 0;
  // Runs parallel to rows and holds null for an unknown symbol. The pointers lead into secs, which
  // has to outlive this call.
  std::vector<const Security*> sec_of;
  for (const auto& r : rows) {
    n += r.block.rows();
    const auto it = secs.find(r.symbol);
    sec_of.push_back(it == secs.end() ? nullptr : &it->second);
  }
  // Repeats one text per stock over all rows of its block.
  const auto texts = [&](Column& col, auto&& value_of) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::optional<std::string>& v = value_of(i);
      for (std::size_t k = 0; k < rows[i].block.rows(); ++k) v ? col.push_text(*v) : col.push_null();
    }
  };
  // The lambdas below return references, so the empty case needs a real object that lives as long
  // as the loop; a temporary would dangle.
  const std::optional<std::string> none;
  std::vector<Column> cols;
  for (const auto& c : FEATURE_COLUMNS()) {
    const ColType type = c.kind == ColumnKind::text        ? ColType::Text
                         : c.kind == ColumnKind::date      ? ColType::Date
                         : c.kind == ColumnKind::boolean   ? ColType::Bool
                         : c.kind == ColumnKind::integer   ? ColType::I64
                         : c.kind == ColumnKind::timestamp ? ColType::Instant
                                                           : ColType::F64;
    Column col(std::string(c.name), type);
    col.reserve(n);
    if (c.name == "symbol") {
      for (const auto& r : rows)
        for (std::size_t k = 0; k < r.block.rows(); ++k) col.push_text(r.symbol);
    } else if (c.name == "date") {
      for (const auto& r : rows)
        for (const auto d : r.block.date) col.push_int(d);
    } else if (c.name == "market") {
      for (std::size_t k = 0; k < n; ++k) col.push_text(std::string(market));
    } else if (c.name == "computed_at") {
      for (std::size_t k = 0; k < n; ++k) col.push_int(computed_at);
    } else if (c.name == "sw_l1_name") {
      // The industry name is filled for cn and the sector below for other markets. The column that
      // does not apply still gets its n nulls.
      texts(col, [&](std::size_t i) -> const std::optional<std::string>& { return cn && sec_of[i] ? sec_of[i]->sw_l1_name : none; });
    } else if (c.name == "gics_sector") {
      texts(col, [&](std::size_t i) -> const std::optional<std::string>& { return !cn && sec_of[i] ? sec_of[i]->gics_sector : none; });
    } else if (c.name == "is_st") {
      // For cn a missing security or flag is stored as false; for other markets the flag does not
      // apply and is stored as null.
      for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t k = 0; k < rows[i].block.rows(); ++k)
          cn ? col.push_bool(sec_of[i] && sec_of[i]->is_st.value_or(false)) : col.push_null();
    } else {
      for (const auto& r : rows) {
        // A null pointer means that no step produced this column for the stock, and its rows
        // become null.
        const auto* values = r.block.find(c.name);
        for (std::size_t k = 0; k < r.block.rows(); ++k) {
          // Missing and non-finite values are stored as null.
          if (values && std::isfinite((*values)[k])) {
            col.push((*values)[k]);
          } else {
            col.push_null();
          }
        }
      }
    }
    cols.push_back(std::move(col));
  }
  return Table(std::move(cols));
}

// The stock rows of one chunk (empty blocks left out).
std::vector<StockRows> chunk_rows(Runtime& rt, std::string_view market, const std::vector<std::string>& chunk,
                                  const std::vector<std::int32_t>& dates,
                                  const std::map<std::string, Security, std::less<>>& secs) {
  const bool cn = market == "cn";
  // Indicators look back over earlier bars, so the read starts BARS_LOOKBACK_DAYS before the first
  // date. Expects dates to be sorted and not empty, which compute_features ensures.
  const std::int32_t start = dates.front() - BARS_LOOKBACK_DAYS;
  const Table bars = rt.duck->df(
      "SELECT symbol, date, open, high, low, close, volume, amount, turnover_pct FROM bars_daily "
      "WHERE symbol = ANY(?) AND date BETWEEN ? AND ? ORDER BY symbol, date",
      {db::Value(chunk), db::DateDays{start}, db::DateDays{dates.back()}});
  std::vector<StockRows> out;
  if (bars.empty()) return out;
  // Counts the bars older than the loaded window, so that tech_rows can tell a long-listed stock
  // from one whose history starts inside the window.
  std::map<std::string, std::int64_t> base;
  const Table counts = rt.duck->df(
      "SELECT symbol, count(*) AS n FROM bars_daily WHERE symbol = ANY(?) AND date < ? GROUP BY symbol",
      {db::Value(chunk), db::DateDays{start}});
  for (std::size_t i = 0; i < counts.rows(); ++i)
    base[std::string(counts.col("symbol").text(i).value_or(""))] = counts.col("n").integer(i).value_or(0);
  // Stays empty outside cn; the range loop below then finds nothing and the factors become 1.
  Table factors;
  if (cn) {
    factors = rt.duck->df(
        "SELECT symbol, ex_date, hfq_factor FROM adj_factors WHERE symbol = ANY(?) ORDER BY symbol, ex_date",
        {db::Value(chunk)});
  }
  // Row range [first, end) of each symbol in the factor table, relying on the query's order by
  // symbol.
  std::map<std::string, std::pair<std::size_t, std::size_t>> factor_at;
  for (std::size_t i = 0; i < factors.rows();) {
    const auto sym = factors.col("symbol").text(i).value_or("");
    std::size_t j = i;
    while (j < factors.rows() && factors.col("symbol").text(j).value_or("") == sym) ++j;
    factor_at[std::string(sym)] = {i, j};
    i = j;
  }
  const Column& sym = bars.col("symbol");
  const Column &c_date = bars.col("date"), &c_open = bars.col("open"), &c_high = bars.col("high"),
               &c_low = bars.col("low"), &c_close = bars.col("close"), &c_volume = bars.col("volume"),
               &c_amount = bars.col("amount"), &c_turnover = bars.col("turnover_pct");
  for (std::size_t i = 0; i < bars.rows();) {
    const std::string symbol(sym.text(i).value_or(""));
    std::size_t j = i;
    while (j < bars.rows() && sym.text(j).value_or("") == symbol) ++j;
    TechSeries s;
    for (std::size_t r = i; r < j; ++r) {
      s.date.push_back(static_cast<std::int32_t>(c_date.integer(r).value_or(0)));
      s.open.push_back(c_open.number(r));
      s.high.push_back(c_high.number(r));
      s.low.push_back(c_low.number(r));
      s.close.push_back(c_close.number(r));
      s.volume.push_back(c_volume.number(r));
      s.amount.push_back(c_amount.number(r));
      s.turnover_pct.push_back(c_turnover.number(r));
    }
    // Has to come before the continue below, or a stock without a wanted date would be visited
    // forever.
    i = j;
    const bool wanted = std::any_of(s.date.begin(), s.date.end(),
                                    [&](std::int32_t d) { return std::binary_search(dates.begin(), dates.end(), d); });
    // Stocks without a bar on a requested date are dropped here, before the costly indicator work.
    if (!wanted) continue;
    const auto f = factor_at.find(symbol);
    if (f == factor_at.end()) {
      s.factor.assign(s.size(), 1.0);
    } else {
      apply_factors(s, factors, f->second.first, f->second.second);
    }
    TechOptions o;
    o.market = std::string(market);
    o.symbol = symbol;
    o.list_base = base.count(symbol) ? base[symbol] : 0;
    o.chips = cn;
    if (cn) {
      const auto sec = secs.find(symbol);
      // The price limit depends on the board, so it is set just when the board is known. A missing
      // flag counts as not ST.
      if (sec != secs.end() && sec->second.board) {
        o.limit_pct = data::limit_pct(*sec->second.board, sec->second.is_st.value_or(false));
      }
    }
    // A failure stays with its stock: it is logged, the stock gets no rows in this run, and the
    // chunk goes on.
    try {
      StockRows rows{symbol, tech_rows(s, dates, o)};
      if (rows.block.rows() > 0) out.push_back(std::move(rows));
    } catch (const std::exception& e) {
      flog.error("features failed for {}: {}", symbol, e.what());
    }
  }
  return out;
}

// Two updates over stored rows. The first turns the 120-day return into a percentile among the
// market's stocks of the same day: returns -5, 0, 0, 10 rank 1, 2, 2, 4 and give 0, 33.3, 33.3,
// 100. A lone stock gets 0 instead of a division by zero, and rows without a return take no part.
// The second marks whether the market's index closed above its 50-day mean.
void cross_section(Runtime& rt, std::string_view market, const std::vector<std::int32_t>& dates) {
  rt.duck->execute(
      "UPDATE features_daily AS f SET rs_rank_120 = r.v FROM ("
      "  SELECT symbol, date, CASE WHEN count(*) OVER w = 1 THEN 0.0 "
      "    ELSE (rank() OVER (PARTITION BY date ORDER BY ret_120d_pct) - 1)::DOUBLE / (count(*) OVER w - 1) * 100 END AS v"
      "  FROM features_daily WHERE market = ? AND date = ANY(?) AND ret_120d_pct IS NOT NULL"
      "  WINDOW w AS (PARTITION BY date)) AS r "
      "WHERE f.symbol = r.symbol AND f.date = r.date",
      {std::string(market), date_list(dates)});
  const Table idx = rt.duck->df("SELECT date, close FROM bars_daily WHERE symbol = ? AND date <= ? ORDER BY date",
                                {std::string(mkt_index(market)), db::DateDays{dates.back()}});
  if (idx.empty()) return;
  std::vector<std::pair<std::int32_t, bool>> above;
  // Rolling sum of the last 50 closes: each step adds the new close and, from the 51st bar on,
  // takes off the one 50 bars back.
  double sum = 0;
  for (std::size_t i = 0; i < idx.rows(); ++i) {
    sum += idx.col("close").number(i);
    if (i >= 50) sum -= idx.col("close").number(i - 50);
    const auto d = static_cast<std::int32_t>(idx.col("date").integer(i).value_or(0));
    // Index 49 is the first with a full window. The test stands after the sum is updated, since
    // skipped days still have to enter it.
    if (i + 1 < 50 || !std::binary_search(dates.begin(), dates.end(), d)) continue;
    const double mean = sum / 50.0;
    // A close equal to the mean counts as not above.
    if (std::isfinite(mean)) above.emplace_back(d, idx.col("close").number(i) > mean);
  }
  if (above.empty()) return;
  // The flag is the same for all stocks of a day, so one update per day is enough; they share a
  // single write call.
  rt.duck->write([&](db::DuckCursor& c) {
    for (const auto& [d, v] : above) {
      c.execute("UPDATE features_daily SET mkt_above_ma50 = ? WHERE market = ? AND date = ?",
                {v, std::string(market), db::DateDays{d}});
    }
  });
}

}  // namespace

// Any market other than us falls back to the mainland index.
std::string_view mkt_index(std::string_view market) { return market == "us" ? "USI:SPX" : "SH:000300"; }

std::vector<std::string> target_symbols(Runtime& rt, std::string_view market) {
  // The set removes symbols found in both sources below and sorts the result, so the chunks are
  // cut the same way for the same symbols.
  std::set<std::string> out;
  // A null delisted flag counts as still listed.
  if (market == "cn") {
    for (const auto& r : rt.duck->rows(
             "SELECT symbol FROM securities WHERE market = 'cn' AND type = 'stock' AND NOT coalesce(delisted, false)"))
      out.insert(r[0].as_text());
  } else {
    for (const auto& r : rt.duck->rows("SELECT DISTINCT symbol FROM group_members WHERE taxonomy = 'gics'"))
      out.insert(r[0].as_text());
    // Watched US stocks are added even when they belong to no GICS group. The list mixes markets,
    // so the prefix decides.
    if (rt.watchlists) {
      for (const auto& s : rt.watchlists->all_symbols()) {
        if (s.rfind("US:", 0) == 0) out.insert(s);
      }
    }
  }
  return {out.begin(), out.end()};
}

std::int64_t compute_features(Runtime& rt, std::string_view market, std::vector<std::int32_t> dates,
                              const FeatureRun& run) {
  // Later steps use front and back as the range of the run and search the dates by bisection, so
  // they have to be sorted and free of duplicates.
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  if (dates.empty()) return 0;
  const auto symbols = target_symbols(rt, market);
  // Loaded before the loop, as the same map serves all chunks.
  const auto secs = security_rows(rt, market);
  // Like every instant of the market database: UTC without a zone.
  const SysTime now = run.now.value_or(rt.now());
  // One stamp for the whole run, so its rows can be recognized as written together.
  const std::int64_t computed_at =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Clearing first removes rows of stocks that no longer qualify or have no bar now; an upsert
  // alone would leave them in place.
  rt.duck->execute("DELETE FROM features_daily WHERE market = ? AND date = ANY(?)",
                   {std::string(market), date_list(dates)});
  // Rounds up so that a partial last chunk is counted: with a CHUNK of 4, 9 symbols give (9 + 3) /
  // 4 = 3 chunks.
  const std::size_t chunks = (symbols.size() + CHUNK - 1) / CHUNK;
  const std::string id = upper(market);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    // Checked between chunks, so a running chunk is finished first. Chunks already written stay,
    // and the cross-section pass is not reached.
    if (run.cancelled && run.cancelled()) throw jobs::JobCancelled();
    if (run.progress) {
      run.progress(static_cast<double>(i), static_cast<double>(chunks),
                   id + " 特征 " + std::to_string(CHUNK * i) + "/" + std::to_string(symbols.size()));
    }
    // The min cuts the last chunk at the end of the list.
    const std::vector<std::string> chunk(symbols.begin() + static_cast<std::ptrdiff_t>(i * CHUNK),
                                         symbols.begin() + static_cast<std::ptrdiff_t>(std::min(symbols.size(), (i + 1) * CHUNK)));
    auto rows = chunk_rows(rt, market, chunk, dates, secs);
    if (rows.empty()) continue;
    if (market == "cn") {
      join_cn(rt, rows, dates.front(), dates.back());
    } else {
      join_us(rt, rows, dates.back());
    }
    // Event fields count days from one given today, so they are filled just when the run covers a
    // single date.
    if (run.events && dates.size() == 1) join_events(rt, market, rows, dates.front());
    total += rt.duck->upsert_df("features_daily", to_frame(rows, market, secs, computed_at));
  }
  // Ranks compare all stocks of a day, so this has to wait until the last chunk is stored. Its
  // updates are not part of the returned total.
  cross_section(rt, market, dates);
  if (run.progress) run.progress(static_cast<double>(chunks), static_cast<double>(chunks), id + " 特征完成");
  return total;
}

std::optional<std::int32_t> latest_date(Runtime& rt, std::string_view market) {
  // The table's greatest date without a filter is answered from the column
  // statistics; the market's own latest day is then looked up among the
  // recent days only (row groups of older days are skipped). Statistics may
  // still count a deleted day, so the filtered read decides, and the full
  // read stays the last resort.
  const auto top = rt.duck->scalar("SELECT max(date) FROM features_daily");
  if (top.is_null()) return std::nullopt;
  // Counted back from the newest day of any market. A market that lags by more than RECENT_DAYS
  // finds nothing in the first read and is answered by the unbounded one.
  const std::int32_t since = static_cast<std::int32_t>(top.as_int()) - RECENT_DAYS;
  auto v = rt.duck->scalar("SELECT max(date) FROM features_daily WHERE market = ? AND date >= ?",
                           {std::string(market), db::DateDays{since}});
  if (v.is_null()) v = rt.duck->scalar("SELECT max(date) FROM features_daily WHERE market = ?", {std::string(market)});
  if (v.is_null()) return std::nullopt;
  return static_cast<std::int32_t>(v.as_int());
}

// Answers the latest stored day, or throws the not-ready error. The error carries the id and
// progress of the first queued or running backfill found, and both stay null when there is none or
// no job manager.
std::int32_t ensure_ready(Runtime& rt, std::string_view market) {
  if (const auto d = latest_date(rt, market)) return *d;
  Json job_id = nullptr, progress = nullptr;
  if (rt.jobs) {
    for (const auto& j : rt.jobs->list(std::nullopt, std::vector{jobs::JobStatus::Queued, jobs::JobStatus::Running}, 50)) {
      if (j.kind == "features_backfill" || j.kind == "cn_backfill" || j.kind == "us_backfill") {
        job_id = j.id;
        progress = j.progress;
        break;
      }
    }
  }
  throw data_not_ready(job_id, progress);
}

void install_handover_callees() {
  // The sync code calls through these slots, so they have to be filled before it asks for
  // features. run.now is not set here, so the runtime's clock gives the stamp.
  sync::handover::callees().compute_features = [](Runtime& rt, std::string_view market,
                                                  const std::vector<std::int32_t>& dates, bool events,
                                                  const sync::handover::Progress& progress,
                                                  const sync::handover::Cancelled& cancelled) {
    FeatureRun run;
    run.events = events;
    run.progress = progress;
    run.cancelled = cancelled;
    return compute_features(rt, market, dates, run);
  };
  sync::handover::callees().store_preset_results = [](Runtime& rt, std::int32_t date) {
    Json out = Json::object();
    // Turns the pairs of preset id and count into a JSON object keyed by id.
    for (const auto& [id, n] : store_preset_results(rt, date)) out[id] = n;
    return out;
  };
  install_signal_callees();
}

}  // namespace qx::screener
