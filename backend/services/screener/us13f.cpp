/*
 * Downloads 13F reports investor by investor, stores them as holdings per report period and then
 * fills in tickers. run calls process_cik for each investor, which fetches the filing list, lets
 * plan_periods choose the documents of each period and has build_period replay them into one set
 * of positions. The database carries the state between runs: an accession in us13f_filings marks a
 * document as done, and a period whose documents are all marked is skipped. map_cusips comes last
 * because it looks for identifiers among the holdings just written.
 */
#include "services/screener/us13f.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/jobs/job.h"
#include "data/providers/sec.h"
#include "data/router/source_router.h"
#include "data/store/sync_state_repo.h"
#include "data/symbols.h"
#include "data/sync/common.h"
#include "services/screener/gurus.h"
#include "services/screener/holdings.h"

namespace qx::screener::us13f {

// The table column (the screener also has a field column of its own).
using ::qx::Column;
namespace {

const log::Logger lg("quibex.screener.us13f");

constexpr std::string_view kBase = "13F-HR";
constexpr std::string_view kAmend = "13F-HR/A";

// A missing column, a null cell and text that cannot be read all come back as an empty string, so
// callers treat the three alike.
std::string cell_text(const Table& t, std::string_view column, std::size_t i) {
  const Column* c = t.find(column);
  if (!c || c->is_null(i)) return {};
  return std::string(c->text(i).value_or(""));
}

// Accepts a real Date column as well as ISO text, since the type depends on the source's table.
std::optional<std::int32_t> cell_date(const Table& t, std::string_view column, std::size_t i) {
  const Column* c = t.find(column);
  if (!c || c->is_null(i)) return std::nullopt;
  if (c->type == ColType::Date) return static_cast<std::int32_t>(*c->integer(i));
  return parse_iso_date(c->text(i).value_or(""));
}

// NaN stands for a missing column; positions_of turns anything not finite into 0.
double cell_num(const Table& t, std::string_view column, std::size_t i) {
  const Column* c = t.find(column);
  return c ? c->number(i) : std::nan("");
}

// Zero lifetime and no stale answers: a filing list from an earlier run would hide new reports,
// and map_cusips needs a failing source to show as an error to reach its fallback.
FetchResult fetch_fresh(Runtime& rt, std::string_view capability, const Json& params) {
  FetchOptions o;
  o.ttl_s = 0;
  o.allow_stale = false;
  return rt.router->fetch(capability, params, o);
}

// One position while a period is assembled.
struct Position {
  std::string issuer, title, cusip, share_type, put_call;
  double value = 0, shares = 0;
};

// Turns an information table into positions, one per row and still with repeats; in_thousands
// tells the unit of the value column.
std::vector<Position> positions_of(const Table& t, bool in_thousands) {
  std::vector<Position> out;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    Position p;
    p.issuer = cell_text(t, "issuer", i);
    p.title = cell_text(t, "title", i);
    p.cusip = cell_text(t, "cusip", i);
    // One spelling matters here: the CUSIP is part of the key in merged() and is compared as text
    // with cusip_map.
    for (auto& c : p.cusip) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p.share_type = cell_text(t, "share_type", i);
    p.put_call = cell_text(t, "put_call", i);
    for (auto& c : p.put_call) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const double v = cell_num(t, "value", i), s = cell_num(t, "shares", i);
    // A value of 1234 reported in thousands becomes 1234000. Non-finite numbers count as 0 so that
    // one bad cell cannot turn a merged sum into NaN.
    p.value = std::isfinite(v) ? (in_thousands ? v * 1000 : v) : 0;
    p.shares = std::isfinite(s) ? s : 0;
    out.push_back(std::move(p));
  }
  return out;
}

// Same (cusip, put_call): one position, first met order, first texts, sums.
std::vector<Position> merged(const std::vector<Position>& in) {
  std::vector<Position> out;
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (const auto& p : in) {
    // The index offered is the place the position would take if it is new; for a known key emplace
    // leaves the old index alone. Rows A 100, B 50, A 30 thus give A 130, B 50. An option on a
    // security stays apart from the security itself because put_call is in the key.
    auto [it, fresh] = at.emplace(std::make_pair(p.cusip, p.put_call), out.size());
    if (fresh) {
      out.push_back(p);
    } else {
      out[it->second].value += p.value;
      out[it->second].shares += p.shares;
    }
  }
  return out;
}

// The column names are a contract: the INSERT in process_cik selects them by name.
Table table_of(const std::vector<Position>& rows) {
  Column issuer("issuer", ColType::Text), title("title", ColType::Text), cusip("cusip", ColType::Text),
      value("value", ColType::F64), shares("shares", ColType::F64), share_type("share_type", ColType::Text),
      put_call("put_call", ColType::Text);
  for (const auto& p : rows) {
    issuer.push_text(p.issuer);
    title.push_text(p.title);
    cusip.push_text(p.cusip);
    value.push(p.value);
    shares.push(p.shares);
    share_type.push_text(p.share_type);
    put_call.push_text(p.put_call);
  }
  return Table({std::move(issuer), std::move(title), std::move(cusip), std::move(value), std::move(shares),
                std::move(share_type), std::move(put_call)});
}

// Holdings without a ticker take the one of their CUSIP's mapping row.
void apply_known_tickers(Runtime& rt, std::optional<std::string_view> cik = std::nullopt) {
  rt.duck->write([&](db::DuckCursor& c) {
    // Only NULL tickers are filled, so a ticker set earlier, by name matching for instance, is
    // kept, and a mapping row without a ticker changes nothing.
    std::string sql =
        "UPDATE us13f_holdings h SET ticker = m.ticker FROM cusip_map m "
        "WHERE h.cusip = m.cusip AND h.ticker IS NULL AND m.ticker IS NOT NULL";
    db::Params params;
    // process_cik limits the update to the investor it has just written; map_cusips leaves the cik
    // out because a new mapping can concern any investor.
    if (cik) {
      sql += " AND h.cik = ?";
      params.emplace_back(*cik);
    }
    c.execute(sql, params);
  });
}

}  // namespace

