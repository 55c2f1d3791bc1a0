// quibex-hk-universe: rebuilds the shipped Hong Kong universe file
// (backend/resources/hk_universe.json in the source tree) from the index
// publisher's constituent lists of the Hang Seng Index ("HSI") and the Hang
// Seng TECH Index ("HSTECH"). Run by hand after each quarterly review takes
// effect, naming the file to write (no default: a path relative to whatever
// folder the tool runs in would land anywhere):
//   quibex-hk-universe --out backend/resources/hk_universe.json
// Exit status 0 done (or --help, which asks nothing), 2 usage; fails (exit 1,
// the reason on standard error) on an HTTP error, an answer whose code is not
// "0", or a list whose size differs from the publisher's own constituent count.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "data/endpoints.h"
#include "data/http.h"
#include "scripts/tool_cli.h"

namespace {

struct Series {
  const char* code;
  const char* tag;
};

struct Item {
  std::string name;
  nlohmann::json industry;  // text or null
  std::vector<std::string> indexes;
};

const std::map<std::string, std::string> HSI_SUBINDICES = {
    {"00001.01", "金融"}, {"00001.02", "公用事业"}, {"00001.03", "地产"}, {"00001.04", "工商业"}};

std::string strip_ws(const std::string& s) {
  std::string out;
  for (unsigned char c : s)
    if (!std::isspace(c)) out += static_cast<char>(c);
  // The ideographic space (U+3000) too.
  std::string::size_type p;
  while ((p = out.find("\xE3\x80\x80")) != std::string::npos) out.erase(p, 3);
  return out;
}

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return {};
}

}  // namespace

constexpr const char* kUsage =
    "usage: quibex-hk-universe --out FILE\n"
    "Writes the Hang Seng Index and Hang Seng TECH Index constituents, read from the index\n"
    "publisher's site (endpoint hsi), to FILE (the shipped one is backend/resources/hk_universe.json).\n";

int main(int argc, char** argv) {
  const auto args = qx::tools::parse_out_args(argc, argv, true, kUsage);
  if (args.exit) return *args.exit;
  const std::string& out = *args.out;
  try {
    qx::data::init_endpoints();
    const std::string base = qx::data::endpoint("hsi");
    std::map<std::string, Item> items;
    std::string as_of;
    std::map<std::string, int> per_tag;
    for (Series series : {Series{"hsi", "HSI"}, Series{"hstech", "HSTECH"}}) {
      qx::data::RequestOptions o;
      o.params = {{"data", "rt"}, {"language", "zh-cn"}, {"seriesCode", series.code}};
      o.timeout = qx::data::Timeouts(std::chrono::milliseconds(30'000));
      o.limit = false;
      o.headers = {{"User-Agent", "Mozilla/5.0"},
                   {"Referer", base + "/zh-cn/indexes/all-indexes/index-details/?seriesCode=" + series.code}};
      auto answer = qx::data::get(
          "hsi", base + "/api/wsit-hsi-ddoc-ea-public-website-proxy/v1/product-data/pub/constituent/metadata/v2", o);
      auto doc = qx::parse_json_unordered_or_throw(answer.body, series.code);
      if (text_of(doc.value("code", nlohmann::json())) != "0")
        throw std::runtime_error(std::string(series.code) + ": " + doc.value("message", std::string("no code 0")));
      const auto& data = doc.at("data");
      std::size_t expected = data.at("numOfConsList").at(0).at("count").get<std::size_t>();
      std::vector<std::string> seen;
      for (const auto& [sub, rows] : data.at("viewConsDetail").items()) {
        if (std::string(series.code) == "hsi" && !HSI_SUBINDICES.count(sub)) continue;
        for (const auto& row : rows) {
          if (row.value("isDummy", std::string()) == "Y" || row.value("stockType", std::string()) != "HK") continue;
          std::string code = strip_ws(text_of(row.at("stockCode")));
          if (code.size() < 5) code.insert(0, 5 - code.size(), '0');
          std::string symbol = "HK:" + code;
          std::string stamp = text_of(row.value("dateTime", nlohmann::json())).substr(0, 10);
          if (stamp > as_of) as_of = stamp;
          auto [it, fresh] = items.try_emplace(symbol);
          if (fresh) {
            it->second.name = strip_ws(text_of(row.at("stockName")));
            it->second.industry = std::string(series.code) == "hsi" ? nlohmann::json(HSI_SUBINDICES.at(sub))
                                                                     : nlohmann::json(nullptr);
          }
          auto& tags = it->second.indexes;
          if (std::find(tags.begin(), tags.end(), series.tag) == tags.end()) tags.push_back(series.tag);
          if (std::find(seen.begin(), seen.end(), symbol) == seen.end()) seen.push_back(symbol);
        }
      }
      if (seen.size() != expected)
        throw std::runtime_error(std::string(series.code) + ": 列表 " + std::to_string(seen.size()) +
                                 " 只，与官网成份股数目 " + std::to_string(expected) + " 不一致");
      per_tag[series.tag] = static_cast<int>(seen.size());
    }
    nlohmann::ordered_json doc;
    doc["as_of"] = as_of.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(as_of);
    doc["source_url"] = base + "/zh-cn/indexes/all-indexes/index-details/ (成份股页面); " + base +
                        "/api/wsit-hsi-ddoc-ea-public-website-proxy/v1/product-data/pub/constituent/metadata/v2 (成份股数据接口)";
    doc["items"] = nlohmann::ordered_json::array();
    for (const auto& [symbol, item] : items)  // std::map: sorted by symbol
      doc["items"].push_back(
          {{"symbol", symbol}, {"name", item.name}, {"industry", item.industry}, {"indexes", item.indexes}});
    qx::tools::write_out(out, doc.dump(1, ' ', false) + "\n");
    std::cerr << items.size() << " items";
    for (const auto& [tag, n] : per_tag) std::cerr << ", " << tag << " " << n;
    std::cerr << ", as_of " << (as_of.empty() ? "null" : as_of) << ", written to " << out << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "hk universe: " << e.what() << "\n";
    return 1;
  }
}
