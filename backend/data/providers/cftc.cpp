#include "data/providers/cftc.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/time.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/misc_support.h"
#include "data/router/registration.h"

namespace qx::cftc {

namespace {

const log::Logger lg("quibex.data.cftc");
constexpr std::string_view kSource = "cftc.socrata";

std::string sql_quoted(std::string_view code) {
  std::string out = "'";
  for (char c : code) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

double read_number(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  return data::to_num(s);
}

// Streams the answer into columns: depth 1 holds the records, depth 2 their
// members; anything nested deeper is skipped.
class PositionsSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  PositionsSax() {
    table_ = empty_positions();
    for (std::size_t i = 0; i < FIELDS.size(); ++i) cols_[i] = &table_.columns()[i];
  }

  bool null() override { return value_null(); }
  bool boolean(bool) override { return value_null(); }
  bool number_integer(number_integer_t v) override { return value_number(static_cast<double>(v), {}); }
  bool number_unsigned(number_unsigned_t v) override { return value_number(static_cast<double>(v), {}); }
  bool number_float(number_float_t v, const string_t&) override { return value_number(v, {}); }
  bool string(string_t& s) override {
    if (depth_ == 0) top_is_list_ = false;
    if (depth_ != 2 || field_ < 0) return true;
    set_text(s);
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_list_ = false;
    ++depth_;
    if (depth_ == 2 && top_is_list_) begin_record();
    field_ = -1;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 2 || !top_is_list_) return true;
    field_ = -1;
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      if (FIELDS[i].first == k) {
        field_ = static_cast<int>(i);
        break;
      }
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == 2 && top_is_list_) end_record();
    --depth_;
    field_ = -1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_is_list_ = true;
    ++depth_;
    field_ = -1;
    return true;
  }
  bool end_array() override {
    --depth_;
    field_ = -1;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    misc::parse_fail(kSource, "body",
                     "not valid JSON at byte " + std::to_string(position) + " (malformed or truncated): " + ex.what());
  }

  Table take() {
    if (!top_is_list_) {
      lg.warning("{}: the answer is not a list; read as no records", kSource);
      return empty_positions();
    }
    return std::move(table_);
  }

 private:
  bool value_null() {
    if (depth_ == 0) top_is_list_ = false;
    return true;
  }
  bool value_number(double v, std::string_view) {
    if (depth_ == 0) top_is_list_ = false;
    if (depth_ != 2 || field_ < 0 || !top_is_list_) return true;
    if (field_ >= 3) num_[field_] = v;
    else if (field_ == 1 || field_ == 2) txt_[field_] = v == static_cast<double>(static_cast<long long>(v))
                                                              ? std::to_string(static_cast<long long>(v))
                                                              : std::to_string(v);
    return true;
  }
  void set_text(const std::string& s) {
    if (!top_is_list_) return;
    if (field_ == 0) {
      auto d = parse_iso_date(std::string_view(s).substr(0, 10));
      date_ = d ? std::optional<std::int64_t>(*d) : std::nullopt;
    } else if (field_ <= 2) {
      txt_[field_] = s;
    } else {
      num_[field_] = read_number(s);
    }
  }
  void begin_record() {
    date_.reset();
    txt_[1].reset();
    txt_[2].reset();
    for (auto& v : num_) v = nan_value();
  }
  void end_record() {
    if (!date_ || !txt_[1]) return;  // a record without report date or market code
    cols_[0]->push_int(*date_);
    cols_[1]->push_text(std::move(*txt_[1]));
    if (txt_[2]) cols_[2]->push_text(std::move(*txt_[2]));
    else cols_[2]->push_null();
    for (std::size_t i = 3; i < FIELDS.size(); ++i) cols_[i]->f64.push_back(num_[i]);
  }

  Table table_;
  Column* cols_[FIELDS.size()] = {};
  int depth_ = 0;
  int field_ = -1;
  bool top_is_list_ = false;
  std::optional<std::int64_t> date_;
  std::optional<std::string> txt_[3];
  double num_[FIELDS.size()] = {};
};

std::vector<std::string> codes_of(const Json& params) {
  const Json& codes = misc::member(params, "codes");
  std::vector<std::string> out;
  if (codes.is_string()) {
    out.push_back(codes.get<std::string>());
  } else if (codes.is_array()) {
    for (const auto& c : codes) {
      if (auto t = misc::text(c)) out.push_back(*t);
    }
  } else {
    throw not_applicable_error("cftc.socrata needs codes (a list of CFTC contract market codes)");
  }
  return out;
}

}  // namespace

Table empty_positions() {
  std::vector<Column> cols;
  cols.emplace_back(std::string(FIELDS[0].second), ColType::Date);
  cols.emplace_back(std::string(FIELDS[1].second), ColType::Text);
  cols.emplace_back(std::string(FIELDS[2].second), ColType::Text);
  for (std::size_t i = 3; i < FIELDS.size(); ++i) cols.emplace_back(std::string(FIELDS[i].second), ColType::F64);
  return Table(std::move(cols));
}

std::vector<std::pair<std::string, std::string>> socrata_query(const std::vector<std::string>& codes,
                                                               std::string_view since_iso) {
  std::string select;
  for (const auto& [field, col] : FIELDS) select += (select.empty() ? "" : ",") + std::string(field);
  std::string where = "cftc_contract_market_code in (";
  for (std::size_t i = 0; i < codes.size(); ++i) where += (i ? "," : "") + sql_quoted(codes[i]);
  where += ") AND report_date_as_yyyy_mm_dd >= '" + std::string(since_iso) + "T00:00:00.000'";
  return {{"$select", select},
          {"$where", where},
          {"$order", "report_date_as_yyyy_mm_dd"},
          {"$limit", std::to_string(SOCRATA_LIMIT)}};
}

Table parse_positions(std::string_view body) {
  PositionsSax sax;
  nlohmann::json::sax_parse(body.begin(), body.end(), &sax);
  return sax.take();
}

RawAnswer fetch_positions(const Json& params, const FetchContext& ctx) {
  auto codes = codes_of(params);
  auto since_text = misc::text_at(params, "since");
  if (!since_text) throw not_applicable_error("cftc.socrata needs since (a date)");
  auto since = data::as_date(*since_text);
  if (!since) throw not_applicable_error("cftc.socrata: since is no date: " + *since_text);
  if (codes.empty()) return std::string("[]");
  auto options = misc::options_for(ctx, true);
  for (auto& kv : socrata_query(codes, iso_date(*since))) options.params.push_back(std::move(kv));
  options.timeout = data::Timeouts(std::chrono::seconds(10), std::chrono::seconds(60));
  auto r = misc::fetch(kSource, "cftc", "GET", data::endpoint_url("cftc", "/resource/6dca-aqww.json"), options);
  return std::move(r.body);
}

std::optional<Table> normalize_positions(const RawAnswer& raw, const Json&) {
  const auto* body = std::get_if<std::string>(&raw);
  if (!body) return empty_positions();
  return parse_positions(*body);
}

}  // namespace qx::cftc

namespace qx {

void bind_cftc_providers() { bind_impl("cftc.socrata", cftc::fetch_positions, cftc::normalize_positions); }

}  // namespace qx
