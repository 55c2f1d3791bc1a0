#include "services/ai/tasks/backtest_review.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/app/envelope.h"
#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "data/store/securities_repo.h"
#include "services/ai/guard.h"
#include "services/ai/pack.h"
#include "services/ai/tasks.h"
#include "services/ai/tasks/params.h"
#include "services/ai/tasks/task_text.h"
#include "services/backtest/block_text.h"
#include "services/backtest/job.h"
#include "services/backtest/metrics.h"
#include "services/backtest/strategies.h"

namespace qx::ai::tasks {
namespace {

using backtest::RunRecord;

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;
constexpr std::int64_t kRelatedRuns = 20;
constexpr std::size_t kUniverseShown = 20;
constexpr const char* kCnFixedFees =
    "；另外固定收取过户费十万分之 1（双向）和离场印花税（2023-08-28 起万分之 5，之前千分之 1）";

struct MetricLabel {
  const char* key;
  const char* label;
  const char* kind;
};
constexpr MetricLabel kMetricLabels[] = {
    {"total_ret_pct", "总收益", "pct"},
    {"ann_ret_pct", "年化收益", "pct"},
    {"excess_ann_ret_pct", "年化超额收益", "pct"},
    {"max_dd_pct", "最大回撤", "pct"},
    {"max_dd_days", "最长回撤天数", "days"},
    {"vol_ann_pct", "年化波动率", "pct"},
    {"sharpe", "夏普比率", "num"},
    {"sortino", "索提诺比率", "num"},
    {"calmar", "卡玛比率", "num"},
    {"beta", "贝塔", "num"},
    {"alpha_ann_pct", "年化阿尔法", "pct"},
    {"info_ratio", "信息比率", "num"},
    {"trades", "交易次数", "int"},
    {"win_ratio", "盈利交易占比", "ratio"},
    {"profit_factor", "盈亏比（总盈利 ÷ 总亏损）", "num"},
    {"avg_win_pct", "盈利交易平均收益", "pct"},
    {"avg_loss_pct", "亏损交易平均收益", "pct"},
    {"avg_holding_days", "平均持有天数", "num"},
    {"turnover_ann", "年化换手（倍）", "num"},
    {"exposure_avg_pct", "平均仓位", "pct"},
    {"best_month_pct", "最好月份", "pct"},
    {"worst_month_pct", "最差月份", "pct"},
    {"rejected_entries", "因涨跌停等未成交的入场", "int"},
    {"rejected_exits", "因涨跌停等未成交的离场", "int"},
    {"large_trades", "成交额占比偏大的交易", "int"},
};

Json member(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key) ? obj[key] : Json(); }

std::optional<double> number_of(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// A settings value as stored: numbers in general number format, texts as they are.
std::string stored(const Json& v) {
  if (v.is_number()) return general_number(v.get<double>());
  if (v.is_string()) return escape_tags(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return "—";
}

std::int32_t day_of(const Column& c, std::size_t row) {
  const std::int64_t us = c.i64[row];
  return static_cast<std::int32_t>(us / kMicrosPerDay - (us % kMicrosPerDay < 0 ? 1 : 0));
}

std::string param_pairs(const Json& params) {
  std::vector<std::string> out;
  if (params.is_object())
    for (const auto& [k, v] : params.items())
      if (k != "value") out.push_back(escape_tags(k) + "=" + stored(v));
  return join(out, "、");
}

// The run's creation time in UTC as YYYY-MM-DD HH:MM.
std::string created_text(const RunRecord& r) {
  const auto z = ZonedTime::parse(r.created_at);
  if (!z) return r.created_at;
  std::string s = ZonedTime::utc(z->instant).iso().substr(0, 16);
  std::replace(s.begin(), s.end(), 'T', ' ');
  return s;
}

std::string strategy_name(Runtime& rt, const RunRecord& r) {
  if (!r.strategy_id) return "临时策略";
  try {
    return escape_tags(backtest::StrategyService(rt).name_of(*r.strategy_id).value_or("已删除的策略"));
  } catch (const QxError&) {
    return "已删除的策略";
  }
}

// The stored daily series of a run.
struct Curve {
  std::vector<std::int32_t> dates;
  std::vector<double> equity, bench;
  bool bench_usable() const {
    return !bench.empty() && std::all_of(bench.begin(), bench.end(), [](double v) { return std::isfinite(v); });
  }
};

Curve curve_of(backtest::RunStore& store, const std::string& id) {
  const Table t = store.read(id, "series", "ORDER BY date");
  Curve c;
  if (t.rows() == 0) return c;
  const Column &d = t.col("date"), &e = t.col("equity");
  const Column* b = t.find("benchmark");
  for (std::size_t i = 0; i < t.rows(); ++i) {
    c.dates.push_back(day_of(d, i));
    c.equity.push_back(e.number(i));
    c.bench.push_back(b && !b->is_null(i) ? b->number(i) : std::nan(""));
  }
  return c;
}

// ---- texts --------------------------------------------------------------------------

std::string universe_text(const Json& u) {
  const std::string kind = member(u, "kind").is_string() ? member(u, "kind").get<std::string>() : "";
  if (kind == "index") return "指数成分：" + stored(member(u, "index"));
  if (kind == "list") {
    std::vector<std::string> shown;
    const Json syms = member(u, "symbols");
    const std::size_t n = syms.is_array() ? syms.size() : 0;
    for (std::size_t i = 0; i < n && i < kUniverseShown; ++i) shown.push_back(stored(syms[i]));
    return "自选 " + std::to_string(n) + " 只：" + join(shown, "、") + (n > kUniverseShown ? "…" : "");
  }
  if (kind == "all") return "全市场";
  return escape_tags(kind);
}

std::string word_or_raw(const Json& v, const std::map<std::string, std::string>& words) {
  if (v.is_string())
    if (auto it = words.find(v.get<std::string>()); it != words.end()) return it->second;
  return stored(v);
}

std::string strategy_lines(backtest::RunStore& store, const RunRecord& r) {
  const std::optional<Json> snap = store.strategy_snapshot(r.id);
  const std::string mode = snap ? member(*snap, "mode").is_string() ? member(*snap, "mode").get<std::string>() : "" : "";
  const Json def = snap ? member(*snap, "definition") : Json();
  const Json code = snap ? member(*snap, "code") : Json();
  std::vector<std::string> lines;
  if (mode == "blocks" && def.is_object()) {
    backtest::ParamMap params;
    if (const Json p = member(r.settings, "params"); p.is_object())
      for (const auto& [k, v] : p.items())
        if (v.is_number()) params.emplace_back(k, v.get<double>());
    lines = {"模式：积木", "规则："};
    for (const auto& rule : backtest::describe_strategy(def, &params)) lines.push_back("- " + escape_tags(rule));
  } else if (mode == "code" && code.is_string()) {
    lines = {"模式：代码模式", "源码（前 60 行）：", "```python"};
    const std::string src = code.get<std::string>();
    std::size_t from = 0;
    for (std::size_t n = 0; n < kReviewCodeLines && from < src.size(); ++n) {
      const std::size_t nl = src.find('\n', from);
      lines.push_back(escape_tags(src.substr(from, nl == std::string::npos ? std::string::npos : nl - from)));
      from = nl == std::string::npos ? src.size() : nl + 1;
    }
    lines.push_back("```");
  } else {
    lines = {"模式：没有记录（早期回测没有保存策略快照）"};
  }
  return join(lines, "\n");
}

std::string overview_text(Runtime& rt, backtest::RunStore& store, const RunRecord& r) {
  static const std::map<std::string, std::string> rebalance = {
      {"signal", "按信号"}, {"weekly", "每周轮动"}, {"monthly", "每月轮动"}};
  static const std::map<std::string, std::string> exec = {{"next_open", "次日开盘价"}, {"close", "当日收盘价"}};
  const Json& s = r.settings;
  const Json market = member(s, "market");
  const std::string days = number_of(member(r.metrics, "days"))
                               ? std::to_string(static_cast<std::int64_t>(*number_of(member(r.metrics, "days"))))
                               : "—";
  std::vector<std::string> lines = {"策略名：" + strategy_name(rt, r), strategy_lines(store, r)};
  lines.push_back("市场：" + (market.is_string() ? market_label(market.get<std::string>()) : stored(market)));
  lines.push_back("股票池：" + universe_text(member(s, "universe")));
  lines.push_back("区间：" + stored(member(s, "start")) + " – " + stored(member(s, "end")) + "（" + days + " 个交易日）");
  lines.push_back("基准：" + stored(member(s, "benchmark")));
  lines.push_back("最大持仓数：" + stored(member(s, "max_positions")) + "，单只上限 " +
                  stored(member(s, "max_weight_pct")) + "%");
  lines.push_back("调仓方式：" + word_or_raw(member(s, "rebalance"), rebalance) +
                  "，成交价：" + word_or_raw(member(s, "exec_price"), exec));
  std::string fees = "费用：佣金万分之 " + stored(member(s, "commission_bps")) + "（最低 " +
                     stored(member(s, "min_commission")) + "），滑点万分之 " + stored(member(s, "slippage_bps"));
  if (market.is_null() || market == "cn") fees += kCnFixedFees;
  lines.push_back(fees);
  if (const Json p = member(s, "params"); p.is_object() && !p.empty()) lines.push_back("参数：" + param_pairs(p));
  return join(lines, "\n");
}

std::string metrics_text(const RunRecord& r, const Curve& c) {
  std::optional<double> bench_dd;
  if (c.bench_usable()) {
    const auto dd = backtest::drawdown_pct(c.bench);
    if (!dd.empty()) bench_dd = *std::min_element(dd.begin(), dd.end());
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& m : kMetricLabels) {
    std::string bench;
    const std::string key = m.key;
    if (key == "total_ret_pct") bench = metric_text(member(r.metrics, "bench_total_ret_pct"), "pct");
    else if (key == "ann_ret_pct") bench = metric_text(member(r.metrics, "bench_ann_ret_pct"), "pct");
    else if (key == "max_dd_pct") bench = metric_text(bench_dd ? Json(*bench_dd) : Json(), "pct");
    rows.push_back({m.label, metric_text(member(r.metrics, m.key), m.kind), bench});
  }
  return csv({"指标", "策略", "基准"}, rows);
}

std::string warnings_text(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return "没有";
  std::vector<std::string> lines;
  for (const auto& w : warnings) lines.push_back("- " + w);
  return join(lines, "\n");
}

std::string monthly_text(const RunRecord& r, const Curve& c) {
  const double initial = number_of(member(r.settings, "initial_cash")).value_or(1000000);
  std::map<std::pair<int, int>, double> bench;
  if (c.bench_usable() && c.bench.front() > 0)
    for (const auto& m : backtest::monthly(c.dates, c.bench, c.bench.front())) bench[{m.year, m.month}] = m.ret_pct;
  std::vector<std::vector<std::string>> rows;
  for (const auto& m : backtest::monthly(c.dates, c.equity, initial)) {
    const auto b = bench.find({m.year, m.month});
    rows.push_back({std::to_string(m.year), std::to_string(m.month), fixed(m.ret_pct, 2),
                    b == bench.end() ? "" : fixed(b->second, 2)});
  }
  return csv({"年", "月", "收益%", "基准%"}, rows);
}

std::string trades_text(Runtime& rt, backtest::RunStore& store, const RunRecord& r) {
  const Table t = store.read(r.id, "trades", "ORDER BY id");
  const std::size_t n = t.rows();
  const auto trades = number_of(member(r.metrics, "trades"));
  std::vector<std::string> lines = {
      "交易次数：" + (trades ? std::to_string(static_cast<std::int64_t>(*trades)) : std::to_string(n)) +
      "；盈利交易占比：" + metric_text(member(r.metrics, "win_ratio"), "ratio") +
      "；平均持有天数：" + metric_text(member(r.metrics, "avg_holding_days"), "num")};
  if (n == 0) return join(lines, "\n");
  const Column &sym = t.col("symbol"), &ed = t.col("entry_date"), &xd = t.col("exit_date"), &ret = t.col("ret_pct"),
               &hold = t.col("holding_days"), &xr = t.col("exit_reason");
  std::vector<std::string> symbols;
  for (std::size_t i = 0; i < n; ++i) symbols.emplace_back(sym.text(i).value_or(""));
  const auto names = rt.securities ? rt.securities->names(symbols) : std::map<std::string, std::string>{};
  std::vector<std::size_t> closed;
  std::map<int, int> per_year;
  std::size_t open = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(day_of(ed, i), y, m, d);
    ++per_year[y];
    if (xd.is_null(i)) ++open;
    else if (!ret.is_null(i) && std::isfinite(ret.number(i))) closed.push_back(i);
  }
  std::stable_sort(closed.begin(), closed.end(), [&](std::size_t a, std::size_t b) { return ret.number(a) > ret.number(b); });
  auto row = [&](std::size_t i) -> std::vector<std::string> {
    const auto name = names.find(symbols[i]);
    const auto days = hold.integer(i);
    return {symbols[i], name == names.end() ? "" : name->second, date_text(day_of(ed, i)), date_text(day_of(xd, i)),
            fixed(ret.number(i), 2), days ? std::to_string(*days) : "",
            xr.is_null(i) ? "" : escape_tags(filtered(xr.text(i).value_or("")))};
  };
  const std::vector<std::string> header = {"代码", "名称", "入场日", "离场日", "收益%", "持有天数", "离场理由"};
  if (!closed.empty()) {
    const std::size_t k = std::min(kTopTrades, closed.size());
    std::vector<std::vector<std::string>> best, worst;
    for (std::size_t i = 0; i < k; ++i) best.push_back(row(closed[i]));
    for (std::size_t i = 0; i < k; ++i) worst.push_back(row(closed[closed.size() - 1 - i]));
    lines.insert(lines.end(), {"", "收益最高的 " + std::to_string(k) + " 笔：", csv(header, best), "",
                               "收益最低的 " + std::to_string(k) + " 笔：", csv(header, worst)});
  }
  std::vector<std::string> years;
  for (const auto& [y, c] : per_year) years.push_back(std::to_string(y) + " 年 " + std::to_string(c) + " 次");
  lines.insert(lines.end(), {"", "每年入场次数：" + join(years, "，")});
  if (open > 0) lines.push_back("回测结束时仍持有 " + std::to_string(open) + " 笔（按最后一天收盘价计）");
  return join(lines, "\n");
}

// The newest succeeded run with metrics of the kind among the strategy's last 20.
std::optional<RunRecord> latest_related(backtest::RunStore& store, const RunRecord& r, const std::string& kind) {
  if (!r.strategy_id) return std::nullopt;
  std::optional<RunRecord> best;
  for (auto& x : store.list(r.strategy_id, kind, kRelatedRuns)) {
    if (x.status != "succeeded" || !x.metrics.is_object()) continue;
    if (!best || ZonedTime::parse(x.created_at) > ZonedTime::parse(best->created_at)) best = std::move(x);
  }
  return best;
}

std::string walk_forward_text(const RunRecord& w) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& win : member(w.metrics, "windows")) {
    auto span = [&](const char* key) {
      const Json p = member(win, key);
      return p.is_array() && p.size() == 2 ? stored(p[0]) + "–" + stored(p[1]) : std::string("—");
    };
    const std::string params = param_pairs(member(win, "best_params"));
    rows.push_back({span("train"), span("test"), params.empty() ? "—" : params,
                    metric_text(member(win, "train_ann_ret_pct"), "pct"), metric_text(member(win, "test_ret_pct"), "pct"),
                    metric_text(member(win, "train_objective"), "num"), metric_text(member(win, "test_objective"), "num")});
  }
  std::vector<std::string> stitched;
  const Json oos = member(w.metrics, "oos");
  for (const auto& m : kMetricLabels)
    if (oos.is_object() && oos.contains(m.key)) stitched.push_back(std::string(m.label) + " " + metric_text(oos[m.key], m.kind));
  std::vector<std::string> lines = {
      "运行时间：" + created_text(w),
      csv({"样本内", "样本外", "选出的参数", "样本内年化%", "样本外收益%", "样本内目标值", "样本外目标值"}, rows),
      "样本外拼接：" + join(stitched, "，"),
      "效率（样本外年化 ÷ 样本内平均年化）：" + metric_text(member(w.metrics, "efficiency"), "num")};
  if (!w.warnings.empty()) lines.insert(lines.end(), {"警告：", warnings_text(w.warnings)});
  return join(lines, "\n");
}

