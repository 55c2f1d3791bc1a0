// News providers against the fake upstream: times in China time with their
// offset, null titles and links, the skip rules, the request shapes and the
// loud failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/providers/news.h"
#include "data/router/registration.h"
#include "fake_upstream.h"

namespace qx {
void bind_news_providers();
}

namespace qx::news {
namespace {

class News : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  void SetUp() override {
    load_providers();
    bind_news_providers();
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "news");
    data::set_endpoint_override(fake.url());
  }
  void TearDown() override { data::clear_endpoint_override(); }

  const Impl& impl(std::string_view capability) { return *process_registry().find(capability)->front(); }
  Table run(std::string_view capability, const Json& params = Json::object()) {
    const auto& i = impl(capability);
    return *i.normalize(i.fetch_raw(params, FetchContext{}), params);
  }
};

std::string at(const Table& t, std::string_view col, std::size_t row) {
  auto v = t.col(col).text(row);
  return v ? std::string(*v) : "<null>";
}

TEST_F(News, FlashWiresInChinaTime) {
  struct Row {
    std::size_t index;
    const char* published, *title, *content, *url;
  };
  struct Case {
    const char* capability;
    Json params;
    std::size_t rows;
    Row row;
  };
  const Case cases[] = {
      {"news.cls", Json::object(), 2,
       {0, "2026-10-16T14:03:05+08:00", "央行开展逆回购", "【央行开展逆回购】今日开展...", "<null>"}},
      {"news.cls", Json{{"symbol", "重点"}}, 1, {0, "2026-10-16T14:03:05+08:00", "央行开展逆回购", "【央行开展逆回购】今日开展...", "<null>"}},
      {"news.em", Json::object(), 1,
       {0, "2026-10-16T15:00:12+08:00", "A股三大指数收涨", "沪指涨0.5%", "https://finance.eastmoney.com/a/202610163201.html"}},
      {"news.sina", Json::object(), 1, {0, "2026-10-16T21:30:00+08:00", "<null>", "美股期货走高", "<null>"}},
      {"news.ths", Json::object(), 1,
       {0, "2026-10-16T10:15:00+08:00", "半导体板块走强", "多股涨停", "https://news.10jqka.com.cn/x.shtml"}},
      {"news.futu", Json::object(), 2, {0, "2026-10-16T09:30:00+08:00", "<null>", "港股恒指高开", "<null>"}},
      {"news.wscn", Json::object(), 2,
       {0, "2026-10-16T14:03:05+08:00", "<null>", "华尔街见闻快讯", "https://wallstreetcn.com/livenews/1"}},
      {"news.wscn", Json::object(), 2, {1, "2026-10-16T14:10:00+08:00", "标题", "", "https://wallstreetcn.com/livenews/4"}},
  };
  for (const auto& c : cases) {
    Table t = run(c.capability, c.params);
    ASSERT_EQ(t.rows(), c.rows) << c.capability;
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"published_at", "title", "content", "url"}));
    EXPECT_EQ(at(t, "published_at", c.row.index), c.row.published) << c.capability;
    EXPECT_EQ(at(t, "title", c.row.index), c.row.title) << c.capability;
    EXPECT_EQ(at(t, "content", c.row.index), c.row.content) << c.capability;
    EXPECT_EQ(at(t, "url", c.row.index), c.row.url) << c.capability;
  }
}

TEST_F(News, WallstreetcnRequestCarriesItsOwnIdentity) {
  run("news.wscn");
  auto reqs = fake.requests("/wscn/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/wscn/apiv1/content/lives");
  EXPECT_EQ(reqs[0].query, "channel=global-channel&limit=30");
  EXPECT_EQ(reqs[0].header("user-agent"), WSCN_UA);
}

