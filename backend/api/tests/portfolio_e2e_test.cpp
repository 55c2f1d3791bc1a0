// The portfolio and journal routes end to end: the real backend over a
// seeded folder (securities and two stored closes each), every quote source
// down and the exchange rates served by the fake upstream's recorded answers.
// Transactions through the ledger, the valuation in yuan, a GBK statement
// imported and imported again, the import's refusals, a backend killed in the
// middle of a large commit, and the journal with its images.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/db/sqlite.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "data/symbols.h"
#include "data/text.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The tests' dates hang on this instant: 2026-10-16 is the last date a mainland trade may carry
// and 2026-10-15 the last for a US one, because 03:00 UTC is still 23:00 of the day before in New
// York. Moving it shifts which rows are accepted and which are refused.
constexpr const char* kNow = "2026-10-16T03:00:00Z";  // Friday 11:00 in China

// The same response twice: parsed for field checks, and raw for failure messages and for searches
// through the whole answer.
struct Answer {
  int status;
  json body;
  std::string text;
};

// Adds the API prefix and parses the body, so it suits routes that answer in JSON. The journal
// image comes back as PNG bytes and is fetched with `api_request` directly instead.
Answer call(const testing::BackendProcess& p, const std::string& method, const std::string& path,
            const std::string& body = {}) {
  auto r = testing::api_request(p, method, "/api/v1" + path, body, 120s);
  return {r.status, parse_json_unordered(r.body), r.body};
}

// Binary mode keeps CRLF and GBK bytes as given. The stream closes on return, so the file is
// complete before its path is posted to the backend.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Every quote source down: the fake answers only the exchange rates.
std::unique_ptr<fake::FakeUpstream> rates_upstream() {
  auto f = std::make_unique<fake::FakeUpstream>();
  f->load_fixtures(fs::path(QX_PROVIDER_FIXTURES) / "flows_fx");
  return f;
}

// One backend, one data folder and one fake upstream serve the whole suite, so what a test stores
// stays for the tests after it. Each test opens accounts of its own and counts rows per account.
// The summary covers the whole book, so checks on it have to hold whatever earlier tests left
// there, through ratios, lower bounds or text searches.
class PortfolioBackend : public ::testing::Test {
 protected:
  // `dir` is the backend's data folder with `user.sqlite3` in it. `files` lies apart from it and
  // holds the statements and images that the tests hand over by path.
  static inline fs::path dir, files;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  // The fake has to stand before `start`, which passes its URL to the backend.
  static void SetUpTestSuite() {
    dir = testing::seeded_data_dir("portfolio", QX_DEV_SEED,
                                   fs::path(QX_PORTFOLIO_TEST_DIR) / "fixtures/portfolio_seed.json");
    files = testing::make_temp_dir("qx-portfolio-files");
    fake = rates_upstream();
    start();
  }
  // Also called after the kill test. It uses the same folder and the same fake, so the new process
  // opens the book that the old one left.
  static void start() {
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, kNow));
  }
  // The backend stops first, so that its upstream and its folder outlast it.
  static void TearDownTestSuite() {
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
    fs::remove_all(files);
  }

  // A JSON null means no body at all, whereas `json::object()` is sent as `{}`. The image test
  // relies on that difference to post a body with neither field.
  static Answer api(const std::string& method, const std::string& path, const json& body = nullptr) {
    return call(*p, method, path, body.is_null() ? std::string() : body.dump());
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // If the account was refused, reading the missing id as a number throws and ends the test there.
  static std::int64_t account(const std::string& name, const std::string& currency = "CNY") {
    auto a = api("POST", "/portfolio/accounts", {{"name", name}, {"currency", currency}});
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body["data"]["id"].get<std::int64_t>();
  }
  // Returns the answer unchecked, so callers can test refusals as well. A split goes in with `qty`
  // 0 and its ratio in `price`; a fee row has both at 0 and its amount in `fee`.
  static Answer add_tx(std::int64_t acct, const std::string& symbol, const std::string& side, double qty, double price,
                       const std::string& date, double fee = 0) {
    return api("POST", "/portfolio/transactions",
               {{"account_id", acct}, {"symbol", symbol}, {"side", side}, {"qty", qty}, {"price", price},
                {"fee", fee}, {"trade_date", date}});
  }
  // For trades that must be accepted. Tests that expect a refusal call `add_tx` and look at its
  // answer.
  static std::int64_t tx_id(std::int64_t acct, const std::string& symbol, const std::string& side, double qty,
                            double price, const std::string& date, double fee = 0) {
    auto a = add_tx(acct, symbol, side, qty, price, date, fee);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body["data"]["id"].get<std::int64_t>();
  }
  // Compares the symbol as text, so callers pass the stored spelling, such as `SZ:000001`. Gives
  // JSON null when the account holds no position in it.
  static json position(std::int64_t acct, const std::string& symbol) {
    auto a = api("GET", "/portfolio/positions?account_id=" + std::to_string(acct));
    EXPECT_EQ(a.status, 200) << a.text;
    for (const auto& pos : a.body["data"])
      if (pos["symbol"] == symbol) return pos;
    return nullptr;
  }
  // Reads the database file itself and not the API, so it shows what was really committed and also
  // works while no backend runs.
  static std::int64_t stored_count(std::int64_t acct) {
    db::SQLite user(dir / "user.sqlite3");
    return user.scalar("SELECT COUNT(*) FROM transactions WHERE account_id = ?", {acct}).as_int();
  }
};

// A key is one security in one account. A write is accepted only if that key's rows, replayed by
// date, never sell more than is held at that point, and this goes for adding, changing and
// deleting a row alike.
TEST_F(PortfolioBackend, TransactionsKeepTheBookReplayable) {
  // Spaces are trimmed before the check, so a name made of spaces counts as empty.
  auto blank = api("POST", "/portfolio/accounts", {{"name", "   "}, {"currency", "CNY"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"]["message"], "账户名称不能为空");
  EXPECT_EQ(blank.body["error"]["detail"]["errors"][0]["path"], "name");
  auto made = api("POST", "/portfolio/accounts", {{"name", " 主账户 "}, {"broker", "某证券"}, {"currency", "CNY"}});
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.body["data"]["name"], "主账户");
  const std::int64_t acct = made.body["data"]["id"];
  const std::string a = std::to_string(acct);

  // Typed in lower case here and in upper case on the next line, yet both rows land on one key;
  // otherwise the sell would find nothing to sell.
  const auto buy = tx_id(acct, "sz:000001", "buy", 100, 10, "2026-10-01", 5);
  const auto sell = tx_id(acct, "SZ:000001", "sell", 40, 12, "2026-10-02", 3);
  json pos = position(acct, "SZ:000001");
  // The buy costs 100 × 10 + 5 = 1005, or 10.05 a share. The sell brings 40 × 12 − 3 = 477 against
  // a cost of 40 × 10.05 = 402, which realises 75 and leaves 60 shares at the same average.
  EXPECT_EQ(pos["qty"], 60);
  EXPECT_EQ(pos["avg_cost"], 10.05);
  EXPECT_EQ(pos["realized_pnl"], 75);
  EXPECT_EQ(pos["name"], "平安银行");
  EXPECT_EQ(pos["industry"], "银行");

  // A sell beyond the holding is refused whole; the book keeps two rows.
  auto over = add_tx(acct, "SZ:000001", "sell", 100.01, 12, "2026-10-03");
  // The message is a general sentence followed by the reason, and the reason is also given alone
  // in `detail`.
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["error"]["message"], "成交记录与持仓不一致：数量 100.01 超过当时持仓 60");
  EXPECT_EQ(over.body["error"]["detail"]["reason"], "数量 100.01 超过当时持仓 60");
  EXPECT_EQ(stored_count(acct), 2);

  // note null clears the note, price null keeps the price.
  ASSERT_EQ(api("PATCH", "/portfolio/transactions/" + std::to_string(sell), {{"note", "止盈"}}).status, 200);
  // The note was set just before, so this null has something to clear.
  auto patched = api("PATCH", "/portfolio/transactions/" + std::to_string(sell), {{"note", nullptr}, {"price", nullptr}});
  ASSERT_EQ(patched.status, 200) << patched.text;
  EXPECT_TRUE(patched.body["data"]["note"].is_null());
  EXPECT_EQ(patched.body["data"]["price"], 12);

  // The buy under the sell cannot go; moving the sell before it cannot either.
  auto del = api("DELETE", "/portfolio/transactions/" + std::to_string(buy));
  // Without the buy, the replay breaks at the sell of 40. The refusal therefore names the sell's
  // id and not the id of the row that was to be deleted.
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body["error"]["detail"]["tx_id"], sell);
  // Both rows are still listed, so the refused delete changed nothing.
  EXPECT_EQ(api("GET", "/portfolio/transactions?account_id=" + a).body["data"]["items"].size(), 2u);
  auto moved = api("PATCH", "/portfolio/transactions/" + std::to_string(sell), {{"trade_date", "2026-09-01"}});
  // On 2026-09-01 the sell would come before the buy of 2026-10-01, when the holding is still 0.
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body["error"]["message"], "成交记录与持仓不一致：数量 40 超过当时持仓 0");

  // Fractions stay exact: 0.1 + 0.2 at 100.1 is 0.3 held at a cost of 30.03.
  tx_id(acct, "SH:600519", "buy", 0.1, 100.1, "2026-10-05");
  tx_id(acct, "SH:600519", "buy", 0.2, 100.1, "2026-10-05");
  // In binary doubles 0.1 + 0.2 is 0.30000000000000004, so the numbers are compared as printed
  // text, where a stray last digit would show. The profit is 453 − 30.03 = 422.97.
  pos = position(acct, "SH:600519");
  EXPECT_EQ(pos["qty"].dump(), "0.3");
  EXPECT_EQ(pos["avg_cost"].dump(), "100.1");
  EXPECT_EQ(pos["pnl"].dump(), "422.97");
  EXPECT_EQ(pos["market_value"], 453);  // 0.3 × 1510, exactly

  // A body that must be refused, with the status and the exact message it gets.
  struct Bad {
    json body;
    int status;
    std::string message;
  };
  // A zero amount and a negative one are refused with different messages: the negative one as a
  // bad parameter, the zero one as a bad transaction. The last row sells 5e-07 of a security that
  // is not held and is refused for the missing holding, not for its size. An unknown account is a
  // 404 and not a 400.
  const std::vector<Bad> bad = {
      {{{"account_id", acct}, {"symbol", "SZ:000001"}, {"side", "buy"}, {"qty", 0}, {"price", 0}, {"trade_date", "2026-10-01"}},
       400, "成交记录不合法"},
      {{{"account_id", acct}, {"symbol", "SZ:000001"}, {"side", "buy"}, {"qty", -1}, {"price", 1}, {"trade_date", "2026-10-01"}},
       400, "参数校验失败"},
      {{{"account_id", acct}, {"symbol", "000001"}, {"side", "buy"}, {"qty", 1}, {"price", 1}, {"trade_date", "2026-10-01"}},
       400, data::bad_symbol_message("000001")},
      {{{"account_id", acct}, {"symbol", "CF:RB0"}, {"side", "buy"}, {"qty", 1}, {"price", 1}, {"trade_date", "2026-10-01"}},
       400, "暂不支持期货、期权持仓"},
      {{{"account_id", 999}, {"symbol", "SZ:000001"}, {"side", "buy"}, {"qty", 1}, {"price", 1}, {"trade_date", "2026-10-01"}},
       404, "资源不存在"},
      {{{"account_id", acct}, {"symbol", "SZ:000002"}, {"side", "sell"}, {"qty", 0.0000005}, {"price", 1},
        {"trade_date", "2026-10-01"}},
       400, "成交记录与持仓不一致：数量 5e-07 超过当时持仓 0"},
  };
  for (const auto& b : bad) {
    auto r = api("POST", "/portfolio/transactions", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body["error"]["message"], b.message) << b.body;
  }
  // A missing id is answered with the kind of thing that was not found, here the transaction; the
  // positions filter below names the account in the same way.
  EXPECT_EQ(api("PATCH", "/portfolio/transactions/99999", {{"qty", 1}}).body["error"]["detail"]["resource"], "成交记录");
  // An account that still has transactions is kept and the delete is answered with a conflict, so
  // its rows cannot lose their account. The reason is a fixed code that a client can test for.
  auto busy = api("DELETE", "/portfolio/accounts/" + a);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"]["detail"]["reason"], "HAS_TRANSACTIONS");
  EXPECT_EQ(api("GET", "/portfolio/positions?account_id=999").body["error"]["detail"]["resource"], "账户");

  // The account holds four rows by now, so a page of two leaves more to fetch. The cursor is the
  // id of the last row on the page, sent as text.
  auto page = api("GET", "/portfolio/transactions?account_id=" + a + "&limit=2");
  ASSERT_EQ(page.body["data"]["items"].size(), 2u);
  EXPECT_EQ(page.body["data"]["next_cursor"], std::to_string(page.body["data"]["items"][1]["id"].get<std::int64_t>()));
}

