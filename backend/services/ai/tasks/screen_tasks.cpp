/*
 * Builds the model input for three assistant tasks, screener_nl, strategy_gen and
 * strategy_discover, and checks and converts the answers of the first two. Each build function
 * turns the request parameters into pack sections such as field tables, DSL references or a market
 * brief, renders them with render_pack, and returns the text in a TaskInput next to the title, the
 * display line and the template variables. For the two structured tasks, read tests the shape of
 * the JSON answer, validate runs the screener's or backtester's own check and returns issues with
 * paths, and to_result and finish shape the accepted answer. register_screen_tasks wires these
 * steps into the task specs, and the functions keep no state of their own between calls.
 */
#include "services/ai/tasks/screen_tasks.h"

#include <algorithm>
#include <cmath>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "data/text.h"
#include "schemas/backtests.h"
#include "schemas/screener.h"
#include "services/ai/guard.h"
#include "services/ai/pack.h"
#include "services/ai/tasks/params.h"
#include "services/ai/tasks/task_text.h"
#include "services/ai/tools.h"
#include "services/ai/util.h"
#include "services/analysis/candles.h"
#include "services/analysis/indicators.h"
#include "services/backtest/block_lang.h"
#include "services/backtest/discover.h"
#include "services/backtest/strategies.h"
#include "services/market/sector_flow.h"
#include "services/market/sentiment.h"
#include "services/screener/features.h"
#include "services/screener/fields.h"
#include "services/screener/screen_lang.h"

