// The HTTP layer of outside requests: one client per source group (shared
// connections, DNS cache, TLS sessions and cookies within the group), a desktop
// browser identity, the network policy's proxy taken per request, time-outs
// (10 s to connect, 20 s without a byte while reading, unless the caller gives
// others), redirects (http and https only, at most 5), compressed answers
// decoded, a cap on the answer size, and the minimum interval between two
// requests of one source group (rate_limit.h).
//
// Called by the provider code, the source router's implementations and the
// Feishu sender. Every function and every HttpClient may be used from any
// thread; a client is shared by all threads of its group.
//
// Failures are FetchError values (never QxError): an answer with status 400 or
// above is HttpStatusError (keeps the status); a transport failure is
// NetworkError (keeps libcurl's text, tells a peer that refused the request,
// by closing or resetting the connection without an answer, from a closed port).
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace qx::data {

inline constexpr std::string_view BROWSER_UA =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

// Answers above this size (after decompression) fail with ResponseTooLarge.
inline constexpr std::size_t DEFAULT_MAX_BODY = 64u << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---- errors ------------------------------------------------------------------

// Base of every failure of this layer. kind() names the failure class and is
// the first part of the router's error text ("<kind>: <message>").
class FetchError : public std::runtime_error {
 public:
  FetchError(std::string kind, std::string message);
  const std::string& kind() const { return kind_; }
  // "<kind>: <message>"
  std::string text() const;

 private:
  std::string kind_;
};

// An answer with status 400 or above. The message names the status, its reason
// and the URL without its query (queries may carry keys).
class HttpStatusError : public FetchError {
 public:
  HttpStatusError(int status, std::string url_without_query, std::string body);
  int status() const { return status_; }
  const std::string& url() const { return url_; }
  // The answer's body (cut to 4 KiB), for callers that read an error answer.
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string url_;
  std::string body_;
};

// A transport failure: name resolution, connect failure, proxy or TLS failure,
// a reset or closed connection, or a time-out. Kinds: "ConnectionError",
// "ConnectTimeout", "ReadTimeout", "ProxyError", "SSLError",
// "RemoteDisconnected" (closed without an answer), "ConnectionResetError",
// "IncompleteRead" (closed in the middle of an answer).
class NetworkError : public FetchError {
 public:
  NetworkError(std::string kind, std::string message, bool refused, bool timeout, int curl_code);
  // The peer accepted the connection and then closed or reset it without an
  // answer. A closed port (connection refused by the host) is not a refusal.
  bool refused() const { return refused_; }
  bool timeout() const { return timeout_; }
  int curl_code() const { return curl_code_; }

 private:
  bool refused_;
  bool timeout_;
  int curl_code_;
};

// ---- requests ----------------------------------------------------------------

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  // Longest wait for the next byte of the answer once the request is sent.
  std::chrono::milliseconds read{20'000};

  Timeouts() = default;
  Timeouts(std::chrono::milliseconds c, std::chrono::milliseconds r) : connect(c), read(r) {}
  // One number for both.
  explicit Timeouts(std::chrono::milliseconds both) : connect(both), read(both) {}
};

struct RequestOptions {
  HeaderList params;   // query parameters, percent-encoded and appended to the URL
  HeaderList headers;  // replace the defaults of the same name
  // Headers that carry keys: sent only to the origin (scheme, host, port) of
  // the URL asked for, never to the host of a redirect elsewhere.
  HeaderList secret_headers;
  std::string body;    // sent when non-empty (or when method is POST/PUT/PATCH)
  Timeouts timeout;
  // Wait on the group's rate limiter first. A caller that the router has just
  // paced for this group passes false for its first request.
  bool limit = true;
  // Absolute end of the whole call (the router's implementation time-out);
  // reaching it fails with a ReadTimeout NetworkError.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set by another thread to abandon the call (fails with FetchError "Cancelled").
  const std::atomic<bool>* cancel = nullptr;
  std::size_t max_body = DEFAULT_MAX_BODY;
  // Follow redirects (http and https only, at most 5; 303, and 301/302 after a
  // POST, continue as GET).
  bool follow_redirects = true;
  // Streamed form: when set, the body of an answer with a status below 400 is
  // handed over piece by piece as it arrives (Response::body stays empty);
  // returning false abandons the call (FetchError "Cancelled"). The read
  // time-out then bounds the wait for each piece. Pieces split anywhere, even
  // inside a UTF-8 character. Error answers are collected as usual.
  std::function<bool(std::string_view piece)> on_piece;
};

// Fills body and Content-Type from a JSON value.
void set_json_body(RequestOptions& options, const Json& value);

struct Response {
  int status = 0;
  std::string body;      // decoded (gzip, deflate, br, zstd)
  HeaderList headers;    // of the final answer; names in lower case
  std::string url;       // the final URL after redirects
  std::chrono::milliseconds elapsed{0};

  // The first header with this (case-insensitive) name, or "".
  std::string_view header(std::string_view name) const;
  Json json() const;  // parse_json of the body (discarded value when malformed)
};

// The proxy for a request of a source group: a proxy URL, or "" for a direct
// connection. The network policy installs it at start; until then every
// request goes direct. Loopback hosts always go direct. The process
// environment's proxy variables are never consulted.
using ProxyProvider = std::function<std::string(std::string_view group)>;
void set_proxy_provider(ProxyProvider provider);
// The proxy the current provider gives for the group ("" when none is installed).
std::string proxy_for(std::string_view group);

// One source group's client. Keeps connections alive between requests and
// shares them among the threads of the group.
class HttpClient {
 public:
  explicit HttpClient(std::string group);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& group() const { return group_; }

  // Sends one request (no rate limiting here; see request() below). Returns
  // the answer whatever its status; throws NetworkError, or FetchError with
  // kind "ResponseTooLarge", "TooManyRedirects", "InvalidURL", "InvalidSchema",
  // "ContentDecodingError" or "Cancelled".
  Response send(std::string_view method, std::string_view url, const RequestOptions& options = {});

 private:
  struct Shared;
  std::string group_;
  std::unique_ptr<Shared> shared_;
};

// The client of a source group, created on first use and kept for the life of
// the process.
HttpClient& client(std::string_view group);

// Waits on the process rate limiter for the group (when options.limit), sends
// the request through the group's client, logs at debug level the method, the
// host and path (never the query), the status and the duration, and fails with
// HttpStatusError when the status is 400 or above. Other failures as send().
Response request(std::string_view group, std::string_view method, std::string_view url,
                 const RequestOptions& options = {});
Response get(std::string_view group, std::string_view url, const RequestOptions& options = {});
Response post(std::string_view group, std::string_view url, const RequestOptions& options = {});

// The URL without its query and fragment (for logs and error texts).
std::string url_without_query(std::string_view url);

}  // namespace qx::data
