#include "data/probes.h"

#include "data/endpoints.h"

namespace qx::data {

namespace {

struct ProbeTarget {
  const char* name;
  const char* group;
  const char* endpoint;
  const char* path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<int> extra_ok;
};

}  // namespace

std::vector<std::pair<std::string, config::ProbeEntry>> probe_urls() {
  static const std::vector<ProbeTarget> targets = {
      {"sina", "sina", "sina.hq", "/list=sh000001", {{"Referer", "https://finance.sina.com.cn/"}}, {}},
      {"em", "em", "em.push2", "/api/qt/clist/get?pn=1&pz=1&fs=m:1+t:2&fields=f12", {}, {}},
      {"em_datacenter", "em", "em.datacenter",
       "/api/data/v1/get?reportName=RPT_LICO_FN_CPD&columns=SECURITY_CODE&pageSize=1", {}, {}},
      {"csindex", "csindex", "csindex", "/", {}, {}},
      {"cls", "cls", "cls", "/", {}, {}},
      {"yahoo", "yahoo", "yahoo.query1", "/v8/finance/chart/AAPL?range=1d", {}, {}},
      {"cboe", "cboe", "cboe", "/api/global/delayed_quotes/options/AAPL.json", {}, {}},
      {"github", "github", "github.raw", "/datasets/s-and-p-500-companies/main/data/constituents.csv", {}, {}},
      // No key is sent: a refusal (401) shows the service is reachable.
      {"anthropic", "anthropic", "anthropic", "/v1/models", {}, {401}},
  };
  std::vector<std::pair<std::string, config::ProbeEntry>> out;
  out.reserve(targets.size());
  for (const auto& t : targets) {
    out.emplace_back(t.name, config::ProbeEntry{t.group, endpoint_url(t.endpoint, t.path), t.headers, t.extra_ok});
  }
  return out;
}

}  // namespace qx::data
