// quibex-futures-varieties: writes the domestic futures variety table
// (futures_varieties.json) from a fixed candidate table, trying the data
// source for each variety: its main contract answers, the Sina variety name
// that lists its contracts, and multiplier and tick from the fee table. It
// marks nothing as verified and writes night_end, verified and spec_source
// empty: a person checks the review lines and fills those in by hand.
//   quibex-futures-varieties [--file FILE]   (default: the shipped resource)
// Progress and the problem lists go to standard error. Exit status 0 done,
// 2 usage, 1 when the file cannot be written.
#include <ctime>
#include <map>
#include <vector>

#include "core/base/table.h"
#include "data/router/source_router.h"
#include "scripts/resource_probe.h"

namespace {

struct Candidate {
  const char* code;
  const char* name;
  const char* exchange;
  const char* sector;
};

const Candidate CANDIDATES[] = {
    {"RB", "螺纹钢", "SHFE", "black"}, {"HC", "热轧卷板", "SHFE", "black"}, {"SS", "不锈钢", "SHFE", "black"},
    {"I", "铁矿石", "DCE", "black"}, {"J", "焦炭", "DCE", "black"}, {"JM", "焦煤", "DCE", "black"},
    {"SF", "硅铁", "CZCE", "black"}, {"SM", "锰硅", "CZCE", "black"}, {"CU", "铜", "SHFE", "nonferrous"},
    {"AL", "铝", "SHFE", "nonferrous"}, {"ZN", "锌", "SHFE", "nonferrous"}, {"PB", "铅", "SHFE", "nonferrous"},
    {"NI", "镍", "SHFE", "nonferrous"}, {"SN", "锡", "SHFE", "nonferrous"}, {"AO", "氧化铝", "SHFE", "nonferrous"},
    {"BC", "国际铜", "INE", "nonferrous"}, {"AU", "黄金", "SHFE", "precious"}, {"AG", "白银", "SHFE", "precious"},
    {"SC", "原油", "INE", "energy_chem"}, {"FU", "燃料油", "SHFE", "energy_chem"}, {"LU", "低硫燃料油", "INE", "energy_chem"},
    {"BU", "沥青", "SHFE", "energy_chem"}, {"RU", "天然橡胶", "SHFE", "energy_chem"}, {"NR", "20号胶", "INE", "energy_chem"},
    {"BR", "丁二烯橡胶", "SHFE", "energy_chem"}, {"SP", "纸浆", "SHFE", "energy_chem"}, {"L", "聚乙烯", "DCE", "energy_chem"},
    {"V", "聚氯乙烯", "DCE", "energy_chem"}, {"PP", "聚丙烯", "DCE", "energy_chem"}, {"EG", "乙二醇", "DCE", "energy_chem"},
    {"EB", "苯乙烯", "DCE", "energy_chem"}, {"PG", "液化石油气", "DCE", "energy_chem"}, {"TA", "PTA", "CZCE", "energy_chem"},
    {"MA", "甲醇", "CZCE", "energy_chem"}, {"FG", "玻璃", "CZCE", "energy_chem"}, {"SA", "纯碱", "CZCE", "energy_chem"},
    {"UR", "尿素", "CZCE", "energy_chem"}, {"PF", "短纤", "CZCE", "energy_chem"}, {"PX", "对二甲苯", "CZCE", "energy_chem"},
    {"SH", "烧碱", "CZCE", "energy_chem"}, {"A", "豆一", "DCE", "agri"}, {"B", "豆二", "DCE", "agri"},
    {"M", "豆粕", "DCE", "agri"}, {"Y", "豆油", "DCE", "agri"}, {"P", "棕榈油", "DCE", "agri"}, {"C", "玉米", "DCE", "agri"},
    {"CS", "玉米淀粉", "DCE", "agri"}, {"JD", "鸡蛋", "DCE", "agri"}, {"LH", "生猪", "DCE", "agri"},
    {"RM", "菜粕", "CZCE", "agri"}, {"OI", "菜籽油", "CZCE", "agri"}, {"SR", "白糖", "CZCE", "agri"},
    {"CF", "棉花", "CZCE", "agri"}, {"AP", "苹果", "CZCE", "agri"}, {"CJ", "红枣", "CZCE", "agri"},
    {"PK", "花生", "CZCE", "agri"}, {"SI", "工业硅", "GFEX", "new_energy"}, {"LC", "碳酸锂", "GFEX", "new_energy"},
    {"PS", "多晶硅", "GFEX", "new_energy"}, {"IF", "沪深300股指", "CFFEX", "index"}, {"IH", "上证50股指", "CFFEX", "index"},
    {"IC", "中证500股指", "CFFEX", "index"}, {"IM", "中证1000股指", "CFFEX", "index"}, {"TS", "2年期国债", "CFFEX", "bond"},
    {"TF", "5年期国债", "CFFEX", "bond"}, {"T", "10年期国债", "CFFEX", "bond"}, {"TL", "30年期国债", "CFFEX", "bond"},

};

// Names Sina also files a variety under, tried after the variety name.
const std::map<std::string, std::vector<std::string>> ALT_NAMES = {
    {"CU", {"沪铜"}}, {"AL", {"沪铝"}}, {"ZN", {"沪锌"}}, {"PB", {"沪铅"}}, {"NI", {"沪镍"}}, {"SN", {"沪锡"}},
    {"FU", {"燃油"}}, {"RU", {"橡胶"}}, {"L", {"塑料"}}, {"V", {"PVC"}}, {"PP", {"PP"}}, {"MA", {"郑醇"}},
    {"PX", {"二甲苯"}}, {"P", {"棕榈"}}, {"OI", {"菜油"}}, {"AP", {"鲜苹果"}}, {"IF", {"沪深300指数期货"}},
    {"IH", {"上证50指数期货"}}, {"IC", {"中证500指数期货"}}, {"IM", {"中证1000股指期货"}}, {"TS", {"2年期国债期货"}},
    {"TF", {"5年期国债期货"}}, {"T", {"10年期国债期货"}}, {"TL", {"30年期国债期货"}}};

struct Fee {
  std::optional<double> multiplier, tick;
};

std::optional<double> number(const qx::Table& t, std::string_view col, std::size_t i) {
  const qx::Column* c = t.find(col);
  if (!c || c->is_null(i)) return std::nullopt;
  const double v = c->number(i);
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

std::string text(const qx::Table& t, std::string_view col, std::size_t i) {
  const qx::Column* c = t.find(col);
  auto v = c ? c->text(i) : std::nullopt;
  return v ? std::string(*v) : std::string();
}

// A contract of the variety: its code followed by 3 or 4 digits.
bool is_contract_of(const std::string& contract, const std::string& code) {
  if (contract.size() != code.size() + 3 && contract.size() != code.size() + 4) return false;
  if (contract.compare(0, code.size(), code) != 0) return false;
  for (std::size_t i = code.size(); i < contract.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(contract[i]))) return false;
  return true;
}

std::string value_text(const std::optional<double>& v) {
  if (!v) return "null";
  return nlohmann::json(*v).dump();
}

std::string today_iso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

constexpr const char* kUsage =
    "usage: quibex-futures-varieties [--file FILE]\n"
    "Writes the futures variety table (default: the shipped backend/resources/futures_varieties.json)\n"
    "from the data sources; nothing is marked verified.\n";

int main(int argc, char** argv) {
  const auto args = qx::tools::parse_file_args(argc, argv, QX_VARIETIES_FILE, kUsage);
  if (args.exit) return *args.exit;
  auto& err = std::cerr;
  qx::tools::start_network();

  std::map<std::string, Fee> fees;
  try {
    qx::Table t = qx::tools::call_first("cf.fees", qx::Json::object());
    for (std::size_t i = 0; i < t.rows(); ++i) fees[text(t, "code", i)] = {number(t, "multiplier", i), number(t, "tick", i)};
  } catch (const std::exception& e) {
    err << "cf.fees 不可用（" << qx::exception_kind(e) << "），合约乘数和最小变动价位全部留 null\n";
  }

  std::vector<std::string> failures, reviews;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Candidate& c : CANDIDATES) {
    const std::string code = c.code, name = c.name, exchange = c.exchange;
    err << code << " " << name << " …\n";
    bool main_ok = false;
    try {
      qx::Json p = {{"codes", qx::Json::array({code + "0"})}, {"market", exchange == "CFFEX" ? "FF" : "CF"}};
      qx::Table t = qx::tools::call_first("cf.main_spot", p);
      main_ok = t.rows() == 1 && number(t, "price", 0).value_or(0) > 0;
    } catch (const std::exception& e) {
      err << "  " << code << "0 主连请求失败：" << qx::exception_kind(e) << "\n";
    }
    if (!main_ok) failures.push_back(code + " " + name + "：主连 " + code + "0 无数据");

    std::vector<std::string> names = {name};
    if (auto alt = ALT_NAMES.find(code); alt != ALT_NAMES.end())
      names.insert(names.end(), alt->second.begin(), alt->second.end());
    std::optional<std::string> sina_name;
    std::vector<std::string> sample;
    for (const auto& n : names) {
      try {
        qx::Table t = qx::tools::call_first("cf.contracts", qx::Json{{"sina_name", n}});
        std::vector<std::string> found;
        for (std::size_t i = 0; i < t.rows(); ++i)
          if (is_contract_of(text(t, "contract", i), code)) found.push_back(text(t, "contract", i));
        if (!found.empty()) {
          sina_name = n;
          sample.assign(found.begin(), found.begin() + static_cast<long>(std::min<std::size_t>(3, found.size())));
          break;
        }
      } catch (const std::exception& e) {
        err << "  cf.contracts(" << n << ") 失败：" << qx::exception_kind(e) << "\n";
      }
    }
    if (!sina_name) failures.push_back(code + " " + name + "：cf.contracts 用 " + nlohmann::json(names).dump() + " 都取不到合约");

    const Fee fee = fees.count(code) ? fees.at(code) : Fee{};
    std::string review = code + " " + name + "（" + exchange + "）：核对 multiplier=" + value_text(fee.multiplier) +
                         "、tick=" + value_text(fee.tick) + "、night_end";
    std::vector<std::string> missing;
    if (!fee.multiplier) missing.push_back("multiplier");
    if (!fee.tick) missing.push_back("tick");
    if (!missing.empty()) {
      review += "；数据源缺 ";
      for (std::size_t i = 0; i < missing.size(); ++i) review += (i ? "、" : "") + missing[i];
    }
    if (!sample.empty()) {
      review += "；合约样例 ";
      for (std::size_t i = 0; i < sample.size(); ++i) review += (i ? "、" : "") + sample[i];
    }
    reviews.push_back(std::move(review));

    nlohmann::ordered_json item;
    item["code"] = code;
    item["name"] = name;
    item["exchange"] = exchange;
    item["sector"] = c.sector;
    item["main_symbol"] = "CF:" + code + "0";
    item["sina_name"] = sina_name ? nlohmann::ordered_json(*sina_name) : nlohmann::ordered_json(nullptr);
    item["multiplier"] = fee.multiplier ? nlohmann::ordered_json(*fee.multiplier) : nlohmann::ordered_json(nullptr);
    item["tick"] = fee.tick ? nlohmann::ordered_json(*fee.tick) : nlohmann::ordered_json(nullptr);
    item["night_end"] = nullptr;
    item["verified"] = false;
    item["spec_source"] = nullptr;
    items.push_back(std::move(item));
  }

  nlohmann::ordered_json doc;
  doc["as_of"] = today_iso();
  doc["sources"] = {"新浪期货（主连、合约列表）", "期货合约规格与费率表（合约乘数、最小变动价位）"};
  doc["items"] = std::move(items);
  try {
    qx::tools::write_json(args.file, doc, 1);
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  err << "写入 " << args.file << "（" << doc["items"].size() << " 个品种）\n";
  err << "== 失败清单 ==\n";
  if (failures.empty()) err << "（无）\n";
  for (const auto& f : failures) err << f << "\n";
  err << "== 需要人工核对 ==\n";
  for (const auto& r : reviews) err << r << "\n";
  return 0;
}