// Works in two passes: the usable filings are collected first, then each of the latest periods
// gets its ordered document list.
std::map<std::int32_t, std::vector<Doc>> plan_periods(const Table& filings) {
  struct Filing {
    Doc doc;
    std::int32_t period;
  };
  std::vector<Filing> kept;
  for (std::size_t i = 0; i < filings.rows(); ++i) {
    const std::string form = cell_text(filings, "form", i);
    auto period = cell_date(filings, "report_date", i);
    auto filed = cell_date(filings, "filing_date", i);
    // Other forms are dropped, and so are rows lacking either date: without a period there is no
    // group, without a filing date no order.
    if ((form != kBase && form != kAmend) || !period || !filed) continue;
    kept.push_back({{cell_text(filings, "accession", i), form, *filed}, *period});
  }
  // Newest first, so the cut at MAX_PERIODS drops the oldest: with ten periods the ninth pass
  // breaks out and eight remain. The returned map is ascending again, which makes process_cik go
  // from old to new.
  std::set<std::int32_t, std::greater<>> periods;
  for (const auto& f : kept) periods.insert(f.period);
  std::map<std::int32_t, std::vector<Doc>> out;
  std::size_t n = 0;
  for (auto p : periods) {
    if (n++ == MAX_PERIODS) break;
    std::vector<Doc> docs;
    for (const auto& f : kept)
      if (f.period == p) docs.push_back(f.doc);
    // The accession settles filings of the same day, so the replay order does not depend on the
    // order of the source's rows.
    std::stable_sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) {
      return a.filed != b.filed ? a.filed < b.filed : a.accession < b.accession;
    });
    // The documents are in filing order, so the last base report wins when a period has several.
    std::optional<Doc> base;
    for (const auto& d : docs)
      if (d.form == kBase) base = d;
    std::vector<Doc> list;
    // With a base filed on 10 February and amendments on 5 February and 20 March, the list is the
    // base and the March amendment. Without a base all amendments stay, and build_period decides
    // whether they can be used.
    if (base) list.push_back(*base);
    for (const auto& d : docs)
      if (d.form == kAmend && (!base || d.filed >= base->filed)) list.push_back(d);
    out.emplace(p, std::move(list));
  }
  return out;
}

