// The registry and its registration list: counts, the golden list of
// implementations in priority order with their attributes, shared records,
// the per-capability constants, and records that are not built yet.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "data/router/capability.h"
#include "data/router/registration.h"

namespace qx {
namespace {

std::string describe(const Impl& i) {
  std::string s = i.source + "; " + std::string(schema::text_of(i.delay));
  if (i.timeout_s != 60) s += "; " + std::to_string(static_cast<int>(i.timeout_s)) + "s";
  if (i.allow_empty) s += "; empty allowed";
  if (!i.pool.empty()) s += "; pool " + i.pool;
  if (!i.verified) s += "; unverified";
  return i.id + " (" + s + ")";
}

class RegistrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_providers(); }
  const Registry& reg = process_registry();
};

TEST_F(RegistrationTest, CountsOfCapabilitiesListingsRecordsAndIds) {
  EXPECT_EQ(reg.size(), 116u);
  std::size_t listings = 0;
  std::set<const Impl*> records;
  for (const auto& e : reg.entries()) {
    EXPECT_FALSE(e.impls.empty()) << e.capability;
    listings += e.impls.size();
    for (const auto& p : e.impls) records.insert(p.get());
  }
  EXPECT_EQ(listings, 134u);
  EXPECT_EQ(records.size(), 126u);
  EXPECT_EQ(reg.records().size(), 126u);
  EXPECT_EQ(reg.all_impls().size(), 116u);
  // Every registered capability has its constants, and every constant row is registered.
  EXPECT_EQ(capability_table().size(), 116u);
  for (const auto& c : capability_table()) EXPECT_NE(reg.find(c.id), nullptr) << c.id;
}

TEST_F(RegistrationTest, MatchesTheGoldenListInRegistrationAndPriorityOrder) {
  std::ifstream in(std::string(QX_ROUTER_TEST_DIR) + "/registration.golden");
  ASSERT_TRUE(in) << "golden file missing";
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) golden.push_back(line);
  }
  std::vector<std::string> actual;
  for (const auto& e : reg.entries()) {
    std::string line = e.capability + ": ";
    for (std::size_t i = 0; i < e.impls.size(); ++i) line += (i ? " > " : "") + describe(*e.impls[i]);
    actual.push_back(line);
  }
  ASSERT_EQ(actual.size(), golden.size());
  for (std::size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(actual[i], golden[i]) << "entry " << i;
}

TEST_F(RegistrationTest, SharedIdsGiveTheirFirstRecordAndEveryCapability) {
  struct Case {
    std::string id;
    std::vector<std::string> caps;
    double first_timeout;
  };
  const std::vector<Case> cases = {
      {"sina.hq_batch", {"cn.spot", "cn.quote", "opt.sse_quotes"}, 120},
      {"yahoo.fast_info", {"hk.quote", "hk.caps", "us.quote", "us.index_quote", "us.caps"}, 60},
      {"yahoo.history", {"hk.daily", "us.daily", "us.index", "gl.index_daily"}, 60},
      {"yahoo.download_batch", {"us.daily_batch", "us.spot"}, 600},
      {"misc_cn.fx_spot_quote", {"fx.usdcny", "fx.hkdcny"}, 60},
      {"em.stock_news_em", {"cn.news_stock", "hk.news_stock"}, 60},
  };
  for (const auto& c : cases) {
    auto e = reg.impl_entry(c.id);
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->capabilities, c.caps) << c.id;
    EXPECT_EQ(e->first->timeout_s, c.first_timeout) << c.id;
  }
  // The same record object serves both exchange-rate capabilities.
  EXPECT_EQ(reg.find("fx.usdcny")->at(0).get(), reg.find("fx.hkdcny")->at(0).get());
  // Different records of one id are different objects with the same id.
  EXPECT_NE(reg.find("cn.spot")->at(1).get(), reg.find("cn.quote")->at(0).get());
  EXPECT_EQ(reg.find("cn.quote")->at(0)->record_key, "sina.hq_batch#cn_quote");
  EXPECT_FALSE(reg.impl_entry("no.such_impl"));
}

