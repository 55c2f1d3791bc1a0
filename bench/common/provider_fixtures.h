// The providers' recorded answers (backend/data/providers/tests/fixtures, named
// by QX_PROVIDER_FIXTURES at build time), read by the benchmarks that serve
// large answers of the same shape: a bench builds its pages from a recorded
// row and serves them where the fixture's own route is, so that a provider
// change that its tests follow (a renamed report, a new field) reaches the
// bench too instead of leaving it serving an answer the provider no longer
// asks for. A fixture or route that is missing ends the program with status 1
// and a line naming it: a figure over an answer nobody reads is worse than
// none. Not thread-safe; call from the benchmark's main thread.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace qx::bench {

[[noreturn]] inline void fixture_missing(const std::string& what) {
  std::fprintf(stderr, "provider fixture missing: %s\n", what.c_str());
  std::exit(1);
}

inline std::filesystem::path provider_fixtures() { return QX_PROVIDER_FIXTURES; }

// The JSON of `family/name` (e.g. "flow", "rank.json").
inline nlohmann::json fixture_json(const std::string& family, const std::string& name) {
  const auto path = provider_fixtures() / family / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) fixture_missing(path.string());
  auto doc = nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr,
                                   false);
  if (doc.is_discarded()) fixture_missing(path.string() + " (not JSON)");
  return doc;
}

// Where the fake upstream serves `family/name` in the providers' tests: the
// path and query text of the route in family/routes.json answering with it.
struct FixtureRoute {
  std::string path;
  std::string query;
};

inline FixtureRoute fixture_route(const std::string& family, const std::string& name) {
  for (const auto& r : fixture_json(family, "routes.json")) {
    bool answers = r.value("body_file", "") == name;
    if (auto replies = r.find("replies"); replies != r.end() && replies->is_array())
      for (const auto& reply : *replies) answers = answers || reply.value("body_file", "") == name;
    if (answers) return {r.value("path", ""), r.value("query", "")};
  }
  fixture_missing(family + "/routes.json: no route answers " + name);
}

// The element at `pointer` (e.g. "/data/diff/0") of `doc`.
inline const nlohmann::json& fixture_at(const nlohmann::json& doc, const std::string& pointer) {
  const nlohmann::json::json_pointer p(pointer);
  if (!doc.contains(p)) fixture_missing("no " + pointer + " in the recorded answer");
  return doc.at(p);
}

}  // namespace qx::bench