std::string sensitivity_text(const RunRecord& s) {
  const Json& m = s.metrics;
  std::vector<std::string> names;
  for (const auto& p : member(m, "params")) names.push_back(p.is_string() ? escape_tags(p.get<std::string>()) : stored(p));
  std::vector<std::string> lines = {"运行时间：" + created_text(s), "参数：" + join(names, "、")};
  const Json x = member(m, "x"), y = member(m, "y"), values = member(m, "values");
  if (names.size() == 2 && x.is_array() && y.is_array() && values.is_array()) {
    std::vector<std::string> head = {names[0] + " \\ " + names[1]};
    for (const auto& v : y) head.push_back(stored(v));
    lines.push_back(join(head, ","));
    for (std::size_t i = 0; i < x.size() && i < values.size(); ++i) {
      std::vector<std::string> row = {stored(x[i])};
      for (const auto& v : values[i]) row.push_back(metric_text(v, "num"));
      lines.push_back(join(row, ","));
    }
  } else if (!names.empty() && x.is_array() && values.is_array()) {
    for (std::size_t i = 0; i < x.size() && i < values.size(); ++i)
      lines.push_back(names[0] + "=" + stored(x[i]) + "：" + metric_text(values[i], "num"));
  }
  const Json best = member(m, "best"), bm = member(m, "best_metrics");
  lines.push_back("最优组合：" + param_pairs(best) + "，目标值 " + metric_text(member(best, "value"), "num") + "，年化 " +
                  metric_text(member(bm, "ann_ret_pct"), "pct") + "，夏普 " + metric_text(member(bm, "sharpe"), "num"));
  lines.push_back("稳定性（目标值 ≥ 最优 80% 的组合占比）：" + metric_text(member(m, "stability_ratio"), "ratio") +
                  "；孤立高点：" + (member(m, "isolated_peak") == true ? "是" : "否"));
  return join(lines, "\n");
}

