/*
 * Keeps the followed investors in the SQLite table and decorates them with figures read from the
 * market database. Rows leave the table through stored() as Tracked values, and record_of() turns
 * one into the full answer by adding its latest filing summary. A US investor is added only after
 * verify_cik() has fetched a name for its CIK, which in turn needs the User-Agent setting. The
 * seed text feeds both a one-time import and the suggestions, and create() and update() answer by
 * reading the row back once their transaction is done.
 */
#include "services/screener/gurus.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "data/router/source_router.h"
#include "data/store/sync_state_repo.h"
#include "data/symbols.h"

namespace qx::screener::gurus {

// The table column (the screener also has a field column of its own).
using ::qx::Column;

extern const std::string_view kGurusSeedJson;  // generated from backend/resources/gurus.json

namespace {

// Together these two name the sync-state mark that import_seed() reads and later sets. With other
// values an existing database would count as not yet seeded, and seed investors the user had
// removed would be inserted again.
constexpr std::string_view kSeedTask = "gurus";
constexpr std::string_view kSeedScope = "seed";

// A blank text gives an empty string. Once a first non-blank character is found, a last one must
// exist too, so the length cannot wrap: for "  12 \n" the bounds are 2 and 3, and the length is 2.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A refusal that names the offending field the way body checks do.
QxError field_error(std::string message, std::string_view path, std::string field_message) {
  return bad_request(std::move(message),
                     Json{{"errors", Json::array({Json{{"path", path}, {"message", std::move(field_message)}}})}});
}

QxError unknown(std::int64_t id) { return not_found("大佬", id); }

// Brings a CIK to the same data::cik10 form that create() stores, so that the duplicate check
// compares equal spellings. An empty key stays empty, which import_seed() relies on to skip the
// entry.
std::string seed_key(const SeedEntry& e) {
  return e.kind == "us13f" && !e.key.empty() ? data::cik10(e.key) : e.key;
}

Tracked tracked_of(const db::SqlRow& r) {
  return {r["id"].as_int(), r["kind"].as_text(), r["name"].as_text(), r["key"].as_text(), r["enabled"].as_int() != 0};
}

std::optional<IsoDate> iso_opt(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (auto d = v.get_if<db::DateDays>()) return IsoDate{d->days};
  return std::nullopt;
}

// NaN and infinity count as no value, just like null.
std::optional<double> finite_opt(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  double x = v.as_double();
  return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

// The latest filing summary of an investor from the market database.
void fill_summary(Runtime& rt, schemas::Guru& g) {
  // Without a market database the investor is still listed, only with its summary fields unset.
  if (!rt.duck) return;
  if (g.kind == "us13f") {
    if (!rt.duck->table_exists("us13f_filings")) return;
    // The aggregate in p yields one row even when the CIK has no filings, so "nothing filed" shows
    // up as a null period and not as a missing row. All four placeholders take the same CIK.
    auto row = rt.duck->one(
        "WITH p AS (SELECT max(period) AS period FROM us13f_filings WHERE cik = ?) "
        "SELECT p.period, (SELECT max(filed_date) FROM us13f_filings f WHERE f.cik = ? AND f.period = p.period), "
        "(SELECT max(total_value) FROM us13f_filings f WHERE f.cik = ? AND f.period = p.period), "
        "(SELECT count(*) FROM us13f_holdings h WHERE h.cik = ? AND h.period = p.period) FROM p",
        {g.key, g.key, g.key, g.key});
    if (!row || (*row)[0].is_null()) return;
    g.latest_period = iso_opt((*row)[0]);
    g.latest_filed = iso_opt((*row)[1]);
    g.total_value = finite_opt((*row)[2]);
    const auto n = (*row)[3].as_int();
    // A filing whose holdings are not loaded leaves the count unset, so it does not read as a
    // portfolio of zero positions.
    if (n > 0) g.n_holdings = n;
  } else {
    if (!rt.duck->table_exists("float_holders")) return;
    // The keyword matches anywhere in the holder name, so several holders can match at once. The
    // sum and the count run over holder rows of the latest report date: a stock held by two
    // matching holders counts twice.
    auto row = rt.duck->one(
        "WITH m AS (SELECT * FROM float_holders WHERE holder_name LIKE '%' || ? || '%'), "
        "p AS (SELECT max(report_date) AS d FROM m) "
        "SELECT p.d, (SELECT sum(float_mv) FROM m WHERE m.report_date = p.d), "
        "(SELECT count(*) FROM m WHERE m.report_date = p.d) FROM p",
        {g.key});
    if (!row || (*row)[0].is_null()) return;
    g.latest_period = iso_opt((*row)[0]);
    g.total_value = finite_opt((*row)[1]);
    g.n_holdings = (*row)[2].as_int();
  }
}

schemas::Guru record_of(Runtime& rt, const Tracked& t) {
  schemas::Guru g;
  g.id = t.id;
  g.kind = t.kind;
  g.name = t.name;
  g.key = t.key;
  g.enabled = t.enabled;
  fill_summary(rt, g);
  return g;
}

// The where text is spliced into the statement, so callers pass fixed conditions and bind values
// through params. The id order is what gives lists and consensus names their stable sequence.
std::vector<Tracked> stored(Runtime& rt, std::string_view where = "TRUE", const db::Params& params = {}) {
  std::vector<Tracked> out;
  for (const auto& r : rt.sqlite->query("SELECT id, kind, name, key, enabled FROM gurus WHERE " +
                                            std::string(where) + " ORDER BY id",
                                        params))
    out.push_back(tracked_of(r));
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view shipped_seed() { return kGurusSeedJson; }

// One bad entry rejects the whole text, so callers never work with half a seed. A missing key
// becomes empty and a missing verified flag becomes false, which keeps the entry out of the import
// but not out of the suggestions.
std::vector<SeedEntry> parse_seed(std::string_view json_text) {
  const Json list = parse_json_or_throw(json_text, "gurus.json");
  if (!list.is_array()) throw std::runtime_error("gurus.json: the seed must be a list");
  std::vector<SeedEntry> out;
  for (const auto& e : list) {
    if (!e.is_object() || !e.contains("kind") || !e.contains("name"))
      throw std::runtime_error("gurus.json: every entry needs kind and name");
    SeedEntry s;
    s.kind = e.at("kind").get<std::string>();
    s.name = e.at("name").get<std::string>();
    s.key = e.value("key", std::string());
    s.verified = e.value("verified", false);
    if (s.kind != "us13f" && s.kind != "cn_holder") throw std::runtime_error("gurus.json: unknown kind " + s.kind);
    out.push_back(std::move(s));
  }
  return out;
}

std::int64_t import_seed(Runtime& rt, std::string_view seed_text) {
  if (rt.sync_state && rt.sync_state->has_success(kSeedTask, kSeedScope)) return 0;
  const auto seed = parse_seed(seed_text);
  // All or none, so that a refused write is retried whole at the next start.
  auto conn = rt.sqlite->connect();
  const std::int64_t added = db::tx(conn, [&] {
    std::int64_t n = 0;
    for (const auto& e : seed) {
      if (!e.verified || e.key.empty()) continue;
      const std::string key = seed_key(e);
      // An investor already stored keeps its own name and enabled flag and is not counted. The
      // check also absorbs a key repeated within the seed, and makes a second run harmless if the
      // process stops between the commit and the mark below.
      if (conn.one("SELECT 1 FROM gurus WHERE kind = ? AND key = ?", {e.kind, key})) continue;
      conn.execute("INSERT INTO gurus (kind, name, key, enabled) VALUES (?, ?, ?, 1)", {e.kind, e.name, key});
      ++n;
    }
    return n;
  });
  // Reached only when the transaction did not throw; marking earlier would turn a failed import
  // into a finished one.
  if (rt.sync_state) rt.sync_state->mark_success(kSeedTask, kSeedScope);
  return added;
}

std::vector<schemas::GuruSuggestion> suggested(Runtime& rt, std::string_view seed_text) {
  const auto seed = parse_seed(seed_text);
  // Matching goes by kind and name because a seed entry may lack a key. Renaming a stored investor
  // therefore makes its seed entry appear as a suggestion again.
  std::set<std::pair<std::string, std::string>> have;
  for (const auto& t : stored(rt)) have.emplace(t.kind, t.name);
  std::vector<schemas::GuruSuggestion> out;
  for (const auto& e : seed)
    if (!have.count({e.kind, e.name})) out.push_back({e.kind, e.name, seed_key(e), e.verified});
  return out;
}

std::vector<schemas::Guru> list_gurus(Runtime& rt, const std::optional<std::string>& kind) {
  std::vector<schemas::Guru> out;
  for (const auto& t : kind ? stored(rt, "kind = ?", {*kind}) : stored(rt)) out.push_back(record_of(rt, t));
  return out;
}

std::optional<Tracked> find(Runtime& rt, std::int64_t id) {
  auto rows = stored(rt, "id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

schemas::Guru get(Runtime& rt, std::int64_t id) {
  auto t = find(rt, id);
  if (!t) throw unknown(id);
  return record_of(rt, *t);
}

std::vector<Tracked> enabled_us13f(Runtime& rt) { return stored(rt, "kind = 'us13f' AND enabled = 1"); }

bool has_user_agent(Runtime& rt) {
  if (!rt.settings) return false;
  const Json v = rt.settings->get("data.sec_user_agent");
  return v.is_string() && !trim(v.get<std::string>()).empty();
}

// has_user_agent() also covers absent settings and a value that is not a string, so the read after
// it can dereference and convert without further checks.
std::string require_ua(Runtime& rt) {
  if (!has_user_agent(rt)) throw bad_request("未设置 SEC User-Agent，请先在设置里填写自己的联系方式");
  return trim(rt.settings->get("data.sec_user_agent").get<std::string>());
}

// The text is checked before the setting and the setting before the fetch, so a malformed CIK
// costs no request. The name found in the fetched table's attributes is the proof that the CIK
// exists.
schemas::CikCheck verify_cik(Runtime& rt, std::string_view cik_text) {
  const std::string cik = trim(cik_text);
  if (!all_digits(cik) || cik.size() > 10) throw field_error("CIK 必须是数字", "key", "CIK 必须是数字");
  require_ua(rt);
  const std::string cik10 = data::cik10(cik);
  std::string name;
  try {
    FetchOptions o;
    o.allow_stale = false;
    FetchResult r = rt.router->fetch("us.13f", Json{{"cik", cik10}}, o);
    if (r.df) {
      if (auto it = r.df->attrs.find("name"); it != r.df->attrs.end()) name = trim(it->second);
    }
  } catch (const QxError&) {
    // A QxError from the fetch ends in the same refusal as an answer without a name; other
    // exception types pass through.
    name.clear();
  }
  if (name.empty()) throw field_error("找不到这个 CIK", "key", "找不到这个 CIK");
  return {cik10, name};
}

std::vector<schemas::CikCheck> search_us(Runtime& rt, std::string_view query) {
  const std::string q = trim(query);
  // Characters, not bytes: two Chinese characters are enough.
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. A Chinese character of three
  // bytes has two of them, so it adds one.
  for (unsigned char c : q) chars += (c & 0xC0) != 0x80;
  if (chars < 2) throw field_error("至少输入 2 个字符", "q", "至少输入 2 个字符");
  // A number is taken as a CIK: the result is that one institution, or the refusal verify_cik()
  // throws.
  if (all_digits(q)) return {verify_cik(rt, q)};
  require_ua(rt);
  std::string cut = q;
  const std::size_t full = cut.find("（"), half = cut.find('(');
  // npos is the largest size_t, so min picks whichever bracket comes first and stays npos when
  // there is none. For "Alpha (Beta)" full is npos and half is 6, and "Alpha" is searched. A query
  // that starts with a bracket has an empty head and is sent whole.
  const std::size_t at = std::min(full, half);
  if (at != std::string::npos) {
    std::string head = trim(std::string_view(cut).substr(0, at));
    if (!head.empty()) cut = std::move(head);
  }
  FetchResult r = rt.router->fetch("us.entity_search", Json{{"q", cut}});
  std::vector<schemas::CikCheck> out;
  if (!r.df) return out;
  const Column& cik = r.df->col("cik");
  const Column& name = r.df->col("name");
  for (std::size_t i = 0; i < r.df->rows() && out.size() < SEARCH_LIMIT; ++i)
    out.push_back({std::string(cik.text(i).value_or("")), std::string(name.text(i).value_or(""))});
  return out;
}

schemas::Guru create(Runtime& rt, std::string_view kind, std::string_view name, std::string_view key) {
  std::string k = trim(key);
  if (kind == "us13f") {
    // From here on k is the normalized CIK, so differently written forms of one number meet the
    // same duplicate check.
    k = verify_cik(rt, k).cik;
  } else if (k.empty()) {
    throw field_error("股东名称关键词不能为空", "key", "不能为空");
  }
  std::string n = trim(name);
  if (n.empty()) n = k;
  // Checked in the transaction that inserts: two simultaneous adds of one key
  // make one row and one "已经添加过".
  auto conn = rt.sqlite->connect();
  const auto id = db::tx(conn, [&] {
    if (conn.one("SELECT 1 FROM gurus WHERE kind = ? AND key = ?", {kind, k})) throw conflict("DUPLICATE", "已经添加过");
    conn.execute("INSERT INTO gurus (kind, name, key, enabled) VALUES (?, ?, ?, 1)", {kind, n, k});
    // last_insert_rowid() belongs to the connection, so it must be read on conn, before anything
    // else is inserted there.
    return conn.scalar("SELECT last_insert_rowid()").as_int();
  });
  return get(rt, id);
}

// An absent argument leaves its column alone. The name is validated before the transaction opens,
// so a refused name does not let the enabled change through.
schemas::Guru update(Runtime& rt, std::int64_t id, const std::optional<std::string>& name,
                     std::optional<bool> enabled) {
  if (!find(rt, id)) throw unknown(id);
  std::optional<std::string> n;
  if (name) {
    n = trim(*name);
    if (n->empty()) throw field_error("名称不能为空", "name", "不能为空");
  }
  auto conn = rt.sqlite->connect();
  db::tx(conn, [&] {
    if (n) conn.execute("UPDATE gurus SET name = ? WHERE id = ?", {*n, id});
    if (enabled) conn.execute("UPDATE gurus SET enabled = ? WHERE id = ?", {*enabled ? 1 : 0, id});
  });
  return get(rt, id);
}

// Only the investor row goes; market data stays, and the seed mark stays too, so the next start
// does not bring the investor back.
void remove(Runtime& rt, std::int64_t id) {
  if (!find(rt, id)) throw unknown(id);
  rt.sqlite->execute("DELETE FROM gurus WHERE id = ?", {id});
}

}  // namespace qx::screener::gurus