namespace qx::ai::tasks {
namespace {

const log::Logger screen_log("quibex.ai.tasks.screen");

constexpr std::size_t kPresetMax = 12;
// Applied by screener_query to each preset after trimming; the free query is not cut there.
constexpr std::size_t kPresetLen = 120;
// Upper bound on the values listed per enum field, so that a field with hundreds of values cannot
// swell the prompt.
constexpr std::size_t kEnumMax = 60;

// The backtest settings fields a hint may name, in their order, with their
// value types and descriptions (market and universe are the user's choice).
struct SettingText {
  const char* field;
  const char* type;
  const char* text;
};
// One table serves two ends: settings_section prints it into the prompt, and strategy_validate
// rejects each hint key that is not in it. Adding a row therefore both advertises a setting and
// allows it, but the key must also be readable as a BacktestSettings field, since accepted hints
// are read into that record.
constexpr SettingText kSettings[] = {
    {"start", "日期，可空", "回测开始日期（YYYY-MM-DD），默认结束日往前 3 年"},
    {"end", "日期，可空", "回测结束日期，默认最近一个交易日"},
    {"initial_cash", "数字", "初始资金（元或美元），10000–100000000"},
    {"benchmark", "文本，可空", "基准代码，要写完整代码如 SH:000300、USI:SPX，默认 A 股沪深 300、美股标普 500"},
    {"max_positions", "整数", "最多同时持有几只，1–50"},
    {"max_weight_pct", "数字", "单只最大仓位（%），1–100"},
    {"rebalance", "选项", "调仓方式：signal（按信号）/ weekly（每周轮动）/ monthly（每月轮动）"},
    {"exec_price", "选项", "成交价：next_open（次日开盘）/ close（当日收盘，偏乐观）"},
    {"commission_bps", "数字", "佣金（万分之几），0–30"},
    {"min_commission", "数字", "最低佣金（元）"},
    {"slippage_bps", "数字", "滑点（万分之几），0–100"},
    {"lot_size", "整数，可空", "一手股数，默认 A 股 100、美股 1"},
    {"params", "对象", "覆盖策略参数，如 {\"fast\": 10}"},
};

// The unit tells the model how to scale its numbers: a pct field takes 15 for 15%, while a ratio
// field would take 0.15. Money depends on the market, dollars for us and yuan for everything else.
// Units without a case give an empty cell.
std::string unit_text(schemas::FieldUnit u, const std::string& market) {
  using U = schemas::FieldUnit;
  switch (u) {
    case U::pct: return "百分数，15 表示 15%";
    case U::ratio: return "0–1 的小数";
    case U::price: return "价格";
    case U::x: return "倍";
    case U::days: return "天";
    case U::count: return "个";
    case U::money: return market == "us" ? "美元" : "元";
    default: return "";
  }
}

// Gives an empty string for a market other than us and cn, which the rendering code relies on when
// an answer carries no readable market.
std::string market_words(const std::string& m) { return m == "us" ? "美股" : m == "cn" ? "A 股" : ""; }

// ---- market brief ------------------------------------------------------------------

std::string signed_1(double v) { return (v >= 0 ? "+" : "") + fixed(v, 1); }

// Collects up to three lines in two independent parts, sentiment and industry flows. Each part has
// its own try block, so a failure in one is logged at debug level and the other still reaches the
// brief. Lines added before a failure are kept.
std::string market_brief(Runtime& rt, const std::string& market) {
  std::vector<std::string> lines;
  // Each part needs its store or source; a runtime without one skips it.
  if (rt.duck) try {
    // The temperature is optional; without it no line is written, and the brief goes on to the
    // flows.
    auto s = market::build_sentiment(rt, market);
    if (s.data.temperature)
      lines.push_back("情绪温度：" + fixed(std::round(*s.data.temperature), 0) + "（0–100，越高越热）");
  } catch (const std::exception& e) {
    screen_log.debug("market brief sentiment failed: {}", e.what());
  }
  if (rt.router) try {
    // Mainland flows are asked for over five days, other markets over one, which is why the two
    // branches below word their lines as 近 5 日 and 今日.
    auto f = market::build_sector_flow(rt, market, "industry", market == "cn" ? "5d" : "1d");
    // A copy, so the sort below leaves the answer's own list as it was.
    auto items = f.data.items;
    if (f.data.basis == "net") {
      // Largest net inflow first. A missing net counts as 0 and so falls between inflows and
      // outflows, and the stable sort keeps the given order among equal values.
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return a.net.value_or(0) > b.net.value_or(0); });
      auto word = [](const schemas::SectorFlowItem& i) {
        // Net amounts are divided by 1e8 to be shown in 亿元: 250000000 becomes +2.5 亿元, and
        // -30000000 becomes -0.3 亿元.
        return i.name + "（" + signed_1(i.net.value_or(0) / 1e8) + " 亿元，涨跌 " + signed_1(i.change_pct.value_or(0)) +
               "%）";
      };
      std::vector<std::string> top, bottom;
      for (std::size_t i = 0; i < items.size() && i < 6; ++i) top.push_back(word(items[i]));
      // Reads the sorted list from its end, so the strongest outflow is named first. The index
      // stays in range because the loop stops at the size of the list.
      for (std::size_t i = 0; i < items.size() && i < 6; ++i) bottom.push_back(word(items[items.size() - 1 - i]));
      if (!top.empty()) {
        lines.push_back("近 5 日行业资金净流入最多：" + join(top, "、"));
        lines.push_back("近 5 日行业资金净流出最多：" + join(bottom, "、"));
      }
    } else {
      // Without net flows the first eight items are taken in the order build_sector_flow returned
      // them; no sorting happens here, so the wording about the highest share rests on that order.
      std::vector<std::string> top;
      for (std::size_t i = 0; i < items.size() && i < 8; ++i)
        top.push_back(items[i].name + "（占 " + fixed(items[i].share_pct.value_or(0), 1) + "%，涨跌 " +
                      signed_1(items[i].change_pct.value_or(0)) + "%）");
      if (!top.empty()) lines.push_back("今日成交额占比最高的行业：" + join(top, "、"));
    }
  } catch (const std::exception& e) {
    screen_log.debug("market brief flows failed: {}", e.what());
  }
  // The brief is never empty: when both parts gave nothing, the model is told so and asked to fall
  // back on general, long-lived ideas instead of inventing market data.
  if (lines.empty()) return "暂时取不到市场概况，请按通用的、长期有效的选股思路设计";
  return join(lines, "\n");
}

// Shared by the auto mode of the screener, whose mode rule refers to this section by its title
// 市场概况, and by strategy discovery. Changing the title here means changing it in screen_mode_rule
// too.
PackSection brief_section(Runtime& rt, const std::string& market) {
  PackSection s = section("market_brief", "市场概况");
  s.body = market_brief(rt, market);
  s.priority = 1;
  return s;
}

// ---- screener_nl ----------------------------------------------------------------------

std::string screen_mode_rule(const std::string& mode) {
  // Only auto mode gets the text that asks the model to design conditions itself. Each other mode
  // gets the plain instruction to translate the user's request. The auto text ends in 转换时： so that
  // the template can continue straight after it.
  if (mode == "auto")
    return "用户没有给出具体条件，请参考 <data> 里的“市场概况”，自主设计一组在当前市场环境下有逻辑支撑、值得进一步研究的选股条件"
           "（例如资金持续流入的行业里基本面较好的公司），再转换成 <data> 里说明的选股 DSL。explanation "
           "第一条写整体思路和它依据的市场数据，格式：\"思路 → …\"；只描述筛选逻辑，不评价个股。转换时：";
  return "请把用户的要求转换成 <data> 里说明的选股 DSL：";
}

