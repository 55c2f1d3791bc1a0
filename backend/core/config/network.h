// The network and proxy policy: per group of outside sites, whether requests
// go directly or through a proxy, and where the proxy comes from (the
// settings, the environment the backend was started with, or the desktop's
// proxy configuration). Also the probing of outside services over their
// routes, for the connectivity test of the data-source page.
//
// The policy is an immutable snapshot; applying a new one swaps the current
// snapshot in one step. Outside HTTP clients take their proxy from it per
// request (set_curl_proxy / proxy_url_for), so requests in flight keep the
// route they started with. The process environment is never rewritten: the
// environment proxy is read once, the first time it is needed, and child
// processes get their proxy variables through proxy_environment().
//
// Callers: start-up (apply_network_policy after the settings are open), the
// settings route after a change of a "network." key, the system routes
// (describe, probes), every outside HTTP client.
// Thread-safety: every function may be called from any thread.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // NetworkSettings holds JSON members by value

#include "core/base/json.h"

namespace qx::config {

class SettingsStore;

struct SourceGroup {
  std::string id;
  std::string region;  // "cn" or "overseas"
  std::vector<std::string> domains;
};

// SOURCE_DOMAINS: the 28 source groups in table order.
const std::vector<SourceGroup>& source_domains();
// The group of that id, or null.
const SourceGroup* find_source_group(std::string_view id);

// The three network settings as the policy reads them.
struct NetworkSettings {
  std::string mode = "auto";  // "auto", "manual", "off"
  std::string proxy_url;      // empty: none
  Json routes;                // group id -> "direct" / "proxy"
};
NetworkSettings network_settings(const SettingsStore& settings);

struct Policy {
  std::string mode;
  std::optional<std::string> proxy;
  std::string proxy_source;                 // "env", "system", "manual", "none"
  std::vector<std::string> direct_sources;  // group ids in table order
  std::vector<std::string> direct_domains;  // their domains, then "localhost", "127.0.0.1"
  Json routes;

  // "direct" or "proxy" for a group under this policy.
  std::string route_of(std::string_view group) const;
  // The proxy a request to that group must use, or nullopt for direct.
  std::optional<std::string> proxy_for_group(std::string_view group) const;
  // The proxy for a request to this host name: direct when the host is one
  // of the direct domains or below one, or a loopback name.
  std::optional<std::string> proxy_for_host(std::string_view host) const;
};
using PolicyPtr = std::shared_ptr<const Policy>;

// Where the proxies of "auto" mode come from; empty members mean "detect".
struct ProxySources {
  std::optional<std::optional<std::string>> env;     // given environment proxy (nullopt inside: none)
  std::optional<std::optional<std::string>> system;  // given desktop proxy
};

// HTTPS_PROXY, else https_proxy, as the process had them when first asked
// (never re-read).
std::optional<std::string> env_proxy_at_start();
// The desktop's HTTPS proxy (GIO's proxy resolver), or nullopt.
std::optional<std::string> system_proxy();

// The policy for these settings. A proxy URL with a password registers the
// password for log masking.
Policy compute_policy(const NetworkSettings& settings, const ProxySources& sources = {});

// Computes the policy, makes it current and logs
// "network policy: mode=... proxy=<masked> direct_domains=<n>". Returns it.
PolicyPtr apply_network_policy(const NetworkSettings& settings, const ProxySources& sources = {});
PolicyPtr apply_network_policy(const SettingsStore& settings);

// The last applied policy, null before the first.
PolicyPtr current_policy();
// "direct" or "proxy" for a group under the current policy ("direct" before
// any policy or without a proxy).
std::string route_of(std::string_view group);
// The proxy a client reaching that group must use, or nullopt for direct.
std::optional<std::string> proxy_url_for(std::string_view group);
// The same by host name, for clients that do not know their group.
std::optional<std::string> proxy_url_for_host(std::string_view host);

// Sets the proxy of a libcurl easy handle for a request to `group`:
// CURLOPT_PROXY to the proxy, or to "" so that no proxy variable of the
// environment is ever used.
void set_curl_proxy(void* curl_easy, std::string_view group);

// The proxy variables a child process should get under the current policy:
// HTTP_PROXY, HTTPS_PROXY, http_proxy, https_proxy (only with a proxy) and
// NO_PROXY, no_proxy (the direct domains, or "*" without a proxy).
std::vector<std::pair<std::string, std::string>> proxy_environment();

// The URL safe to show: nullopt for empty, "***" when it cannot be parsed,
// the user information replaced by "***" when present, else unchanged.
std::optional<std::string> mask_proxy(const std::optional<std::string>& url);

// The network description (NetworkDetail) for these settings, computed
// fresh: mode, proxy (masked), proxy_source, direct_domain_count, sources.
Json describe(const NetworkSettings& settings, const ProxySources& sources = {});
Json describe(const SettingsStore& settings);

// One connectivity probe.
struct ProbeEntry {
  std::string group;  // empty: the probe's name
  std::string url;    // full URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<int> extra_ok;  // statuses counted as reachable besides < 400
};

struct ConnectivityResult {
  std::string source;
  std::string url;
  std::string route;   // "direct" or "proxy"
  std::string status;  // ok, http_error, timeout, proxy_error, dns_error, ssl_error, error
  std::optional<int> http_status;
  std::optional<double> ms;
  std::optional<std::string> message;

  Json to_json() const;
};

// Probes one entry over the route of its group under the current policy;
// never throws (failures become results).
ConnectivityResult probe_one(const std::string& name, const ProbeEntry& entry, double timeout_s = 10.0);
// All the given probes at once on at most 8 threads, results in the entries'
// order. Callers name the probes (the data layer builds the data-source
// page's list from its endpoint map).
std::vector<ConnectivityResult> probe_all(const std::vector<std::pair<std::string, ProbeEntry>>& entries,
                                          double timeout_s = 10.0);

}  // namespace qx::config
