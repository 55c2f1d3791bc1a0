#include "data/providers/market_wire.h"

#include "data/normalize.h"
#include "data/text.h"

namespace qx::mwire {

void parse_fail(std::string_view source, std::string_view field, std::string_view what) {
  throw ProviderError("ParseError", std::string(source) + ": " + std::string(field) + " " + std::string(what));
}

Json parse_json_body(std::string_view source, std::string_view body) {
  JsonRefusal why;
  Json j = parse_json(body, why);
  if (!j.is_discarded()) return j;
  if (why.too_deep) parse_fail(source, "body", why.reason);
  auto a = body.find_first_of("[{");
  if (a != std::string_view::npos) {
    char close = body[a] == '[' ? ']' : '}';
    auto b = body.rfind(close);
    if (b != std::string_view::npos && b > a) {
      j = parse_json(body.substr(a, b - a + 1));
      if (!j.is_discarded()) return j;
    }
  }
  parse_fail(source, "body", "not JSON");
}

data::RequestOptions request_options(const FetchContext& ctx, bool limit) {
  data::RequestOptions o;
  o.deadline = ctx.deadline;
  o.cancel = ctx.cancel;
  o.limit = limit;
  return o;
}

double num(const Json& v) {
  double x = nan_value();
  if (v.is_number()) x = v.get<double>();
  else if (v.is_string()) x = data::to_num(v.get_ref<const std::string&>());
  return std::isfinite(x) ? x : nan_value();
}

double num_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nan_value();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nan_value() : num(*it);
}

std::optional<std::string> text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number()) return dump_json(v);
  return std::nullopt;
}

std::optional<std::string> text_param(const Json& params, std::string_view name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  auto t = text_of(*it);
  if (!t || data::trim_text(*t).empty()) return std::nullopt;
  return std::string(data::trim_text(*t));
}

std::string require_symbol(const Json& params, std::string_view impl_id) {
  auto s = text_param(params, "symbol");
  if (!s) throw ProviderError("BadParams", std::string(impl_id) + ": symbol missing", false);
  return *s;
}

std::vector<std::string> list_param(const Json& params, std::string_view name) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  auto it = params.find(std::string(name));
  if (it == params.end()) return out;
  if (it->is_array()) {
    for (const auto& v : *it)
      if (auto t = text_of(v); t && !data::trim_text(*t).empty()) out.emplace_back(data::trim_text(*t));
  } else if (it->is_string()) {
    for (auto part : data::split_fields(it->get_ref<const std::string&>(), ','))
      if (!data::trim_text(part).empty()) out.emplace_back(data::trim_text(part));
  }
  return out;
}

Table records_table(std::string_view source, const Json& items,
                    const std::vector<std::pair<std::string, std::string>>& key_to_column,
                    const std::vector<std::string>& required) {
  if (!items.is_array()) parse_fail(source, "records", "not a list");
  std::vector<Column> cols;
  for (const auto& [key, column] : key_to_column) cols.emplace_back(column, ColType::Text);
  std::vector<bool> seen(key_to_column.size(), false);
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    for (std::size_t k = 0; k < key_to_column.size(); ++k) {
      auto it = item.find(key_to_column[k].first);
      std::optional<std::string> t;
      if (it != item.end()) {
        seen[k] = true;
        t = text_of(*it);
      }
      if (t) cols[k].push_text(std::move(*t));
      else cols[k].push_null();
    }
  }
  Table t(std::move(cols));
  if (t.rows() > 0) {
    for (std::size_t k = 0; k < key_to_column.size(); ++k) {
      const auto& key = key_to_column[k].first;
      if (!seen[k] && std::find(required.begin(), required.end(), key) != required.end())
        parse_fail(source, key, "missing");
    }
  }
  return t;
}

const Table& raw_table(std::string_view source, const RawAnswer& raw) {
  static const Table kEmpty;
  if (const auto* t = std::get_if<Table>(&raw)) return *t;
  if (std::holds_alternative<std::monostate>(raw)) return kEmpty;
  parse_fail(source, "answer", "is not a table");
}

std::string_view raw_text(std::string_view source, const RawAnswer& raw) {
  if (const auto* s = std::get_if<std::string>(&raw)) return *s;
  if (std::holds_alternative<std::monostate>(raw)) return {};
  parse_fail(source, "answer", "is not text");
}

const Json& raw_json(std::string_view source, const RawAnswer& raw) {
  if (const auto* j = std::get_if<std::shared_ptr<const Json>>(&raw); j && *j) return **j;
  parse_fail(source, "answer", "is not JSON");
}

}  // namespace qx::mwire