// Sends the model the vocabulary it may use: the field table, the enum values, for mainland stocks
// the signals, and the DSL reference. In auto mode the market brief joins them. The user's words
// travel separately, in the query template variable and in the display line.
TaskInput screener_build(Runtime& rt, const Json& p) {
  const auto params = params_as<ScreenerNlParams>(p);
  const std::string market = params.market;
  std::vector<PackSection> sections;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> enums;
  // Field definitions come from the market database; a runtime without it still builds a pack,
  // with only the header row's columns and no fields.
  const auto defs = rt.duck ? screener::field_defs(*rt.duck, market) : std::vector<schemas::FieldDef>{};
  for (const auto& f : defs) {
    rows.push_back({f.key, f.label, std::string(schema::text_of(f.type)), unit_text(f.unit, market), f.description});
    if (f.enum_values && !f.enum_values->empty()) {
      // Takes the first kEnumMax values at most. The std::min keeps the end iterator inside the
      // list when a field has fewer, so 12 values are all listed and 200 are cut to 60.
      std::vector<std::string> v(f.enum_values->begin(),
                                 f.enum_values->begin() + std::min(kEnumMax, f.enum_values->size()));
      enums.push_back(f.key + "：" + join(v, "、"));
    }
  }
  PackSection fields = section("fields", "字段表");
  fields.body = csv({"key", "名称", "类型", "单位", "说明"}, rows);
  fields.priority = 1;
  sections.push_back(fields);
  PackSection en = section("enums", "枚举字段的可选值");
  // An explicit 没有 is written when no field has enum values, so the section does not reach the
  // model as an unexplained blank.
  en.body = enums.empty() ? "没有" : join(enums, "\n");
  en.priority = 1;
  sections.push_back(en);
  // The signals S1 to S6 are offered for the mainland market only; for other markets the section
  // is left out altogether.
  if (market == "cn") {
    std::vector<std::vector<std::string>> sig;
    for (const char* id : {"S1", "S2", "S3", "S4", "S5", "S6"})
      sig.push_back({id, std::string(screener::signal_name(id)), ""});
    PackSection s = section("signals", "信号");
    s.body = csv({"ID", "名称", "说明"}, sig);
    s.priority = 1;
    sections.push_back(s);
  }
  // The brief is fetched only in auto mode, since only that mode's rule mentions it; a describe
  // request is spared the sentiment and flow lookups.
  if (params.mode == "auto") sections.push_back(brief_section(rt, market));
  sections.push_back(reference_section("ref_screener_dsl", "DSL 说明"));
  const RenderedPack pack = render_pack(sections);
  const std::string word = market_words(market);
  // The template gets the joined query, with long presets cut, while the display line below is
  // built from the trimmed but uncut presets.
  std::string query = screener_query(p);
  std::vector<std::string> shown;
  for (const auto& pr : params.presets)
    if (!trim(pr).empty()) shown.push_back(trim(pr));
  if (!trim(params.query).empty()) shown.push_back(trim(params.query));
  TaskInput in;
  if (params.mode == "auto") {
    // In auto mode the user may give neither presets nor a query, and the template variable then
    // says so in words. In describe mode the precheck has already refused an empty query.
    if (query.empty()) query = "（没有额外偏好）";
    in.title = "AI 推荐选股";
    in.display = "AI 推荐选股（" + word + "）" + (shown.empty() ? "" : "，偏好：" + join(shown, "；"));
  } else {
    in.title = "AI 选股 · " + std::string(utf8_prefix(trim(params.query), 20));
    in.display = "AI 选股（" + word + "）：" + join(shown, "；");
  }
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  // The query is text typed by the user, so it passes through escape_tags before it enters the
  // template, where <data> tags mark off the pack.
  in.template_vars = {{"market_label", word},
                      {"query", escape_tags(query)},
                      {"market", market},
                      {"mode_rule", screen_mode_rule(params.mode)}};
  return in;
}

// ---- strategy_gen --------------------------------------------------------------------------

