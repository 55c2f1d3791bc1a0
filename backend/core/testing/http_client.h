// Test helper: a small blocking HTTP client (libcurl) for end-to-end tests.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/testing/hang_guard.h"

namespace qx::testing {

struct HttpResult {
  int status = 0;         // 0 when the request failed below HTTP
  std::string body;       // as received (still compressed unless decode_gzip)
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string error;      // libcurl's text on failure

  std::string header(const std::string& name) const;  // first match or empty
};

struct HttpOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  bool decode_gzip = true;  // false: send "Accept-Encoding: gzip" and keep the raw body
  std::chrono::milliseconds timeout = kHangGuard;
};

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body = {},
                        const HttpOptions& options = {});

// The text percent-encoded for a query value: letters, digits and "-_." as
// they are, every other byte as %XX.
inline std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    const bool plain = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       ch == '-' || ch == '_' || ch == '.';
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

}  // namespace qx::testing