// A trade is dated at most today in its market's zone: at 11:00 in China on
// Friday the 16th it is still Thursday the 15th in New York.
TEST_F(PortfolioBackend, TradeDatesAfterTodayInTheMarketsZoneAreRefused) {
  const std::int64_t acct = account("日期");
  // One buy to try; `today` is the date the refusal must quote for that symbol's market.
  struct Case {
    const char* symbol;
    const char* date;
    const char* today;  // null: accepted
  };
  // Today itself is accepted, so the bound is inclusive: 2026-10-16 passes for Shenzhen and is one
  // day too late for New York. Two of the five cases are accepted, which is the count checked
  // after the loop.
  const Case cases[] = {
      {"SZ:000001", "2999-01-01", "2026-10-16"}, {"SZ:000001", "2026-10-17", "2026-10-16"},
      {"US:AAPL", "2026-10-16", "2026-10-15"},   {"SZ:000001", "2026-10-16", nullptr},
      {"US:AAPL", "2026-10-15", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.date);
    auto r = add_tx(acct, c.symbol, "buy", 1, 10, c.date);
    if (!c.today) {
      EXPECT_EQ(r.status, 200) << r.text;
      // An accepted trade has no error to look at.
      continue;
    }
    ASSERT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body["error"]["message"], "成交记录不合法");
    const json& errors = r.body["error"]["detail"]["errors"];
    // Exactly one error, so the late date is the only thing wrong with the row.
    ASSERT_EQ(errors.size(), 1u) << r.text;
    EXPECT_EQ(errors[0]["path"], "trade_date");
    EXPECT_EQ(errors[0]["message"], std::string("成交日期不能晚于今天（") + c.today + "）");
  }
  EXPECT_EQ(stored_count(acct), 2);
  // Moving a stored trade into the future is refused the same way.
  const auto items = api("GET", "/portfolio/transactions?account_id=" + std::to_string(acct)).body["data"]["items"];
  // Stops here on an empty list, because `items[0]` on a constant empty array is undefined.
  ASSERT_FALSE(items.empty());
  auto moved = api("PATCH", "/portfolio/transactions/" + std::to_string(items[0]["id"].get<std::int64_t>()),
                   {{"trade_date", "2999-01-01"}});
  EXPECT_EQ(moved.status, 400) << moved.text;
  EXPECT_EQ(moved.body["error"]["detail"]["errors"][0]["path"], "trade_date");

  // An import marks such a row in its preview and refuses it on commit.
  write_file(files / "future.csv", "成交日期,证券代码,买卖标志,成交数量,成交均价\n2026-10-16,600519,证券买入,1,1500\n"
             "2999-01-01,600519,证券买入,1,1500\n");
  // The first row is dated today and passes. The second goes into the errors and stays out of
  // `rows`, so a client that sends `rows` back does not send it.
  auto pv = api("POST", "/portfolio/import/preview", {{"path", (files / "future.csv").string()}, {"account_id", acct}});
  ASSERT_EQ(pv.status, 200) << pv.text;
  EXPECT_EQ(pv.body["data"]["rows"].size(), 1u) << pv.text;
  ASSERT_EQ(pv.body["data"]["errors"].size(), 1u) << pv.text;
  EXPECT_EQ(pv.body["data"]["errors"][0]["message"], "成交日期晚于今天：2999-01-01");
  json row = pv.body["data"]["rows"][0];
  // Puts the late date into a row that the preview had passed. The commit has to check dates
  // itself, because the client can change rows between the two calls.
  row["trade_date"] = "2999-01-01";
  auto commit = api("POST", "/portfolio/import/commit", {{"account_id", acct}, {"rows", json::array({row})}});
  EXPECT_EQ(commit.status, 400) << commit.text;
  // A commit names rows by their index in the posted array, counted from 0. A preview names them
  // by their line in the file.
  EXPECT_EQ(commit.body["error"]["detail"]["errors"][0]["path"], "rows.0.trade_date") << commit.text;
  // Still the two trades from the loop, so neither the refused change nor the refused commit left
  // a row.
  EXPECT_EQ(stored_count(acct), 2);
}

// With the quote sources down, prices come from the stored closes and only the exchange rates from
// the fake. The expected values are therefore products of a quantity and a seeded close.
TEST_F(PortfolioBackend, ValuationInYuanFromStoredCloses) {
  // The account is in dollars but also holds a Hong Kong stock. The checks below show that a
  // position's currency follows its security and not its account.
  const auto hk = account("港美账户", "USD");
  tx_id(hk, "US:AAPL", "buy", 10, 150, "2026-10-01");
  tx_id(hk, "HK:00700", "buy", 100, 300, "2026-10-01");
  const auto other = account("另一个账户");
  tx_id(other, "SH:600519", "buy", 1, 1400, "2026-10-01");
  tx_id(other, "SZ:000001", "buy", 100, 10, "2026-09-01");
  tx_id(other, "SZ:000001", "sell", 100, 12, "2026-09-02");  // closed: only its realised 200 counts

  auto s = api("GET", "/portfolio/summary");
  ASSERT_EQ(s.status, 200) << s.text;
  const json sum = s.body["data"];
  const double usd = sum["fx"]["USDCNY"], hkd = sum["fx"]["HKDCNY"];
  // Loose lower bounds, enough to show that real rates arrived; the exact dollar rate is checked
  // in `FiveCases`.
  EXPECT_GT(usd, 6);
  EXPECT_GT(hkd, 0.8);
  EXPECT_FALSE(s.body["meta"]["parts"]["fx"]["source"].is_null());
  // The list of codes priced from a close covers the whole book. Only its beginning is matched, so
  // codes held by earlier tests may follow.
  EXPECT_NE(s.body["meta"]["note"].get<std::string>().find("以下代码没有实时报价，用最近收盘价：HK:00700、SH:600519"),
            std::string::npos);

  auto ps = api("GET", "/portfolio/positions?account_id=" + std::to_string(hk));
  // Both positions must be there before they are taken by index in the next line.
  ASSERT_EQ(ps.body["data"].size(), 2u);
  const json hk_pos = ps.body["data"][0], us_pos = ps.body["data"][1];  // by symbol
  EXPECT_EQ(hk_pos["symbol"], "HK:00700");
  EXPECT_EQ(hk_pos["currency"], "HKD");
  // 100 shares at the stored close of 410, in Hong Kong dollars and not yet in yuan.
  EXPECT_EQ(hk_pos["market_value"], 41000);
  EXPECT_TRUE(hk_pos["day_pnl"].is_null());  // one stored close: no previous close
  EXPECT_EQ(hk_pos["industry"], "其他");
  // 10 shares at the latest stored close of 210. Against the price of 150 paid, that is 60 / 150 =
  // 40 percent.
  EXPECT_EQ(us_pos["market_value"], 2100);
  EXPECT_EQ(us_pos["day_pnl"], 100);  // 10 × (210 − 200)
  EXPECT_EQ(us_pos["pnl_pct"], 40);
  // Weights are shares of every account's total, so one account's sum stays below 100.
  const double total = sum["total_value_cny"];
  // The position is valued in dollars and the total in yuan, so the rate has to enter before the
  // division. For a rate of 7 the numerator would be 14700.
  EXPECT_NEAR(us_pos["weight_pct"].get<double>(), 2100 * usd / total * 100, 1e-9);
  EXPECT_LT(hk_pos["weight_pct"].get<double>() + us_pos["weight_pct"].get<double>(), 100);
  // Over all accounts the weights add up to the whole, apart from rounding in the doubles.
  double by_account = 0;
  for (const auto& al : sum["by_account"]) by_account += al["weight_pct"].get<double>();
  EXPECT_NEAR(by_account, 100, 1e-9);
  std::vector<std::string> markets;
  for (const auto& al : sum["by_market"]) markets.push_back(al["name"]);
  // Three names for Shanghai, Shenzhen, Hong Kong and US holdings: the two mainland exchanges
  // share one.
  EXPECT_EQ(markets.size(), 3u);
  EXPECT_NE(std::find(markets.begin(), markets.end(), "美股"), markets.end());

  // The backend keeps its replay of the book between reads; a commit by
  // another process (here this test, on the file itself) must still show.
  db::SQLite(dir / "user.sqlite3")
      .execute("UPDATE transactions SET qty = '30' WHERE account_id = ? AND symbol = 'US:AAPL'", {hk});
  // 30 × 210 = 6300. A value kept from the read above would still give 2100.
  EXPECT_EQ(position(hk, "US:AAPL")["market_value"], 6300);
  // The change adds 20 × 210 = 4200 dollars to the total. Asking for more than 4000 leaves room
  // for rounding and still fails on an old total.
  EXPECT_GT(api("GET", "/portfolio/summary").body["data"]["total_value_cny"].get<double>(), total + 4000 * usd);
}

