/*
 * Runs screens over the features_daily table and shapes the hits into result rows. A document is
 * validated, its date and universe are resolved, the compiled query is run, and the table that
 * comes back is turned into JSON rows from which metrics, names and reasons are read. Presets are
 * parsed once from the compiled-in files and take the same path. Their daily hits can be saved to
 * screen_results, and a later read joins those with the day's features or falls back to a live run
 * when nothing is stored.
 */
#include "services/screener/screen_runs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "schemas/screener.h"
#include "services/market/watchlists.h"
#include "services/screener/features.h"
#include "services/screener/screen_lang.h"
#include "services/screener/screen_reasons.h"

namespace qx::screener {

namespace {

// The keys have to match the cn index names that universes() returns: resolve_universe sends each
// cn name other than "all" and "watchlist" to CN_INDEX, and a name without an entry would ask for
// the members of an empty symbol.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kCnIndex = {{
    {"hs300", "SH:000300"},
    {"zz500", "SH:000905"},
    {"zz1000", "SH:000852"},
}};

// Picks a market's symbols by exchange prefix: "cn" takes SH:, SZ: and BJ:, and any other market
// value takes US:. The result is empty when the runtime has no watchlists, and it is neither
// sorted nor deduplicated here.
std::vector<std::string> watchlist_symbols(Runtime& rt, std::string_view market) {
  std::vector<std::string> out;
  if (!rt.watchlists) return out;
  for (const auto& s : rt.watchlists->all_symbols()) {
    const bool cn = s.starts_with("SH:") || s.starts_with("SZ:") || s.starts_with("BJ:");
    if (market == "cn" ? cn : s.starts_with("US:")) out.push_back(s);
  }
  return out;
}

// Every query in these functions goes through here, so a runtime without a database raises an
// internal error instead of dereferencing null.
db::DuckDB& duck(Runtime& rt) {
  if (!rt.duck) throw internal_error();
  return *rt.duck;
}

