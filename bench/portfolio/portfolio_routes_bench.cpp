// The portfolio routes over loopback against the real backend, the quote
// lines of every held symbol served by the fake upstream (and then cached by
// the router, as the clock stands still):
//  - GET /portfolio/summary over 30 accounts, 50,000 transactions and 500
//    symbols (target p50 < 50 ms on 2 pinned cores);
//  - POST /portfolio/import/preview of a 10,000-row GBK statement (200
//    symbols, every side, 1 % bad rows) into an account holding 10,000
//    transactions (target < 1 s), then POST /portfolio/import/commit of its
//    rows (target < 1 s).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/time.h"
#include "core/db/sqlite.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "data/text.h"
#include "fake_upstream.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string cn_code(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06d", 600000 + i);
  return buf;
}

std::string sz_code(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06d", 1 + i);
  return buf;
}

std::string day(int offset) { return iso_date(*parse_iso_date("2025-01-01") + offset); }

// 30 accounts; each key (account, symbol) buys 100 and sells 50 in turn.
void fill_book(db::SQLite& user) {
  auto conn = user.connect();
  db::tx(conn, [&] {
    for (int a = 1; a <= 31; ++a) {
      conn.execute("INSERT INTO accounts (name, currency, created_at) VALUES (?, 'CNY', '2025-01-01T00:00:00+00:00')",
                   {"账户" + std::to_string(a)});
    }
    int n = 0;
    for (int k = 0; k < 500; ++k) {
      const int account = 1 + k % 30;
      const std::string symbol = "SH:" + cn_code(k);
      for (int i = 0; i < 100; ++i, ++n) {
        const bool buy = i % 2 == 0;
        conn.execute(
            "INSERT INTO transactions (account_id, symbol, side, qty, price, fee, tax, trade_date, created_at) "
            "VALUES (?, ?, ?, ?, ?, '5', '0.1', ?, '2025-01-01T00:00:00+00:00')",
            {account, symbol, buy ? "buy" : "sell", buy ? "100" : "50", buy ? "10.01" : "10.5", day(i)});
      }
    }
    // The import account (31) holds 200 symbols of 50 buys each.
    for (int s = 0; s < 200; ++s) {
      for (int i = 0; i < 50; ++i) {
        conn.execute(
            "INSERT INTO transactions (account_id, symbol, side, qty, price, trade_date, created_at) "
            "VALUES (31, ?, 'buy', '100', '20', ?, '2025-01-01T00:00:00+00:00')",
            {"SZ:" + sz_code(s), day(i)});
      }
    }
  });
}

// 10,000 rows over 200 symbols: buy, sell, dividend and fee in turn; every
// 100th row carries an impossible date.
std::string statement() {
  std::string text = "某某证券\r\n对账单\r\n\r\n";
  text += "成交日期\t证券代码\t证券名称\t交易市场\t买卖标志\t成交数量\t成交均价\t成交金额\t佣金\t印花税\r\n";
  const char* sides[] = {"证券买入", "证券卖出", "红利入账", "手续费"};
  for (int r = 0; r < 10000; ++r) {
    const int s = r % 200, kind = (r / 200) % 4;
    const std::string date = r % 100 == 99 ? "2026-13-01" : iso_date(*parse_iso_date("2026-01-01") + r / 200);
    const std::string qty = kind < 2 ? "100" : "0";
    const std::string price = kind < 2 ? "21.5" : "0";
    const std::string amount = kind < 2 ? "2150" : "10";
    text += date + "\t" + sz_code(s) + "\t股票\t深A\t" + sides[kind] + "\t" + qty + "\t" + price +
            "\t" + amount + "\t5\t1\r\n";
  }
  text += "合计\t\t\t\t\t\t\t\t\t\r\n";
  return data::encode_gbk(text);
}