std::string strategy_mode_rule(const std::string& mode) {
  // Code mode is binding, and strategy_validate refuses a block answer to it. In the other case
  // blocks are only preferred: the model may fall back to code if it explains why in assumptions,
  // and the validation accepts that. Both texts ask for the unused one of code and definition_json
  // to be an empty string, which is also checked.
  if (mode == "code")
    return "用户要求代码模式：mode 必须写 \"code\"，code 按 <data> 里的代码模式规则写完整源码，definition_json 写空字符串。";
  return "能用积木表达就用积木：mode 写 \"blocks\"，definition_json 写积木 DSL 的 JSON 文本，code "
         "写空字符串；积木表达不了时才用代码模式（mode 写 \"code\"），并在 assumptions 里说明原因。";
}

// Built from the indicator registry itself, so ids, parameter names, defaults and output names in
// the prompt follow the registry without a second list to maintain. A parameter appears as
// key=default, several joined by 、.
PackSection indicators_section() {
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : indicators::REGISTRY) {
    std::vector<std::string> ps, outs;
    for (const auto& p : e.params) ps.push_back(std::string(p.key) + "=" + general_number(p.default_value));
    for (const auto& o : e.outputs) outs.push_back(std::string(o.key));
    rows.push_back({std::string(e.id), std::string(e.name), join(ps, "、"), join(outs, "、")});
  }
  PackSection s = section("indicators", "指标表");
  s.body = csv({"ID", "名称", "参数（默认值）", "输出名"}, rows);
  s.priority = 1;
  return s;
}

// Lists each candle pattern and divergence as key（label）, because the key is what the strategy
// must contain and the label tells the model what it means. Both come from the tables of the
// analysis and backtest code.
PackSection patterns_section() {
  std::vector<std::string> pats, divs;
  for (const auto& p : analysis::PATTERNS) pats.push_back(std::string(p.kind) + "（" + std::string(p.name) + "）");
  for (const auto& d : backtest::DIVERGENCES) divs.push_back(std::string(d.key) + "（" + std::string(d.label) + "）");
  PackSection s = section("patterns", "K 线形态和背离类型");
  s.body = "K 线形态：" + join(pats, "、") + "\n背离：" + join(divs, "、");
  s.priority = 1;
  return s;
}

PackSection settings_section() {
  // Serializing a default-constructed record yields the real defaults, so the default column
  // cannot drift from BacktestSettings.
  const Json defaults = schema::to_json(schemas::BacktestSettings{});
  std::vector<std::vector<std::string>> rows;
  for (const auto& st : kSettings) {
    std::string def;
    // Null and an empty object count as no default and leave the cell blank. Strings are taken
    // raw, because json_text would put JSON quotes around them; numbers and other values go
    // through json_text.
    if (defaults.contains(st.field) && !defaults[st.field].is_null() &&
        !(defaults[st.field].is_object() && defaults[st.field].empty()))
      def = defaults[st.field].is_string() ? defaults[st.field].get<std::string>() : json_text(defaults[st.field]);
    rows.push_back({st.field, st.type, def, st.text});
  }
  PackSection s = section("settings", "回测设置字段");
  s.body = csv({"字段", "类型", "默认值", "说明"}, rows) +
           "\n\n市场和股票池（指数成分股、自选分组、指定列表、全市场；A 股默认沪深 300 成分股）由用户在回测设置里选择，不在 "
           "settings_hint_json 里建议。";
  s.priority = 1;
  return s;
}

// The references, indicator table, patterns and settings are the same for each request. Only the
// optional base strategy, the description and the mode rule vary with the parameters.
TaskInput strategy_build(Runtime& rt, const Json& p) {
  const auto params = params_as<StrategyGenParams>(p);
  std::vector<PackSection> sections = {reference_section("ref_strategy_dsl", "积木 DSL 参考"),
                                       reference_section("ref_strategy_code", "代码模式规则"), indicators_section(),
                                       patterns_section(), settings_section()};
  if (params.base_strategy_id) {
    // The strategy is loaded again here, although the precheck already fetched it, because the
    // precheck passes nothing on; the pack shows the state at build time.
    const schemas::Strategy st = backtest::StrategyService(rt).get(*params.base_strategy_id);
    PackSection b = section("base", "基础策略");
    // The stored strategy is given in the form the answer must take, source text in code mode or
    // the block tree as JSON text otherwise, so that the model can edit it and return the parts
    // the user did not mention unchanged.
    b.body = "策略名：" + st.name + "\n模式：" + (st.mode == "code" ? "代码" : "积木") + "\n";
    if (st.mode == "code")
      b.body += "code：\n" + st.code.value_or("");
    else
      b.body += "definition：\n" + json_text(st.definition.get());
    b.body += "\nsettings：" + (st.settings ? json_text(schema::to_json(*st.settings)) : std::string("{}"));
    b.priority = 1;
    sections.push_back(b);
  }
  const RenderedPack pack = render_pack(sections);
  const std::string desc = trim(params.description);
  TaskInput in;
  in.title = "AI 生成策略 · " + std::string(utf8_prefix(desc, 20));
  in.display = "生成策略（" + std::string(params.mode == "code" ? "代码" : "积木") + "模式）：" + desc;
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  // base_note is empty without a base strategy. Its text names the section by the title 基础策略, so
  // it must change together with the title set above.
  in.template_vars = {
      {"description", escape_tags(desc)},
      {"base_note", params.base_strategy_id
                        ? "请在 <data> 里的\"基础策略\"上按用户的描述修改，保留用户没有提到的部分。"
                        : ""},
      {"mode_rule", strategy_mode_rule(params.mode)}};
  return in;
}

