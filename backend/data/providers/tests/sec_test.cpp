// SEC EDGAR and OpenFIGI: the contact header (and no request without it),
// archive addressing, the namespaced XML reader, and the mapping's batches.
#include "misc_test_util.h"

#include <chrono>
#include <cmath>

#include "data/http.h"
#include "data/providers/sec.h"
#include "data/rate_limit.h"
#include "data/symbols.h"

namespace qx::misc_test {
namespace {

using SecWire = Upstream;

void set_contact(std::optional<std::string> ua, std::optional<std::string> figi_key = std::nullopt) {
  ProviderOps ops;
  ops.sec_user_agent = [ua] { return ua; };
  ops.secret = [figi_key](std::string_view name) -> std::optional<std::string> {
    return name == "openfigi_api_key" ? figi_key : std::nullopt;
  };
  provider_context().inject(std::move(ops));
}

TEST(SecAddress, FolderUsesThePlainCikAndTheAccessionDigits) {
  for (const char* cik : {"1067983", "0001067983", "CIK1067983"}) {
    EXPECT_EQ(data::cik10(cik), "0001067983") << cik;
    EXPECT_EQ(sec::archive_folder(cik, "0000950123-24-002518"), "/Archives/edgar/data/1067983/000095012324002518/")
        << cik;
  }
}

TEST(SecFolder, PicksTheInformationTableAndThePrimaryDocument) {
  struct Case {
    const char* name;
    const char* items;
    const char* table;
    bool primary;
  };
  const Case cases[] = {
      {"primary and another", R"([{"name":"a.txt"},{"name":"PRIMARY_DOC.XML"},{"name":"infotable.xml"}])",
       "infotable.xml", true},
      {"single other xml", R"([{"name":"Form13F.XML"},{"name":"x.htm"}])", "Form13F.XML", false},
      {"only the primary", R"([{"name":"primary_doc.xml"}])", nullptr, true},
  };
  for (const auto& c : cases) {
    auto files = sec::pick_folder_files(parse_json(std::string(R"({"directory":{"item":)") + c.items + "}}"));
    EXPECT_EQ(files.has_primary, c.primary) << c.name;
    EXPECT_EQ(files.table.value_or("<none>"), c.table ? c.table : "<none>") << c.name;
  }
  EXPECT_EQ(provider_error_kind([] { sec::pick_folder_files(parse_json(R"({"directory":{}})")); }), "ParseError");
}

TEST(SecInfoTable, ReadsHoldingsByLocalNameWithTheAmendmentType) {
  const std::string table = R"(<?xml version="1.0"?>
<!DOCTYPE x [<!ENTITY boom "boom">]>
<informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable" xmlns:n="urn:n">
  <!-- a comment <infoTable> -->
  <infoTable>
    <nameOfIssuer>AT&amp;T INC</nameOfIssuer><titleOfClass>COM</titleOfClass>
    <cusip>00206r102</cusip><value> 1,234,567 </value>
    <shrsOrPrnAmt><sshPrnamt>10,000</sshPrnamt><sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt>
    <putCall>Put</putCall>
  </infoTable>
  <n:infoTable>
    <n:nameOfIssuer><![CDATA[A <B> C]]></n:nameOfIssuer><n:cusip/><n:value>n/a</n:value>
    <n:otherManager><n:sshPrnamt>5</n:sshPrnamt></n:otherManager>
  </n:infoTable>
</informationTable>)";
  const std::string primary =
      R"(<edgarSubmission xmlns:x="u"><x:coverPage><x:amendmentInfo><x:amendmentType> new holdings </x:amendmentType></x:amendmentInfo></x:coverPage></edgarSubmission>)";
  Table t = sec::parse_infotable(table, primary);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.column_names(),
            (std::vector<std::string>{"issuer", "title", "cusip", "value", "shares", "share_type", "put_call"}));
  EXPECT_EQ(text(t, "issuer", 0), "AT&T INC");
  EXPECT_EQ(text(t, "cusip", 0), "00206R102");
  EXPECT_EQ(num(t, "value", 0), 1234567);
  EXPECT_EQ(num(t, "shares", 0), 10000);
  EXPECT_EQ(text(t, "share_type", 0), "SH");
  EXPECT_EQ(text(t, "put_call", 0), "PUT");
  EXPECT_EQ(text(t, "issuer", 1), "A <B> C");
  EXPECT_EQ(text(t, "cusip", 1), "");
  EXPECT_EQ(text(t, "put_call", 1), "");
  EXPECT_TRUE(std::isnan(num(t, "value", 1)));
  EXPECT_TRUE(std::isnan(num(t, "shares", 1)));  // sshPrnamt outside shrsOrPrnAmt is not the shares
  EXPECT_EQ(t.attrs.at("amendment_type"), "NEW HOLDINGS");

