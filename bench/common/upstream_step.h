// A step of a benchmark case that asks the in-process fake upstream
// (backend/data/tests/fake_upstream) through the backend's HTTP layer. A
// step that throws becomes the case's error (state.SkipWithError) instead of
// leaving the case as an exception, so that the program prints it and ends
// with status 1 (gbench_main.h). An answer of status 400 or above is named as
// the fake upstream received the request: the method, the whole address with
// its query (the HTTP layer's own text leaves the query out, as queries may
// carry keys; the fake's never do) and the status, e.g.
//   GET http://127.0.0.1:40411/api/data/v1/get?reportName=RPT_F10&pageNumber=3 answered 404
// so that a route or page the bench serves wrongly can be found at once.
// Call from the case's thread; after a false return the case leaves its
// loop (Google Benchmark finishes the iteration otherwise).
#pragma once
#include <benchmark/benchmark.h>

#include <exception>
#include <string>
#include <string_view>

#include "data/http.h"
#include "fake_upstream.h"

namespace qx::bench {

// The failed request as `fake` logged it: its last request to the path of
// `e`'s address (the address without its scheme and authority), or e's own
// text when the fake logged none there.
inline std::string failed_request_text(const fake::FakeUpstream& fake, const data::HttpStatusError& e) {
  std::string_view path = e.url();
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  const auto logged = fake.requests(path);
  for (auto it = logged.rbegin(); it != logged.rend(); ++it) {
    if (it->path != path) continue;
    const std::string address = fake.url(it->path) + (it->query.empty() ? "" : "?" + it->query);
    return it->method + " " + address + " answered " + std::to_string(e.status());
  }
  return e.what();
}

// Runs step(); true when it returned, false (and the case's error set) when
// it threw.
template <class Step>
bool upstream_step(benchmark::State& state, const fake::FakeUpstream& fake, Step&& step) {
  std::string error;
  try {
    step();
    return true;
  } catch (const data::HttpStatusError& e) {
    error = failed_request_text(fake, e);
  } catch (const std::exception& e) {
    error = e.what();
  }
  state.SkipWithError(error.c_str());
  return false;
}

}  // namespace qx::bench
