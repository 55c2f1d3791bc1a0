#include "data/router/registration.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace qx {

namespace {

enum : unsigned { kEmpty = 1u, kPush2 = 2u, kUnverified = 4u };

struct Rec {
  std::string_view key;  // record key: the id, or id#use for ids carried by several records
  std::string_view source;
  Delay delay;
  double timeout_s;
  unsigned flags;
};

struct Row {
  std::string_view capability;
  std::vector<Rec> impls;
};

// Registration order; implementations in priority order.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
    {"cn.symbols", {{"em.stock_info_a_code_name", "em", Delay::periodic, 60, 0}}},
    {"cn.st_list", {{"em.stock_zh_a_st_em", "em", Delay::periodic, 60, kPush2 | kUnverified}}},
    {"cn.spot",
     {{"em.stock_zh_a_spot_em", "em", Delay::realtime, 120, kPush2 | kUnverified},
      {"sina.hq_batch#cn_spot", "sina", Delay::realtime, 120, 0},
      {"sina.stock_zh_a_spot", "sina", Delay::realtime, 120, 0}}},
    {"cn.quote", {{"sina.hq_batch#cn_quote", "sina", Delay::realtime, 30, 0}}},
    {"cn.daily",
     {{"sina.stock_zh_a_daily", "sina", Delay::eod, 60, 0},
      {"em.stock_zh_a_hist", "em", Delay::eod, 60, kPush2},
      {"tencent.stock_zh_a_hist_tx", "tencent", Delay::eod, 60, kUnverified}}},
    {"cn.adj_factor", {{"sina.stock_zh_a_daily_hfq", "sina", Delay::eod, 60, 0}}},
    {"cn.minute",
     {{"em.stock_zh_a_hist_min_em", "em", Delay::realtime, 60, kPush2 | kUnverified},
      {"sina.stock_zh_a_minute", "sina", Delay::realtime, 60, 0}}},
    {"cn.index_spot",
     {{"sina.stock_zh_index_spot_sina", "sina", Delay::realtime, 60, 0},
      {"em.stock_zh_index_spot_em", "em", Delay::realtime, 60, kPush2 | kUnverified}}},
    {"cn.index_daily",
     {{"sina.stock_zh_index_daily", "sina", Delay::eod, 60, 0},
      {"em.index_zh_a_hist", "em", Delay::eod, 60, kPush2 | kUnverified}}},
    {"cn.index_members", {{"csindex.index_stock_cons_csindex", "csindex", Delay::periodic, 60, 0}}},
    {"cn.sw_l1", {{"sw.sw_index_first_info", "sw", Delay::periodic, 60, 0}}},
    {"cn.sw_members", {{"sw.index_component_sw", "sw", Delay::periodic, 60, 0}}},
    {"cn.sw_daily", {{"sw.index_hist_sw", "sw", Delay::eod, 60, 0}}},
    {"cn.trade_dates", {{"sina.tool_trade_date_hist_sina", "sina", Delay::periodic, 60, 0}}},
    {"cn.zt_pool", {{"em.stock_zt_pool_em", "em", Delay::realtime, 60, kEmpty | kPush2}}},
    {"cn.zb_pool", {{"em.stock_zt_pool_zbgc_em", "em", Delay::realtime, 60, kEmpty | kPush2}}},
    {"cn.cyq_em", {{"em.stock_cyq_em", "em", Delay::eod, 60, kPush2 | kUnverified}}},
    {"cn.dt_pool", {{"em.stock_zt_pool_dtgc_em", "em", Delay::realtime, 60, kEmpty | kPush2}}},
    {"cn.prev_zt_pool", {{"em.stock_zt_pool_previous_em", "em", Delay::realtime, 60, kEmpty | kPush2}}},
    {"cn.valuation_hist", {{"em.stock_value_em", "em", Delay::eod, 60, 0}}},
    {"hk.index_spot", {{"sina.stock_hk_index_spot_sina", "sina", Delay::delayed, 60, 0}}},
    {"hk.spot",
     {{"sina.hq_hk#universe", "sina", Delay::delayed, 60, 0},
      {"sina.stock_hk_spot", "sina", Delay::delayed, 180, 0}}},
    {"hk.quote",
     {{"sina.hq_hk#quote", "sina", Delay::delayed, 30, 0},
      {"yahoo.fast_info#hk_quote", "yahoo", Delay::delayed, 60, 0}}},
    {"hk.daily",
     {{"sina.stock_hk_daily", "sina", Delay::eod, 60, 0},
      {"yahoo.history#hk", "yahoo", Delay::eod, 60, 0}}},
    {"hk.index_daily", {{"sina.stock_hk_index_daily_sina", "sina", Delay::eod, 60, 0}}},
    {"hk.caps", {{"yahoo.fast_info#hk_caps", "yahoo", Delay::periodic, 600, 0}}},
    {"hk.minute", {{"yahoo.history_minute#hk", "yahoo", Delay::delayed, 60, 0}}},
    {"cn.etf_spot", {{"sina.fund_etf_category_sina", "sina", Delay::realtime, 60, 0}}},
    {"cn.etf_daily", {{"sina.fund_etf_hist_sina", "sina", Delay::eod, 60, 0}}},
    {"gl.commodity_spot", {{"sina.futures_foreign_commodity_realtime", "sina", Delay::realtime, 60, 0}}},
    {"gl.commodity_daily", {{"sina.futures_foreign_hist", "sina", Delay::eod, 60, 0}}},
    {"cf.main_spot", {{"sina.futures_zh_spot", "sina", Delay::realtime, 60, 0}}},
    {"cf.contracts", {{"sina.futures_zh_realtime", "sina", Delay::realtime, 60, 0}}},
    {"cf.main_daily", {{"sina.futures_zh_daily_sina", "sina", Delay::eod, 60, 0}}},
    {"cf.minute", {{"sina.futures_zh_minute_sina", "sina", Delay::realtime, 60, kUnverified}}},
    {"cf.fees", {{"misc_cn.futures_fees_info", "misc_cn", Delay::periodic, 60, 0}}},
    {"cf.basis", {{"misc_cn.futures_spot_price", "misc_cn", Delay::eod, 90, kEmpty}}},
    {"us.sp500", {{"github.sp500_csv", "github", Delay::periodic, 60, 0}}},
    {"us.daily",
     {{"yahoo.history#us", "yahoo", Delay::eod, 60, 0},
      {"sina.stock_us_daily", "sina", Delay::eod, 60, 0}}},
    {"us.index",
     {{"yahoo.history#us", "yahoo", Delay::eod, 60, 0},
      {"sina.index_us_stock_sina", "sina", Delay::eod, 60, 0}}},
    {"us.daily_batch", {{"yahoo.download_batch#daily", "yahoo", Delay::eod, 600, 0}}},
    {"us.spot",
     {{"sina.hq_us#universe", "sina", Delay::delayed, 60, 0},
      {"yahoo.download_batch#spot", "yahoo", Delay::delayed, 120, 0}}},
    {"us.quote",
     {{"sina.hq_us#quote", "sina", Delay::delayed, 30, 0},
      {"yahoo.fast_info#us_quote", "yahoo", Delay::delayed, 60, 0}}},
    {"us.index_quote", {{"yahoo.fast_info#us_quote", "yahoo", Delay::delayed, 60, 0}}},
    {"us.minute", {{"yahoo.history_minute#us", "yahoo", Delay::delayed, 60, 0}}},
    {"us.caps", {{"yahoo.fast_info#us_caps", "yahoo", Delay::periodic, 900, 0}}},
    {"cn.fund_flow_stock", {{"em.stock_individual_fund_flow", "em", Delay::eod, 60, kPush2 | kUnverified}}},
    {"cn.fund_flow_rank", {{"em.stock_individual_fund_flow_rank", "em", Delay::realtime, 120, kPush2 | kUnverified}}},
    {"cn.fund_flow_market", {{"em.stock_market_fund_flow", "em", Delay::eod, 60, kPush2}}},
    {"cn.lhb", {{"em.stock_lhb_detail_em", "em", Delay::eod, 60, kEmpty}}},
    {"cn.lhb_inst", {{"em.stock_lhb_jgmmtj_em", "em", Delay::eod, 60, kEmpty}}},
    {"cn.lhb_seats", {{"em.stock_lhb_stock_detail_em", "em", Delay::eod, 60, kEmpty}}},
    {"cn.margin", {{"exchanges.stock_margin_detail", "exchanges", Delay::eod, 60, 0}}},
    {"cn.holder_count", {{"em.stock_zh_a_gdhs_detail_em", "em", Delay::periodic, 60, 0}}},
    {"cn.float_holders", {{"em.stock_gdfx_free_top_10_em", "em", Delay::periodic, 60, kEmpty}}},
    {"cn.float_holders_all", {{"em.stock_gdfx_free_holding_analyse_em", "em_dc", Delay::periodic, 600, 0}}},
    {"us.institutions", {{"yahoo.institutional_holders", "yahoo", Delay::periodic, 60, kEmpty}}},
    {"us.insider", {{"yahoo.insider_transactions", "yahoo", Delay::eod, 60, kEmpty}}},
    {"us.short", {{"yahoo.info", "yahoo", Delay::periodic, 60, 0}}},
    {"cn.fin_period", {{"em.stock_yjbb_em", "em", Delay::periodic, 120, kEmpty}}},
    {"cn.fin_abstract", {{"ths.stock_financial_abstract_ths", "ths", Delay::periodic, 60, 0}}},
    {"cn.dividends", {{"em.stock_fhps_detail_em", "em", Delay::periodic, 60, kEmpty}}},
    {"cn.earnings_schedule", {{"em.stock_yysj_em", "em", Delay::periodic, 180, kEmpty}}},
    {"cn.unlocks", {{"em.stock_restricted_release_detail_em", "em", Delay::periodic, 180, kEmpty | kUnverified}}},
    {"cn.dividends_market", {{"em.stock_fhps_em", "em", Delay::periodic, 180, kEmpty | kUnverified}}},
    {"cn.ipo", {{"em.stock_xgsglb_em", "em", Delay::periodic, 120, kEmpty | kUnverified}}},
    {"us.calendar", {{"yahoo.calendar", "yahoo", Delay::periodic, 60, kEmpty}}},
    {"macro.calendar", {{"baidu.news_economic_baidu", "baidu", Delay::periodic, 60, kEmpty}}},
    {"us.options",
     {{"cboe.delayed_quotes", "cboe", Delay::delayed, 60, 0},
      {"yahoo.option_chain", "yahoo", Delay::delayed, 180, 0}}},
    {"opt.sse_greeks", {{"exchanges.option_risk_indicator_sse", "exchanges", Delay::eod, 60, kEmpty}}},
    {"opt.sse_quotes", {{"sina.hq_batch#sse_options", "sina", Delay::realtime, 30, 0}}},
    {"us.fin", {{"yahoo.financials", "yahoo", Delay::periodic, 60, 0}}},
    {"us.dividends", {{"yahoo.dividends", "yahoo", Delay::periodic, 60, kEmpty}}},
    {"news.cls", {{"cls.stock_info_global_cls", "cls", Delay::realtime, 60, kEmpty}}},
    {"news.em", {{"em.stock_info_global_em", "em", Delay::realtime, 60, kEmpty}}},
    {"news.sina", {{"sina.stock_info_global_sina", "sina", Delay::realtime, 60, kEmpty}}},
    {"news.ths", {{"ths.stock_info_global_ths", "ths", Delay::realtime, 60, kEmpty}}},
    {"news.futu", {{"futu.stock_info_global_futu", "futu", Delay::realtime, 60, kEmpty}}},
    {"news.wscn", {{"wscn.lives", "wscn", Delay::realtime, 60, kEmpty}}},
    {"cn.news_stock", {{"em.stock_news_em", "em", Delay::realtime, 60, kEmpty}}},
    {"cn.notices", {{"cninfo.stock_zh_a_disclosure_report_cninfo", "cninfo", Delay::realtime, 60, kEmpty}}},
    {"cn.reports", {{"em.stock_research_report_em", "em", Delay::eod, 60, kEmpty}}},
    {"cn.hot_rank", {{"em.stock_hot_rank_em", "em", Delay::realtime, 60, kPush2}}},
    {"cn.hot_hist", {{"em.stock_hot_rank_detail_em", "em", Delay::eod, 60, kEmpty}}},
    {"cn.xq_hot", {{"xueqiu.stock_hot_xq", "xueqiu", Delay::eod, 60, kUnverified}}},
    {"cn.ths_hot", {{"ths.hot_list", "ths", Delay::realtime, 60, 0}}},
    {"us.social", {{"apewisdom.filter", "apewisdom", Delay::realtime, 60, 0}}},
    {"pm.markets", {{"polymarket.gamma_markets", "polymarket", Delay::realtime, 30, 0}}},
    {"pm.events", {{"polymarket.gamma_events", "polymarket", Delay::realtime, 30, 0}}},
    {"pm.history", {{"polymarket.prices_history", "polymarket", Delay::realtime, 30, kEmpty}}},
    {"pm.holders", {{"polymarket.data_holders", "polymarket", Delay::realtime, 30, kEmpty}}},
    {"kalshi.markets", {{"kalshi.markets", "kalshi", Delay::realtime, 30, kEmpty}}},
    {"cot.legacy", {{"cftc.socrata", "cftc", Delay::periodic, 90, kEmpty}}},
    {"crypto.spot", {{"crypto.coingecko_markets", "crypto", Delay::realtime, 30, 0}}},
    {"crypto.funding",
     {{"crypto.binance_premium_index", "crypto", Delay::realtime, 30, kUnverified},
      {"crypto.okx_funding_rate", "crypto", Delay::realtime, 30, 0}}},
    {"fx.usdcny",
     {{"misc_cn.fx_spot_quote", "misc_cn", Delay::realtime, 60, kUnverified},
      {"yahoo.fx_history", "yahoo", Delay::delayed, 60, 0}}},
    {"fx.hkdcny",
     {{"misc_cn.fx_spot_quote", "misc_cn", Delay::realtime, 60, kUnverified},
      {"yahoo.fx_history", "yahoo", Delay::delayed, 60, 0}}},
    {"us.13f", {{"sec.submissions", "sec", Delay::periodic, 60, kEmpty}}},
    {"us.entity_search", {{"sec.entity_search", "sec", Delay::periodic, 60, kEmpty}}},
    {"gh.quant_repos", {{"github.search_repositories", "github", Delay::periodic, 60, 0}}},
    {"us.13f_infotable", {{"sec.infotable", "sec", Delay::periodic, 60, kUnverified}}},
    {"us.cusip_map", {{"openfigi.mapping", "openfigi", Delay::periodic, 60, kEmpty}}},
    {"us.profile", {{"yahoo.info_profile", "yahoo", Delay::periodic, 60, 0}}},
    {"hk.profile", {{"yahoo.info_profile", "yahoo", Delay::periodic, 60, 0}}},
    {"hk.fin_indicator", {{"em.stock_financial_hk_analysis_indicator_em", "em", Delay::eod, 60, 0}}},
    {"hk.company", {{"em.stock_hk_company_profile_em", "em", Delay::periodic, 60, 0}}},
    {"hk.southbound", {{"em.stock_hsgt_individual_em", "em", Delay::eod, 60, kEmpty}}},
    {"hk.dividends", {{"em.stock_hk_dividend_payout_em", "em", Delay::eod, 60, kEmpty}}},
    {"hk.news_stock", {{"em.stock_news_em", "em", Delay::realtime, 60, kEmpty}}},
    {"hk.news_yahoo", {{"yahoo.rss_headline", "yahoo", Delay::realtime, 30, kEmpty}}},
    {"us.news_stock", {{"yahoo.rss_headline", "yahoo", Delay::realtime, 30, kEmpty}}},
    {"cn.industry_flow", {{"ths.stock_fund_flow_industry", "ths", Delay::realtime, 60, 0}}},
    {"cn.concept_flow", {{"ths.stock_fund_flow_concept", "ths", Delay::realtime, 90, 0}}},
    {"cn.sina_sectors", {{"sina.stock_sector_spot", "sina", Delay::realtime, 30, 0}}},
    {"gl.region_top", {{"yahoo.screen_region", "yahoo", Delay::delayed, 120, 0}}},
    {"gl.index_daily", {{"yahoo.history#us", "yahoo", Delay::eod, 60, 0}}},
  };
  return table;
}

