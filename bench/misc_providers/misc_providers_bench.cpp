// Large answers of the smaller providers, parsed from one body buffer.
// Each benchmark also reports, from a forked child that parses the answer
// once, the peak memory of the parse as a multiple of the body's size
// (counter "peak_x_body"; the body itself counts as 1).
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
#include "data/providers/cftc.h"
#include "data/providers/flows_fx.h"
#include "data/providers/sec.h"
#include "data/providers/tencent.h"

using namespace qx;

namespace {

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// In a child: resident memory before the body is built, then the peak while
// the body exists and is parsed; (peak - before) / body size.
double peak_ratio(const std::function<std::string()>& make, const std::function<void(const std::string&)>& parse) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    long before = status_kb("VmRSS:");
    std::string body = make();
    body.shrink_to_fit();
    malloc_trim(0);
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak
    }
    parse(body);
    long peak = status_kb("VmHWM:");
    double ratio = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(body.size());
    (void)!write(fds[1], &ratio, sizeof ratio);
    _exit(0);
  }
  close(fds[1]);
  double ratio = -1;
  (void)!read(fds[0], &ratio, sizeof ratio);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return ratio;
}

std::string infotable(int holdings) {
  std::string out;
  out.reserve(static_cast<std::size_t>(holdings) * 640 + 512);
  out += R"(<?xml version="1.0" encoding="UTF-8"?>
<informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
)";
  char buf[1024];
  for (int i = 0; i < holdings; ++i) {
    std::snprintf(buf, sizeof buf, R"(  <infoTable>
    <nameOfIssuer>ISSUER NUMBER %d HOLDINGS &amp; CO</nameOfIssuer>
    <titleOfClass>COM CL A</titleOfClass>
    <cusip>%09d</cusip>
    <figi>BBG00%07d</figi>
    <value>%d,%03d,%03d</value>
    <shrsOrPrnAmt>
      <sshPrnamt>%d</sshPrnamt>
      <sshPrnamtType>SH</sshPrnamtType>
    </shrsOrPrnAmt>
    %s<investmentDiscretion>DFND</investmentDiscretion>
    <otherManager>1,2,4</otherManager>
    <votingAuthority>
      <Sole>%d</Sole>
      <Shared>0</Shared>
      <None>0</None>
    </votingAuthority>
  </infoTable>
)",
                  i, 37833100 + i, i, i % 900 + 1, i % 1000, (i * 7) % 1000, 1000 + i * 3,
                  i % 17 == 0 ? "<putCall>Put</putCall>\n    " : "", 1000 + i * 3);
    out += buf;
  }
  out += "</informationTable>\n";
  return out;
}

std::string cftc_answer(int records) {
  std::string out;
  out.reserve(static_cast<std::size_t>(records) * 460 + 16);
  out += "[";
  char buf[1024];
  for (int i = 0; i < records; ++i) {
    std::snprintf(buf, sizeof buf,
                  R"(%s{"report_date_as_yyyy_mm_dd":"20%02d-%02d-%02dT00:00:00.000","cftc_contract_market_code":"%06d",)"
                  R"("market_and_exchange_names":"CONTRACT %d - CHICAGO MERCANTILE EXCHANGE","open_interest_all":"%d",)"
                  R"("noncomm_positions_long_all":"%d","noncomm_positions_short_all":"%d","noncomm_postions_spread_all":"%d",)"
                  R"("comm_positions_long_all":"%d","comm_positions_short_all":"%d","nonrept_positions_long_all":"%d",)"
                  R"("nonrept_positions_short_all":"%d"})",
                  i ? ",\n" : "", 6 + i % 20, 1 + i % 12, 1 + i % 28, i % 400, i % 400, 100000 + i, 2000 + i,
                  3000 + i, 400 + i, 5000 + i, 6000 + i, 700 + i, 800 + i);
    out += buf;
  }
  out += "]";
  return out;
}