TEST_F(News, AnswersOfTheWrongShapeFailLoudly) {
  struct Case {
    const char* capability;
    const char* route;
    const char* body;
    const char* field;
  };
  const Case cases[] = {
      {"news.wscn", "/wscn/apiv1/content/lives", R"({"code":20000,"data":{}})", "data.items"},
      {"news.wscn", "/wscn/apiv1/content/lives", "<html>", "body"},
      {"news.em", "/em.np/comm/web/getFastNewsList", R"({"data":{"fastNewsList":[{"title":"x"}]}})", "showTime"},
      {"news.cls", "/cls/nodeapi/telegraphList", R"({"data":{}})", "data.roll_data"},
      {"us.news_stock", "/yahoo.feeds/rss/2.0/headline", "<rss><channel><item></channel>", "body"},
      {"cn.news_stock", "/em.search/search/jsonp", "jQuery_news({\"result\":", "body"},
  };
  for (const auto& c : cases) {
    fake.on("GET", c.route, fake::Reply::text(c.body));
    Json params = std::string_view(c.capability).ends_with("news_stock")
                      ? Json{{"symbol", std::string_view(c.capability).starts_with("us") ? "US:AAPL" : "SH:600519"}}
                      : Json::object();
    try {
      run(c.capability, params);
      ADD_FAILURE() << c.capability << " accepted " << c.body;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.kind(), "ParseError") << c.capability;
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  // A raw table without its time column.
  Table raw({Column::of_text("标题", {"x"})});
  EXPECT_THROW(flash_from_raw(raw, EM_FLASH_LAYOUT), ProviderError);
  EXPECT_EQ(flash_from_raw(Table(), EM_FLASH_LAYOUT).rows(), 0u);
}

TEST_F(News, YahooHeadlinesQueryAndTimes) {
  Table t = run("hk.news_yahoo", Json{{"symbol", "HK:00700"}});
  auto reqs = fake.requests("/yahoo.feeds/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "s=0700.HK&region=US&lang=en-US");
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(at(t, "published_at", 0), "2026-10-16T20:00:00+08:00");
  EXPECT_EQ(at(t, "summary", 0), "New M-series & more.");
  EXPECT_EQ(at(t, "source", 0), "Yahoo Finance");
  EXPECT_EQ(at(t, "published_at", 1), "2026-10-16T20:00:00+08:00");  // 08:00 at -04:00
  EXPECT_EQ(at(t, "title", 1), "");
  EXPECT_EQ(at(t, "summary", 1), "<null>");
  EXPECT_EQ(yahoo_rss("").rows(), 0u);
  // An entity declared in the document is not expanded (nor fetched).
  Table xxe = yahoo_rss(R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>
      <rss><channel><item><title>&x;</title><pubDate>Fri, 16 Oct 2026 12:00:00 GMT</pubDate></item></channel></rss>)");
  ASSERT_EQ(xxe.rows(), 1u);
  EXPECT_EQ(at(xxe, "title", 0).find("root:"), std::string::npos);

  fake.clear_log();
  EXPECT_THROW(impl("us.news_stock").fetch_raw(Json{{"symbol", "SH:600519"}}, FetchContext{}), ProviderError);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(News, StockNewsNoticesAndReports) {
  Table news = run("cn.news_stock", Json{{"symbol", "SH:600519"}});
  ASSERT_EQ(news.rows(), 1u);
  EXPECT_EQ(at(news, "published_at", 0), "2026-10-16T08:30:00+08:00");
  EXPECT_EQ(at(news, "title", 0), "贵州茅台发布公告");
  EXPECT_EQ(at(news, "summary", 0), "600519公司...");
  EXPECT_EQ(at(news, "source", 0), "证券时报");
  EXPECT_EQ(at(news, "url", 0), "http://finance.eastmoney.com/a/202610160001.html");
  EXPECT_EQ(at(news, "org", 0), "<null>");
  run("hk.news_stock", Json{{"symbol", "HK:00700"}});
  EXPECT_NE(fake.requests("/em.search/").back().query.find("00700"), std::string::npos);

  Table notices = run("cn.notices", Json{{"symbol", "SH:600519"}});
  ASSERT_EQ(notices.rows(), 1u);
  EXPECT_EQ(at(notices, "published_at", 0), "2026-10-15T00:00:00+08:00");
  EXPECT_EQ(at(notices, "source", 0), "巨潮资讯");
  EXPECT_EQ(at(notices, "summary", 0), "<null>");
  auto posts = fake.requests("/cninfo/new/hisAnnouncement/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("stock=600519%2Cgssh0600519"), std::string::npos) << posts[0].body;

  auto [from, to] = notices_window(*parse_iso_date("2026-10-16"), 180);
  EXPECT_EQ(iso_date(from), "2026-04-19");
  EXPECT_EQ(iso_date(to), "2026-10-16");

  Table reports = run("cn.reports", Json{{"symbol", "SH:600519"}});
  ASSERT_EQ(reports.rows(), 1u);
  EXPECT_EQ(at(reports, "published_at", 0), "2026-10-16T00:00:00+08:00");
  EXPECT_EQ(at(reports, "org", 0), "中信证券");
  EXPECT_EQ(at(reports, "source", 0), "东方财富研报");
  EXPECT_EQ(at(reports, "url", 0), "https://pdf.dfcfw.com/pdf/H3_AP202610161234_1.pdf");
  EXPECT_EQ(reports.column_names().size(), STOCK_NEWS_COLUMNS.size());  // no rating anywhere

  fake.clear_log();
  EXPECT_THROW(impl("cn.notices").fetch_raw(Json{{"symbol", "HK:00700"}}, FetchContext{}), ProviderError);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace qx::news
