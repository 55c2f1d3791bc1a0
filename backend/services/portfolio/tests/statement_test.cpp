// Reading statements and journal images over small texts: strict decoding,
// the header search, CSV records with quoted line breaks and their line
// numbers, the end marks, and the cell rules (dates, sides, symbols); the
// journal's strict Base64 and image kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/text.h"
#include "services/portfolio/journal.h"
#include "services/portfolio/statement.h"

namespace qx::portfolio {
namespace {

// With no encoding named, UTF-8 and GBK are both open. The GBK bytes of this text are not valid
// UTF-8, so getting the text back proves that the fallback ran.
TEST(Statement, DecodingIsStrict) {
  const std::string gbk = data::encode_gbk("成交日期,证券代码,买卖标志");
  EXPECT_EQ(decode_statement(gbk, std::nullopt), "成交日期,证券代码,买卖标志");
  // The byte order mark is dropped from the result. The literal is split because a hex escape
  // takes every hex digit after it, so the a would otherwise join \xBF.
  EXPECT_EQ(decode_statement("\xEF\xBB\xBF" "a,b", std::nullopt), "a,b");
  EXPECT_EQ(decode_statement(gbk, std::string("GBK")), "成交日期,证券代码,买卖标志");
  EXPECT_FALSE(decode_statement(gbk, std::string("utf-8")));       // only the named encoding is tried
  EXPECT_FALSE(decode_statement("abc", std::string("klingon")));    // unknown name
  EXPECT_FALSE(decode_statement("ab\xFF\xFF" "cd\x80", std::nullopt));  // neither UTF-8 nor GBK
}

TEST(Statement, HeaderRecordsAndLineNumbers) {
  // Six title lines (one blank), a tab header, CRLF lines, a quoted cell over
  // two lines, a ="…" cell, then the totals line and rows after it.
  const std::string text =
      "某某证券对账单\r\n客户：张三\r\n\r\n账号：123\r\n起止日期：2024\r\n币种：人民币\r\n说明,备注\r\n"
      "成交日期\t证券代码\t买卖标志\t成交数量\t成交均价\r\n"
      "20240102\t=\"600519\"\t买入\t100\t1,700.5\r\n"
      "20240103\t\"000001\"\t\"卖\r\n出\"\t50\t10\r\n"
      "合计\t\t\t150\t\r\n"
      "20240104\t000002\t买入\t1\t1\r\n";
  auto header = find_header(text, all_synonyms());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->delimiter, '\t');
  EXPECT_EQ(header->columns, (std::vector<std::string>{"成交日期", "证券代码", "买卖标志", "成交数量", "成交均价"}));
  auto rows = raw_records(text, *header);
  // The totals line ends the reading, so the 20240104 row after it is not returned although it is
  // well formed.
  ASSERT_EQ(rows.size(), 2u);
  // Lines count from 1 over the whole text, blank and title lines included: seven lines, the
  // header on 8, the first record on 9.
  EXPECT_EQ(rows[0].line, 9);
  EXPECT_EQ(rows[0].cells[1], "600519");
  // The comma in 1,700.5 stays inside its cell because the header fixed the tab as delimiter;
  // read_number drops it later.
  EXPECT_EQ(read_number(rows[0].cells[4]).value.str(), "1700.5");
  EXPECT_EQ(rows[1].line, 11);  // the record's last physical line
  EXPECT_EQ(rows[1].cells[2], "卖\r\n出");

