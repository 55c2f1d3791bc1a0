// Shared setup of the Tencent, CFTC, crypto, SEC, popularity and
// flows/exchange-rate provider tests: the process registry with those
// families bound, a fake upstream serving their fixtures, and small readers.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/table.h"
#include "data/endpoints.h"
#include "data/router/capability.h"
#include "data/router/provider_context.h"
#include "data/router/registration.h"
#include "fake_upstream.h"

namespace qx {
void bind_cftc_providers();
void bind_crypto_providers();
void bind_sec_providers();
void bind_hot_providers();
void bind_flows_fx_providers();
void bind_tencent_providers();
}  // namespace qx

namespace qx::misc_test {

inline void bind_all_misc() {
  static std::once_flag once;
  std::call_once(once, [] {
    load_providers();
    bind_cftc_providers();
    bind_crypto_providers();
    bind_sec_providers();
    bind_hot_providers();
    bind_flows_fx_providers();
    bind_tencent_providers();
  });
}

class Upstream : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  void SetUp() override {
    bind_all_misc();
    for (const char* family : {"cftc", "crypto", "sec", "hot", "flows_fx", "tencent"})
      fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / family);
    data::set_endpoint_override(fake.url());
  }
  void TearDown() override {
    data::clear_endpoint_override();
    provider_context().reset();
  }

  static const Impl& impl(std::string_view capability, std::size_t place = 0) {
    return *process_registry().find(capability)->at(place);
  }
  static Table run(std::string_view capability, const Json& params, std::size_t place = 0) {
    const auto& i = impl(capability, place);
    RawAnswer raw = i.fetch_raw(params, FetchContext{});
    return *i.normalize(raw, params);
  }
};

// A query parameter of a logged request, percent-decoded; "" when absent.
inline std::string query_param(std::string_view query, std::string_view key) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = item.find('=');
    if (decode(item.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : decode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return "";
}

inline std::string text(const Table& t, std::string_view col, std::size_t row) {
  auto v = t.col(col).text(row);
  return v ? std::string(*v) : "<null>";
}

inline double num(const Table& t, std::string_view col, std::size_t row) { return t.col(col).number(row); }

// The kind of ProviderError a call raises ("" when it does not raise one).
template <class F>
std::string provider_error_kind(F&& f, std::string* message = nullptr, bool* counted = nullptr) {
  try {
    f();
  } catch (const ProviderError& e) {
    if (message) *message = e.what();
    if (counted) *counted = e.counted();
    return e.kind();
  }
  return "";
}

}  // namespace qx::misc_test
