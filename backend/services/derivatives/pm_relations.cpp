// Relation rules (seed import, matching, validation, storage) and Kalshi pairs.
#include "services/derivatives/pm_relations.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/config/settings.h"
#include "core/db/sqlite.h"
#include "data/router/source_router.h"
#include "data/store/securities_repo.h"
#include "data/symbols.h"
#include "data/text.h"
#include "services/derivatives/pm_data.h"

namespace qx::derivatives {

const char* pm_relations_seed_text();

namespace {

const log::Logger rlog("quibex.pm.relations");

std::string rel_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string rel_trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Characters of a text (UTF-8 code points), for the length limits.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::vector<std::string> keywords(std::string_view pattern) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('|', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string k = rel_trim(pattern.substr(start, end - start));
    if (!k.empty()) out.push_back(std::move(k));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> opt_clean(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o.at(key).is_string()) return std::nullopt;
  std::string v = rel_trim(o.at(key).get<std::string>());
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

std::string text_of(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o.at(key).is_string() ? o.at(key).get<std::string>() : "";
}

// User texts of a rule reach the assistant's prompts: trading directives are
// refused with the output guard's own word list.
bool has_banned_words(std::string_view text) { return data::has_banned(text); }

Json targets_json(const std::vector<schemas::PmRelationTarget>& targets) {
  Json out = Json::array();
  for (const auto& t : targets) {
    Json o = Json::object();
    o["symbol"] = t.symbol;
    o["name"] = t.name ? Json(*t.name) : Json();
    o["relation"] = t.relation;
    o["note"] = t.note ? Json(*t.note) : Json();
    out.push_back(std::move(o));
  }
  return out;
}

schemas::PmRelation relation_of(const db::SqlRow& r) {
  schemas::PmRelation rel;
  rel.id = r["id"].as_int();
  rel.match_type = r["match_type"].as_text();
  rel.pattern = r["pattern"].as_text();
  rel.note = r["note"].opt_text();
  rel.origin = r["origin"].as_text();
  JsonRefusal why;
  Json targets = parse_json(r["targets"].as_text(), why);
  if (targets.is_array()) {
    for (const auto& t : targets) {
      schemas::PmRelationTarget target;
      target.symbol = text_of(t, "symbol");
      target.name = opt_clean(t, "name");
      target.relation = text_of(t, "relation");
      target.note = opt_clean(t, "note");
      rel.targets.push_back(std::move(target));
    }
  }
  return rel;
}

Json relation_json(const schemas::PmRelation& r) {
  Json o = Json::object();
  o["match_type"] = r.match_type;
  o["pattern"] = r.pattern;
  o["targets"] = targets_json(r.targets);
  o["note"] = r.note ? Json(*r.note) : Json();
  return o;
}

// An insert and the id it was given, on one connection.
std::int64_t insert_id(db::SQLiteConnection& conn, std::string_view sql, const db::Params& params) {
  conn.execute(sql, params);
  return conn.scalar("SELECT last_insert_rowid()").as_int();
}

std::int64_t insert_id(Runtime& rt, std::string_view sql, const db::Params& params) {
  auto conn = rt.sqlite->connect();
  return insert_id(conn, sql, params);
}

constexpr std::string_view kInsertRelation =
    "INSERT INTO pm_relations (match_type, pattern, targets, note, origin) VALUES (?, ?, ?, ?, ?)";

db::Params relation_params(const schemas::PmRelation& r, std::string_view origin) {
  return {r.match_type, r.pattern, dump_json(targets_json(r.targets)), r.note, std::string(origin)};
}

}  // namespace

// ---- seed -----------------------------------------------------------------------------

std::int64_t import_seed_text(Runtime& rt, std::string_view text) {
  Json seed = parse_json_or_throw(text, "pm_relations_seed");
  const std::int64_t version = seed.value("version", 0);
  Json stored = rt.settings ? rt.settings->get(SEED_VERSION_KEY) : Json();
  const std::int64_t installed = stored.is_number_integer() ? stored.get<std::int64_t>() : 0;
  if (installed >= version) return 0;
  std::vector<schemas::PmRelation> rules;
  for (const auto& rule : seed.value("rules", Json::array())) {
    if (rule.value("since", 1) <= installed) continue;
    rules.push_back(validate_relation(rule));
  }
  // The patterns are read and the new rules written in one transaction: a
  // refused write adds none, and the version is stored only after the commit.
  auto conn = rt.sqlite->connect();
  const std::int64_t added = db::tx(conn, [&] {
    std::set<std::string> patterns;
    for (const auto& r : conn.query("SELECT pattern FROM pm_relations")) patterns.insert(r[0].as_text());
    std::int64_t n = 0;
    for (const auto& clean : rules) {
      if (!patterns.insert(clean.pattern).second) continue;
      insert_id(conn, kInsertRelation, relation_params(clean, "seed"));
      ++n;
    }
    return n;
  });
  if (rt.settings) rt.settings->set(SEED_VERSION_KEY, version);
  return added;
}

std::int64_t import_seed(Runtime& rt) { return import_seed_text(rt, pm_relations_seed_text()); }

// ---- rules ----------------------------------------------------------------------------

std::vector<schemas::PmRelation> list_relations(Runtime& rt) {
  std::vector<schemas::PmRelation> out;
  for (const auto& r : rt.sqlite->query("SELECT * FROM pm_relations ORDER BY id")) out.push_back(relation_of(r));
  return out;
}

bool ascii_word_in(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return false;
  const std::string t = rel_lower(text), k = rel_lower(keyword);
  for (std::size_t at = t.find(k); at != std::string::npos; at = t.find(k, at + 1)) {
    const bool left = at == 0 || !word_char(t[at - 1]);
    const std::size_t end = at + k.size();
    const bool right = end >= t.size() || !word_char(t[end]);
    if (left && right) return true;
  }
  return false;
}

bool rule_matches(const schemas::PmRelation& rule, const schemas::PmMarket& market) {
  if (rule.match_type == "tag") {
    const std::string want = rel_lower(rel_trim(rule.pattern));
    return std::any_of(market.tags.begin(), market.tags.end(),
                       [&](const std::string& t) { return rel_lower(t) == want; });
  }
  const std::string text = market.question + " " + market.event_title.value_or("");
  const std::string low = rel_lower(text);
  for (const auto& k : keywords(rule.pattern)) {
    if (is_ascii(k) ? ascii_word_in(text, k) : low.find(rel_lower(k)) != std::string::npos) return true;
  }
  return false;
}

std::vector<schemas::PmRelatedAsset> related_assets(Runtime& rt, const schemas::PmMarket& market,
                                                    const std::vector<schemas::PmRelation>* rules) {
  std::vector<schemas::PmRelation> all;
  if (!rules) {
    all = list_relations(rt);
    rules = &all;
  }
  std::vector<schemas::PmRelatedAsset> out;
  std::set<std::string> seen;
  for (const auto& rule : *rules) {
    if (!rule_matches(rule, market)) continue;
    for (const auto& t : rule.targets) {
      if (!seen.insert(t.symbol).second) continue;
      schemas::PmRelatedAsset a;
      a.symbol = t.symbol;
      std::optional<std::string> stored;
      if (rt.securities) {
        if (auto row = rt.securities->get(t.symbol)) stored = row->name;
      }
      a.name = stored ? stored : t.name ? t.name : std::optional<std::string>(t.symbol);
      a.relation = t.relation;
      a.note = t.note;
      a.origin = rule.origin;
      out.push_back(std::move(a));
    }
  }
  return out;
}

schemas::PmRelation validate_relation(const Json& data) {
  Json errors = Json::array();
  auto problem = [&](std::string path, std::string message) {
    Json e = Json::object();
    e["path"] = std::move(path);
    e["message"] = std::move(message);
    errors.push_back(std::move(e));
  };
  const std::string banned = "包含不允许使用的词语，请改成中性描述";
  schemas::PmRelation r;
  r.match_type = text_of(data, "match_type");
  if (r.match_type != "keyword" && r.match_type != "tag") problem("match_type", "匹配方式只能是关键词或标签");
  std::string pattern = rel_trim(text_of(data, "pattern"));
  if (r.match_type == "keyword") {
    std::string rebuilt;
    for (const auto& k : keywords(pattern)) rebuilt += (rebuilt.empty() ? "" : "|") + k;
    pattern = rebuilt;
  }
  if (chars(pattern) < 1 || chars(pattern) > 200) problem("pattern", "匹配内容应为 1–200 个字");
  r.pattern = pattern;
  const Json targets = data.is_object() && data.contains("targets") ? data.at("targets") : Json();
  const bool list_ok = targets.is_array() && !targets.empty() && targets.size() <= 20;
  if (!list_ok) problem("targets", "关联的证券 1–20 个");
  if (list_ok) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Json& t = targets[i];
      const std::string at = "targets[" + std::to_string(i) + "]";
      schemas::PmRelationTarget target;
      std::string symbol = data::read_symbol(rel_trim(text_of(t, "symbol")));
      if (!data::is_well_formed_symbol(symbol)) problem(at + ".symbol", data::bad_symbol_message(symbol));
      target.symbol = symbol;
      target.relation = rel_trim(text_of(t, "relation"));
      if (chars(target.relation) < 1 || chars(target.relation) > 20) problem(at + ".relation", "关联说明应为 1–20 个字");
      target.name = opt_clean(t, "name");
      target.note = opt_clean(t, "note");
      if (has_banned_words(target.relation)) problem(at + ".relation", banned);
      if (target.note && has_banned_words(*target.note)) problem(at + ".note", banned);
      if (target.name && has_banned_words(*target.name)) problem(at + ".name", banned);
      r.targets.push_back(std::move(target));
    }
  }
  r.note = opt_clean(data, "note");
  if (r.note && has_banned_words(*r.note)) problem("note", banned);
  if (!errors.empty()) {
    Json detail = Json::object();
    detail["errors"] = errors;
    throw bad_request("关联规则不合法", detail);
  }
  return r;
}

