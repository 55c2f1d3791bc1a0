// Cboe delayed quotes: a whole US chain in one JSON file. An index chain runs
// to tens of thousands of options, so the answer is read in one streaming pass
// straight into the chain's columns instead of through a document tree.
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

#include "core/base/json.h"
#include "data/endpoints.h"
#include "data/providers/options.h"
#include "data/providers/provider_wire.h"
#include "data/normalize.h"
#include "data/symbols.h"

namespace qx::options {
namespace {

constexpr std::string_view kSource = "cboe.delayed_quotes";

enum class Ctx : std::uint8_t { Top, Data, Options, Option, Skip };
enum class Field : std::uint8_t {
  None, Timestamp, Iv30, CurrentPrice, Close, Option, Bid, Ask, Last, Iv, Delta, Gamma, Theta, Vega, Oi, Volume
};

Field option_field(std::string_view k) {
  if (k == "option") return Field::Option;
  if (k == "bid") return Field::Bid;
  if (k == "ask") return Field::Ask;
  if (k == "last_trade_price") return Field::Last;
  if (k == "iv") return Field::Iv;
  if (k == "delta") return Field::Delta;
  if (k == "gamma") return Field::Gamma;
  if (k == "theta") return Field::Theta;
  if (k == "vega") return Field::Vega;
  if (k == "open_interest") return Field::Oi;
  if (k == "volume") return Field::Volume;
  return Field::None;
}

// Collects the fields the chain needs; every other value is passed over.
struct ChainReader {
  std::vector<Ctx> stack;
  Field field = Field::None;
  std::string pending_key;  // the key whose value opens the next container

  std::optional<std::string> timestamp;
  double iv30 = nan_value(), current_price = nan_value(), close = nan_value();
  bool saw_data = false;

  // Per option, the values of the element being read.
  std::optional<std::string> cur_contract;
  double cur[10];  // bid ask last iv delta gamma theta vega oi volume
  std::vector<std::string> contract;
  std::vector<std::uint8_t> contract_valid;
  std::vector<double> cols[10];

  Ctx top() const { return stack.empty() ? Ctx::Skip : stack.back(); }

  void value(double v) {
    if (field == Field::None) return;
    switch (field) {
      case Field::Iv30: iv30 = v; break;
      case Field::CurrentPrice: current_price = v; break;
      case Field::Close: close = v; break;
      case Field::Bid: cur[0] = v; break;
      case Field::Ask: cur[1] = v; break;
      case Field::Last: cur[2] = v; break;
      case Field::Iv: cur[3] = v; break;
      case Field::Delta: cur[4] = v; break;
      case Field::Gamma: cur[5] = v; break;
      case Field::Theta: cur[6] = v; break;
      case Field::Vega: cur[7] = v; break;
      case Field::Oi: cur[8] = v; break;
      case Field::Volume: cur[9] = v; break;
      default: break;
    }
    field = Field::None;
  }

