#include <curl/curl.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/config/network.h"
#include "core/config/settings.h"
#include "core/config/tests/fake_server.h"
#include "core/db/tests/temp_dir.h"

namespace qx::config {
namespace {

using testing_config::FakeServer;
using testing_db::TempDir;

const ProxySources kNoProxies{std::optional<std::string>{}, std::optional<std::string>{}};
const ProxySources kEnvProxy{std::optional<std::string>{"http://127.0.0.1:3128"}, std::optional<std::string>{}};

NetworkSettings net(const std::string& mode, const std::string& url = "", Json routes = Json::object()) {
  NetworkSettings s;
  s.mode = mode;
  s.proxy_url = url;
  s.routes = std::move(routes);
  return s;
}

std::size_t count_region(const std::string& region, bool domains) {
  std::size_t n = 0;
  for (const auto& g : source_domains()) {
    if (g.region == region) n += domains ? g.domains.size() : 1;
  }
  return n;
}

TEST(Network, SourceGroups) {
  ASSERT_EQ(source_domains().size(), 28u);
  EXPECT_EQ(count_region("cn", false), 16u);
  EXPECT_EQ(count_region("overseas", false), 12u);
  EXPECT_EQ(count_region("cn", true), 38u);
  EXPECT_EQ(source_domains().front().id, "em");
  EXPECT_EQ(source_domains().back().id, "crypto");
  EXPECT_EQ(find_source_group("exchanges")->domains.size(), 9u);
  EXPECT_EQ(find_source_group("nowhere"), nullptr);
}

TEST(Network, DefaultsWithoutAnyProxyGoDirect) {
  const Json d = describe(net("auto"), kNoProxies);
  EXPECT_EQ(d["mode"], "auto");
  EXPECT_TRUE(d["proxy"].is_null());
  EXPECT_EQ(d["proxy_source"], "none");
  EXPECT_EQ(d["direct_domain_count"], 40);
  ASSERT_EQ(d["sources"].size(), 28u);
  for (const auto& s : d["sources"]) {
    EXPECT_EQ(s["effective"], "direct") << s["source"];
    EXPECT_EQ(s["setting"], "auto");
  }
  apply_network_policy(net("auto"), kNoProxies);
  EXPECT_FALSE(proxy_url_for("yahoo").has_value());
  const auto env = proxy_environment();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"NO_PROXY", "*"}));
}

TEST(Network, EnvironmentProxyKeepsChineseGroupsDirect) {
  const auto p = apply_network_policy(net("auto"), kEnvProxy);
  EXPECT_EQ(p->proxy_source, "env");
  EXPECT_EQ(p->direct_sources.size(), 16u);
  EXPECT_EQ(p->direct_domains.size(), 40u);
  EXPECT_EQ(p->direct_domains.back(), "127.0.0.1");
  for (const auto& g : source_domains()) {
    EXPECT_EQ(route_of(g.id), g.region == "cn" ? "direct" : "proxy") << g.id;
    EXPECT_EQ(proxy_url_for(g.id).has_value(), g.region != "cn") << g.id;
  }
  // By host name, for clients that do not know their group.
  EXPECT_FALSE(proxy_url_for_host("push2.eastmoney.com").has_value());
  EXPECT_FALSE(proxy_url_for_host("localhost").has_value());
  EXPECT_EQ(proxy_url_for_host("query1.finance.yahoo.com"), "http://127.0.0.1:3128");
  EXPECT_EQ(proxy_url_for_host("noteastmoney.com"), "http://127.0.0.1:3128");
  // Child processes get the variables explicitly.
  const auto env = proxy_environment();
  ASSERT_EQ(env.size(), 6u);
  EXPECT_EQ(env[1].first, "HTTPS_PROXY");
  EXPECT_EQ(env[1].second, "http://127.0.0.1:3128");
  EXPECT_EQ(env[4].second.substr(0, 30), "eastmoney.com,sina.com.cn,sina");
}

