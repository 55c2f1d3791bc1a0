#include "data/providers/sina.h"

#include "core/base/log.h"
#include "data/http.h"
#include "data/normalize.h"
#include "data/providers/sina_hq.h"
#include "data/providers/sina_site.h"
#include "data/endpoints.h"
#include "data/text.h"

namespace qx {

void bind_sina_providers() {
  sina::bind_quote_lines();
  sina::bind_lists();
  sina::bind_histories();
}

}  // namespace qx

namespace qx::sina {

std::string get_site(std::string_view endpoint, std::string_view path, const data::HeaderList& query,
                     const FetchContext& ctx, bool limit, bool gbk) {
  data::RequestOptions o;
  o.params = query;
  o.headers = {{"Referer", std::string(HQ_REFERER)}};
  o.limit = limit;
  o.deadline = ctx.deadline;
  o.cancel = ctx.cancel;
  auto resp = data::get(GROUP, data::endpoint_url(endpoint, path), o);
  return gbk ? data::decode_gbk(resp.body) : std::move(resp.body);
}

Column num_column(const Table& raw, std::string_view name, std::string out_name) {
  Column out;
  if (const auto* c = raw.find(name)) {
    out = data::to_num(*c);
  } else {
    out = Column(out_name, ColType::F64);
    out.resize(raw.rows());
  }
  out.name = std::move(out_name);
  return out;
}

std::optional<std::string_view> text_cell(const Table& raw, std::string_view column, std::size_t row) {
  const auto* c = raw.find(column);
  if (!c) return std::nullopt;
  return c->text(row);
}

}  // namespace qx::sina