schemas::PmRelation create_relation(Runtime& rt, const Json& data) {
  schemas::PmRelation clean = validate_relation(data);
  return get_relation(rt, insert_id(rt, kInsertRelation, relation_params(clean, "user")));
}

schemas::PmRelation get_relation(Runtime& rt, std::int64_t id) {
  auto row = rt.sqlite->one("SELECT * FROM pm_relations WHERE id = ?", {id});
  if (!row) throw not_found("关联规则", id);
  return relation_of(*row);
}

schemas::PmRelation update_relation(Runtime& rt, std::int64_t id, const Json& data) {
  const schemas::PmRelation old = get_relation(rt, id);
  Json merged = relation_json(old);
  if (data.is_object()) {
    for (const char* k : {"match_type", "pattern", "targets", "note"})
      if (data.contains(k)) merged[k] = data.at(k);
  }
  schemas::PmRelation clean = validate_relation(merged);
  rt.sqlite->execute("UPDATE pm_relations SET match_type = ?, pattern = ?, targets = ?, note = ? WHERE id = ?",
                     {clean.match_type, clean.pattern, dump_json(targets_json(clean.targets)), clean.note, id});
  return get_relation(rt, id);
}

void delete_relation(Runtime& rt, std::int64_t id) {
  if (rt.sqlite->execute("DELETE FROM pm_relations WHERE id = ?", {id}) == 0) throw not_found("关联规则", id);
}

