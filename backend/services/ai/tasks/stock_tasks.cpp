/*
 * Prepares the assistant's tasks about a single security: the full report, the one-line summary
 * and the explanation of one analysis. Each build function gathers data sections, renders them
 * into a pack and returns it with the template variables, while the prechecks refuse unknown or
 * unsupported symbols beforehand. The report and the one-liner build their sections on several
 * threads through stock_sections. The one-liner is also cached in SQLite: oneliner_build puts the
 * key into the task's extra data, oneliner_finish stores the clipped text under it, and
 * cached_oneliner reads it back until it expires.
 */
#include "services/ai/tasks/stock_tasks.h"

#include <atomic>
#include <exception>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/symbol_input.h"
#include "services/ai/guard.h"
#include "services/ai/pack_stock.h"
#include "services/ai/tasks.h"
#include "services/ai/tasks/params.h"
#include "services/ai/tasks/task_text.h"
#include "services/ai/tool_texts.h"
#include "services/ai/util.h"
#include "services/analysis/analysis_service.h"
#include "services/analysis/bar_service.h"
#include "services/market/stock_common.h"

namespace qx::ai::tasks {
namespace {

// A chapter of the report: the title is to be printed unchanged, the instruction tells the model
// what to write under it.
struct Heading {
  const char* title;
  const char* instruction;
};

// Array order is output order. Both tables end with the data notes, where the model has to state
// the dates of its data and what was missing.
constexpr Heading kStandard[] = {
    {"一句话结论", "一句话给出方向判断和置信度，并说明最主要的依据。"},
    {"走势与技术面", "趋势（均线排列、所处通道）、关键价位（支撑、阻力）、主要指标状态和综合信号的读数。"},
    {"资金与筹码",
     "A 股写主力资金、融资融券、龙虎榜、股东户数和十大流通股东的变化；美股写机构、内部人和做空数据；数据不足时写\"数据暂不"
     "可用\"。"},
    {"基本面与估值", "增长、盈利能力、估值水平和它在历史上的分位、与同行的对比。"},
    {"消息与事件", "最近的重要新闻和公告（写明来源和日期），以及未来 30 天的已知事件。"},
    {"风险点", "3–5 条，每条一句话，写清楚是什么风险、依据哪项数据。"},
    {"需要继续观察的信号", "2–4 条可以验证的条件，例如\"若收盘跌破 12.5 元（支撑位），偏多判断不再成立\"。"},
    {"数据说明", "列出用到的数据的截至日期，以及缺失或过期的数据。"},
};
// The debate layout puts the case for each side before the verdict, so the final judgement can
// weigh arguments already written down.
constexpr Heading kDebate[] = {
    {"一句话结论", "一句话给出最终的方向判断和置信度。"},
    {"偏多的理由", "站在偏多一方，列出 3–5 条最有力的论据，每条都要引用具体数据和日期。"},
    {"偏空的理由", "站在偏空一方，列出 3–5 条最有力的论据，每条都要引用具体数据和日期。不要为了显得平衡而削弱任何一方。"},
    {"分歧点与验证方法", "双方最关键的 2–3 个分歧，以及分别可以用什么数据、在什么时候验证。"},
    {"综合判断", "权衡双方后给出方向判断和置信度，说明哪一方的论据更有数据支持、为什么。"},
    {"风险点", "3–5 条。"},
    {"数据说明", "列出用到的数据的截至日期，以及缺失或过期的数据。"},
};

// A malformed code is named as such, not looked up and called missing.
SecurityRow known_security(Runtime& rt, const std::string& symbol) {
  data::require_symbol(symbol);
  // A runtime without the securities store has no rows, so each symbol is then reported as not
  // found.
  std::optional<SecurityRow> row = rt.securities ? rt.securities->get(symbol) : std::nullopt;
  if (!row) throw symbol_not_found(symbol);
  return *row;
}

// Stock reports and one-liners are written for stocks and ETFs only.
void stock_or_etf(Runtime& rt, const std::string& symbol, const std::string& feature) {
  const SecurityRow row = known_security(rt, symbol);
  // A row without a type is treated as a stock, so incomplete master data does not block the
  // report.
  const std::string type = row.type.value_or("stock");
  if (type != "stock" && type != "etf") throw unsupported_market(row.market.value_or(""), feature);
}

// One requested section: its key for stock_section and the priority passed along with it.
struct Want {
  const char* key;
  int priority;
};

// Threads besides the caller that build one pack's sections.
constexpr std::size_t kSectionHelpers = 2;

// The pack's stock sections in order; chips only for mainland stocks. Each
// section is a handful of independent reads, mostly waiting on the market
// database, so the caller and a couple of helper threads build them at once
// (each thread reads through its own database connection); every section
// lands in its own slot, so the order never depends on timing.
std::vector<PackSection> stock_sections(StockCtx& ctx, std::initializer_list<Want> wants) {
  // The skipping happens before the slots are sized, so chips outside the mainland market leave no
  // gap.
  std::vector<Want> todo;
  for (const auto& w : wants)
    if (std::string_view(w.key) != "chips" || ctx.market() == "cn") todo.push_back(w);
  // Each index is claimed by exactly one thread, so slots are written without a lock. Both vectors
  // are sized in advance and never grow while threads run, which keeps the references valid.
  std::vector<std::vector<PackSection>> built(todo.size());
  std::vector<std::exception_ptr> failed(todo.size());
  // fetch_add hands out each index once; a thread that finishes early simply takes the next one,
  // so a slow section does not hold up the others.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < todo.size();) {
      try {
        built[i] = stock_section(ctx, todo[i].key, todo[i].priority);
      } catch (...) {  // not a source failure (stock_section gathers those): passed on below
        failed[i] = std::current_exception();
      }
    }
  };
  // Declared after the slots and the counter on purpose: futures from std::async wait in their
  // destructor, so on an early exit the threads end before the data they refer to is destroyed.
  std::vector<std::future<void>> helpers;
  // No more helpers are started than there are sections left for them: one section starts none,
  // two start one, three or more start two.
  for (std::size_t h = 0; h < kSectionHelpers && h + 1 < todo.size(); ++h) {
    try {
      helpers.push_back(std::async(std::launch::async, work));
    } catch (const std::system_error&) {
      break;  // no thread to spare: the caller builds the rest
    }
  }
  // The caller works too, so all sections get built even when no helper could be started.
  work();
  // Waits for the helpers before the slots are read; reading earlier would race with their writes.
  for (auto& h : helpers) h.get();
  // When several sections failed, the first in section order is rethrown, not the first in time,
  // so the reported error does not depend on scheduling.
  for (auto& f : failed)
    if (f) std::rethrow_exception(f);
  std::vector<PackSection> out;
  for (auto& part : built)
    for (auto& s : part) out.push_back(std::move(s));
  return out;
}