TEST(Network, RoutesOverrideTheRegion) {
  const auto p = apply_network_policy(net("auto", "", Json{{"yahoo", "direct"}, {"em", "proxy"}}), kEnvProxy);
  EXPECT_EQ(route_of("yahoo"), "direct");
  EXPECT_EQ(route_of("em"), "proxy");
  const auto& d = p->direct_domains;
  EXPECT_NE(std::find(d.begin(), d.end(), "yahoo.com"), d.end());
  EXPECT_EQ(std::find(d.begin(), d.end(), "eastmoney.com"), d.end());
  EXPECT_EQ(describe(net("auto", "", Json{{"yahoo", "direct"}}), kEnvProxy)["sources"][14]["setting"], "direct");
}

TEST(Network, ModesAndProxySources) {
  struct Case {
    NetworkSettings settings;
    ProxySources sources;
    std::optional<std::string> proxy;
    const char* source;
  };
  const Case cases[] = {
      {net("manual", "http://10.0.0.1:8080"), kEnvProxy, "http://10.0.0.1:8080", "manual"},
      {net("manual", ""), kEnvProxy, std::nullopt, "none"},
      {net("off"), kEnvProxy, std::nullopt, "none"},
      {net("auto"), kEnvProxy, "http://127.0.0.1:3128", "env"},
      {net("auto"), ProxySources{std::optional<std::string>{}, std::optional<std::string>{"http://sys:1"}},
       "http://sys:1", "system"},
      {net("auto"), kNoProxies, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    const Policy p = compute_policy(c.settings, c.sources);
    EXPECT_EQ(p.proxy, c.proxy) << c.settings.mode;
    EXPECT_EQ(p.proxy_source, c.source) << c.settings.mode;
    EXPECT_EQ(p.direct_domains.size(), 40u);
  }
}

TEST(Network, EnvironmentProxyIsReadOnceAndFoundAgainAfterOff) {
  const auto first = env_proxy_at_start();
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  EXPECT_EQ(env_proxy_at_start(), first);  // captured once, never re-read
  ::unsetenv("HTTPS_PROXY");
  // auto -> off -> auto through the real captured value.
  const auto a = apply_network_policy(net("auto"), ProxySources{std::nullopt, std::optional<std::string>{}});
  apply_network_policy(net("off"));
  EXPECT_FALSE(proxy_url_for("yahoo").has_value());
  const auto b = apply_network_policy(net("auto"), ProxySources{std::nullopt, std::optional<std::string>{}});
  EXPECT_EQ(a->proxy, first);
  EXPECT_EQ(b->proxy, first);
}

TEST(Network, MaskProxy) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"http://u:p@127.0.0.1:7890", "http://***@127.0.0.1:7890"},
      {"http://user@Proxy.Example.com:8080/path?q=1#f", "http://***@proxy.example.com:8080/path?q=1#f"},
      {"https://u:p@[::1]:3128", "https://***@[::1]:3128"},
      {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"http://127.0.0.1:99999", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_proxy(c.in), c.out) << c.in.value_or("(null)");
}