std::string tencent_answer(int bars) {
  std::string out = R"({"code":0,"msg":"","data":{"sh600519":{"day":[)";
  char buf[256];
  for (int i = 0; i < bars; ++i) {
    int y = 2001 + i / 245, m = 1 + (i / 20) % 12, d = 1 + i % 28;
    std::snprintf(buf, sizeof buf, R"(%s["%04d-%02d-%02d","%d.00","%d.50","%d.80","%d.10","%d.000",{},"0.%04d","%d.%03d"])",
                  i ? "," : "", y, m, d, 100 + i % 50, 101 + i % 50, 102 + i % 50, 99 + i % 50, 20000 + i, i % 9999,
                  30000 + i, i % 1000);
    out += buf;
  }
  out += R"(],"qt":{},"prec":"1.00"}}})";
  return out;
}

std::string concept_page(int rows) {
  std::string out = "<table class=\"m-table\"><thead><tr><th>序号</th><th>行业</th><th>行业指数</th><th>涨跌幅</th>"
                    "<th>流入资金(亿)</th><th>流出资金(亿)</th><th>净额(亿)</th><th>公司家数</th><th>领涨股</th>"
                    "<th>涨跌幅</th><th>当前价(元)</th></tr></thead><tbody>\n";
  char buf[512];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(buf, sizeof buf,
                  "<tr><td>%d</td><td><a href=\"http://q.10jqka.com.cn/gn/detail/code/%d/\" target=\"_blank\">概念%d</a></td>"
                  "<td>%d.12</td><td class=\"c-rise\">%d.%02d%%</td><td>%d.5</td><td>%d.0</td><td>%d.5</td><td>%d</td>"
                  "<td><a href=\"#\">领涨%d</a></td><td class=\"c-rise\">%d.01%%</td><td>%d.20</td></tr>\n",
                  i + 1, 300000 + i, i, 1000 + i, i % 10, i % 100, 10 + i % 40, 9 + i % 40, 1 + i % 3, 20 + i % 90, i,
                  i % 10, 10 + i % 90);
    out += buf;
  }
  out += "</tbody></table><span class=\"page_info\">1/1</span>";
  return out;
}

void BM_InfoTable50k(benchmark::State& state) {
  const std::string body = infotable(50'000);
  std::size_t rows = 0;
  for (auto _ : state) rows = sec::parse_infotable(body, std::nullopt).rows();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_x_body"] =
      peak_ratio([] { return infotable(50'000); }, [](const std::string& b) { (void)sec::parse_infotable(b, {}); });
}
BENCHMARK(BM_InfoTable50k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Cftc50k(benchmark::State& state) {
  const std::string body = cftc_answer(50'000);
  std::size_t rows = 0;
  for (auto _ : state) rows = cftc::parse_positions(body).rows();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_x_body"] =
      peak_ratio([] { return cftc_answer(50'000); }, [](const std::string& b) { (void)cftc::parse_positions(b); });
}
BENCHMARK(BM_Cftc50k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Tencent25Years(benchmark::State& state) {
  const std::string body = tencent_answer(25 * 245);
  for (auto _ : state) {
    Table t = tencent::daily_from_raw(tencent::bars_raw(body, "sh600519", 0, 1'000'000));
    benchmark::DoNotOptimize(t.rows());
  }
}
BENCHMARK(BM_Tencent25Years)->Unit(benchmark::kMillisecond);

void BM_ConceptFlow400(benchmark::State& state) {
  const std::string page = concept_page(400);
  for (auto _ : state) {
    Table t = flows::flow_from_raw(flows::ths_flow_page("bench", page, true).raw);
    benchmark::DoNotOptimize(t.rows());
  }
}
BENCHMARK(BM_ConceptFlow400)->Unit(benchmark::kMillisecond);

void BM_SinaSectors400(benchmark::State& state) {
  std::string text = "var S_Finance_bankuai_sinaindustry = {";
  for (int i = 0; i < 400; ++i)
    text += (i ? "," : "") + std::string("\"new_") + std::to_string(i) + "\":\"new_" + std::to_string(i) +
            ",行业" + std::to_string(i) + ",19,19.29,-0.02,-0.09,111111111,2222222222,sh600819,3.12,4.50,0.14,耀皮玻璃\"";
  text += "}";
  for (auto _ : state) {
    Table t = flows::sectors_from_raw(flows::sina_sector_raw(text));
    benchmark::DoNotOptimize(t.rows());
  }
}
BENCHMARK(BM_SinaSectors400)->Unit(benchmark::kMillisecond);

}  // namespace

QX_BENCHMARK_MAIN()
