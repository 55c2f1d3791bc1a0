// Test helper: a small blocking HTTP client (libcurl) for end-to-end tests.
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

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
  std::chrono::milliseconds timeout{30000};
};

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body = {},
                        const HttpOptions& options = {});

}  // namespace qx::testing