// Amounts beyond what any trade carries are refused at every write, naming the
// field and its bound, while the bounds themselves are kept and counted. A row
// stored before the bounds leaves its key out of the positions and the totals,
// named in the notes, until it is deleted; every other key is read as usual.
TEST_F(PortfolioBackend, AmountsTheBookCannotCountAreRefusedOrNamed) {
  const std::int64_t acct = account("大数账户");
  // A body that is valid as it stands. The loops below change one field at a time, so a refusal
  // can only come from that field.
  const json buy{{"account_id", acct}, {"symbol", "SH:600519"}, {"side", "buy"}, {"qty", 1},
                 {"price", 1500},      {"trade_date", "2026-10-01"}};
  auto made = api("POST", "/portfolio/transactions", buy);
  ASSERT_EQ(made.status, 200) << made.text;
  // The one stored row. The PATCH half of each loop aims at it, so the same limits are tried on
  // adding and on changing.
  const std::string one = "/portfolio/transactions/" + std::to_string(made.body["data"]["id"].get<std::int64_t>());
  struct Bound {
    const char* field;
    const char* msg;
  };
  // The price is bounded at 1e9, the quantity, fee and tax at 1e12.
  const Bound bounds[] = {{"qty", "应小于或等于 1000000000000"},
                          {"price", "应小于或等于 1000000000"},
                          {"fee", "应小于或等于 1000000000000"},
                          {"tax", "应小于或等于 1000000000000"}};
  for (const auto& b : bounds) {
    for (const bool add : {true, false}) {
      SCOPED_TRACE(std::string(add ? "add " : "patch ") + b.field);
      // Adding needs the full row, while a change carries the tested field alone.
      json body = add ? buy : json::object();
      // An ordinary finite number for JSON and for a double, so what refuses it is the field's
      // bound and not the number reader, as happens with 1e309 below.
      body[b.field] = 9.2e18;
      auto r = add ? api("POST", "/portfolio/transactions", body) : api("PATCH", one, body);
      ASSERT_EQ(r.status, 400) << r.text;
      EXPECT_EQ(r.body["error"]["message"], "参数校验失败");
      const json& errors = r.body["error"]["detail"]["errors"];
      ASSERT_EQ(errors.size(), 1u) << r.text;
      // The same place in two forms: `loc` as a list that starts at the body, `path` as the bare
      // field name.
      EXPECT_EQ(errors[0]["loc"], json::array({"body", b.field}));
      EXPECT_EQ(errors[0]["path"], b.field);
      EXPECT_EQ(errors[0]["msg"], b.msg);
    }
  }
  // A number JSON carries but a decimal does not (1e-300), or a double does
  // not (1e309): refused naming its field.
  for (const char* field : {"qty", "price", "fee", "tax"}) {
    for (const bool add : {true, false}) {
      SCOPED_TRACE(std::string(add ? "add " : "patch ") + field);
      json body = add ? buy : json::object();
      body[field] = 1e-300;
      auto tiny = add ? api("POST", "/portfolio/transactions", body) : api("PATCH", one, body);
      ASSERT_EQ(tiny.status, 400) << tiny.text;
      // Too small is refused with another message than too large: the number is within the field's
      // bounds, but the book cannot count it.
      EXPECT_EQ(tiny.body["error"]["message"], "成交记录不合法");
      EXPECT_EQ(tiny.body["error"]["detail"]["errors"],
                json::array({{{"path", field}, {"message", "数值太小，超出可计算的范围"}}}));
      // 1e309 cannot go through the JSON library, since as a double it is infinite and would be
      // written as null. A marker number is written instead and replaced in the finished text; it
      // has to be a number found nowhere else in the body.
      body[field] = 424242;
      std::string text = body.dump();
      text.replace(text.find("424242"), 6, "1e309");
      // Uses `call`, because the edited text must go out as it is; `api` would take a JSON value
      // and write it anew.
      auto huge = call(*p, add ? "POST" : "PATCH", add ? "/portfolio/transactions" : one, text);
      ASSERT_EQ(huge.status, 400) << huge.text;
      EXPECT_EQ(huge.body["error"]["message"], "参数校验失败");
      const json& errors = huge.body["error"]["detail"]["errors"];
      ASSERT_EQ(errors.size(), 1u) << huge.text;
      EXPECT_EQ(errors[0]["loc"], json::array({"body", field}));
      EXPECT_EQ(errors[0]["path"], field);
      EXPECT_EQ(errors[0]["msg"], "数字超出范围");
    }
  }
  // Only the first buy. None of the refused adds left a row.
  EXPECT_EQ(stored_count(acct), 1);
  // The bounds are inclusive: each field at exactly its largest value is accepted in one change.
  auto largest = api("PATCH", one, {{"qty", 1e12}, {"price", 1e9}, {"fee", 1e12}, {"tax", 1e12}});
  ASSERT_EQ(largest.status, 200) << largest.text;
  EXPECT_EQ(largest.body["data"]["qty"], 1e12);
  // 1e12 shares at the stored close of 1510.
  EXPECT_EQ(position(acct, "SH:600519")["market_value"], 1510e12);
  ASSERT_EQ(api("GET", "/portfolio/summary").status, 200);

  // Statement rows out of bounds, beyond any count, or with a number in a
  // form not read: refused at their line, naming the field; a cell without
  // a digit is no number, and full-width digits are digits.
  write_file(files / "huge.csv",
             "成交日期,证券代码,买卖标志,成交数量,成交均价,成交金额,佣金,印花税\n"
             "2026-10-02,600519,证券买入,1,1500,1500,5,0\n"
             "2026-10-02,600519,证券买入,9200000000000000000,1500,,,\n"
             "2026-10-02,600519,证券买入,1e309,1500,,,\n"
             "2026-10-02,600519,证券买入,1,1e309,,,\n"
             "2026-10-02,600519,证券买入,1,1500,,1e309,\n"
             "2026-10-02,600519,证券买入,1,1500,,,1e309\n"
             "2026-10-02,600519,证券买入,1,1500,,5.10元,\n"
             "2026-10-02,600519,证券买入,1,1500,1e309,,\n"
             "2026-10-02,600519,证券买入,2,1500,3000,１０００,-\n"
             "2026-10-03,600519,红利入账,,,1e309,,\n"
             "2026-10-03,600519,手续费,,,1e309,,\n"
             "2026-10-03,600519,证券买入,1,1,1.0000000000000000000000000000000000001,,\n"
             "2026-10-03,600519,证券买入,1,1500,,inf,\n"
             "2026-10-03,600519,证券买入,1,1500,,,Infinity\n"
             "2026-10-03,600519,证券买入,-inf,1500,,,\n"
             "2026-10-03,600519,证券买入,1,NaN,,,\n"
             "2026-10-03,600519,证券买入,1,1500,,-NaN,\n"
             "2026-10-03,600519,证券买入,ｉｎｆ,1500,,,\n"
             "2026-10-03,600519,手续费,,,,,inf\n"
             "2026-10-03,６００５１９,证券买入,3,1500,4500,,\n");
  auto pv = api("POST", "/portfolio/import/preview", {{"path", (files / "huge.csv").string()}, {"account_id", acct}});
  ASSERT_EQ(pv.status, 200) << pv.text;
  ASSERT_EQ(pv.body["data"]["rows"].size(), 4u) << pv.text;
  EXPECT_EQ(pv.body["data"]["rows"][0]["fee"], 5);
  // The fee was written in full-width digits and is read as 1000. The lone dash in the tax column
  // counts as an empty cell, so the tax is 0.
  EXPECT_EQ(pv.body["data"]["rows"][1]["fee"], 1000);
  EXPECT_EQ(pv.body["data"]["rows"][1]["tax"], 0);
  // The code in this line was written in full-width digits too.
  EXPECT_EQ(pv.body["data"]["rows"][3]["symbol"], "SH:600519");
  EXPECT_EQ(pv.body["data"]["rows"][3]["qty"], 3);
  EXPECT_EQ(pv.body["data"]["errors"], json::parse(R"([
      {"row": 3, "message": "数量不能超过 1000000000000"}, {"row": 4, "message": "数量不能超过 1000000000000"},
      {"row": 5, "message": "价格不能超过 1000000000"}, {"row": 6, "message": "费用不能超过 1000000000000"},
      {"row": 7, "message": "税费不能超过 1000000000000"}, {"row": 8, "message": "无法识别的费用：5.10元"},
      {"row": 9, "message": "成交金额与数量×价格不一致"}, {"row": 11, "message": "价格不能超过 1000000000"},
      {"row": 12, "message": "费用不能超过 1000000000000"}, {"row": 14, "message": "费用不能超过 1000000000000"},
      {"row": 15, "message": "税费不能超过 1000000000000"}, {"row": 16, "message": "数量不能超过 1000000000000"},
      {"row": 17, "message": "价格不能超过 1000000000"}, {"row": 18, "message": "费用不能超过 1000000000000"},
      {"row": 19, "message": "数量不能超过 1000000000000"}, {"row": 20, "message": "税费不能超过 1000000000000"}])"))
      << pv.text;
  // The first row is good and the second bad, so the index in the reported path is tested, and so
  // is whether the good row stays out.
  json rows = json::array({buy, buy});
  rows[1]["price"] = 9.2e18;
  auto commit = api("POST", "/portfolio/import/commit", {{"account_id", acct}, {"rows", rows}});
  ASSERT_EQ(commit.status, 400) << commit.text;
  EXPECT_EQ(commit.body["error"]["message"], "参数校验失败");
  EXPECT_EQ(commit.body["error"]["detail"]["errors"][0]["path"], "rows.1.price") << commit.text;
  rows[1]["price"] = 1e-300;
  auto tiny = api("POST", "/portfolio/import/commit", {{"account_id", acct}, {"rows", rows}});
  ASSERT_EQ(tiny.status, 400) << tiny.text;
  EXPECT_EQ(tiny.body["error"]["message"], "成交记录不合法");
  EXPECT_EQ(tiny.body["error"]["detail"]["errors"],
            json::array({{{"path", "rows.1.price"}, {"message", "数值太小，超出可计算的范围"}}}));
  rows[1]["price"] = 424242;
  // The same marker trick as above, now with the number inside the second row.
  std::string text = json{{"account_id", acct}, {"rows", rows}}.dump();
  text.replace(text.find("424242"), 6, "1e309");
  auto huge = call(*p, "POST", "/portfolio/import/commit", text);
  ASSERT_EQ(huge.status, 400) << huge.text;
  // In `loc` the row index is a number; in `path` it is part of the dotted text.
  EXPECT_EQ(huge.body["error"]["detail"]["errors"][0]["loc"], json::array({"body", "rows", 1, "price"})) << huge.text;
  EXPECT_EQ(huge.body["error"]["detail"]["errors"][0]["path"], "rows.1.price");
  // The good first row was not stored in any of the three commits: one bad row refuses the batch.
  EXPECT_EQ(stored_count(acct), 1);

  // A row as a file from before the bounds may hold it.
  const std::int64_t stored = db::SQLite(dir / "user.sqlite3")
      .execute("INSERT INTO transactions (account_id, symbol, side, qty, price, fee, tax, trade_date, created_at) "
               "VALUES (?, 'SZ:000001', 'buy', '9200000000000000000', '9200000000000000000', '0', '0', '2026-10-03', "
               "'2026-10-03T00:00:00+00:00')",
               {acct});
  // How the backend must name the row: by id, date, symbol and the field at fault. The row was
  // written straight into the file, since the API refuses such amounts, and `execute` gave back
  // its id.
  const std::string named = "成交记录 #" + std::to_string(stored) + "（2026-10-03 SZ:000001）的「数量」超出可计算的范围";
  // The note must also appear when the positions are filtered, because the numbers shown there
  // lack the row as well.
  for (const std::string& path : std::vector<std::string>{"/portfolio/summary", "/portfolio/positions",
                                                          "/portfolio/positions?account_id=" + std::to_string(acct)}) {
    auto r = api("GET", path);
    ASSERT_EQ(r.status, 200) << path << " " << r.text;
    EXPECT_NE(r.body["meta"]["note"].get<std::string>().find(named + "，未计入持仓和合计"), std::string::npos)
        << path << " " << r.text;
  }
  auto held = api("GET", "/portfolio/positions?account_id=" + std::to_string(acct));
  // The key with the oversized row is missing and the account's other key is read as usual.
  ASSERT_EQ(held.body["data"].size(), 1u) << held.text;
  EXPECT_EQ(held.body["data"][0]["symbol"], "SH:600519");
  // A write to that key still names the row.
  auto more = add_tx(acct, "SZ:000001", "buy", 1, 10, "2026-10-05");
  // Reads can leave the key out, but a write has to replay it and meets the old row. So even a
  // harmless buy of one share is refused, with the old row's name and without the words about
  // being left out.
  EXPECT_EQ(more.status, 400) << more.text;
  EXPECT_EQ(more.body["error"]["message"], named);
  // Deleting such a row must work, as it is the way to get the key back. The two deletes also take
  // a holding of 1e12 shares out of the shared book, next to which the weights in later tests
  // would vanish.
  ASSERT_EQ(api("DELETE", "/portfolio/transactions/" + std::to_string(stored)).status, 200);
  ASSERT_EQ(api("DELETE", one).status, 200);
  auto cleared = api("GET", "/portfolio/summary");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.text.find("超出可计算的范围"), std::string::npos) << cleared.text;
}

