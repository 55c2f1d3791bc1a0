/*
 * Registers the review tasks and builds the data of two of them, the review of the user's own
 * judgements and the reading of a sell-put screen. Each build loads its data, writes it into
 * prioritised sections and lets render_pack turn them into the text and the list of stale titles.
 * The decision tables are plain functions over a list of decisions, without access to the runtime.
 * The backtest and prediction-market tasks come from their own modules and are registered here as
 * well, together with the texts the tools need.
 */
#include "services/ai/tasks/review_tasks.h"

#include <cmath>
#include <map>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "services/ai/guard.h"
#include "services/ai/pack.h"
#include "services/ai/tasks.h"
#include "services/ai/tools.h"
#include "services/ai/tasks/backtest_review.h"
#include "services/ai/tasks/params.h"
#include "services/ai/tasks/pm_review.h"
#include "services/ai/tasks/task_text.h"
#include "schemas/options.h"
#include "services/derivatives/sell_put.h"
#include "services/workspace/decisions.h"

namespace qx::ai::tasks {
namespace {

// An unknown view is returned as it is.
std::string view_label(const std::string& view) {
  if (view == "bull") return "偏多";
  if (view == "bear") return "偏空";
  if (view == "neutral") return "中性";
  return view;
}

// Averages one optional field, chosen by member pointer, over the decisions that have a finite
// value. The divisor counts those alone: 2, missing and 4 give 3. Without any value the mean is
// missing, not 0.
std::optional<double> mean_of(const std::vector<const schemas::Decision*>& group,
                              std::optional<double> schemas::Decision::*field) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto* d : group)
    if (const auto& v = d->*field; v && std::isfinite(*v)) {
      sum += *v;
      ++n;
    }
  return n ? std::optional<double>(sum / static_cast<double>(n)) : std::nullopt;
}

TaskInput decision_build(Runtime& rt, const Json&) {
  const auto judged = decisions::list_decisions(rt, "evaluated");
  // Repeats the count made in the precheck, because the list is read again here and may have
  // become shorter since.
  if (static_cast<std::int64_t>(judged.size()) < decisions::MIN_EVALUATED)
    throw conflict("not_enough_data", "至少需要 5 条已到期的判断记录", Json{{"min", decisions::MIN_EVALUATED}});
  const auto open = decisions::list_decisions(rt, "open");
  PackSection stats = section("stats", "统计");
  stats.body = decision_stats_text(judged);
  stats.priority = 1;
  // Uses the same cap as decision_recent_text, so the number in the heading equals the rows below
  // it.
  const std::size_t k = std::min(judged.size(), kReviewRecent);
  PackSection recent = section("recent", "最近 " + std::to_string(k) + " 条已评估的判断");
  recent.body = decision_recent_text(judged);
  recent.priority = 1;
  PackSection pending = section("open", "未到期");
  pending.body = "未到期的判断：" + std::to_string(open.size()) + " 条";
  pending.priority = 3;
  const RenderedPack pack = render_pack({stats, recent, pending});
  TaskInput in;
  in.title = "判断复盘 · " + date_text(tz::china_date(rt.now()));
  in.display = "复盘我的判断记录";
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  return in;
}


// ---- sell-put review -------------------------------------------------------------

constexpr std::size_t kSellPutRowsMax = 40;
constexpr std::size_t kSkippedMax = 30;

// The unit is joined only to a real number; a missing or non-finite value becomes a bare dash.
std::string or_dash(std::optional<double> v, int decimals, const std::string& unit = "") {
  return v && std::isfinite(*v) ? fixed(*v, decimals) + unit : "—";
}

std::string sellput_conditions(const schemas::SellPutParams& p) {
  // Every pool other than "both" and "watchlist" is worded as the stock pool.
  const std::string scope = p.pool == "both" ? "自选+股票池" : p.pool == "watchlist" ? "自选" : "股票池";
  return "市场：" + market_label(p.market) + "；标的范围：" + scope + "\n到期天数 " + std::to_string(p.dte_min) + "–" +
         std::to_string(p.dte_max) + "；|Delta| " + fixed(p.delta_min, 2) + "–" + fixed(p.delta_max, 2) +
         "\n最小持仓量 " + general_number(p.min_oi) + "；最小成交量 " + general_number(p.min_volume) + "；最大买卖价差 " +
         general_number(p.max_spread_pct) + "%\n最低 IV Rank " + (p.min_ivr ? general_number(*p.min_ivr) : "不限") +
         "；质量过滤 " + p.quality + "；资金计算 " + (p.capital_mode == "margin" ? "保证金估算" : "现金担保") + "；排序 " +
         p.sort;
}

