#include "services/derivatives/varieties.h"

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "data/store/calendar.h"

namespace qx::derivatives {

const char* futures_varieties_text();  // generated from the shipped file

namespace {

const log::Logger lg("quibex.futures");

using namespace std::chrono_literals;

struct Snapshot {
  std::vector<Variety> items;
  std::optional<std::string> as_of;
};

std::mutex g_mu;
std::shared_ptr<const Snapshot> g_table;

std::optional<std::string> opt_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("futures_varieties: field ") + key + " is not text");
  return it->get<std::string>();
}

std::optional<double> opt_number(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw std::runtime_error(std::string("futures_varieties: field ") + key + " is not a number");
  return it->get<double>();
}

// A caller keeps the returned pointer for as long as it reads the snapshot
// (a loop over table()->items would not): reload() and use_table_text() may
// drop the table's own reference from another thread at any time.
std::shared_ptr<const Snapshot> table() {
  std::lock_guard lock(g_mu);
  if (!g_table) {
    auto snap = std::make_shared<Snapshot>();
    try {
      snap->items = parse_varieties(futures_varieties_text());
      auto doc = parse_json_unordered_or_throw(futures_varieties_text(), "futures_varieties");
      snap->as_of = opt_text(doc, "as_of");
    } catch (const std::exception& e) {
      lg.warning("futures variety table unavailable: {}", e.what());
      snap = std::make_shared<Snapshot>();
    }
    g_table = std::move(snap);
  }
  return g_table;
}

// [start, end) in seconds of the day.
bool within(std::chrono::seconds t, std::chrono::seconds start, std::chrono::seconds end) {
  return t >= start && t < end;
}

}  // namespace

std::vector<Variety> parse_varieties(std::string_view text) {
  auto doc = parse_json_unordered(text);
  if (doc.is_discarded() || !doc.is_object()) throw std::runtime_error("futures_varieties: not a JSON object");
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) throw std::runtime_error("futures_varieties: items is not a list");
  std::vector<Variety> out;
  for (const auto& o : *items) {
    if (!o.is_object()) throw std::runtime_error("futures_varieties: an item is not an object");
    Variety v;
    v.code = opt_text(o, "code").value_or("");
    if (v.code.empty()) throw std::runtime_error("futures_varieties: an item has no code");
    v.name = opt_text(o, "name").value_or(v.code);
    v.exchange = opt_text(o, "exchange").value_or("");
    v.sector = opt_text(o, "sector").value_or("");
    v.main_symbol = opt_text(o, "main_symbol").value_or("CF:" + v.code + "0");
    v.sina_name = opt_text(o, "sina_name");
    v.multiplier = opt_number(o, "multiplier");
    v.tick = opt_number(o, "tick");
    v.night_end = opt_text(o, "night_end");
    if (auto it = o.find("verified"); it != o.end() && it->is_boolean()) v.verified = it->get<bool>();
    v.spec_source = opt_text(o, "spec_source");
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Variety> load_varieties() { return table()->items; }

std::optional<std::string> varieties_as_of() { return table()->as_of; }

void reload() {
  std::lock_guard lock(g_mu);
  g_table.reset();
}

void use_table_text(std::string_view text) {
  auto snap = std::make_shared<Snapshot>();
  snap->items = parse_varieties(text);
  snap->as_of = opt_text(parse_json_unordered_or_throw(text, "futures_varieties"), "as_of");
  std::lock_guard lock(g_mu);
  g_table = std::move(snap);
}

std::map<std::string, Variety> by_code() {
  std::map<std::string, Variety> out;
  const auto snap = table();
  for (const auto& v : snap->items) out.emplace(v.code, v);
  return out;
}

bool all_specs_verified(const std::vector<Variety>* varieties) {
  const std::vector<Variety> list = varieties ? *varieties : load_varieties();
  if (list.empty()) return false;
  for (const auto& v : list)
    if (!v.multiplier) return false;
  return true;
}

std::optional<std::string> variety_code(std::string_view symbol) {
  if (auto colon = symbol.find(':'); colon != std::string_view::npos) symbol.remove_prefix(colon + 1);
  std::size_t letters = 0;
  while (letters < symbol.size() && symbol[letters] >= 'A' && symbol[letters] <= 'Z') ++letters;
  if (letters < 1 || letters > 2) return std::nullopt;
  std::size_t digits = symbol.size() - letters;
  if (digits > 4) return std::nullopt;
  for (std::size_t i = letters; i < symbol.size(); ++i)
    if (symbol[i] < '0' || symbol[i] > '9') return std::nullopt;
  return std::string(symbol.substr(0, letters));
}

std::optional<std::chrono::seconds> night_end_time(const Variety* variety) {
  if (!variety || !variety->night_end) return 2h + 30min;
  const std::string& t = *variety->night_end;
  if (t == "none") return std::nullopt;
  if (t.size() != 5 || t[2] != ':') return 2h + 30min;  // shipped file: never happens
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  return std::chrono::hours(h) + std::chrono::minutes(m);
}

bool is_open(std::string_view symbol, SysTime now) {
  std::optional<Variety> variety;
  if (auto code = variety_code(symbol)) {
    const auto snap = table();
    for (const auto& v : snap->items)
      if (v.code == *code) variety = v;
  }
  const tz::LocalTime local = tz::to_local(now, tz::Zone::Shanghai);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::int32_t d = static_cast<std::int32_t>(day.time_since_epoch().count());
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(local - day);

  if (variety && variety->is_financial()) {
    const auto close = variety->sector == "bond" ? 15h + 15min : 15h;
    return is_trading_day("cffex", d) && (within(t, 9h + 30min, 11h + 30min) || within(t, 13h, close));
  }
  if (is_trading_day("cf", d)) {
    if (const Session* s = session_of("cf")) {
      for (const auto& span : s->sessions)
        if (within(t, std::chrono::seconds(span.start), std::chrono::seconds(span.end))) return true;
    }
  }
  const auto e = night_end_time(variety ? &*variety : nullptr);
  if (!e) return false;
  const bool past_midnight = *e <= 21h;
  if (t >= 21h) return is_trading_day("cf", d) && (past_midnight || t < *e);
  if (t < *e && past_midnight) return is_trading_day("cf", d - 1);
  return false;
}

}  // namespace qx::derivatives
