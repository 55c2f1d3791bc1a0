// The report providers on their largest answers, adapter and normaliser on
// one thread, pages served over loopback by the fake upstream (so each figure
// includes the HTTP round trips of all pages), each page grown from the
// providers' recorded answer (bench/common/provider_fixtures.h):
//   5,500-row money-flow ranking (55 pages of 100)      target < 40 ms
//   60,000 whole-market float-holder rows (60 pages)     target < 1 s
//   5,500-row period results (11 pages of 500)           target < 60 ms
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "../common/gbench_main.h"
#include "../common/provider_fixtures.h"
#include "../common/smoke.h"
#include "../common/upstream_step.h"
#include "data/endpoints.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/registration.h"
#include "fake_upstream.h"

namespace qx {
void bind_flow_providers();
void bind_finst_providers();
}  // namespace qx

using namespace qx;

namespace {

// Pages served of each answer: two at the smallest size (bench/common/smoke.h).
const int kRankPages = bench::sized(55, 2), kHolderPages = bench::sized(60, 2), kResultPages = bench::sized(11, 2);

std::string code_of(int i) {
  // Six blocks of a thousand codes each on the Shanghai, Shenzhen and ChiNext boards.
  static constexpr int kBase[] = {600000, 601000, 603000, 1, 2001, 300001};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", kBase[i % 6] + i / 6);
  return buf;
}

// `pages` pages of `per_page` rows each, every row the recorded one with
// `fill(row, i)` applied, served on the fixture's route with `page_key`
// (e.g. "pageNumber=") and the page number appended to its query; `doc_of`
// makes one page's answer from the recorded answer and the page's rows.
template <class Fill, class Doc>
void serve_pages(fake::FakeUpstream& fake, const bench::FixtureRoute& route, const std::string& page_key, int pages,
                 int per_page, const Json& row, Fill fill, Doc doc_of) {
  for (int page = 1; page <= pages; ++page) {
    Json rows = Json::array();
    for (int r = 0; r < per_page; ++r) {
      Json one = row;
      fill(one, (page - 1) * per_page + r);
      rows.push_back(std::move(one));
    }
    const std::string query = route.query.empty() ? page_key + std::to_string(page) + "&"
                                                  : route.query + "&" + page_key + std::to_string(page) + "&";
    fake.add({"GET", route.path, query, {fake::Reply::json(doc_of(std::move(rows)).dump())}});
  }
}

// The pages are the providers' recorded answers (their tests' fixtures)
// grown to full size: the first recorded row of each, copied with codes of
// the whole market, on the route the providers' tests serve it at.
struct Server {
  fake::FakeUpstream fake;
  Server() {
    static std::once_flag once;
    std::call_once(once, [] {
      load_providers();
      bind_flow_providers();
      bind_finst_providers();
      for (auto g : {"em", "em_dc"}) data::limiter().set_interval(g, 0);
    });
    // Money-flow ranking: 5,500 rows in pages of 100 (the list's page size),
    // told apart by "pn=" (the first pair of its query).
    const Json rank = bench::fixture_json("flow", "rank.json");
    const auto rank_route = bench::fixture_route("flow", "rank.json");
    serve_pages(
        fake, {rank_route.path, ""}, "pn=", kRankPages, 100, bench::fixture_at(rank, "/data/diff/0"),
        [](Json& row, int i) {
          row["f12"] = code_of(i);
          row["f14"] = "股票" + std::to_string(i);
          row["f2"] = 10 + i % 90 + 0.12;
        },
        [&](Json rows) {
          Json doc = rank;
          doc["data"]["total"] = kRankPages * 100;
          doc["data"]["diff"] = std::move(rows);
          return doc;
        });
    // Whole-market float holders: 60,000 rows, ten holders of 6,000 stocks,
    // in pages of 1,000 (the page size the provider asks of this report).
    const Json holders = bench::fixture_json("flow", "holders_all.json");
    serve_pages(
        fake, bench::fixture_route("flow", "holders_all.json"), "pageNumber=", kHolderPages, 1000,
        bench::fixture_at(holders, "/result/data/0"),
        [](Json& row, int i) {
          const std::string code = code_of(i / 10);
          row["SECURITY_CODE"] = code;
          row["SECUCODE"] = code + (code[0] == '6' ? ".SH" : ".SZ");
          row["HOLDER_RANK"] = 1 + i % 10;
          row["HOLDER_NAME"] = "某某投资管理有限公司-某某证券投资基金" + std::to_string(i % 10);
        },
        [&](Json rows) {
          Json doc = holders;
          doc["result"]["pages"] = kHolderPages;
          doc["result"]["count"] = kHolderPages * 1000;
          doc["result"]["data"] = std::move(rows);
          return doc;
        });
    // Period results: 5,500 rows in pages of 500.
    const Json results = bench::fixture_json("finst", "yjbb.json");
    serve_pages(
        fake, bench::fixture_route("finst", "yjbb.json"), "pageNumber=", kResultPages, 500,
        bench::fixture_at(results, "/result/data/0"), [](Json& row, int i) { row["SECURITY_CODE"] = code_of(i); },
        [&](Json rows) {
          Json doc = results;
          doc["result"]["pages"] = kResultPages;
          doc["result"]["count"] = kResultPages * 500;
          doc["result"]["data"] = std::move(rows);
          return doc;
        });
    data::set_endpoint_override(fake.url());
  }
};

Server& server() {
  static Server s;
  return s;
}

void run(benchmark::State& state, std::string_view capability, const Json& params, std::size_t want) {
  server();
  const auto& impl = *process_registry().find(capability)->front();
  FetchContext ctx;
  double normalize_ms = 0;
  for (auto _ : state) {
    RawAnswer raw;
    if (!bench::upstream_step(state, server().fake, [&] { raw = impl.fetch_raw(params, ctx); })) break;
    auto t0 = std::chrono::steady_clock::now();
    auto t = impl.normalize(raw, params);
    normalize_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // An answer the provider reads differently from its tests is no figure:
    // the program fails (and so does its bench_smoke test).
    if (!t || t->rows() != want) {
      std::fprintf(stderr, "%s: %zu rows, not %zu\n", std::string(capability).c_str(), t ? t->rows() : 0, want);
      std::exit(1);
    }
    benchmark::DoNotOptimize(t);
  }
  // The normaliser's share of each iteration.
  if (state.error_occurred()) return;
  state.counters["normalize_ms"] = normalize_ms / static_cast<double>(state.iterations());
}

void BM_FlowRanking5500(benchmark::State& state) { run(state, "cn.fund_flow_rank", Json::object(), kRankPages * 100); }
void BM_FloatHoldersAll60000(benchmark::State& state) {
  run(state, "cn.float_holders_all", Json{{"report_date", "2026-06-30"}}, kHolderPages * 1000);
}
void BM_PeriodResults5500(benchmark::State& state) {
  run(state, "cn.fin_period", Json{{"period", "2026-06-30"}}, kResultPages * 500);
}

}  // namespace

BENCHMARK(BM_FlowRanking5500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatHoldersAll60000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeriodResults5500)->Unit(benchmark::kMillisecond);
QX_BENCHMARK_MAIN()
