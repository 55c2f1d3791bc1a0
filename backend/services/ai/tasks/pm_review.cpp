/*
 * Turns one stored prediction market into the data pack of the pm_explain task and into the plain
 * text of the market tool. Both paths check that the market is stored, read its row and share
 * info_text and history_of, so the two show the same facts. The task adds sibling markets, related
 * assets, news and the Kalshi spread, each built inside safe(), while the market information and
 * history are built directly. Registration wires the parameter reading, the check and the build
 * into one task. No state is kept between calls.
 */
#include "services/ai/tasks/pm_review.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "services/ai/util.h"
#include "services/ai/guard.h"
#include "services/ai/pack.h"
#include "services/ai/tasks.h"
#include "services/ai/tasks/params.h"
#include "services/ai/tasks/task_text.h"
#include "services/ai/tool_texts.h"
#include "services/analysis/bar_service.h"
#include "services/derivatives/pm_data.h"
#include "services/derivatives/pm_relations.h"
#include "services/market/news_query.h"

namespace qx::ai::tasks {
namespace {

const log::Logger pm_review_log("quibex.ai.tasks");

constexpr std::int64_t kMsPerDay = 86400000;

// Takes microseconds since the epoch; a missing time stays missing and does not become 1970.
std::optional<SysTime> from_us(std::optional<std::int64_t> us) {
  if (!us) return std::nullopt;
  return SysTime(std::chrono::microseconds(*us));
}

// Writes one labelled line per fact and a word such as "无" or "未注明" where a value is missing, so a
// gap is visible as a gap. The event title appears only when it differs from the question.
std::string info_text(const derivatives::PmRow& row) {
  const schemas::PmMarket m = derivatives::to_model(row);
  std::vector<std::string> lines = {"问题：" + m.question};
  if (m.event_title && *m.event_title != m.question) lines.push_back("所属事件：" + *m.event_title);
  const std::string desc = row.description ? cut(*row.description, kPmDescMax) : "";
  lines.push_back("说明：" + (desc.empty() ? std::string("无") : desc));
  const std::string source = row.resolution_source ? trim(*row.resolution_source) : "";
  lines.push_back("结算来源：" + (source.empty() ? std::string("未注明") : source));
  std::string end = "未注明";
  if (m.end_date) {
    // The first 16 characters of the ISO text end at the minute: "2025-03-01T12:30:00" becomes
    // "2025-03-01 12:30 UTC".
    end = ZonedTime::utc(m.end_date->instant).iso().substr(0, 16);
    std::replace(end.begin(), end.end(), 'T', ' ');
    end += " UTC";
  }
  lines.push_back("结束时间：" + end);
  std::vector<std::string> prices;
  // Pairs outcomes and prices by position and stops at the shorter list, so an outcome without a
  // price is left out.
  for (std::size_t i = 0; i < m.outcomes.size() && i < m.prices.size(); ++i)
    prices.push_back(m.outcomes[i] + " " + fmt_ratio(m.prices[i]));
  lines.push_back("各选项当前价格（0–1）：" + (prices.empty() ? std::string("无") : join(prices, "；")));
  lines.push_back("24 小时成交量（美元）：" + fmt_price(m.volume_24h));
  lines.push_back("流动性（美元）：" + fmt_price(m.liquidity));
  lines.push_back("标签：" + (m.tags.empty() ? std::string("无") : join(m.tags, "、")));
  return join(lines, "\n");
}

// The history text and its as-of time and staleness.
struct History {
  std::string text;
  std::optional<std::string> as_of;
  bool stale = false;
};

History history_of(Runtime& rt, const derivatives::PmRow& row) {
  auto [points, meta] = derivatives::pm_history(rt, row.id, "1m");
  History h;
  // The changes are measured from the row's current Yes price, not from the last history point,
  // which may be older.
  h.text = pm_history_text(points, derivatives::to_model(row).yes_price, rt.now());
  if (meta.as_of) h.as_of = as_of_text(std::optional<SysTime>(meta.as_of->instant));
  h.stale = meta.stale;
  return h;
}

std::string siblings_text(Runtime& rt, const derivatives::PmRow& row) {
  // Keeps the order the store returns and shows the first 10.
  const auto sibs = derivatives::siblings(rt, row, derivatives::watched_ids(rt));
  if (sibs.empty()) return "没有同一事件的其他市场";
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < sibs.size() && i < kPmSiblingsMax; ++i)
    rows.push_back({sibs[i].question, fmt_ratio(sibs[i].yes_price)});
  return csv({"问题", "Yes 价格"}, rows);
}

// (last close / close n bars earlier - 1) x 100, missing without n + 1 closes.
std::optional<double> change_over(const Table& bars, std::size_t n) {
  const std::size_t rows = bars.rows();
  // Besides missing data this guards the unsigned subtraction below. With n = 5 six rows are
  // needed: row 5 is compared with row 0, and closes of 100 and then 110 give 10.
  if (rows <= n || !bars.has("close")) return std::nullopt;
  const double last = bars.col("close").number(rows - 1), then = bars.col("close").number(rows - 1 - n);
  if (!std::isfinite(last) || !std::isfinite(then) || then == 0) return std::nullopt;
  return (last / then - 1) * 100;
}

// Gives one row per asset the relation rules attach, with its daily closes (adjusted as "qfq")
// compared over 5 and 20 bars.
std::string related_text(Runtime& rt, const schemas::PmMarket& market) {
  const auto assets = derivatives::related_assets(rt, market);
  if (assets.empty()) return "没有关联规则命中的资产";
  std::vector<std::vector<std::string>> rows;
  for (const auto& a : assets) {
    std::optional<double> d5, d20;
    // The try block is inside the loop so that one asset's failed bars cost it just its two
    // changes; its row and the other assets remain. A missing bar service takes the same way
    // through the throw.
    try {
      if (!rt.bars) throw QxError("SOURCE_UNAVAILABLE", 503, "K 线数据暂时无法获取");
      const Series s = rt.bars->series(a.symbol, "1d", "qfq");
      if (s.df) {
        d5 = change_over(*s.df, 5);
        d20 = change_over(*s.df, 20);
      }
    } catch (const std::exception& e) {
      pm_review_log.warning("bars of {} for a prediction market not read: {}", a.symbol, e.what());
    }
    rows.push_back({a.symbol, escape_tags(a.name.value_or("")), escape_tags(a.relation), escape_tags(a.note.value_or("")),
                    fmt_pct(d5, true), fmt_pct(d20, true)});
  }
  return csv({"代码", "名称", "关系", "备注", "5 日涨跌幅%", "20 日涨跌幅%"}, rows);
}

// Collects the search words: the "|" parts of each rule pattern that matches the market, then the
// market's tags. Words are trimmed, empty ones dropped and repeats skipped, with the first
// occurrence setting the order.
std::vector<std::string> news_keywords(Runtime& rt, const schemas::PmMarket& market) {
  std::vector<std::string> out;
  auto add = [&](std::string k) {
    k = trim(k);
    if (!k.empty() && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
  };
  for (const auto& rule : derivatives::list_relations(rt)) {
    if (!derivatives::rule_matches(rule, market)) continue;
    std::size_t from = 0;
    while (from <= rule.pattern.size()) {
      // Without a further "|" the part runs to the end, and from then passes the size and ends the
      // loop. "a|b" gives "a" from 0 to 1, "b" from 2 to 3, then from is 4.
      const std::size_t bar = std::min(rule.pattern.find('|', from), rule.pattern.size());
      add(rule.pattern.substr(from, bar - from));
      from = bar + 1;
    }
  }
  for (const auto& t : market.tags) add(t);
  return out;
}

// Runs one feed query per keyword and merges the results, so an item found by several words is
// listed once by its cluster.
std::string news_text(Runtime& rt, const schemas::PmMarket& market) {
  const SysTime since = rt.now() - std::chrono::hours(kPmNewsHours);
  std::vector<schemas::NewsItem> found;
  std::set<std::string> clusters;
  for (const auto& k : news_keywords(rt, market)) {
    news::FeedQuery q;
    q.q = k;
    q.limit = 20;
    // The time test comes before the insert, so an item older than the 72 hours does not take the
    // place of a newer one of the same cluster.
    for (auto& item : news::list_news(rt, q).items)
      if (item.published_at.instant >= since && clusters.insert(item.cluster_id).second) found.push_back(std::move(item));
  }
  if (found.empty()) return "没有找到相关新闻";
  // Sorting has to precede the cut to 10, or the items of the first keywords would push out newer
  // ones.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.published_at.instant > b.published_at.instant; });
  if (found.size() > kPmNewsMax) found.resize(kPmNewsMax);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < found.size(); ++i)
    lines.push_back(news_line(schema::to_json(found[i]), static_cast<int>(i + 1)));
  return join(lines, "\n\n");
}

// The spreads of the market's pairs; empty without a pair.
std::string kalshi_text(Runtime& rt, const std::string& market_id) {
  const auto pairs = derivatives::list_pairs(rt);
  // Returns before the spreads are computed when no pair names this market; the empty text makes
  // the builder leave the section out.
  if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.pm_market_id == market_id; })) return {};
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : derivatives::pm_spreads(rt).first)
    if (s.pm_market_id == market_id) rows.push_back({s.kalshi_ticker, fmt_ratio(s.pm_yes), fmt_ratio(s.kalshi_yes), fmt_ratio(s.diff)});
  return csv({"Kalshi 合约", "Polymarket Yes", "Kalshi Yes", "差"}, rows) +
         "\n（配对是人工指定的，两个市场的结算规则可能不完全相同）";
}