  EXPECT_FALSE(sec::parse_infotable(table, std::nullopt).attrs.count("amendment_type"));
  EXPECT_FALSE(sec::parse_infotable(table, "<a><amendmentType> </amendmentType></a>").attrs.count("amendment_type"));

  for (std::string broken : {table.substr(0, table.size() / 2), std::string("<a><b></a></b>"), std::string(""),
                             std::string("<a></a><b/>")}) {
    std::string msg;
    EXPECT_EQ(provider_error_kind([&] { sec::parse_infotable(broken, std::nullopt); }, &msg), "ParseError") << broken;
    EXPECT_NE(msg.find("sec.infotable"), std::string::npos);
  }
}

TEST(SecLists, SubmissionsAndSearch) {
  Table f = sec::parse_submissions(parse_json(R"({"name":"BERKSHIRE","filings":{"recent":{
      "accessionNumber":["a1","a2","a3"],"filingDate":["2024-11-14","bad","2024-05-15"],
      "reportDate":["2024-09-30","",""],"form":["13F-HR","13F-HR/A","4"],"primaryDocument":["p1","p2"]}}})"));
  ASSERT_EQ(f.rows(), 2u);  // the shortest array
  EXPECT_EQ(f.attrs.at("name"), "BERKSHIRE");
  EXPECT_TRUE(f.col("filing_date").is_null(1));
  EXPECT_TRUE(f.col("report_date").is_null(1));
  EXPECT_EQ(text(f, "form", 1), "13F-HR/A");
  EXPECT_EQ(sec::parse_submissions(parse_json(R"({"name":"X","filings":{"recent":{"accessionNumber":[],
      "filingDate":[],"reportDate":[],"form":[],"primaryDocument":[]}}})")).rows(), 0u);  // a filer without filings
  std::string msg;
  EXPECT_EQ(provider_error_kind([&] { sec::parse_submissions(parse_json(R"({"name":"X","filings":{"recent":{"form":["4"]}}})")); }, &msg),
            "ParseError");  // arrays missing: a changed answer
  EXPECT_NE(msg.find("filings.recent.accessionNumber"), std::string::npos) << msg;

  Table s = sec::parse_entity_search(parse_json(
      R"({"hits":{"hits":[{"_id":"1067983","_source":{"entity":"BERKSHIRE"}},{"_id":"x1"},{"_id":"42"}]}})"));
  ASSERT_EQ(s.rows(), 2u);
  EXPECT_EQ(text(s, "cik", 0), "0001067983");
  EXPECT_EQ(text(s, "name", 1), "");
}

TEST_F(SecWire, NoRequestWithoutTheContactAndTheContactOnEveryRequest) {
  for (std::string_view cap : {"us.13f", "us.13f_infotable", "us.entity_search"}) {
    for (std::optional<std::string> ua : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
      set_contact(ua);
      std::string msg;
      bool counted = true;
      EXPECT_EQ(provider_error_kind([&] { run(cap, Json{{"cik", "1067983"}, {"q", "x"}}); }, &msg, &counted),
                "MissingUserAgent")
          << cap;
      EXPECT_EQ(msg, "未设置 SEC User-Agent");
      EXPECT_FALSE(counted);
    }
  }
  EXPECT_TRUE(fake.requests().empty());

  set_contact("  Jane Doe jane@example.org ");
  Table f = run("us.13f", Json{{"cik", "1067983"}});
  EXPECT_EQ(f.rows(), 2u);
  EXPECT_EQ(f.attrs.at("name"), "BERKSHIRE HATHAWAY INC");
  Table s = run("us.entity_search", Json{{"q", "berkshire"}});
  EXPECT_EQ(s.rows(), 2u);
  Table h = run("us.13f_infotable", Json{{"cik", "0001067983"}, {"accession", "0000950123-24-002518"}});
  ASSERT_EQ(h.rows(), 2u);
  EXPECT_EQ(h.attrs.at("amendment_type"), "RESTATEMENT");
  EXPECT_EQ(text(h, "issuer", 1), "AT&T INC");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);  // submissions, search, index, primary document, table
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("user-agent"), "Jane Doe jane@example.org") << r.path;
    EXPECT_EQ(r.header("accept-encoding"), "gzip, deflate") << r.path;
  }
  EXPECT_EQ(query_param(reqs[1].query, "keysTyped"), "berkshire");
  EXPECT_EQ(reqs[3].path, "/sec.archives/Archives/edgar/data/1067983/000095012324002518/primary_doc.xml");
  EXPECT_EQ(reqs[4].path, "/sec.archives/Archives/edgar/data/1067983/000095012324002518/Form13fInfoTable.xml");

  fake.on("GET", "/sec.archives/Archives/edgar/data/1/000000000000000001/index.json",
          fake::Reply::json(R"({"directory":{"item":[{"name":"primary_doc.xml"}]}})"));
  std::string msg;
  EXPECT_EQ(provider_error_kind([&] { run("us.13f_infotable", Json{{"cik", "1"}, {"accession", "0000000000-00-000001"}}); }, &msg),
            "ParseError");
  EXPECT_EQ(msg, "no information table xml");
}