TEST(Network, AProxyPasswordNeverReachesTheLog) {
  TempDir dir;
  log::setup(dir / "logs", true, false);
  SettingsStore s;
  s.patch(Json::parse(R"({"network.proxy_mode":"manual","network.proxy_url":"http://u:secretpw@127.0.0.1:7890"})"));
  apply_network_policy(s);
  const Json d = describe(s);
  EXPECT_EQ(d["proxy"], "http://***@127.0.0.1:7890");
  EXPECT_EQ(d["proxy_source"], "manual");
  log::Logger("quibex.test").info("raw {} and {}", "http://u:secretpw@127.0.0.1:7890", "secretpw");
  log::flush();
  const std::string text = testing_db::read_file(dir / "logs" / "backend.log");
  log::shutdown();
  EXPECT_NE(text.find("network policy: mode=manual proxy=http://***@127.0.0.1:7890 direct_domains=40"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secretpw"), std::string::npos) << text;
  EXPECT_EQ(text.find("u:secretpw"), std::string::npos) << text;
}

TEST(Network, CurlHandlesTakeTheProxyFromThePolicy) {
  // A direct group gets an explicit empty proxy, so the environment's
  // proxy variables can never apply; an overseas group gets the proxy.
  FakeServer origin(FakeServer::Mode::Status, 200);
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(testing_config::refused_port())).c_str(), 1);
  apply_network_policy(net("auto"), kEnvProxy);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, origin.url().c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  set_curl_proxy(h, "em");
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  ::unsetenv("http_proxy");
}

ProbeEntry entry(const std::string& group, const std::string& url, std::vector<int> extra_ok = {}) {
  return ProbeEntry{group, url, {{"Referer", "https://example.test/"}}, std::move(extra_ok)};
}

TEST(Network, ProbesClassifyTheirOutcomes) {
  FakeServer unauthorized(FakeServer::Mode::Status, 401);
  FakeServer forbidden(FakeServer::Mode::Status, 403);
  FakeServer fine(FakeServer::Mode::Status, 204);
  FakeServer hang(FakeServer::Mode::Hang);
  FakeServer garbage(FakeServer::Mode::Garbage);
  const int refused = testing_config::refused_port();
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(refused) + "/";
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing_config::refused_port());
  // Chinese groups go direct, overseas ones through a proxy that refuses.
  apply_network_policy(net("manual", dead_proxy));

  const std::vector<std::pair<std::string, ProbeEntry>> probes = {
      {"anthropic", entry("em", unauthorized.url(), {401})},
      {"forbidden", entry("em", forbidden.url())},
      {"fine", entry("em", fine.url())},
      {"refused", entry("em", refused_url)},
      {"tls", entry("em", garbage.url("https"))},
      {"via_proxy", entry("yahoo", fine.url())},
      {"em", entry("", fine.url())},  // the group defaults to the probe's name
  };
  // A generous time-out for the probes that answer; the silent server gets
  // a short one of its own.
  auto results = probe_all(probes, 60.0);
  results.insert(results.begin() + 4, probe_one("slow", entry("em", hang.url()), 1.0));
  auto all = probes;
  all.insert(all.begin() + 4, {"slow", entry("em", hang.url())});
  ASSERT_EQ(results.size(), all.size());
  struct Expect {
    const char* status;
    std::optional<int> http;
    const char* route;
    const char* message_start;
  };
  const Expect expected[] = {
      {"ok", 401, "direct", nullptr},
      {"http_error", 403, "direct", "HTTP 403"},
      {"ok", 204, "direct", nullptr},
      {"error", std::nullopt, "direct", "ConnectError: "},
      {"timeout", std::nullopt, "direct", "TimeoutError: "},
      {"ssl_error", std::nullopt, "direct", "SSLError: "},
      {"proxy_error", std::nullopt, "proxy", "ConnectError: "},
      {"ok", 204, "direct", nullptr},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const auto& e = expected[i];
    SCOPED_TRACE(r.source + ": " + dump_json(r.to_json()));
    EXPECT_EQ(r.source, all[i].first);
    EXPECT_EQ(r.url, all[i].second.url);
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.http_status, e.http);
    EXPECT_EQ(r.route, e.route);
    EXPECT_EQ(r.ms.has_value(), e.http.has_value());
    if (e.message_start) {
      ASSERT_TRUE(r.message.has_value());
      EXPECT_EQ(r.message->rfind(e.message_start, 0), 0u);
      EXPECT_LE(r.message->size(), std::string(e.message_start).size() + 200);
    } else {
      EXPECT_FALSE(r.message.has_value());
    }
  }
}

}  // namespace
}  // namespace qx::config