// Builds the pack for one market. The check runs first, so an id that is no longer stored ends in
// NOT_FOUND.
TaskInput pm_explain_build(Runtime& rt, const Json& p) {
  const std::string id = params_as<PmExplainParams>(p).market_id;
  check_pm_market(rt, id);
  const derivatives::PmRow row = derivatives::get_row(rt, id);
  const schemas::PmMarket market = derivatives::to_model(row);
  PackSection info = section("market", "市场信息", info_text(row), 1, "pm");
  info.as_of = as_of_text(from_us(row.updated_at_us));
  // Read outside safe(), so an exception from the history ends the build.
  const History h = history_of(rt, row);
  PackSection history = section("history", "概率走势", h.text, 1);
  history.as_of = h.as_of;
  history.stale = h.stale;
  std::vector<PackSection> sections = {
      info, history,
      // The event's other questions are outside text as well.
      safe("siblings", "同一事件的其他市场",
           [&] { return section("siblings", "同一事件的其他市场", siblings_text(rt, row), 2, "pm"); }),
      safe("related", "关联资产", [&] { return section("related", "关联资产", related_text(rt, market), 2); }),
      safe("news", "相关新闻", [&] { return section("news", "相关新闻", news_text(rt, market), 2, "news"); })};
  PackSection kalshi =
      safe("kalshi", "与 Kalshi 的价差", [&] { return section("kalshi", "与 Kalshi 的价差", kalshi_text(rt, id), 3); }, 3);
  // A market without a pair gets no Kalshi section at all, but a section that carries a note is
  // kept even with an empty body.
  if (!kalshi.body.empty() || kalshi.note) sections.push_back(std::move(kalshi));
  const RenderedPack pack = render_pack(sections);
  TaskInput in;
  in.title = "预测市场 · " + std::string(utf8_prefix(market.question, 20));
  in.display = "解读预测市场：" + market.question;
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  return in;
}

}  // namespace

