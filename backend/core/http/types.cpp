#include "core/http/types.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/base/json.h"

namespace qx::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view Request::header(std::string_view name) const { return find_header(headers, name); }

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void Response::set_header(std::string_view name, std::string value) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, lower); });
  headers.emplace_back(std::move(lower), std::move(value));
}

std::string_view Response::header(std::string_view name) const { return find_header(headers, name); }

Response json_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response error_response(const QxError& error) { return json_response(error.http_status(), dump_json(error.to_body())); }

}  // namespace qx::http