  bool null() { field = Field::None; return true; }
  bool boolean(bool) { field = Field::None; return true; }
  bool number_integer(std::int64_t v) { value(double(v)); return true; }
  bool number_unsigned(std::uint64_t v) { value(double(v)); return true; }
  bool number_float(double v, const std::string&) { value(std::isfinite(v) ? v : nan_value()); return true; }
  bool string(std::string& s) {
    switch (field) {
      case Field::Timestamp: timestamp = std::move(s); break;
      case Field::Option: cur_contract = std::move(s); break;
      case Field::None: break;
      default: value(data::to_num(s)); return true;
    }
    field = Field::None;
    return true;
  }
  bool binary(Json::binary_t&) { field = Field::None; return true; }
  bool key(std::string& k) {
    field = Field::None;
    pending_key.clear();
    switch (top()) {
      case Ctx::Top:
        if (k == "timestamp") field = Field::Timestamp;
        else if (k == "data") pending_key = "data";
        break;
      case Ctx::Data:
        if (k == "iv30") field = Field::Iv30;
        else if (k == "current_price") field = Field::CurrentPrice;
        else if (k == "close") field = Field::Close;
        else if (k == "options") pending_key = "options";
        break;
      case Ctx::Option: field = option_field(k); break;
      default: break;
    }
    return true;
  }
  bool start_object(std::size_t) {
    Ctx parent = top();
    Ctx next = Ctx::Skip;
    if (stack.empty()) next = Ctx::Top;
    else if (parent == Ctx::Top && pending_key == "data") { next = Ctx::Data; saw_data = true; }
    else if (parent == Ctx::Options) {
      next = Ctx::Option;
      cur_contract.reset();
      for (double& d : cur) d = nan_value();
    }
    stack.push_back(next);
    pending_key.clear();
    field = Field::None;
    return true;
  }
  bool end_object() {
    if (top() == Ctx::Option) {
      contract_valid.push_back(cur_contract ? 1 : 0);
      contract.push_back(cur_contract ? std::move(*cur_contract) : std::string());
      for (int i = 0; i < 10; ++i) cols[i].push_back(cur[i]);
    }
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Ctx next = (top() == Ctx::Data && pending_key == "options") ? Ctx::Options : Ctx::Skip;
    stack.push_back(next);
    pending_key.clear();
    field = Field::None;
    return true;
  }
  bool end_array() { stack.pop_back(); return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

Table empty_chain() {
  std::vector<Column> cols;
  for (auto name : CHAIN_COLUMNS) {
    ColType t = ColType::F64;
    if (name == "contract" || name == "cp") t = ColType::Text;
    if (name == "expiry") t = ColType::Date;
    if (name == "ts") t = ColType::Instant;
    cols.emplace_back(std::string(name), t);
  }
  return Table(std::move(cols));
}

Table cboe_chain(std::string_view body) {
  if (!json_depth_within_bound(body)) wire::parse_fail(kSource, "body", json_too_deep_reason());
  ChainReader r;
  r.stack.reserve(8);
  bool ok = Json::sax_parse(body.begin(), body.end(), &r);
  if (!ok) wire::parse_fail(kSource, "body", "not JSON");
  Table t = empty_chain();
  std::size_t n = r.contract.size();
  if (n == 0) return t;

  auto& c = t.columns();
  c[0].str = std::move(r.contract);
  c[0].valid = std::move(r.contract_valid);
  c[1].resize(n);
  c[2].resize(n);
  c[3].resize(n);
  for (int i = 0; i < 3; ++i) {  // bid ask last
    for (double& v : r.cols[i]) v = wire::positive(v);
    c[4 + i].f64 = std::move(r.cols[i]);
  }
  std::vector<double>& iv = r.cols[3];
  for (double& v : iv) v = wire::positive(v);
  for (int g = 4; g < 8; ++g) {  // greeks only where the volatility is known
    for (std::size_t k = 0; k < n; ++k) {
      if (std::isnan(iv[k])) r.cols[g][k] = nan_value();
    }
  }
  c[7].f64 = std::move(iv);
  c[8].f64 = std::move(r.cols[4]);
  c[9].f64 = std::move(r.cols[5]);
  c[10].f64 = std::move(r.cols[6]);
  c[11].f64 = std::move(r.cols[7]);
  c[12].f64 = std::move(r.cols[8]);
  c[13].f64 = std::move(r.cols[9]);
  double under = (std::isnan(r.current_price) || r.current_price == 0) ? r.close : r.current_price;
  c[14].f64.assign(n, under);
  c[15].f64.assign(n, r.iv30 > 0 ? r.iv30 / 100.0 : nan_value());
  std::optional<SysTime> ts = r.timestamp ? wire::iso_to_utc(*r.timestamp) : std::nullopt;
  if (ts) {
    c[16].i64.assign(n, to_micros(*ts));
    c[16].valid.assign(n, 1);
  } else {
    c[16].resize(n);
  }
  return t;
}

}  // namespace qx::options