// A bonus issue every year for forty years, in every market, and the buys
// with the most digits a transaction carries: each step keeps the holding to
// a millionth of a share and money to a hundred-millionth, so the summary
// and the positions count them, and so does a sell after them. A holding the
// valuation could not count is refused at the write that would make it,
// naming that transaction.
TEST_F(PortfolioBackend, BonusIssuesAndTheLargestBuysStayCountable) {
  // A security with its yearly ratio, and the quantity and average cost that must remain after
  // forty splits.
  struct Issues {
    const char* symbol;
    const char* currency;
    double ratio, held, avg_cost;
  };
  // In the first case 1000 × 1.25^40 is about 7523163.84 shares. The cost stays at 1000 × 1500 =
  // 1500000, which gives an average of about 0.19938.
  for (const auto& c : {Issues{"SH:600519", "CNY", 1.25, 7523163.843656, 0.19938419941},
                        Issues{"HK:00700", "HKD", 1.15, 267863.546238, 5.599866129851},
                        Issues{"US:AAPL", "USD", 1.3, 36118864.80809, 0.041529544408},
                        Issues{"SZ:000001", "CNY", 1.1, 45259.255576, 33.142392222541}}) {
    SCOPED_TRACE(c.symbol);
    const std::int64_t acct = account(std::string("送股 ") + c.symbol, c.currency);
    tx_id(acct, c.symbol, "buy", 1000, 1500, "1985-01-02");
    // Forty splits, from 1986 to 2025.
    for (int year = 1986; year < 2026; ++year) {
      auto split = add_tx(acct, c.symbol, "split", 0, c.ratio, std::to_string(year) + "-06-03");
      ASSERT_EQ(split.status, 200) << year << " " << split.text;
      // True ten times, the last in 2025, so the growing holding is valued on the way and once
      // more after the final split.
      if (year % 4 == 1) {
        ASSERT_EQ(api("GET", "/portfolio/summary").status, 200) << year;
      }
    }
    json pos = position(acct, c.symbol);
    EXPECT_EQ(pos["qty"], c.held);
    EXPECT_EQ(pos["avg_cost"], c.avg_cost);
    // The smallest of the four holdings is about 45259 shares, so a sell of 1000 fits each of
    // them. A sell leaves the average cost as it was, which is checked next.
    auto sell = add_tx(acct, c.symbol, "sell", 1000, 20, "2026-01-05");
    ASSERT_EQ(sell.status, 200) << sell.text;
    EXPECT_EQ(position(acct, c.symbol)["avg_cost"], c.avg_cost);
    EXPECT_EQ(api("GET", "/portfolio/summary").status, 200);
  }

  const std::int64_t widest = account("最多位数");
  // Sixteen digits in the quantity and sixteen in the price, so their exact product needs up to
  // 32. The average comes from that product divided by the quantity and has to return the price
  // unchanged.
  tx_id(widest, "SH:600519", "buy", 999999999999.9999, 999999999.9999999, "2026-10-01");
  json pos = position(widest, "SH:600519");
  EXPECT_EQ(pos["qty"], 999999999999.9999);
  EXPECT_EQ(pos["avg_cost"], 999999999.9999999);
  const std::int64_t largest = account("最大持仓");
  tx_id(largest, "SH:600519", "buy", 1e12, 1e9, "2026-10-01");
  // The smallest quantity the book keeps, on top of the largest trade. The holding passes 1e12,
  // which is allowed: that bound applies to one transaction and not to what is held.
  tx_id(largest, "SH:600519", "buy", 1e-6, 1e9, "2026-10-02");
  EXPECT_EQ(position(largest, "SH:600519")["avg_cost"], 1e9);
  EXPECT_EQ(api("GET", "/portfolio/summary").status, 200);

  auto split = add_tx(largest, "SH:600519", "split", 0, 1e9, "2026-10-03");
  // The ratio of 1e9 is within the bound for a price. What is refused is the holding of about 1e21
  // shares that it would make.
  ASSERT_EQ(split.status, 400) << split.text;
  const json& detail = split.body["error"]["detail"];
  // The refused row carries an id although it does not stay in the book: `stored_count` below
  // finds just the two buys.
  ASSERT_TRUE(detail["tx_id"].is_number()) << split.text;
  EXPECT_EQ(split.body["error"]["message"], "成交记录 #" + std::to_string(detail["tx_id"].get<std::int64_t>()) +
                                               "（2026-10-03 SH:600519）的数值超出可计算的范围");
  // No single field is to blame, since each is within its bounds, so `field` is null.
  EXPECT_EQ(detail["field"], nullptr);
  EXPECT_EQ(stored_count(largest), 2);
  EXPECT_EQ(api("GET", "/portfolio/summary").status, 200);
}

// Every figure the reads derive from a holding (its value, profit and the
// profit's percentage, its weight and its sums in yuan) is within reach for a
// book the writes accept: a write that would put one out of reach at any
// price a transaction carries is refused naming its row, and a stored book
// beyond reach leaves out its key alone, named, while every other key and
// account is read.
TEST_F(PortfolioBackend, FiguresOutOfReachAreRefusedAtTheirRowAndBlankNoOtherKey) {
  const std::int64_t us = account("极低成本", "USD");
  // One share at a cost of 0.00000007, small enough that dividing it further takes the profit
  // percentage out of reach.
  tx_id(us, "US:BRK.B", "buy", 1, 0.00000007, "2026-10-01");
  const std::int64_t hk = account("极低价格", "HKD");
  // A write that must be refused, and the date and symbol its message must name.
  struct Refused {
    std::int64_t acct;
    const char* symbol;
    const char* side;
    double qty, price;
    const char* date;
  };
  // A split by 1e9 would leave a cost of 7e-17 a share. At the highest price a transaction may
  // carry, 1e9, the profit would be about 1.4e27 percent. The split by 1e6 meets the same single
  // share, because the first one was refused.
  for (const Refused& c : {Refused{us, "US:BRK.B", "split", 0, 1e9, "2026-10-02"},
                           Refused{us, "US:BRK.B", "split", 0, 1e6, "2026-10-03"},
                           Refused{hk, "HK:00700", "buy", 1e12, 7e-20, "2026-10-01"}}) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.side + " " + std::to_string(c.price));
    auto r = add_tx(c.acct, c.symbol, c.side, c.qty, c.price, c.date);
    ASSERT_EQ(r.status, 400) << r.text;
    const json& detail = r.body["error"]["detail"];
    ASSERT_TRUE(detail["tx_id"].is_number()) << r.text;
    EXPECT_EQ(r.body["error"]["message"], "成交记录 #" + std::to_string(detail["tx_id"].get<std::int64_t>()) + "（" +
                                              c.date + " " + c.symbol + "）的数值超出可计算的范围");
    EXPECT_EQ(detail["field"], nullptr);
  }
  // The dollar account keeps its first buy and nothing else. The Hong Kong account is empty, since
  // its only row was refused.
  EXPECT_EQ(stored_count(us), 1);
  EXPECT_EQ(stored_count(hk), 0);
  // A split on a key that holds nothing is accepted: it multiplies zero shares, so there is no
  // figure to go out of reach.
  ASSERT_EQ(add_tx(hk, "HK:00700", "split", 0, 1000, "2026-10-02").status, 200);
  for (const char* path : {"/portfolio/summary", "/portfolio/positions"}) {
    auto r = api("GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.text;
  }
  EXPECT_EQ(position(us, "US:BRK.B")["qty"], 1);

  // The same book stored by an earlier version, beside an account that holds
  // only SZ:000001.
  const std::int64_t cn = account("只有平安银行");
  tx_id(cn, "SZ:000001", "buy", 100, 10, "2026-10-01");
  const std::int64_t old = account("旧账本", "USD");
  std::vector<std::int64_t> rows;
  {
    // The inner block closes this connection before the backend reads the file again.
    db::SQLite user(dir / "user.sqlite3");
    // Prices go in as decimal text, the form the table keeps them in. The ids are collected in
    // this order, so `rows[0]` is the buy and `rows[1]` the first split.
    for (const auto& [side, price, date] : {std::tuple{"buy", "0.00000007", "2026-10-01"},
                                            std::tuple{"split", "1000000000", "2026-10-02"},
                                            std::tuple{"split", "1000000", "2026-10-03"}}) {
      rows.push_back(user.execute(
          "INSERT INTO transactions (account_id, symbol, side, qty, price, fee, tax, trade_date, created_at) "
          "VALUES (?, 'US:BRK.B', ?, '1', ?, '0', '0', ?, '2026-10-03T00:00:00+00:00')",
          {old, side, price, date}));
    }
  }
  // The first split is the row where the replay goes out of reach, so it is the one named, and not
  // the buy before it or the split after it.
  const std::string named =
      "成交记录 #" + std::to_string(rows[1]) + "（2026-10-02 US:BRK.B）的数值超出可计算的范围，未计入持仓和合计";
  // The account `cn` does not hold the bad key, yet its filtered read carries the note too: its
  // weights are shares of a total that lacks that key.
  for (const std::string& path :
       {std::string("/portfolio/summary"), std::string("/portfolio/positions"),
        "/portfolio/positions?account_id=" + std::to_string(cn),
        "/portfolio/positions?account_id=" + std::to_string(old)}) {
    auto r = api("GET", path);
    ASSERT_EQ(r.status, 200) << path << " " << r.text;
    EXPECT_NE(r.body["meta"]["note"].get<std::string>().find(named), std::string::npos) << path << " " << r.text;
  }
  auto mine = api("GET", "/portfolio/positions?account_id=" + std::to_string(cn));
  ASSERT_EQ(mine.body["data"].size(), 1u) << mine.text;
  EXPECT_EQ(mine.body["data"][0]["symbol"], "SZ:000001");
  EXPECT_EQ(mine.body["data"][0]["qty"], 100);
  // A weight needs the total of the whole book, so a number here shows that the total could still
  // be formed.
  EXPECT_TRUE(mine.body["data"][0]["weight_pct"].is_number()) << mine.text;
  // The key left out was this account's only one, so the list is empty but the request still
  // succeeds.
  EXPECT_TRUE(api("GET", "/portfolio/positions?account_id=" + std::to_string(old)).body["data"].empty());
  // Without its buy the splits hold nothing, and the book is read whole again.
  ASSERT_EQ(api("DELETE", "/portfolio/transactions/" + std::to_string(rows[0])).status, 200);
  EXPECT_EQ(api("GET", "/portfolio/summary").text.find("超出可计算的范围"), std::string::npos);
}

