#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>

#include "data/symbols.h"

using namespace qx::data;

namespace {

// The message of the invalid_argument thrown by f, or "<no error>".
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(Symbols, ValidityOfTheSymbolForm) {
  // read: what read_symbol makes of the text; nullptr: the text as given.
  // formed: is_well_formed_symbol of the text, when it differs from valid.
  struct Case {
    const char* text;
    bool valid;
    const char* read = nullptr;
    std::optional<bool> formed = std::nullopt;
  } cases[] = {
      {"SH:600519", true},  {"US:BRK.B", true},
      {"USI:SPX", true},    {"CF:RB0", true},     {"KR:005930.KS", true}, {"CC:BTC", true},
      {"USO:CL", true},     {"PM:WILL-X-WIN", true},
      {"sh:600519", false, "SH:600519"},  // lower-case prefix
      {"SHA:600519", false},  // unknown prefix
      {"XX:1", false},        // unknown two-letter prefix
      {"SH:", false},         // no code
      {"600519", false},      // no prefix
      {"", false},
      {"SH:600519 ", false, "SH:600519"},  // trailing blank
      {"SH:6005_19", false},  // character outside the code alphabet
      {"US:brk.b", false, "US:BRK.B"},    // lower-case code
      {"S:1", false},         // one-letter prefix
      {"SH::600519", false},
      {"sh:600519 ", false, "SH:600519"},
      {"ＳＨ：６００５１９", false, "SH:600519"},  // full width
      {"\xE3\x80\x80hk:00700\xC2\xA0", false, "HK:00700"},  // ideographic and no-break blanks
      {"\tUsi:spx\n", false, "USI:SPX"},
      {"pm:WILL-X-WIN", false, "PM:WILL-X-WIN"},
      {"PM:will-x-win", false},  // a prediction market's id keeps its case
      {"SH: 600519", false},     // a blank inside
      {"sh600519", false},       // no colon
      {"sh：６００５１９", false, "SH:600519"},  // full-width colon and digits
      {"ｕｓ：ｂｒｋ．ｂ", false, "US:BRK.B"},
      {"sh:6005\xFF" "19", false},  // not UTF-8
      // One spelling for each security: a Hong Kong code of digits has
      // exactly five of them, a US ticker's class is after a point.
      {"HK:700", true, "HK:00700", false},      {"hk:700 ", false, "HK:00700"},  {"HK:0700", true, "HK:00700", false},
      {"HK:00700", true},                       {"HK:10000", true},              {"HKI:HSI", true},
      {"US:BRK-B", true, "US:BRK.B", false},    {"us:brk-b", false, "US:BRK.B"},  {"ＨＫ：７００", false, "HK:00700"},
      {"HK:000700", true, "HK:00700", false},   {"HK:0000000700", true, "HK:00700", false},
      {"hk:000700", false, "HK:00700"},         {"ＨＫ：０００７００", false, "HK:00700"},
      {"HK:000000", true, "HK:00000", false},
      // A code its market cannot have reads as no symbol, as given: a
      // mainland code of six digits, a Hong Kong one of at most five, a US
      // ticker of letters with one point before a class.
      {"SZ:1", true, nullptr, false},           {"sz:1", false},                 {"SZ:0000001", true, nullptr, false},
      {"SZ:00001", true, nullptr, false},       {"SH:600519.SH", true, nullptr, false},
      {"BJ:92000A", true, nullptr, false},      {"HK:7OO", true, nullptr, false},  {"hk:7oo", false},
      {"HK:123456", true, nullptr, false},      {"HK:HSI", true, nullptr, false},  {"HK:00700.HK", true, nullptr, false},
      {"US:.", true, nullptr, false},           {"US:BRK..B", true, nullptr, false}, {"us:brk..b", false},
      {"US:BRK.", true, nullptr, false},        {"US:.B", true, nullptr, false},   {"US:BRK-", true, nullptr, false},
      {"US:BRK.B.C", true, nullptr, false},     {"US:AAPL1", true, nullptr, false},
      // Other prefixes keep their codes; only a code of points and hyphens alone is none.
      {"CC:.", true, nullptr, false},           {"PM:-", true, nullptr, false},  {"CF:RB2501", true},
      {"JP:130A", true},                        {"KR:005930.KQ", true},          {"GF:GC", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_symbol(c.text), c.valid) << c.text;
    EXPECT_EQ(is_well_formed_symbol(c.text), c.formed.value_or(c.valid)) << c.text;
    EXPECT_EQ(read_symbol(c.text), c.read ? c.read : c.text) << c.text;
  }
}

TEST(Symbols, RefusalNamesTheTextAndTheFormOfItsMarket) {
  const std::string any = "（应写作「市场:代码」，如 SH:600519、HK:00700、US:AAPL）";
  const std::string cn = "（沪深北交易所的代码应为六位数字，如 SH:600519、SZ:000001）";
  const std::string hk = "（港股代码应为五位数字，如 HK:00700）";
  const std::string us = "（美股代码应为英文字母，类别股的字母用一个点隔开，如 US:AAPL、US:BRK.B）";
  const std::pair<const char*, std::string> cases[] = {
      {"SH600519", any},      {"600519", any},      {"", any},           {"CC:.", any},       {"XX:1", any},
      {"SZ:1", cn},           {"sz:0000001", cn},   {"SH:600519.SH", cn}, {"ｂｊ：１", cn},
      {"HK:7OO", hk},         {"hk:123456", hk},    {"US:BRK..B", us},   {" us:. ", us},
  };
  for (const auto& [given, form] : cases) EXPECT_EQ(bad_symbol_message(given), "证券代码格式不对：" + std::string(given) + form) << given;
}

TEST(Symbols, SplitAndMarket) {
  EXPECT_EQ(split_symbol("SH:600519"), (SymbolParts{"SH", "600519"}));
  EXPECT_EQ(split_symbol("USI:SPX"), (SymbolParts{"USI", "SPX"}));
  EXPECT_EQ(failure_of([] { split_symbol("sh:600519"); }), "bad symbol 'sh:600519'");
  EXPECT_EQ(failure_of([] { split_symbol(""); }), "bad symbol ''");
  EXPECT_EQ(failure_of([] { market_of("SHA:600519"); }), "bad symbol 'SHA:600519'");

  struct Case {
    const char* symbol;
    const char* market;
  } markets[] = {{"SH:600519", "cn"}, {"BJ:920000", "cn"}, {"HKI:HSI", "hk"}, {"USO:CL", "us"},
                 {"CF:RB0", "cf"},    {"GF:GC", "gf"},     {"PM:X", "pm"},    {"CC:BTC", "crypto"},
                 {"JPI:N225", "jp"},  {"KR:005930.KS", "kr"}};
  for (const auto& c : markets) EXPECT_EQ(market_of(c.symbol), c.market) << c.symbol;
  EXPECT_EQ(exchange_of("HK:00700"), "HK");
  EXPECT_EQ(code_of("HK:00700"), "00700");
  EXPECT_EQ(currency_of_market("kr"), "KRW");
  EXPECT_FALSE(currency_of_market("crypto").has_value());
}

TEST(Symbols, ClassifyCnCode) {
  struct Case {
    const char* code;
    std::optional<CnCodeClass> expected;
  } cases[] = {
      {"600519", CnCodeClass{"SH", "stock", "main"}}, {"605001", CnCodeClass{"SH", "stock", "main"}},
      {"688981", CnCodeClass{"SH", "stock", "star"}}, {"689009", CnCodeClass{"SH", "stock", "star"}},
      {"000001", CnCodeClass{"SZ", "stock", "main"}}, {"003816", CnCodeClass{"SZ", "stock", "main"}},
      {"000300", CnCodeClass{"SZ", "stock", "main"}},  // index codes are not recognised
      {"300750", CnCodeClass{"SZ", "stock", "gem"}},  {"301001", CnCodeClass{"SZ", "stock", "gem"}},
      {"430047", CnCodeClass{"BJ", "stock", "bse"}},  {"920000", CnCodeClass{"BJ", "stock", "bse"}},
      {"830799", CnCodeClass{"BJ", "stock", "bse"}},  {"510300", CnCodeClass{"SH", "etf", ""}},
      {"588000", CnCodeClass{"SH", "etf", ""}},       {"159915", CnCodeClass{"SZ", "etf", ""}},
      {"180101", CnCodeClass{"SZ", "etf", ""}},
      {"900901", std::nullopt},  // B shares
      {"200002", std::nullopt},
      {"60051", std::nullopt},   // five digits
      {"6005190", std::nullopt},
      {"60051A", std::nullopt},
      {"399001", std::nullopt},  // index code, no rule
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_cn_code(c.code), c.expected) << c.code;
}

TEST(Symbols, CodeConversions) {
  EXPECT_EQ(cn_symbol_from_code(" 600519 "), "SH:600519");
  EXPECT_EQ(cn_symbol_from_code("430047"), "BJ:430047");
  EXPECT_EQ(failure_of([] { cn_symbol_from_code("900901"); }), "cannot infer exchange for '900901'");

  EXPECT_EQ(from_prefixed("sh600519"), "SH:600519");
  EXPECT_EQ(from_prefixed("SH600693"), "SH:600693");
  EXPECT_EQ(from_prefixed("  SZ000001 "), "SZ:000001");
  EXPECT_EQ(from_prefixed("bj920000"), "BJ:920000");
  EXPECT_EQ(failure_of([] { from_prefixed("sh60051"); }), "bad prefixed code 'sh60051'");
  EXPECT_EQ(failure_of([] { from_prefixed("hk00700"); }), "bad prefixed code 'hk00700'");

  EXPECT_EQ(hk_symbol("700"), "HK:00700");
  EXPECT_EQ(hk_symbol(" 09988 "), "HK:09988");
  EXPECT_EQ(hk_symbol("123456"), "HK:123456");
  EXPECT_EQ(hk_symbol("000700"), "HK:00700");
  EXPECT_EQ(hk_symbol(" 0000009988"), "HK:09988");
  EXPECT_EQ(us_symbol(" brk-b "), "US:BRK.B");
  EXPECT_EQ(from_yahoo_us("BF-B"), "US:BF.B");
  EXPECT_EQ(cf_main_code(" rb "), "RB0");
  EXPECT_EQ(cik10("CIK1067983"), "0001067983");
}

TEST(Symbols, SourceCodeForms) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* symbol;
    const char* expected;  // nullptr: fails with `message`
    const char* message;
  } cases[] = {
      {to_yahoo, "US:BRK.B", "BRK-B", nullptr},
      {to_yahoo, "HK:00700", "0700.HK", nullptr},
      {to_yahoo, "HK:09988", "9988.HK", nullptr},
      {to_yahoo, "HK:10000", "10000.HK", nullptr},
      {to_yahoo, "JP:7203", "7203.T", nullptr},
      {to_yahoo, "KR:005930.KS", "005930.KS", nullptr},
      {to_yahoo, "USI:SPX", "^GSPC", nullptr},
      {to_yahoo, "HKI:HSI", "^HSI", nullptr},
      {to_yahoo, "CF:RB0", nullptr, "no yahoo code for CF:RB0"},
      {to_yahoo, "BJ:899050", nullptr, "no yahoo code for BJ:899050"},
      {to_yahoo, "USI:NOPE", nullptr, "no yahoo code for USI:NOPE"},
      {to_sina, "SH:600519", "sh600519", nullptr},
      {to_sina, "BJ:920000", "bj920000", nullptr},
      {to_sina, "HKI:HSI", "HSI", nullptr},
      {to_sina, "US:BRK.B", "BRK.B", nullptr},
      {to_sina, "USI:SPX", ".INX", nullptr},
      {to_sina, "USI:VIX", nullptr, "no sina code for USI:VIX"},  // its entry has no sina code
      {to_sina, "JP:7203", nullptr, "no sina code for JP:7203"},
      {to_em_hist, "SZ:000001", "000001", nullptr},
      {to_em_hist, "HK:00700", nullptr, "not an A-share symbol HK:00700"},
      {to_em_secid, "SH:600519", "1.600519", nullptr},
      {to_em_secid, "SZ:000001", "0.000001", nullptr},
      {to_em_secid, "BJ:430047", "0.430047", nullptr},
      {to_em_secid, "US:AAPL", nullptr, "no em secid for US:AAPL"},
      {to_cboe, "US:AAPL", "AAPL", nullptr},
      {to_cboe, "USI:SPX", "_SPX", nullptr},
      {to_cboe, "HK:00700", nullptr, "no cboe code for HK:00700"},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(c.fn(c.symbol), c.expected) << c.symbol;
    } else {
      EXPECT_EQ(failure_of([&] { c.fn(c.symbol); }), c.message) << c.symbol;
    }
  }
  // An invalid symbol fails with the parsing message, not the conversion's.
  EXPECT_EQ(failure_of([] { to_yahoo("us:aapl"); }), "bad symbol 'us:aapl'");
}

