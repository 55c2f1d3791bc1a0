#include "core/config/network.h"

#include <curl/curl.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/base/log.h"
#include "core/base/numbers.h"
#include "core/config/settings.h"
#include "core/config/tls_errors.h"
#include "core/config/url.h"

namespace qx::config {
namespace {

const log::Logger network_log("quibex.network");

std::mutex g_policy_mu;
PolicyPtr g_policy;

bool ends_with_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" ||
         ends_with_domain(host, "localhost");
}

std::string lower_network(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void register_proxy_secret(const std::string& url) {
  if (auto p = parse_url(url); p && !p->password.empty()) {
    log::register_secret(p->password);
    log::register_secret(p->user + ":" + p->password);
    log::register_secret(url);
  }
}

}  // namespace

const std::vector<SourceGroup>& source_domains() {
  static const std::vector<SourceGroup> groups = {
      {"em", "cn", {"eastmoney.com"}},
      {"sina", "cn", {"sina.com.cn", "sinajs.cn", "sinaimg.cn"}},
      {"ths", "cn", {"10jqka.com.cn"}},
      {"cls", "cn", {"cls.cn"}},
      {"csindex", "cn", {"csindex.com.cn"}},
      {"exchanges",
       "cn",
       {"sse.com.cn", "szse.cn", "bse.cn", "cffex.com.cn", "shfe.com.cn", "dce.com.cn", "czce.com.cn", "gfex.com.cn",
        "ine.cn"}},
      {"cninfo", "cn", {"cninfo.com.cn"}},
      {"sw", "cn", {"swsresearch.com", "swhysc.com"}},
      {"legu", "cn", {"legulegu.com"}},
      {"xueqiu", "cn", {"xueqiu.com"}},
      {"baidu", "cn", {"baidu.com"}},
      {"tencent", "cn", {"qq.com", "gtimg.cn"}},
      {"feishu", "cn", {"feishu.cn", "larksuite.com"}},
      {"misc_cn",
       "cn",
       {"jin10.com", "163.com", "hexun.com", "99qh.com", "100ppi.com", "wallstreetcn.com", "wallstcn.com",
        "chinamoney.com.cn", "stcn.com", "cs.com.cn"}},
      {"yahoo", "overseas", {"yahoo.com"}},
      {"cboe", "overseas", {"cboe.com"}},
      {"sec", "overseas", {"sec.gov"}},
      {"cftc", "overseas", {"cftc.gov"}},
      {"polymarket", "overseas", {"polymarket.com"}},
      {"kalshi", "overseas", {"kalshi.com"}},
      {"anthropic", "overseas", {"anthropic.com"}},
      {"deepseek", "cn", {"deepseek.com"}},
      {"zhipu", "cn", {"bigmodel.cn"}},
      {"openfigi", "overseas", {"openfigi.com"}},
      {"finra", "overseas", {"finra.org"}},
      {"apewisdom", "overseas", {"apewisdom.io"}},
      {"github", "overseas", {"github.com", "githubusercontent.com"}},
      {"crypto", "overseas", {"binance.com", "okx.com", "coingecko.com"}},
  };
  return groups;
}

const SourceGroup* find_source_group(std::string_view id) {
  for (const auto& g : source_domains()) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

NetworkSettings network_settings(const SettingsStore& settings) {
  NetworkSettings s;
  const Json mode = settings.get("network.proxy_mode");
  const Json url = settings.get("network.proxy_url");
  s.mode = mode.is_string() ? mode.get<std::string>() : "auto";
  s.proxy_url = url.is_string() ? url.get<std::string>() : "";
  s.routes = settings.get("network.routes");
  if (!s.routes.is_object()) s.routes = Json::object();
  return s;
}

std::string Policy::route_of(std::string_view group) const {
  if (!proxy) return "direct";
  return std::find(direct_sources.begin(), direct_sources.end(), group) != direct_sources.end() ? "direct" : "proxy";
}

std::optional<std::string> Policy::proxy_for_group(std::string_view group) const {
  if (route_of(group) == "direct") return std::nullopt;
  return proxy;
}

std::optional<std::string> Policy::proxy_for_host(std::string_view host) const {
  if (!proxy) return std::nullopt;
  const std::string h = lower_network(host);
  if (is_loopback_host(h)) return std::nullopt;
  for (const auto& d : direct_domains) {
    if (ends_with_domain(h, d)) return std::nullopt;
  }
  return proxy;
}

std::optional<std::string> env_proxy_at_start() {
  static const std::optional<std::string> captured = []() -> std::optional<std::string> {
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
      const char* v = std::getenv(name);
      if (v && *v) return std::string(v);
    }
    return std::nullopt;
  }();
  return captured;
}

std::optional<std::string> system_proxy() {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (!resolver) return std::nullopt;
  GError* err = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, "https://www.example.com/", nullptr, &err);
  if (err) {
    g_error_free(err);
    return std::nullopt;
  }
  std::optional<std::string> out;
  for (gchar** p = proxies; p && *p; ++p) {
    const std::string_view v(*p);
    if (v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0) {
      out = std::string(v);
      break;
    }
    if (v == "direct://") break;
  }
  g_strfreev(proxies);
  return out;
}

