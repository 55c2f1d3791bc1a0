// The option routes in the real backend over a seeded data folder and the
// fake upstream's option answers, at a fixed time (Monday 2026-10-19, 10:00
// in New York): a snapshot refresh that stores only contracts that parse and
// expire within 120 days and replaces that session date's rows, the stored
// snapshot answered stale while the live source fails, a Shanghai expiry
// moved past a stored holiday, the stock views filled from the snapshot, the
// wheel ledger's worked example, and the routes' refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "data/symbols.h"
#include "fake_upstream.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string and no error, so a wrong fixture path shows
// up later as an odd answer.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One backend process, one fake upstream and one data folder serve every test in the suite.
// Whatever a test stores stays for the next, which is why the wheel and pool tests delete what
// they create.
class OptionsBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  // The fake has to run before the backend starts, because its address is part of the backend's
  // options.
  static void SetUpTestSuite() {
    dir = testing::seeded_data_dir("options", QX_DEV_SEED, fs::path(QX_OPTIONS_TEST_DIR) / "fixtures/options_seed.json");
    fake = std::make_unique<fake::FakeUpstream>();
    const fs::path fx = fs::path(QX_PROVIDER_FIXTURES) / "options";
    fake->load_fixtures(fx);
    fake->on("GET", "/cboe/api/global/delayed_quotes/options/AAPL.json",
             fake::Reply::json(read_text(fx / "cboe_aapl_window.json")));
    // Both the Cboe and the Yahoo routes answer 500 for these two symbols, so neither source can
    // stand in for the other and only stored data is left.
    for (const char* t : {"MSFT", "NVDA"}) {
      fake->on("GET", std::string("/cboe/api/global/delayed_quotes/options/") + t + ".json",
               fake::Reply::text("down", 500));
      fake->on("GET", std::string("/yahoo.query2/v7/finance/options/") + t, fake::Reply::text("down", 500));
    }
    // The clock is given in UTC: 14:00 is 10:00 in New York during daylight saving time. The
    // expected dte values and the closing date further down depend on it.
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, "2026-10-19T14:00:00Z"));
  }
  static void TearDownTestSuite() {
    // The backend stops first, because it uses both the fake and the folder that are removed after
    // it.
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
  }

  using Answer = testing::ApiAnswer;
  static Answer call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return testing::api_call(*p, method, path, body);
  }
  // A null job means that waiting ended without a result. The check only records the failure, so
  // callers still receive the null value.
  static json wait_job(const std::string& id) {
    json job = testing::wait_job(*p, id);
    EXPECT_FALSE(job.is_null()) << "job " << id << " did not finish";
    return job;
  }
  // The route answers at once with a job id and the work goes on in the background. Waiting here
  // lets a test read the stored rows straight after the call.
  static json refresh(const json& underlyings) {
    auto a = call("POST", "/options/snapshots/refresh", json{{"underlyings", underlyings}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return wait_job(a.body["data"]["job_id"].get<std::string>());
  }
};

TEST_F(OptionsBackend, RefreshStoresTheWindowAndReplacesTheSessionDate) {
  // The braces build a JSON array with one string, which is the list form the route expects.
  json job = refresh({"US:AAPL"});
  EXPECT_EQ(job["status"], "succeeded") << job;
  // The job's own status is not enough, because symbols are also reported one by one: one done and
  // none failed.
  EXPECT_EQ(job["result"]["done"], 1) << job;
  EXPECT_TRUE(job["result"]["failed"].empty()) << job;
  // The second run covers the same session date. If it added rows instead of replacing them, the
  // counts of one date, three contracts and one IV row below would not hold.
  job = refresh({"US:AAPL"});
  EXPECT_EQ(job["status"], "succeeded") << job;

  auto iv = call("GET", "/options/iv/US:AAPL?days=30");
  ASSERT_EQ(iv.status, 200) << iv.body;
  ASSERT_EQ(iv.body["data"]["dates"].size(), 1u) << iv.body;
  // The clock stands on Monday the 19th, but the data belongs to the session of Friday the 16th
  // and is stored under that date.
  EXPECT_EQ(iv.body["data"]["dates"][0], "2026-10-16");
  EXPECT_DOUBLE_EQ(iv.body["data"]["iv30"][0].get<double>(), 0.235);  // the source's, not the old 0.99
  EXPECT_TRUE(iv.body["data"]["hv20"][0].is_number()) << iv.body;
  EXPECT_TRUE(iv.body["data"]["hv60"][0].is_number()) << iv.body;

  // The stock views read the stored snapshot.
  auto summary = call("GET", "/stock/US:AAPL/summary");
  ASSERT_EQ(summary.status, 200) << summary.body;
  // Without this flag, a summary lacking the options block would skip every check in the loop and
  // pass.
  bool seen = false;
  for (const auto& b : summary.body["data"]["blocks"]) {
    if (b["key"] != "options") continue;
    seen = true;
    EXPECT_TRUE(b["note"].is_null()) << b;
    // Stored as the fraction 0.235 and shown here multiplied by 100.
    EXPECT_DOUBLE_EQ(b["items"][0]["value"].get<double>(), 23.5) << b;  // IV30 in percent
  }
  EXPECT_TRUE(seen) << summary.body;
  auto own = call("GET", "/stock/US:AAPL/us-ownership");
  ASSERT_EQ(own.status, 200) << own.body;
  const json& part = own.body["meta"]["parts"]["options"];
  EXPECT_EQ(part["source"], "db") << part;
  // The note must keep its warning that high volume does not show direction.
  EXPECT_NE(part["note"].get<std::string>().find("成交量大不代表方向"), std::string::npos) << part;

  // DuckDB does not let a second process open a file that another holds for writing, so the
  // backend must stop before the test reads the tables itself.
  testing::shut_down(p);
  {
    db::DuckDB duck(dir / "market.duckdb");
    auto contracts = duck.df("SELECT contract, source FROM options_chain_snap WHERE underlying = 'US:AAPL' "
                             "AND snap_date = DATE '2026-10-16' ORDER BY contract");
    // Reading the table directly shows what was stored, without any filtering a route might add.
    // The ordering by contract makes positions 0 and 2 predictable.
    ASSERT_EQ(contracts.rows(), 3u);  // AAPL1 does not parse, the March contract lies beyond 120 days
    EXPECT_EQ(*contracts.col("contract").text(0), "AAPL261120C00230000");
    EXPECT_EQ(*contracts.col("contract").text(2), "AAPL261218P00210000");
    EXPECT_EQ(*contracts.col("source").text(0), "cboe.delayed_quotes");
    // This contract shows the computed path from the source's answer to the stored row. Only the
    // sign of delta is checked, since a put's delta is negative.
    auto computed = duck.df("SELECT greeks_source, delta FROM options_chain_snap WHERE contract = 'AAPL261218P00210000'");
    EXPECT_EQ(*computed.col("greeks_source").text(0), "computed");
    EXPECT_LT(computed.col("delta").number(0), 0);
    auto ivrows = duck.df("SELECT iv30, source FROM iv_daily WHERE underlying = 'US:AAPL'");
    // There is no date filter in the query, so one row means that neither the second refresh nor
    // an older value left another behind.
    ASSERT_EQ(ivrows.rows(), 1u);
    EXPECT_EQ(*ivrows.col("source").text(0), "cboe.delayed_quotes");
    duck.close();
  }
  // The remaining tests call through the same pointer, so a new backend with the same folder and
  // clock must take the old one's place. The DuckDB handle is closed by then.
  p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, "2026-10-19T14:00:00Z"));
}