// Both modes send the same data; the mode changes only the titles and the chapter instructions
// from report_sections.
TaskInput report_build(Runtime& rt, const Json& p) {
  const auto params = params_as<StockReportParams>(p);
  StockCtx ctx(rt, params.symbol);
  const bool debate = params.mode == "debate";
  auto sections = stock_sections(ctx, {{"basic", 1}, {"quote", 1}, {"bars", 1}, {"perf", 1}, {"states", 1},
                                       {"rating", 2}, {"analysis", 2}, {"valuation", 2}, {"fin", 2}, {"flows", 2},
                                       {"chips", 3}, {"peers", 3}, {"news", 2}, {"calendar", 2}, {"heat", 3}});
  const RenderedPack pack = render_pack(sections);
  TaskInput in;
  in.title = "个股报告 · " + ctx.name() + (debate ? "（多空辩论）" : "");
  in.display = "生成个股报告：" + ctx.name() + "（" + ctx.symbol() + "），" + (debate ? "多空辩论模式" : "标准模式");
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  in.template_vars = {{"name", ctx.name()}, {"symbol", ctx.symbol()}, {"sections", report_sections(params.mode)}};
  return in;
}

TaskInput oneliner_build(Runtime& rt, const Json& p) {
  const auto params = params_as<StockOnelinerParams>(p);
  StockCtx ctx(rt, params.symbol);
  auto sections =
      stock_sections(ctx, {{"basic", 1}, {"quote", 1}, {"perf", 1}, {"rating", 2}, {"valuation", 2}});
  // The one-liner reads the 1d rating and only the three latest news items.
  for (auto& s : sections)
    if (s.key == "rating") s = safe("rating", "综合信号", [&] { return sec_rating(ctx, {"1d"}); }, 2);
  // Appended after the others, so the news comes last in the pack.
  sections.push_back(safe("news", "最近新闻", [&] { return sec_news(ctx, 7, 3); }, 2));
  const RenderedPack pack = render_pack(sections);
  TaskInput in;
  in.title = "一句话 · " + ctx.name();
  in.display = "一句话总结：" + ctx.name() + "（" + ctx.symbol() + "）";
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  in.template_vars = {{"name", ctx.name()}, {"symbol", ctx.symbol()}};
  // The key is fixed while the data is gathered, so an answer finished after the day has changed
  // is still filed under the day it describes.
  in.extra = {{"key", oneliner_key(rt, ctx.symbol())}};
  return in;
}

