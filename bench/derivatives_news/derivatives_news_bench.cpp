// Large answers of the option, prediction-market and futures providers,
// parsed and normalised from one body buffer. The Cboe benchmark also reports,
// from a forked child that parses the answer once, the peak memory of the
// parse as a multiple of the body's size (counter "peak_x_body").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/gbench_main.h"
#include "data/providers/futures.h"
#include "data/providers/options.h"
#include "data/providers/predict.h"
#include "data/providers/provider_wire.h"

using namespace qx;

namespace {

// Times six readings of large option, prediction-market and futures answers, each generated as
// text before its timed loop. The Cboe benchmark then measures memory as well: a forked child
// notes its resident size, parses its own copy of the body and sends the ratio back through a
// pipe. Both sizes come from the kernel's status lines for the process, found by their prefix and
// read in kB, with -1 when no line matches.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// In a child: the peak resident memory while the body exists and is parsed,
// over the body's size (the body itself counts as 1).
double peak_ratio(const std::string& body, const std::function<void(const std::string&)>& parse) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string copy = body;  // touched pages of our own
    // Hands free heap pages back to the system first. Otherwise the parse could reuse pages
    // already counted in the starting size and its peak would look too small.
    malloc_trim(0);
    // Taking the body off the starting size is what makes the body count as 1. With a body of
    // 8,192 kB, a resident size of 20,480 kB and a peak of 36,864 kB, before is 12,288 and the
    // ratio is 24,576 / 8,192 = 3.
    long before = status_kb("VmRSS:") - long(copy.size() / 1024);
    // Writing 5 resets the kernel's peak resident size to the current one, so an earlier, higher
    // peak can't hide this parse. The temporary stream is flushed and closed at the end of the
    // statement, before parse runs.
    std::ofstream("/proc/self/clear_refs") << "5";
    parse(copy);
    // The peak still includes what parse has already freed, such as the table it built.
    long peak = status_kb("VmHWM:");
    double ratio = double(peak - before) * 1024.0 / double(copy.size());
    if (write(fds[1], &ratio, sizeof ratio) != sizeof ratio) _exit(1);
    // _exit skips exit handlers and stdio flushing, so the child doesn't repeat output the parent
    // had buffered before the fork.
    _exit(0);
  }
  // The parent must close its own write end. If the child dies without writing, read then returns
  // 0 and the ratio stays -1; with the end left open, read would wait forever.
  close(fds[1]);
  double ratio = -1;
  if (read(fds[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return ratio;
}

// Contracts come in call and put pairs on one strike: 0 and 1 are the call and put at 3000, 2 and
// 3 those at 3001. Strikes wrap after 4,000, so from contract 8,000 on the option codes repeat.
std::string cboe_body(int n) {
  std::string s = R"({"timestamp":"2026-10-16 20:15:03","data":{"symbol":"_SPX","iv30":18.4,"current_price":5801.25,"close":5790.1,"options":[)";
  char buf[1024];
  for (int i = 0; i < n; ++i) {
    int strike = 3000 + (i / 2) % 4000;
    // Every seventh contract, starting with the first, has an iv of 0; the others run from 0.18 to
    // 0.47. snprintf cuts off whatever doesn't fit in buf, which would break the JSON, so enlarge
    // buf when adding fields.
    std::snprintf(buf, sizeof buf,
                  R"(%s{"option":"SPX261120%c0%04d000","bid":%.2f,"bid_size":12.0,"ask":%.2f,"ask_size":15.0,"iv":%.4f,)"
                  R"("open_interest":%d.0,"volume":%d.0,"delta":%.4f,"gamma":0.0012,"vega":3.2511,"theta":-1.2234,)"
                  R"("rho":0.8123,"theo":%.4f,"change":-1.25,"open":12.5,"high":13.1,"low":11.9,"tick":"down",)"
                  R"("last_trade_price":%.2f,"last_trade_time":"2026-10-16T15:59:58","percent_change":-2.51,)"
                  R"("prev_day_close":13.45,"security_type":"option","exchange":"CBOE","root":"SPXW"})",
                  i ? "," : "", i % 2 ? 'P' : 'C', strike, 10.0 + i % 50, 10.5 + i % 50, (i % 7) ? 0.18 + (i % 30) / 100.0 : 0.0,
                  i % 9000, i % 700, (i % 2 ? -0.4 : 0.6), 10.2 + i % 50, 10.25 + i % 50);
    s += buf;
  }
  s += "]}}";
  return s;
}

void BM_CboeSpx(benchmark::State& state) {
  std::string body = cboe_body(25000);
  for (auto _ : state) {
    Table t = options::cboe_chain(body);
    benchmark::DoNotOptimize(t.rows());
  }
  state.counters["body_mb"] = double(body.size()) / 1e6;
  // Runs after the timed loop, so the fork and the extra parse don't count towards the time.
  state.counters["peak_x_body"] = peak_ratio(body, [](const std::string& b) {
    Table t = options::cboe_chain(b);
    benchmark::DoNotOptimize(t.rows());
  });
}
BENCHMARK(BM_CboeSpx)->Unit(benchmark::kMillisecond);

// 120 days of expiries, 8,000 contracts: the answers' contract lists read
// into the raw table and normalised.
void BM_YahooChain(benchmark::State& state) {
  std::string body = "[";
  char buf[512];
  for (int i = 0; i < 8000; ++i) {
    std::snprintf(buf, sizeof buf,
                  R"(%s{"contractSymbol":"AAPL2611%02dC00%05d000","strike":%d,"currency":"USD","lastPrice":1.25,)"
                  R"("change":0.1,"percentChange":2.1,"volume":%d,"openInterest":%d,"bid":1.2,"ask":1.3,)"
                  R"("contractSize":"REGULAR","expiration":1792108800,"lastTradeDate":%d,"impliedVolatility":0.31,"inTheMoney":false})",
                  i ? "," : "", i % 28, 100 + i % 300, 100 + i % 300, i % 500, i % 5000, 1760000000 + i);
    body += buf;
  }
  body += "]";
  // Parsed once, outside the loop; BM_YahooChainJsonParse times this step separately.
  Json list = parse_json(body);
  for (auto _ : state) {
    // Each iteration starts from an empty raw table, since the contracts are appended to it and
    // would otherwise pile up by 8,000 a round.
    Table raw = options::empty_yahoo_raw();
    options::append_yahoo_side(raw, list, "C", 20740);
    Table t = options::yahoo_chain(raw);
    benchmark::DoNotOptimize(t.rows());
  }
}
BENCHMARK(BM_YahooChain)->Unit(benchmark::kMillisecond);

// The JSON reading of the same 8,000 contracts (done by the Yahoo client).
void BM_YahooChainJsonParse(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < 8000; ++i) {
    body += std::string(i ? "," : "") + R"({"contractSymbol":"AAPL261120C00230000","strike":230,"currency":"USD",)"
            R"("lastPrice":1.25,"change":0.1,"percentChange":2.1,"volume":10,"openInterest":100,"bid":1.2,"ask":1.3,)"
            R"("contractSize":"REGULAR","expiration":1792108800,"lastTradeDate":1760000000,"impliedVolatility":0.31,"inTheMoney":false})";
  }
  body += "]";
  for (auto _ : state) {
    Json list = parse_json(body);
    benchmark::DoNotOptimize(list.size());
  }
}
BENCHMARK(BM_YahooChainJsonParse)->Unit(benchmark::kMillisecond);

// Each line has 48 fields: eight written out, 24 fillers from the inner loop, then 16 more from
// the timestamp to the closing 1.
void BM_SinaOptionLines(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 450; ++i) {
    text += "var hq_str_CON_OP_" + std::to_string(10000000 + i) + "=\"10,0.0520,0.0521,0.0522,12,2183,-0.96,2.8500";
    for (int f = 8; f < 32; ++f) text += ",0.05";
    text += ",2026-10-16 14:59:58,0,T01,EBS,510050,50ETF购10月2850,5.1,0.06,0.04,1520,7900.0,0,0,0,2026-10-28,1\";\n";
  }
  for (auto _ : state) {
    Table t = options::sina_option_quotes(text);
    benchmark::DoNotOptimize(t.rows());
  }
}
BENCHMARK(BM_SinaOptionLines)->Unit(benchmark::kMillisecond);