// ---- strategy_discover ---------------------------------------------------------------------

TaskInput discover_build(Runtime& rt, const Json& p) {
  const auto params = params_as<StrategyDiscoverParams>(p);
  const std::string word = market_words(params.market);
  std::vector<PackSection> sections = {brief_section(rt, params.market)};
  sections.push_back(safe("known", "页面上已经列出的方法", [] {
    PackSection s = section("known", "页面上已经列出的方法");
    std::vector<std::string> lines;
    for (const auto& m : backtest::methods().items) lines.push_back("- " + m.category + "·" + m.name + "：" + m.idea);
    s.body = join(lines, "\n");
    return s;
  }));
  // Project descriptions and topics are written by outsiders: fenced.
  const schemas::QuantRepos repos = backtest::github_repos(rt, 20);
  // With no projects the section is left out, so the pack does not claim an external source that
  // contributed nothing.
  if (!repos.items.empty()) {
    PackSection g = section("github", "GitHub 近期活跃的量化开源项目");
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : repos.items) {
      // At most five topics and a 120-character description are kept per project, so that one
      // verbose repository cannot crowd out the rest. A missing star count becomes an empty cell,
      // not 0.
      std::vector<std::string> topics(r.topics.begin(), r.topics.begin() + std::min<std::size_t>(5, r.topics.size()));
      rows.push_back({r.repo, r.stars ? std::to_string(*r.stars) : "", std::string(utf8_prefix(r.description, 120)),
                      join(topics, "、")});
    }
    g.body = csv({"项目", "星标", "简介", "话题"}, rows);
    if (repos.as_of) g.as_of = repos.as_of->iso();
    // Marks the content as coming from outside, which sets it apart from the sections built from
    // the program's own data.
    g.external = "github";
    g.priority = 3;
    sections.push_back(g);
  }
  const std::string focus = trim(params.focus);
  // A blank preference adds no section. The text is escaped here because, unlike the screener
  // query, it goes into the pack itself and not into a template variable.
  if (!focus.empty()) {
    PackSection f = section("focus", "用户的偏好");
    f.body = escape_tags(focus);
    f.priority = 1;
    sections.push_back(f);
  }
  const RenderedPack pack = render_pack(sections);
  TaskInput in;
  in.title = "AI 挖掘策略 · " + word;
  in.display = "AI 挖掘策略思路（" + word + "）" + (focus.empty() ? "" : "，偏好：" + std::string(utf8_prefix(focus, 40)));
  in.data_md = pack.text;
  in.stale = pack.stale_titles;
  in.template_vars = {{"market_label", word}};
  return in;
}

// ---- wire records ----------------------------------------------------------------------------

std::vector<Issue> read_fields(const Json& a, std::initializer_list<const char*> texts,
                               std::initializer_list<const char*> lists) {
  // Checks shape only and gathers the problems in one pass, so the model can correct them
  // together. A value that is not an object ends the check at once, since no key could be looked
  // up in it. Elements of a list are reported by position: a number as second entry of explanation
  // gives the path explanation.1.
  std::vector<Issue> issues;
  if (!a.is_object()) return {{"", "必须是 JSON 对象"}};
  for (const char* k : texts)
    if (!a.contains(k) || !a[k].is_string()) issues.push_back({k, "必须是文本"});
  for (const char* k : lists) {
    if (!a.contains(k) || !a[k].is_array()) {
      issues.push_back({k, "必须是列表"});
      continue;
    }
    for (std::size_t i = 0; i < a[k].size(); ++i)
      if (!a[k][i].is_string()) issues.push_back({std::string(k) + "." + std::to_string(i), "必须是文本"});
  }
  return issues;
}

}  // namespace