// Replays the documents in the given order onto `held`; `any` tells whether a complete list has
// been found to build on. A failed fetch throws out of here, so a period is never assembled from
// only part of its documents.
std::optional<Table> build_period(Runtime& rt, std::string_view cik, const std::vector<Doc>& docs) {
  static const std::int32_t kDollarsFrom = *parse_iso_date(sec::VALUE_IN_DOLLARS_FROM);
  std::vector<Position> held;
  bool any = false;
  for (const auto& doc : docs) {
    FetchResult r = fetch_fresh(rt, "us.13f_infotable", Json{{"cik", std::string(cik)}, {"accession", doc.accession}});
    const Table& t = r.df ? *r.df : Table();
    auto type_it = t.attrs.find("amendment_type");
    std::string type = type_it == t.attrs.end() ? "" : type_it->second;
    for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The unit follows the filing date of each document, not the period: a late amendment to an
    // old period can be in dollars while its base report is in thousands.
    auto rows = positions_of(t, doc.filed < kDollarsFrom);
    if (!any || doc.form == kBase) {
      // Without a base only a restatement can start the list, since it is complete in itself;
      // additions alone would pass for the whole portfolio.
      if (doc.form == kAmend && type != "RESTATEMENT") {
        lg.warning("13F amendment without base report skipped: cik {} accession {}", cik, doc.accession);
        continue;
      }
      held = std::move(rows);
      any = true;
    } else if (type == "RESTATEMENT") {
      held = std::move(rows);
    } else if (type == "NEW HOLDINGS") {
      // Added rows may repeat a position already held; the merge at the end sums them, so 100
      // shares plus 20 become 120.
      held.insert(held.end(), rows.begin(), rows.end());
    } else {
      lg.warning("13F amendment of unknown type '{}' ignored: cik {} accession {}", type, cik, doc.accession);
    }
  }
  // No usable document differs from an empty report: a base without rows gives an empty table, and
  // process_cik then clears the stored period.
  if (!any) return std::nullopt;
  return table_of(merged(held));
}

