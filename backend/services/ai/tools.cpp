/*
 * Declares every assistant tool once in a static table and derives from it the schema shown to the
 * model, the argument check and the one-line summary of a call. A call enters through
 * execute_tool, which finds the tool, checks and normalises the arguments, builds the summary,
 * runs the function registered under the same name in tool_impls, then joins and caps the parts
 * and scrubs the runtime token. Failures come back as error outcomes with a text the model can
 * read. summary_for repeats the lookup and check without running the tool. The tables are built on
 * first use and only read afterwards.
 */
#include "services/ai/tools.h"

#include <functional>
#include <map>
#include <set>

#include "core/base/errors.h"
#include "core/base/log.h"
#include "data/symbols.h"
#include "services/ai/guard.h"
#include "services/ai/pack.h"
#include "services/ai/tool_texts.h"
#include "services/ai/util.h"

namespace qx::ai {
namespace {

const log::Logger tools_log("quibex.ai.tools");

constexpr std::string_view kSymbolDoc = "证券代码，格式如 SH:600519、HK:00700、US:AAPL";

// ---- argument records ----------------------------------------------------------

enum class Kind { Text, Int, Enum, Symbol, Symbols };

// One argument of a tool. The table below fills it by position, so the member order is part of the
// contract: inserting a member in the middle shifts the meaning of each initialiser. check copies
// def unchecked, so a default must itself satisfy the range or the value list.
struct Field {
  std::string name;
  Kind kind;
  std::string doc;
  std::int64_t min = 0, max = 0;  // length (text, symbols) or value (int)
  std::vector<std::string> values;  // Enum
  Json def;                         // default; null: none
  bool required = false;
};

// A table entry. summary expects the output of check, not the raw arguments, because it relies on
// required values being present and defaults being filled.
struct Tool {
  std::string name;
  std::string description;
  std::vector<Field> fields;
  std::function<std::string(const Json& args)> summary;
};

// The range stays 0 and 0 because check does not use min and max for a single symbol; the form is
// judged by symbol_ok.
Field symbol_field(bool required = true) { return {"symbol", Kind::Symbol, std::string(kSymbolDoc), 0, 0, {}, nullptr, required}; }
// The default "1d" is fixed here, so the values passed in must contain it.
Field period_field(std::vector<std::string> values, std::string doc = "周期，默认 1d") {
  return {"period", Kind::Enum, std::move(doc), 0, 0, std::move(values), "1d", false};
}
Field int_field(std::string name, std::string doc, std::int64_t min, std::int64_t max, std::int64_t def) {
  return {std::move(name), Kind::Int, std::move(doc), min, max, {}, def, false};
}

std::string s(const Json& a, const char* k) { return str_at(a, k); }
// Gives an empty string when the key is absent; a present value must be a number, which check has
// already ensured for Int fields.
std::string n(const Json& a, const char* k) { return a.contains(k) ? std::to_string(a[k].get<std::int64_t>()) : ""; }

// The single source for names, wording, limits and defaults. The order here is the order of the
// definitions sent to the model. The list is built once and stays put, so pointers into it remain
// valid for the life of the program. A new entry also needs an implementation of the same name, or
// tool_defs throws.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> list = [] {
    const std::vector<std::string> analysis_types = {"ma",   "sr",         "channel", "boll",    "candle", "fib",
                                                     "vpvr", "divergence", "seq13",   "oversold", "pattern", "chan"};
    std::vector<Tool> t;
    t.push_back({"search_securities",
                 "按代码、名称或拼音首字母搜索证券，返回最多 10 个匹配：代码、名称、市场、类型。",
                 {{"query", Kind::Text, "关键字，1–50 字", 1, 50, {}, nullptr, true},
                  {"market", Kind::Enum, "只搜某个市场：cn A 股、hk 港股、us 美股；不传表示全部", 0, 0, {"cn", "hk", "us"}, nullptr, false}},
                 [](const Json& a) { return "搜索“" + s(a, "query") + "”"; }});
    t.push_back({"get_quotes",
                 "查询一个或多个证券的最新行情：价格、涨跌幅、成交额、换手率、行情时间。港股、美股为延迟行情。",
                 {{"symbols", Kind::Symbols, std::string(kSymbolDoc) + "，1–20 个", 1, 20, {}, nullptr, true}},
                 [](const Json& a) { return "查询 " + std::to_string(a["symbols"].size()) + " 个证券的行情"; }});
    t.push_back({"get_bars",
                 "读取 K 线（CSV）：日期、开、高、低、收、涨跌幅、成交额。成交额 A 股为亿元、港股为亿港元、美股为百万美元。",
                 {symbol_field(), period_field({"1d", "1w", "1M", "60m"}), int_field("count", "根数，1–250，默认 60", 1, 250, 60),
                  {"adjust", Kind::Enum, "复权方式：qfq 前复权（默认）、none 不复权", 0, 0, {"qfq", "none"}, "qfq", false}},
                 [](const Json& a) {
                   return "读取 " + s(a, "symbol") + " 的" + period_label(s(a, "period")) + " K 线 " + n(a, "count") + " 根";
                 }});
    t.push_back({"get_technical", "查看技术指标状态（每个指标的数值、状态、偏向）和综合信号。",
                 {symbol_field(), period_field({"1d", "1w"})},
                 [](const Json& a) { return "查看 " + s(a, "symbol") + " 的技术指标"; }});
    t.push_back({"run_analysis",
                 "对证券运行一键分析：ma 均线、sr 支撑阻力、channel 通道、boll 布林带、candle K 线形态、fib 斐波那契、vpvr 成交量分布、divergence 背离、pattern 图表形态、chan 缠论。返回读数、历史表现、最近事件和画线摘要。",
                 {symbol_field(), {"type", Kind::Enum, "分析类型", 0, 0, analysis_types, nullptr, true}, period_field({"1d", "1w"})},
                 [](const Json& a) { return "对 " + s(a, "symbol") + " 运行“" + analysis_type_name(s(a, "type")) + "”"; }});
    t.push_back({"get_fundamentals", "查看估值（PE、PB、PS 及历史分位）、最近 8 个季度的财务数据（单季）和最近 3 次分红。",
                 {symbol_field()}, [](const Json& a) { return "查看 " + s(a, "symbol") + " 的估值和财务"; }});
    t.push_back({"get_capital_flows",
                 "查询资金数据。A 股：主力资金流、融资融券、龙虎榜、股东户数和十大流通股东变化；美股：机构持股、内部人交易、做空数据；港股暂无资金数据。",
                 {symbol_field(), int_field("days", "资金流天数，5–60，默认 20", 5, 60, 20)},
                 [](const Json& a) { return "查询 " + s(a, "symbol") + " 近 " + n(a, "days") + " 日资金数据"; }});
    // Both filters are optional and the text minimum is 0, so an empty query passes the check
    // here, while search_securities with its minimum of 1 rejects it.
    t.push_back({"get_news",
                 "查询新闻（已合并同一事件的多家报道）：时间、来源、热度、涉及证券、标题、摘要。可以按证券或关键字筛选；都不传时返回市场新闻。新闻来自外部网站。",
                 {symbol_field(false), {"query", Kind::Text, "关键字，最多 50 字", 0, 50, {}, nullptr, false},
                  int_field("hours", "最近多少小时，1–168，默认 48", 1, 168, 48), int_field("limit", "条数，1–20，默认 10", 1, 20, 10)},
                 [](const Json& a) {
                   const std::string sym = s(a, "symbol");
                   return "查询" + (sym.empty() ? std::string("市场") : sym) + "近 " + n(a, "hours") + " 小时的新闻";
                 }});
    t.push_back({"get_market_overview",
                 "查看市场概况：主要指数、市场宽度（涨跌家数）、情绪温度，以及 A 股涨幅和跌幅前 5 的申万一级行业。",
                 {{"market", Kind::Enum, "cn A 股、hk 港股、us 美股", 0, 0, {"cn", "hk", "us"}, nullptr, true}},
                 [](const Json& a) { return "查看" + market_label(s(a, "market")) + "市场概况"; }});
    t.push_back({"get_sectors",
                 "查看热门板块：A 股为申万一级行业的涨跌幅、领涨股和板块主力资金；美股为 11 只行业 ETF 的涨跌幅和相对 SPY 的轮动象限。",
                 {{"market", Kind::Enum, "市场", 0, 0, {"cn", "us"}, nullptr, true},
                  {"period", Kind::Enum, "区间，默认 1d", 0, 0, {"1d", "5d", "20d"}, "1d", false},
                  int_field("limit", "板块个数，1–30，默认 10", 1, 30, 10)},
                 [](const Json&) { return std::string("查看热门板块"); }});
    t.push_back({"get_watchlists", "读取用户的自选分组和成员（代码、名称）。", {},
                 [](const Json&) { return std::string("读取自选列表"); }});
    t.push_back({"get_calendar",
                 "查看事件日历：财报、分红、解禁、新股、宏观数据。传 symbol 时返回这只股票过去 7 天到未来 days 天的事件；不传时返回今天起 days 天内的重要宏观事件和自选股的事件。",
                 {symbol_field(false), int_field("days", "未来多少天，1–60，默认 30", 1, 60, 30)},
                 [](const Json& a) {
                   const std::string sym = s(a, "symbol");
                   return "查看" + (sym.empty() ? std::string("重要") : sym) + "事件日历（未来 " + n(a, "days") + " 天）";
                 }});
    t.push_back({"run_screen",
                 "按选股 DSL（JSON 字符串，写法同 AI 选股）在最新交易日选股，返回前 N 只：代码、名称、得分、选中理由。DSL 不合法时返回错误列表。",
                 {{"dsl_json", Kind::Text, "选股 DSL 的 JSON 文本", 2, 8000, {}, nullptr, true},
                  int_field("limit", "返回只数，1–50，默认 20", 1, 50, 20)},
                 [](const Json&) { return std::string("按条件选股"); }});
    t.push_back({"get_backtest", "读取一次已完成回测的概况（策略规则、市场、区间、费用）、绩效指标和自动检查警告。",
                 {{"run_id", Kind::Text, "回测 ID", 1, 64, {}, nullptr, true}},
                 [](const Json&) { return std::string("读取回测结果"); }});
    t.push_back({"get_options_iv",
                 "查看期权标的（美股或上交所 ETF）的当前 IV30、IV Rank、IV 百分位、按到期日的平值 IV（期限结构）和最近 3 个到期日。",
                 {{"underlying", Kind::Symbol, "标的代码，如 US:AAPL、SH:510050", 0, 0, {}, nullptr, true}},
                 [](const Json& a) { return "查看 " + s(a, "underlying") + " 的期权 IV"; }});
    // Neither field is marked required, since a field can't express "one of two"; check enforces
    // that by the tool's name, so renaming the tool means changing it there too.
    t.push_back({"get_pm_market",
                 "预测市场（Polymarket）：传 market_id 返回市场详情和近 30 天概率走势；传 query 返回按问题搜索的前 10 个市场。二选一。内容来自外部网站。",
                 {{"market_id", Kind::Text, "市场 ID", 1, 100, {}, nullptr, false},
                  {"query", Kind::Text, "搜索关键字（英文问题），最多 50 字", 1, 50, {}, nullptr, false}},
                 [](const Json& a) {
                   return a.contains("query") ? "搜索预测市场“" + s(a, "query") + "”" : std::string("查看预测市场详情");
                 }});
    t.push_back({"get_futures",
                 "国内期货。不传 variety：各品种主力的涨跌幅、持仓变化、价格–持仓象限和期限结构状态；传 variety（品种代码，如 RB、AU）：该品种的主力行情、期限结构、最近的基差和象限。",
                 {{"variety", Kind::Text, "品种代码，如 RB", 1, 10, {}, nullptr, false}},
                 [](const Json& a) {
                   const std::string v = s(a, "variety");
                   return "查看期货" + (v.empty() ? std::string("总览") : v);
                 }});
    t.push_back({"get_portfolio", "读取用户记录的持仓（代码、名称、数量、成本、市值、盈亏%、权重%）和折人民币的汇总。需要用户在设置里允许。",
                 {}, [](const Json&) { return std::string("读取持仓"); }});
    t.push_back({"get_decisions", "读取用户最近的判断记录（方向、周期、信心、理由、到期后的结果）。需要用户在设置里允许。",
                 {int_field("limit", "条数，1–50，默认 20", 1, 50, 20)},
                 [](const Json& a) { return "读取最近 " + n(a, "limit") + " 条判断记录"; }});
    return t;
  }();
  return list;
}

