// quibex-cot-codes: fills the CFTC codes of the positioning watch list
// (cot_watch.json) from the latest CFTC report: each item that is not yet
// verified and whose keywords (less its excluded words) match exactly one
// market takes that market's code and name; other items are listed for a
// person to choose. Verified items are never touched and `verified` is never
// changed: a person sets it after checking.
//   quibex-cot-codes [--file FILE]   (default: the shipped resource)
// Results go to standard output. Exit status 0 done, 2 usage, 1 on an HTTP
// error, an answer of another shape or a file that cannot be read or written.
#include <algorithm>
#include <cctype>
#include <vector>

#include "data/endpoints.h"
#include "scripts/resource_probe.h"

namespace {

using ojson = nlohmann::ordered_json;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Padded with spaces to `width` characters (code points), as a person reads them.
std::string pad(const std::string& s, std::size_t width) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n >= width ? s : s + std::string(width - n, ' ');
}

nlohmann::json socrata(const std::string& url, qx::data::HeaderList params) {
  qx::data::RequestOptions o;
  o.params = std::move(params);
  o.timeout = qx::data::Timeouts(std::chrono::seconds(60));
  o.limit = false;
  auto answer = qx::data::get("cftc", url, o);
  auto doc = qx::parse_json_unordered_or_throw(answer.body, "cftc");
  if (!doc.is_array()) throw std::runtime_error("cftc: the answer is not a list");
  return doc;
}

// A member's text; "" when missing or not text (a null code or name).
std::string str(const ojson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Market {
  std::string code, name;
};

}  // namespace

constexpr const char* kUsage =
    "usage: quibex-cot-codes [--file FILE]\n"
    "Fills the CFTC codes of the positioning watch list (default: the shipped\n"
    "backend/resources/cot_watch.json) from the latest CFTC report.\n";

int main(int argc, char** argv) {
  const auto args = qx::tools::parse_file_args(argc, argv, QX_COT_WATCH_FILE, kUsage);
  if (args.exit) return *args.exit;
  try {
    qx::tools::start_network();
    ojson doc = qx::parse_json_or_throw(qx::tools::read_text(args.file), "the COT watch list");
    const std::string url = qx::data::endpoint_url("cftc", "/resource/6dca-aqww.json");
    auto latest = socrata(url, {{"$select", "max(report_date_as_yyyy_mm_dd) AS d"}});
    if (latest.empty() || !latest.at(0).contains("d") || !latest.at(0).at("d").is_string())
      throw std::runtime_error("cftc: no latest report date (d)");
    const std::string date = latest.at(0).at("d").get<std::string>().substr(0, 10);
    auto rows = socrata(url, {{"$select", "market_and_exchange_names,cftc_contract_market_code"},
                              {"$where", "report_date_as_yyyy_mm_dd='" + date + "'"},
                              {"$limit", "5000"}});
    std::vector<Market> markets;
    for (const auto& r : rows)
      markets.push_back({r.value("cftc_contract_market_code", std::string()), r.value("market_and_exchange_names", std::string())});

    std::vector<std::pair<const ojson*, std::vector<Market>>> choices;
    for (auto& item : doc.at("items")) {
      if (item.value("verified", false)) continue;
      std::vector<Market> found;
      for (const auto& m : markets) {
        const std::string name = upper(m.name);
        bool ok = true;
        for (const auto& k : item.value("keywords", std::vector<std::string>{}))
          ok = ok && name.find(upper(k)) != std::string::npos;
        for (const auto& x : item.value("exclude", std::vector<std::string>{}))
          ok = ok && name.find(upper(x)) == std::string::npos;
        if (ok && std::none_of(found.begin(), found.end(), [&](const Market& f) { return f.code == m.code; }))
          found.push_back(m);
      }
      if (found.size() == 1) {
        item["code"] = found[0].code;
        item["matched_name"] = found[0].name;
      } else {
        choices.emplace_back(&item, std::move(found));
      }
    }
    doc["as_of"] = date;
    qx::tools::write_json(args.file, doc, 2);

    std::cout << "最新报告日 " << date << "，共 " << markets.size() << " 个市场\n";
    for (const auto& item : doc.at("items")) {
      const std::string code = str(item, "code");
      const char* mark = item.value("verified", false) ? "✓" : (code.empty() ? "?" : "·");
      std::cout << mark << " " << pad(str(item, "key"), 9) << pad(str(item, "name"), 16)
                << pad(code.empty() ? "—" : code, 8) << str(item, "matched_name") << "\n";
    }
    for (const auto& [item, found] : choices) {
      std::cout << "需要人工选择：" << str(*item, "key") << "（" << str(*item, "name")
                << "）候选 " << found.size() << " 个\n";
      for (const auto& m : found) std::cout << "  " << pad(m.code, 8) << m.name << "\n";
    }
    std::cout << "核对后把对应项的 verified 改为 true；code 为空的项不参与 cot 任务。\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
