/*
 * Sends HTTP requests through libcurl on behalf of named groups and turns each outcome into a
 * Response or a typed exception. A call enters at request(), which may pace the group, then passes
 * to the group's client. Its send() builds the URL, picks the proxy and loops over redirects,
 * running one perform() per hop. During a hop, libcurl feeds the callbacks, which fill a Transfer
 * that the polling loop reads for its time-outs. Cookies, DNS results, TLS sessions and
 * connections sit in the client's share handle and so outlast single calls.
 */
#include "data/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/base/log.h"
#include "core/config/tls_errors.h"
#include "data/rate_limit.h"

namespace qx::data {

namespace {

const log::Logger http_log("quibex.data.http");

// The once-guard matters because clients can be created from several threads at once, and
// libcurl's global setup should run a single time before other libcurl work.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only and ignores the locale, so header names, schemes and hosts compare
// alike on every machine; bytes outside A-Z pass through unchanged.
char lower_http(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_http(a[i]) != lower_http(b[i])) return false;
  return true;
}

// The phrase comes from this table rather than from the answer, since HTTP/2 and later send no
// reason phrase. A code not listed gives "", and the message then names just the number and its
// class.
std::string_view reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 418: return "I'm a Teapot";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Host and path of a URL, for the debug line (the query is left out: it may
// carry keys or personal search texts).
std::string host_and_path(std::string_view url) {
  auto u = std::string_view(url);
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  if (auto at = u.find('@'); at != std::string_view::npos && at < u.find('/')) u.remove_prefix(at + 1);
  return url_without_query(u);
}

// ---- proxy provider --------------------------------------------------------

std::mutex g_proxy_mu;
// Guarded by g_proxy_mu. The pointee is const and shared, so a reader can keep using a provider
// after another thread has replaced it.
std::shared_ptr<const ProxyProvider> g_proxy;

// ---- per-request state -----------------------------------------------------

struct Transfer {
  std::string body;
  HeaderList headers;
  std::size_t max_body = DEFAULT_MAX_BODY;
  bool too_large = false;
  // Set by on_prereq. Until then the idle check in perform() is skipped, and a libcurl time-out is
  // reported as ConnectTimeout rather than ReadTimeout.
  bool request_sent = false;
  CURL* easy = nullptr;
  // Borrowed from the caller's RequestOptions, which must outlive the transfer. The pointer may
  // lead to an empty function, so on_body tests both.
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  bool piece_refused = false;
  // Moved forward by on_prereq and by each header or body callback; perform() measures the idle
  // time from it.
  std::chrono::steady_clock::time_point last_activity;
};

// Receives the body after content decoding. Returning anything but the full length makes libcurl
// end the transfer, so the flag set beforehand is what later tells a refused piece from an
// oversized answer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->on_piece && *t->on_piece) {
    long status = 0;
    // The status line has been parsed before any body byte arrives, so the code is already known
    // here. An error answer falls through to be collected, which lets HttpStatusError carry its
    // text.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 400) {
      // A streamed piece returns before the size check below, so that check counts only bytes
      // gathered in body.
      if ((*t->on_piece)(std::string_view(data, len))) return len;
      t->piece_refused = true;
      return 0;
    }
  }
  // A body of exactly max_body still passes: with a limit of 10 and 8 bytes held, 2 more fit,
  // while 3 more make 11 and stop the transfer.
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->body.append(data, len);
  return len;
}

// libcurl calls this once per complete header line, line ending included. "Content-Type:
// text/html\r\n" is stored as ("content-type", "text/html"); repeated names are kept as separate
// entries in arrival order.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();  // a new answer (after a redirect or a 100 Continue)
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon. It must still report its full length, or
  // libcurl would treat it as a failure.
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = lower_http(c);
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->headers.emplace_back(std::move(name), std::string(value));
  return len;
}