// Outcomes, prices and token ids are JSON arrays held inside strings, as escaped text. The two
// long descriptions alone add 3,000 characters to each market, about 300 kB over the page.
void BM_PolymarketPage(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < 100; ++i) {
    if (i) body += ",";
    body += R"({"id":")" + std::to_string(500000 + i) +
            R"(","conditionId":"0xdd22472e552920b8438158ea7238bfadfa4f736aa4cee91a6b86c39ead110917","slug":"market-slug",)"
            R"("question":"Will the event happen by the end of the year?","outcomes":"[\"Yes\", \"No\"]",)"
            R"("outcomePrices":"[\"0.615\", \"0.385\"]","clobTokenIds":"[\"21742633143463906290569050155826241533067272736897614950488156847949938836455\", \"48331043336612883890938759509493159234755048973500640148014422747788308965732\"]",)"
            R"("oneHourPriceChange":0.001,"oneDayPriceChange":-0.02,"oneWeekPriceChange":0.05,"volume24hr":120000.5,)"
            R"("volumeNum":5000000,"liquidityNum":80000,"endDate":"2026-12-31T12:00:00Z","active":true,"closed":false,)"
            R"("description":")" + std::string(1500, 'd') + R"(","resolutionSource":"",)"
            R"("tags":[{"id":"1","label":"Politics","slug":"politics"},{"id":"2","label":"World","slug":"world"}],)"
            R"("events":[{"id":"9001","title":"Event title","slug":"event-slug","description":")" + std::string(1500, 'e') +
            R"(","tags":[{"label":"Politics"}]}]})";
  }
  body += "]";
  for (auto _ : state) {
    // Here parse_json is inside the loop, so the figure covers reading the JSON as well as
    // building the table.
    Table t = predict::markets_from_list(parse_json(body));
    benchmark::DoNotOptimize(t.rows());
  }
  state.counters["body_kb"] = double(body.size()) / 1e3;
}
BENCHMARK(BM_PolymarketPage)->Unit(benchmark::kMillisecond);