// Parts are joined in a fixed order, presets first and the free query last. Blank parts are
// skipped before joining, so no stray separators appear: presets 低估值 and a blank one with the
// query 高分红 give 低估值；高分红. An empty result means that the user asked for nothing specific, which
// the precheck uses.
std::string screener_query(const Json& p) {
  const auto params = params_as<ScreenerNlParams>(p);
  std::vector<std::string> parts;
  for (const auto& pr : params.presets)
    if (std::string t = trim(pr); !t.empty()) parts.push_back(cut(t, kPresetLen));
  if (std::string q = trim(params.query); !q.empty()) parts.push_back(q);
  return join(parts, "；");
}

std::vector<Issue> screener_validate(const Json& p, const Json& parsed) {
  const auto params = params_as<ScreenerNlParams>(p);
  auto doc = json_object(str_at(parsed, "dsl_json"));
  // Without a document there is nothing further to check, so this problem is returned alone.
  if (!doc) return {{"dsl_json", "不是合法的 JSON 对象"}};
  std::vector<Issue> issues;
  // The screener's own validation accepts a document for whichever market it names, so a mismatch
  // with the requested market is tested separately.
  if (str_at(*doc, "market") != params.market)
    issues.push_back({"market", "market 必须是 \"" + params.market + "\""});
  try {
    (void)screener::validate(*doc);
  } catch (const QxError& e) {
    // The validator reports by throwing. When its detail carries a non-empty errors list, each
    // entry becomes an issue with its own path; otherwise the exception's message is used with an
    // empty path, so a failure never passes unnoticed.
    const Json* d = e.detail();
    if (d && d->contains("errors") && (*d)["errors"].is_array() && !(*d)["errors"].empty())
      for (const auto& err : (*d)["errors"]) issues.push_back({str_at(err, "path"), str_at(err, "message")});
    else
      issues.push_back({"", e.message()});
  }
  // Tested after filtering, so an explanation whose entries are all dropped by the filter counts
  // as missing.
  if (filtered_list(parsed.value("explanation", Json::array())).empty())
    issues.push_back({"explanation", "至少写一条"});
  return issues;
}

// Collects issues from four areas, namely the mode, the tree or code, the settings hint and the
// name, without stopping at the first, so that a single round of correction can cover them all.
// Each value but blocks is handled as code here, which is why the read step of the task restricts
// mode to blocks or code.
std::vector<Issue> strategy_validate(const Json& p, const Json& parsed) {
  const auto params = params_as<StrategyGenParams>(p);
  std::vector<Issue> issues;
  const std::string mode = str_at(parsed, "mode");
  const std::string code = str_at(parsed, "code");
  const std::string def_text = str_at(parsed, "definition_json");
  // Only this direction is an error. A code answer to a block request is allowed, as
  // strategy_mode_rule describes.
  if (params.mode == "code" && mode == "blocks") issues.push_back({"mode", "用户要求代码模式"});
  if (mode == "blocks") {
    if (auto def = json_object(def_text)) {
      // The tree's own paths are prefixed with definition, so an issue points into the tree inside
      // definition_json and not at the top level of the answer.
      const auto v = backtest::validate("blocks", &*def, std::nullopt);
      for (const auto& e : v.errors)
        issues.push_back({e.path && !e.path->empty() ? "definition." + *e.path : "definition", e.message});
    } else {
      issues.push_back({"definition_json", "不是合法的 JSON 对象"});
    }
    // The field of the other mode must be blank, so that an answer cannot carry two competing
    // strategies.
    if (!trim(code).empty()) issues.push_back({"code", "积木模式时 code 必须是空字符串"});
  } else {
    if (trim(code).empty()) {
      issues.push_back({"code", "代码模式时 code 不能为空"});
    } else {
      const auto v = backtest::validate("code", nullptr, code);
      for (const auto& e : v.errors)
        issues.push_back({e.line ? "code 第 " + std::to_string(*e.line) + " 行" : "code", e.message});
    }
    if (!trim(def_text).empty()) issues.push_back({"definition_json", "代码模式时 definition_json 必须是空字符串"});
  }
  const std::string hint_text = str_at(parsed, "settings_hint_json");
  // A blank hint means no suggestions and is read as an empty object; only text that is not blank
  // and does not parse as an object is an error.
  const auto hint = trim(hint_text).empty() ? std::optional<Json>(Json::object()) : json_object(hint_text);
  if (!hint) {
    issues.push_back({"settings_hint_json", "不是合法的 JSON 对象"});
  } else {
    // The hint is checked in three stages, and a later stage runs only when the earlier one found
    // nothing: unknown keys, then the form of the benchmark code, then the types and ranges the
    // settings reader enforces. With {"foo": 1, "lot_size": "x"} only foo is reported at first.
    std::vector<Issue> keys;
    for (const auto& [k, v] : hint->items()) {
      const bool known = std::any_of(std::begin(kSettings), std::end(kSettings),
                                     [&](const SettingText& s) { return k == s.field; });
      if (!known) keys.push_back({"settings_hint_json." + k, k + " 不是可以建议的回测设置项"});
    }
    if (!keys.empty()) {
      // A null benchmark is allowed and leaves the choice to the default; anything else must be a
      // string that passes symbol_ok.
      issues.insert(issues.end(), keys.begin(), keys.end());
    } else if (hint->contains("benchmark") && !(*hint)["benchmark"].is_null() &&
               !((*hint)["benchmark"].is_string() && symbol_ok((*hint)["benchmark"].get<std::string>()))) {
      issues.push_back({"settings_hint_json.benchmark", "基准要写完整代码，例如 SH:000300、USI:SPX"});
    } else {
      // The record is read only to collect errors and is then discarded; fields absent from the
      // hint are not demanded here by name, as a hint may name just a few.
      schemas::BacktestSettings st;
      schema::Reader r("hint");
      schema::read(*hint, st, r);
      if (r.error_count()) {
        const Json detail = schema::validation_detail(r.errors());
        for (const auto& e : detail["errors"])
          issues.push_back({"settings_hint_json." + e["path"].get<std::string>(), e["message"].get<std::string>()});
      }
    }
  }
  if (trim(str_at(parsed, "name")).empty()) issues.push_back({"name", "name 不能为空"});
  return issues;
}

