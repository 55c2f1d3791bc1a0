#include "data/router/capability.h"

#include <nlohmann/json.hpp>

namespace qx {

namespace {

// Shorthands of the shared column lists in the table below.
enum SchemaKind { kListed, kSpot, kDaily, kSymbolDaily, kNoSchema };

struct CapRow {
  std::string_view id;
  std::string_view label;
  double ttl_s;
  std::vector<std::string> columns;
  SchemaKind kind = kListed;

  CapRow(std::string_view i, std::string_view l, double t, std::initializer_list<const char*> cols)
      : id(i), label(l), ttl_s(t), columns(cols.begin(), cols.end()) {}
  CapRow(std::string_view i, std::string_view l, double t, SchemaKind k) : id(i), label(l), ttl_s(t), kind(k) {}
};

std::vector<CapabilityInfo> build_table() {
  const std::vector<CapRow> rows = {
    {"cn.symbols", "A 股代码表", 86400, {"symbol", "code", "name"}},
    {"cn.st_list", "ST 股票列表", 86400, {"symbol", "name"}},
    {"cn.spot", "A 股实时行情", 20, kSpot},
    {"cn.quote", "A 股报价", 3, kSpot},
    {"cn.daily", "A 股日线", 60, kDaily},
    {"cn.adj_factor", "复权因子", 300, {"ex_date", "hfq_factor"}},
    {"cn.minute", "A 股分钟线", 60, {"ts", "open", "high", "low", "close", "volume"}},
    {"cn.index_spot", "指数行情", 20, kSpot},
    {"cn.index_daily", "指数日线", 60, kDaily},
    {"cn.index_members", "指数成分", 3600, {"index_symbol", "symbol", "name"}},
    {"cn.sw_l1", "申万行业列表", 3600, {"code", "name"}},
    {"cn.sw_members", "申万行业成分", 3600, {"symbol", "name", "weight"}},
    {"cn.sw_daily", "申万行业指数", 60, {"date", "close"}},
    {"cn.trade_dates", "交易日历", 86400, {"trade_date"}},
    {"cn.zt_pool", "涨停池", 60, {"symbol", "name", "change_pct"}},
    {"cn.zb_pool", "炸板池", 60, {"symbol", "name", "change_pct"}},
    {"cn.cyq_em", "东财筹码指标", 3600, {"date", "profit_ratio", "avg_cost", "cost90_low", "cost90_high", "conc90"}},
    {"cn.dt_pool", "跌停池", 60, {"symbol", "name", "change_pct"}},
    {"cn.prev_zt_pool", "昨日涨停今日表现", 60, {"symbol", "name", "change_pct"}},
    {"cn.valuation_hist", "估值历史", 300, {"date", "total_mv", "total_shares", "float_shares"}},
    {"cn.etf_spot", "ETF 行情", 30, kSpot},
    {"cn.industry_flow", "行业资金流（同花顺）", 60, {"name", "change_pct", "net"}},
    {"cn.concept_flow", "概念资金流（同花顺）", 60, {"name", "change_pct", "net"}},
    {"cn.sina_sectors", "板块行情（新浪）", 60, {"name", "change_pct", "amount"}},
    {"cn.fund_flow_stock", "个股资金流历史", 300, {"date", "main_net"}},
    {"cn.fund_flow_rank", "个股资金流排名", 60, {"symbol", "main_net"}},
    {"cn.fund_flow_market", "大盘资金流", 300, {"date", "main_net"}},
    {"cn.lhb", "龙虎榜明细", 300, {"date", "symbol", "reason", "net_buy"}},
    {"cn.lhb_inst", "龙虎榜机构统计", 300, {"date", "symbol", "inst_net"}},
    {"cn.lhb_seats", "龙虎榜席位", 3600, {"side", "rank", "seat_name"}},
    {"cn.margin", "融资融券明细", 3600, {"symbol", "date", "rz_balance"}},
    {"cn.holder_count", "股东户数", 3600, {"end_date", "holders"}},
    {"cn.float_holders", "十大流通股东", 3600, {"report_date", "holder_name", "shares"}},
    {"cn.float_holders_all", "全市场十大流通股东", 86400, {"report_date", "symbol", "holder_name", "shares"}},
    {"cn.fin_period", "全市场报告期业绩", 86400, {"symbol", "period", "revenue", "net_profit"}},
    {"cn.fin_abstract", "个股财务摘要", 86400, {"period", "revenue", "net_profit"}},
    {"cn.dividends", "分红送配", 86400, {"period", "plan", "ex_date", "cash_per_share"}},
    {"cn.earnings_schedule", "财报预约披露", 3600, {"symbol", "first_date"}},
    {"cn.unlocks", "限售解禁", 3600, {"symbol", "date", "shares"}},
    {"cn.dividends_market", "全市场分红送配", 3600, {"symbol", "ex_date", "plan"}},
    {"cn.ipo", "新股申购", 3600, {"code", "name", "apply_date"}},
    {"cn.etf_daily", "ETF 日线", 3600, kDaily},
    {"cn.news_stock", "个股新闻", 1800, {"published_at", "title"}},
    {"cn.notices", "公告", 1800, {"published_at", "title"}},
    {"cn.reports", "研报", 86400, {"published_at", "title"}},
    {"cn.hot_rank", "东财人气榜", 600, {"rank", "symbol", "name"}},
    {"cn.hot_hist", "个股人气排名历史", 3600, {"date", "rank"}},
    {"cn.xq_hot", "雪球热度排行", 1800, {"rank", "symbol", "name"}},
    {"cn.ths_hot", "同花顺热股榜", 600, {"rank", "symbol", "name"}},
    {"hk.index_spot", "港股指数行情", 60, {"symbol", "name", "price", "change_pct", "prev_close"}},
    {"hk.spot", "港股行情", 60, {"symbol", "name", "price", "change_pct", "prev_close"}},
    {"hk.quote", "港股报价", 60, {"symbol", "price", "prev_close"}},
    {"hk.daily", "港股日线", 60, kDaily},
    {"hk.index_daily", "港股指数日线", 60, kDaily},
    {"hk.caps", "港股市值", 3600, {"symbol", "total_mv"}},
    {"hk.minute", "港股分钟线", 60, {"ts", "open", "high", "low", "close", "volume"}},
    {"hk.profile", "港股公司资料与估值", 21600, {"total_mv"}},
    {"hk.fin_indicator", "港股财务指标", 86400, {"period", "revenue", "net_profit"}},
    {"hk.company", "港股公司概况", 604800, {"name"}},
    {"hk.southbound", "港股通南向持股", 3600, {"date", "hold_shares"}},
    {"hk.dividends", "港股分红派息", 86400, {"year", "plan"}},
    {"hk.news_stock", "港股个股新闻", 600, {"published_at", "title"}},
    {"hk.news_yahoo", "港股英文新闻", 600, {"published_at", "title"}},
    {"us.13f", "13F 报告列表", 3600, {"accession", "filing_date", "report_date", "form"}},
    {"us.13f_infotable", "13F 持仓明细", 86400, {"issuer", "cusip", "value", "shares", "put_call"}},
    {"us.cusip_map", "CUSIP 代码映射", 86400, {"cusip", "ticker"}},
    {"us.sp500", "标普 500 成分", 3600, {"symbol", "name", "gics_sector"}},
    {"us.daily", "美股日线", 60, kDaily},
    {"us.daily_batch", "美股批量日线", 0, kSymbolDaily},
    {"us.index", "美股指数", 60, kDaily},
    {"us.spot", "美股行情", 60, {"symbol", "price", "change_pct", "prev_close"}},
    {"us.quote", "美股报价", 60, {"symbol", "price", "prev_close"}},
    {"us.index_quote", "美股指数报价", 60, {"symbol", "price", "prev_close"}},
    {"us.minute", "美股分钟线", 60, {"ts", "open", "high", "low", "close", "volume"}},
    {"us.caps", "美股市值", 3600, {"symbol", "total_mv"}},
    {"us.profile", "美股公司资料与估值", 21600, {"total_mv"}},
    {"us.news_stock", "美股个股新闻", 600, {"published_at", "title"}},
    {"us.entity_search", "SEC 机构名称搜索", 86400, {"cik", "name"}},
    {"us.institutions", "美股机构持仓", 86400, {"holder", "shares"}},
    {"us.insider", "美股内部人交易", 86400, {"date", "insider", "transaction"}},
    {"us.short", "美股做空数据", 86400, {"short_pct_float"}},
    {"us.fin", "美股财务", 86400, {"period", "revenue", "net_profit"}},
    {"us.dividends", "美股分红", 86400, {"ex_date", "cash_per_share"}},
    {"us.calendar", "美股财报与除息日", 86400, {"kind", "date"}},
    {"us.options", "美股期权链", 600, {"contract", "bid", "ask", "iv"}},
    {"us.social", "Reddit 讨论热度", 1800, {"rank", "symbol", "name"}},
    {"gl.commodity_spot", "国际大宗行情", 60, {"symbol", "name", "price", "change_pct", "prev_close", "price_cny"}},
    {"gl.commodity_daily", "国际大宗日线", 60, kDaily},
    {"gl.region_top", "日韩市值前列个股", 120, {"symbol", "name", "sector", "price", "change_pct", "total_mv"}},
    {"gl.index_daily", "日韩指数日线", 60, kNoSchema},
    {"cf.main_spot", "期货主连行情", 30, {"symbol", "name", "price", "prev_settle", "volume", "oi"}},
    {"cf.contracts", "期货合约行情", 60, {"contract", "price", "volume", "oi"}},
    {"cf.main_daily", "期货主连日线", 60, kDaily},
    {"cf.minute", "期货分钟线", 60, {"ts", "open", "high", "low", "close", "volume"}},
    {"cf.fees", "期货合约规格与费率", 604800, {"code", "multiplier", "tick"}},
    {"cf.basis", "期货现货与基差", 3600, {"date", "variety", "spot_price", "dom_contract", "dom_price"}},
    {"cot.legacy", "CFTC 持仓报告", 3600, {"report_date", "market_code", "oi", "nc_long", "nc_short"}},
    {"crypto.spot", "加密货币行情", 60, {"symbol", "price", "change_pct", "market_cap"}},
    {"crypto.funding", "永续资金费率", 300, {"exchange", "symbol", "rate"}},
    {"fx.usdcny", "美元人民币汇率", 600, {"pair", "rate", "ts"}},
    {"fx.hkdcny", "港币人民币汇率", 600, {"pair", "rate", "ts"}},
    {"opt.sse_greeks", "上交所期权希腊值", 3600, {"security_id", "contract", "iv"}},
    {"opt.sse_quotes", "上交所期权行情", 30, {"security_id", "bid", "ask", "expiry"}},
    {"news.cls", "财联社电报", 0, {"published_at", "content"}},
    {"news.em", "东方财富快讯", 0, {"published_at", "content"}},
    {"news.sina", "新浪财经快讯", 0, {"published_at", "content"}},
    {"news.ths", "同花顺快讯", 0, {"published_at", "content"}},
    {"news.futu", "富途快讯", 0, {"published_at", "content"}},
    {"news.wscn", "华尔街见闻快讯", 0, {"published_at", "content"}},
    {"macro.calendar", "经济日历", 3600, {"date", "event"}},
    {"pm.markets", "Polymarket 市场", 60, {"id", "question", "outcomes", "prices"}},
    {"pm.events", "Polymarket 事件", 60, {"id", "question", "outcomes", "prices"}},
    {"pm.history", "Polymarket 概率历史", 300, {"ts", "price"}},
    {"pm.holders", "Polymarket 大户", 600, {"outcome_index", "wallet", "amount"}},
    {"kalshi.markets", "Kalshi 市场", 300, {"ticker", "yes_bid", "yes_ask", "last_price"}},
    {"gh.quant_repos", "GitHub 量化开源项目", 86400, {"repo", "url", "stars"}},
  };
  std::vector<CapabilityInfo> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    CapabilityInfo info{r.id, r.label, r.ttl_s, true, {}};
    switch (r.kind) {
      case kListed: info.required = r.columns; break;
      case kSpot: info.required.assign(SPOT_REQUIRED.begin(), SPOT_REQUIRED.end()); break;
      case kDaily: info.required.assign(DAILY_REQUIRED.begin(), DAILY_REQUIRED.end()); break;
      case kSymbolDaily:
        info.required = {"symbol"};
        info.required.insert(info.required.end(), DAILY_REQUIRED.begin(), DAILY_REQUIRED.end());
        break;
      case kNoSchema: info.has_schema = false; break;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

const std::vector<CapabilityInfo>& capability_table() {
  static const std::vector<CapabilityInfo> table = build_table();
  return table;
}

const CapabilityInfo* capability_info(std::string_view id) {
  static const std::unordered_map<std::string_view, const CapabilityInfo*> index = [] {
    std::unordered_map<std::string_view, const CapabilityInfo*> m;
    for (const auto& c : capability_table()) m.emplace(c.id, &c);
    return m;
  }();
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

std::string label_of(std::string_view capability) {
  const auto* info = capability_info(capability);
  return std::string(info ? info->label : capability);
}

ProviderError not_built_error(std::string_view impl_id) {
  return ProviderError("NotBuilt", "implementation " + std::string(impl_id) + " is not built yet", false);
}

ProviderError not_applicable_error(std::string message) {
  return ProviderError("NotApplicable", std::move(message), false);
}

Json attempts_json(const std::vector<Attempt>& attempts) {
  Json out = Json::array();
  for (const auto& a : attempts) {
    Json item = Json::object();
    item["impl"] = a.impl;
    item["error"] = a.error ? Json(*a.error) : Json(nullptr);
    item["ms"] = a.ms;
    out.push_back(std::move(item));
  }
  return out;
}

// ---------------------------------------------------------------------------

void Registry::register_capability(std::string capability, std::vector<ImplPtr> impls) {
  auto it = index_.find(capability);
  if (it != index_.end()) {
    entries_[it->second].impls = std::move(impls);
    return;
  }
  index_.emplace(capability, entries_.size());
  entries_.push_back(Entry{std::move(capability), std::move(impls)});
}

void Registry::bind(std::string_view record_key, FetchRawFn fetch_raw, NormalizeFn normalize) {
  // A record listed under several capabilities is one shared object; its
  // replacement is shared the same way.
  std::unordered_map<const Impl*, ImplPtr> replaced;
  for (auto& e : entries_) {
    for (auto& p : e.impls) {
      if (p->record_key != record_key) continue;
      auto it = replaced.find(p.get());
      if (it == replaced.end()) {
        auto copy = std::make_shared<Impl>(*p);
        copy->fetch_raw = fetch_raw;
        copy->normalize = normalize;
        it = replaced.emplace(p.get(), std::move(copy)).first;
      }
      p = it->second;
    }
  }
  if (replaced.empty()) throw std::out_of_range("unknown implementation record " + std::string(record_key));
}

const std::vector<ImplPtr>* Registry::find(std::string_view capability) const {
  auto it = index_.find(std::string(capability));
  return it == index_.end() ? nullptr : &entries_[it->second].impls;
}

std::vector<Registry::ImplEntry> Registry::all_impls() const {
  std::vector<ImplEntry> out;
  std::unordered_map<std::string_view, std::size_t> pos;
  for (const auto& e : entries_) {
    for (const auto& p : e.impls) {
      auto [it, fresh] = pos.emplace(p->id, out.size());
      if (fresh) out.push_back(ImplEntry{p, {}});
      auto& caps = out[it->second].capabilities;
      if (caps.empty() || caps.back() != e.capability) caps.push_back(e.capability);
    }
  }
  return out;
}

std::optional<Registry::ImplEntry> Registry::impl_entry(std::string_view impl_id) const {
  std::optional<ImplEntry> out;
  for (const auto& e : entries_) {
    for (const auto& p : e.impls) {
      if (p->id != impl_id) continue;
      if (!out) out = ImplEntry{p, {}};
      if (out->capabilities.empty() || out->capabilities.back() != e.capability) out->capabilities.push_back(e.capability);
    }
  }
  return out;
}

std::vector<ImplPtr> Registry::records() const {
  std::vector<ImplPtr> out;
  std::unordered_map<std::string_view, bool> seen;
  for (const auto& e : entries_) {
    for (const auto& p : e.impls) {
      if (seen.emplace(p->record_key, true).second) out.push_back(p);
    }
  }
  return out;
}

Registry& process_registry() {
  static Registry registry;
  return registry;
}

}  // namespace qx