TEST(FigiMatch, PrefersTheUsListing) {
  Table t = sec::parse_figi(parse_json(R"([
      {"cusip":"1","data":[{"ticker":"AAA","exchCode":"UN","figi":"F1","name":"A"},{"ticker":"AAA","exchCode":"US","figi":"F2","name":"A"}]},
      {"cusip":"2","data":[{"ticker":"BBB","exchCode":"LN","figi":"F3"}]},
      {"cusip":"3","warning":"No identifier found."},
      {"cusip":"4","data":[]}])"));
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(text(t, "figi", 0), "F2");
  EXPECT_EQ(text(t, "exch_code", 0), "US");
  EXPECT_EQ(text(t, "exch_code", 1), "LN");
  EXPECT_EQ(text(t, "name", 1), "<null>");
}

TEST_F(SecWire, MappingFallsBackToBatchesOfTenAfterA413) {
  set_contact(std::nullopt, "figi-secret-key");
  std::vector<std::string> cusips;
  for (int i = 0; i < 25; ++i) cusips.push_back("C" + std::to_string(100 + i));
  // The batch of 25 is too large; then each smaller batch finds its first CUSIP only.
  fake.on("POST", "/openfigi/v3/mapping",
          std::vector<fake::Reply>{fake::Reply::json(R"({"error":"too large"})", 413),
                                   fake::Reply::json(R"([{"data":[{"ticker":"T1","exchCode":"US"}]},{}])"),
                                   fake::Reply::json(R"([{"data":[{"ticker":"T2","exchCode":"US"}]}])"),
                                   fake::Reply::json(R"([{"data":[{"ticker":"T3","exchCode":"US"}]},{},{},{},{},{}])")});
  const auto& impl = *process_registry().find("us.cusip_map")->front();
  data::limiter().wait("openfigi");  // what the router does before the call
  const auto start = std::chrono::steady_clock::now();
  RawAnswer raw = impl.fetch_raw(Json{{"cusips", cusips}}, FetchContext{});
  Table t = *impl.normalize(raw, Json::object());
  ASSERT_EQ(t.rows(), 3u);
  EXPECT_EQ(text(t, "cusip", 0), "C100");
  EXPECT_EQ(text(t, "cusip", 1), "C110");
  EXPECT_EQ(text(t, "cusip", 2), "C120");
  EXPECT_EQ(text(t, "ticker", 2), "T3");

  auto reqs = fake.requests("/openfigi/");
  ASSERT_EQ(reqs.size(), 4u);
  const std::size_t sizes[] = {25, 10, 10, 5};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    Json body = parse_json(reqs[i].body);
    ASSERT_TRUE(body.is_array());
    EXPECT_EQ(body.size(), sizes[i]);
    EXPECT_EQ(body[0]["idType"], "ID_CUSIP");
    EXPECT_EQ(reqs[i].header("x-openfigi-apikey"), "figi-secret-key");
    EXPECT_EQ(reqs[i].header("content-type"), "application/json");
    EXPECT_EQ(reqs[i].query.find("figi-secret-key"), std::string::npos);
    // Each batch waits 2.5 s after the one before. The server may log a request
    // late under load, never early, so the bound is taken from the start.
    EXPECT_GE(reqs[i].at - start, std::chrono::milliseconds(2500 * static_cast<int>(i) - 50)) << i;
  }
  EXPECT_EQ(parse_json(reqs[1].body)[0]["idValue"], "C100");
  EXPECT_EQ(parse_json(reqs[3].body)[4]["idValue"], "C124");
}

TEST_F(SecWire, MappingWithoutKeySendsTensAndFailsOnOtherErrors) {
  set_contact(std::nullopt, std::nullopt);
  data::limiter().set_interval("openfigi", 0.01);  // spacing is checked above
  Table t = run("us.cusip_map", Json{{"cusips", {"037833100"}}});
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(text(t, "ticker", 0), "AAPL");
  EXPECT_EQ(fake.requests("/openfigi/").at(0).header("x-openfigi-apikey"), "");

  fake.on("POST", "/openfigi/v3/mapping", fake::Reply::json(R"({"error":"slow down"})", 429));
  try {
    run("us.cusip_map", Json{{"cusips", {"037833100"}}});
    FAIL() << "no failure";
  } catch (const data::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 429);
  }
  fake.on("POST", "/openfigi/v3/mapping", fake::Reply::json(R"({"error":"too large"})", 413));
  EXPECT_THROW(run("us.cusip_map", Json{{"cusips", {"1", "2"}}}), data::HttpStatusError);  // no fallback below 10
  data::limiter().set_interval("openfigi", 2.5);
}

}  // namespace
}  // namespace qx::misc_test