// A linear scan over the short table; null means the model asked for a name that doesn't exist,
// and both callers test for it.
const Tool* find(const std::string& name) {
  for (const auto& t : tools())
    if (t.name == name) return &t;
  return nullptr;
}

// Translates a field into its JSON schema. Lengths and ranges are not put into the schema; the
// model learns them from the description text, and check enforces them. When a limit changes, the
// wording in doc must change with it.
Json property_schema(const Field& f) {
  Json p;
  switch (f.kind) {
    case Kind::Text:
    case Kind::Symbol: p = {{"type", "string"}}; break;
    case Kind::Int: p = {{"type", "integer"}}; break;
    case Kind::Enum: p = {{"type", "string"}, {"enum", f.values}}; break;
    case Kind::Symbols: p = {{"type", "array"}, {"items", {{"type", "string"}}}}; break;
  }
  p["description"] = f.doc;
  return p;
}

// The checked arguments with defaults filled, or the problems.
Json check(const Tool& t, const Json& args, std::vector<std::string>& problems) {
  // Collects all problems instead of stopping at the first, so the model can correct a call in one
  // go. The result holds only accepted values and may be incomplete, so callers must look at
  // problems before using it.
  Json out = Json::object();
  for (const auto& [k, v] : args.items()) {
    bool known = false;
    for (const auto& f : t.fields) known = known || f.name == k;
    if (!known) problems.push_back(k + ": 不允许的参数");
  }
  for (const auto& f : t.fields) {
    // An explicit null counts as absent: {"count": null} for get_bars gets the default 60. An
    // optional field without a default stays out of the result, which the summaries and
    // implementations see as a missing key.
    if (!args.contains(f.name) || args[f.name].is_null()) {
      if (f.required) problems.push_back(f.name + ": 缺少必填参数");
      else if (!f.def.is_null()) out[f.name] = f.def;
      continue;
    }
    const Json& v = args[f.name];
    switch (f.kind) {
      case Kind::Text: {
        if (!v.is_string()) {
          problems.push_back(f.name + ": 必须是字符串");
          break;
        }
        // Length is counted in characters, not bytes, so a two-character Chinese query has length
        // 2, although it takes 6 bytes.
        const auto len = static_cast<std::int64_t>(utf8_length(v.get<std::string>()));
        if (len < f.min || len > f.max)
          problems.push_back(f.name + ": 长度应为 " + std::to_string(f.min) + "–" + std::to_string(f.max) + " 个字符");
        else out[f.name] = v;
        break;
      }
      case Kind::Int:
        // A value such as 60.0 is a floating-point number in JSON and is rejected here, not
        // rounded.
        if (!v.is_number_integer()) problems.push_back(f.name + ": 必须是整数");
        else if (v.get<std::int64_t>() < f.min || v.get<std::int64_t>() > f.max)
          problems.push_back(f.name + ": 应在 " + std::to_string(f.min) + "–" + std::to_string(f.max) + " 之间");
        else out[f.name] = v;
        break;
      case Kind::Enum:
        if (!v.is_string() || std::find(f.values.begin(), f.values.end(), v.get<std::string>()) == f.values.end())
          problems.push_back(f.name + ": 取值不在允许范围内");
        else out[f.name] = v;
        break;
      case Kind::Symbol:
        // The check runs on the form read_symbol returns, and that form is what gets stored, so
        // implementations see one spelling. The message quotes the input as it was sent, or its
        // JSON text when it is not a string.
        if (!v.is_string() || !symbol_ok(data::read_symbol(v.get<std::string>())))
          problems.push_back(f.name + ": " + data::bad_symbol_message(v.is_string() ? v.get<std::string>() : dump_json(v)));
        else out[f.name] = data::read_symbol(v.get<std::string>());
        break;
      case Kind::Symbols: {
        if (!v.is_array()) {
          problems.push_back(f.name + ": 必须是数组");
          break;
        }
        // The count is tested before the entries are read, so an oversized list gives one message
        // instead of one per entry.
        if (static_cast<std::int64_t>(v.size()) < f.min || static_cast<std::int64_t>(v.size()) > f.max) {
          problems.push_back(f.name + ": 个数应为 " + std::to_string(f.min) + "–" + std::to_string(f.max));
          break;
        }
        // Bad entries are reported by position, such as "symbols.2", and left out, so this array
        // can be shorter than the input when there are problems. Duplicates are kept.
        Json read = Json::array();
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (!v[i].is_string() || !symbol_ok(data::read_symbol(v[i].get<std::string>())))
            problems.push_back(f.name + "." + std::to_string(i) + ": " +
                               data::bad_symbol_message(v[i].is_string() ? v[i].get<std::string>() : dump_json(v[i])));
          else read.push_back(data::read_symbol(v[i].get<std::string>()));
        }
        out[f.name] = std::move(read);
        break;
      }
    }
  }
  // Presence is compared, so passing both keys or neither makes the two sides equal and is
  // reported.
  if (t.name == "get_pm_market" && (args.contains("market_id") == args.contains("query")))
    problems.push_back("参数: market_id 和 query 必须二选一");
  return out;
}