TEST(Symbols, IndexListHoldsWhatOtherPartsName) {
  const auto& list = load_indices();
  EXPECT_EQ(&list, &load_indices());  // parsed once
  std::set<std::string> symbols;
  for (const auto& e : list) {
    EXPECT_TRUE(is_valid_symbol(e.symbol)) << e.symbol;
    EXPECT_FALSE(e.name.empty()) << e.symbol;
    EXPECT_TRUE(symbols.insert(e.symbol).second) << "duplicate " << e.symbol;
    EXPECT_EQ(market_of(e.symbol), e.market) << e.symbol;
    if (e.market != "cn") {
      EXPECT_TRUE(e.yahoo.has_value()) << e.symbol;
    }
  }
  for (const char* s : {"SH:000001", "SH:000016", "SH:000300", "SH:000688", "SH:000852", "SH:000905", "SZ:399001",
                        "SZ:399006", "HKI:HSI", "HKI:HSTECH", "USI:SPX", "USI:IXIC", "USI:DJI", "USI:NDX", "USI:VIX",
                        "JPI:N225", "KRI:KS11"})
    EXPECT_TRUE(symbols.count(s)) << s;
  for (const char* s : {"USI:SPX", "USI:IXIC", "USI:DJI", "USI:NDX"}) EXPECT_TRUE(index_info(s)->sina) << s;
  EXPECT_EQ(index_info("SH:600519"), nullptr);

  EXPECT_THROW(parse_indices("not json"), std::runtime_error);
  EXPECT_THROW(parse_indices(R"([{"symbol": "SH:000001", "market": "cn"}])"), std::runtime_error);
  EXPECT_EQ(parse_indices(R"([{"symbol": "USI:X", "name": "x", "market": "us"}])").front().sina, std::nullopt);
}