// The eleven cells of a row are opened but never closed, so the reader has to end each one at the
// next cell or at the row's end.
void BM_FeeTable(benchmark::State& state) {
  std::string html = R"(<html><head><meta charset="utf-8"></head><body><table><tr><th>交易所</th><th>合约代码</th>)"
                     R"(<th>合约名称</th><th>品种代码</th><th>品种名称</th><th>合约乘数</th><th>最小跳动</th>)"
                     R"(<th>开仓费率（按金额）</th><th>开仓费用（按手）</th><th>平仓费率（按金额）</th><th>平仓费用（按手）</th></tr>)";
  for (int i = 0; i < 800; ++i) {
    // Ten contracts share a product: rows 0 to 9 are v02601 to v02610, all of product v0. The
    // tenth has a multiplier of 5 where the others have 10, so contracts of one product don't all
    // agree.
    std::string v = "v" + std::to_string(i / 10);
    html += "<tr><td>上期所<td>" + v + std::to_string(2601 + i % 10) + "<td>名称<td>" + v + "<td>品种<td>" +
            std::to_string(i % 10 == 9 ? 5 : 10) + "<td>1<td>0.0001<td>0<td>0.0001<td>0</tr>\n";
  }
  html += "</table></body></html>";
  for (auto _ : state) {
    Table t = futures::fees(futures::fees_raw(html));
    benchmark::DoNotOptimize(t.rows());
  }
}
BENCHMARK(BM_FeeTable)->Unit(benchmark::kMillisecond);

}  // namespace

QX_BENCHMARK_MAIN()