// Parameters of the source probe tool, by implementation id (the first record
// of an id carries them). Ids not listed are probed without parameters. The
// prediction-market identifiers name markets that close; pass --params with a
// live one when they no longer answer.
const std::unordered_map<std::string_view, std::string_view>& probe_params() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
    {"sina.stock_zh_a_daily", R"({"symbol":"SH:600519"})"},
    {"em.stock_zh_a_hist", R"({"symbol":"SH:600519"})"},
    {"tencent.stock_zh_a_hist_tx", R"({"symbol":"SH:600519"})"},
    {"sina.stock_zh_a_daily_hfq", R"({"symbol":"SH:600519"})"},
    {"em.stock_cyq_em", R"({"symbol":"SH:600519"})"},
    {"em.stock_value_em", R"({"symbol":"SH:600519"})"},
    {"em.stock_individual_fund_flow", R"({"symbol":"SH:600519"})"},
    {"em.stock_zh_a_gdhs_detail_em", R"({"symbol":"SH:600519"})"},
    {"ths.stock_financial_abstract_ths", R"({"symbol":"SH:600519"})"},
    {"em.stock_fhps_detail_em", R"({"symbol":"SH:600519"})"},
    {"em.stock_news_em", R"({"symbol":"SH:600519"})"},
    {"cninfo.stock_zh_a_disclosure_report_cninfo", R"({"symbol":"SH:600519"})"},
    {"em.stock_research_report_em", R"({"symbol":"SH:600519"})"},
    {"em.stock_hot_rank_detail_em", R"({"symbol":"SH:600519"})"},
    {"em.stock_zh_a_hist_min_em", R"({"symbol":"SH:600519","period":5})"},
    {"sina.stock_zh_a_minute", R"({"symbol":"SH:600519","period":5})"},
    {"sina.stock_zh_index_daily", R"({"symbol":"SH:000300"})"},
    {"em.index_zh_a_hist", R"({"symbol":"SH:000300"})"},
    {"csindex.index_stock_cons_csindex", R"({"index_symbol":"SH:000300"})"},
    {"sw.index_component_sw", R"({"code":"801010"})"},
    {"sw.index_hist_sw", R"({"code":"801010"})"},
    {"sina.fund_etf_hist_sina", R"({"symbol":"SH:510300"})"},
    {"sina.stock_hk_daily", R"({"symbol":"HK:00700"})"},
    {"em.stock_financial_hk_analysis_indicator_em", R"({"symbol":"HK:00700"})"},
    {"em.stock_hk_company_profile_em", R"({"symbol":"HK:00700"})"},
    {"em.stock_hsgt_individual_em", R"({"symbol":"HK:00700"})"},
    {"em.stock_hk_dividend_payout_em", R"({"symbol":"HK:00700"})"},
    {"yahoo.history", R"({"symbol":"HK:00700","period":"1mo"})"},
    {"yahoo.history_minute", R"({"symbol":"HK:00700","period":5})"},
    {"yahoo.fast_info", R"({"symbols":["HK:00700"]})"},
    {"sina.stock_hk_index_daily_sina", R"({"symbol":"HKI:HSI"})"},
    {"sina.stock_us_daily", R"({"symbol":"US:AAPL"})"},
    {"yahoo.institutional_holders", R"({"symbol":"US:AAPL"})"},
    {"yahoo.insider_transactions", R"({"symbol":"US:AAPL"})"},
    {"yahoo.info", R"({"symbol":"US:AAPL"})"},
    {"yahoo.calendar", R"({"symbol":"US:AAPL"})"},
    {"cboe.delayed_quotes", R"({"symbol":"US:AAPL"})"},
    {"yahoo.option_chain", R"({"symbol":"US:AAPL"})"},
    {"yahoo.dividends", R"({"symbol":"US:AAPL"})"},
    {"yahoo.info_profile", R"({"symbol":"US:AAPL"})"},
    {"yahoo.rss_headline", R"({"symbol":"US:AAPL"})"},
    {"yahoo.financials", R"({"symbol":"US:AAPL","freq":"quarter"})"},
    {"yahoo.download_batch", R"({"symbols":["US:AAPL","US:MSFT"]})"},
    {"sina.index_us_stock_sina", R"({"symbol":"USI:SPX"})"},
    {"sina.futures_foreign_hist", R"({"symbol":"GF:GC"})"},
    {"sina.futures_zh_spot", R"({"codes":["RB0","CU0","AU0"],"market":"CF"})"},
    {"sina.futures_zh_realtime", R"({"sina_name":"螺纹钢"})"},
    {"sina.futures_zh_daily_sina", R"({"symbol":"CF:RB0"})"},
    {"sina.futures_zh_minute_sina", R"({"symbol":"CF:RB0","period":5})"},
    {"misc_cn.futures_spot_price", R"({"date":"2026-10-16"})"},
    {"exchanges.option_risk_indicator_sse", R"({"date":"2026-10-16"})"},
    {"exchanges.stock_margin_detail", R"({"date":"20261015"})"},
    {"em.stock_lhb_detail_em", R"({"start":"20261012","end":"20261016"})"},
    {"em.stock_lhb_jgmmtj_em", R"({"start":"20261012","end":"20261016"})"},
    {"em.stock_lhb_stock_detail_em", R"({"symbol":"SZ:000048","date":"20261015"})"},
    {"em.stock_gdfx_free_top_10_em", R"({"symbol":"SH:600519","report_date":"20250930"})"},
    {"em.stock_gdfx_free_holding_analyse_em", R"({"report_date":"20260630"})"},
    {"em.stock_yjbb_em", R"({"period":"2026-06-30"})"},
    {"em.stock_fhps_em", R"({"period":"2026-06-30"})"},
    {"em.stock_yysj_em", R"({"period":"2026-09-30"})"},
    {"em.stock_restricted_release_detail_em", R"({"start":"2026-10-01","end":"2026-12-31"})"},
    {"baidu.news_economic_baidu", R"({"date":"2026-10-20"})"},
    {"xueqiu.stock_hot_xq", R"({"kind":"follow"})"},
    {"ths.hot_list", R"({"period":"hour"})"},
    {"ths.stock_fund_flow_industry", R"({"period":"1d"})"},
    {"ths.stock_fund_flow_concept", R"({"period":"1d"})"},
    {"sina.stock_sector_spot", R"({"kind":"industry"})"},
    {"yahoo.screen_region", R"({"region":"jp"})"},
    {"polymarket.gamma_markets", R"({"offset":0,"limit":100})"},
    {"polymarket.gamma_events", R"({"event_id":"1206098"})"},
    {"polymarket.prices_history", R"({"token_id":"21742633143463906290569050155826241533067272736897614950488156847949938836455","interval":"1w","fidelity":60})"},
    {"polymarket.data_holders", R"({"condition_id":"0xdd22472e552920b8438158ea7238bfadfa4f736aa4cee91a6b86c39ead110917"})"},
    {"kalshi.markets", R"({"ticker":"KXLALIGAGOAL-26OCT18OSASAN-OSAABUDIM17-1"})"},
    {"cftc.socrata", R"({"codes":["088691"],"since":"2026-09-01"})"},
    {"crypto.binance_premium_index", R"({"symbols":["BTC"]})"},
    {"crypto.okx_funding_rate", R"({"symbols":["BTC"]})"},
    {"misc_cn.fx_spot_quote", R"({"pair":"USDCNY"})"},
    {"yahoo.fx_history", R"({"pair":"HKDCNY"})"},
    {"sec.submissions", R"({"cik":"0001067983"})"},
    {"sec.entity_search", R"({"q":"berkshire"})"},
    {"openfigi.mapping", R"({"cusips":["037833100"]})"},
  };
  return table;
}