// Called when a connection is ready and the request is about to go out; the
// read time-out counts from here, so a slow connect is the connect time-out's
// business only.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->request_sent = true;
  t->last_activity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiCloser {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistCloser {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

bool text_has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Maps a libcurl result to the exception kinds callers test. The order of the flags passed to
// NetworkError is refused, then timeout. TLS failures are sorted out first, so the switch below
// never sees a code that is_tls_failure accepts.
[[noreturn]] void throw_curl_failure(CURLcode rc, const std::string& detail, long os_errno, const Transfer& t) {
  std::string msg = detail.empty() ? curl_easy_strerror(rc) : detail;
  if (is_tls_failure(rc)) throw NetworkError("SSLError", msg, false, false, rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      throw NetworkError("ConnectionError", msg, false, false, rc);
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw NetworkError("ProxyError", msg, false, false, rc);
    case CURLE_OPERATION_TIMEDOUT:
      // The read and deadline limits are enforced by the loop in perform(), which throws its own
      // ReadTimeout; of the libcurl time-outs, perform() sets the connect one.
      throw NetworkError(t.request_sent ? "ReadTimeout" : "ConnectTimeout", msg, false, true, rc);
    case CURLE_GOT_NOTHING:
      // The peer took the connection and closed it without a word.
      throw NetworkError("RemoteDisconnected", msg, true, false, rc);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      // The reset can show up as an OS error number or only in the message text, so either one is
      // enough.
      bool reset = os_errno == ECONNRESET || os_errno == EPIPE || text_has(msg, "reset by peer") ||
                   text_has(msg, "Broken pipe");
      // A reset counts as a refusal only if not even a header has been stored. The same reset
      // halfway through a body keeps the kind ConnectionResetError but has refused set to false.
      bool nothing_yet = t.headers.empty() && t.body.empty();
      if (reset && nothing_yet) throw NetworkError("ConnectionResetError", msg, true, false, rc);
      throw NetworkError(reset ? "ConnectionResetError" : "ConnectionError", msg, false, false, rc);
    }
    case CURLE_PARTIAL_FILE:
      throw NetworkError("IncompleteRead", msg, false, false, rc);
#if LIBCURL_VERSION_NUM >= 0x074a00
    case CURLE_PROXY:
      throw NetworkError("ProxyError", msg, false, false, rc);
#endif
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      throw NetworkError("ConnectionError", msg, false, false, rc);
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // Two paths lead here: on_body cutting off a body that grew past the limit, which libcurl
      // reports as a write error, and libcurl's own size limit. Both become ResponseTooLarge, a
      // FetchError that is not a NetworkError.
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw FetchError("ResponseTooLarge", msg);
      throw FetchError("WriteError", msg);
    case CURLE_TOO_MANY_REDIRECTS:
      throw FetchError("TooManyRedirects", msg);
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw FetchError("InvalidSchema", msg);
    case CURLE_URL_MALFORMAT:
      throw FetchError("InvalidURL", msg);
    case CURLE_BAD_CONTENT_ENCODING:
      throw FetchError("ContentDecodingError", msg);
    default:
      throw NetworkError("ConnectionError", msg, false, false, rc);
  }
}

std::string build_url(std::string_view url, const HeaderList& params) {
  std::string out(url);
  if (params.empty()) return out;
  auto hash = out.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    // A length of 0 makes curl_easy_escape call strlen itself; std::string data is
    // null-terminated, so an empty key or value still comes out empty. Both results belong to
    // libcurl's allocator and need curl_free.
    char* ek = curl_easy_escape(nullptr, k.data(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
    out += sep;
    out += ek ? ek : "";
    out += '=';
    out += ev ? ev : "";
    curl_free(ek);
    curl_free(ev);
    sep = '&';
  }
  return out + fragment;
}

}  // namespace

// ---- errors ------------------------------------------------------------------

FetchError::FetchError(std::string kind, std::string message)
    : std::runtime_error(std::move(message)), kind_(std::move(kind)) {}

std::string FetchError::text() const { return kind_ + ": " + what(); }

// The base class is initialised first, so the message is built from url before the member
// initialiser moves it away.
HttpStatusError::HttpStatusError(int status, std::string url, std::string body)
    : FetchError("HTTPError",
                 std::to_string(status) + (status < 500 ? " Client Error: " : " Server Error: ") +
                     std::string(reason_of(status)) + " for url: " + url),
      status_(status),
      url_(std::move(url)),
      body_(std::move(body)) {
  // The cut counts bytes, so a multi-byte character at the end may be split.
  if (body_.size() > 4096) body_.resize(4096);
}

NetworkError::NetworkError(std::string kind, std::string message, bool refused, bool timeout, int curl_code)
    : FetchError(std::move(kind), std::move(message)), refused_(refused), timeout_(timeout), curl_code_(curl_code) {}

// ---- responses ---------------------------------------------------------------

void set_json_body(RequestOptions& options, const Json& value) {
  options.body = dump_json(value);
  // Removes an earlier Content-Type in whatever letter case, so that a single one goes out. A
  // Content-Type added to headers after this call would go out as a second one.
  std::erase_if(options.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
  options.headers.emplace_back("Content-Type", "application/json");
}

// The view points into this Response and is valid only while its headers are alive and unchanged.
std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

Json Response::json() const { return parse_json(body); }

std::string url_without_query(std::string_view url) {
  // When neither mark is present, find_first_of gives npos and substr keeps the whole URL.
  auto end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

// ---- proxy -------------------------------------------------------------------

void set_proxy_provider(ProxyProvider provider) {
  // An empty provider is stored as null, which proxy_for reads as a direct connection.
  auto p = provider ? std::make_shared<const ProxyProvider>(std::move(provider)) : nullptr;
  std::lock_guard lk(g_proxy_mu);
  g_proxy = std::move(p);
}

std::string proxy_for(std::string_view group) {
  std::shared_ptr<const ProxyProvider> p;
  {
    std::lock_guard lk(g_proxy_mu);
    // Only the pointer is copied under the lock. The provider runs outside it, so a slow one does
    // not hold up other threads, and one that calls set_proxy_provider does not deadlock.
    p = g_proxy;
  }
  if (!p) return {};
  try {
    return (*p)(group);
  } catch (const std::exception& e) {
    http_log.warning("proxy choice for {} failed ({}); going direct", group, e.what());
    return {};
  }
}

// ---- client ------------------------------------------------------------------

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by libcurl's own enum, so a DNS lookup and a cookie
  // update do not wait for each other. Shared and exclusive access are both treated as exclusive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(std::string group) : group_(std::move(group)), shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // libcurl keeps this raw pointer for its lock callbacks. Shared lives on the heap and cannot be
  // moved, so the address holds until the client is destroyed.
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  // Connections, name lookups, TLS sessions and cookies live as long as the
  // group's client, like a browser session per site family.
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

HttpClient::~HttpClient() {
  // Runs before the shared_ member is destroyed, because cleaning up the share calls the lock
  // functions and needs the mutexes alive. No request may still be using the client at this point.
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

namespace {

// What may change from one redirect to the next; the options, proxy and start time stay the same
// for the whole call.
struct Hop {
  std::string method;  // upper case
  std::string url;
  // Points into the caller's RequestOptions, so a 307 or 308 can send the same body again without
  // a copy.
  const std::string* body = nullptr;  // null: no body
  bool with_secrets = true;
};

// One request/answer exchange on the group's shared connections; redirects are
// handled by the caller.
Response perform(CURLSH* share, const Hop& hop, const RequestOptions& options, const std::string& proxy,
                 std::chrono::steady_clock::time_point start) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) throw FetchError("ConnectionError", "cannot create a transfer");
  CURL* h = easy.get();
  Transfer t;
  t.max_body = options.max_body;
  t.easy = h;
  t.on_piece = &options.on_piece;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // send() walks the redirects itself, so a 3xx answer must come back as an ordinary result.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Zero would select libcurl's built-in default of 300 seconds, so a zero or negative setting is
  // raised to 1 ms.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, options.timeout.connect.count())));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every coding libcurl can decode
  // libcurl copies string options, so the temporary may die at the end of this statement. A
  // User-Agent in the caller's header list takes precedence over this one.
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(BROWSER_UA).c_str());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
  // The proxy comes from the network policy only: "" disables the proxy and
  // an explicit NOPROXY keeps libcurl from reading no_proxy from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Lets libcurl reject an answer by its announced length before reading it; on_body covers bodies
  // whose length is not announced or that grow when decoded.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

  std::unique_ptr<curl_slist, SlistCloser> header_list;
  auto add_header = [&](const std::string& line) {
    // The append returns the head of the list, usually the same pointer the owner already holds.
    // Ownership is released before the reset so that the list is not freed while still in use.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  auto caller_sets = [&](std::string_view name) {
    auto match = [&](const auto& kv) { return iequals(kv.first, name); };
    return std::any_of(options.headers.begin(), options.headers.end(), match) ||
           std::any_of(options.secret_headers.begin(), options.secret_headers.end(), match);
  };
  if (!caller_sets("accept")) add_header("Accept: */*");
  if (!caller_sets("accept-language")) add_header("Accept-Language: zh-CN,zh;q=0.9,en;q=0.8");
  add_header("Expect:");  // no 100-continue round trip for small bodies
  for (const auto& [k, v] : options.headers) add_header(k + ": " + v);
  if (hop.with_secrets)
    for (const auto& [k, v] : options.secret_headers) add_header(k + ": " + v);
  // Unlike string options, the list is not copied, so header_list has to stay alive until the
  // transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method == "POST") curl_easy_setopt(h, CURLOPT_POST, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.body) {
      // The size must be set before the copy. Otherwise libcurl measures the body with strlen and
      // cuts it at the first zero byte.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, hop.body->c_str());
    }
  }

  std::unique_ptr<CURLM, MultiCloser> multi(curl_multi_init());
  if (!multi) throw FetchError("ConnectionError", "cannot create a transfer");
  curl_multi_add_handle(multi.get(), h);
  // Declared after multi so that it is destroyed first: the easy handle leaves the multi handle
  // before either is cleaned up, also when the loop below throws.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  t.last_activity = Clock::now();
  // libcurl's own read time-out has whole-second steps; driving the transfer
  // here gives the read and deadline limits millisecond precision and lets a
  // caller abandon the call.
  CURLcode result = CURLE_OK;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw FetchError("ConnectionError", curl_multi_strerror(mc));
    // Completion is checked before cancellation and the limits, so an answer that has just
    // finished is still delivered even if the deadline passed during the last step.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    const auto now = Clock::now();
    if (options.cancel && options.cancel->load()) throw FetchError("Cancelled", "request cancelled");
    if (options.deadline && now >= *options.deadline) {
      // Counted from the start of send(), so the figure covers earlier redirect hops too.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      throw NetworkError("ReadTimeout", "Deadline reached after " + std::to_string(ms) + " milliseconds", false,
                         true, CURLE_OPERATION_TIMEDOUT);
    }
    // An upper bound on the sleep, since socket activity ends the poll early. The cancel flag
    // cannot wake the poll, hence the 50 ms steps when one is given.
    auto wait = std::chrono::milliseconds(options.cancel ? 50 : 1000);
    if (t.request_sent) {
      auto idle = now - t.last_activity;
      if (idle >= options.timeout.read) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
        throw NetworkError("ReadTimeout",
                           "Read timed out after " + std::to_string(ms) + " milliseconds with " +
                               std::to_string(t.body.size()) + " bytes received",
                           false, true, CURLE_OPERATION_TIMEDOUT);
      }
      // Rounded up so the loop does not wake just short of the limit and spin: with 0.6 ms left it
      // waits 1 ms, after which the idle check fires.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(options.timeout.read - idle));
    }
    if (options.deadline)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - now));
    wait = std::max(wait, std::chrono::milliseconds(1));
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  // Has to come before the result check: a refused piece also ends in a libcurl write error, which
  // would otherwise surface as WriteError instead of Cancelled.
  if (t.piece_refused) throw FetchError("Cancelled", "request cancelled");
  if (result != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    throw_curl_failure(result, errbuf, os_errno, t);
  }

  Response r;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  r.url = hop.url;
  r.body = std::move(t.body);
  r.headers = std::move(t.headers);
  return r;
}

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // The default-port flag makes a URL without a port report that of its scheme, such as 443 for
  // https, so origins with and without an explicit port compare equal. A part that is absent or
  // unreadable gives "".
  if (curl_url_get(u, part, &out, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

struct Target {
  std::string url;
  std::string origin;  // scheme://host:port, host in lower_http case
};

// The redirect target of `location` seen from `base`, checked to be http(s).
Target resolve_redirect(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlCloser> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    throw FetchError("InvalidURL", "cannot parse " + url_without_query(base));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw FetchError("InvalidURL", "Redirect to an unreadable location");
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  for (char& c : scheme) c = lower_http(c);
  if (scheme != "http" && scheme != "https")
    throw FetchError("InvalidSchema", "Redirect to the protocol \"" + scheme + "\" refused (only http and https)");
  std::string host = url_part(u.get(), CURLUPART_HOST);
  for (char& c : host) c = lower_http(c);
  return {url_part(u.get(), CURLUPART_URL), scheme + "://" + host + ":" + url_part(u.get(), CURLUPART_PORT)};
}

std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlCloser> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  std::string host = url_part(u.get(), CURLUPART_HOST);
  for (char& c : scheme) c = lower_http(c);
  for (char& c : host) c = lower_http(c);
  return scheme + "://" + host + ":" + url_part(u.get(), CURLUPART_PORT);
}

constexpr int kMaxRedirects = 5;

}  // namespace