std::string pm_history_text(const std::vector<schemas::PmHistoryPoint>& points, std::optional<double> yes_now,
                            SysTime now) {
  // Sorts a copy, as both steps below depend on ascending time. The sort is stable, so of two
  // points with the same time the later one in the input counts.
  std::vector<schemas::PmHistoryPoint> sorted = points;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  std::vector<std::pair<std::int64_t, double>> days;  // UTC day, its last price
  for (const auto& pt : sorted) {
    // Rounds down also before 1970: for t = -1 the division gives 0 and the negative remainder
    // corrects it to day -1.
    const std::int64_t day = pt.t / kMsPerDay - (pt.t % kMsPerDay < 0 ? 1 : 0);
    if (!days.empty() && days.back().first == day) days.back().second = pt.p;
    else days.emplace_back(day, pt.p);
  }
  std::string text = "没有价格历史";
  if (!days.empty()) {
    std::vector<std::vector<std::string>> rows;
    // Counts days that have a price, not calendar days: with 45 such days the table starts at
    // index 15.
    for (std::size_t i = days.size() > kPmHistoryDays ? days.size() - kPmHistoryDays : 0; i < days.size(); ++i)
      rows.push_back({date_text(static_cast<std::int32_t>(days[i].first)), fmt_ratio(days[i].second)});
    text = csv({"日期", "Yes 价格"}, rows);
  }
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::vector<std::string> changes;
  for (const auto& [label, hours] : {std::pair{"24 小时", 24}, std::pair{"7 天", 24 * 7}}) {
    std::optional<double> then;
    // Ends with the latest point at or before the cutoff. With the cutoff at hour 76 and points at
    // hours 70, 75 and 80, the price of hour 75 is used; with no point that old the change reads
    // "无数据".
    for (const auto& pt : sorted)
      if (pt.t <= now_ms - hours * 3600000LL) then = pt.p;
    std::string value = "无数据";
    if (then && yes_now) {
      value = fixed((*yes_now - *then) * 100, 1) + " 个百分点";
      // The plus sign starts where one decimal shows a rise: 0.55 to 0.62 gives "+7.0", while a
      // rise of 0.0004 is 0.04 points and stays "0.0".
      if ((*yes_now - *then) * 100 >= 0.05) value = "+" + value;
    }
    changes.push_back(std::string(label) + "变化：" + value);
  }
  return text + "\n" + join(changes, "；");
}

void check_pm_market(Runtime& rt, const std::string& market_id) {
  // The id is bound as a query parameter, never joined into the condition.
  if (derivatives::pm_rows(rt, "id = ?", {market_id}).empty()) throw not_found("pm_market", market_id);
}

std::string pm_market_text(Runtime& rt, const std::string& market_id) {
  check_pm_market(rt, market_id);
  const derivatives::PmRow row = derivatives::get_row(rt, market_id);
  return info_text(row) + "\n概率走势：\n" + history_of(rt, row).text;
}

void register_pm_explain() {
  TaskSpec explain;
  explain.name = "pm_explain";
  explain.read_params = read_task_params<PmExplainParams>;
  explain.precheck = [](Runtime& rt, const Json& p) { check_pm_market(rt, params_as<PmExplainParams>(p).market_id); };
  explain.build = pm_explain_build;
  register_task(std::move(explain));
}

}  // namespace qx::ai::tasks
