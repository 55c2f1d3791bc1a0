/*
 * Splits a URL into its parts with libcurl's URL parser. parse_url turns away blanks and control
 * characters, has libcurl parse the text into a handle, then copies each part out through part().
 * No decoding is asked for, so percent-escapes in the user, password, path and query stay as
 * written. Each refusal goes through one lambda that sets the caller's reason.
 */
#include "core/config/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace qx::config {
namespace {

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  // An absent part is an error code to libcurl, so absent and empty both come back as "".
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text, UrlProblem* problem) {
  auto fail = [&](UrlProblem p) -> std::optional<ParsedUrl> {
    if (problem) *problem = p;
    return std::nullopt;
  };
  // Control characters and blanks never belong in the addresses checked here.
  if (text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return fail(UrlProblem::Malformed);
  }
  UrlHandle h;
  if (!h.u) return fail(UrlProblem::Malformed);
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  const CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return fail(UrlProblem::NoHost);
  if (rc == CURLUE_BAD_PORT_NUMBER) return fail(UrlProblem::BadPort);
  if (rc != CURLUE_OK) return fail(UrlProblem::Malformed);
  ParsedUrl out;
  out.scheme = lower(part(h.u, CURLUPART_SCHEME));
  out.user = part(h.u, CURLUPART_USER);
  out.password = part(h.u, CURLUPART_PASSWORD);
  out.host = lower(part(h.u, CURLUPART_HOST));
  // "[::1]" has 5 characters; substr(1, 3) leaves "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return fail(UrlProblem::NoHost);
  const std::string port = part(h.u, CURLUPART_PORT);
  // Without an explicit port the field stays unset; the scheme's default is not filled in.
  if (!port.empty()) {
    try {
      out.port = std::stoi(port);
    } catch (...) {
      return fail(UrlProblem::BadPort);
    }
    if (*out.port < 0 || *out.port > 65535) return fail(UrlProblem::BadPort);
  }
  out.path = part(h.u, CURLUPART_PATH);
  out.query = part(h.u, CURLUPART_QUERY);
  out.fragment = part(h.u, CURLUPART_FRAGMENT);
  if (problem) *problem = UrlProblem::None;
  return out;
}

}  // namespace qx::config
