// SEC EDGAR answers for the fake upstream, shaped as the SEC provider's
// fixtures (backend/data/providers/tests/fixtures/sec): a filer's filing list
// and, per filing, the folder index, the cover page and the information
// table. Used by the 13F end-to-end test and its benchmark.
#pragma once
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"
#include "core/testing/http_client.h"
#include "fake_upstream.h"

namespace qx::sec_fake {

using json = nlohmann::ordered_json;

// One row of the information table. An empty put_call means a plain share position.
struct Position {
  std::string issuer, cusip;
  long value, shares;
  std::string put_call;
};

// Builds the table with every element under the ns1 prefix, so a reader has to cope with
// namespaced tags. Text goes in as given: an issuer with an ampersand must arrive already escaped.
// No rows gives a valid table with an empty root.
inline std::string infotable(const std::vector<Position>& rows) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ns1:informationTable "
      "xmlns:ns1=\"http://www.sec.gov/edgar/document/thirteenf/informationtable\">\n";
  for (const auto& p : rows) {
    xml += "<ns1:infoTable><ns1:nameOfIssuer>" + p.issuer + "</ns1:nameOfIssuer><ns1:titleOfClass>COM" +
           "</ns1:titleOfClass><ns1:cusip>" + p.cusip + "</ns1:cusip><ns1:value>" + std::to_string(p.value) +
           "</ns1:value><ns1:shrsOrPrnAmt><ns1:sshPrnamt>" + std::to_string(p.shares) +
           "</ns1:sshPrnamt><ns1:sshPrnamtType>SH</ns1:sshPrnamtType></ns1:shrsOrPrnAmt>";
    // The element is left out, not written empty, when the position is no option.
    if (!p.put_call.empty()) xml += "<ns1:putCall>" + p.put_call + "</ns1:putCall>";
    xml += "</ns1:infoTable>\n";
  }
  return xml + "</ns1:informationTable>\n";
}

// The cover page uses a default namespace without a prefix, unlike the table. The amendment block
// depends only on the amendment argument, not on the form, so a caller faking an amended filing
// sets both.
inline std::string cover(const std::string& form, const std::string& amendment) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<edgarSubmission xmlns=\"http://www.sec.gov/edgar/thirteenffiler\">"
      "<headerData><submissionType>" + form + "</submissionType></headerData><formData><coverPage>";
  if (!amendment.empty())
    xml += "<isAmendment>true</isAmendment><amendmentInfo><amendmentType>" + amendment +
           "</amendmentType></amendmentInfo>";
  return xml + "</coverPage></formData></edgarSubmission>\n";
}

// The accession is written with its dashes; serve strips them where the folder path needs it.
struct Filing {
  std::string accession, filed, period, form, amendment;
  std::vector<Position> rows;
};

// Registers the filing list for one filer and three documents per filing. The same cik appears in
// two shapes: as given in the folder paths, and padded in the filing list's path.
inline void serve(fake::FakeUpstream& fake, const std::string& cik, const std::vector<Filing>& filings) {
  // The list is stored by column: entry k of each array describes filing k, so every filing must
  // push to all five. With no filings the arrays stay empty but present.
  json recent = {{"accessionNumber", json::array()}, {"filingDate", json::array()}, {"reportDate", json::array()},
                 {"form", json::array()},            {"primaryDocument", json::array()}};
  for (const auto& f : filings) {
    recent["accessionNumber"].push_back(f.accession);
    recent["filingDate"].push_back(f.filed);
    recent["reportDate"].push_back(f.period);
    recent["form"].push_back(f.form);
    recent["primaryDocument"].push_back("primary_doc.xml");
    // The folder name is the accession without dashes: 0001234567-26-000001 becomes
    // 000123456726000001.
    std::string digits;
    for (char c : f.accession)
      if (c != '-') digits += c;
    const std::string folder = "/sec.archives/Archives/edgar/data/" + cik + "/" + digits + "/";
    // The names listed here must match the two document routes registered below, since the index
    // is what points a reader to them.
    json index = {{"directory",
                   {{"name", folder},
                    {"item", json::array({json{{"name", "primary_doc.xml"}}, json{{"name", "infotable.xml"}}})}}}};
    fake.on("GET", folder + "index.json", fake::Reply::json(index.dump()));
    fake.on("GET", folder + "primary_doc.xml", fake::Reply::text(cover(f.form, f.amendment)));
    fake.on("GET", folder + "infotable.xml", fake::Reply::text(infotable(f.rows)));
  }
  json answer = {{"cik", cik}, {"name", "BERKSHIRE HATHAWAY INC"}, {"filings", {{"recent", recent}}}};
  // Pads to ten digits: "12345" gets five zeros and becomes "0000012345". A cik longer than ten
  // characters would wrap the unsigned subtraction, so it must not exceed that.
  std::string padded = std::string(10 - cik.size(), '0') + cik;
  fake.on("GET", "/sec.data/submissions/CIK" + padded + ".json", fake::Reply::json(answer.dump()));
}

// A client of the backend under test: calls routes and runs a task to its end.
struct Client {
  // Held by reference, so the process must outlive the client.
  testing::BackendProcess& p;
  testing::HttpOptions h;
  explicit Client(testing::BackendProcess& proc) : p(proc) {
    h.headers = {{"X-Quibex-Token", p.token()}, {"Content-Type", "application/json"}};
  }
  // Returns the parsed body whatever the HTTP status, so an error answer reaches the caller as
  // JSON.
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testing::http_request(method, p.base_url() + path, body, h);
    return parse_json(r.body);
  }
  // Starts the task and polls its job for up to 120 seconds. A failed job is returned like a
  // succeeded one, so callers check the status; only a job that reaches neither state throws.
  json run(const std::string& task) {
    // An answer without a job_id throws here, before any polling.
    const std::string id = call("POST", "/api/v1/sync/tasks/" + task + "/run")["data"]["job_id"].get<std::string>();
    // Declared outside the lambda so that the last polled state survives for the return value and
    // the timeout message.
    json job;
    const bool ended = testing::eventually(
        [&] {
          job = call("GET", "/api/v1/jobs/" + id)["data"];
          return job["status"] == "succeeded" || job["status"] == "failed";
        },
        std::chrono::seconds(120));
    if (!ended) throw std::runtime_error(task + " did not end: " + job.dump());
    return job;
  }
};

}  // namespace qx::sec_fake