// A buy, sell or split whose quantity, or the holding it leaves, rounds to
// nothing at the book's six decimals is refused naming its row and the
// smallest quantity, so that no cost is kept without shares; such a row
// stored by an earlier version closes its holding with the cost, as a sell
// that leaves nothing does, and the next buy's average is its own.
TEST_F(PortfolioBackend, QuantitiesThatRoundToNothingKeepNoCostOutOfSight) {
  // One account for all the refused writes, with a different security for each group of cases so
  // that they do not mix.
  const std::int64_t acct = account("零碎股");
  // Checks the full message and the bare reason of one refusal. `words` continues right after the
  // bracket with date and symbol. An ASSERT inside leaves only this lambda, so the test goes on
  // with its next case.
  auto refused = [&](const Answer& r, const std::string& date, const std::string& symbol, const std::string& words) {
    ASSERT_EQ(r.status, 400) << r.text;
    const json& detail = r.body["error"]["detail"];
    ASSERT_TRUE(detail["tx_id"].is_number()) << r.text;
    const std::string named =
        "成交记录 #" + std::to_string(detail["tx_id"].get<std::int64_t>()) + "（" + date + " " + symbol + "）" + words;
    EXPECT_EQ(r.body["error"]["message"], "成交记录与持仓不一致：" + named);
    EXPECT_EQ(detail["reason"], named);
  };
  // 0.0000001 shares at 1e9 cost 100 yuan but round to no shares, so those 100 would sit in the
  // book with nothing to show them on.
  refused(add_tx(acct, "SH:600519", "buy", 0.0000001, 1e9, "2026-10-01"), "2026-10-01", "SH:600519",
          "的数量 1e-07 不足最小单位 0.000001");
  tx_id(acct, "SH:600519", "buy", 100, 10, "2026-10-02");
  EXPECT_EQ(position(acct, "SH:600519")["avg_cost"], 10);
  // There are 100 shares to sell from, so the refusal is about the size of the sell and not about
  // the holding.
  refused(add_tx(acct, "SH:600519", "sell", 0.0000004, 10, "2026-10-05"), "2026-10-05", "SH:600519",
          "的数量 4e-07 不足最小单位 0.000001");

  // A buy followed by splits, the last of which must be refused; `left` is the holding that one
  // would leave, as the message prints it.
  struct Splits {
    const char* symbol;
    double qty, price;
    std::vector<double> ratios;
    double held;  // before the refused split
    const char* left;
  };
  // One share × 1e-7 and 100 shares × 1e-9 both leave 1e-07. In the third case the first split
  // leaves 100 × 1e-7 = 0.00001, which is ten units and accepted; the second would leave 1e-12.
  for (const Splits& c : {Splits{"SZ:000001", 1, 100, {1e-7}, 1, "1e-07"},
                          Splits{"SZ:000002", 100, 10, {1e-9}, 100, "1e-07"},
                          Splits{"SH:600000", 100, 10, {1e-7, 1e-7}, 0.00001, "1e-12"}}) {
    SCOPED_TRACE(c.symbol);
    tx_id(acct, c.symbol, "buy", c.qty, c.price, "2026-10-01");
    for (std::size_t i = 0; i < c.ratios.size(); ++i) {
      // One split a day from 2026-10-02. The day is built as a single digit, so a case may have at
      // most eight ratios.
      const std::string date = "2026-10-0" + std::to_string(i + 2);
      auto r = add_tx(acct, c.symbol, "split", 0, c.ratios[i], date);
      // Every ratio before the last must be accepted, as the last one needs the holding they
      // leave.
      if (i + 1 < c.ratios.size()) {
        ASSERT_EQ(r.status, 200) << r.text;
        continue;
      }
      refused(r, date, c.symbol, std::string("拆股后的持仓 ") + c.left + " 不足最小单位 0.000001");
    }
    // The holding and its cost stay in sight.
    const json pos = position(acct, c.symbol);
    EXPECT_EQ(pos["qty"], c.held);
    // A split changes the number of shares and not their total cost. In the third case that is 100
    // × 10 / 0.00001 = 1e8 a share. The expected value is worked out in doubles here, hence the
    // comparison with tolerance.
    EXPECT_DOUBLE_EQ(pos["avg_cost"].get<double>(), c.qty * c.price / c.held);
  }

  // Rows stored by an earlier version: a buy of 0.0000001 at 1e9 on an empty
  // key, and a split of 1e-7 on one share at 100.
  const std::int64_t old = account("旧零碎股");
  {
    // Written past the API, which refuses such rows, and closed again before the backend reads
    // them.
    db::SQLite user(dir / "user.sqlite3");
    for (const auto& [symbol, side, qty, price, date] :
         {std::tuple{"US:AAPL", "buy", "0.0000001", "1000000000", "2026-10-01"},
          std::tuple{"HK:00700", "buy", "1", "100", "2026-10-01"},
          std::tuple{"HK:00700", "split", "0", "0.0000001", "2026-10-02"}}) {
      user.execute(
          "INSERT INTO transactions (account_id, symbol, side, qty, price, fee, tax, trade_date, created_at) "
          "VALUES (?, ?, ?, ?, ?, '0', '0', ?, '2026-10-03T00:00:00+00:00')",
          {old, symbol, side, qty, price, date});
    }
  }
  // Neither key is shown as a position, although their rows are still in the table.
  EXPECT_TRUE(api("GET", "/portfolio/positions?account_id=" + std::to_string(old)).body["data"].empty());
  for (const char* symbol : {"US:AAPL", "HK:00700"}) {
    SCOPED_TRACE(symbol);
    // Each key had 100 of cost in its old rows: 0.0000001 × 1e9 and 1 × 100. If that were carried
    // along, the new average would be (100 + 1000) / 100 = 11 and not 10.
    tx_id(old, symbol, "buy", 100, 10, "2026-10-05");
    const json pos = position(old, symbol);
    EXPECT_EQ(pos["qty"], 100);
    EXPECT_EQ(pos["avg_cost"], 10);
  }
}

// A statement of the GBK kind brokers export: six title lines, tab columns,
// CRLF line ends, a totals line, and rows of every kind.
std::string statement() {
  // The header is the seventh line, and the numbers at the right are file lines, the ones the
  // preview cites in its errors. Reading ends at the totals line, so the trade below it turns up
  // neither in the rows nor in the errors.
  const std::vector<std::string> lines = {
      "某某证券 对账单", "客户姓名：张三", "资金账号：888888", "起始日期：20261001", "终止日期：20261031", "币种：人民币",
      "成交日期\t证券代码\t证券名称\t交易市场\t买卖标志\t成交数量\t成交均价\t成交金额\t佣金\t规费\t过户费\t印花税",
      "20261001\t000001\t平安银行\t深A\t证券买入\t1000\t10\t10000\t5\t0.5\t0.1\t0",          // 8
      "20261002\t000001\t上证指数\t上海\t证券买入\t10\t3000\t30000\t5\t0\t0\t0",           // 9
      "20261002\t600519\t贵州茅台\t\t证券买入\t400\t1500\t600000\t5\t0\t0\t0",              // 10
      "20261003\t700\t腾讯控股\t\t买入\t100\t300\t30000\t5\t0\t0\t0",                       // 11
      "20261003\tAAPL\t苹果\t\t买入\t10\t150\t1500\t1\t0\t0\t0",                           // 12
      "20261005\t=\"600519\"\t贵州茅台\t\t红利入账\t0\t0\t120\t0\t0\t0\t0",                  // 13
      "20261006\t600519\t贵州茅台\t\t股息红利税补缴\t0\t0\t-12\t0\t0\t0\t0",                 // 14
      "20261007\t000001\t平安银行\t深A\t证券卖出\t2000\t11\t22000\t5\t0\t0\t22",           // 15
      "2026-13-01\t000001\t平安银行\t深A\t证券卖出\t100\t11\t1100\t5\t0\t0\t1",            // 16
      "20261008\t000001\t平安银行\t深A\t证券卖出\t100\t11\t5000\t5\t0\t0\t1",              // 17
      "20261010\t300750\t宁德时代\t深A\t证券卖出\t50\t200\t10000\t5\t0\t0\t10",            // 18
      "20261011\t000001\t平安银行\t深A\t证券买入\t100\t10.5\t1050\t5\t0\t0\t0",            // 19
      "20261011\t000001\t平安银行\t深A\t证券买入\t100\t10.5\t1050\t5\t0\t0\t0",            // 20
      "合计\t\t\t\t\t\t\t\t\t\t\t",
      "20261012\t000001\t平安银行\t深A\t证券买入\t1\t1\t1\t0\t0\t0\t0",
  };
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  // Encoded only after the lines are joined with CRLF. The request names no encoding, so the
  // importer has to find it out itself.
  return data::encode_gbk(text);
}