// Brings the stored periods of one investor up to date. The padded cik is used for requests and
// rows alike, so differently written keys meet the same stored data.
std::int64_t process_cik(Runtime& rt, std::string_view cik_text, jobs::JobContext* ctx) {
  const std::string cik = data::cik10(cik_text);
  FetchResult filings = fetch_fresh(rt, "us.13f", Json{{"cik", cik}});
  std::set<std::string> stored;
  for (const auto& r : rt.duck->rows("SELECT accession FROM us13f_filings WHERE cik = ?", {cik}))
    stored.insert(r[0].as_text());
  const auto plan = plan_periods(filings.df ? *filings.df : Table());
  std::int64_t written = 0;
  for (const auto& [period, docs] : plan) {  // oldest first
    // Cancelling takes effect between periods; those already written stay and are skipped by the
    // next run.
    if (ctx) ctx->check_cancelled();
    // One unknown accession is enough to rebuild the whole period from all its documents, because
    // stored rows are already merged and cannot be amended in place.
    if (docs.empty() ||
        std::all_of(docs.begin(), docs.end(), [&](const Doc& d) { return stored.count(d.accession) > 0; }))
      continue;
    auto positions = build_period(rt, cik, docs);
    // Nothing is recorded in this case, so the period is tried again on the next run.
    if (!positions) continue;
    // The total belongs to the period after amendments, and each of its filing rows gets the same
    // figure.
    double total = 0;
    for (double v : positions->col("value").f64) total += std::isfinite(v) ? v : 0;
    const std::size_t n = positions->rows();
    Table rows = *positions;
    rows.set(Column::of_text("cik", std::vector<std::string>(n, cik)));
    Column p("period", ColType::Date);
    Column ticker("ticker", ColType::Text);
    for (std::size_t i = 0; i < n; ++i) {
      p.push_int(period);
      // Tickers start out NULL and are filled after the loop from the mappings already known.
      ticker.push_null();
    }
    rows.set(std::move(p));
    rows.set(std::move(ticker));
    Column acc("accession", ColType::Text), per("period", ColType::Date), filed("filed_date", ColType::Date),
        form("form", ColType::Text), tv("total_value", ColType::F64);
    Column fcik = Column::of_text("cik", std::vector<std::string>(docs.size(), cik));
    for (const auto& d : docs) {
      acc.push_text(d.accession);
      per.push_int(period);
      filed.push_int(d.filed);
      form.push_text(d.form);
      tv.push(total);
    }
    Table filing_rows({std::move(fcik), std::move(acc), std::move(per), std::move(filed), std::move(form),
                       std::move(tv)});
    rt.duck->write([&](db::DuckCursor& c) {
      // Deleting first removes positions that the rebuilt period no longer has; an insert alone
      // would leave them behind.
      c.execute("DELETE FROM us13f_holdings WHERE cik = ? AND period = ?", {cik, db::DateDays{period}});
      c.execute_with(
          "INSERT INTO us13f_holdings (cik, period, cusip, put_call, issuer, title, value, shares, share_type, "
          "ticker) SELECT cik, period, cusip, put_call, issuer, title, value, shares, share_type, ticker FROM h",
          "h", rows);
      // Recorded together with the holdings, as these accessions make later runs skip the period.
      // REPLACE also refreshes the total of documents stored before an amendment arrived.
      c.execute_with(
          "INSERT OR REPLACE INTO us13f_filings (cik, accession, period, filed_date, form, total_value) "
          "SELECT cik, accession, period, filed_date, form, total_value FROM f",
          "f", filing_rows);
    });
    written += static_cast<std::int64_t>(n);
  }
  if (written > 0) apply_known_tickers(rt, cik);
  return written;
}

std::int64_t map_cusips(Runtime& rt) {
  std::map<std::string, std::string> fresh;
  // Finds the CUSIPs among the holdings that have no mapping row at all; a row with a NULL ticker
  // counts as mapped. The issuer name is used only by the fallback.
  for (const auto& r : rt.duck->rows("SELECT h.cusip, any_value(h.issuer) FROM us13f_holdings h "
                                     "LEFT JOIN cusip_map m ON m.cusip = h.cusip WHERE m.cusip IS NULL "
                                     "GROUP BY h.cusip ORDER BY h.cusip"))
    fresh[r[0].as_text()] = r[1].is_null() ? "" : r[1].as_text();
  if (fresh.empty()) return 0;
  std::vector<std::string> cusips;
  for (const auto& [c, _] : fresh) cusips.push_back(c);
  try {
    FetchResult r = fetch_fresh(rt, "us.cusip_map", Json{{"cusips", cusips}});
    std::unordered_map<std::string, std::size_t> row_of;
    const Table t = r.df ? *r.df : Table();
    // For a CUSIP answered twice, emplace keeps the first row.
    for (std::size_t i = 0; i < t.rows(); ++i) row_of.emplace(cell_text(t, "cusip", i), i);
    Column cusip("cusip", ColType::Text), ticker("ticker", ColType::Text), name("name", ColType::Text),
        figi("figi", ColType::Text), updated("updated_at", ColType::Instant);
    const std::int64_t now = to_micros(rt.now());
    for (const auto& c : cusips) {
      // Each requested CUSIP gets a row, with NULLs where the service gave nothing, so an unknown
      // one is not asked for again on every run.
      cusip.push_text(c);
      auto it = row_of.find(c);
      auto put = [&](Column& col, std::string_view field) {
        std::string v = it == row_of.end() ? "" : cell_text(t, field, it->second);
        if (v.empty()) col.push_null(); else col.push_text(std::move(v));
      };
      put(ticker, "ticker");
      put(name, "name");
      put(figi, "figi");
      updated.push_int(now);
    }
    rt.duck->upsert_df("cusip_map",
                       Table({std::move(cusip), std::move(ticker), std::move(name), std::move(figi),
                              std::move(updated)}));
    apply_known_tickers(rt);
  } catch (const QxError& e) {
    // The name matches go straight into the holdings. With no row in cusip_map the same CUSIPs
    // come up again next time, and the service gets another chance.
    lg.warning("openfigi unavailable: {}; falling back to exact name match", e.message());
    const auto matched = holdings::match_by_name(rt, fresh);
    if (!matched.empty()) {
      Column cusip("cusip", ColType::Text), ticker("ticker", ColType::Text);
      for (const auto& [c, t] : matched) {
        cusip.push_text(c);
        ticker.push_text(t);
      }
      const Table m({std::move(cusip), std::move(ticker)});
      rt.duck->write([&](db::DuckCursor& c) {
        c.execute_with("UPDATE us13f_holdings h SET ticker = n.ticker FROM n WHERE h.cusip = n.cusip AND "
                       "h.ticker IS NULL",
                       "n", m);
      });
    }
  }
  // Counts the CUSIPs looked up, including those that ended without a ticker.
  return static_cast<std::int64_t>(fresh.size());
}