// A live failure is not an error for the caller as long as a snapshot exists: the status stays
// 200, and the stale flag, the source and the note tell the difference.
TEST_F(OptionsBackend, FailingSourceAnswersTheStoredSnapshotStale) {
  auto chain = call("GET", "/options/chain?underlying=US:MSFT");
  ASSERT_EQ(chain.status, 200) << chain.body;
  const json& meta = chain.body["meta"];
  EXPECT_TRUE(meta["stale"].get<bool>());
  EXPECT_EQ(meta["source"], "db");
  // A result of 0 from rfind with position 0 means the note starts with this text. The snapshot
  // date is fixed, while the reason after the colon may vary.
  EXPECT_EQ(meta["note"].get<std::string>().rfind("期权链快照（2026-10-15）；实时期权链不可用：", 0), 0u) << meta;
  const json& rows = chain.body["data"]["rows"];
  ASSERT_EQ(rows.size(), 2u) << chain.body;  // the contract that expired on the 16th is gone
  // November 20th is 32 days after the 19th of October. Counting from the snapshot's own date, the
  // 15th, would give 36.
  EXPECT_EQ(rows[0]["dte"], 32);             // counted from today, not from the snapshot date
  EXPECT_EQ(rows[0]["greeks_source"], "computed");
  // Both kinds of greeks appear in one answer, so the label has to be kept for each row and not
  // for the whole chain.
  EXPECT_EQ(rows[1]["greeks_source"], "source");
  EXPECT_DOUBLE_EQ(chain.body["data"]["underlying_price"].get<double>(), 420);

  auto term = call("GET", "/options/term?underlying=US:MSFT");
  EXPECT_TRUE(term.body["meta"]["stale"].get<bool>()) << term.body;
  // The upstream fails for this symbol just as for MSFT, but here the result is a 503 instead of
  // an old chain.
  auto gone = call("GET", "/options/chain?underlying=US:NVDA");
  EXPECT_EQ(gone.status, 503) << gone.body;
  EXPECT_EQ(gone.body["error"]["code"], "SOURCE_UNAVAILABLE");
  // An expiry with no contracts is refused with its date in the detail, not answered with an empty
  // list.
  auto missing = call("GET", "/options/chain?underlying=US:MSFT&expiry=2026-11-21");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"]["message"], "该到期日没有期权");
  EXPECT_EQ(missing.body["error"]["detail"]["expiry"], "2026-11-21");
}