std::string failure(const std::string& summary, const std::string& reason) { return summary + "（失败：" + reason + "）"; }

}  // namespace

// Works in two stages: a general test of prefix, length and characters, then the market's own code
// form for listed shares. The prefix must match exactly, including upper case.
bool symbol_ok(std::string_view symbol) {
  static constexpr std::string_view kPrefixes[] = {"SH", "SZ", "BJ", "HK", "HKI", "US", "USI", "CF", "GF", "USO", "PM"};
  const auto colon = symbol.find(':');
  if (colon == std::string_view::npos) return false;
  // Splits at the first colon only. A second one ends up in the rest and fails the character test,
  // so "SH:600519:X" is refused.
  const auto prefix = symbol.substr(0, colon);
  if (std::find(std::begin(kPrefixes), std::end(kPrefixes), prefix) == std::end(kPrefixes)) return false;
  const auto rest = symbol.substr(colon + 1);
  if (rest.empty() || rest.size() > 24) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  // A listed share's code has its market's form: "SZ:1" or "HK:7OO" names nothing a tool could read.
  if (prefix == "SH" || prefix == "SZ" || prefix == "BJ" || prefix == "HK" || prefix == "US")
    return data::is_well_formed_symbol(symbol);
  // Reached by the other prefixes, such as HKI or PM, for which the general test is enough.
  return true;
}