TEST_F(RegistrationTest, CoolKeyIsThePoolElseTheSource) {
  EXPECT_EQ(reg.find("cn.daily")->at(1)->cool_key(), "em_push2");
  EXPECT_EQ(reg.find("cn.daily")->at(0)->cool_key(), "sina");
  EXPECT_EQ(reg.find("cn.float_holders_all")->at(0)->cool_key(), "em_dc");
}

TEST_F(RegistrationTest, ProbeParametersSitOnTheFirstRecordOfAnId) {
  auto fast = reg.impl_entry("yahoo.fast_info");
  ASSERT_TRUE(fast->first->probe_params);
  EXPECT_EQ(fast->first->probe_params->dump(), R"({"symbols":["HK:00700"]})");
  EXPECT_EQ(reg.impl_entry("yahoo.history")->first->probe_params->dump(), R"({"symbol":"HK:00700","period":"1mo"})");
  EXPECT_FALSE(reg.impl_entry("sina.hq_batch")->first->probe_params);  // asks for the whole market
  std::size_t with_params = 0;
  for (const auto& e : reg.all_impls()) with_params += e.first->probe_params != nullptr;
  EXPECT_EQ(with_params, 81u);
}

TEST_F(RegistrationTest, RecordsNotBuiltFailWithANotCountedError) {
  const auto& impl = *reg.find("cn.symbols")->at(0);
  try {
    impl.fetch_raw(Json::object(), FetchContext{});
    FAIL() << "a record without provider code answered";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.kind(), "NotBuilt");
    EXPECT_FALSE(e.counted());
    EXPECT_NE(std::string(e.what()).find("em.stock_info_a_code_name"), std::string::npos);
  }
}

TEST(Registry, BindReplacesEveryListingOfARecordAndKeepsThemShared) {
  Registry reg;
  apply_registration(reg);
  reg.bind("yahoo.history#us",
           [](const Json&, const FetchContext&) -> RawAnswer { return std::string("bound"); }, nullptr);
  const auto* a = reg.find("us.daily")->at(0).get();
  EXPECT_EQ(a, reg.find("us.index")->at(0).get());
  EXPECT_EQ(a, reg.find("gl.index_daily")->at(0).get());
  EXPECT_EQ(std::get<std::string>(a->fetch_raw(Json::object(), FetchContext{})), "bound");
  // The Hong Kong record of the same id is untouched.
  EXPECT_THROW(reg.find("hk.daily")->at(1)->fetch_raw(Json::object(), FetchContext{}), ProviderError);
  EXPECT_THROW(reg.bind("nope", nullptr, nullptr), std::out_of_range);
}

TEST(Capabilities, LabelsTtlsAndSchemas) {
  struct Case {
    std::string id;
    std::string label;
    double ttl;
    std::vector<std::string> required;
  };
  const std::vector<Case> cases = {
      {"cn.quote", "A 股报价", 3, {"symbol", "name", "price", "change_pct", "prev_close", "volume", "amount"}},
      {"us.daily_batch", "美股批量日线", 0, {"symbol", "date", "open", "high", "low", "close", "volume"}},
      {"news.wscn", "华尔街见闻快讯", 0, {"published_at", "content"}},
      {"hk.company", "港股公司概况", 604800, {"name"}},
      {"gh.quant_repos", "GitHub 量化开源项目", 86400, {"repo", "url", "stars"}},
  };
  for (const auto& c : cases) {
    const auto* info = capability_info(c.id);
    ASSERT_NE(info, nullptr) << c.id;
    EXPECT_EQ(info->label, c.label);
    EXPECT_EQ(info->ttl_s, c.ttl) << c.id;
    EXPECT_EQ(info->required, c.required) << c.id;
    EXPECT_TRUE(info->has_schema);
  }
  EXPECT_FALSE(capability_info("gl.index_daily")->has_schema);
  EXPECT_EQ(label_of("cn.daily"), "A 股日线");
  EXPECT_EQ(label_of("xx.unknown"), "xx.unknown");
}

}  // namespace
}  // namespace qx
