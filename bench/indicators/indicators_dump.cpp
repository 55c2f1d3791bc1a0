// Prints indicator and primitive values as JSON, for comparing the engine
// with outside libraries (bench/indicators-crosscheck) and timing it against
// them on the same bars.
//
//   qx_indicators_dump --input bars.json [--spec "MA(5);BOLL(20,2)"]
//                      [--prim WMA:10 ...] [--time ITERATIONS]
//
// bars.json: {"open":[...],"high":[...],"low":[...],"close":[...],
// "volume":[...]} with null for a missing value. Output: {"ind": {key:
// values}, "prim": {"WMA(10)": values}, "all19_ms": best time of all 19
// indicators with default parameters over ITERATIONS runs}; NaN is written
// as null.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../common/args.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "services/analysis/indicator_spec.h"
#include "services/analysis/primitives.h"

namespace {

using qx::primitives::Series;
namespace prim = qx::primitives;

Series column(const nlohmann::json& doc, const char* name) {
  Series out;
  if (!doc.contains(name)) return out;
  for (const auto& v : doc[name]) out.push_back(v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN());
  return out;
}

nlohmann::json values(const Series& s) {
  nlohmann::json arr = nlohmann::json::array();
  for (double v : s) {
    if (std::isfinite(v)) arr.push_back(v);
    else arr.push_back(nullptr);
  }
  return arr;
}

Series primitive(const std::string& name, long n, const Series& o, const Series& h, const Series& l, const Series& c) {
  (void)o;
  if (name == "MA") return prim::MA(c, n);
  if (name == "EMA") return prim::EMA(c, n);
  if (name == "WMA") return prim::WMA(c, n);
  if (name == "STD") return prim::STD(c, n);
  if (name == "STDP") return prim::STDP(c, n);
  if (name == "SUM") return prim::SUM(c, n);
  if (name == "HHV") return prim::HHV(h, n);
  if (name == "LLV") return prim::LLV(l, n);
  if (name == "AVEDEV") return prim::AVEDEV(c, n);
  if (name == "SLOPE") return prim::SLOPE(c, n);
  if (name == "MTM") {
    Series ref = prim::REF(c, n), out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[i] - ref[i];
    return out;
  }
  if (name == "TR") return prim::true_range(h, l, c);
  if (name == "ATR") return prim::atr(h, l, c, n);
  throw std::runtime_error("unknown primitive " + name);
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, spec;
  std::vector<std::string> prims;
  int iterations = 0;
  qx::bench::Args args(argc, argv,
                       "usage: qx_indicators_dump --input bars.json [--spec SPEC] [--prim NAME:N ...] "
                       "[--time ITERATIONS]");
  while (auto a = args.next()) {
    if (*a == "--input") input = args.value(*a);
    else if (*a == "--spec") spec = args.value(*a);
    else if (*a == "--prim") prims.push_back(args.value(*a));
    else if (*a == "--time") iterations = static_cast<int>(args.whole_value(*a, 1, 1000000));
    else args.unknown(*a);
  }
  try {
    std::ifstream in(input);
    if (!in) throw std::runtime_error("cannot read " + input);
    std::ostringstream text;
    text << in.rdbuf();
    nlohmann::json doc = qx::parse_json_unordered_or_throw(text.str(), input);
    const Series o = column(doc, "open"), h = column(doc, "high"), l = column(doc, "low"), c = column(doc, "close"),
                 v = column(doc, "volume");
    qx::BarFrame f;
    f.size = c.size();
    f.open = o;
    f.high = h;
    f.low = l;
    f.close = c;
    f.volume = v;

    nlohmann::json out = nlohmann::json::object();
    out["ind"] = nlohmann::json::object();
    for (const auto& item : qx::indicators::compute_indicators(f, qx::indicators::parse_spec(spec))) {
      out["ind"][item.key] = values(item.values);
    }
    out["prim"] = nlohmann::json::object();
    for (const auto& p : prims) {
      auto colon = p.find(':');
      std::string name = p.substr(0, colon);
      long n = colon == std::string::npos ? 0 : std::stol(p.substr(colon + 1));
      out["prim"][name + "(" + std::to_string(n) + ")"] = values(primitive(name, n, o, h, l, c));
    }
    if (iterations > 0) {
      std::string all;
      for (const auto& e : qx::indicators::REGISTRY) all += std::string(all.empty() ? "" : ";") + std::string(e.id);
      const auto specs = qx::indicators::parse_spec(all);
      double best = 1e300;
      std::size_t outputs = 0;
      for (int k = 0; k < iterations; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        outputs = qx::indicators::compute_indicators(f, specs).size();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      out["all19_ms"] = best;
      out["all19_outputs"] = outputs;
    }
    std::cout << out.dump() << "\n";
  } catch (const qx::QxError& e) {
    std::cerr << e.message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