// One Sina quote line per held symbol (both markets in every answer), as the site sends them (GBK).
std::string quote_lines() {
  std::string text;
  auto line = [&](const std::string& code, int k) {
    text += "var hq_str_" + code + "=\"股票" + std::to_string(k) +
            ",10.40,10.30,10.60,10.70,10.20,10.59,10.60,2345678,24012345.000,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
            "2026-10-16,15:00:00,00,\";\n";
  };
  for (int k = 0; k < 500; ++k) line("sh" + cn_code(k), k);
  for (int s = 0; s < 200; ++s) line("sz" + sz_code(s), s);
  return data::encode_gbk(text);
}

// CPU time (user and system) the process has used so far, in ms: beside the
// wall time, as a busy machine stretches the latter.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace
}  // namespace qx

int main() {
  using namespace qx;
  std::string tmpl = (fs::temp_directory_path() / "qx-portfolio-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir / "seed.json") << R"({"securities": []})";
  fs::path data;
  try {
    data = testing::seeded_data_dir("portfolio-bench", QX_BENCH_DEV_SEED, dir / "seed.json");
    db::SQLite user(data / "user.sqlite3");
    fill_book(user);
  } catch (const std::exception& e) {
    std::printf("!! %s\n", e.what());
    return 1;
  }
  const fs::path file = dir / "statement.txt";
  std::ofstream(file, std::ios::binary) << statement();

  fake::FakeUpstream upstream;
  fake::Reply lines = fake::Reply::text(quote_lines());
  lines.headers = {{"Content-Type", "application/javascript; charset=GBK"}};
  upstream.on("GET", "/sina.hq/list=sh*", lines);
  upstream.on("GET", "/sina.hq/list=sz*", lines);
  testing::BackendOptions o;
  o.executable = QX_BENCH_BACKEND;
  o.data_dir = data;
  o.args = {"--no-scheduler"};
  o.env["QUIBEX_KEYRING"] = "memory";
  o.env["QUIBEX_UPSTREAM"] = upstream.url();
  o.env["QUIBEX_TEST_NOW"] = "2026-10-17T02:00:00Z";
  testing::BackendProcess p(o);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = testing::api_request(p, method, "/api/v1" + path, body, std::chrono::seconds(120));
    if (r.status != 200) std::printf("!! %s -> %d %s\n", path.c_str(), r.status, r.body.substr(0, 200).c_str());
    return r;
  };

  {
    auto warm = call("GET", "/portfolio/summary");  // warm-up: fills the router's quote cache
    Json w = parse_json(warm.body);
    if (w.is_object() && w.contains("meta")) std::printf("summary meta: %s\n", dump_json(w["meta"]).substr(0, 300).c_str());
  }
  std::vector<double> ms;
  const double cpu_before = cpu_ms(p.pid());
  for (int i = 0; i < 21; ++i) {
    auto t = Clock::now();
    call("GET", "/portfolio/summary");
    ms.push_back(ms_since(t));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("summary_30_accounts_50000_tx_500_symbols p50_ms=%.1f backend_cpu_ms_per_request=%.1f (target < 50)\n",
              ms[ms.size() / 2], (cpu_ms(p.pid()) - cpu_before) / 21);

  const std::string preview_body = nlohmann::json{{"path", file.string()}, {"account_id", 31}}.dump();
  auto t = Clock::now();
  auto pv = call("POST", "/portfolio/import/preview", preview_body);
  const double preview_ms = ms_since(t);
  Json parsed = parse_json(pv.body);
  if (!parsed.is_object() || !parsed.contains("data")) return 1;
  const Json& data_part = parsed["data"];
  std::printf("import_preview_10000_rows ms=%.0f rows=%zu errors=%zu (target < 1000)\n", preview_ms,
              data_part["rows"].size(), data_part["errors"].size());
  const std::string commit_body = Json{{"account_id", 31}, {"rows", data_part["rows"]}}.dump();
  t = Clock::now();
  auto cm = call("POST", "/portfolio/import/commit", commit_body);
  std::printf("import_commit_10000_rows ms=%.0f %s (target < 1000)\n", ms_since(t), cm.body.substr(0, 80).c_str());
  p.write_stdin("shutdown\n");
  p.wait_exit(std::chrono::seconds(30));
  fs::remove_all(dir);
  fs::remove_all(data);
  return 0;
}