TaskInput backtest_review_build(Runtime& rt, const Json& p) {
  const std::string id = params_as<BacktestReviewParams>(p).run_id;
  check_review_run(rt, id);
  auto store = backtest::run_store(rt);
  const RunRecord r = store->get(id);
  const Curve c = curve_of(*store, id);
  const std::string name = strategy_name(rt, r);
  auto related = [&](const std::string& key, const std::string& title, const std::string& kind,
                     std::string (*text)(const RunRecord&)) {
    return safe(key, title, [&] {
      const auto run = latest_related(*store, r, kind);
      return section(key, title, run ? text(*run) : "没有运行过", 2);
    });
  };
  const RenderedPack pack = render_pack({
      section("overview", "回测概况", overview_text(rt, *store, r), 1),
      section("metrics", "绩效指标", metrics_text(r, c), 1),
      section("warnings", "自动检查警告", warnings_text(r.warnings), 1),
      safe("monthly", "月度收益", [&] { return section("monthly", "月度收益", monthly_text(r, c), 2); }),
      safe("trades", "交易统计", [&] { return section("trades", "交易统计", trades_text(rt, *store, r), 2); }),
      safe("drawdowns", "回撤区间",
           [&] { return section("drawdowns", "回撤区间", drawdowns_text(drawdown_periods(c.dates, c.equity)), 2); }),
      related("walk_forward", "滚动样本外", "walk_forward", walk_forward_text),
      related("sensitivity", "参数敏感性", "sensitivity", sensitivity_text),
  });
  const std::string first = c.dates.empty() ? stored(member(r.settings, "start")) : date_text(c.dates.front());
  const std::string last = c.dates.empty() ? stored(member(r.settings, "end")) : date_text(c.dates.back());
  TaskInput in;
  in.title = "回测解读 · " + name;
  in.display = "解读回测：" + name + "（" + first + "–" + last + "）";
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  in.template_vars = {{"strategy_name", name}};
  return in;
}

}  // namespace