// Returns 17 cells in the order of the header in sellput_build; a column added, removed or moved
// here must change there too.
std::vector<std::string> sellput_row(const schemas::SellPutRow& r) {
  std::vector<std::string> events;
  for (const auto& e : r.events) events.push_back(e.type + " " + e.date.iso());
  std::string support = "—";
  // The plus sign is added by hand, while a minus comes with the number: price 95 at -3.2 reads
  // "95.00（-3.2%）".
  if (r.support)
    support = fixed(r.support->price, 2) + "（" + (r.support->distance_pct >= 0 ? "+" : "") +
              fixed(r.support->distance_pct, 1) + "%）";
  // iv and otm_prob_ratio are fractions and are multiplied by 100 (0.325 reads "32.5%"); the
  // fields ending in _pct are percentages already and must not be.
  return {r.name + "(" + r.underlying + ")",
          r.contract,
          std::to_string(r.dte),
          fmt_price(r.underlying_price),
          fixed(r.strike, 2),
          fixed(r.premium, 2),
          or_dash(r.iv ? std::optional<double>(*r.iv * 100) : std::nullopt, 1, "%"),
          or_dash(r.ivr, 0),
          fixed(r.delta, 2),
          or_dash(r.annualized_pct, 1, "%"),
          or_dash(r.cushion_pct, 1, "%"),
          or_dash(r.otm_prob_ratio ? std::optional<double>(*r.otm_prob_ratio * 100) : std::nullopt, 0, "%"),
          fixed(r.spread_pct, 1) + "%",
          or_dash(r.oi, 0),
          support,
          events.empty() ? "无" : join(events, "、"),
          r.flags.empty() ? "—" : join(r.flags, "、")};
}

// Runs the screen itself from the checked parameters, so the pack holds the rows of this moment,
// stamped with the result's own time.
TaskInput sellput_build(Runtime& rt, const Json& p) {
  const auto params = params_as<schemas::SellPutParams>(p);
  const auto [result, meta] = options::screen(rt, params);
  const std::size_t total = result.rows.size();
  // The heading gives both numbers, so a cut table is not taken for the full result: 120 rows read
  // as 120 in all with the first 40 shown.
  const std::size_t shown = std::min(total, kSellPutRowsMax);
  PackSection cond = section("conditions", "当前筛选条件");
  cond.body = sellput_conditions(params);
  cond.priority = 1;
  PackSection rows = section("rows", "筛选结果（共 " + std::to_string(total) + " 个，按当前排序取前 " + std::to_string(shown) + " 个）");
  std::vector<std::vector<std::string>> cells;
  for (std::size_t i = 0; i < shown; ++i) cells.push_back(sellput_row(result.rows[i]));
  // No rows give a sentence in place of a table that has nothing but its header.
  rows.body = cells.empty() ? "当前条件下没有结果"
                            : csv({"标的", "合约", "DTE", "现价", "行权价", "权利金", "IV", "IVR", "Delta", "年化", "安全垫",
                                   "不被行权概率", "价差", "持仓量", "支撑位（距行权价）", "到期前事件", "标签"},
                                  cells);
  rows.as_of = result.as_of.iso();
  rows.priority = 1;
  PackSection skipped = section("skipped", "未参与的标的");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < result.skipped.size() && i < kSkippedMax; ++i)
    lines.push_back("- " + result.skipped[i].underlying + "：" + result.skipped[i].reason);
  skipped.body = lines.empty() ? "没有" : join(lines, "\n");
  const RenderedPack pack = render_pack({cond, rows, skipped});
  const std::string word = market_label(params.market);
  TaskInput in;
  in.title = "Sell Put 解读 · " + word;
  in.display = "解读 Sell Put 筛选结果（" + word + "，" + std::to_string(total) + " 个）";
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  // The market's label also goes to the prompt template under this name.
  in.template_vars = {{"market_label", word}};
  return in;
}

}  // namespace

