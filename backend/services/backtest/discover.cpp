/*
 * Builds StrategyTemplate records from the shipped files, hands out a constant catalogue of
 * methods, and maps a routed table of repositories to schema objects. Template building is strict:
 * index.json is parsed first, each entry's id then leads to the file with its body, and a missing
 * file or text member is logged and thrown as internal_error(). The repository list is lenient: a
 * QxError becomes the result's error text. The built templates and the catalogue are shared by all
 * callers and returned as const references.
 */
#include "services/backtest/discover.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <mutex>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "data/router/source_router.h"

namespace qx::backtest {

namespace {
const log::Logger discover_log("quibex.backtest.discover");

// Initialised by position: the category names, then each method as id, category, title, idea,
// rule, suitable market, risk and source. These are all text, so two swapped fields would still
// compile. The second field repeats a name from the category list, so a renamed category has to
// change in both places.
const schemas::DiscoverMethods kMethods{
    {"趋势", "动量", "均值回归", "波动", "因子", "事件", "量价"},
    {
      {"ts_momentum", "趋势", "时间序列动量（均线趋势）",
       "价格在长期均线上方时持有，跌破时离场，只做趋势明确的一段。",
       "收盘价站上 200 日均线且 50 日均线在 200 日均线上方时入场；收盘价跌破 200 日均线时离场。按 20 日平均成交额排序，最多持有 10 只。",
       "单边趋势市", "震荡市反复进出、信号滞后",
       "Moskowitz, Ooi, Pedersen (2012), Time Series Momentum, Journal of Financial Economics"},
      {"dual_ma", "趋势", "双均线交叉",
       "短期均线上穿长期均线视为趋势转强，下穿视为转弱。",
       "20 日均线上穿 60 日均线时入场，20 日均线下穿 60 日均线时离场；只看 60 日平均成交额前 300 的股票。",
       "趋势市", "横盘时假信号多",
       "经典技术分析：移动平均线交叉（Murphy, Technical Analysis of the Financial Markets, 1999）"},
      {"turtle", "趋势", "海龟突破",
       "价格突破过去 N 日最高价入场，跌破过去 M 日最低价离场，用 ATR 控制仓位和止损。",
       "收盘价创 20 日新高时入场；收盘价跌破 10 日最低价，或从入场价回撤超过 2 倍 ATR(20) 时离场。",
       "波动放大的趋势行情", "突破失败多、连续小亏",
       "海龟交易法则（Richard Dennis 的海龟交易体系；Curtis Faith, Way of the Turtle, 2007）"},
      {"xs_momentum", "动量", "截面动量（强者恒强）",
       "过去 6–12 个月涨得最多的一组股票，接下来一段时间往往仍相对较强。",
       "每月调仓：计算过去 250 个交易日涨幅（跳过最近 20 日），取最高的 10 只等权持有；排除 ST 和上市不满一年的股票。",
       "风格延续的市场", "风格急转时回撤大（动量崩溃）",
       "Jegadeesh, Titman (1993), Returns to Buying Winners and Selling Losers, Journal of Finance"},
      {"industry_rotation", "动量", "行业轮动",
       "资金在行业之间轮动，近期最强的行业里挑龙头。",
       "每两周调仓：按过去 20 日行业涨幅取前 3 个行业，每个行业取市值最大的 3 只。",
       "结构性行情", "轮动过快时追在高位",
       "Moskowitz, Grinblatt (1999), Do Industries Explain Momentum?, Journal of Finance"},
      {"mean_reversion", "均值回归", "短期超跌反弹",
       "优质股短期跌得过多后，价格往往向均值回归。",
       "RSI(2) 低于 10 且收盘价在 200 日均线上方时入场；RSI(2) 高于 70 或持有满 5 天时离场。",
       "震荡市、长期向上的股票", "趋势性下跌中越跌越多",
       "Larry Connors, Cesar Alvarez, Short Term Trading Strategies That Work (2008), RSI(2) 策略"},
      {"boll_reversion", "均值回归", "布林带回归",
       "价格触及布林带下轨后回到中轨的概率较高。",
       "收盘价低于布林带(20, 2)下轨时入场，回到中轨时离场；从入场价下跌超过 8% 时离场。",
       "区间震荡", "单边下跌时沿下轨走",
       "John Bollinger, Bollinger on Bollinger Bands (2001)"},
      {"boll_squeeze", "波动", "布林带收口突破",
       "波动率压缩到低位后常伴随方向性的突破。",
       "布林带宽度处于过去 120 日最低的 10% 区间后，收盘价突破上轨时入场；跌破中轨时离场。",
       "盘整末期", "向下突破、假突破",
       "John Bollinger, Bollinger on Bollinger Bands (2001)，布林带收口（Squeeze）"},
      {"low_vol", "因子", "低波动",
       "波动小的股票长期风险调整后收益并不比高波动股票差（低波动异象）。",
       "每月调仓：在沪深 300 成分股里取过去 120 日波动率最低的 20 只等权持有。",
       "震荡市、下跌市", "牛市里明显跑输",
       "Baker, Bradley, Wurgler (2011), Benchmarks as Limits to Arbitrage: Understanding the Low-Volatility Anomaly; 中证指数公司低波动指数编制方法"},
      {"value_quality", "因子", "价值 + 质量",
       "便宜且赚钱能力强的公司，避开\"便宜但越来越差\"的价值陷阱。",
       "每季度调仓：市盈率(TTM) 在 0 到 20 之间、ROE 高于 15%、资产负债率低于 60%，按市盈率从低到高取 15 只。",
       "估值修复、偏防御的市场", "价值风格长期不占优",
       "Piotroski (2000), Value Investing: The Use of Historical Financial Statement Information; Novy-Marx (2013), The Other Side of Value"},
      {"dividend", "因子", "高股息",
       "稳定分红、股息率高的公司现金流好，波动通常较小。",
       "每季度调仓：股息率前 20、近三年连续分红、市值大于 100 亿的股票等权持有。",
       "低利率、震荡市", "周期股分红不可持续",
       "中证红利指数编制方法（中证指数有限公司）"},
      {"small_cap", "因子", "小市值",
       "小公司长期平均收益更高，但波动和流动性风险也更大。",
       "每月调仓：排除 ST、上市不满一年、日均成交额低于 3000 万的股票后，取总市值最小的 20 只。",
       "流动性宽松", "流动性收紧时集中回撤、退市风险",
       "Banz (1981), The Relationship between Return and Market Value of Common Stocks, Journal of Financial Economics"},
      {"pead", "事件", "业绩超预期漂移",
       "业绩大幅超预期的公司，公告后股价往往继续朝同一方向漂移一段时间。",
       "最新一期净利润同比增速超过 50% 且公告后首个交易日放量上涨时入场，持有 40 个交易日。",
       "财报季", "一次性收益造成的虚高增速",
       "Bernard, Thomas (1989), Post-Earnings-Announcement Drift, Journal of Accounting Research"},
      {"volume_breakout", "量价", "放量突破平台",
       "长时间横盘后放量突破，说明有新的资金进入。",
       "过去 60 日最高价与最低价相差不到 20%，当日收盘价创 60 日新高且成交量超过 20 日均量 2 倍时入场；跌破 20 日均线时离场。",
       "震荡转趋势", "放量冲高回落",
       "William O'Neil, How to Make Money in Stocks (1988)，平台突破与成交量确认"},
      {"macd_divergence", "量价", "MACD 底背离",
       "价格创新低而 MACD 没有创新低，下跌动能在减弱。",
       "收盘价创 60 日新低、但 MACD 柱的低点比前一个低点高时入场；MACD 死叉时离场。",
       "下跌末段", "背离后继续下跌（多重背离）",
       "Gerald Appel, Technical Analysis: Power Tools for Active Investors (2005)，MACD 背离"},
      {"trend_pullback", "趋势", "趋势中的回调",
       "在上升趋势里等回调到均线附近再入场，比追高成本低。",
       "60 日均线向上且收盘价在 60 日均线上方，回调到 20 日均线附近（距离不超过 2%）且 RSI(14) 低于 45 时入场；跌破 60 日均线时离场。",
       "健康的上升趋势", "回调变成反转",
       "经典技术分析：趋势中的回调买入（Elder, Trading for a Living, 1993）"},
    }};

// Reads a required text member of an index entry. The contains() test has to come first, because
// operator[] on a const nlohmann object must not be used with an absent key. The caller has
// already checked that the entry is an object.
std::string text_of(const Json& entry, const char* key) {
  if (!entry.contains(key) || !entry[key].is_string()) {
    discover_log.error("strategy template index: an entry without text member '{}'", key);
    throw internal_error();
  }
  return entry[key].get<std::string>();
}
}  // namespace

// Returns the complete list or throws: one bad entry gives up the whole build, so callers don't
// see a partial list.
std::vector<schemas::StrategyTemplate> templates_of(std::span<const TemplateFile> files) {
  // Keys and values are views into the storage behind files, which has to live until this call
  // returns. With duplicate names emplace keeps the first.
  std::map<std::string_view, std::string_view> by_name;
  for (const auto& f : files) by_name.emplace(f.name, f.text);
  auto file = [&](const std::string& name) {
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      discover_log.error("strategy template file missing: {}", name);
      throw internal_error();
    }
    return it->second;
  };
  Json index = parse_json(file("index.json"));
  if (!index.is_array()) {
    discover_log.error("strategy template index is not a JSON list");
    throw internal_error();
  }
  std::vector<schemas::StrategyTemplate> out;
  for (const auto& entry : index) {
    if (!entry.is_object()) {
      discover_log.error("strategy template index: an entry is not an object");
      throw internal_error();
    }
    schemas::StrategyTemplate t;
    t.id = text_of(entry, "id");
    t.name = text_of(entry, "name");
    t.description = text_of(entry, "description");
    t.mode = text_of(entry, "mode");
    // The mode picks the body's file: an entry with id abc reads abc.json for "blocks" and abc.py
    // for any other mode text, so an unknown mode is treated as code.
    if (t.mode == "blocks") {
      Json doc = parse_json(file(t.id + ".json"));
      if (!doc.is_object()) {
        discover_log.error("strategy template {}: the block document is not a JSON object", t.id);
        throw internal_error();
      }
      t.definition = doc;
    } else {
      // Copied into an owned string, so the template doesn't depend on the viewed file text.
      t.code = std::string(file(t.id + ".py"));
    }
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<schemas::StrategyTemplate>& templates() {
  // Built on first use; a failed build is tried again by the next caller.
  static std::mutex mu;
  // Assigned only after templates_of has returned, so an exception leaves it empty. The lock is
  // held during the build, and concurrent first callers wait for it instead of building twice.
  static std::optional<std::vector<schemas::StrategyTemplate>> built;
  std::lock_guard lock(mu);
  if (!built) built = templates_of(template_files());
  // The reference is used after the lock is released. That works because built is not assigned
  // again once it holds a value.
  return *built;
}

const schemas::DiscoverMethods& methods() { return kMethods; }

schemas::QuantRepos github_repos(Runtime& rt, std::size_t limit) {
  schemas::QuantRepos out;
  try {
    if (!rt.router) throw internal_error();
    FetchResult r = rt.router->fetch("gh.quant_repos", Json::object());
    // The table and the column references below point into r's data, so r has to stay in scope for
    // the whole loop. Texts are copied into the result.
    const Table& t = *r.df;
    const Column &repo = t.col("repo"), &url = t.col("url"), &desc = t.col("description"), &stars = t.col("stars"),
                 &lang = t.col("language"), &topics = t.col("topics"), &pushed = t.col("pushed_at"),
                 &topic = t.col("topic");
    // Takes rows in table order without sorting or filtering, so the source's order decides which
    // projects make the limit.
    for (std::size_t i = 0; i < t.rows() && out.items.size() < limit; ++i) {
      schemas::QuantRepo q;
      // A null text becomes an empty string here and in the similar fields, while null stars or
      // language leave the schema's default in place.
      q.repo = std::string(repo.text(i).value_or(""));
      q.url = std::string(url.text(i).value_or(""));
      q.description = std::string(desc.text(i).value_or(""));
      // The finite test comes before llround, whose result is unspecified for NaN or infinity.
      if (!stars.is_null(i) && std::isfinite(stars.number(i))) q.stars = std::llround(stars.number(i));
      if (auto l = lang.text(i)) q.language = std::string(*l);
      if (auto tt = topics.text(i)) {
        // The topics cell holds a JSON list as text. A value that isn't a list adds nothing, and
        // elements that aren't strings are passed over.
        Json list = parse_json(*tt);
        if (list.is_array())
          for (const auto& x : list)
            if (x.is_string()) q.topics.push_back(x.get<std::string>());
      }
      q.pushed_at = std::string(pushed.text(i).value_or(""));
      q.topic = std::string(topic.text(i).value_or(""));
      out.items.push_back(std::move(q));
    }
    out.as_of = r.as_of;
    out.source = r.source;
  } catch (const QxError& e) {
    // Drops the rows gathered before the failure, so a result carries either items or an error,
    // not a mix.
    out = schemas::QuantRepos{};
    out.error = e.message();
  }
  return out;
}

}  // namespace qx::backtest
