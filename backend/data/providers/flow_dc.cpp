#include "data/providers/flow_dc.h"

#include "data/endpoints.h"

namespace qx::prov {

namespace {

// The web pages' public access token of the quote lists.
constexpr std::string_view kPushUt = "b2884a393a59ad64002292a3e90d46a5";

void check_cancel(std::string_view impl, const FetchContext& ctx) {
  if (ctx.cancelled()) throw data::FetchError("Cancelled", std::string(impl) + ": the call was cancelled");
}

// The data centre's code of a refusal (0 when it gives none) and its message.
struct DcRefusal {
  long long code = 0;
  std::string message;
};

DcRefusal refusal_of(const WireJson& doc) {
  DcRefusal r;
  if (auto code = doc.find("code"); code != doc.end() && code->is_number()) r.code = code->get<long long>();
  if (auto msg = doc.find("message"); msg != doc.end() && msg->is_string()) r.message = msg->get<std::string>();
  return r;
}

bool is_no_data(const DcRefusal& r) {
  return r.code == 9201 || r.message.find("返回数据为空") != std::string::npos;
}

ProviderError page_cap_error(const DcRequest& request, const std::string& what) {
  return ProviderError("SiteError", request.impl + ": report " + request.report + " " + what +
                                        "; the data centre serves no page past " + std::to_string(DC_MAX_PAGES) +
                                        " (page " + std::to_string(DC_MAX_PAGES + 1) + " answers code 9701)");
}

long long int_member(const WireJson& obj, std::string_view key, long long fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (it->is_number()) return it->get<long long>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

}  // namespace

data::RequestOptions call_options(const FetchContext& ctx, bool limit) {
  data::RequestOptions o;
  o.limit = limit;
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) o.deadline = ctx.deadline;
  o.cancel = ctx.cancel;
  return o;
}

Table dc_fetch(const DcRequest& request, std::span<const WireField> fields, const FetchContext& ctx, bool* no_data) {
  RawTableBuilder builder(request.impl, fields);
  if (no_data) *no_data = false;
  long long pages = 1;
  long long expected = -1;
  const auto url = data::endpoint_url(request.endpoint, request.path);
  for (long long page = 1; page <= pages; ++page) {
    check_cancel(request.impl, ctx);
    auto options = call_options(ctx, page > 1 || !request.first_paced);
    options.params = {{"reportName", request.report},
                      {"pageNumber", std::to_string(page)},
                      {"pageSize", std::to_string(request.page_size)}};
    for (const auto& p : request.params) options.params.push_back(p);
    options.headers = {{"Referer", "https://data.eastmoney.com/"}};
    auto resp = data::get(request.source, url, options);
    auto doc = parse_wire_json(request.impl, resp.body);
    if (!doc.is_object()) throw parse_error(request.impl, "the answer is not an object");
    auto res = doc.find("result");
    auto success = doc.find("success");
    const bool refused = (success != doc.end() && success->is_boolean() && !success->get<bool>()) ||
                         (res != doc.end() && res->is_null());
    if (refused) {
      auto why = refusal_of(doc);
      if (is_no_data(why)) {
        if (page == 1) {
          if (no_data) *no_data = true;
          return builder.finish();
        }
        throw parse_error(request.impl, "page " + std::to_string(page) + " answered no data");
      }
      const std::string told = "code " + std::to_string(why.code) + ": " +
                               (why.message.empty() ? std::string("no message") : why.message);
      if (why.code == 9701)
        throw page_cap_error(request, "answered page " + std::to_string(page) + " with " + told);
      throw ProviderError("SiteError", request.impl + ": the data centre refused report " + request.report + " (" +
                                           told + ")");
    }
    if (res == doc.end()) throw missing_field(request.impl, "result");
    if (!res->is_object()) throw parse_error(request.impl, "result is not an object");
    if (page == 1) {
      pages = int_member(*res, "pages", 1);
      expected = int_member(*res, "count", -1);
      if (pages > DC_MAX_PAGES)
        throw page_cap_error(request, "counts " + std::to_string(expected) + " rows in " + std::to_string(pages) +
                                          " pages of " + std::to_string(request.page_size));
    }
    auto data_it = res->find("data");
    if (data_it == res->end() || !data_it->is_array()) throw missing_field(request.impl, "result.data");
    builder.append(*data_it);
  }
  if (expected >= 0 && static_cast<long long>(builder.rows()) < expected)
    throw parse_error(request.impl, "read " + std::to_string(builder.rows()) + " rows of the site's " +
                                        std::to_string(expected));
  return builder.finish();
}

Table clist_fetch(std::string_view impl, std::string_view source, const data::HeaderList& params,
                  std::span<const WireField> fields, const FetchContext& ctx, int page_size) {
  RawTableBuilder builder(impl, fields);
  const auto url = data::endpoint_url("em.push2", "/api/qt/clist/get");
  long long total = -1;
  for (long long page = 1;; ++page) {
    check_cancel(impl, ctx);
    auto options = call_options(ctx, page > 1);
    options.params = {{"pn", std::to_string(page)}, {"pz", std::to_string(page_size)}, {"po", "1"}, {"np", "1"},
                      {"ut", std::string(kPushUt)}, {"fltt", "2"}, {"invt", "2"}};
    for (const auto& p : params) options.params.push_back(p);
    auto resp = data::get(source, url, options);
    auto doc = parse_wire_json(impl, resp.body);
    if (!doc.is_object()) throw parse_error(impl, "the answer is not an object");
    auto data_it = doc.find("data");
    if (data_it == doc.end()) throw missing_field(impl, "data");
    if (data_it->is_null()) {
      if (page == 1) return builder.finish();  // the site's empty list
      throw parse_error(impl, "page " + std::to_string(page) + " answered no data");
    }
    if (page == 1) total = int_member(*data_it, "total", -1);
    auto diff = data_it->find("diff");
    if (diff == data_it->end()) throw missing_field(impl, "data.diff");
    auto before = builder.rows();
    builder.append(*diff);
    if (total < 0 || static_cast<long long>(builder.rows()) >= total) break;
    if (builder.rows() == before)
      throw parse_error(impl, "read " + std::to_string(builder.rows()) + " rows of the site's " + std::to_string(total));
    if (page > 2000) throw parse_error(impl, "too many pages");
  }
  return builder.finish();
}

}  // namespace qx::prov