TEST(Symbols, RoundHalfUpOnTheDecimalText) {
  struct Case {
    double x;
    int digits;
    double expected;
  } cases[] = {
      {2.675, 2, 2.68}, {1.005, 2, 1.01}, {-1.005, 2, -1.01}, {1.004999, 2, 1.0}, {2.5, 0, 3.0},
      {-2.5, 0, -3.0},  {0.125, 2, 0.13}, {1.0, 2, 1.0},      {123456.785, 2, 123456.79},
      {1e-7, 2, 0.0},   {1e20, 2, 1e20},  {0.0005, 3, 0.001},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_up(c.x, c.digits), c.expected) << c.x << " " << c.digits;
  EXPECT_TRUE(std::isnan(round_half_up(std::nan(""), 2)));
}

TEST(Symbols, LimitPercent) {
  struct Case {
    std::optional<std::string_view> board;
    bool st;
    std::string_view type;
    std::optional<double> expected;
  } cases[] = {
      {std::nullopt, false, "etf", 10.0}, {"star", true, "stock", 20.0}, {"gem", false, "stock", 20.0},
      {"main", true, "stock", 5.0},       {"main", false, "stock", 10.0}, {"bse", false, "stock", 30.0},
      {"bse", true, "stock", 30.0},       {"", false, "stock", std::nullopt},
      {std::nullopt, false, "stock", std::nullopt}, {"main", false, "index", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(limit_pct(c.board, c.st, c.type), c.expected) << (c.board ? *c.board : "none") << " " << c.type;
  EXPECT_EQ(limit_pct("main", false), 10.0);  // type defaults to stock
}

TEST(Symbols, LimitPricesInWholeCents) {
  struct Case {
    double prev_close;
    double pct;
    double up;
    double down;
  } cases[] = {
      {3.33, 10, 3.66, 3.0},     {5.55, 5, 5.83, 5.27},   {12.35, 20, 14.82, 9.88},
      {1.15, 10, 1.27, 1.04},    // 1.265 and 1.035 exactly: half up, although 1.15 is 1.1499... in binary
      {6.35, 5, 6.67, 6.03},     {10.0, 30, 13.0, 7.0},   {0.99, 10, 1.09, 0.89},
      {1699.99, 10, 1869.99, 1529.99}, {2.675, 10, 2.94, 2.41},
  };
  for (const auto& c : cases) {
    auto [up, down] = limit_prices(c.prev_close, c.pct);
    EXPECT_EQ(up, c.up) << c.prev_close << " " << c.pct;
    EXPECT_EQ(down, c.down) << c.prev_close << " " << c.pct;
  }
  EXPECT_EQ(limit_price_cents(1.15, 10, true), 127);
  EXPECT_EQ(limit_price_cents(1.15, 10, false), 104);
  EXPECT_EQ(limit_price_cents(0.0, 10, true), std::nullopt);
  EXPECT_EQ(limit_price_cents(std::nan(""), 10, true), std::nullopt);
  auto [u, d] = limit_prices(std::nan(""), 10);
  EXPECT_TRUE(std::isnan(u) && std::isnan(d));
  // A price at its limit compares equal in cents whatever its binary noise.
  EXPECT_EQ(price_cents(1.27), limit_price_cents(1.15, 10, true));
  EXPECT_EQ(price_cents(1.1 + 0.17), 127);
  EXPECT_EQ(price_cents(std::nan("")), std::nullopt);
}
