// Quote lines: 5,500 mainland lines decoded from GBK, parsed, through norm_hq
// and fill_from_shares (target under 15 ms on one core; decoding and parsing
// alone 7.25 ms). The whole-market batch of 5,500 stored symbols against the
// fake upstream at the real `sina` pacing (target: 14 requests, under 6 s).
// A Yahoo chart of 10,000 daily bars parsed and normalised (under 10 ms).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/providers/market_wire.h"
#include "data/providers/sina.h"
#include "data/providers/sina_hq.h"
#include "data/providers/spot_fill.h"
#include "data/providers/yahoo.h"
#include "data/router/provider_context.h"
#include "data/router/registration.h"
#include "data/text.h"
#include "fake_upstream.h"
#include "../common/gbench_main.h"
#include "../common/upstream_step.h"

namespace {

using namespace qx;

// Measures the quote-line path and the Yahoo chart path on synthetic input built before the timed
// loops. The same kLines symbols feed both the encoded quote text and the share counts put into
// the provider context, so each quote line has a matching shares row. The decode and norm
// benchmarks call the parser directly, while the spot benchmark goes through a registered
// implementation, the rate limiter and a local fake server. Provider context and endpoint override
// outlive a single benchmark, so the ones that set them also clear them at the end.
constexpr int kLines = 5500;

// Even indexes give SH and odd ones SZ, with the index added to 100000: 0 becomes SH:100000 and 1
// becomes SZ:100001. The order matters because gbk_body pairs position i with line i.
std::vector<std::string> symbols() {
  std::vector<std::string> out;
  for (int i = 0; i < kLines; ++i) out.push_back(fmt::format("{}:{:06d}", i % 2 ? "SZ" : "SH", 100000 + i));
  return out;
}

// The second letter alone tells the two prefixes apart, and substr(3) drops the prefix with its
// colon, so SZ:100001 turns into sz100001.
std::string line_of(const std::string& symbol, int i) {
  std::string code = (symbol[1] == 'Z' ? "sz" : "sh") + symbol.substr(3);
  // The remainders make some prices differ from line to line: for i = 8 the first three are 11.00,
  // 10.10 and 13.20. The arguments must stay in step with the placeholders, since the literal
  // sizes 100 to 500 sit between them.
  return fmt::format(
      "var hq_str_{}=\"股票{},{:.2f},{:.2f},{:.2f},{:.2f},{:.2f},{:.2f},{:.2f},{},{:.3f},100,{:.2f},200,{:.2f},300,"
      "{:.2f},400,{:.2f},500,{:.2f},100,{:.2f},200,{:.2f},300,{:.2f},400,{:.2f},500,{:.2f},2026-10-16,15:00:00,00,\";",
      code, i, 10.0 + i % 7, 10.1, 10.2 + i % 5, 10.5, 9.9, 10.2, 10.21, 100000 + i, 1.0e6 + i, 10.2, 10.19, 10.18,
      10.17, 10.16, 10.21, 10.22, 10.23, 10.24, 10.25);
}

// Assembles the text in UTF-8 and encodes it once at the end, so a benchmark that calls this
// before its loop times only the decoding.
std::string gbk_body() {
  auto syms = symbols();
  std::string text;
  for (int i = 0; i < kLines; ++i) text += line_of(syms[i], i) + "\n";
  return data::encode_gbk(text);
}

// Replaces the symbol list and share lookup with fixed answers, so normalising needs no real
// source for them. The caller has to reset the provider context when done.
void inject_shares() {
  auto syms = symbols();
  Table shares = empty_shares_table();
  for (const auto& s : syms) {
    // The three columns are filled together, one value each per symbol, to keep them the same
    // length.
    shares.col("symbol").push_text(s);
    shares.col("total_shares").push(1e9);
    shares.col("float_shares").push(8e8);
  }
  ProviderOps ops;
  // Both lambdas capture by value because they are called after this function's locals are gone.
  ops.cn_symbols = [syms] { return syms; };
  // The requested symbols are ignored and the whole table comes back, whatever the caller asks
  // for.
  ops.shares = [shares](const std::vector<std::string>&) { return shares; };
  provider_context().inject(ops);
}

void BM_QuoteLinesDecodeParse(benchmark::State& state) {
  const std::string body = gbk_body();
  for (auto _ : state) {
    // A fresh report per iteration keeps skipped lines from piling up across iterations.
    sina::SkipReport report;
    Table t = sina::parse_cn_lines(sina::decode_answer(body), data::now_utc(), report);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_QuoteLinesDecodeParse)->Unit(benchmark::kMillisecond);

void BM_QuoteLinesNormHq(benchmark::State& state) {
  const std::string body = gbk_body();
  // Must come before the loop, because norm_hq is measured here with the share figures available.
  inject_shares();
  for (auto _ : state) {
    Table t = sina::norm_hq(sina::decode_answer(body), data::now_utc());
    // A run that dropped lines would look faster than it is, so a wrong row count marks the
    // benchmark as failed.
    if (t.rows() != kLines) state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(t);
  }
  provider_context().reset();
}
BENCHMARK(BM_QuoteLinesNormHq)->Unit(benchmark::kMillisecond);

// 14 requests of at most 400 codes, paced by the real `sina` interval.
void BM_CnSpotAgainstFakeUpstream(benchmark::State& state) {
  fake::FakeUpstream fake;
  const std::string body = gbk_body();
  fake.on("GET", "/sina.hq/list=*", fake::Reply::text(body));  // every batch answers all lines
  // Has to be in place before the first fetch, so that requests go to the local server.
  data::set_endpoint_override(fake.url());
  load_providers();
  sina::bind_quote_lines();
  inject_shares();
  // A borrowed pointer: the registry record keeps the implementation alive.
  const Impl* impl = nullptr;
  for (const auto& r : process_registry().records())
    if (r->record_key == "sina.hq_batch#cn_spot") impl = r.get();
  for (auto _ : state) {
    // Emptying the log here makes the counter below cover one iteration instead of the sum of
    // them.
    fake.clear_log();
    data::limiter().wait("sina");  // the router's wait before the call
    RawAnswer raw;
    // A false result leaves the loop before normalize and the counter, but the cleanup after the
    // loop still runs.
    if (!bench::upstream_step(state, fake, [&] { raw = impl->fetch_raw(Json::object(), FetchContext{}); })) break;
    auto t = impl->normalize(raw, Json::object());
    benchmark::DoNotOptimize(t);
    // With 400 codes a request, 5,500 / 400 = 13.75, which rounds up to 14.
    state.counters["requests"] = static_cast<double>(fake.requests("/sina.hq/").size());
  }
  provider_context().reset();
  data::clear_endpoint_override();
}
// Wall time is needed because time spent waiting for the pacing uses almost no CPU. The fixed two
// iterations stop the library from repeating this slow step until its usual minimum time is
// reached.
BENCHMARK(BM_CnSpotAgainstFakeUpstream)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

std::string chart_text(int bars) {
  Json ts = Json::array(), o = Json::array(), h = Json::array(), l = Json::array(), c = Json::array(),
       v = Json::array(), adj = Json::array();
  for (int i = 0; i < bars; ++i) {
    // Bars are exactly one day of seconds apart, weekends included.
    ts.push_back(500'000'000LL + i * 86'400LL);
    double p = 100 + (i % 50);
    o.push_back(p);
    h.push_back(p + 1);
    l.push_back(p - 1);
    // Puts in null closes at i = 5, 1002, 1999 and so on, 11 of them in 10,000 bars, so the parser
    // also meets gaps. The other arrays keep a value at those positions.
    if (i % 997 == 5) c.push_back(nullptr); else c.push_back(p + 0.5);
    v.push_back(1'000'000 + i);
    adj.push_back(p + 0.4);
  }
  // Json::array is spelled out because a bare brace list of string-led pairs would be read as an
  // object.
  Json j = {{"chart",
             {{"result", Json::array({Json{{"meta", {{"exchangeTimezoneName", "America/New_York"}, {"gmtoffset", -14400}}},
                                           {"timestamp", ts},
                                           {"indicators",
                                            {{"quote", Json::array({Json{{"open", o}, {"high", h}, {"low", l},
                                                                         {"close", c}, {"volume", v}}})},
                                             {"adjclose", Json::array({Json{{"adjclose", adj}}})}}}}})},
              {"error", nullptr}}}};
  return j.dump();
}

// Times the whole chain from text to normalised table, including the chart_table step in the
// middle, which neither of the two partial benchmarks times.
void BM_YahooChart10000(benchmark::State& state) {
  const std::string text = chart_text(10'000);
  for (auto _ : state) {
    auto series = yahoo::parse_chart(text, "AAPL", true);
    Table t = yahoo::norm_history(yahoo::chart_table(series), "US:AAPL");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_YahooChart10000)->Unit(benchmark::kMillisecond);

// The two halves of the above.
void BM_YahooChartParseOnly(benchmark::State& state) {
  const std::string text = chart_text(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(yahoo::parse_chart(text, "AAPL", true));
}
BENCHMARK(BM_YahooChartParseOnly)->Unit(benchmark::kMillisecond);

void BM_YahooChartNormOnly(benchmark::State& state) {
  // Parsing and table building happen once outside the loop, and the const table gives each
  // iteration the same input.
  const Table raw = yahoo::chart_table(yahoo::parse_chart(chart_text(10'000), "AAPL", true));
  for (auto _ : state) benchmark::DoNotOptimize(yahoo::norm_history(raw, "US:AAPL"));
}
BENCHMARK(BM_YahooChartNormOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// The BENCHMARK macros register during static initialisation, so the list is complete before this
// runs.
int main(int argc, char** argv) { return qx::bench::run_benchmarks(argc, argv); }