// ---- pairs -----------------------------------------------------------------------------

std::optional<double> kalshi_yes(std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
  if (bid && ask && *ask > *bid && *bid > 0) return (*bid + *ask) / 2;
  if (last && *last > 0) return last;
  return std::nullopt;
}

std::vector<schemas::PmPair> list_pairs(Runtime& rt) {
  std::vector<schemas::PmPair> out;
  for (const auto& r : rt.sqlite->query("SELECT * FROM pm_pairs ORDER BY id")) {
    schemas::PmPair p;
    p.id = r["id"].as_int();
    p.pm_market_id = r["pm_market_id"].as_text();
    p.kalshi_ticker = r["kalshi_ticker"].as_text();
    p.note = r["note"].opt_text();
    if (auto t = ZonedTime::parse(r["created_at"].as_text())) p.created_at = *t;
    auto stored = pm_rows(rt, "id = ?", {p.pm_market_id});
    if (!stored.empty()) p.question = stored.front().question;
    out.push_back(std::move(p));
  }
  return out;
}

std::pair<std::vector<schemas::PmSpread>, Meta> pm_spreads(Runtime& rt) {
  std::vector<schemas::PmSpread> rows;
  bool failed = false;
  for (const auto& pair : list_pairs(rt)) {
    std::optional<double> k;
    try {
      if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
      FetchResult r = rt.router->fetch("kalshi.markets", Json{{"ticker", pair.kalshi_ticker}});
      const Table& t = *r.df;
      if (t.rows() > 0) {
        auto num = [&](const char* c) -> std::optional<double> {
          const Column* col = t.find(c);
          if (!col) return std::nullopt;
          const double v = col->number(0);
          return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
        };
        k = kalshi_yes(num("yes_bid"), num("yes_ask"), num("last_price"));
      }
    } catch (const QxError& e) {
      rlog.info("kalshi {} unavailable: {}", pair.kalshi_ticker, e.message());
      failed = true;
      continue;
    }
    schemas::PmSpread s;
    s.pair_id = pair.id;
    s.pm_market_id = pair.pm_market_id;
    s.kalshi_ticker = pair.kalshi_ticker;
    try {
      const schemas::PmMarket m = to_model(get_row(rt, pair.pm_market_id));
      s.question = m.question;
      s.pm_yes = m.yes_price;
    } catch (const QxError&) {
    }
    s.kalshi_yes = k;
    if (s.pm_yes && s.kalshi_yes) s.diff = *s.pm_yes - *s.kalshi_yes;
    s.note = std::string(PAIR_NOTE);
    rows.push_back(std::move(s));
  }
  Meta m;
  m.source = "kalshi";
  if (failed && rows.empty()) {
    m.note = std::string(KALSHI_UNAVAILABLE);
    return {{}, m};
  }
  m.delay = Delay::realtime;
  if (failed) m.note = "部分配对取不到 Kalshi 数据";
  return {std::move(rows), m};
}

std::int64_t create_pair(Runtime& rt, const schemas::PmPairIn& in) {
  std::string ticker = rel_trim(in.kalshi_ticker);
  for (auto& c : ticker) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (ticker.empty() || ticker.size() > 100) {
    Json e = Json::object();
    e["path"] = "kalshi_ticker";
    e["message"] = "请填写 Kalshi 市场代码";
    Json detail = Json::object();
    detail["errors"] = Json::array({e});
    throw bad_request("Kalshi 代码不能为空", detail);
  }
  const std::string market = rel_trim(in.pm_market_id);
  get_row(rt, market);
  std::optional<std::string> note;
  if (in.note) {
    std::string n = rel_trim(*in.note);
    if (!n.empty()) note = n;
  }
  return insert_id(rt, "INSERT INTO pm_pairs (pm_market_id, kalshi_ticker, note, created_at) VALUES (?, ?, ?, ?)",
                   {market, ticker, note, iso_utc(rt.now())});
}

void delete_pair(Runtime& rt, std::int64_t id) {
  if (rt.sqlite->execute("DELETE FROM pm_pairs WHERE id = ?", {id}) == 0) throw not_found("配对", id);
}

}  // namespace qx::derivatives