std::vector<DrawdownPeriod> drawdown_periods(std::span<const std::int32_t> dates, std::span<const double> equity) {
  std::vector<DrawdownPeriod> out;
  const std::size_t n = std::min(dates.size(), equity.size());
  if (n == 0) return out;
  std::size_t peak = 0, trough = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    const bool ended = i == n;
    if (ended || equity[i] >= equity[peak]) {
      if (equity[trough] < equity[peak])
        out.push_back({dates[peak], dates[trough], ended ? std::nullopt : std::optional<std::int32_t>(dates[i]),
                       (equity[trough] / equity[peak] - 1) * 100});
      peak = trough = i;
    } else if (equity[i] < equity[trough]) {
      trough = i;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.depth_pct < b.depth_pct; });
  if (out.size() > kTopDrawdowns) out.resize(kTopDrawdowns);
  return out;
}

std::string drawdowns_text(const std::vector<DrawdownPeriod>& periods) {
  if (periods.empty()) return "没有回撤";
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : periods)
    rows.push_back({date_text(p.start), date_text(p.trough), p.recovery ? date_text(*p.recovery) : "未恢复",
                    fixed(p.depth_pct, 2)});
  return csv({"开始", "谷底", "恢复", "幅度%"}, rows);
}

std::string metric_text(const Json& value, std::string_view kind) {
  const auto v = number_of(value);
  if (!v) return "—";
  if (kind == "pct") return fmt_pct(v, true);
  if (kind == "ratio") return fmt_pct(*v * 100);
  if (kind == "int" || kind == "days") return std::to_string(static_cast<std::int64_t>(*v));
  return fixed(*v, 2);
}

void check_review_run(Runtime& rt, const std::string& run_id) {
  const RunRecord r = backtest::run_store(rt)->get(run_id);
  if (r.status != "succeeded") throw conflict("run_not_finished", "这次回测还没有成功完成");
  if (r.kind != "single")
    throw conflict("unsupported_kind", "只能解读普通回测；滚动验证和参数敏感性的结果会放进同一策略普通回测的解读里");
}

std::vector<std::string> backtest_parts(Runtime& rt, const std::string& run_id) {
  check_review_run(rt, run_id);
  auto store = backtest::run_store(rt);
  const RunRecord r = store->get(run_id);
  return {"回测概况：\n" + overview_text(rt, *store, r), "绩效指标：\n" + metrics_text(r, curve_of(*store, run_id)),
          "自动检查警告：\n" + warnings_text(r.warnings)};
}

void register_backtest_review() {
  TaskSpec review;
  review.name = "backtest_review";
  review.read_params = read_task_params<BacktestReviewParams>;
  review.precheck = [](Runtime& rt, const Json& p) { check_review_run(rt, params_as<BacktestReviewParams>(p).run_id); };
  review.build = backtest_review_build;
  register_task(std::move(review));
}

}  // namespace qx::ai::tasks