Policy compute_policy(const NetworkSettings& settings, const ProxySources& sources) {
  Policy p;
  p.mode = settings.mode;
  p.routes = settings.routes.is_object() ? settings.routes : Json::object();
  if (p.mode == "manual") {
    if (!settings.proxy_url.empty()) {
      p.proxy = settings.proxy_url;
      p.proxy_source = "manual";
    } else {
      p.proxy_source = "none";
    }
  } else if (p.mode == "auto") {
    const auto env = sources.env ? *sources.env : env_proxy_at_start();
    if (env) {
      p.proxy = env;
      p.proxy_source = "env";
    } else if (const auto sys = sources.system ? *sources.system : system_proxy()) {
      p.proxy = sys;
      p.proxy_source = "system";
    } else {
      p.proxy_source = "none";
    }
  } else {
    p.proxy_source = "none";
  }
  if (p.proxy) register_proxy_secret(*p.proxy);
  for (const auto& g : source_domains()) {
    std::string setting = "auto";
    if (auto it = p.routes.find(g.id); it != p.routes.end() && it->is_string()) setting = it->get<std::string>();
    const bool direct = setting == "direct" || (setting != "proxy" && g.region == "cn");
    if (!direct) continue;
    p.direct_sources.push_back(g.id);
    p.direct_domains.insert(p.direct_domains.end(), g.domains.begin(), g.domains.end());
  }
  p.direct_domains.push_back("localhost");
  p.direct_domains.push_back("127.0.0.1");
  return p;
}

PolicyPtr apply_network_policy(const NetworkSettings& settings, const ProxySources& sources) {
  auto p = std::make_shared<const Policy>(compute_policy(settings, sources));
  {
    std::lock_guard<std::mutex> lock(g_policy_mu);
    g_policy = p;
  }
  network_log.info("network policy: mode={} proxy={} direct_domains={}", p->mode, mask_proxy(p->proxy).value_or("None"),
          p->direct_domains.size());
  return p;
}

PolicyPtr apply_network_policy(const SettingsStore& settings) {
  return apply_network_policy(network_settings(settings));
}

PolicyPtr current_policy() {
  std::lock_guard<std::mutex> lock(g_policy_mu);
  return g_policy;
}

std::string route_of(std::string_view group) {
  const auto p = current_policy();
  return p ? p->route_of(group) : "direct";
}

std::optional<std::string> proxy_url_for(std::string_view group) {
  const auto p = current_policy();
  return p ? p->proxy_for_group(group) : std::nullopt;
}

std::optional<std::string> proxy_url_for_host(std::string_view host) {
  const auto p = current_policy();
  return p ? p->proxy_for_host(host) : std::nullopt;
}

void set_curl_proxy(void* curl_easy, std::string_view group) {
  const auto proxy = proxy_url_for(group);
  curl_easy_setopt(static_cast<CURL*>(curl_easy), CURLOPT_PROXY, proxy ? proxy->c_str() : "");
}

std::vector<std::pair<std::string, std::string>> proxy_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  const auto p = current_policy();
  if (p && p->proxy) {
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) env.emplace_back(name, *p->proxy);
    std::string no_proxy;
    for (const auto& d : p->direct_domains) {
      if (!no_proxy.empty()) no_proxy += ",";
      no_proxy += d;
    }
    env.emplace_back("NO_PROXY", no_proxy);
    env.emplace_back("no_proxy", no_proxy);
  } else {
    env.emplace_back("NO_PROXY", "*");
    env.emplace_back("no_proxy", "*");
  }
  return env;
}

std::optional<std::string> mask_proxy(const std::optional<std::string>& url) {
  if (!url || url->empty()) return std::nullopt;
  const auto p = parse_url(*url);
  if (!p) return "***";
  if (p->user.empty() && p->password.empty()) return *url;
  std::string out = p->scheme + "://***@";
  out += p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  if (p->port) out += ":" + std::to_string(*p->port);
  // A bare authority has no path of its own; do not invent the "/".
  const auto authority_end = url->find_first_of("/?#", url->find("://") + 3);
  if (authority_end != std::string::npos && (*url)[authority_end] == '/') out += p->path;
  if (!p->query.empty()) out += "?" + p->query;
  if (!p->fragment.empty()) out += "#" + p->fragment;
  return out;
}