// Expects an answer that strategy_validate accepted. It runs the backtester's check once more,
// because validation kept only the errors and the warnings are needed here. Block warnings carry a
// path and a null line, code warnings the reverse, so the interface gets the same three keys in
// both cases.
Json strategy_result(const Json& parsed) {
  const std::string mode = str_at(parsed, "mode");
  const std::string code = str_at(parsed, "code");
  Json warnings = Json::array();
  Json definition = nullptr;
  if (mode == "blocks") {
    if (auto def = json_object(str_at(parsed, "definition_json"))) {
      definition = *def;
      for (const auto& w : backtest::validate("blocks", &*def, std::nullopt).warnings)
        warnings.push_back({{"path", w.path ? Json(*w.path) : Json()}, {"line", nullptr}, {"message", w.message}});
    }
  } else {
    for (const auto& w : backtest::validate("code", nullptr, code).warnings)
      warnings.push_back({{"path", nullptr}, {"line", w.line ? Json(*w.line) : Json()}, {"message", w.message}});
    // Wording in the source is only warned about, not filtered: changing text inside code could
    // change what the code does.
    if (data::has_banned(code)) warnings.push_back({{"path", "code"}, {"line", nullptr}, {"message", kCodeWordingWarn}});
  }
  auto hint = json_object(str_at(parsed, "settings_hint_json"));
  // The name is filtered before it is cut, so the limit applies to the text the user will see. In
  // block mode code is null and in code mode definition is null, and the hint falls back to an
  // empty object.
  return {{"name", std::string(utf8_prefix(filtered(trim(str_at(parsed, "name"))), kNameMax))},
          {"mode", mode},
          {"definition", definition},
          {"code", mode == "code" ? Json(code) : Json()},
          {"settings_hint", hint ? *hint : Json::object()},
          {"explanation", filtered_list(parsed.value("explanation", Json::array()))},
          {"assumptions", filtered_list(parsed.value("assumptions", Json::array()))},
          {"unsupported", filtered_list(parsed.value("unsupported", Json::array()))},
          {"warnings", warnings}};
}

