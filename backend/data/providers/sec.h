// The SEC EDGAR and OpenFIGI provider: an institution's recent filings, the
// holdings of one 13F filing, a name search over EDGAR's filers and the
// mapping of CUSIP codes to tickers, for the tracked-investor features.
//
// Every SEC request carries the user's own contact text (the setting
// data.sec_user_agent, read through the provider context at each request) as
// its User-Agent; without it no SEC request is sent and the fetch fails with
// MissingUserAgent, which the router does not count against the source (it
// says nothing about the service). The contact is never logged.
//
// Callers: the source router through bind_sec_providers (us.13f,
// us.13f_infotable, us.entity_search, us.cusip_map), the tests and the benchmark.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/table.h"
#include "data/http.h"
#include "data/router/capability.h"

namespace qx::sec {

inline constexpr std::array<std::string_view, 5> FILING_COLUMNS = {"accession", "filing_date", "report_date", "form",
                                                                   "primary_document"};
inline constexpr std::array<std::string_view, 7> HOLDING_COLUMNS = {"issuer", "title",    "cusip",   "value",
                                                                    "shares", "share_type", "put_call"};
inline constexpr std::array<std::string_view, 5> FIGI_COLUMNS = {"cusip", "ticker", "name", "figi", "exch_code"};
inline constexpr std::size_t FIGI_BATCH_NO_KEY = 10;
inline constexpr std::size_t FIGI_BATCH_KEY = 100;
// Information tables of filings filed before this date state `value` in
// thousands of dollars, later ones in dollars (the 13F job scales; the values
// are passed on as written).
inline constexpr std::string_view VALUE_IN_DOLLARS_FROM = "2023-01-03";
inline constexpr std::string_view MISSING_USER_AGENT = "未设置 SEC User-Agent";
// The cap on an information table or CFTC-sized answer.
inline constexpr std::size_t MAX_FILING_BODY = 256u << 20;

// The trimmed contact setting; ProviderError "MissingUserAgent" (not counted)
// when it is empty or absent.
std::string user_agent();

// Options of one SEC request: the router's deadline, User-Agent = user_agent()
// and Accept-Encoding "gzip, deflate". Fails like user_agent().
data::RequestOptions sec_request_options(const FetchContext& ctx, bool first);

// "/Archives/edgar/data/{cik without leading zeros}/{accession digits}/".
std::string archive_folder(std::string_view cik, std::string_view accession);

// The submissions answer as the filing table with the attribute "name".
Table parse_submissions(const Json& answer);
// The entity search answer as the (cik, name) table.
Table parse_entity_search(const Json& answer);

// Of a folder index's file names: the information table (the first ".xml"
// other than "primary_doc.xml", any case) and whether the primary document is
// listed. The table is nullopt when there is none.
struct FolderFiles {
  std::optional<std::string> table;
  bool has_primary = false;
};
FolderFiles pick_folder_files(const Json& index);

// The holdings table of an information-table document, with the attribute
// "amendment_type" from the primary document when one was read and it has one.
// Malformed or truncated XML fails with ProviderError "ParseError".
Table parse_infotable(std::string_view table_xml, std::optional<std::string_view> primary_xml);

// OpenFIGI: the kept answer elements (each with "cusip" added) as FIGI_COLUMNS.
Table parse_figi(const Json& elements);

RawAnswer fetch_submissions(const Json& params, const FetchContext& ctx);
RawAnswer fetch_infotable(const Json& params, const FetchContext& ctx);
RawAnswer fetch_entity_search(const Json& params, const FetchContext& ctx);
RawAnswer fetch_figi(const Json& params, const FetchContext& ctx);
std::optional<Table> normalize_submissions(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_infotable(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_entity_search(const RawAnswer& raw, const Json& params);
std::optional<Table> normalize_figi(const RawAnswer& raw, const Json& params);

}  // namespace qx::sec