std::string id_of_key(std::string_view key) {
  auto hash = key.find('#');
  return std::string(key.substr(0, hash));
}

}  // namespace

void apply_registration(Registry& registry) {
  std::unordered_map<std::string_view, ImplPtr> records;
  std::unordered_map<std::string, bool> probed;  // ids whose first record got the probe parameters
  for (const auto& row : rows()) {
    std::vector<ImplPtr> list;
    for (const auto& rec : row.impls) {
      auto it = records.find(rec.key);
      if (it == records.end()) {
        auto impl = std::make_shared<Impl>();
        impl->id = id_of_key(rec.key);
        impl->record_key = std::string(rec.key);
        impl->source = std::string(rec.source);
        impl->delay = rec.delay;
        impl->timeout_s = rec.timeout_s;
        impl->allow_empty = rec.flags & kEmpty;
        impl->verified = !(rec.flags & kUnverified);
        if (rec.flags & kPush2) impl->pool = std::string(POOL_EM_PUSH2);
        if (probed.emplace(impl->id, true).second) {
          auto p = probe_params().find(impl->id);
          if (p != probe_params().end()) impl->probe_params = std::make_shared<const Json>(parse_json(p->second));
        }
        std::string id = impl->id;
        impl->fetch_raw = [id](const Json&, const FetchContext&) -> RawAnswer { throw not_built_error(id); };
        impl->normalize = [](const RawAnswer&, const Json&) -> std::optional<Table> { return std::nullopt; };
        it = records.emplace(rec.key, std::move(impl)).first;
      }
      list.push_back(it->second);
    }
    registry.register_capability(std::string(row.capability), std::move(list));
  }
}

void load_providers() {
  static std::once_flag once;
  std::call_once(once, [] { apply_registration(process_registry()); });
}

void bind_impl(std::string_view record_key, FetchRawFn fetch_raw, NormalizeFn normalize) {
  load_providers();
  process_registry().bind(record_key, std::move(fetch_raw), std::move(normalize));
}

}  // namespace qx
