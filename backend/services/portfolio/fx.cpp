/*
 * Builds the yuan rates by trying a live fetch for each pair and, where that gives no rate, the
 * pair's entry in a small JSON cache. The cache is read once at the start, updated in memory by
 * live answers and written back at the end only when something changed. Both ways feed one
 * earliest time and one stale flag, so the result is described by its oldest rate.
 */
#include "services/portfolio/fx.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/app/runtime.h"
#include "core/base/log.h"
#include "data/router/source_router.h"
#include "services/portfolio/files.h"

namespace qx::portfolio {

namespace {

const log::Logger fx_log("quibex.portfolio.fx");

struct Pair {
  std::string_view currency, name, capability;
};
// The currency keys the result, the name keys the cache and the request, and the capability picks
// the router's source.
constexpr std::array<Pair, 2> PAIRS = {{{"USD", "USDCNY", "fx.usdcny"}, {"HKD", "HKDCNY", "fx.hkdcny"}}};

struct Entry {
  double rate = 0;
  std::string as_of;
};

// An unusable file gives an empty map and a bad entry is skipped alone, so damage here only takes
// away the fallback.
std::map<std::string, Entry> read_cache(const std::filesystem::path& file) {
  std::map<std::string, Entry> out;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return out;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) {
    fx_log.warning("fx cache unreadable: cannot read the file");
    return out;
  }
  JsonRefusal why;
  Json doc = parse_json(ss.str(), why);
  if (doc.is_discarded() || !doc.is_object()) {
    fx_log.warning("fx cache unreadable: {}", doc.is_discarded() ? why.reason + " " + why.detail : std::string("not an object"));
    return out;
  }
  for (const auto& [name, v] : doc.items()) {
    if (!v.is_object()) continue;
    auto rate = v.find("rate");
    auto as_of = v.find("as_of");
    if (rate == v.end() || !rate->is_number() || as_of == v.end() || !as_of->is_string()) continue;
    // rates dereferences the parsed time of a cached entry unchecked, so an entry whose time does
    // not parse must not get in.
    if (!ZonedTime::parse(as_of->get<std::string>())) continue;
    out[name] = Entry{rate->get<double>(), as_of->get<std::string>()};
  }
  return out;
}

void write_cache(const std::filesystem::path& file, const std::map<std::string, Entry>& cache) {
  Json doc = Json::object();
  for (const auto& [name, e] : cache) doc[name] = Json{{"rate", e.rate}, {"as_of", e.as_of}};
  try {
    // A failed write is only logged, because the rates are already in hand; the next changed
    // answer writes again.
    replace_file(file, doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  } catch (const std::exception& e) {
    fx_log.warning("fx cache write failed: {}", e.what());
  }
}

}  // namespace

FxRates rates(Runtime& rt) {
  FxRates out;
  out.rates["CNY"] = 1.0;
  std::optional<std::filesystem::path> file;
  if (rt.paths) file = rt.paths->cache_dir() / "fx.json";
  std::map<std::string, Entry> cache;
  if (file) cache = read_cache(*file);
  bool changed = false, stale = false, from_cache = false;
  std::vector<std::string> sources;
  std::optional<ZonedTime> earliest;
  auto use_as_of = [&](const ZonedTime& t) {
    // Keeps the older time: USD as of 10:00 and HKD as of 09:30 give 09:30 for the whole part.
    if (!earliest || t < *earliest) earliest = t;
  };

  for (const Pair& p : PAIRS) {
    std::string name(p.name);
    try {
      if (!rt.router) throw std::runtime_error("no source router");
      FetchOptions opt;
      opt.ttl_s = FX_TTL_S;
      FetchResult res = rt.router->fetch(p.capability, Json{{"pair", name}}, opt);
      const Table* df = res.df.get();
      if (!df || !df->has("rate")) throw std::runtime_error("missing rate column");
      if (df->empty()) throw std::runtime_error("empty answer");
      double rate = df->col("rate").number(df->rows() - 1);
      // NaN is unlike itself, and infinity minus infinity is NaN, which is not 0, so both are
      // refused before they reach the result or the cache.
      if (!(rate == rate) || rate - rate != 0) throw std::runtime_error("rate is not a number");
      out.rates[std::string(p.currency)] = rate;
      use_as_of(res.as_of);
      stale = stale || res.stale;
      if (std::find(sources.begin(), sources.end(), res.source) == sources.end()) sources.push_back(res.source);
      std::string as_of = res.as_of.iso();
      auto it = cache.find(name);
      // An answer equal to the cached one leaves changed alone and saves a write.
      if (it == cache.end() || it->second.rate != rate || it->second.as_of != as_of) {
        cache[name] = Entry{rate, as_of};
        changed = true;
      }
    } catch (const QxError& e) {
      fx_log.warning("fx {} unavailable: {}", name, e.message());
    } catch (const std::exception& e) {
      fx_log.warning("fx {} unavailable: {}", name, e.what());
    }
    // A rate set by the live attempt settles the pair; what follows is the fallback.
    if (out.rates.count(std::string(p.currency))) continue;
    auto it = cache.find(name);
    if (it == cache.end()) continue;
    out.rates[std::string(p.currency)] = it->second.rate;
    use_as_of(*ZonedTime::parse(it->second.as_of));
    stale = true;
    from_cache = true;
  }
  if (changed && file) write_cache(*file, cache);

  if (!sources.empty()) {
    std::string joined;
    for (const auto& s : sources) joined += (joined.empty() ? "" : "、") + s;
    out.part.source = joined;
  } else if (from_cache) {
    // Named only when no live source answered. One live and one cached pair show the live source
    // alone, with stale set.
    out.part.source = "cache";
  }
  out.part.as_of = earliest;
  out.part.delay = Delay::delayed;
  out.part.stale = stale;
  return out;
}

}  // namespace qx::portfolio