const Json& tool_defs() {
  // Built once on first use, under the language's guard for static initialisation. If the
  // completeness test below throws, nothing is kept and the next call tries again. tool_impls runs
  // inside this initialiser, so it must not call tool_defs itself.
  static const Json defs = [] {
    Json list = Json::array();
    for (const auto& t : tools()) {
      Json props = Json::object();
      Json required = Json::array();
      for (const auto& f : t.fields) {
        props[f.name] = property_schema(f);
        if (f.required) required.push_back(f.name);
      }
      list.push_back({{"name", t.name},
                      {"description", t.description},
                      {"input_schema",
                       {{"type", "object"}, {"properties", props}, {"required", required}, {"additionalProperties", false}}},
                      {"eager_input_streaming", true}});
    }
    // Every definition has its implementation, in the same order.
    for (const auto& t : tools())
      if (!tool_impls().count(t.name)) throw std::logic_error("tool without implementation: " + t.name);
    return list;
  }();
  return defs;
}

// Runs the same check as execute_tool, so a valid call shows the same line before and after it
// runs. Unknown tools and bad arguments get the generic "调用 …" line, because a tool's own summary
// could fail on missing values.
std::string summary_for(const std::string& name, const Json& args) {
  const Tool* t = find(name);
  if (!t || !args.is_object()) return "调用 " + name;
  std::vector<std::string> problems;
  Json checked = check(*t, args, problems);
  if (!problems.empty()) return "调用 " + name;
  return t->summary(checked);
}

