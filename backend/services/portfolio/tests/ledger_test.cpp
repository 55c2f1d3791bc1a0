// The ledger's arithmetic and order, over values: exact decimals, the
// moving-average replay with its same-day order, today's P&L, the field
// checks, and the import's row checks (duplicates matched one to one,
// rows that would break the book, the holding on a dividend date).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "data/symbols.h"
#include "services/portfolio/decimal.h"
#include "services/portfolio/importer.h"
#include "services/portfolio/ledger.h"

namespace qx::portfolio {
namespace {

// A decimal the test means to hold: text a decimal does not read fails the
// test here, never reads an empty result.
Decimal d(const char* text) {
  auto v = Decimal::parse(text);
  if (!v) throw std::invalid_argument(std::string("not a decimal: ") + text);
  return *v;
}

Tx tx(std::int64_t id, const char* date, Side side, const char* qty, const char* price, const char* fee = "0",
      const char* tax = "0", const char* symbol = "SH:600000") {
  Tx t;
  t.id = id;
  t.account_id = 1;
  t.symbol = symbol;
  t.side = side;
  t.qty = d(qty);
  t.price = d(price);
  t.fee = d(fee);
  t.tax = d(tax);
  t.trade_date = *parse_iso_date(date);
  return t;
}

// The rows as read from the book, but for the one a write adds or changes.
std::vector<Tx> as_stored(std::vector<Tx> txs, std::optional<std::int64_t> written = std::nullopt) {
  for (Tx& t : txs) t.stored = t.id != written;
  return txs;
}

TEST(Decimal, ExactSumsProductsAndHalfEvenDivision) {
  struct Case {
    Decimal got;
    const char* want;
  };
  const std::vector<Case> cases = {
      {*Decimal::from_double(0.1) + *Decimal::from_double(0.2), "0.3"},
      {d("0.3") * d("100.1"), "30.03"},
      {d("603").div(d("60")), "10.05"},
      {d("1").div(d("3")), "0.333333333333"},
      {d("2").div(d("3")), "0.666666666667"},
      {d("0.0000000000005").div(d("1")), "0"},   // half to even: down to 0
      {d("0.0000000000015").div(d("1")), "0.000000000002"},  // half to even: up to 2
      {d("-7").div(d("2"), 0), "-4"},
      {*Decimal::from_double(100.0000005), "100.0000005"},
      {*Decimal::from_double(1e-7), "0.0000001"},
      {*Decimal::from_double(1234567.0), "1234567"},
      {d("1.50") - d("1.5"), "0"},
      {d("1e3"), "1000"},
      // Rounded steps hold their exact product or scaled numerator at twice
      // the width, and round once.
      {d("1.25").mul(d("3051.7578125"), 6), "3814.697266"},
      {d("1234567890123456789012345678.9012345678").mul(d("0.999999999999999999"), 2),
       "1234567890123456787777777788.78"},
      {d("1.2345678901234567e-20").mul(d("1e-10"), 8), "0"},
      {d("1500000").mul_div(d("1000"), d("7523163.843656"), 8), "199.38419941"},
      {d("123456789012345678901234567890.12345678").div(d("98765432109876543210.987654")), "1249999988.609375000142"},
      {d("2.5").round(0), "2"},
      {d("-3.5").round(0), "-4"},
      {d("-0.0000005").round(6), "0"},
      // A quotient too large for all its places keeps those that fit.
      {d("1e30").div(d("0.000001")), "1000000000000000000000000000000000000"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got.str(), cases[i].want) << "case " << i;
  EXPECT_EQ((*Decimal::from_double(0.1) + *Decimal::from_double(0.2)).to_double(), 0.3);
  EXPECT_FALSE(Decimal::parse("1.2.3"));
  // More places than a decimal holds: refused, not read short.
  EXPECT_FALSE(Decimal::parse("1.2345678901234567e-30"));
  EXPECT_THROW(d("1.2345678901234567e-30"), std::invalid_argument);
  EXPECT_FALSE(Decimal::parse(""));
  EXPECT_FALSE(Decimal::from_double(std::nan("")));
  EXPECT_TRUE(d("0.1") < d("0.10001"));
  EXPECT_TRUE(d("0.00000000000000000000000000000000000001") < d("10000000000000000000000000000000000000"));
  EXPECT_TRUE(d("-10000000000000000000000000000000000000") < d("-0.00000000000000000000000000000000000001"));
  // Far beyond any amount of money: refused, never rounded silently.
  Decimal big = d("99999999999999999999");
  EXPECT_THROW(big * big, QxError);
  EXPECT_THROW(big.mul(big, 0), QxError);
  EXPECT_THROW(big.mul_div(big, d("0.1"), 0), QxError);
}

// A buy of 1000 at 1500, then a bonus issue of `ratio` every year for forty
// years, then a sell of 1000 at 20.
std::vector<Tx> yearly_bonus_issues(const char* ratio) {
  std::vector<Tx> txs = {tx(1, "1985-01-02", Side::buy, "1000", "1500")};
  for (int year = 1986; year < 2026; ++year) {
    txs.push_back(tx(year, (std::to_string(year) + "-06-03").c_str(), Side::split, "0", ratio));
  }
  txs.push_back(tx(3000, "2026-01-05", Side::sell, "1000", "20"));
  return txs;
}

TEST(Ledger, ReplayCasesInLedgerOrder) {
  struct Case {
    const char* name;
    std::vector<Tx> txs;
    const char* qty;
    const char* cost;
    const char* realized;
    const char* avg;  // average cost as the positions show it; "" when nothing is held
  };
  const std::vector<Case> cases = {
      {"moving average",
       {tx(1, "2024-01-02", Side::buy, "100", "10", "5"), tx(2, "2024-01-03", Side::sell, "40", "12", "3")},
       "60", "603", "75", "10.05"},
      {"a sell within EPS of the holding closes it",
       {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-03", Side::sell, "100.0000005", "11")},
       "0", "0", "100.0000005", ""},
      {"a split sorts before a sell of the same day",
       {tx(2, "2024-01-05", Side::sell, "150", "6"), tx(1, "2024-01-02", Side::buy, "100", "10"),
        tx(3, "2024-01-05", Side::split, "0", "2")},
       "50", "250", "150", "5"},
      {"a dividend uses the quantity held before that day's buys",
       {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-09", Side::buy, "100", "10"),
        tx(3, "2024-01-09", Side::dividend, "0", "0.5", "1")},
       "200", "2000", "49", "10"},
      {"fees and taxes are realised costs", {tx(1, "2024-01-02", Side::fee, "0", "0", "3", "2")}, "0", "0", "-5", ""},
      {"fractions stay exact",
       {tx(1, "2024-01-02", Side::buy, "0.1", "100.1"), tx(2, "2024-01-02", Side::buy, "0.2", "100.1")},
       "0.3", "30.03", "0", "100.1"},
      {"buys, sells and fees of one day keep their order of entry",
       {tx(2, "2024-01-02", Side::sell, "50", "11"), tx(1, "2024-01-02", Side::buy, "100", "10")},
       "50", "500", "50", "10"},
      // Each bonus issue rounds the holding to a millionth of a share, so
      // that its digits do not grow year by year beyond what is counted.
      {"forty yearly bonus issues of 10送2.5", yearly_bonus_issues("1.25"), "7522163.843656", "1499800.61580059",
       "19800.61580059", "0.19938419941"},
      {"forty yearly bonus issues of 10送1.5", yearly_bonus_issues("1.15"), "266863.546238", "1494400.13387015",
       "14400.13387015", "5.599866129851"},
      {"forty yearly bonus issues of 10送3", yearly_bonus_issues("1.3"), "36117864.80809", "1499958.47045559",
       "19958.47045559", "0.041529544408"},
      {"forty yearly bonus issues of 10送1", yearly_bonus_issues("1.1"), "44259.255576", "1466857.60777746",
       "-13142.39222254", "33.142392222541"},
      // Money is kept to a hundred-millionth: a cost of 1e21 less 2e5 plus 1e-11.
      {"the largest buy with the most digits",
       {tx(1, "2024-01-02", Side::buy, "999999999999.9999", "999999999.9999999")}, "999999999999.9999",
       "999999999999999800000", "0", "999999999.9999999"},
      {"the smallest quantity beside the largest holding",
       {tx(1, "2024-01-02", Side::buy, "1e12", "1e9"), tx(2, "2024-01-03", Side::buy, "1e-6", "1e9")},
       "1000000000000.000001", "1000000000000000001000", "0", "1000000000"},
      {"one smallest unit is a holding", {tx(1, "2024-01-02", Side::buy, "0.000001", "1000000")}, "0.000001", "1", "0",
       "1000000"},
      // Stored rows from before quantities that round to nothing were
      // refused: a holding that comes to nothing drops its cost, as a sell
      // that leaves nothing does, so the next buy's average is its own.
      {"a stored buy of a quantity that rounds to nothing",
       as_stored({tx(1, "2024-01-02", Side::buy, "0.0000001", "1e9"), tx(2, "2024-01-03", Side::buy, "100", "10")}),
       "100", "1000", "0", "10"},
      {"a stored split of 1e-7 on one share",
       as_stored({tx(1, "2024-01-02", Side::buy, "1", "100"), tx(2, "2024-01-03", Side::split, "0", "1e-7"),
                  tx(3, "2024-01-04", Side::buy, "100", "10")}),
       "100", "1000", "0", "10"},
      {"a stored split of 1e-9 on a hundred shares",
       as_stored({tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-03", Side::split, "0", "1e-9"),
                  tx(3, "2024-01-04", Side::buy, "100", "10")}),
       "100", "1000", "0", "10"},
      {"two stored reverse splits of 0.0000001 beside a buy being written",
       as_stored({tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-03", Side::split, "0", "0.0000001"),
                  tx(3, "2024-01-04", Side::split, "0", "0.0000001"), tx(4, "2024-01-05", Side::buy, "100", "10")},
                 4),
       "100", "1000", "0", "10"},
  };
  for (const auto& c : cases) {
    LedgerState st = run_ledger(c.txs);
    EXPECT_EQ(st.qty.str(), c.qty) << c.name;
    EXPECT_EQ(st.cost.str(), c.cost) << c.name;
    EXPECT_EQ(st.realized.str(), c.realized) << c.name;
    EXPECT_EQ(st.qty.is_zero() ? "" : st.cost.div(st.qty).str(), c.avg) << c.name;
  }
}

TEST(Ledger, RefusalsNameTheTransactionAndTheQuantities) {
  struct Case {
    const char* name;
    std::vector<Tx> txs;
    std::int64_t tx_id;
    const char* message;
    const char* named = nullptr;  // the refusal's words naming the row, where the message does not
  };
  const std::vector<Case> cases = {
      {"oversell",
       {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-03", Side::sell, "100.01", "11")}, 2,
       "数量 100.01 超过当时持仓 100"},
      {"a sell before the buy", {tx(7, "2024-01-01", Side::sell, "1234567", "1"), tx(8, "2024-01-02", Side::buy, "1", "1")},
       7, "数量 1.23457e+06 超过当时持仓 0"},
      {"a tiny sell with nothing held", {tx(3, "2024-01-01", Side::sell, "0.0000005", "1")}, 3,
       "数量 5e-07 超过当时持仓 0"},
      {"a split ratio of 0", {tx(4, "2024-01-01", Side::split, "0", "0")}, 4, "拆股比例必须大于 0"},
      // A quantity, or a holding after a split, that rounds to nothing at six
      // decimals would move cost without shares.
      {"a buy of 0.0000001 on an empty key", {tx(5, "2024-01-02", Side::buy, "0.0000001", "1e9")}, 5,
       "数量 1e-07 不足最小单位 0.000001", "成交记录 #5（2024-01-02 SH:600000）的数量 1e-07 不足最小单位 0.000001"},
      {"half the smallest unit rounds to even, to nothing",
       {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(6, "2024-01-03", Side::buy, "0.0000005", "10")}, 6,
       "数量 5e-07 不足最小单位 0.000001", "成交记录 #6（2024-01-03 SH:600000）的数量 5e-07 不足最小单位 0.000001"},
      {"a sell of 0.0000004",
       {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(7, "2024-01-03", Side::sell, "0.0000004", "10")}, 7,
       "数量 4e-07 不足最小单位 0.000001", "成交记录 #7（2024-01-03 SH:600000）的数量 4e-07 不足最小单位 0.000001"},
      {"a split of 1e-7 on one share",
       {tx(1, "2024-01-02", Side::buy, "1", "100"), tx(8, "2024-01-03", Side::split, "0", "1e-7")}, 8,
       "拆股后的持仓 1e-07 不足最小单位 0.000001", "成交记录 #8（2024-01-03 SH:600000）拆股后的持仓 1e-07 不足最小单位 0.000001"},
      {"a split of 1e-9 on a hundred shares",
       {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(9, "2024-01-03", Side::split, "0", "1e-9")}, 9,
       "拆股后的持仓 1e-07 不足最小单位 0.000001", "成交记录 #9（2024-01-03 SH:600000）拆股后的持仓 1e-07 不足最小单位 0.000001"},
      {"the second of two reverse splits of 0.0000001",
       {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-03", Side::split, "0", "0.0000001"),
        tx(3, "2024-01-04", Side::split, "0", "0.0000001")},
       3, "拆股后的持仓 1e-12 不足最小单位 0.000001",
       "成交记录 #3（2024-01-04 SH:600000）拆股后的持仓 1e-12 不足最小单位 0.000001"},
      // Only the row being written: a stored split that the write leaves
      // with nothing closes the holding, as a sell that leaves nothing does.
      {"a buy being written under a stored split",
       as_stored({tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-03", Side::split, "0", "1e-9"),
                  tx(3, "2024-01-04", Side::buy, "0.0000001", "10")},
                 3),
       3, "数量 1e-07 不足最小单位 0.000001", "成交记录 #3（2024-01-04 SH:600000）的数量 1e-07 不足最小单位 0.000001"},
  };
  for (const auto& c : cases) {
    try {
      run_ledger(c.txs);
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const LedgerError& e) {
      EXPECT_EQ(e.tx_id(), c.tx_id) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
      const std::string named = c.named ? c.named : c.message;
      QxError q = ledger_bad_request(e);
      EXPECT_EQ(q.message(), "成交记录与持仓不一致：" + named) << c.name;
      EXPECT_EQ(q.detail_value()["tx_id"], c.tx_id) << c.name;
      EXPECT_EQ(q.detail_value()["reason"], named) << c.name;
    }
  }
  // A state that rounds to nothing is left as it was when refused.
  LedgerState held;
  apply(held, tx(1, "2024-01-02", Side::buy, "1", "100"));
  EXPECT_THROW(apply(held, tx(2, "2024-01-03", Side::split, "0", "1e-7")), LedgerError);
  EXPECT_EQ(held.qty.str(), "1");
  EXPECT_EQ(held.cost.str(), "100");
}

// A result too large to count names the transaction behind it: the first one
// holding an amount above its bound (stored before the bounds), else the one
// being applied.
TEST(Ledger, UncountableResultsNameTheTransaction) {
  const char* widest = "99999999999999999999999999999999999999";
  struct Case {
    const char* name;
    std::vector<Tx> txs;
    const char* message;
    Json field;
  };
  const std::vector<Case> cases = {
      {"a product too large", {tx(1, "2024-01-02", Side::buy, "1e20", "1e20")},
       "成交记录 #1（2024-01-02 SH:600000）的「数量」超出可计算的范围", "qty"},
      {"fees too large to add", {tx(5, "2024-01-02", Side::buy, "1", "1", widest, widest)},
       "成交记录 #5（2024-01-02 SH:600000）的「费用」超出可计算的范围", "fee"},
      {"a later sell of a huge holding names the holding's buy",
       {tx(2, "2024-01-03", Side::sell, "1", "1"), tx(1, "2024-01-02", Side::buy, "10", "1e28")},
       "成交记录 #1（2024-01-02 SH:600000）的「价格」超出可计算的范围", "price"},
      {"amounts within bounds: the split that holds more than 1e15 shares",
       {tx(1, "2024-01-02", Side::buy, "1", "1"), tx(2, "2024-01-03", Side::split, "0", "1e9"),
        tx(3, "2024-01-04", Side::split, "0", "1e9"), tx(4, "2024-01-05", Side::split, "0", "1e9")},
       "成交记录 #3（2024-01-04 SH:600000）的数值超出可计算的范围", nullptr},
      {"amounts within bounds: the dividend that realises more than 1e24",
       {tx(1, "2024-01-02", Side::buy, "1e12", "1"), tx(2, "2024-01-03", Side::split, "0", "1000"),
        tx(3, "2024-01-04", Side::dividend, "0", "1e9"), tx(4, "2024-01-05", Side::dividend, "0", "1e9")},
       "成交记录 #4（2024-01-05 SH:600000）的数值超出可计算的范围", nullptr},
      // The figures a position shows, derived at the largest price a
      // transaction carries: a cost per share this far below it puts the
      // profit's percentage beyond the room.
      {"a buy at 0.00000007, then a split of 1e9",
       {tx(1, "2024-01-02", Side::buy, "1", "0.00000007", "0", "0", "US:BRK.B"),
        tx(2, "2024-01-03", Side::split, "0", "1e9", "0", "0", "US:BRK.B"),
        tx(3, "2024-01-04", Side::split, "0", "1e6", "0", "0", "US:BRK.B")},
       "成交记录 #2（2024-01-03 US:BRK.B）的数值超出可计算的范围", nullptr},
      {"a split of 1e6 on the same", {tx(1, "2024-01-02", Side::buy, "1", "0.00000007", "0", "0", "US:BRK.B"),
        tx(3, "2024-01-04", Side::split, "0", "1e6", "0", "0", "US:BRK.B")},
       "成交记录 #3（2024-01-04 US:BRK.B）的数值超出可计算的范围", nullptr},
      {"a buy of 1e12 at 7e-20",
       {tx(1, "2024-01-02", Side::buy, "1e12", "7e-20", "0", "0", "HK:00700"),
        tx(2, "2024-01-03", Side::split, "0", "1000", "0", "0", "HK:00700")},
       "成交记录 #1（2024-01-02 HK:00700）的数值超出可计算的范围", nullptr},
  };
  for (const auto& c : cases) {
    try {
      run_ledger(c.txs);
      ADD_FAILURE() << c.name << ": counted";
    } catch (const QxError& e) {
      EXPECT_EQ(e.http_status(), 400) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
      EXPECT_EQ(e.detail_value()["field"], c.field) << c.name;
    }
  }
}

TEST(Ledger, DayPnlCountsTodaysFlows) {
  std::int32_t d0 = *parse_iso_date("2024-01-03");
  std::vector<Tx> txs = {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-03", Side::buy, "50", "11", "1"),
                         tx(3, "2024-01-03", Side::sell, "30", "12")};
  sort_ledger(txs);
  // 120 × 12.5 − 100 × 11 − (50 × 11 + 1 − 30 × 12)
  EXPECT_EQ(day_pnl(txs, d("120"), d("12.5"), d("11"), d0)->str(), "209");
  // A split today scales the previous quantity's base: it applies before the noted quantity.
  std::vector<Tx> split = {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-03", Side::split, "0", "2")};
  EXPECT_EQ(day_pnl(split, d("200"), d("5.5"), d("5"), d0)->str(), "100");
  // Trades after the quote's day count in no day of it: 100 held through d0,
  // most of it sold the day after, is still 100 × (12.5 − 11).
  std::vector<Tx> sold_after = {tx(1, "2024-01-02", Side::buy, "100", "10"),
                                tx(2, "2024-01-04", Side::sell, "99.75", "12")};
  EXPECT_EQ(day_pnl(sold_after, d("0.25"), d("12.5"), d("11"), d0)->str(), "150");
  EXPECT_FALSE(day_pnl(txs, d("120"), std::nullopt, d("11"), d0));
  EXPECT_FALSE(day_pnl(txs, d("120"), d("12"), d("11"), std::nullopt));
}

TEST(Ledger, FieldChecksCollectEveryProblem) {
  auto refusal = [](TxFields f) -> std::pair<std::string, Json> {
    try {
      check_tx(std::move(f));
    } catch (const QxError& e) {
      return {e.message(), e.detail_value()};
    }
    return {"", Json()};
  };
  TxFields f;
  f.symbol = " sh600000 ";
  f.side = "buy";
  auto [msg, detail] = refusal(f);
  EXPECT_EQ(msg, "成交记录不合法");
  EXPECT_EQ(detail["errors"].size(), 2u);
  EXPECT_EQ(detail["errors"][0]["path"], "qty");
  EXPECT_EQ(detail["errors"][1]["message"], "价格必须大于 0");
  f.side = "swap";
  f.fee = d("-1");
  std::tie(msg, detail) = refusal(f);
  EXPECT_EQ(detail["errors"][0]["message"], "成交类型不对");
  EXPECT_EQ(detail["errors"][1]["path"], "fee");
  f = TxFields{};
  f.account_id = 1;
  f.symbol = "sh:600000";
  f.side = "dividend";
  f.qty = d("5");
  f.price = d("0.3");
  TxFields ok = check_tx(f);
  EXPECT_EQ(ok.symbol, "SH:600000");
  EXPECT_TRUE(ok.qty.is_zero());
  f.symbol = "600000";
  EXPECT_EQ(refusal(f).first, data::bad_symbol_message("600000"));
  f.symbol = "CF:RB0";
  std::tie(msg, detail) = refusal(f);
  EXPECT_EQ(msg, "暂不支持期货、期权持仓");
  EXPECT_EQ(detail["errors"][0]["path"], "symbol");
  // Amounts the book could not count are refused each with its bound, the
  // bounds themselves kept.
  f.symbol = "SH:600000";
  f.side = "buy";
  f.qty = d("9200000000000000000");
  f.price = d("9200000000000000000");
  f.fee = d("9200000000000000000");
  f.tax = d("1000000000000.001");
  std::tie(msg, detail) = refusal(f);
  EXPECT_EQ(msg, "成交记录不合法");
  EXPECT_EQ(detail["errors"], Json::parse(R"([{"path": "qty", "message": "不能超过 1000000000000"},
      {"path": "price", "message": "不能超过 1000000000"}, {"path": "fee", "message": "不能超过 1000000000000"},
      {"path": "tax", "message": "不能超过 1000000000000"}])"));
  f.qty = d("1000000000000");
  f.price = d("1000000000");
  f.fee = f.tax = d("1000000000000");
  EXPECT_EQ(refusal(f).first, "");
}

TEST(ImportChecks, DuplicatesPairOneToOne) {
  std::vector<Tx> stored = {tx(1, "2024-01-02", Side::buy, "100", "10"), tx(2, "2024-01-02", Side::buy, "100", "10")};
  DuplicateMatcher m(stored);
  Tx row = tx(0, "2024-01-02", Side::buy, "100.0000001", "10");
  row.id.reset();
  EXPECT_TRUE(m.take(row));
  EXPECT_TRUE(m.take(row));
  EXPECT_FALSE(m.take(row));  // a third identical fill is a real trade
  EXPECT_FALSE(DuplicateMatcher(stored).take(tx(0, "2024-01-02", Side::sell, "100", "10")));
  // A quantity with every decimal a number holds is told apart without a failure.
  EXPECT_FALSE(DuplicateMatcher(stored).take(tx(0, "2024-01-02", Side::buy, "0.00000000000000000000000000000000000001", "10")));
}

TEST(ImportChecks, RowsThatWouldBreakTheBook) {
  std::vector<Tx> stored = {tx(1, "2024-01-10", Side::buy, "100", "10"), tx(2, "2024-01-20", Side::sell, "100", "11")};
  std::vector<Tx> fresh = {
      tx(0, "2024-01-12", Side::sell, "30", "12"),                          // breaks the stored sell (early)
      tx(0, "2024-01-15", Side::sell, "20", "12"),                          // breaks it too: the last before it
      tx(0, "2024-01-25", Side::sell, "5", "12"),                           // an oversell of its own
      tx(0, "2024-01-05", Side::buy, "10", "9", "0", "0", "SZ:000001"),    // fine
  };
  auto bad = ledger_errors(stored, fresh, 2);
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad.at(2), "数量 5 超过当时持仓 0");
  EXPECT_EQ(bad.at(1), "会导致已有成交记录出错：数量 100 超过当时持仓 50");
  EXPECT_EQ(bad.at(0), "会导致已有成交记录出错：数量 100 超过当时持仓 70");
  // A stored book that is already broken cannot be mended by leaving rows out.
  EXPECT_TRUE(ledger_errors({tx(1, "2024-01-01", Side::sell, "1", "1")}, {tx(0, "2024-02-01", Side::buy, "1", "1")}, 1)
                  .empty());

  // A stored buy of a quantity that rounds to nothing (from before such rows
  // were refused) is replayed as stored and blames no new row; a new one is bad.
  EXPECT_EQ(ledger_errors(as_stored({tx(1, "2024-01-20", Side::buy, "0.0000001", "1e9")}),
                          {tx(0, "2024-01-05", Side::buy, "100", "10"),
                           tx(0, "2024-01-25", Side::sell, "0.0000001", "10")},
                          1),
            (std::map<std::size_t, std::string>{{1, "数量 1e-07 不足最小单位 0.000001"}}));

  // Rows that leave a holding beyond what the book counts: a new one is bad
  // itself, a stored one blames the last new row before it, and one that no
  // new row can be blamed for is named as the book's reads name it.
  const std::vector<Tx> splits = {tx(1, "2024-01-02", Side::buy, "1", "1"), tx(2, "2024-01-10", Side::split, "0", "1e9")};
  auto beyond = ledger_errors(splits,
                              {tx(0, "2024-01-05", Side::buy, "1e12", "1"),
                               tx(0, "2024-02-01", Side::split, "0", "1e9", "0", "0", "SZ:000001"),
                               tx(0, "2024-01-01", Side::buy, "1e12", "1", "0", "0", "SZ:000001")},
                              2);
  EXPECT_EQ(beyond, (std::map<std::size_t, std::string>{
                        {0, "会导致已有成交记录出错：成交记录 #2（2024-01-10 SH:600000）的数值超出可计算的范围"},
                        {1, "数值超出可计算的范围"}}));
  EXPECT_THROW(ledger_errors({tx(1, "2024-01-02", Side::buy, "1e12", "1"), tx(2, "2024-01-03", Side::split, "0", "1e9")},
                             {tx(0, "2024-02-01", Side::buy, "1", "1")}, 2),
               UncountableError);

  // Only rows that break the book are named: the last new row before a
  // failing stored one is set aside first, and kept when the book takes it
  // beside the rows kept.
  const std::vector<Tx> split_1000 = {tx(1, "2024-01-02", Side::buy, "100", "10"),
                                      tx(2, "2024-01-10", Side::split, "0", "1000")};
  EXPECT_EQ(ledger_errors(split_1000,
                          {tx(0, "2024-01-03", Side::buy, "1e12", "1"), tx(0, "2024-01-05", Side::buy, "100", "10")}, 2),
            (std::map<std::size_t, std::string>{
                {0, "会导致已有成交记录出错：成交记录 #2（2024-01-10 SH:600000）的数值超出可计算的范围"}}));
  EXPECT_EQ(ledger_errors(stored, {tx(0, "2024-01-12", Side::sell, "30", "12"), tx(0, "2024-01-15", Side::buy, "20", "9")}, 2),
            (std::map<std::size_t, std::string>{{0, "会导致已有成交记录出错：数量 100 超过当时持仓 70"}}));
}

TEST(ImportChecks, HoldingOnADividendDate) {
  std::vector<Tx> stored = {tx(1, "2024-01-02", Side::buy, "200", "10"), tx(2, "2024-01-03", Side::sell, "999", "1")};
  std::vector<Tx> accepted = {tx(3, "2024-01-04", Side::buy, "200", "10"), tx(4, "2024-01-05", Side::split, "0", "2"),
                              tx(5, "2024-01-05", Side::buy, "7", "1")};
  // The failing stored sell is skipped; the split of the day counts, the buy of the day does not.
  EXPECT_EQ(holding_at(stored, accepted, *parse_iso_date("2024-01-05")).str(), "800");
  EXPECT_EQ(holding_at(stored, accepted, *parse_iso_date("2024-01-02")).str(), "0");
}

}  // namespace
}  // namespace qx::portfolio