// Fills one spec per task and moves it into the registry. The structured tasks set an output with
// its checks and a finish step; strategy_discover sets neither, because its answer is plain text.
void register_screen_tasks() {
  TaskSpec screen;
  screen.name = "screener_nl";
  screen.read_params = read_task_params<ScreenerNlParams>;
  // Runs ahead of the build so that an empty describe request or a market that is not ready fails
  // before the model is asked. Auto mode may come without a query.
  screen.precheck = [](Runtime& rt, const Json& p) {
    const auto params = params_as<ScreenerNlParams>(p);
    if (params.mode == "describe" && screener_query(p).empty())
      throw bad_request("请描述想找的股票，或勾选至少一个条件");
    (void)screener::ensure_ready(rt, params.market);
  };
  screen.build = screener_build;
  StructuredOutput so;
  so.schema = nl_screen_schema();
  so.read = [](const Json& a) { return read_fields(a, {"dsl_json"}, {"explanation", "assumptions", "unsupported"}); };
  so.validate = [](Runtime&, const Json& p, const Json& parsed) { return screener_validate(p, parsed); };
  // The text form of the answer for the conversation. A document that does not parse leaves the
  // market word empty instead of failing.
  so.render = [](const Json& parsed) {
    auto doc = json_object(str_at(parsed, "dsl_json"));
    return list_rendering("已生成选股条件（" + market_words(doc ? str_at(*doc, "market") : "") + "）：", parsed,
                          "无法表达");
  };
  so.result_kind = "screen";
  so.error_code = "DSL_INVALID";
  so.status_text = "正在生成选股条件…";
  so.to_result = [](Runtime&, const Json&, const Json& parsed) -> Json {
    return {{"dsl", json_object(str_at(parsed, "dsl_json")).value_or(Json::object())},
            {"explanation", filtered_list(parsed.value("explanation", Json::array()))},
            {"unsupported", filtered_list(parsed.value("unsupported", Json::array()))},
            {"assumptions", filtered_list(parsed.value("assumptions", Json::array()))}};
  };
  screen.output = so;
  screen.finish = [](Runtime& rt, const Json& p, const TaskOutcome& o) -> std::optional<Json> {
    if (!o.parsed) return std::nullopt;
    // Goes through the registered spec because the local one has been moved away by the time this
    // runs. It reuses to_result, so both routes yield the same data.
    return find_task("screener_nl")->output->to_result(rt, p, *o.parsed);
  };
  screen.result_kind = "screen";
  screen.use_tools = false;
  register_task(std::move(screen));

  TaskSpec gen;
  gen.name = "strategy_gen";
  gen.read_params = read_task_params<StrategyGenParams>;
  // The loaded strategy is dropped; the call is made for its failure, which then stops the task
  // before the pack is built.
  gen.precheck = [](Runtime& rt, const Json& p) {
    if (auto id = params_as<StrategyGenParams>(p).base_strategy_id) (void)backtest::StrategyService(rt).get(*id);
  };
  gen.build = strategy_build;
  StructuredOutput go;
  go.schema = strategy_gen_schema();
  go.read = [](const Json& a) {
    auto issues = read_fields(a, {"name", "mode", "definition_json", "code", "settings_hint_json"},
                              {"explanation", "assumptions", "unsupported"});
    // The mode value is examined only when the shape is right, so a missing mode is not reported
    // twice.
    if (issues.empty() && str_at(a, "mode") != "blocks" && str_at(a, "mode") != "code")
      issues.push_back({"mode", "必须是 blocks 或 code"});
    return issues;
  };
  go.validate = [](Runtime&, const Json& p, const Json& parsed) { return strategy_validate(p, parsed); };
  go.render = [](const Json& parsed) {
    return list_rendering("已生成策略\"" + filtered(trim(str_at(parsed, "name"))) + "\"（" +
                              (str_at(parsed, "mode") == "code" ? "代码" : "积木") + "模式）：",
                          parsed, "无法实现");
  };
  go.result_kind = "strategy";
  go.error_code = "DSL_INVALID";
  go.status_text = "正在生成策略…";
  go.to_result = [](Runtime&, const Json&, const Json& parsed) { return strategy_result(parsed); };
  // The error code follows the last answer's mode, so a failed code answer is reported as
  // CODE_INVALID. With no answer at all, or a block answer, it is DSL_INVALID.
  go.error_code_of = [](const std::optional<Json>& last) {
    return last && str_at(*last, "mode") == "code" ? std::string("CODE_INVALID") : std::string("DSL_INVALID");
  };
  gen.output = go;
  gen.finish = [](Runtime&, const Json&, const TaskOutcome& o) -> std::optional<Json> {
    if (!o.parsed) return std::nullopt;
    return strategy_result(*o.parsed);
  };
  gen.result_kind = "strategy";
  gen.use_tools = false;
  register_task(std::move(gen));

  TaskSpec discover;
  discover.name = "strategy_discover";
  discover.read_params = read_task_params<StrategyDiscoverParams>;
  discover.build = discover_build;
  register_task(std::move(discover));
}

}  // namespace qx::ai::tasks
