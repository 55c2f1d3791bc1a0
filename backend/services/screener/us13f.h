// The 13F download (task us13f): for each enabled tracked US institution,
// the information tables of its 8 latest report periods, amendments applied,
// values brought to dollars and repeated positions merged, written to
// us13f_filings and us13f_holdings; then each new CUSIP mapped to a US
// ticker (cusip_map), falling back to issuer-name matching without storing
// a mapping when the mapping service fails.
//
// Without the setting data.sec_user_agent no SEC request leaves: the run
// records that and returns skipped "no_user_agent". One investor's failure
// is recorded and counted; the others go on.
//
// Thread-safety: run on a job thread; writes go through the DuckDB writer.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::screener::us13f {

inline constexpr std::string_view TASK = "us13f";
inline constexpr std::size_t MAX_PERIODS = 8;

struct Doc {
  std::string accession, form;
  std::int32_t filed = 0;
};
// Report period -> documents (base report first, then the amendments filed
// on or after it), for the 8 latest periods. `filings`: accession,
// filing_date, report_date, form.
std::map<std::int32_t, std::vector<Doc>> plan_periods(const Table& filings);

// The merged positions of one period (issuer, title, cusip, value, shares,
// share_type, put_call), or nullopt when no document gives any.
std::optional<Table> build_period(Runtime& rt, std::string_view cik, const std::vector<Doc>& docs);

// Holding rows written for the investor.
std::int64_t process_cik(Runtime& rt, std::string_view cik, jobs::JobContext* ctx = nullptr);
// The number of CUSIPs that had no mapping row.
std::int64_t map_cusips(Runtime& rt);
Json run(Runtime& rt, jobs::JobContext& ctx);

}  // namespace qx::screener::us13f