std::string assemble_parts(const std::vector<ToolPart>& parts) {
  std::vector<std::string> pieces;
  std::int64_t used = 0;
  bool cut = false;
  for (const auto& p : parts) {
    const bool outside = !p.source.empty();
    // The characters left for this part. An outside part gives up 60 for its fence: after a plain
    // part of 3,000 characters used is 3,002, so an outside part may have 8,000 − 3,002 − 60 =
    // 4,938.
    const std::int64_t room = static_cast<std::int64_t>(kToolMaxChars) - used - (outside ? 60 : 0);
    // A part that finds no room is dropped whole with those after it, and the result is marked as
    // cut.
    if (room <= 0) {
      cut = true;
      break;
    }
    // Tags are disarmed before the cut, so the cap holds and the fence that
    // wrap_external adds afterwards (with its closing tag) survives whole.
    std::string text = outside ? escape_tags(clean_external(p.text)) : p.text;
    // Measured after the escaping, which can change the length of the text. The prefix is taken by
    // characters so that a multi-byte character is not split.
    if (static_cast<std::int64_t>(utf8_length(text)) > room) {
      text = std::string(utf8_prefix(text, static_cast<std::size_t>(room)));
      cut = true;
    }
    std::string piece = outside ? wrap_external(p.source, text) : text;
    // The 2 stands for the empty line that joins the parts.
    used += static_cast<std::int64_t>(utf8_length(text)) + 2;
    pieces.push_back(std::move(piece));
    if (cut) break;
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "\n\n" : "") + pieces[i];
  if (cut) out += "\n（结果过长，已截断）";
  return out;
}

