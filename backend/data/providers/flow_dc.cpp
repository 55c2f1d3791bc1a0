#include "data/providers/flow_dc.h"

#include "data/endpoints.h"

namespace qx::prov {

namespace {

// The web pages' public access token of the quote lists.
constexpr std::string_view kPushUt = "b2884a393a59ad64002292a3e90d46a5";

void check_cancel(std::string_view impl, const FetchContext& ctx) {
  if (ctx.cancelled()) throw data::FetchError("Cancelled", std::string(impl) + ": the call was cancelled");
}

bool is_no_data(const WireJson& doc) {
  auto code = doc.find("code");
  if (code != doc.end() && code->is_number() && code->get<long long>() == 9201) return true;
  auto msg = doc.find("message");
  return msg != doc.end() && msg->is_string() && msg->get<std::string>().find("返回数据为空") != std::string::npos;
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
    if (res == doc.end() || res->is_null()) {
      if (is_no_data(doc)) {
        if (page == 1) {
          if (no_data) *no_data = true;
          return builder.finish();
        }
        throw parse_error(request.impl, "page " + std::to_string(page) + " answered no data");
      }
      std::string msg;
      if (auto m = doc.find("message"); m != doc.end() && m->is_string()) msg = m->get<std::string>();
      throw ProviderError("SiteError", request.impl + ": the site answered without a result (" +
                                           (msg.empty() ? std::string("no message") : msg) + ")");
    }
    if (!res->is_object()) throw parse_error(request.impl, "result is not an object");
    if (page == 1) {
      pages = int_member(*res, "pages", 1);
      expected = int_member(*res, "count", -1);
      if (pages > request.max_pages)
        throw parse_error(request.impl, "the site reports " + std::to_string(pages) + " pages, more than " +
                                            std::to_string(request.max_pages));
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