Response HttpClient::send(std::string_view method, std::string_view url, const RequestOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  // Chosen once, so all hops of one call use the same proxy even if the provider is replaced
  // meanwhile.
  const std::string proxy = proxy_for(group_);
  Hop hop;
  hop.method = std::string(method);
  // perform() compares the method with upper-case names, so "post" must become "POST" to be
  // recognised.
  for (char& c : hop.method) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  hop.url = build_url(url, options.params);
  // An empty POST, PUT or PATCH still points at the empty string, so its length is set to 0
  // explicitly. A POST without that would make libcurl ask its read callback for data.
  bool has_body = !options.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  hop.body = has_body ? &options.body : nullptr;
  const std::string first_origin = origin_of(hop.url);

  // Redirects are followed here rather than by libcurl, which would send the
  // caller's headers (API keys included) to whatever host a redirect names.
  for (int redirects = 0;; ++redirects) {
    // The connect and read limits start afresh for each hop; the deadline is an absolute time and
    // bounds them all together.
    Response r = perform(shared_->share, hop, options, proxy, start);
    bool is_redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
    auto location = r.header("location");
    if (!options.follow_redirects || !is_redirect || location.empty()) {
      r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return r;
    }
    // Five redirects are followed, so at most six requests go out; a redirect in the sixth answer
    // fails here.
    if (redirects == kMaxRedirects)
      throw FetchError("TooManyRedirects", "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    Target next = resolve_redirect(hop.url, std::string(location));
    // As browsers do: 303 turns any method into GET, 301 and 302 turn POST into GET.
    if ((r.status == 303 && hop.method != "HEAD") || ((r.status == 301 || r.status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      // The body stays dropped for later hops as well, and so does the GET method.
      hop.body = nullptr;
    }
    hop.url = std::move(next.url);
    // Compared with the first URL rather than the previous hop, so a chain that leaves the origin
    // and returns gets its secret headers back. A move from http to https on the same host changes
    // scheme and port and counts as another origin. Ordinary headers go to every hop.
    hop.with_secrets = next.origin == first_origin;
  }
}

HttpClient& client(std::string_view group) {
  // Never destroyed: fetch threads may still be inside a request while the
  // process exits.
  static std::mutex* mu = new std::mutex;
  // The transparent comparator allows lookup by string_view without building a string. Entries are
  // never erased, so a returned reference stays valid after the lock is released.
  static auto* clients = new std::map<std::string, std::unique_ptr<HttpClient>, std::less<>>;
  std::lock_guard lk(*mu);
  auto it = clients->find(group);
  if (it == clients->end())
    it = clients->emplace(std::string(group), std::make_unique<HttpClient>(std::string(group))).first;
  return *it->second;
}

Response request(std::string_view group, std::string_view method, std::string_view url,
                 const RequestOptions& options) {
  // The wait comes before the clock is read, so the logged failure time leaves out the pacing
  // delay.
  if (options.limit) limiter().wait(group);
  const auto start = std::chrono::steady_clock::now();
  auto where = host_and_path(url);
  try {
    Response r = client(group).send(method, url, options);
    http_log.debug("{} {} {} {}ms", method, where, r.status, r.elapsed.count());
    // Built from the URL the caller asked for, not the one reached after redirects.
    if (r.status >= 400) throw HttpStatusError(r.status, url_without_query(url), std::move(r.body));
    return r;
  } catch (const HttpStatusError&) {
    // HttpStatusError is also a FetchError. Its answer was already logged with the status, so
    // catching it first avoids a second line that calls the request failed.
    throw;
  } catch (const FetchError& e) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    http_log.debug("{} {} failed ({}) {}ms", method, where, e.kind(), ms);
    throw;
  }
}

Response get(std::string_view group, std::string_view url, const RequestOptions& options) {
  return request(group, "GET", url, options);
}

Response post(std::string_view group, std::string_view url, const RequestOptions& options) {
  return request(group, "POST", url, options);
}

}  // namespace qx::data
