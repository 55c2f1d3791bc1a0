// The 13F download of one filer with 8 report periods of 5,000 positions
// each, served by the fake upstream to the real backend: the job's wall time
// and the same less the SEC pacing the source router enforces (0.15 s per
// request: the filing list and three documents per period). OpenFIGI
// refuses, so the CUSIPs go through the issuer-name fallback instead of
// 500 paced mapping batches. Prints one line per figure.
// Run by hand: taskset -c 0,1 build/bin/qx_us13f_bench
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/time.h"
#include "core/testing/backend_process.h"
#include "fake_upstream.h"
#include "services/screener/tests/sec_fake.h"

int main() {
  using namespace qx;
  using json = sec_fake::json;
  fake::FakeUpstream fake;
  std::vector<sec_fake::Filing> filings;
  for (int p = 0; p < 8; ++p) {
    const std::int32_t period = days_from_civil(2024, 12, 31) - 91 * p;
    sec_fake::Filing f{"0000950123-24-" + std::to_string(100000 + p), iso_date(period + 40), iso_date(period),
                       "13F-HR", "", {}};
    for (int i = 0; i < 5000; ++i) {
      f.rows.push_back({"ISSUER " + std::to_string(i) + " INC", fmt::format("{:09d}", 100000 + i), 1000000L + i * 10 + p,
                        100L + i + p, ""});
    }
    filings.push_back(std::move(f));
  }
  sec_fake::serve(fake, "1067983", filings);
  fake.on("POST", "/openfigi/v3/mapping", fake::Reply::json(R"({"error":"busy"})", 500));

  const auto dir = std::filesystem::temp_directory_path() / ("qx-us13f-bench-" + std::to_string(::getpid()));
  testing::BackendOptions o;
  o.env["QUIBEX_KEYRING"] = "memory";
  o.env["QUIBEX_UPSTREAM"] = fake.url();
  o.data_dir = dir;
  o.args = {"--no-scheduler"};
  o.executable = QX_BENCH_BACKEND;
  double wall = 0;
  {
    testing::BackendProcess p(o);
    sec_fake::Client c(p);
    c.call("PATCH", "/api/v1/settings", R"({"data.sec_user_agent":"Research Desk desk@example.org"})");
    const json filers = c.call("GET", "/api/v1/gurus?kind=us13f");
    for (const auto& g : filers["data"])
      if (g["key"] != "0001067983") c.call("DELETE", "/api/v1/gurus/" + std::to_string(g["id"].get<std::int64_t>()));
    const auto t0 = std::chrono::steady_clock::now();
    auto job = c.run("us13f");
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (job["status"] != "succeeded" || job["result"]["written"] != 40000) {
      std::fprintf(stderr, "unexpected job: %s\n", job.dump().c_str());
      return 1;
    }
    p.write_stdin("shutdown\n");
    p.wait_exit(std::chrono::seconds(30));
  }
  std::filesystem::remove_all(dir);
  const double paced = (1 + 8 * 3) * 0.15;
  std::printf("us13f 1 filer x 8 periods x 5000 positions: wall %.2f s, beside SEC pacing %.2f s (target < 3 s)\n",
              wall, wall - paced);
  return 0;
}
