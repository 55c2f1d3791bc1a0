// The chart answer read as a stream of JSON events: only the members the
// series needs are kept, so decades of daily bars never become a document of
// tens of thousands of small values.
#include <cmath>

#include "core/base/json.h"
#include "data/providers/market_wire.h"
#include "data/providers/yahoo_client.h"

namespace qx::yahoo {
namespace {

constexpr std::string_view kSrc = "yahoo chart";

// Path of a container: the key under which it sits, or "#<index>" inside a list.
using Path = std::vector<std::string>;

class ChartSax {
 public:
  // The series arrays in the order open, high, low, close, volume, adjclose.
  std::vector<double> arrays[6];
  std::vector<double> ts;
  bool seen[6] = {false, false, false, false, false, false};
  bool seen_chart = false, seen_result0 = false, seen_ts = false, seen_indicators = false, seen_quote0 = false;
  bool error = false;
  std::string error_text;
  std::string zone;
  double gmtoffset = NAN;

  bool null() { return value(NAN, nullptr, true); }
  bool boolean(bool) { return value(NAN, nullptr, false); }
  bool number_integer(std::int64_t v) { return value(static_cast<double>(v), nullptr, false); }
  bool number_unsigned(std::uint64_t v) { return value(static_cast<double>(v), nullptr, false); }
  bool number_float(double v, const std::string&) { return value(v, nullptr, false); }
  bool string(std::string& s) { return value(NAN, &s, false); }
  bool binary(Json::binary_t&) { return value(NAN, nullptr, false); }

  bool start_object(std::size_t) {
    open_container(false);
    if (path_is({"", "chart"})) seen_chart = true;
    else if (path_is({"", "chart", "result", "#0"})) seen_result0 = true;
    else if (path_is({"", "chart", "result", "#0", "indicators"})) seen_indicators = true;
    else if (path_is({"", "chart", "result", "#0", "indicators", "quote", "#0"})) seen_quote0 = true;
    else if (path_is({"", "chart", "error"})) error = true;
    return true;
  }
  bool end_object() { return close_container(); }
  bool key(std::string& k) {
    key_ = k;
    return true;
  }
  bool start_array(std::size_t) {
    open_container(true);
    target_ = nullptr;
    if (path_is({"", "chart", "result", "#0", "timestamp"})) {
      target_ = &ts;
      seen_ts = true;
    } else if (path_prefix({"", "chart", "result", "#0", "indicators", "quote", "#0"}, 8)) {
      static const char* names[] = {"open", "high", "low", "close", "volume"};
      for (int i = 0; i < 5; ++i)
        if (path_.back() == names[i]) {
          target_ = &arrays[i];
          seen[i] = true;
        }
    } else if (path_is({"", "chart", "result", "#0", "indicators", "adjclose", "#0", "adjclose"})) {
      target_ = &arrays[5];
      seen[5] = true;
    }
    target_depth_ = path_.size();
    return true;
  }
  bool end_array() {
    target_ = nullptr;
    return close_container();
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) {
    this->parse_error_at = pos;
    return false;
  }
  std::size_t parse_error_at = 0;

 private:
  Path path_;
  std::vector<bool> is_array_;
  std::vector<std::size_t> index_;
  std::string key_;
  std::vector<double>* target_ = nullptr;
  std::size_t target_depth_ = 0;

  std::string child_name() {
    if (is_array_.empty()) return "";
    if (is_array_.back()) return "#" + std::to_string(index_.back());
    return key_;
  }
  void open_container(bool array) {
    path_.push_back(child_name());
    is_array_.push_back(array);
    index_.push_back(0);
  }
  bool close_container() {
    path_.pop_back();
    is_array_.pop_back();
    index_.pop_back();
    if (!index_.empty() && is_array_.back()) ++index_.back();
    return true;
  }
  bool path_is(std::initializer_list<std::string_view> want) const {
    if (path_.size() != want.size()) return false;
    std::size_t i = 0;
    for (auto w : want)
      if (path_[i++] != w) return false;
    return true;
  }
  bool path_prefix(std::initializer_list<std::string_view> want, std::size_t size) const {
    if (path_.size() != size) return false;
    std::size_t i = 0;
    for (auto w : want)
      if (path_[i++] != w) return false;
    return true;
  }
  bool value(double v, std::string* s, bool is_null) {
    if (target_ && path_.size() == target_depth_ && !is_array_.empty() && is_array_.back()) {
      target_->push_back(v);
    } else if (!is_array_.empty() && !is_array_.back()) {
      if (path_is({"", "chart", "result", "#0", "meta"})) {
        if (key_ == "exchangeTimezoneName" && s) zone = *s;
        else if (key_ == "gmtoffset") gmtoffset = v;
      } else if (path_is({"", "chart"}) && key_ == "error" && !is_null) {
        error = true;
        if (s) error_text = *s;
      } else if (path_is({"", "chart", "error"}) && key_ == "description" && s) {
        error_text = *s;
      }
    }
    if (!is_array_.empty() && is_array_.back()) ++index_.back();
    return true;
  }
};

}  // namespace

ChartSeries parse_chart(std::string_view text, std::string_view ticker, bool adjusted) {
  if (!json_depth_within_bound(text)) mwire::parse_fail(kSrc, "body", json_too_deep_reason());
  ChartSax sax;
  if (!Json::sax_parse(text, &sax)) mwire::parse_fail(kSrc, "body", "not JSON");
  if (!sax.seen_chart) mwire::parse_fail(kSrc, "chart", "missing");
  if (sax.error)
    throw ProviderError("NoData", "yahoo chart " + std::string(ticker) + ": " +
                                      (sax.error_text.empty() ? std::string("error") : sax.error_text));
  if (!sax.seen_result0) mwire::parse_fail(kSrc, "result[0]", "missing");
  ChartSeries s;
  s.ticker = std::string(ticker);
  s.zone = sax.zone;
  s.gmtoffset_s = std::isnan(sax.gmtoffset) ? 0 : static_cast<std::int64_t>(sax.gmtoffset);
  // A range without any trade answers without timestamps: no bars.
  if (!sax.seen_ts) {
    if (sax.seen_indicators) return s;
    mwire::parse_fail(kSrc, "result[0].timestamp", "missing");
  }
  if (!sax.seen_quote0) mwire::parse_fail(kSrc, "result[0].indicators.quote", "missing");
  static const char* names[] = {"open", "high", "low", "close", "volume"};
  for (int i = 0; i < 5; ++i)
    if (!sax.seen[i]) mwire::parse_fail(kSrc, std::string("result[0].indicators.quote[0].") + names[i], "missing");
  const std::size_t n = sax.ts.size();
  auto at = [&](int a, std::size_t i) { return i < sax.arrays[a].size() ? sax.arrays[a][i] : NAN; };
  const bool adjust = adjusted && sax.seen[5];
  s.ts_us.reserve(n);
  for (auto* v : {&s.open, &s.high, &s.low, &s.close, &s.volume}) v->reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.ts_us.push_back(std::isnan(sax.ts[i]) ? 0 : static_cast<std::int64_t>(sax.ts[i]) * 1'000'000LL);
    double close = at(3, i);
    double factor = 1.0;
    if (adjust) {
      double a = at(5, i);
      if (!std::isnan(a) && !std::isnan(close) && close != 0) factor = a / close;
    }
    s.open.push_back(at(0, i) * factor);
    s.high.push_back(at(1, i) * factor);
    s.low.push_back(at(2, i) * factor);
    s.close.push_back(close * factor);
    s.volume.push_back(at(4, i));
  }
  return s;
}

}  // namespace qx::yahoo
