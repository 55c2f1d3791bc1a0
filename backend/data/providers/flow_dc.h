// The Eastmoney data-centre report client used by the report datasets of the
// money-flow, Hong Kong, financial-statement and corporate-event providers:
// one paged GET of `<endpoint>/api/data/v1/get` (or the securities variant)
// per page, each page paced on the implementation's source group, the call's
// deadline and cancel flag on every request, and the rows of each page
// appended to the raw table as they arrive (the JSON of one page at a time is
// held, never the whole answer).
//
// A failing page, an answer that cannot be read, or fewer rows than the
// site's own count fail the whole fetch: never a partial table. The site's
// "no data" answer (result null with code 9201 or the message "返回数据为空")
// on the first page is an empty table; anywhere else it is a failure. Any
// other refusal (`success` false, or no result) is the site's own failure
// naming the report, its code and message. The data centre serves no page
// past DC_MAX_PAGES (page 101 answers code 9701, the code it also gives when
// busy): a report whose first page counts more pages fails at once, naming
// the cap, and so does a 9701 on any page.
//
// Also here: the push2 quote-list client (clist) for whole-market rankings.
//
// Callers: the providers of this family. Safe on any thread.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "core/base/table.h"
#include "data/http.h"
#include "data/providers/flow_util.h"
#include "data/router/capability.h"

namespace qx::prov {

// The last page number the data centre serves.
inline constexpr int DC_MAX_PAGES = 100;

struct DcRequest {
  std::string impl;                 // for error texts
  std::string source;               // rate-limit group: "em" or "em_dc"
  std::string endpoint = "em.datacenter";
  std::string path = "/api/data/v1/get";
  std::string report;               // reportName
  data::HeaderList params;          // everything but reportName, pageNumber and pageSize
  // Rows per page: 500 is what every report honours; a bigger page only for
  // reports known to honour it (a clamped page trips the count check).
  int page_size = 500;
  // The router has just paced this group for the first request; a second
  // dataset of the same call sets false so its first page waits too.
  bool first_paced = true;
};

// All pages of a report as a raw table with the fields' site names.
// Throws ProviderError ParseError for unreadable answers and short row counts,
// SiteError for the site's refusals and reports past the page cap,
// data::FetchError for transport and HTTP failures. A "no data" first page
// gives an empty table with the fields' columns and `no_data` set.
Table dc_fetch(const DcRequest& request, std::span<const WireField> fields, const FetchContext& ctx,
               bool* no_data = nullptr);

// The standard request options of a call: deadline and cancel from ctx, pacing
// on (limit) or off for the first request the router has already paced.
data::RequestOptions call_options(const FetchContext& ctx, bool limit);

// The push2 whole-market list (clist/get), every page of `page_size`, until the
// site's total is read. `params` holds fs, fields, fid and the like.
Table clist_fetch(std::string_view impl, std::string_view source, const data::HeaderList& params,
                  std::span<const WireField> fields, const FetchContext& ctx, int page_size = 100);

}  // namespace qx::prov