// Groups overlap on purpose of the table: one decision counts in the whole, in its horizon, view
// and confidence, and once in each of its tags. Sample counts therefore do not add up to the
// total.
std::string decision_stats_text(const std::vector<schemas::Decision>& judged) {
  // The groups hold pointers into judged, which must stay unchanged while they are in use.
  std::vector<std::pair<std::string, std::vector<const schemas::Decision*>>> groups;
  auto group = [&](const std::string& label, auto pred) {
    std::vector<const schemas::Decision*> g;
    for (const auto& d : judged)
      if (pred(d)) g.push_back(&d);
    // Empty groups get no row, so a value nobody used does not show up as 0 samples.
    if (!g.empty()) groups.emplace_back(label, std::move(g));
  };
  group("整体", [](const auto&) { return true; });
  for (std::int64_t h : {5, 20, 60})
    group("周期 " + std::to_string(h) + " 日", [h](const auto& d) { return d.horizon_days == h; });
  for (const char* v : {"bull", "bear", "neutral"})
    group("方向 " + view_label(v), [v](const auto& d) { return d.view == v; });
  for (std::int64_t c = 1; c <= 5; ++c)
    group("信心 " + std::to_string(c), [c](const auto& d) { return d.confidence == c; });
  // The set gives each tag one group however many decisions carry it, in sorted and so repeatable
  // order.
  std::set<std::string> tags;
  for (const auto& d : judged) tags.insert(d.tags.begin(), d.tags.end());
  for (const auto& t : tags)
    group("标签 " + escape_tags(t), [&t](const auto& d) { return std::find(d.tags.begin(), d.tags.end(), t) != d.tags.end(); });
  std::vector<std::vector<std::string>> rows;
  for (const auto& [label, g] : groups) {
    std::optional<double> accuracy;
    // Below MIN_GROUP the accuracy stays missing, yet the row with its count and means is still
    // written.
    if (static_cast<std::int64_t>(g.size()) >= decisions::MIN_GROUP) {
      std::size_t right = 0;
      // A decision without a verdict counts as not right but stays in the divisor: true, false and
      // missing give 1/3.
      for (const auto* d : g) right += d->correct.value_or(false) ? 1 : 0;
      accuracy = static_cast<double>(right) / static_cast<double>(g.size());
    }
    rows.push_back({label, std::to_string(g.size()), fmt_ratio(accuracy),
                    fmt_pct(mean_of(g, &schemas::Decision::outcome_ret_pct), true),
                    fmt_pct(mean_of(g, &schemas::Decision::outcome_excess_pct), true)});
  }
  // The sentence spells out the number 3, so a change of MIN_GROUP needs this text changed too.
  return csv({"分组", "样本数", "准确率", "平均收益%", "平均超额收益%"}, rows) + "\n（准确率在样本少于 3 条时不计算）";
}

// Takes entries from the front of the list and does not sort, so the caller's order decides which
// decisions count as recent.
std::string decision_recent_text(const std::vector<schemas::Decision>& judged) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < judged.size() && i < kReviewRecent; ++i) {
    const auto& d = judged[i];
    std::string word = "持平";
    if (d.outcome_ret_pct) {
      // The horizon goes in with the return, since the outcome is judged for that horizon.
      const std::string o = decisions::outcome(*d.outcome_ret_pct, d.horizon_days);
      word = o == "up" ? "上涨" : o == "down" ? "下跌" : "持平";
    }
    // Without a name the code stands in both places. Tags and reason are free text and pass
    // through escape_tags, the reason after it has been cut to its limit.
    rows.push_back({d.date.iso(), (d.name.empty() ? d.symbol : d.name) + "（" + d.symbol + "）", view_label(d.view),
                    std::to_string(d.horizon_days) + " 日", std::to_string(d.confidence), word,
                    fmt_pct(d.outcome_ret_pct, true), fmt_pct(d.outcome_excess_pct, true),
                    d.correct.value_or(false) ? "是" : "否", escape_tags(join(d.tags, "、")),
                    escape_tags(cut(d.reason.value_or(""), kReviewReasonMax))});
  }
  return csv({"日期", "名称（代码）", "方向", "周期", "信心", "结果", "收益%", "超额收益%", "判断正确", "标签", "理由"}, rows);
}

void register_review_tasks() {
  TaskSpec review;
  review.name = "decision_review";
  // The task takes no parameters: whatever is sent is ignored, no issue is raised and an empty
  // object goes on.
  review.read_params = [](const Json&, std::vector<Issue>&) { return Json::object(); };
  review.precheck = [](Runtime& rt, const Json&) {
    const auto n = static_cast<std::int64_t>(decisions::list_decisions(rt, "evaluated").size());
    // Refuses the run before the build. The 5 in the message is written out and has to follow
    // MIN_EVALUATED.
    if (n < decisions::MIN_EVALUATED)
      throw conflict("not_enough_data", "至少需要 5 条已到期的判断记录", Json{{"min", decisions::MIN_EVALUATED}});
  };
  review.build = decision_build;
  register_task(std::move(review));

  TaskSpec sellput;
  sellput.name = "sellput_review";
  sellput.read_params = read_task_params<schemas::SellPutParams>;
  sellput.precheck = [](Runtime&, const Json& p) {
    const auto params = params_as<schemas::SellPutParams>(p);
    // Compares fields with each other: dte_min 45 with dte_max 30 is refused, while equal bounds
    // pass.
    if (params.dte_min > params.dte_max || params.delta_min > params.delta_max)
      throw bad_request("区间下限不能大于上限");
  };
  sellput.build = sellput_build;
  register_task(std::move(sellput));

  register_backtest_review();
  register_pm_explain();
  // Passes the two text builders on as callbacks.
  ReviewTexts texts;
  texts.backtest = backtest_parts;
  texts.pm_market = pm_market_text;
  set_review_texts(std::move(texts));
}

}  // namespace qx::ai::tasks
