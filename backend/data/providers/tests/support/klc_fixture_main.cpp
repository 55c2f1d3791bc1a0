// quibex-klc-fixture: writes recorded-shape Sina daily files (the packed
// `var KLC_K2_<code>="...";` answer, or KLC_KL_ for the older index form)
// for the provider fixtures.
//
//   quibex-klc-fixture synth CALENDAR_FILE CODE FIRST_DATE LAST_DATE FIRST_CLOSE [--index] > OUT
//     a made-up but steady history over the trading days of the calendar file;
//   quibex-klc-fixture csv CODE [--index] < BARS > OUT
//     the bars given as lines "date,open,high,low,close,volume,amount".
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "data/providers/sina_klc.h"
#include "sina_klc_encoder.h"

namespace {

using qx::sina::KlcBar;

std::vector<KlcBar> synthetic(const std::string& calendar_file, std::int32_t first, std::int32_t last,
                              double close) {
  std::ifstream in(calendar_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  auto days = qx::sina::decode_klc_dates("calendar", qx::sina::klc_payload("calendar", body));
  std::uint64_t seed = 20261016;
  auto next = [&seed] {  // a small linear congruential generator: the same file every run
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / static_cast<double>(1ULL << 53);
  };
  auto cents = [](double v) { return std::max(0.01, std::round(v * 100) / 100); };
  std::vector<KlcBar> bars;
  for (auto d : days) {
    if (d < first || d > last) continue;
    double open = cents(close * (1 + (next() - 0.5) * 0.02));
    double to = cents(open * (1 + (next() - 0.5) * 0.06));
    double high = cents(std::max(open, to) * (1 + next() * 0.02));
    double low = cents(std::min(open, to) * (1 - next() * 0.02));
    double volume = std::round(1000 + next() * 5e4) * 100;
    double amount = std::round(volume * (open + high + low + to) / 4 * (1 + (next() - 0.5) * 0.01));
    bars.push_back({d, open, high, low, to, volume, amount});
    close = to;
  }
  return bars;
}

std::vector<KlcBar> from_csv(std::istream& in) {
  std::vector<KlcBar> bars;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream ls(line);
    std::string date;
    std::getline(ls, date, ',');
    KlcBar b;
    b.date = *qx::parse_iso_date(date);
    char comma = 0;
    ls >> b.open >> comma >> b.high >> comma >> b.low >> comma >> b.close >> comma >> b.volume >> comma >> b.amount;
    bars.push_back(b);
  }
  return bars;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool index = !args.empty() && args.back() == "--index";
  if (index) args.pop_back();
  std::vector<KlcBar> bars;
  std::string code;
  if (args.size() == 6 && args[0] == "synth") {
    auto first = qx::parse_iso_date(args[3]), last = qx::parse_iso_date(args[4]);
    if (!first || !last) return 2;
    code = args[2];
    bars = synthetic(args[1], *first, *last, std::stod(args[5]));
  } else if (args.size() == 2 && args[0] == "csv") {
    code = args[1];
    bars = from_csv(std::cin);
  } else {
    std::cerr << "usage: quibex-klc-fixture synth CALENDAR_FILE CODE FIRST_DATE LAST_DATE FIRST_CLOSE [--index]\n"
                 "       quibex-klc-fixture csv CODE [--index] < BARS\n";
    return 2;
  }
  if (index)
    std::cout << qx::sina::testing::klc_body("KLC_KL_" + code, qx::sina::testing::encode_klc_plain_daily(bars));
  else
    std::cout << qx::sina::testing::klc_daily_body(code, bars);
  return 0;
}
