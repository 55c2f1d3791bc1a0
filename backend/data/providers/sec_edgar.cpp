// SEC EDGAR filing lists and filer search, the contact header, and the
// family's binding.
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/misc_support.h"
#include "data/providers/sec.h"
#include "data/router/provider_context.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::sec {

std::string user_agent() {
  auto setting = provider_context().sec_user_agent();
  std::string ua = setting ? std::string(data::trim_text(*setting)) : std::string();
  if (ua.empty()) throw ProviderError("MissingUserAgent", std::string(MISSING_USER_AGENT), false);
  return ua;
}

std::string archive_folder(std::string_view cik, std::string_view accession) {
  std::string plain = data::cik10(cik);
  auto nz = plain.find_first_not_of('0');
  plain = nz == std::string::npos ? "0" : plain.substr(nz);
  std::string acc;
  for (char c : accession)
    if (c >= '0' && c <= '9') acc += c;
  return "/Archives/edgar/data/" + plain + "/" + acc + "/";
}

Table parse_submissions(const Json& answer) {
  if (!answer.is_object()) misc::parse_fail("sec.submissions", "body", "the answer is not an object");
  const Json& recent = misc::member(misc::member(answer, "filings"), "recent");
  if (!recent.is_object()) misc::parse_fail("sec.submissions", "filings.recent", "missing from the answer");
  static constexpr std::array<std::string_view, 5> kArrays = {"accessionNumber", "filingDate", "reportDate", "form",
                                                              "primaryDocument"};
  // A filer without filings has five empty arrays; a missing array means
  // the answer changed shape.
  std::size_t n = SIZE_MAX;
  for (auto a : kArrays) {
    const Json& arr = misc::member(recent, a);
    if (!arr.is_array()) misc::parse_fail("sec.submissions", "filings.recent." + std::string(a), "missing from the answer");
    n = std::min(n, arr.size());
  }
  Table t(std::vector<Column>{Column("accession", ColType::Text), Column("filing_date", ColType::Date),
                              Column("report_date", ColType::Date), Column("form", ColType::Text),
                              Column("primary_document", ColType::Text)});
  auto& c = t.columns();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < kArrays.size(); ++k) {
      auto v = misc::text(misc::member(recent, kArrays[k])[i]);
      if (k == 1 || k == 2) {
        auto d = v ? data::as_date(*v) : std::nullopt;
        if (d) c[k].push_int(*d);
        else c[k].push_null();
      } else if (v) {
        c[k].push_text(*v);
      } else {
        c[k].push_null();
      }
    }
  }
  if (auto name = misc::text_at(answer, "name")) t.attrs["name"] = *name;
  return t;
}

Table parse_entity_search(const Json& answer) {
  if (!answer.is_object()) misc::parse_fail("sec.entity_search", "body", "the answer is not an object");
  Table t(std::vector<Column>{Column("cik", ColType::Text), Column("name", ColType::Text)});
  const Json& hits = misc::member(misc::member(answer, "hits"), "hits");
  if (!hits.is_array()) misc::parse_fail("sec.entity_search", "hits.hits", "missing from the answer");
  for (const auto& h : hits) {
    auto id = misc::text_at(h, "_id");
    if (!id || id->empty() || id->find_first_not_of("0123456789") != std::string::npos) continue;
    t.columns()[0].push_text(data::cik10(*id));
    t.columns()[1].push_text(misc::text_at(misc::member(h, "_source"), "entity").value_or(""));
  }
  return t;
}

namespace {

data::RequestOptions sec_options(const FetchContext& ctx, bool first) {
  auto options = misc::options_for(ctx, first);
  options.headers = {{"User-Agent", user_agent()}, {"Accept-Encoding", "gzip, deflate"}};
  return options;
}

std::shared_ptr<const Json> json_raw(std::string_view source, std::string_view endpoint, const std::string& path,
                                     data::RequestOptions options) {
  auto r = misc::fetch(source, "sec", "GET", data::endpoint_url(endpoint, path), options);
  return std::make_shared<const Json>(misc::parse_body(source, r.body));
}

const Json* json_of(const RawAnswer& raw) {
  const auto* p = std::get_if<std::shared_ptr<const Json>>(&raw);
  return p && *p ? p->get() : nullptr;
}

}  // namespace

data::RequestOptions sec_request_options(const FetchContext& ctx, bool first) { return sec_options(ctx, first); }

RawAnswer fetch_submissions(const Json& params, const FetchContext& ctx) {
  auto options = sec_options(ctx, true);  // before the parameters: no contact, no request
  auto cik = misc::text_at(params, "cik");
  if (!cik || data::cik10(*cik).find_first_not_of('0') == std::string::npos)
    throw not_applicable_error("sec.submissions needs cik");
  return json_raw("sec.submissions", "sec.data", "/submissions/CIK" + data::cik10(*cik) + ".json", options);
}

RawAnswer fetch_entity_search(const Json& params, const FetchContext& ctx) {
  auto options = sec_options(ctx, true);
  auto q = misc::text_at(params, "q");
  if (!q || data::trim_text(*q).empty()) throw not_applicable_error("sec.entity_search needs q");
  options.params.emplace_back("keysTyped", *q);
  return json_raw("sec.entity_search", "sec.efts", "/LATEST/search-index", options);
}

std::optional<Table> normalize_submissions(const RawAnswer& raw, const Json&) {
  const Json* j = json_of(raw);
  if (!j) return parse_submissions(Json::object());
  return parse_submissions(*j);
}

std::optional<Table> normalize_entity_search(const RawAnswer& raw, const Json&) {
  const Json* j = json_of(raw);
  if (!j) return Table(std::vector<Column>{Column("cik", ColType::Text), Column("name", ColType::Text)});
  return parse_entity_search(*j);
}

}  // namespace qx::sec

namespace qx {

void bind_sec_providers() {
  bind_impl("sec.submissions", sec::fetch_submissions, sec::normalize_submissions);
  bind_impl("sec.infotable", sec::fetch_infotable, sec::normalize_infotable);
  bind_impl("sec.entity_search", sec::fetch_entity_search, sec::normalize_entity_search);
  bind_impl("openfigi.mapping", sec::fetch_figi, sec::normalize_figi);
}

}  // namespace qx
