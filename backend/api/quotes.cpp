// Live quote route (/api/v1/quotes): get_quotes over HTTP.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "data/symbols.h"
#include "data/text.h"
#include "schemas/quotes.h"
#include "services/market/quotes.h"

namespace qx::api {
namespace {

std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view p = text.substr(start, end - start);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    if (!p.empty()) out.emplace_back(p);
    start = end + 1;
  }
  return out;
}

}  // namespace

void add_quotes_routes(RouteGroup& g) {
  g.get("", [](const Call& call, const schemas::QuotesQuery& q) {
     // Read as a whole first, so that a full-width comma parts codes too.
     std::vector<std::string> symbols = pieces(data::nfkc_text(q.symbols));
     for (auto& s : symbols) s = data::read_symbol(s);
     if (symbols.size() > schemas::MAX_SYMBOLS) {
       throw bad_request("一次最多查询 " + std::to_string(schemas::MAX_SYMBOLS) + " 个代码",
                         Json{{"count", symbols.size()}});
     }
     // A code its market cannot have ("SZ:1") is named with the unknown ones, not asked of a source.
     std::vector<std::string> formed;
     for (const auto& s : symbols)
       if (data::is_well_formed_symbol(s)) formed.push_back(s);
     QuotesResult r = get_quotes(call.rt, formed);
     auto listed = [](const std::vector<std::string>& list, const std::string& s) {
       return std::find(list.begin(), list.end(), s) != list.end();
     };
     std::vector<std::string> unknown;  // request order, no repeats
     for (const auto& s : symbols)
       if ((!data::is_well_formed_symbol(s) || listed(r.unknown, s)) && !listed(unknown, s)) unknown.push_back(s);
     std::optional<std::string> note;
     if (!unknown.empty()) {
       std::string joined;
       for (const auto& s : unknown) joined += (joined.empty() ? "" : "、") + s;
       note = "无法识别的代码：" + joined;
     }
     Envelope<std::vector<Quote>> e;
     e.data = std::move(r.quotes);
     e.meta = merge_meta(r.parts, note);
     return e;
   }).summary("实时行情");
}

}  // namespace qx::api