Json describe(const NetworkSettings& settings, const ProxySources& sources) {
  const Policy p = compute_policy(settings, sources);
  Json out = Json::object();
  out["mode"] = p.mode;
  const auto masked = mask_proxy(p.proxy);
  out["proxy"] = masked ? Json(*masked) : Json(nullptr);
  out["proxy_source"] = p.proxy_source;
  out["direct_domain_count"] = p.direct_domains.size();
  Json list = Json::array();
  for (const auto& g : source_domains()) {
    Json item = Json::object();
    item["source"] = g.id;
    item["region"] = g.region;
    item["domains"] = g.domains;
    std::string setting = "auto";
    if (auto it = p.routes.find(g.id); it != p.routes.end() && it->is_string()) setting = it->get<std::string>();
    item["setting"] = setting;
    item["effective"] = p.route_of(g.id);
    list.push_back(std::move(item));
  }
  out["sources"] = std::move(list);
  return out;
}

Json describe(const SettingsStore& settings) { return describe(network_settings(settings)); }

// ---------------------------------------------------------------------------
// Probes

Json ConnectivityResult::to_json() const {
  Json j = Json::object();
  j["source"] = source;
  j["url"] = url;
  j["route"] = route;
  j["status"] = status;
  j["http_status"] = http_status ? Json(*http_status) : Json(nullptr);
  j["ms"] = ms ? Json(*ms) : Json(nullptr);
  j["message"] = message ? Json(*message) : Json(nullptr);
  return j;
}

namespace {

// Bodies are not needed; reading stops after this many bytes.
constexpr std::size_t kProbeBodyCap = 1 << 20;

struct ProbeBody {
  std::size_t seen = 0;
  bool capped = false;
};

std::size_t probe_write(char*, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<ProbeBody*>(user);
  b->seen += size * n;
  if (b->seen > kProbeBodyCap) {
    b->capped = true;
    return 0;
  }
  return size * n;
}

const char* kind_of(CURLcode rc) {
  if (is_tls_failure(rc)) return "SSLError";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return "ProxyError";
    case CURLE_COULDNT_RESOLVE_HOST: return "DNSError";
    case CURLE_COULDNT_CONNECT: return "ConnectError";
    case CURLE_OPERATION_TIMEDOUT: return "TimeoutError";
    default: return "RequestError";
  }
}

std::string classify(CURLcode rc, const std::string& kind, const std::string& message, bool via_proxy,
                     long connect_code) {
  const std::string text = lower_network(kind + " " + message);
  if (kind == "ProxyError" || (via_proxy && (rc == CURLE_COULDNT_CONNECT || connect_code >= 300)) ||
      text.find("proxy") != std::string::npos) {
    return "proxy_error";
  }
  if (kind == "SSLError" || text.find("ssl") != std::string::npos) return "ssl_error";
  if (rc == CURLE_OPERATION_TIMEDOUT || text.find("timed out") != std::string::npos) return "timeout";
  if (rc == CURLE_COULDNT_RESOLVE_HOST || text.find("name or service not known") != std::string::npos ||
      text.find("nodename nor servname") != std::string::npos || text.find("getaddrinfo") != std::string::npos) {
    return "dns_error";
  }
  return "error";
}

}  // namespace

ConnectivityResult probe_one(const std::string& name, const ProbeEntry& entry, double timeout_s) {
  ConnectivityResult r;
  r.source = name;
  r.url = entry.url;
  const std::string group = entry.group.empty() ? name : entry.group;
  const auto proxy = proxy_url_for(group);
  r.route = proxy ? "proxy" : "direct";

  CURL* h = curl_easy_init();
  if (!h) {
    r.status = "error";
    r.message = "RequestError: cannot create a request";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  ProbeBody body;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : entry.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(h, CURLOPT_URL, entry.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, probe_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quibex/0.1");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // The proxy for both schemes, or explicitly none (never the environment's).
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

  const auto t0 = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body.capped && status > 0)) {
    r.ms = round_half_even(elapsed, 1);
    r.http_status = static_cast<int>(status);
    const bool ok = status < 400 ||
                    std::find(entry.extra_ok.begin(), entry.extra_ok.end(), static_cast<int>(status)) != entry.extra_ok.end();
    r.status = ok ? "ok" : "http_error";
    if (!ok) r.message = "HTTP " + std::to_string(status);
    return r;
  }
  const std::string kind = kind_of(rc);
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  r.status = classify(rc, kind, text, proxy.has_value(), connect_code);
  if (text.size() > 200) text.resize(200);
  r.message = kind + ": " + text;
  return r;
}

std::vector<ConnectivityResult> probe_all(const std::vector<std::pair<std::string, ProbeEntry>>& entries,
                                          double timeout_s) {
  std::vector<ConnectivityResult> results(entries.size());
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min<std::size_t>(8, entries.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      log::set_thread_name("probe");
      for (std::size_t i = next++; i < entries.size(); i = next++) {
        results[i] = probe_one(entries[i].first, entries[i].second, timeout_s);
      }
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace qx::config