// A result cell as a JSON value: null when absent or not finite, dates as text.
Json cell_json(const Column& c, std::size_t i) {
  if (c.is_null(i)) return Json();
  switch (c.type) {
    // JSON has no form for NaN or infinity, so such a value becomes null, the same as an absent
    // one.
    case ColType::F64: return std::isfinite(c.f64[i]) ? Json(c.f64[i]) : Json();
    case ColType::I64: return Json(c.i64[i]);
    case ColType::Bool: return Json(c.i64[i] != 0);
    case ColType::Date: return Json(iso_date(static_cast<std::int32_t>(c.i64[i])));
    // Dividing by the microseconds in a day drops the time of day: 90'000'000'000 gives day 1.
    case ColType::Instant: return Json(iso_date(static_cast<std::int32_t>(c.i64[i] / 86'400'000'000LL)));
    case ColType::Text:
    case ColType::Json: return Json(c.str[i]);
  }
  return Json();
}

// Turns the column-wise table into one object per row. Each row gets a key for every column, null
// included, which is why callers may index "symbol" or "base_count" on a const row without looking
// the key up first.
std::vector<Json> table_rows(const Table& t) {
  std::vector<Json> out(t.rows(), Json::object());
  for (const auto& c : t.columns())
    for (std::size_t i = 0; i < t.rows(); ++i) out[i][c.name] = cell_json(c, i);
  return out;
}

// Reads a metric leniently: a missing key, null, text or non-finite number gives nullopt, and a
// flag becomes 1 or 0 so that it fits a numeric column.
std::optional<double> num(const Json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (!it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

// One ScreenRow from a feature row (may hold only the symbol).
schemas::ScreenRow shape_row(const Json& row, const std::string& market, const std::vector<std::string>& columns,
                             const std::map<std::string, std::string>& names, std::optional<double> score,
                             std::vector<std::string> reasons) {
  schemas::ScreenRow r;
  // The symbol is the one field a row must have; get throws when it is null.
  r.symbol = row["symbol"].get<std::string>();
  const auto n = names.find(r.symbol);
  r.name = n != names.end() ? n->second : r.symbol;
  r.score = score && std::isfinite(*score) ? score : std::nullopt;
  r.reasons = std::move(reasons);
  // An absent metric is still added, with an empty value, so each row's metrics follow the
  // result's column list in number and order.
  for (const auto& c : columns) r.metrics.items.emplace_back(c, num(row, c));
  r.close = num(row, "close");
  r.change_pct = num(row, "change_pct");
  r.total_mv = num(row, "total_mv");
  const auto ind = row.find(market == "us" ? "gics_sector" : "sw_l1_name");
  if (ind != row.end() && ind->is_string()) r.industry = ind->get<std::string>();
  return r;
}

// Looks all names up in one call. Without a securities repository the map is empty, and shape_row
// then shows the symbol as the name.
std::map<std::string, std::string> names_of(Runtime& rt, const std::vector<Json>& rows) {
  std::vector<std::string> symbols;
  for (const auto& r : rows) symbols.push_back(r["symbol"].get<std::string>());
  return rt.securities ? rt.securities->names(symbols) : std::map<std::string, std::string>{};
}

// Expects a document that has been through validate. The universe is resolved to symbols first
// because compile_dsl takes the list itself, not the universe's name.
Compiled compile_for(Runtime& rt, const Json& norm, const std::string& universe, std::int32_t date,
                     std::optional<int> limit) {
  const std::string market = norm["market"].get<std::string>();
  const auto symbols = resolve_universe(rt, universe, market, date);
  return compile_dsl(norm, symbols, date, limit, signal_starts(norm, date));
}

// The base set's size: carried by every answer row; counted apart only when
// nothing matched.
std::int64_t universe_count(Runtime& rt, const Compiled& c, const std::vector<Json>& rows) {
  if (!rows.empty()) return rows.front()["base_count"].get<std::int64_t>();
  return duck(rt).scalar(c.base_sql, c.base_params).as_int();
}

// The list stays empty until a load has fully succeeded; mu guards both the test and the
// assignment.
struct PresetCache {
  std::mutex mu;
  std::optional<std::vector<schemas::PresetDef>> list;
};
PresetCache& preset_cache() {
  static PresetCache c;
  return c;
}

// Loads all presets or none: the first bad file throws, naming the file where it can, and the
// partly built list is dropped.
std::vector<schemas::PresetDef> load_presets() {
  std::vector<schemas::PresetDef> out;
  const auto span = preset_files();
  std::vector<PresetFile> files(span.begin(), span.end());
  // The span is read-only, so a copy is sorted. This fixes the preset order by file name, whatever
  // order the files were compiled in.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::set<std::string> ids;
  for (const auto& f : files) {
    const Json j = parse_json_or_throw(f.text, "preset " + std::string(f.name));
    for (const char* key : {"id", "name", "description", "market", "dsl", "caveat"})
      if (!j.contains(key)) throw std::runtime_error("preset " + std::string(f.name) + " lacks " + key);
    schemas::PresetDef p;
    p.id = j["id"].get<std::string>();
    p.name = j["name"].get<std::string>();
    p.description = j["description"].get<std::string>();
    if (j["market"] != "cn") throw std::runtime_error("preset " + std::string(f.name) + " is not an A-share screen");
    p.market = schemas::ScreenMarket::cn;
    // The normalised form is what gets kept. run_dsl validates it again on every preset run, so
    // validate has to accept its own output.
    p.dsl = validate(j["dsl"]);
    p.caveat = j["caveat"].get<std::string>();
    // Ids must be unique: preset() returns the first match, and store_preset_results deletes by
    // id, so a second preset with the same id would wipe the first one's hits.
    if (!ids.insert(p.id).second) throw std::runtime_error("preset id repeated: " + p.id);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<std::string_view> universes(std::string_view market) {
  if (market == "us") return {"all", "sp500", "watchlist"};
  return {"all", "hs300", "zz500", "zz1000", "watchlist"};
}

std::string_view CN_INDEX(std::string_view universe) {
  for (const auto& [k, v] : kCnIndex)
    if (k == universe) return v;
  return {};
}

std::vector<std::string> resolve_universe(Runtime& rt, std::string_view name, std::string_view market,
                                          std::optional<std::int32_t>) {
  const auto names = universes(market);
  // Rejecting unknown names here lets the branches below end in a plain else: for us, both "all"
  // and "sp500" arrive there and read the symbols that have a gics group.
  if (std::find(names.begin(), names.end(), name) == names.end())
    throw bad_request("不支持的选股范围", Json{{"universe", name}, {"market", market}});
  std::vector<std::string> out;
  if (name == "watchlist") {
    out = watchlist_symbols(rt, market);
  } else if (market == "cn" && name == "all") {
    // A null delisted flag counts as still listed. Without the coalesce, NOT NULL would be null
    // and the row would drop out.
    for (const auto& r : duck(rt).rows(
             "SELECT symbol FROM securities WHERE market = 'cn' AND type = 'stock' AND NOT coalesce(delisted, false)"))
      out.push_back(r[0].as_text());
  } else if (market == "cn") {
    if (rt.groups) out = rt.groups->index_members(CN_INDEX(name));
  } else {
    for (const auto& r : duck(rt).rows("SELECT DISTINCT symbol FROM group_members WHERE taxonomy = 'gics'"))
      out.push_back(r[0].as_text());
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::map<int, std::int32_t> signal_starts(const Json& norm, std::int32_t date) {
  std::map<int, std::int32_t> starts;
  // With w = 5 the start lies 4 trading days back, so the window holds 5 trading days counting the
  // date itself.
  for (int w : signal_windows(norm)) starts[w] = w > 1 ? prev_trading_day("cn", date, w - 1) : date;
  return starts;
}

std::int32_t resolve_date(Runtime& rt, std::string_view market, std::optional<std::int32_t> date) {
  // ensure_ready runs even when a date is given, so a market that is not ready fails the same way
  // in both cases.
  const std::int32_t latest = ensure_ready(rt, market);
  if (!date) return latest;
  const auto n = duck(rt).scalar("SELECT count(*) FROM features_daily WHERE market = ? AND date = ?",
                                 {market, db::DateDays{*date}});
  if (n.as_int() == 0) throw data_not_ready(Json(), Json());
  return *date;
}

schemas::ScreenResult run_dsl(Runtime& rt, const Json& doc, const RunOptions& opts) {
  // Everything below reads norm and not doc, because compiling, metric columns and reasons all
  // rely on the normalised form.
  const Json norm = validate(doc);
  const std::string market = norm["market"].get<std::string>();
  const std::int32_t date = resolve_date(rt, market, opts.date);
  const Compiled c = compile_for(rt, norm, opts.universe, date, opts.limit);
  const auto rows = table_rows(duck(rt).df(c.sql, c.params));
  const auto names = names_of(rt, rows);
  schemas::ScreenResult out;
  out.screen_id = opts.screen_id;
  out.date = IsoDate{date};
  out.universe = opts.universe;
  out.total_universe = universe_count(rt, c, rows);
  out.columns = metric_columns(norm);
  for (const auto& row : rows)
    out.rows.push_back(shape_row(row, market, out.columns, names, num(row, "score"), reasons_for(row, norm)));
  return out;
}

// The reference stays usable after the lock is released because the list is set once and never
// replaced.
const std::vector<schemas::PresetDef>& presets() {
  auto& cache = preset_cache();
  std::lock_guard lock(cache.mu);
  // Loading under the lock makes concurrent first callers wait for one load. If it throws, the
  // list stays empty and the next call loads again.
  if (!cache.list) cache.list = load_presets();
  return *cache.list;
}

const schemas::PresetDef& preset(std::string_view id) {
  for (const auto& p : presets())
    if (p.id == id) return p;
  throw not_found("preset", Json(id));
}

schemas::ScreenResult preset_results(Runtime& rt, std::string_view id, std::optional<std::int32_t> date) {
  const auto& p = preset(id);
  const Json& norm = p.dsl.get();
  const std::string market = norm["market"].get<std::string>();
  const std::int32_t d = resolve_date(rt, market, date);
  // The join only supplies total_mv as a tie-break. Being a LEFT JOIN, it keeps a stored hit that
  // has no feature row and sorts it after hits of equal score that have a value.
  const auto stored = duck(rt).rows(
      "SELECT r.symbol, r.score, r.reasons FROM screen_results r LEFT JOIN features_daily f "
      "ON f.symbol = r.symbol AND f.date = r.run_date AND f.market = ? "
      "WHERE r.screen_id = ? AND r.run_date = ? "
      "ORDER BY r.score DESC NULLS LAST, f.total_mv DESC NULLS LAST, r.symbol",
      {market, std::string(id), db::DateDays{d}});
  RunOptions opts;
  opts.date = d;
  opts.screen_id = std::string(id);
  // A day on which the preset matched nothing leaves no stored rows either, so it also takes this
  // path and is run live. opts carries the resolved date, so the live run screens the same day.
  if (stored.empty()) return run_dsl(rt, norm, opts);

  std::vector<std::string> symbols;
  for (const auto& r : stored) symbols.push_back(r[0].as_text());
  const auto feats = table_rows(duck(rt).df(
      "SELECT * FROM features_daily WHERE date = ? AND market = ? AND list_contains(?::VARCHAR[], symbol)",
      {db::DateDays{d}, market, db::Value(symbols)}));
  // The feature query promises no order; this map lets the rows be put back in the order of the
  // stored hits.
  std::map<std::string, Json> by_symbol;
  for (const auto& f : feats) by_symbol[f["symbol"].get<std::string>()] = f;

  schemas::ScreenResult out;
  out.screen_id = std::string(id);
  out.date = IsoDate{d};
  out.universe = "all";
  // Compiled only for its base query, which gives the size of the universe; the screen itself is
  // not run here.
  const Compiled c = compile_for(rt, norm, "all", d, std::nullopt);
  out.total_universe = duck(rt).scalar(c.base_sql, c.base_params).as_int();
  out.columns = metric_columns(norm);
  std::vector<Json> rows;
  for (const auto& s : symbols) {
    auto it = by_symbol.find(s);
    // A hit without features keeps its place with only a symbol, so rows[i] and stored[i] always
    // describe the same stock.
    rows.push_back(it != by_symbol.end() ? it->second : Json{{"symbol", s}});
  }
  const auto names = names_of(rt, rows);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::vector<std::string> reasons;
    // Null reasons mean an empty list, and array elements that are not text are skipped.
    if (const auto text = stored[i][2].opt_text()) {
      const Json arr = parse_json_or_throw(*text, "stored screen reasons");
      for (const auto& x : arr)
        if (x.is_string()) reasons.push_back(x.get<std::string>());
    }
    out.rows.push_back(shape_row(rows[i], market, out.columns, names, stored[i][1].opt_double(), std::move(reasons)));
  }
  return out;
}

std::map<std::string, std::int64_t> store_preset_results(Runtime& rt, std::int32_t date) {
  std::map<std::string, std::int64_t> out;
  for (const auto& p : presets()) {
    RunOptions opts;
    opts.date = date;
    opts.screen_id = p.id;
    // The screen runs before the old rows are deleted, so a run that throws leaves the earlier
    // hits in place.
    const auto result = run_dsl(rt, p.dsl.get(), opts);
    // Upserting alone would keep stocks that matched in an earlier run of the same date but no
    // longer do.
    duck(rt).execute("DELETE FROM screen_results WHERE screen_id = ? AND run_date = ?", {p.id, db::DateDays{date}});
    // The indices 0 to 4 below follow this column order, and each hit pushes one cell to every
    // column, null score included, to keep the columns equally long.
    Table t({Column("screen_id", ColType::Text), Column("run_date", ColType::Date), Column("symbol", ColType::Text),
             Column("score", ColType::F64), Column("reasons", ColType::Text)});
    auto& cols = t.columns();
    for (const auto& r : result.rows) {
      Json reasons = Json::array();
      for (const auto& x : r.reasons) reasons.push_back(x);
      cols[0].push_text(p.id);
      cols[1].push_int(date);
      cols[2].push_text(r.symbol);
      if (r.score) cols[3].push(*r.score);
      else cols[3].push_null();
      cols[4].push_text(dump_json(reasons));
    }
    // With no hits only the deletion takes effect, and the preset is still reported with a count
    // of 0.
    if (!result.rows.empty()) duck(rt).upsert_df("screen_results", t);
    out[p.id] = static_cast<std::int64_t>(result.rows.size());
  }
  return out;
}

}  // namespace qx::screener