TEST_F(OptionsBackend, ShanghaiExpiryMovesPastAStoredHoliday) {
  // The fourth Wednesday of October 2026 is the 28th. The put is found under the 29th because its
  // expiry is worked out from the code and then moved past the closed day.
  auto chain = call("GET", "/options/chain?underlying=SH:510050&cp=put&expiry=2026-10-29");
  ASSERT_EQ(chain.status, 200) << chain.body;
  ASSERT_EQ(chain.body["data"]["rows"].size(), 1u) << chain.body;
  const json& put = chain.body["data"]["rows"][0];
  EXPECT_EQ(put["contract"], "510050P2610M02850");
  EXPECT_EQ(put["multiplier"], 10000.0);
  // The note names the risk figures' own trade date.
  EXPECT_EQ(chain.body["meta"]["note"], "希腊值与 IV 为上交所 2026-10-16 日终数据");
  // The call's quote carries its expiry as a date, which wins over the code's.
  auto calls = call("GET", "/options/chain?underlying=SH:510050&cp=call&expiry=2026-10-28");
  ASSERT_EQ(calls.status, 200) << calls.body;
  EXPECT_EQ(calls.body["data"]["rows"][0]["contract"], "510050C2610M02850");
}

// The same cycle of two premiums and two assignments as in the arithmetic tests, now through the
// routes. Refused requests are mixed in to show that they leave the ledger as it was.
TEST_F(OptionsBackend, WheelExampleThroughTheRoutes) {
  auto c = call("POST", "/options/wheel", json{{"symbol", "US:AAPL"}, {"note", "wheel"}}.dump());
  ASSERT_EQ(c.status, 200) << c.body;
  const std::string base = "/options/wheel/" + std::to_string(c.body["data"]["id"].get<int>());
  // Posts one leg to this cycle. The answer carries the whole cycle, so legs and summary can be
  // read from the same body.
  auto leg = [&](const json& body) { return call("POST", base + "/legs", body.dump()); };
  ASSERT_EQ(leg({{"type", "sell_put"}, {"date", "2026-09-19"}, {"strike", 100}, {"qty", 1}, {"price", 2.0}}).status, 200);
  auto assigned = leg({{"type", "put_assigned"}, {"date", "2026-10-02"}, {"strike", 100}, {"qty", 1}});
  ASSERT_EQ(assigned.status, 200);
  // The start is the date of the first leg, not the day the cycle was created, which is the 19th
  // of October on this clock.
  EXPECT_EQ(assigned.body["data"]["started_at"], "2026-09-19");
  // Kept for the deletion below. Position 1 is the assignment, because the sold put comes first.
  const int assigned_id = assigned.body["data"]["legs"][1]["id"].get<int>();
  // The assignment brought 100 shares, so selling 101 is one too many. The limit is the holding at
  // that point of the ledger.
  auto refused = leg({{"type", "sell_stock"}, {"date", "2026-10-03"}, {"qty", 101}, {"price", 99}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"]["message"], "减少的股数超过当前持股");
  // An assignment moves shares at the strike, so it cannot be recorded without one.
  EXPECT_EQ(leg({{"type", "call_assigned"}, {"date", "2026-10-04"}, {"qty", 1}}).body["error"]["message"],
            "被行权的记录必须填写行权价");
  EXPECT_EQ(leg({{"type", "sell_call"}, {"date", "2026-10-04"}, {"qty", 0}}).body["error"]["message"], "张数必须大于 0");
  auto before = leg({{"type", "sell_call"}, {"date", "2026-10-05"}, {"strike", 105}, {"qty", 1}, {"price", 1.5}});
  // The strike of 100 less the premiums of 2.0 and 1.5 a share.
  EXPECT_DOUBLE_EQ(before.body["data"]["summary"]["stock_cost_basis"].get<double>(), 96.5);
  ASSERT_EQ(leg({{"type", "call_assigned"}, {"date", "2026-10-16"}, {"strike", 105}, {"qty", 1}}).status, 200);
  // Removing the assignment would leave the later call with no shares to deliver. A deletion is
  // therefore checked against the legs that would remain, and refused if they no longer add up.
  auto del = call("DELETE", base + "/legs/" + std::to_string(assigned_id));
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body["error"]["message"], "减少的股数超过当前持股");
  EXPECT_EQ(call("DELETE", base + "/legs/999999").body["error"]["detail"]["resource"], "wheel_leg");

  auto closed = call("PATCH", base, json{{"status", "closed"}}.dump());
  ASSERT_EQ(closed.status, 200) << closed.body;
  const json& s = closed.body["data"]["summary"];
  // The four are the sold put, its assignment, the sold call and its assignment.
  EXPECT_EQ(closed.body["data"]["legs"].size(), 4u);  // nothing refused was stored
  EXPECT_EQ(closed.body["data"]["closed_at"], "2026-10-19");
  EXPECT_EQ(closed.body["data"]["note"], "wheel");  // a body without note keeps it
  EXPECT_DOUBLE_EQ(s["premium_collected"].get<double>(), 350);
  EXPECT_DOUBLE_EQ(s["realized_pnl"].get<double>(), 850);
  EXPECT_DOUBLE_EQ(s["capital_peak"].get<double>(), 10000);
  // From September 19th to the closing day, October 19th. Stopping at the last leg on the 16th
  // would give 27.
  EXPECT_EQ(s["days"], 30);
  EXPECT_NEAR(s["annualized_pct"].get<double>(), 103.42, 0.005);
  // An explicit null clears the note, unlike a missing key, and reopening the cycle also clears
  // its closing date.
  auto cleared = call("PATCH", base, R"({"note": null, "status": "open"})");
  EXPECT_TRUE(cleared.body["data"]["note"].is_null());
  EXPECT_TRUE(cleared.body["data"]["closed_at"].is_null());
  // Counts every open cycle in the shared backend, so a cycle left open by another test would
  // break it.
  EXPECT_EQ(call("GET", "/options/wheel?status=open").body["data"].size(), 1u);
  EXPECT_EQ(call("DELETE", base).status, 200);
  // The path exists for PATCH and DELETE, so the answer is 405 for the method and not 404, even
  // though the cycle has just been deleted.
  EXPECT_EQ(call("GET", base.substr(0, base.size())).status, 405);  // no GET of one cycle
}

// Numbers beyond what a market holds are refused naming the field, so that a
// cycle's premium, profit and capital stay numbers; the bounds themselves pass.
TEST_F(OptionsBackend, WheelLegsBeyondWhatAMarketHoldsAreRefused) {
  auto c = call("POST", "/options/wheel", json{{"symbol", "US:MSFT"}}.dump());
  ASSERT_EQ(c.status, 200) << c.body;
  const std::string legs = "/options/wheel/" + std::to_string(c.body["data"]["id"].get<int>()) + "/legs";
  // A valid leg that every case copies. Changing one field at a time means that exactly one error
  // can be expected.
  const json put{{"type", "sell_put"}, {"date", "2026-09-19"}, {"strike", 100}, {"qty", 1}, {"price", 2.0}};
  struct Case {
    const char* field;
    double value;
  };
  // Each field is tried far outside its range and closer to its limit. The limits are 1e6 for
  // strike and price, 1e7 for qty and 1e8 for fees.
  const Case refused[] = {{"strike", 1e308}, {"strike", 1000000.5}, {"qty", 1e308},  {"qty", 1e7 + 1},
                          {"price", 1e308},  {"price", 2e6},        {"fees", 1e308}, {"fees", 1e8 + 1}};
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.field) + "=" + std::to_string(r.value));
    json body = put;
    body[r.field] = r.value;
    auto a = call("POST", legs, body.dump());
    ASSERT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body["error"]["message"], "参数校验失败");
    ASSERT_EQ(a.body["error"]["detail"]["errors"].size(), 1u) << a.body;
    // The location names the field, so a caller can tell which input to correct.
    EXPECT_EQ(a.body["error"]["detail"]["errors"][0]["loc"], json::array({"body", r.field})) << a.body;
  }
  json largest = put;
  // All four limits at once give 1e6 * 1e7 * 100 = 1e15 for the premium, far inside the range of a
  // double. Values such as 1e308 could overflow to infinity, which JSON cannot hold and which
  // would come out as null.
  largest.update({{"strike", 1e6}, {"qty", 1e7}, {"price", 1e6}, {"fees", 1e8}});
  auto kept = call("POST", legs, largest.dump());
  ASSERT_EQ(kept.status, 200) << kept.body;
  // One leg means that none of the refused posts was stored.
  EXPECT_EQ(kept.body["data"]["legs"].size(), 1u);
  const json& s = kept.body["data"]["summary"];
  for (const char* k : {"premium_collected", "realized_pnl", "capital_peak"})
    EXPECT_TRUE(s[k].is_number()) << k << " " << s;
  EXPECT_EQ(call("DELETE", "/options/wheel/" + std::to_string(c.body["data"]["id"].get<int>())).status, 200);
}