Json run(Runtime& rt, jobs::JobContext& ctx) {
  if (!gurus::has_user_agent(rt)) {
    const std::string text(sec::MISSING_USER_AGENT);
    if (rt.sync_state) rt.sync_state->mark_error(TASK, "", text);
    sync::notify_done(rt, TASK, false, text);
    return sync::skipped("no_user_agent");
  }
  const auto investors = gurus::enabled_us13f(rt);
  std::int64_t written = 0, failed = 0;
  for (std::size_t i = 0; i < investors.size(); ++i) {
    const auto& g = investors[i];
    ctx.check_cancelled();
    ctx.progress(static_cast<double>(i), static_cast<double>(investors.size()), g.name);
    try {
      written += process_cik(rt, g.key, &ctx);
    } catch (const jobs::JobCancelled&) {
      // Passed on before the general handlers, so that cancelling ends the run instead of counting
      // as this investor's failure.
      throw;
    } catch (const QxError& e) {
      lg.warning("13F of {} ({}) failed: {}", g.name, g.key, e.message());
      if (rt.sync_state) rt.sync_state->mark_error(TASK, g.key, e.message());
      ++failed;
    } catch (const std::exception& e) {
      // A malformed answer (a missing member, an unreadable value).
      lg.warning("13F of {} ({}) failed: {}", g.name, g.key, e.what());
      if (rt.sync_state) rt.sync_state->mark_error(TASK, g.key, e.what());
      ++failed;
    }
  }
  // Runs even when investors failed, and also picks up CUSIPs that earlier runs left unmapped.
  const std::int64_t mapped = map_cusips(rt);
  const auto n = static_cast<std::int64_t>(investors.size());
  // One investor that went through is enough for success, as is an empty list. With 2 of 3 failed
  // the task is marked successful, while the closing notice still reports a failure.
  if (failed < n || n == 0) {
    if (rt.sync_state) rt.sync_state->mark_success(TASK);
  }
  std::string message = "13F：" + std::to_string(n) + " 位，写入 " + std::to_string(written) + " 行，新代码 " +
                        std::to_string(mapped) + " 个";
  if (failed) message += "，" + std::to_string(failed) + " 位失败";
  sync::notify_data_updated(rt, TASK);
  sync::notify_done(rt, TASK, failed == 0, message);
  return Json{{"gurus", n}, {"written", written}, {"mapped", mapped}, {"failed", failed}};
}

}  // namespace qx::screener::us13f