TEST_F(PortfolioBackend, StatementImportAndImportAgain) {
  const auto acct = account("导入账户");
  // These two trades enclose the statement's sell of 50 on 2026-10-10. With it, the stored sell of
  // 100 on 2026-10-16 would find only 50 shares left.
  tx_id(acct, "SZ:300750", "buy", 100, 150, "2026-09-01");
  tx_id(acct, "SZ:300750", "sell", 100, 210, "2026-10-16");
  const fs::path file = files / "对账单.txt";
  write_file(file, statement());

  auto pv = api("POST", "/portfolio/import/preview", {{"path", file.string()}, {"account_id", acct}});
  ASSERT_EQ(pv.status, 200) << pv.text;
  const json prev = pv.body["data"];
  EXPECT_EQ(prev["columns"][0], "成交日期");
  EXPECT_EQ(prev["mapping"]["name"], "自动识别");
  // One field may be fed by several columns, whose amounts are added up. The order is that of the
  // statement's header.
  EXPECT_EQ(prev["mapping"]["mapping"]["fee"], json({"佣金", "规费", "过户费"}));
  ASSERT_EQ(prev["sample"].size(), 5u);
  EXPECT_EQ(prev["sample"][0]["交易市场"], "深A");
  std::vector<std::pair<std::int64_t, std::string>> errors;
  for (const auto& e : prev["errors"]) errors.emplace_back(e["row"], e["message"]);
  EXPECT_EQ(errors, (std::vector<std::pair<std::int64_t, std::string>>{
                        {15, "数量 2000 超过当时持仓 1000"},
                        {16, "无法识别的日期：2026-13-01"},
                        {17, "成交金额与数量×价格不一致"},
                        {18, "会导致已有成交记录出错：数量 100 超过当时持仓 50"}}));
  std::vector<std::string> symbols;
  for (const auto& r : prev["rows"]) symbols.push_back(r["symbol"].get<std::string>() + " " + r["side"].get<std::string>());
  // The code 000001 becomes a Shenzhen share or a Shanghai index by the market column. 700 is
  // filled up to five digits for Hong Kong, and the spreadsheet form `="600519"` is unwrapped. The
  // tax charged later on a dividend becomes a fee.
  EXPECT_EQ(symbols, (std::vector<std::string>{"SZ:000001 buy", "SH:000001 buy", "SH:600519 buy", "HK:00700 buy",
                                               "US:AAPL buy", "SH:600519 dividend", "SH:600519 fee", "SZ:000001 buy",
                                               "SZ:000001 buy"}));
  // The three fee columns together: 5 + 0.5 + 0.1.
  EXPECT_EQ(prev["rows"][0]["fee"], 5.6);
  EXPECT_EQ(prev["rows"][5]["price"], 0.3);  // 120 over 400 shares
  // A dividend leaves the number of shares alone. What it keeps is the amount per share, as its
  // `price`.
  EXPECT_EQ(prev["rows"][5]["qty"], 0);
  // The statement shows −12 as money going out; a fee is kept as a positive amount.
  EXPECT_EQ(prev["rows"][6]["fee"], 12);
  EXPECT_EQ(prev["duplicates"], 0);

  auto done = api("POST", "/portfolio/import/commit", {{"account_id", acct}, {"rows", prev["rows"]}, {"batch_label", " 十月 "}});
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body["data"], json({{"inserted", 9}, {"skipped", 0}}));  // both identical fills are kept
  auto listed = api("GET", "/portfolio/transactions?account_id=" + std::to_string(acct) + "&limit=1");
  // The label is trimmed and followed by more text beginning with the year. `rfind` from position
  // 0 tests only the start.
  EXPECT_EQ(listed.body["data"]["items"][0]["import_batch"].get<std::string>().rfind("十月 2026", 0), 0u);

  auto again = api("POST", "/portfolio/import/preview", {{"path", file.string()}, {"account_id", acct}});
  ASSERT_EQ(again.status, 200) << again.text;
  // Both equal fills are recognised this time, since the book now holds two such rows to match
  // them with.
  EXPECT_EQ(again.body["data"]["duplicates"], 9);
  EXPECT_TRUE(again.body["data"]["rows"].empty());
  // Posts the rows of the first preview again. The commit looks for duplicates itself, so
  // repeating it adds nothing.
  auto twice = api("POST", "/portfolio/import/commit", {{"account_id", acct}, {"rows", prev["rows"]}});
  EXPECT_EQ(twice.body["data"], json({{"inserted", 0}, {"skipped", 9}}));
  // The two trades made by hand and the nine imported ones.
  EXPECT_EQ(stored_count(acct), 11);

  // A commit holding bad rows lists every one and writes nothing.
  json rows = json::array({{{"account_id", acct}, {"symbol", "SZ:000001"}, {"side", "sell"}, {"qty", 5000}, {"price", 11},
                            {"trade_date", "2026-10-12"}},
                           {{"account_id", acct}, {"symbol", "SZ:000001"}, {"side", "buy"}, {"qty", 1}, {"price", 11},
                            {"trade_date", "2026-10-12"}},
                           {{"account_id", acct}, {"symbol", "SH:600519"}, {"side", "sell"}, {"qty", 9999}, {"price", 11},
                            {"trade_date", "2026-10-12"}}});
  // The first row sells 5000 of 1200 shares and the third 9999 of 400, while the buy between them
  // is fine. `row` gives the first bad index and `errors` both of them.
  auto refused = api("POST", "/portfolio/import/commit", {{"account_id", acct}, {"rows", rows}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"]["detail"]["row"], 0);
  ASSERT_EQ(refused.body["error"]["detail"]["errors"].size(), 2u);
  EXPECT_EQ(refused.body["error"]["detail"]["errors"][1]["path"], "rows.2");
  EXPECT_EQ(stored_count(acct), 11);
  // Each row names its own account, which has to be the one the commit is for.
  rows[1]["account_id"] = acct + 1000;
  auto mixed = api("POST", "/portfolio/import/commit", {{"account_id", acct}, {"rows", rows}});
  EXPECT_EQ(mixed.body["error"]["message"], "导入的行与账户不一致");
  EXPECT_EQ(mixed.body["error"]["detail"]["errors"][0]["path"], "rows.1.account_id");

  // A stored split that a trillion new shares would carry past what the book
  // counts: only that row is named; the hundred shares after it, which the
  // book takes beside the split, are previewed and committed.
  const auto split_acct = account("拆股前导入");
  // The 100 shares become 100000 at the split on 2026-10-09. Both statement rows are dated before
  // it, so the split would multiply them too.
  tx_id(split_acct, "SH:600519", "buy", 100, 10, "2026-09-01");
  tx_id(split_acct, "SH:600519", "split", 0, 1000, "2026-10-09");
  const fs::path before_split = files / "before_split.csv";
  write_file(before_split,
             "成交日期,证券代码,买卖标志,成交数量,成交均价\n"
             "2026-10-02,600519,证券买入,1000000000000,1\n"
             "2026-10-05,600519,证券买入,100,10\n");
  auto split_pv = api("POST", "/portfolio/import/preview", {{"path", before_split.string()}, {"account_id", split_acct}});
  ASSERT_EQ(split_pv.status, 200) << split_pv.text;
  const json& split_errors = split_pv.body["data"]["errors"];
  ASSERT_EQ(split_errors.size(), 1u) << split_pv.text;
  EXPECT_EQ(split_errors[0]["row"], 2);
  EXPECT_EQ(split_errors[0]["message"].get<std::string>().rfind("会导致已有成交记录出错：", 0), 0u) << split_pv.text;
  ASSERT_EQ(split_pv.body["data"]["rows"].size(), 1u) << split_pv.text;
  EXPECT_EQ(split_pv.body["data"]["rows"][0]["qty"], 100);
  // Builds the batch from the row that passed: a copy goes in front and is changed into the
  // oversized buy, so the bad row comes first and the good one has to be judged without it.
  json both = split_pv.body["data"]["rows"];
  both.insert(both.begin(), both[0]);
  both[0]["qty"] = 1e12;
  both[0]["price"] = 1;
  both[0]["trade_date"] = "2026-10-02";
  auto split_refused = api("POST", "/portfolio/import/commit", {{"account_id", split_acct}, {"rows", both}});
  ASSERT_EQ(split_refused.status, 400) << split_refused.text;
  EXPECT_EQ(split_refused.body["error"]["detail"]["row"], 0);
  // One error only: the good row is not blamed for the one before it.
  ASSERT_EQ(split_refused.body["error"]["detail"]["errors"].size(), 1u) << split_refused.text;
  EXPECT_EQ(split_refused.body["error"]["detail"]["errors"][0]["path"], "rows.0");
  auto split_done = api("POST", "/portfolio/import/commit", {{"account_id", split_acct}, {"rows", split_pv.body["data"]["rows"]}});
  ASSERT_EQ(split_done.status, 200) << split_done.text;
  EXPECT_EQ(split_done.body["data"], json({{"inserted", 1}, {"skipped", 0}}));
  // The 100 shares held and the 100 imported, times 1000.
  EXPECT_EQ(position(split_acct, "SH:600519")["qty"], 200000);
}

TEST_F(PortfolioBackend, ImportRefusalsAndSavedMappings) {
  const auto acct = account("映射账户");
  // A folder whose name ends in .csv, so that its extension cannot be what refuses it.
  fs::create_directories(files / "folder.csv");
  write_file(files / "book.xlsx", "PK");
  write_file(files / "notes.csv", "hello,world\n1,2\n");
  write_file(files / "odd.csv", "\xFF\xFE\x00\x81\x30" "abc\xFF");
  write_file(files / "ok.csv", "日期,代码,方向,数量,价格\n2026-10-01,600519,买入,1,1500\n");
  write_file(files / "noside.csv", "日期,代码,数量,价格\n2026-10-01,600519,1,1500\n");
  {
    // Creates the file empty and closes it before its size is set.
    std::ofstream big(files / "big.csv", std::ios::binary);
  }
  // Exactly 20 × 1024 × 1024 bytes, so a file of the limit's own size is already refused. The size
  // is set without writing the data.
  fs::resize_file(files / "big.csv", 20971520);
  // Opening a pipe for reading waits until someone writes to it. The importer has to look at the
  // kind of file first, or this request would hang.
  ASSERT_EQ(::mkfifo((files / "pipe.csv").c_str(), 0600), 0);

  // A preview request that must be refused, with its status and message.
  struct Case {
    json body;
    int status;
    std::string message;
  };
  // The request most cases use; those with an encoding, a mapping or another account are written
  // out in full.
  auto body = [&](const std::string& path) { return json{{"path", path}, {"account_id", acct}}; };
  // The paths `/dev/null` and the bare folder have no .csv ending and are still refused for what
  // they are, so the kind of file is checked before the extension. The saved mapping is looked up
  // as well: an unknown one is a 404 and does not fall back to automatic detection.
  std::vector<Case> cases = {
      {body("relative/x.csv"), 400, "文件路径必须是绝对路径"},
      {body((files / "none.csv").string()), 400, "文件不存在"},
      {body((files / "folder.csv").string()), 400, "所选路径是文件夹，不是文件"},
      {body(files.string()), 400, "所选路径是文件夹，不是文件"},
      {body((files / "pipe.csv").string()), 400, "所选路径不是普通文件（设备、管道或套接字），不能导入"},
      {body("/dev/null"), 400, "所选路径不是普通文件（设备、管道或套接字），不能导入"},
      {body((files / "book.xlsx").string()), 400, "只支持 .csv 或 .txt 文件"},
      {body((files / "big.csv").string()), 400, "文件超过 20 MB"},
      {body((files / "notes.csv").string()), 400, "没有找到表头：前 20 行里没有一行包含至少 3 个可识别的列名"},
      {body((files / "odd.csv").string()), 400, "无法识别文件编码"},
      {json{{"path", (files / "ok.csv").string()}, {"account_id", acct}, {"encoding", "klingon"}}, 400, "无法识别文件编码"},
      {json{{"path", (files / "ok.csv").string()}, {"account_id", 999}}, 404, "资源不存在"},
      {json{{"path", (files / "ok.csv").string()}, {"account_id", acct}, {"mapping_id", 999}}, 404, "资源不存在"},
  };
  for (const auto& c : cases) {
    auto r = api("POST", "/portfolio/import/preview", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
  }
  auto noside = api("POST", "/portfolio/import/preview", body((files / "noside.csv").string()));
  // A missing column is no failure of the request. The error has no row number because it concerns
  // the whole file, and the sample still comes back so that the user can assign the column by
  // hand.
  ASSERT_EQ(noside.status, 200) << noside.text;
  EXPECT_EQ(noside.body["data"]["errors"], json::array({{{"row", nullptr}, {"message", "未识别到方向列，请手动指定"}}}));
  EXPECT_EQ(noside.body["data"]["sample"].size(), 1u);

  // Saved mappings: refusals, then a mapping for columns no synonym knows.
  EXPECT_EQ(api("POST", "/portfolio/import/mappings", {{"name", " "}, {"mapping", json::object()}}).body["error"]["message"],
            "模板名称不能为空");
  auto unknown = api("POST", "/portfolio/import/mappings", {{"name", "x"}, {"mapping", {{"when", "A"}}}});
  EXPECT_EQ(unknown.body["error"]["message"], "映射里有不认识的字段");
  EXPECT_EQ(unknown.body["error"]["detail"]["errors"][0]["path"], "mapping.when");
  auto missing = api("POST", "/portfolio/import/mappings", {{"name", "x"}, {"mapping", {{"trade_date", "A"}}}});
  EXPECT_EQ(missing.body["error"]["message"], "映射缺少必需字段");
  // Besides the date, a mapping needs the code, the side, the quantity and the price. All four are
  // reported at once, the code first.
  EXPECT_EQ(missing.body["error"]["detail"]["errors"].size(), 4u);
  EXPECT_EQ(missing.body["error"]["detail"]["errors"][0]["message"], "缺少证券代码列");
  json mapping = {{"trade_date", "Tag"}, {"symbol_code", "Wert"}, {"side", "Art"}, {"qty", "Stück"}, {"price", "Kurs"},
                  {"fee", {"Gebühr", "Spesen"}}};
  auto saved = api("POST", "/portfolio/import/mappings", {{"name", " 德国券商 "}, {"mapping", mapping}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  // The name is trimmed, as account names are.
  EXPECT_EQ(saved.body["data"]["name"], "德国券商");
  const std::int64_t mid = saved.body["data"]["id"];
  write_file(files / "de.csv", "Tag,Wert,Art,Stück,Kurs,Gebühr,Spesen\n2026-10-01,AAPL,BUY,2,150,\"1,000.5\",-2\n");
  // The mapping is chosen by its id, since these column names are not ones that detection knows.
  auto de = api("POST", "/portfolio/import/preview",
                {{"path", (files / "de.csv").string()}, {"account_id", acct}, {"mapping_id", mid}});
  ASSERT_EQ(de.status, 200) << de.text;
  ASSERT_EQ(de.body["data"]["rows"].size(), 1u) << de.text;
  // 1,000.5 is read with its thousands comma dropped, and −2 counts by its size, so the two
  // columns give 1000.5 + 2.
  EXPECT_EQ(de.body["data"]["rows"][0]["fee"], 1002.5);
  EXPECT_EQ(de.body["data"]["mapping"]["id"], mid);
  // Only the German one, so the three refused mappings were not saved.
  EXPECT_EQ(api("GET", "/portfolio/import/mappings").body["data"].size(), 1u);
  EXPECT_EQ(api("DELETE", "/portfolio/import/mappings/" + std::to_string(mid)).status, 200);
  auto gone = api("DELETE", "/portfolio/import/mappings/" + std::to_string(mid));
  EXPECT_EQ(gone.body["error"]["detail"]["resource"], "列映射模板");
}

// A code is kept in its one spelling, so that a filter by another spelling of
// the same security finds it; a text that is no code, or a code its market
// cannot have, is refused in the same words by the journal, the ledger and
// their filters, naming it.
TEST_F(PortfolioBackend, CodesAreKeptInOneSpellingAndMalformedOnesAreNamed) {
  // The one account that both the refused and the accepted spellings below are tried on.
  const auto acct = account("写法账户", "USD");
  const std::string a = std::to_string(acct);
  // Missing digits are filled up for Hong Kong codes but not for mainland ones: `SZ:1` is refused
  // here and `hk:700` accepted below. `HK:7OO` has two letters O in place of zeros.
  for (const char* typed : {"SH600519", "600519", "SZ:1", "SZ:0000001", "US:.", "HK:7OO", "SH:600519.SH", "US:BRK..B",
                            "hk:1234567"}) {
    SCOPED_TRACE(typed);
    auto tx = add_tx(acct, typed, "buy", 1, 10, "2026-10-01");
    EXPECT_EQ(tx.status, 400) << tx.text;
    EXPECT_EQ(tx.body["error"]["message"], data::bad_symbol_message(typed));
    EXPECT_EQ(tx.body["error"]["detail"]["errors"][0]["path"], "symbol");
    auto note = api("POST", "/journal", {{"symbol", typed}, {"date", "2026-10-02"}});
    EXPECT_EQ(note.status, 400) << note.text;
    EXPECT_EQ(note.body["error"]["detail"]["errors"][0]["path"], "symbol");
    EXPECT_EQ(note.body["error"]["detail"]["errors"][0]["message"], data::bad_symbol_message(typed));
    // The same words must come back from both filters, so a mistyped filter is an error and not an
    // empty list.
    for (const std::string filter : {"/journal?symbol=", "/portfolio/transactions?symbol="}) {
      auto found = api("GET", filter + typed);
      EXPECT_EQ(found.status, 400) << filter << " " << found.text;
      EXPECT_EQ(found.body["error"]["message"], data::bad_symbol_message(typed)) << filter;
    }
  }
  // None of the refused trades was stored.
  EXPECT_EQ(stored_count(acct), 0);
  std::vector<std::int64_t> notes;
  // A code as typed, another spelling to filter by, and the one spelling that must be stored.
  struct Spelling {
    const char* typed;
    const char* other;
    const char* kept;
  };
  // The trailing space in the first case goes only into a JSON body. What is put into a URL is
  // `other`, which needs no escaping.
  for (const Spelling& s : {Spelling{"hk:700 ", "HK:00700", "HK:00700"}, Spelling{"US:BRK-B", "US:BRK.B", "US:BRK.B"},
                            Spelling{"HK:00700", "HK:700", "HK:00700"}, Spelling{"HK:000700", "HK:00700", "HK:00700"},
                            Spelling{"hk:0000700", "HK:000700", "HK:00700"}}) {
    SCOPED_TRACE(s.typed);
    const auto id = tx_id(acct, s.typed, "buy", 1, 10, "2026-10-01");
    auto note = api("POST", "/journal", {{"symbol", s.typed}, {"date", "2026-10-02"}});
    ASSERT_EQ(note.status, 200) << note.text;
    EXPECT_EQ(note.body["data"]["symbol"], s.kept);
    notes.push_back(note.body["data"]["id"].get<std::int64_t>());
    const auto txs = api("GET", "/portfolio/transactions?account_id=" + a + "&symbol=" + s.other);
    // Searches by id, because several rows of this account end up under the same Hong Kong code
    // and the list alone would not show that this one was found.
    bool tx_found = false;
    for (const auto& t : txs.body["data"]["items"]) tx_found = tx_found || t["id"] == id;
    EXPECT_TRUE(tx_found) << txs.text;
    const auto found = api("GET", std::string("/journal?symbol=") + s.other);
    bool note_found = false;
    for (const auto& e : found.body["data"]["items"]) note_found = note_found || e["id"] == note.body["data"]["id"];
    EXPECT_TRUE(note_found) << found.text;
  }
  // The SQL below has five placeholders and reads the ids by index.
  ASSERT_EQ(notes.size(), 5u);

  // A statement's Hong Kong code of six digits is the same security; one of seven is no code.
  write_file(files / "hk.csv", "日期,代码,市场,买卖方向,数量,价格\n2026-10-03,000700,港股,买入,2,12\n"
                               "2026-10-01,1234567,港股,买入,1,10\n2026-10-01,BRK..B,美股,买入,1,10\n");
  auto pv = api("POST", "/portfolio/import/preview", {{"path", (files / "hk.csv").string()}, {"account_id", acct}});
  ASSERT_EQ(pv.status, 200) << pv.text;
  ASSERT_EQ(pv.body["data"]["rows"].size(), 1u) << pv.text;
  EXPECT_EQ(pv.body["data"]["rows"][0]["symbol"], "HK:00700");
  std::vector<std::string> unread;
  for (const auto& e : pv.body["data"]["errors"]) unread.push_back(e["message"]);
  // The errors quote the codes as the file has them, without the market prefix.
  EXPECT_EQ(unread, (std::vector<std::string>{"无法识别证券代码：1234567", "无法识别证券代码：BRK..B"}));
  auto imported = api("POST", "/portfolio/import/commit", {{"account_id", acct}, {"rows", pv.body["data"]["rows"]}});
  ASSERT_EQ(imported.status, 200) << imported.text;
  EXPECT_EQ(imported.body["data"]["inserted"], 1);

  // Reads both tables directly, to see the stored spelling and not one that the API might put
  // right on the way out.
  db::SQLite user(dir / "user.sqlite3");
  std::vector<std::string> kept;
  for (const auto& row : user.query("SELECT symbol FROM transactions WHERE account_id = ? UNION "
                                    "SELECT symbol FROM journal_entries WHERE id IN (?, ?, ?, ?, ?) ORDER BY 1",
                                    {acct, notes[0], notes[1], notes[2], notes[3], notes[4]}))
    kept.push_back(row["symbol"].as_text());
  // UNION drops repeats, so one leftover variant in either table would make a third entry.
  EXPECT_EQ(kept, (std::vector<std::string>{"HK:00700", "US:BRK.B"}));
  // One position for the one security, however it was typed.
  auto positions = api("GET", "/portfolio/positions?account_id=" + a);
  ASSERT_EQ(positions.status, 200) << positions.text;
  std::vector<std::string> held;
  for (const auto& pos : positions.body["data"]) held.push_back(pos["symbol"]);
  EXPECT_EQ(held.size(), 2u) << positions.text;
  // Four buys of one share under four spellings, and the two shares from the statement.
  EXPECT_EQ(position(acct, "HK:00700")["qty"], 6) << positions.text;
}

TEST_F(PortfolioBackend, JournalEntriesTagsLinksAndImages) {
  const auto acct = account("日志账户");
  // A fee row has neither shares nor a price, only an amount. The journal entry can still link to
  // it.
  const auto fee_tx = tx_id(acct, "SH:600519", "fee", 0, 0, "2026-10-01", 1);
  auto made = api("POST", "/journal", {{"symbol", " sh:600519 "}, {"date", "2026-10-02"}, {"title", "加仓"},
                                      {"emotion", "calm"}, {"tags", {"a", " a", "", "b"}}, {"transaction_id", fee_tx}});
  ASSERT_EQ(made.status, 200) << made.text;
  const json e = made.body["data"];
  // Tags are trimmed, then empty ones and repeats are dropped: " a" becomes a second "a" and goes.
  EXPECT_EQ(e["tags"], json({"a", "b"}));
  EXPECT_EQ(e["symbol"], "SH:600519");
  EXPECT_EQ(e["name"], "贵州茅台");
  const std::string id = std::to_string(e["id"].get<std::int64_t>());
  // Stored for the tag filter below, which must not take "ab" for "a".
  ASSERT_EQ(api("POST", "/journal", {{"date", "2026-10-03"}, {"tags", {"ab"}}}).status, 200);

  auto bad = api("POST", "/journal", {{"symbol", "bad"}, {"date", "2026-10-02"}, {"emotion", "angry"},
                                     {"transaction_id", 99999},
                                     {"tags", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}}});
  EXPECT_EQ(bad.body["error"]["message"], "交易日志不合法");
  // The symbol, the emotion, the unknown transaction and the eleven tags are reported together, so
  // that the user can correct them in one go.
  EXPECT_EQ(bad.body["error"]["detail"]["errors"].size(), 4u);
  // A null clears what is optional, such as a note, but an entry cannot be without a date.
  auto no_date = api("PATCH", "/journal/" + id, {{"date", nullptr}});
  EXPECT_EQ(no_date.status, 400);
  EXPECT_EQ(no_date.body["error"]["detail"]["errors"][0]["path"], "date");

  auto by_tag = api("GET", "/journal?tag=a");
  ASSERT_EQ(by_tag.body["data"]["items"].size(), 1u);  // "ab" does not match "a"
  EXPECT_EQ(by_tag.body["data"]["items"][0]["id"].get<std::int64_t>(), std::stoll(id));

  // Deleting the transaction only unlinks the entry.
  ASSERT_EQ(api("DELETE", "/portfolio/transactions/" + std::to_string(fee_tx)).status, 200);
  auto kept = api("GET", "/journal?symbol=SH:600519").body["data"]["items"][0];
  EXPECT_TRUE(kept["transaction_id"].is_null());
  EXPECT_EQ(kept["title"], "加仓");

  // Images: a file by path, then uploaded data replacing (and deleting) it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');
  // The PNG signature with filler behind it. That is enough to be accepted, so an upload is judged
  // by its first bytes and not by decoding the picture.
  write_file(files / "chart.png", png);
  auto first = api("POST", "/journal/" + id + "/image", {{"path", (files / "chart.png").string()}});
  ASSERT_EQ(first.status, 200) << first.text;
  const std::string first_path = first.body["data"]["image_path"];
  EXPECT_EQ(first_path.rfind("journal/" + id + "-", 0), 0u);
  // After the entry's id come 32 characters and then the four of ".png".
  EXPECT_EQ(first_path.size(), std::string("journal/" + id + "-").size() + 32 + 4);
  // Not through `api`, because the answer is the image itself and no JSON.
  auto img = testing::api_request(*p, "GET", "/api/v1/journal/" + id + "/image");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, png);
  EXPECT_EQ(img.header("content-type"), "image/png");
  // Tells the browser to keep to the stated type and not to guess one from the bytes.
  EXPECT_EQ(img.header("x-content-type-options"), "nosniff");
  auto second = api("POST", "/journal/" + id + "/image", {{"png_base64", "iVBORw0KGgo="}});
  ASSERT_EQ(second.status, 200) << second.text;
  // A new image gets a new name, so the path changes. The old file has to go from the folder at
  // that moment, as no entry points to it any longer.
  EXPECT_NE(second.body["data"]["image_path"], first_path);
  EXPECT_FALSE(fs::exists(dir / first_path));
  EXPECT_TRUE(fs::exists(dir / second.body["data"]["image_path"].get<std::string>()));

  // PNG bytes under a .jpg name. The content has to match the extension, not just be some known
  // image.
  write_file(files / "chart.jpg", png);
  write_file(files / "chart.gif", "GIF89a");
  {
    std::ofstream big(files / "big.png", std::ios::binary);
    big << png;
  }
  // One byte over 10 × 1024 × 1024. The file starts with a good PNG signature, so only its size
  // can refuse it.
  fs::resize_file(files / "big.png", 10485761);
  struct Case {
    json body;
    const char* message;
  };
  // Giving both sources and giving neither get the same message, since exactly one is wanted. The
  // data for a JPEG is refused because that field takes PNG only.
  for (const auto& c : std::vector<Case>{
           {{{"path", (files / "chart.jpg").string()}}, "文件内容不是对应格式的图片"},
           {{{"png_base64", "/9j/4AAQ"}}, "文件内容不是对应格式的图片"},  // JPEG data
           {{{"png_base64", "not base64!"}}, "图片数据不是合法的 base64"},
           {{{"path", (files / "chart.png").string()}, {"png_base64", "iVBORw0KGgo="}}, "path 和 png_base64 只能给一个"},
           {json::object(), "path 和 png_base64 只能给一个"},
           {{{"path", (files / "chart.gif").string()}}, "只支持 png、jpg、jpeg、webp 图片"},
           {{{"path", (files / "gone.png").string()}}, "图片文件不存在"},
           {{{"path", (files / "big.png").string()}}, "图片超过 10 MB"},
       }) {
    auto r = api("POST", "/journal/" + id + "/image", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
  }

  // A stored path of any other form is never opened or deleted.
  {
    // Closed at the end of the block, before the backend reads the changed entry.
    db::SQLite user(dir / "user.sqlite3");
    user.execute("UPDATE journal_entries SET image_path = 'journal/../user.sqlite3' WHERE id = ?", {std::stoll(id)});
  }
  auto escaped = api("GET", "/journal/" + id + "/image");
  // The path is not of the form the backend makes itself, so the entry counts as having no image.
  EXPECT_EQ(escaped.status, 404);
  EXPECT_EQ(escaped.body["error"]["detail"]["resource"], "附图");
  // Deleting an entry also deletes its image. With this path that would be the database, so the
  // next line checks that the file is still there.
  EXPECT_EQ(api("DELETE", "/journal/" + id).status, 200);
  EXPECT_TRUE(fs::exists(dir / "user.sqlite3"));
  EXPECT_EQ(api("DELETE", "/journal/" + id).body["error"]["detail"]["resource"], "交易日志");
}

// Runs last in the suite: it kills the backend and starts a new one.
TEST_F(PortfolioBackend, ZKilledDuringALargeCommitLeavesNoneOrAll) {
  const auto acct = account("大批量账户");
  json rows = json::array();
  // Ten thousand rows, with quantities from 1 to 7, prices from 1500 to 1512 and days from 01 to
  // 28. The days below 10 need the added zero to form a valid date.
  for (int i = 0; i < 10000; ++i) {
    rows.push_back({{"account_id", acct}, {"symbol", "SH:600519"}, {"side", "buy"}, {"qty", 1 + i % 7},
                    {"price", 1500 + i % 13}, {"trade_date", "2026-09-" + std::string(i % 28 < 9 ? "0" : "") +
                                                                std::to_string(i % 28 + 1)}});
  }
  // Written out before the thread starts, so that the wait below is not used up by building the
  // text.
  const std::string body = json{{"account_id", acct}, {"rows", rows}}.dump();
  // Runs in a thread of its own, since the call blocks until the backend answers or goes away. Its
  // result is not looked at, because the kill may cut it off.
  std::thread sender([&] { testing::api_request(*p, "POST", "/api/v1/portfolio/import/commit", body, 60s); });
  // The kill may land before, during or after the commit, depending on the machine. The check
  // below holds in each case, so the test does not depend on the timing.
  std::this_thread::sleep_for(150ms);
  p->signal(SIGKILL);
  // The process must be gone before the file is opened here and before another backend starts on
  // it.
  p->wait_exit(testing::kHangGuard);
  // The thread uses `*p`, so it has to end before `p` is reset.
  sender.join();
  // Reads the file as the killed process left it. SQLite rolls back an unfinished transaction when
  // the file is next used.
  const auto n = stored_count(acct);
  EXPECT_TRUE(n == 0 || n == 10000) << n;
  // Lets go of the dead process before starting another on the same folder. The suite's teardown
  // then finds a running backend to shut down.
  p.reset();
  start();
}

// ---- exchange rates ---------------------------------------------------------------------

class FxFallback : public ::testing::Test {
 protected:
  // What remains of a run once its backend has stopped. `cache` points into the run's folder,
  // which `run` leaves in place for later checks and the caller removes.
  struct Run {
    json summary, fx_part;
    fs::path cache;
  };
  // A fresh backend over an empty folder (optionally with a cache file),
  // the fake failing the given paths.
  static Run run(const std::vector<std::string>& failing, const std::optional<std::string>& cache_text,
                 const std::function<void(testing::BackendProcess&, const fs::path&)>& more = {}) {
    auto fake = rates_upstream();
    for (const auto& path : failing) {
      // Laid over the recorded answers for both methods, so the path fails whichever one the
      // backend uses.
      for (const char* method : {"GET", "POST"}) fake->on(method, path, fake::Reply::text("down", 500));
    }
    fs::path d = testing::make_temp_dir("qx-fx");
    fs::create_directories(d / "cache");
    // Has to be in place before the backend starts in the next line.
    if (cache_text) write_file(d / "cache" / "fx.json", *cache_text);
    testing::BackendProcess p(testing::suite_options(fake->url(), d, kNow));
    // Runs before the summary that is returned, so that result also shows what `more` added to the
    // book.
    if (more) more(p, d);
    auto s = call(p, "GET", "/portfolio/summary");
    EXPECT_EQ(s.status, 200) << s.text;
    Run r{s.body["data"], s.body["meta"]["parts"]["fx"], d / "cache" / "fx.json"};
    // Waits for an orderly end, so that the backend is gone before the fake it talks to is
    // destroyed on return.
    p.write_stdin("shutdown\n");
    p.wait_exit(30s);
    return r;
  }
  // The first list fails both pairs; the second fails only the Hong Kong rate and leaves the
  // dollar rate available.
  static inline const std::vector<std::string> kAllDown = {"/cfets/*", "/yahoo.query1/*"};
  static inline const std::vector<std::string> kHkdDown = {"/yahoo.query1/v8/finance/chart/HKDCNY*"};
};

// The cases run in the order 1, 4, 2, 3, 5, since case 4 gives the name of the dollar source that
// case 2 compares with. Each has its own backend, folder and fake, so no cache reaches from one
// into another.
TEST_F(FxFallback, FiveCases) {
  // 1. No network, no cache: only yuan; an empty book, then positions without rates.
  Run none = run(kAllDown, std::nullopt, [](testing::BackendProcess& p, const fs::path&) {
    // An empty book has a known total of 0, while the day's profit is null because there is
    // nothing to work it out from.
    auto empty = call(p, "GET", "/portfolio/summary").body["data"];
    EXPECT_EQ(empty["total_value_cny"], 0);
    EXPECT_TRUE(empty["day_pnl_cny"].is_null());
    EXPECT_TRUE(empty["by_market"].empty());
    auto acct = call(p, "POST", "/portfolio/accounts", json{{"name", "x"}, {"currency", "HKD"}}.dump()).body["data"]["id"];
    // The folder has no stored closes, so neither security has a price, and the Hong Kong one
    // lacks its rate as well. The note has to state both.
    for (const char* s : {"HK:00700", "SH:600000"})
      call(p, "POST", "/portfolio/transactions",
           json{{"account_id", acct}, {"symbol", s}, {"side", "buy"}, {"qty", 1}, {"price", 1}, {"trade_date", "2026-10-01"}}
               .dump());
    auto s = call(p, "GET", "/portfolio/summary");
    EXPECT_EQ(s.body["meta"]["note"].get<std::string>().rfind("缺少 HKDCNY 汇率，港股持仓未计入合计；以下代码取不到价格：HK:00700、SH:600000", 0), 0u)
        << s.body["meta"]["note"];
    auto pos = call(p, "GET", "/portfolio/positions").body["data"];
    // Nothing could be counted, so the total gives no base for a weight, and no account gets a
    // share.
    EXPECT_TRUE(pos[0]["weight_pct"].is_null());
    EXPECT_TRUE(s.body["data"]["by_account"].empty());
  });
  EXPECT_TRUE(none.summary["fx"].empty());
  EXPECT_TRUE(none.fx_part["source"].is_null());
  EXPECT_TRUE(none.fx_part["as_of"].is_null());
  // With no rate at all there is nothing outdated, so the flag stays false. It turns true in the
  // cases below that use a cached rate.
  EXPECT_FALSE(none.fx_part["stale"].get<bool>());
  // Nothing was fetched, so no cache file is written, not even an empty one.
  EXPECT_FALSE(fs::exists(none.cache));

  // 4. Both fetched, then the same answer again: the file is written once.
  struct stat first {}, later {};
  // Two summaries in one run: this one fetches and writes the file, and the one in `run` gets the
  // same rates again. The file's state is noted between them.
  Run fresh = run({}, std::nullopt, [&](testing::BackendProcess& p, const fs::path& d) {
    call(p, "GET", "/portfolio/summary");
    ASSERT_EQ(::stat((d / "cache" / "fx.json").c_str(), &first), 0);
  });
  ASSERT_EQ(::stat(fresh.cache.c_str(), &later), 0);
  // Putting a new file in the place of the old one would change the inode number.
  EXPECT_EQ(first.st_ino, later.st_ino);
  // Several sources are joined with "、" and the dollar's comes first. Without a separator `find`
  // gives `npos`, and `substr` then keeps the whole name.
  const std::string usd_source = fresh.fx_part["source"].get<std::string>().substr(0, fresh.fx_part["source"].get<std::string>().find("、"));
  EXPECT_EQ(fresh.summary["fx"]["USDCNY"], 7.1205);
  EXPECT_FALSE(fresh.fx_part["stale"].get<bool>());
  std::ifstream in(fresh.cache);
  const json cached = parse_json_unordered(std::string(std::istreambuf_iterator<char>(in), {}));
  // Each pair is kept with its rate and the time it dates from, the same shape the next cases
  // write by hand.
  EXPECT_EQ(cached["USDCNY"]["rate"], 7.1205);
  EXPECT_TRUE(cached["HKDCNY"]["as_of"].is_string());

  // 2. USD fetched, HKD failing with a cached entry.
  const std::string old_hkd = R"({"HKDCNY": {"rate": 0.9, "as_of": "2026-01-02T00:00:00+00:00"}})";
  Run part = run(kHkdDown, old_hkd);
  EXPECT_EQ(part.summary["fx"]["HKDCNY"], 0.9);
  EXPECT_EQ(part.summary["fx"]["USDCNY"], 7.1205);
  // Only the source that answered is named; the cached rate shows in the stale flag.
  EXPECT_EQ(part.fx_part["source"], usd_source);
  EXPECT_TRUE(part.fx_part["stale"].get<bool>());
  // Of the two rates the older one sets the date, so the summary does not look newer than its
  // oldest part.
  EXPECT_EQ(part.fx_part["as_of"], "2026-01-02T00:00:00+00:00");

  // 3. Both failing, both cached.
  Run cache_only = run(kAllDown, R"({"HKDCNY": {"rate": 0.9, "as_of": "2026-01-02T00:00:00+00:00"},
                                     "USDCNY": {"rate": 7.0, "as_of": "2026-01-03T00:00:00+08:00"}})");
  EXPECT_EQ(cache_only.fx_part["source"], "cache");
  EXPECT_TRUE(cache_only.fx_part["stale"].get<bool>());
  // 7.0 and not the 7.1205 of the recorded answers, so it can only come from the file.
  EXPECT_EQ(cache_only.summary["fx"]["USDCNY"], 7.0);

  // 5. An unreadable cache is taken as empty and replaced at the next success.
  Run mended = run({}, std::string("{not json"));
  EXPECT_EQ(mended.summary["fx"]["USDCNY"], 7.1205);
  std::ifstream again(mended.cache);
  EXPECT_TRUE(parse_json_unordered(std::string(std::istreambuf_iterator<char>(again), {})).contains("USDCNY"));
  // Two steps up from `cache/fx.json` is the run's own folder. This works for `none` too, where
  // the file was not created, because only the path is used.
  for (const Run* r : {&none, &fresh, &part, &cache_only, &mended}) fs::remove_all(r->cache.parent_path().parent_path());
}

}  // namespace
}  // namespace qx