TEST_F(OptionsBackend, RefusalsBeforeAnyWork) {
  // Taken before the refused request, so that the comparison below shows no job was added.
  auto jobs_before = call("GET", "/jobs").body["data"];
  // One unsupported symbol refuses the whole list. The valid AAPL beside it is not refreshed on
  // its own.
  auto bad = call("POST", "/options/snapshots/refresh", json{{"underlyings", {"US:AAPL", "SH:600519"}}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"]["code"], "UNSUPPORTED_MARKET");
  EXPECT_EQ(bad.body["error"]["detail"]["underlying"], "SH:600519");
  EXPECT_EQ(bad.body["error"]["detail"]["feature"], "options");
  EXPECT_EQ(call("GET", "/jobs").body["data"], jobs_before);  // no job was started

  // Each bound is acceptable alone and only the pair is wrong, so the answer has its own message
  // and returns the values given.
  auto range = call("GET", "/options/sellput?dte_min=50&dte_max=30");
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(range.body["error"]["message"], "区间下限不能大于上限");
  EXPECT_EQ(range.body["error"]["detail"]["dte_min"], 50);
  // Each path breaks one rule for a single parameter: zero days, a delta above 1, a limit over
  // 1000, a zero spread, and puts instead of put.
  for (const char* path : {"/options/iv/US:AAPL?days=0", "/options/sellput?delta_max=1.5", "/options/sellput?limit=1001",
                           "/options/sellput?max_spread_pct=0", "/options/chain?underlying=US:AAPL&cp=puts"}) {
    auto a = call("GET", path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body["error"]["message"], "参数校验失败") << path;
  }
  auto iv = call("GET", "/options/iv/SH:600519");
  EXPECT_EQ(iv.body["error"]["code"], "UNSUPPORTED_MARKET");
  auto pool = call("POST", "/options/pool", json{{"symbol", "HK:00700"}}.dump());
  EXPECT_EQ(pool.body["error"]["message"], "只支持美股和上交所 ETF 期权标的");
  // A code without its market is named as malformed, not as of an unsupported kind.
  auto malformed_pool = call("POST", "/options/pool", json{{"symbol", "510050"}}.dump());
  EXPECT_EQ(malformed_pool.status, 400);
  // The expected text comes from the same function as in the symbol code, so the wording can
  // change without breaking this test.
  EXPECT_EQ(malformed_pool.body["error"]["message"], data::bad_symbol_message("510050"));
  auto malformed_iv = call("GET", "/options/iv/510050");
  EXPECT_EQ(malformed_iv.status, 400);
  EXPECT_EQ(malformed_iv.body["error"]["message"], data::bad_symbol_message("510050"));
  // AAPL was not put in the pool here, and deleting a missing entry names the resource in the
  // error detail.
  EXPECT_EQ(call("DELETE", "/options/pool/US:AAPL").body["error"]["detail"]["resource"], "sellput_pool");
  auto first = call("POST", "/options/pool", json{{"symbol", "SH:510050"}, {"note", "a"}}.dump());
  // Posting a symbol again updates its entry: the time it was added stays, but the missing note
  // becomes null. This differs from the wheel's PATCH, where a missing note is kept.
  auto second = call("POST", "/options/pool", json{{"symbol", "SH:510050"}, {"max_contracts", 2}}.dump());
  EXPECT_EQ(first.body["data"]["added_at"], second.body["data"]["added_at"]);
  EXPECT_TRUE(second.body["data"]["note"].is_null());
  // The request did not send a name, so the backend fills it in itself.
  EXPECT_EQ(second.body["data"]["name"], "上证50ETF");
  EXPECT_EQ(call("DELETE", "/options/pool/SH:510050").status, 200);
}

}  // namespace
}  // namespace qx
