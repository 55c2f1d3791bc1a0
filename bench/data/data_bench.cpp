// to_num over a whole-market text table, and the GBK decode and parse of a
// whole-market quote answer (targets: under 20 ms and under 40 ms on 2 cores).
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include <cmath>
#include <string>
#include <vector>

#include "data/normalize.h"
#include "data/symbols.h"
#include "data/text.h"

using namespace qx;
using namespace qx::data;

namespace {

// Times two in-memory jobs over kRows generated rows: turning text cells into numbers column by
// column, and decoding a GBK quote answer and parsing it into a spot table. Each benchmark builds
// its input once before its loop, so generation is not timed. The quote text is written as UTF-8
// and encoded at the end, and the timed loop undoes that encoding before it splits lines and
// fields.
constexpr int kRows = 5500;
constexpr int kCols = 22;

// The kind of cell depends on (row + col) % 9, so a column runs through all nine kinds and its
// neighbour is one step ahead. In column 4, row 0 gives "000" and row 1 gives "-4.375".
std::string cell(int row, int col) {
  switch ((row + col) % 9) {
    case 0: return std::to_string(row % 3000) + "." + std::to_string(col % 100);
    case 1: return "-";
    case 2: return " " + std::to_string(row * 13 % 997) + ".25 ";
    case 3: return "";
    case 4: return std::to_string(row * 104729LL) + "00";
    case 5: return "-" + std::to_string(col) + ".375";
    case 6: return "3.1e8";
    case 7: return "—";
    default: return std::to_string(row);
  }
}

Table text_table() {
  std::vector<Column> cols;
  for (int c = 0; c < kCols; ++c) {
    Column col("c" + std::to_string(c), ColType::Text);
    for (int r = 0; r < kRows; ++r) col.push_text(cell(r, c));
    cols.push_back(std::move(col));
  }
  return Table(std::move(cols));
}

void BM_ToNumWholeMarket(benchmark::State& state) {
  const Table t = text_table();
  for (auto _ : state) {
    std::size_t finite = 0;
    for (const auto& c : t.columns()) {
      Column n = to_num(c);
      for (double v : n.f64) finite += std::isfinite(v);
    }
    benchmark::DoNotOptimize(finite);
  }
  // An item is one cell: 5,500 x 22 = 121,000 per iteration.
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_ToNumWholeMarket)->Unit(benchmark::kMillisecond);

// 5,500 mainland quote lines in the quote service's layout (33 fields), GBK.
std::string quote_answer() {
  static const char* names[] = {"贵州茅台", "平安银行", "招商银行", "宁德时代", "长江电力", "中国平安"};
  std::string utf8;
  for (int i = 0; i < kRows; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "sh%06d", 600000 + i);
    double p = 10.0 + (i % 1000) * 0.37;
    utf8 += "var hq_str_" + std::string(code) + "=\"" + names[i % 6] + (i % 7 == 0 ? " A" : "") + ",";
    for (int f = 1; f <= 5; ++f) utf8 += std::to_string(p + f * 0.01) + ",";
    utf8 += std::to_string(p - 0.01) + "," + std::to_string(p + 0.01) + ",";
    utf8 += std::to_string(1000000 + i * 100) + "," + std::to_string(12345678.9 + i) + ",";
    for (int f = 10; f < 30; ++f) utf8 += std::to_string(100 + f) + ",";
    // These are fields 30 to 32, which bring the line to exactly 33. The parse loop skips shorter
    // lines, so dropping a field here would leave it nothing to measure.
    utf8 += "2026-10-16,15:00:03,00\";\n";
  }
  return encode_gbk(utf8);
}

void BM_GbkDecodeAndParseQuotes(benchmark::State& state) {
  const std::string gbk = quote_answer();
  for (auto _ : state) {
    std::string text = decode_gbk(gbk);
    Table t = empty_table(SPOT_COLUMNS);
    auto& symbol = t.col("symbol");
    auto& name = t.col("name");
    auto& price = t.col("price");
    auto& prev = t.col("prev_close");
    auto& open = t.col("open");
    auto& high = t.col("high");
    auto& low = t.col("low");
    auto& volume = t.col("volume");
    auto& amount = t.col("amount");
    auto& ts = t.col("ts");
    for (auto line : split_fields(text, '\n')) {
      auto a = parse_assignment(line);
      if (!a || a->second.empty()) continue;
      auto f = split_fields(a->second, ',');
      if (f.size() < 33) continue;
      std::string_view code = a->first.substr(7);  // after "hq_str_"
      symbol.push_text(from_prefixed(code));
      name.push_text(norm_name(f[0]));
      // Fields 1 to 3 are open, previous close and price, in that order. The first generated line
      // has 10.01, 10.02 and 10.03 there.
      open.push(to_num(f[1]));
      prev.push(to_num(f[2]));
      price.push(to_num(f[3]));
      high.push(to_num(f[4]));
      low.push(to_num(f[5]));
      volume.push(to_num(f[8]));
      amount.push(to_num(f[9]));
      std::string when(f[30]);
      when += ' ';
      when += f[31];
      // Both branches push one value, because a time that can't be converted must still fill its
      // row or later times would slide up against the wrong symbols.
      if (auto utc = local_text_to_utc(when, tz::Zone::Shanghai)) ts.push_int(to_micros(*utc)); else ts.push_null();
    }
    // The other spot columns stay missing.
    for (auto& c : t.columns()) c.resize(symbol.size());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(gbk.size()));
}
BENCHMARK(BM_GbkDecodeAndParseQuotes)->Unit(benchmark::kMillisecond);

}  // namespace

QX_BENCHMARK_MAIN()