  // Only the first 20 non-blank lines are searched.
  std::string late;
  // Each pass adds a title and a blank line, so the header after them is the 21st non-blank line,
  // one too late.
  for (int i = 0; i < 20; ++i) late += "title " + std::to_string(i) + "\n\n";
  EXPECT_FALSE(find_header(late + "日期,代码,数量,价格\n", all_synonyms()));
  // The same header alone is found, so the refusal above comes from its position and not its
  // words.
  EXPECT_TRUE(find_header("日期,代码,数量,价格\n", all_synonyms()));
  // A date and a code without quantity and price columns do not make a header.
  EXPECT_FALSE(find_header("日期,代码,备注\n", all_synonyms()));
}

TEST(Statement, AutoMappingSumsEveryFeeColumn) {
  ColumnMap m = auto_mapping({"日期", "发生日期", "代码", "佣金", "规费", "过户费", "操作", "数量", "价格"});
  Json j = mapping_to_json(m);
  EXPECT_EQ(j["trade_date"], "日期");  // the first column of a field wins
  // Fee columns are all kept, in column order, unlike the date, where a second match is ignored.
  EXPECT_EQ(j["fee"], Json::array({"佣金", "规费", "过户费"}));
  // A field without a column is left out of the JSON, not written as null.
  EXPECT_FALSE(j.contains("tax"));
}

TEST(Statement, CellRules) {
  struct DateCase {
    const char* cell;
    const char* want;  // "" for refused
  };
  // Month and day may lack a leading zero when separated. 2024-02-30 has the right shape but is no
  // calendar day, and a time after the date refuses the cell.
  for (const auto& c : std::vector<DateCase>{{"2024-01-05", "2024-01-05"},
                                              {"20240105", "2024-01-05"},
                                              {"2024/1/5", "2024-01-05"},
                                              {"2024.12.31", "2024-12-31"},
                                              {"2024-02-30", ""},
                                              {"24-01-05", ""},
                                              {"2024-01-05 10:00", ""}}) {
    auto got = parse_date(c.cell);
    EXPECT_EQ(got ? iso_date(*got) : std::string(), c.want) << c.cell;
  }
  struct SideCase {
    const char* cell;
    const char* want;
  };
  // Several words can match one cell, so precedence matters: 股息红利税补缴 names a dividend and a tax
  // and is a fee, while 买入（含税） mentions tax and is still a buy. A bank transfer has no side.
  for (const auto& c : std::vector<SideCase>{{"证券买入", "buy"},
                                              {"卖出", "sell"},
                                              {"sell", "sell"},
                                              {"红利入账", "dividend"},
                                              {"股息红利税补缴", "fee"},
                                              {"买入（含税）", "buy"},
                                              {"手续费", "fee"},
                                              {"银证转账", ""}}) {
    EXPECT_EQ(parse_side(c.cell).value_or(""), c.want) << c.cell;
  }
  struct SymbolCase {
    const char* code;
    std::optional<std::string_view> market;
    const char* want;
  };
  // The market decides where a code is ambiguous: 000001 is SH under 上海A股 and SZ under 深A or no
  // market. Hong Kong codes are brought to five digits, so 700 and 0000700 both give 00700, but
  // 1234567 cannot fit. A market that contradicts the code, as AAPL with 深A, refuses the symbol.
  for (const auto& c : std::vector<SymbolCase>{{"000001", "深A", "SZ:000001"},
                                                {"000001", "上海A股", "SH:000001"},
                                                {"000001", std::nullopt, "SZ:000001"},
                                                {"600519", std::string_view(), "SH:600519"},
                                                {"700", std::nullopt, "HK:00700"},
                                                {"700", "港股通", "HK:00700"},
                                                {"000700", "港股", "HK:00700"},
                                                {"0000700", "港股通", "HK:00700"},
                                                {"1234567", "港股", ""},
                                                {"BRK..B", "美股", ""},
                                                {"BRK.", "美股", ""},
                                                {"AAPL", std::nullopt, "US:AAPL"},
                                                {"brk-b", "美股", "US:BRK.B"},
                                                {"AAPL", "深A", ""},
                                                {"900901", std::nullopt, ""},
                                                {"12AB", std::nullopt, ""},
                                                {"６００５１９", std::nullopt, "SH:600519"},
                                                {"７００", "港股", "HK:00700"},
                                                {"ＡＡＰＬ", std::nullopt, "US:AAPL"},
                                                {"０００００１", "ＳＺ", "SZ:000001"}}) {
    EXPECT_EQ(parse_symbol(c.code, c.market).value_or(""), c.want) << c.code;
  }
}

// Every numeric cell is read one way: full-width forms as ASCII, thousands
// commas dropped; no digit is no number, a number beyond a decimal (and the
// words scripts write for one past every bound, or for none) is named as
// such, and digits in any other form are no number we read.
TEST(Statement, NumberCells) {
  using Kind = CellNumber::Kind;
  struct Case {
    const char* cell;
    Kind kind;
    const char* value;
  };
  // The edges are decimal, not those of a double: 38 nines is a number and -1e38 is beyond. Digits
  // too small to keep are rounded, so 1e-400 is a number equal to 0. A cell such as 10² has plain
  // digits and is unreadable, while ① has none and counts as empty.
  const std::vector<Case> cases = {
      {"1,700.5", Kind::number, "1700.5"},
      {"-12", Kind::number, "-12"},
      {"+3e2", Kind::number, "300"},
      {"１０００", Kind::number, "1000"},
      {"５．１０", Kind::number, "5.1"},
      {"１，０００", Kind::number, "1000"},
      {"99999999999999999999999999999999999999", Kind::number, "99999999999999999999999999999999999999"},
      {"0.000000000000000000000000000000000000015", Kind::number, "0.00000000000000000000000000000000000002"},
      {"0.99999999999999999999999999999999999999999", Kind::number, "1"},
      {"1e-400", Kind::number, "0"},
      {"", Kind::none, "0"},
      {"-", Kind::none, "0"},
      {"--", Kind::none, "0"},
      {"无", Kind::none, "0"},
      {"1e309", Kind::beyond, "0"},
      {"inf", Kind::beyond, "0"},
      {"Infinity", Kind::beyond, "0"},
      {"-inf", Kind::beyond, "0"},
      {"+INF", Kind::beyond, "0"},
      {"-Infinity", Kind::beyond, "0"},
      {"NaN", Kind::beyond, "0"},
      {"-NaN", Kind::beyond, "0"},
      {" nan ", Kind::beyond, "0"},
      {"ｉｎｆ", Kind::beyond, "0"},
      {"－Ｉｎｆｉｎｉｔｙ", Kind::beyond, "0"},
      {"∞", Kind::beyond, "0"},
      {"-∞", Kind::beyond, "0"},
      {"-1e38", Kind::beyond, "0"},
      {"100000000000000000000000000000000000000", Kind::beyond, "0"},
      {"99999999999999999999999999999999999999.9", Kind::beyond, "0"},
      {"5.10元", Kind::unreadable, "0"},
      {"100手", Kind::unreadable, "0"},
      {"1.2.3", Kind::unreadable, "0"},
      {"(5.00)", Kind::unreadable, "0"},
      {"1e", Kind::unreadable, "0"},
      {"10²", Kind::unreadable, "0"},
      {"①", Kind::none, "0"},
  };
  for (const auto& c : cases) {
    const CellNumber n = read_number(c.cell);
    EXPECT_EQ(n.kind, c.kind) << c.cell;
    // The value is checked for every kind, so a cell that gives no number must leave 0 there.
    EXPECT_EQ(n.value.str(), c.value) << c.cell;
  }
}

TEST(JournalImages, StrictBase64AndKinds) {
  EXPECT_EQ(journal::decode_base64("iVBORw=="), std::string("\x89PNG"));
  // Empty input decodes to an empty string, which differs from the nullopt of a refusal.
  EXPECT_EQ(journal::decode_base64(""), std::string());
  // The last text has eight characters, a multiple of four, so a length check alone would let its
  // line break through.
  for (const char* bad : {"iVBORw=", "iVBO Rw==", "iVBORw==iVBO", "iV=ORw==", "iVBORw=\n"}) {
    EXPECT_FALSE(journal::decode_base64(bad)) << bad;
  }
  EXPECT_EQ(journal::image_kind("\x89PNG\r\n\x1a\n"), "png");
  EXPECT_EQ(journal::image_kind("\xFF\xD8\xFF\xE0"), "jpeg");
  // The explicit length 12 keeps the zero bytes of the size field; read as a C string, the text
  // would end before WEBP.
  EXPECT_EQ(journal::image_kind(std::string("RIFF\x10\0\0\0WEBP", 12)), "webp");
  // A GIF is a real image, yet it has no kind here.
  EXPECT_EQ(journal::image_kind("GIF89a"), std::nullopt);
}

}  // namespace
}  // namespace qx::portfolio