// Unlike the report, this accepts securities of each type the store knows. The pack holds the
// analysis result, its drawings and the last 20 bars.
TaskInput explain_build(Runtime& rt, const Json& p) {
  const auto params = params_as<AnalysisExplainParams>(p);
  const SecurityRow sec = known_security(rt, params.symbol);
  const std::string market = sec.market.value_or("cn");
  const std::string name = sec.name.value_or(params.symbol);
  // The analysis itself is the point of the task: its failure fails the build.
  const auto answer = analysis::run_analysis(rt, params.type, params.symbol, params.period);
  const Json result = schema::to_json(*answer.data);
  std::string title = str_at(result, "title");
  // An analysis without a title is named by its type, so the heading and the prompt do not show an
  // empty name.
  if (title.empty()) title = params.type;
  PackSection first = section("analysis", "分析结果");
  const MetaInfo info = meta_info(answer.meta);
  first.as_of = info.as_of;
  first.stale = info.stale;
  first.body = analysis_detail(result, market);
  first.priority = 1;
  PackSection drawings = section("drawings", "画线摘要");
  drawings.body = drawings_text(result);
  // Says in words that there are no drawings, so the model does not take an empty section for lost
  // data.
  if (drawings.body.empty()) drawings.body = "没有画线";
  const PackSection bars = safe("bars", "最近 20 根 K 线", [&] {
    PackSection s = section("bars", "最近 20 根 K 线");
    // Thrown inside safe, so missing bars concern this section only and the explanation can still
    // be built.
    if (!rt.bars) throw QxError("SOURCE_UNAVAILABLE", 503, "K 线数据暂时无法获取");
    const Series series = rt.bars->series(params.symbol, params.period, "qfq");
    s.body = series.df ? bars_csv(*series.df, market, 20, false) : std::string();
    return s;
  });
  const RenderedPack pack = render_pack({first, drawings, bars});
  const std::string period_label = ai::period_label(params.period);
  TaskInput in;
  in.title = "分析解释 · " + name + " · " + title;
  in.display = "解释“" + title + "”的结果：" + name + "（" + params.symbol + "，" + period_label + "）";
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  in.template_vars = {{"name", name}, {"symbol", params.symbol}, {"period_label", period_label}, {"analysis_title", title}};
  return in;
}

// Clips the model's text, stores it and returns what the interface needs. The stored value also
// holds the conversation id, which the returned one leaves out. The upsert makes a refresh on the
// same day replace the earlier text and restart its lifetime.
std::optional<Json> oneliner_finish(Runtime& rt, const Json&, const TaskOutcome& o) {
  const std::string text = clip_oneliner(o.text);
  // Whole seconds, used for both the generation time and the expiry, so the two differ by exactly
  // kOnelinerTtl.
  const SysTime now = std::chrono::floor<std::chrono::seconds>(rt.now());
  const std::string generated_at = iso_utc(now);
  const Json value = {{"text", text},
                      {"generated_at", generated_at},
                      {"model", o.model},
                      {"conversation_id", o.conversation_id}};
  rt.sqlite->execute(
      "INSERT INTO ai_cache (key, value, expires_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at",
      {str_at(o.extra, "key"), json_text(value), iso_utc(now + kOnelinerTtl)});
  return Json{{"text", text}, {"generated_at", generated_at}, {"model", o.model}};
}

}  // namespace

