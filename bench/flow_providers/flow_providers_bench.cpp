// The report providers on their largest answers, adapter and normaliser on
// one thread, pages served over loopback by the fake upstream (so each figure
// includes the HTTP round trips of all pages):
//   5,500-row money-flow ranking (55 pages of 100)      target < 40 ms
//   60,000 whole-market float-holder rows (120 pages)    target < 1 s
//   5,500-row period results (11 pages of 500)           target < 60 ms
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>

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

std::string code_of(int i) {
  // Six blocks of a thousand codes each on the Shanghai, Shenzhen and ChiNext boards.
  static constexpr int kBase[] = {600000, 601000, 603000, 1, 2001, 300001};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", kBase[i % 6] + i / 6);
  return buf;
}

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
    // Money-flow ranking: 5,500 rows in pages of 100.
    const int rank_rows = 5500;
    for (int page = 1; page <= 55; ++page) {
      std::string body = R"({"rc":0,"data":{"total":)" + std::to_string(rank_rows) + R"(,"diff":[)";
      for (int r = 0; r < 100; ++r) {
        int i = (page - 1) * 100 + r;
        if (r) body += ",";
        body += R"({"f12":")" + code_of(i) + R"(","f14":"股票)" + std::to_string(i) + R"(","f2":)" +
                std::to_string(10 + i % 90) + R"(.12,"f3":-1.25,"f62":-12345678.0,"f184":-5.12,"f66":2345678.0,)"
                R"("f69":1.5,"f72":-3456789.0,"f75":-2.25,"f78":456789.0,"f81":0.75,"f84":-56789.0,"f87":-0.1})";
      }
      body += "]}}";
      fake.add({"GET", "/em.push2/api/qt/clist/get", "pn=" + std::to_string(page) + "&", {fake::Reply::json(body)}});
    }
    // Whole-market float holders: 60,000 rows in pages of 500.
    const int holder_rows = 60000;
    for (int page = 1; page <= 120; ++page) {
      std::string body = R"({"version":"1","result":{"pages":120,"count":)" + std::to_string(holder_rows) +
                         R"(,"data":[)";
      for (int r = 0; r < 500; ++r) {
        int i = (page - 1) * 500 + r;
        if (r) body += ",";
        body += R"({"END_DATE":"2026-06-30 00:00:00","SECURITY_CODE":")" + code_of(i / 10) +
                R"(","HOLDER_NAME":"某某投资管理有限公司-某某证券投资基金)" + std::to_string(i % 10) +
                R"(","HOLDER_TYPE":"基金","HOLD_NUM":12345678,"HOLD_NUM_CHANGE":-1200,"CHANGE_RATIO":-0.0097,)"
                R"("HOLDNUM_CHANGE_NAME":"减少","HOLD_MARKET_CAP":123456789.5,"UPDATE_DATE":"2026-08-28 00:00:00"})";
      }
      body += R"(]},"success":true,"message":"ok","code":0})";
      fake.add({"GET", "/em.datacenter/api/data/v1/get",
                "reportName=RPT_CUSTOMF10_EH_FREEHOLDERS&pageNumber=" + std::to_string(page) + "&",
                {fake::Reply::json(body)}});
    }
    // Period results: 5,500 rows in pages of 500.
    for (int page = 1; page <= 11; ++page) {
      std::string body = R"({"result":{"pages":11,"count":5500,"data":[)";
      for (int r = 0; r < 500; ++r) {
        int i = (page - 1) * 500 + r;
        if (r) body += ",";
        body += R"({"SECURITY_CODE":")" + code_of(i) + R"(","BASIC_EPS":1.23,"TOTAL_OPERATE_INCOME":123456789012.5,)"
                R"("YSTZ":12.5,"YSHZ":-3.2,"PARENT_NETPROFIT":2345678901.2,"SJLTZ":8.1,"SJLHZ":-1.1,"BPS":10.5,)"
                R"("WEIGHTAVG_ROE":7.7,"MGJYXJJE":0.88,"XSMLL":35.5,"PUBLISHNAME":"电子元件","UPDATE_DATE":"2026-08-28 00:00:00"})";
      }
      body += R"(]},"success":true})";
      fake.add({"GET", "/em.datacenter/api/data/v1/get", "reportName=RPT_LICO_FN_CPD&pageNumber=" + std::to_string(page) + "&",
                {fake::Reply::json(body)}});
    }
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
    auto raw = impl.fetch_raw(params, ctx);
    auto t0 = std::chrono::steady_clock::now();
    auto t = impl.normalize(raw, params);
    normalize_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!t || t->rows() != want) state.SkipWithError("unexpected row count");
    benchmark::DoNotOptimize(t);
  }
  // The normaliser's share of each iteration.
  state.counters["normalize_ms"] = normalize_ms / static_cast<double>(state.iterations());
}

void BM_FlowRanking5500(benchmark::State& state) { run(state, "cn.fund_flow_rank", Json::object(), 5500); }
void BM_FloatHoldersAll60000(benchmark::State& state) {
  run(state, "cn.float_holders_all", Json{{"report_date", "2026-06-30"}}, 60000);
}
void BM_PeriodResults5500(benchmark::State& state) { run(state, "cn.fin_period", Json{{"period", "2026-06-30"}}, 5500); }

}  // namespace

BENCHMARK(BM_FlowRanking5500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatHoldersAll60000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeriodResults5500)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
