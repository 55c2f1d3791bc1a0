// The Eastmoney site adapters: the requests to the portal's quote list
// (push2 clist), its K-line service (push2his kline) and its limit-move pools
// (push2ex), each turned into a raw table whose columns carry the portal's own
// Chinese names, so the normalisers (em.h) apply the column maps exactly as
// for any other answer.
//
// Every answer is read loudly: a body that is not JSON, or that lacks a
// member the adapter needs, fails with ProviderError kind "ParseError" naming
// the dataset and the member; a paged list whose pages stop short of the
// site's own total fails with kind "IncompleteList", so a partial list never
// passes as a whole one.
//
// Callers: the Eastmoney implementations (em_*.cpp). Their one data-centre
// report (valuation) goes through the report client of flow_dc.h.
// Thread-safety: free functions without state; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "data/http.h"
#include "data/router/capability.h"

namespace qx::em {

// One output column of a raw table: the site's column name and whether its
// cells are text (code, name, date) or numbers.
struct SiteColumn {
  std::string field;  // member of the answer's row object ("f12", "c", "TRADE_DATE")
  std::string name;   // the portal's Chinese column name
  bool text = false;
};

// The A-share filter of the quote list (Shanghai and Shenzhen main boards,
// STAR, ChiNext, Beijing).
inline constexpr std::string_view FS_A_SHARES = "m:0 t:6,m:0 t:80,m:1 t:2,m:1 t:23,m:0 t:81 s:2048";
// The ST filter and the "沪深重要指数" group.
inline constexpr std::string_view FS_ST = "m:0 f:4,m:1 f:4";
inline constexpr std::string_view FS_MAIN_INDICES = "b:MK0010";
// Rows per page of the quote list.
inline constexpr int CLIST_PAGE = 100;

// The whole quote list of a filter, page by page (`dataset` names the caller
// in errors). Fails with ParseError / IncompleteList as above, or with the
// HTTP layer's errors.
Table fetch_clist(std::string_view dataset, std::string_view fs, const std::vector<SiteColumn>& columns,
                  const FetchContext& ctx);

// K-line series of one security: `secid` as "1.600519", `klt` 101 for days
// or the minutes, `fqt` 0 unadjusted / 1 forward-adjusted, `beg`/`end` eight
// digits. Columns: `time_name` ("日期" or "时间"), 开盘, 收盘, 最高, 最低,
// 成交量, 成交额, 振幅, 涨跌幅, 涨跌额, 换手率. An answer whose data member
// is null (a code the portal does not know) gives a table with no rows.
Table fetch_kline(std::string_view dataset, const std::string& secid, int klt, int fqt, const std::string& beg,
                  const std::string& end, std::string_view time_name, const FetchContext& ctx);
// The parse half of fetch_kline (tests and the benchmark read bodies directly).
Table parse_kline(std::string_view dataset, std::string_view body, std::string_view time_name);

// One limit-move pool of a trading day (`api` the push2ex path such as
// "getTopicZTPool", `date` eight digits). A day without rows gives an empty
// table.
Table fetch_pool(std::string_view dataset, std::string_view api, std::string_view sort, const std::string& date,
                 const std::vector<SiteColumn>& columns, const FetchContext& ctx);

// A JSON cell as a number (numbers as they are, text through to_num, anything
// else NaN) and as text (numbers written out, null stays null).
double cell_number(const Json& cell);
std::optional<std::string> cell_text(const Json& cell);
// Rows of JSON objects to a raw table of the given columns.
Table rows_to_table(const std::vector<const Json*>& rows, const std::vector<SiteColumn>& columns);

// The ParseError of a dataset: "<dataset>: <what>".
ProviderError parse_error(std::string_view dataset, std::string_view what);

}  // namespace qx::em