// Runs one call from raw arguments to a finished outcome. The steps depend on each other: the
// summary needs checked arguments, and the implementation needs the defaults that check filled in.
// Before the summary exists, failures use the generic "调用 …" line; after that they use the tool's
// own.
ToolOutcome execute_tool(Runtime& rt, const std::string& name, const Json& args,
                         std::chrono::steady_clock::time_point /*deadline*/) {
  const Tool* t = find(name);
  if (!t) return {"没有这个工具", true, failure("调用 " + name, "没有这个工具"), {}};
  // The content returns what was sent under INVALID_JSON, so the model can see its own malformed
  // input. The test must precede check, which walks the arguments as an object.
  if (!args.is_object())
    return {json_text(Json{{"INVALID_JSON", json_text(args)}}), true, failure("调用 " + name, "参数不是 JSON 对象"), {}};
  std::vector<std::string> problems;
  const Json checked = check(*t, args, problems);
  if (!problems.empty()) {
    std::string content = "参数不合法：";
    // The model gets every problem in the content, while the summary shown for the call carries
    // just the short reason.
    for (std::size_t i = 0; i < problems.size(); ++i) content += (i ? "；" : "") + problems[i];
    return {content, true, failure("调用 " + name, "参数不合法"), {}};
  }
  const std::string summary = t->summary(checked);
  try {
    ToolResult r = tool_impls().at(name)(rt, checked);
    // The token is scrubbed from the joined text, so it is also caught in parts that came from
    // outside. Names of stale data are passed on only for a successful call.
    return {scrub_secrets(assemble_parts(r.parts), {rt.token}), false, summary, r.stale};
  } catch (const QxError& e) {
    // The symbol named by the error is preferred, since a tool taking several symbols has no
    // single "symbol" argument to fall back on.
    if (e.code() == "SYMBOL_NOT_FOUND") {
      std::string sym = e.detail() ? str_at(*e.detail(), "symbol") : std::string();
      if (sym.empty()) sym = str_at(checked, "symbol");
      return {"找不到证券 " + sym, true, failure(summary, "找不到证券"), {}};
    }
    // The model receives the full message; the summary keeps its first 30 characters to stay on
    // one line.
    return {e.message(), true, failure(summary, std::string(utf8_prefix(e.message(), 30))), {}};
  } catch (const std::exception& e) {
    // The details go to the log, and the caller gets a fixed text, so internal messages do not
    // reach the conversation.
    tools_log.exception("tool " + name + " failed", e);
    return {"数据源暂时不可用", true, failure(summary, "数据源暂时不可用"), {}};
  }
}

// Bundles the definitions with the two functions that act on them, so the service can run tools
// without knowing the table. The definitions are copied; execute and summary_for still look names
// up in the table at each call.
ToolSet assistant_tools() {
  ToolSet set;
  set.defs = tool_defs();
  set.execute = execute_tool;
  set.summary_for = summary_for;
  return set;
}

}  // namespace qx::ai
