// quibex-dev-seed: prepares a data folder for development, end-to-end tests
// and the offline demo. `quibex-dev-seed --data-dir D FILE.json` migrates D
// and writes the file's rows as given. The file is a JSON object whose
// members `securities` and the tables of kTables (each optional) hold rows as
// objects of the tables' columns. Every table gets only
// the columns a row sets (the others keep their defaults or stored values), so
// rows of different shapes mix freely. Securities go through the securities
// repository's upsert; a security with a name and no pinyin keys gets them
// computed. Dates are ISO text, instants ISO text or epoch microseconds.
//
// Exit status: 0 done (or --help), 2 usage or a bad file, 3 (with the
// DB_LOCKED line) while another process holds the market database, 1 any
// other failure.
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/securities/pinyin.h"
#include "data/store/securities_repo.h"

namespace {

using nlohmann::json;

struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The kinds of the table's columns as the database declares them.
std::map<std::string, qx::ColType> column_kinds(qx::db::DuckDB& duck, const std::string& table) {
  std::map<std::string, qx::ColType> out;
  qx::Table t = duck.df("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ?",
                        {table});
  for (std::size_t i = 0; i < t.rows(); ++i) {
    std::string name(t.col("column_name").text(i).value_or(""));
    std::string type(t.col("data_type").text(i).value_or(""));
    qx::ColType k = qx::ColType::Text;
    if (type == "DATE") k = qx::ColType::Date;
    else if (type == "BOOLEAN") k = qx::ColType::Bool;
    else if (type.starts_with("TIMESTAMP")) k = qx::ColType::Instant;
    else if (type == "DOUBLE" || type == "FLOAT" || type == "REAL" || type.starts_with("DECIMAL")) k = qx::ColType::F64;
    else if (type.find("INT") != std::string::npos) k = qx::ColType::I64;
    out[name] = k;
  }
  if (out.empty()) throw BadInput("no table " + table);
  return out;
}

void push(qx::Column& c, const json& v, const std::string& where) {
  if (v.is_null()) return c.push_null();
  switch (c.type) {
    case qx::ColType::Date: {
      auto d = v.is_string() ? qx::parse_iso_date(v.get<std::string>()) : std::nullopt;
      if (!d) throw BadInput(where + ": not an ISO date");
      return c.push_int(*d);
    }
    case qx::ColType::Instant: {
      if (v.is_number_integer()) return c.push_int(v.get<std::int64_t>());
      auto t = v.is_string() ? qx::parse_iso_time(v.get<std::string>()) : std::nullopt;
      if (!t) throw BadInput(where + ": not an ISO time");
      return c.push_int(std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count());
    }
    case qx::ColType::Bool:
      if (!v.is_boolean()) throw BadInput(where + ": not a boolean");
      return c.push_bool(v.get<bool>());
    case qx::ColType::I64:
      if (!v.is_number_integer()) throw BadInput(where + ": not a whole number");
      return c.push_int(v.get<std::int64_t>());
    case qx::ColType::F64:
      if (!v.is_number()) throw BadInput(where + ": not a number");
      return c.push(v.get<double>());
    default:
      if (!v.is_string()) throw BadInput(where + ": not text");
      return c.push_text(v.get<std::string>());
  }
}

// The rows as tables, one per run of consecutive rows that set the same
// columns, holding only those columns: a column a row leaves out gets the
// table's default (or keeps its stored value), never a null written for it.
// Runs keep the file's order, so a later row for the same key still wins.
std::vector<qx::Table> frames(qx::db::DuckDB& duck, const std::string& table, const json& rows) {
  if (!rows.is_array()) throw BadInput(table + ": not a list of rows");
  auto kinds = column_kinds(duck, table);
  std::vector<qx::Table> out;
  std::vector<std::string> shape;
  std::vector<qx::Column> cols;
  auto flush = [&] {
    if (!cols.empty()) out.emplace_back(std::move(cols));
    cols.clear();
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (!r.is_object()) throw BadInput(table + ": a row is not an object");
    std::vector<std::string> names;
    for (const auto& [k, v] : r.items()) {
      if (!kinds.count(k)) throw BadInput(table + ": no column " + k);
      names.push_back(k);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) continue;
    if (names != shape) {
      flush();
      shape = names;
      for (const auto& n : names) cols.emplace_back(n, kinds[n]);
    }
    for (auto& c : cols) push(c, r[c.name], table + "[" + std::to_string(i) + "]." + c.name);
  }
  flush();
  return out;
}

// Adds the pinyin keys of rows that have a name and lack them.
json with_pinyin(json rows) {
  if (!rows.is_array()) throw BadInput("securities: not a list of rows");
  for (auto& r : rows) {
    if (!r.is_object() || !r.contains("name") || !r["name"].is_string()) continue;
    const std::string name = r["name"].get<std::string>();
    if (!r.contains("pinyin_abbr")) r["pinyin_abbr"] = qx::data::pinyin_abbr(name);
    if (!r.contains("pinyin_full")) r["pinyin_full"] = qx::data::pinyin_full(name);
  }
  return rows;
}

// The market tables a seed file may fill besides `securities`.
constexpr std::array<const char*, 13> kTables = {
    "bars_daily",      "adj_factors",     "sync_state", "options_chain_snap", "iv_daily",      "trade_calendar",
    "daily_metrics",   "fund_flow_daily", "groups",     "group_members",      "index_members", "hot_snapshots",
    "pm_markets"};

constexpr const char* kUsage =
    "usage: quibex-dev-seed --data-dir DIR FILE.json\n"
    "Migrates the data folder DIR and writes the rows of FILE.json (members securities,\n"
    "bars_daily, adj_factors, sync_state, options_chain_snap, iv_daily, trade_calendar,\n"
    "daily_metrics, fund_flow_daily, groups, group_members, index_members, hot_snapshots: lists of\n"
    "rows as objects of the tables' columns).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--data-dir" && i + 1 < argc) dir = argv[++i];
    else if (!a.starts_with("--") && file.empty()) file = a;
    else return usage();
  }
  if (dir.empty() || file.empty()) return usage();
  json doc;
  try {
    std::ifstream in(file);
    if (!in) throw BadInput("cannot read " + file);
    std::ostringstream text;
    text << in.rdbuf();
    qx::JsonRefusal why;
    doc = qx::parse_json_unordered(text.str(), why);
    if (doc.is_discarded()) throw BadInput(file + ": " + why.reason + (why.detail.empty() ? "" : "（" + why.detail + "）"));
    if (!doc.is_object()) throw BadInput(file + ": not a JSON object");
    for (const auto& [k, v] : doc.items()) {
      const bool known = std::any_of(kTables.begin(), kTables.end(), [&](const char* t) { return k == t; });
      if (k != "securities" && !known) {
        throw BadInput(file + ": unknown member " + k);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibex-dev-seed: %s\n", e.what());
    return 2;
  }
  try {
    auto paths = qx::DataPaths::resolve(std::filesystem::path(dir), false);
    auto duck = qx::db::run_migrations_or_exit(paths);
    std::int64_t written = 0;
    if (doc.contains("securities")) {
      json rows = with_pinyin(doc["securities"]);
      qx::SecuritiesRepo repo(duck);
      for (const auto& t : frames(*duck, "securities", rows)) written += repo.upsert(t, t.column_names());
    }
    for (const char* table : kTables) {
      if (!doc.contains(table)) continue;
      for (const auto& t : frames(*duck, table, doc[table])) written += duck->upsert_df(table, t);
    }
    duck->close();
    std::printf("quibex-dev-seed: %lld rows written\n", static_cast<long long>(written));
    return 0;
  } catch (const BadInput& e) {
    std::fprintf(stderr, "quibex-dev-seed: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibex-dev-seed: %s\n", e.what());
    return 1;
  }
}