// Turns the answer into one line of at most kOnelinerMax characters. Runs of whitespace shrink to
// one space, the wording filter is applied, and a text still too long is cut at a punctuation mark
// where there is one. Comparing bytes works here because ASCII whitespace never occurs inside a
// multi-byte UTF-8 character.
std::string clip_oneliner(std::string_view text) {
  std::string flat;
  bool blank = false;
  for (char c : trim(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    // The space is written only when another character follows, so a run such as space, newline,
    // space yields a single one.
    if (blank) flat += ' ';
    blank = false;
    flat += c;
  }
  // Filtering comes before measuring, since it can change the length.
  const std::string t = filter_text(flat).text;
  if (utf8_length(t) <= kOnelinerMax) return t;
  const std::string head(utf8_prefix(t, kOnelinerMax));
  // The byte offset of the last of the three marks within the allowed length. The mark found there
  // is replaced by a full stop: with the last mark as tenth character, nine characters and 。
  // remain. A mark at offset 0 is ignored, as it would leave only the full stop.
  std::size_t best = std::string::npos;
  for (std::string_view mark : {"，", "；", "。"}) {
    const auto at = head.rfind(mark);
    if (at != std::string::npos && (best == std::string::npos || at > best)) best = at;
  }
  if (best != std::string::npos && best > 0) return head.substr(0, best) + "。";
  // One character fewer is kept to make room for the ellipsis, so the result is exactly
  // kOnelinerMax long.
  return std::string(utf8_prefix(t, kOnelinerMax - 1)) + "…";
}

std::string oneliner_key(Runtime& rt, const std::string& symbol) {
  std::optional<SecurityRow> row = rt.securities ? rt.securities->get(symbol) : std::nullopt;
  // A security without a row or a market is handled as a mainland one, which decides the day used
  // in the key.
  const std::string market = row && row->market && !row->market->empty() ? *row->market : "cn";
  // The stock overview reads the same key with the same day.
  const std::int32_t day = session_of(market) ? last_session_date(market, rt.now()) : today_of(rt, market);
  return "oneliner:" + symbol + ":" + iso_date(day);
}

std::string report_sections(std::string_view mode) {
  const bool debate = mode == "debate";
  std::string out = debate ? "用\"多空辩论\"的方式写，按下面的章节和顺序输出，标题一字不改："
                           : "按下面的章节和顺序输出，标题一字不改：";
  // A generic lambda, because the two tables have different lengths and thus different array
  // types.
  auto add = [&](const auto& table) {
    for (const auto& h : table) out += std::string("\n## ") + h.title + "\n" + h.instruction;
  };
  if (debate)
    add(kDebate);
  else
    add(kStandard);
  return out;
}

// Null means there is no line to reuse: a refresh was asked for, there is no database, the entry
// is absent or expired, or its text is not a JSON object. Expiry is compared as text, so both
// sides must come from iso_utc.
Json cached_oneliner(Runtime& rt, const Json& params) {
  const auto p = params_as<StockOnelinerParams>(params);
  if (p.refresh || !rt.sqlite) return nullptr;
  auto row = rt.sqlite->one("SELECT value FROM ai_cache WHERE key = ? AND expires_at > ?",
                            {oneliner_key(rt, p.symbol), iso_utc(rt.now())});
  if (!row) return nullptr;
  auto v = json_object((*row)[0].as_text());
  return v ? *v : Json(nullptr);
}

void register_stock_tasks() {
  TaskSpec report;
  report.name = "stock_report";
  report.read_params = read_task_params<StockReportParams>;
  report.precheck = [](Runtime& rt, const Json& p) {
    stock_or_etf(rt, params_as<StockReportParams>(p).symbol, "stock_report");
  };
  // The debate has to argue both sides and then weigh them, so it asks for one step more effort
  // than the standard report.
  report.effort_bump = [](const Json& p) { return params_as<StockReportParams>(p).mode == "debate" ? 1 : 0; };
  report.build = report_build;
  register_task(std::move(report));

  TaskSpec oneliner;
  oneliner.name = "stock_oneliner";
  oneliner.read_params = read_task_params<StockOnelinerParams>;
  oneliner.precheck = [](Runtime& rt, const Json& p) {
    stock_or_etf(rt, params_as<StockOnelinerParams>(p).symbol, "stock_oneliner");
  };
  oneliner.build = oneliner_build;
  oneliner.finish = oneliner_finish;
  oneliner.result_kind = "oneliner";
  register_task(std::move(oneliner));

  // No type check as in the other two tasks: the symbol only has to be known.
  TaskSpec explain;
  explain.name = "analysis_explain";
  explain.read_params = read_task_params<AnalysisExplainParams>;
  // The type is one of the twelve the parameter record allows, each with an analyzer.
  explain.precheck = [](Runtime& rt, const Json& p) { (void)known_security(rt, params_as<AnalysisExplainParams>(p).symbol); };
  explain.build = explain_build;
  register_task(std::move(explain));
}

}  // namespace qx::ai::tasks
