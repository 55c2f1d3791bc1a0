/*
 * Runs a command-line check of the Anthropic Messages API with the stored key and reports each
 * result as passed or failed. A table of planned requests is built first, so its estimated cost
 * can be printed before any money is spent; without --yes the run ends there. With --yes one
 * client sends real requests through a shared helper, and each check sits in its own try block
 * that feeds a common tally. A failed model listing stops the run, while a later failure costs one
 * check. The tally decides the exit code.
 */
#include "services/ai/probe.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "core/base/paths.h"
#include "core/config/network.h"
#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "data/endpoints.h"
#include "services/ai/guard.h"
#include "services/ai/messages_client.h"
#include "services/ai/pricing.h"
#include "services/ai/prompts.h"
#include "services/ai/turn.h"
#include "services/ai/util.h"

namespace qx::ai {
namespace {

constexpr std::string_view kEffort = "low";
constexpr std::int64_t kMaxTokens = 2048;
constexpr std::int64_t kBase = 1500;  // system prompt, tool and question
// plan() and the live checks share these ids, so estimate and requests stay on the same model. An
// id absent from priced_models() would be estimated at the fallback price, and the cache surcharge
// would find no match and add nothing.
constexpr std::string_view kToolModel = "claude-sonnet-5-5";
constexpr std::string_view kStructuredModel = "claude-haiku-5-5";

Json probe_tool() {
  return {{"name", "get_time"},
          {"description", "返回当前的北京时间。没有参数。"},
          {"input_schema", {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}}};
}

// dsl_json is a string that itself holds JSON, so its inner shape is not constrained here. Check 7
// tests for the same four keys; change both together.
Json structured_schema() {
  const Json strings = {{"type", "array"}, {"items", {{"type", "string"}}}};
  return {{"type", "object"},
          {"properties",
           {{"dsl_json", {{"type", "string"}}}, {"explanation", strings}, {"assumptions", strings}, {"unsupported", strings}}},
          {"required", {"dsl_json", "explanation", "assumptions", "unsupported"}},
          {"additionalProperties", false}};
}

Json standard_system() {
  return Json::array({{{"type", "text"},
                       {"text", std::string(read_prompt("system.md"))},
                       {"cache_control", {{"type", "ephemeral"}}}}});
}

// The text is built the same way on each call, without a time or random part, because a prompt
// cache only matches an identical prefix. Its 250 lines are what plan() counts as 5000 extra input
// tokens.
Json cache_padding() {
  std::string text = "参考资料（探测缓存用，内容无关）：";
  for (int i = 1; i <= 250; ++i)
    text += "\n第 " + std::to_string(i) + " 条：成交量是一段时间内成交的股数，均线是收盘价的移动平均。";
  return {{"type", "text"}, {"text", text}};
}

Json user_text(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// One planned request with rough token guesses. An empty model marks a call that is not billed.
struct PlanRow {
  std::string check;
  std::string model;
  std::int64_t in = 0, out = 0;
};

// The leading number in each label ties a row to the check that reports under it, and
// plan_cost_micros finds the cache rows by the prefix "6 ".
std::vector<PlanRow> plan() {
  std::vector<PlanRow> rows = {{"1 models.list", "", 0, 0}};
  for (const auto& m : priced_models()) rows.push_back({"2 最小请求 " + std::string(m.model), std::string(m.model), kBase, 300});
  rows.push_back({"5 工具对话（第 1 步）", std::string(kToolModel), kBase, 300});
  // The second step resends the question together with the tool call and its result, hence 600
  // more input tokens.
  rows.push_back({"5 工具对话（第 2 步）", std::string(kToolModel), kBase + 600, 300});
  rows.push_back({"6 缓存（第 1 次）", std::string(kToolModel), kBase + 5000, 100});
  rows.push_back({"6 缓存（第 2 次）", std::string(kToolModel), kBase + 5000, 100});
  rows.push_back({"7 结构化输出", std::string(kStructuredModel), kBase, 500});
  return rows;
}

// Sums the rows in micro-dollars. est_cost_micros prices all input at the plain rate, so the first
// cache row also gets the gap between the cache-write and input prices: with 6500 tokens and a gap
// of 1,000,000 micro-dollars per million, that adds 6500. The second cache row stays at the plain
// input price.
std::int64_t plan_cost_micros(const std::vector<PlanRow>& rows) {
  std::int64_t total = 0;
  bool first_cache = true;
  for (const auto& r : rows) {
    if (r.model.empty()) continue;
    total += est_cost_micros(r.model, r.in, r.out);
    if (r.check.starts_with("6 ") && first_cache) {
      first_cache = false;
      for (const auto& m : priced_models())
        if (m.model == r.model) total += r.in * (m.first_tier.cache_write - m.first_tier.input) / 1'000'000;
    }
  }
  return total;
}

// Collects the results of one run. It holds a reference to the stream, which must outlive it, and
// the secrets to be blanked out of each note.
struct Report {
  std::ostream& out;
  std::vector<std::string> secrets;
  int total = 0, passed = 0;
  void record(const std::string& name, bool ok, const std::string& note) {
    ++total;
    if (ok) ++passed;
    out << "[" << (ok ? "通过" : "失败") << "] " << name << "：" << scrub_secrets(note, secrets) << "\n";
    // Flushed so a result is visible before the next request, which may take long.
    out.flush();
  }
  // Rethrows the stored exception to sort it by type; the specific handlers must stay ahead of
  // std::exception, which would otherwise take them first.
  void failure(const std::string& name, std::exception_ptr e) {
    std::string kind = "error", message;
    try {
      std::rethrow_exception(e);
    } catch (const ApiStatusError& x) {
      kind = "http_" + std::to_string(x.status);
      message = x.what();
    } catch (const ApiConnectionError& x) {
      kind = "connection";
      message = x.what();
    } catch (const ChannelError& x) {
      kind = x.kind;
      message = x.what();
    } catch (const std::exception& x) {
      message = x.what();
    }
    // Scrubbing comes before the cut: a key split at the limit would no longer match the stored
    // secret, and part of it would be printed.
    record(name, false, std::string(utf8_prefix(scrub_secrets(kind + ": " + message, secrets), 400)));
  }
};

std::string text_of(const Json& message) {
  std::string out;
  for (const auto& b : message.value("content", Json::array()))
    if (str_at(b, "type") == "text") out += str_at(b, "text");
  return out;
}

// True only for a list that is present and empty; a missing key counts as false. The contains test
// must come first, since reading a missing key from a const Json is undefined.
bool empty_transformations(const Json& message) {
  return message.contains("input_transformations") && message["input_transformations"].is_array() &&
         message["input_transformations"].empty();
}

}  // namespace

// Returns 0 when all checks pass or only the plan was printed, 1 when a check failed, and 2 for
// bad arguments or a missing key.
int run_ai_probe(const std::vector<std::string>& args, config::SecretStore& secrets, std::ostream& out,
                 std::ostream& err) {
  bool yes = false, dev = false;
  std::optional<std::filesystem::path> data_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--yes") yes = true;
    else if (args[i] == "--dev") dev = true;
    else if (args[i] == "--data-dir" && i + 1 < args.size()) data_dir = args[++i];
    else {
      err << "usage: quibex-ai-probe [--yes] [--dev] [--data-dir DIR]\n";
      return 2;
    }
  }
  const std::optional<std::string> key = secrets.get("anthropic_api_key");
  if (!key) {
    err << "还没有设置 Anthropic API Key：请在 quibex 的 设置 → AI 里填写后再运行。\n";
    return 2;
  }
  if (dev || data_dir) {
    // Only the network policy (proxy) is taken from the data folder's settings.
    const DataPaths paths = DataPaths::resolve(data_dir, dev);
    config::apply_network_policy(config::SettingsStore(paths.sqlite_path()));
  }

  const std::vector<PlanRow> rows = plan();
  out << "探测计划（effort " << kEffort << "，max_tokens " << kMaxTokens << "）：\n";
  for (const auto& r : rows)
    out << "- " << r.check
        << (r.model.empty() ? std::string("（不计费）")
                            : "：" + r.model + "，约 " + std::to_string(r.in) + " 入 / " + std::to_string(r.out) + " 出")
        << "\n";
  char cost[64];
  std::snprintf(cost, sizeof cost, "%.3f", micros_to_usd(plan_cost_micros(rows)));
  out << "费用估算：约 $" << cost << "（思考 token 计入输出，实际可能略高）\n";
  if (!yes) {
    out << "确认后加 --yes 运行。\n";
    return 0;
  }

  MessagesOptions o;
  o.base_url = data::endpoint("anthropic");
  o.api_key = *key;
  o.group = "anthropic";
  MessagesClient client(o);
  Report report{out, {*key}};
  const CancelFlag cancel = make_cancel_flag();
  const Json system = standard_system();
  const Json tools = Json::array({probe_tool()});
  // Streams one request, ignores the events and returns the final message. A null format asks for
  // no structured output. Errors leave as exceptions for the calling check to record.
  auto send = [&](const std::string& model, const Json& sys, const Json& tl, const Json& messages,
                  const Json& format = nullptr) {
    Features features;
    return client.stream(build_params(model, std::string(kEffort), kMaxTokens, sys, tl, messages, format, features),
                         [](const StreamEvent&) {}, cancel)
        .message;
  };

  try {
    client.list_models_probe();
    report.record("1 models.list", true, "可以列出模型");
  } catch (...) {
    report.failure("1 models.list", std::current_exception());
    out << "共 " << report.total << " 项，通过 " << report.passed << " 项。\n";
    return 1;
  }

  // Starts true and is only lowered by answers, so check 3 also needs answered > 0; otherwise it
  // would pass when every request had failed.
  bool all_empty = true;
  int answered = 0;
  std::map<std::string, std::set<std::string>> usage_keys;
  for (const auto& m : priced_models()) {
    const std::string model(m.model), name = "2 最小请求 " + model;
    // The try is inside the loop, so one unavailable model does not keep the others from being
    // tested.
    try {
      const Json msg = send(model, system, tools, Json::array({user_text("用一句话说明 get_time 工具是做什么的。不需要调用工具。")}));
      report.record(name, true, "stop_reason=" + str_at(msg, "stop_reason") + "，model=" + str_at(msg, "model"));
      ++answered;
      all_empty = all_empty && empty_transformations(msg);
      const Json usage = msg.value("usage", Json::object());
      // Sets merge repeated keys, so several iterations with the same fields list each name once,
      // under the prefix "iterations.".
      for (const auto& [k, v] : usage.items()) usage_keys[model].insert(k);
      if (usage.contains("iterations") && usage["iterations"].is_array())
        for (const auto& it : usage["iterations"])
          if (it.is_object())
            for (const auto& [k, v] : it.items()) usage_keys[model].insert("iterations." + k);
    } catch (...) {
      report.failure(name, std::current_exception());
    }
  }
  report.record("3 input_transformations 为 []", answered > 0 && all_empty,
                all_empty && answered ? "每个最小请求都是空列表" : "有回答缺少或带有 input_transformations");
  std::string keys_note;
  for (const auto& [model, keys] : usage_keys)
    keys_note += (keys_note.empty() ? "" : "；") + model + "：" + join_texts({keys.begin(), keys.end()}, ",");
  report.record("4 usage 的键", !usage_keys.empty(), keys_note.empty() ? "没有收集到" : keys_note);

  try {
    const std::string model(kToolModel);
    Json messages = Json::array({user_text("现在是北京时间几点？请调用 get_time 工具后用一句话回答。")});
    const Json first = send(model, system, tools, messages);
    // Each tool call gets a result carrying its own id, as the API rejects a follow-up that leaves
    // a call unanswered. The time is a fixed value.
    Json results = Json::array();
    for (const auto& b : first.value("content", Json::array()))
      if (str_at(b, "type") == "tool_use")
        results.push_back({{"type", "tool_result"},
                           {"tool_use_id", str_at(b, "id")},
                           {"content", dump_json(Json{{"time", "2026-10-18 10:00"}})}});
    if (results.empty()) {
      report.record("5 工具对话", false, "第 1 轮没有调用工具（stop_reason=" + str_at(first, "stop_reason") + "）");
    } else {
      // The assistant turn with the calls has to come directly before the user turn with their
      // results.
      messages.push_back({{"role", "assistant"}, {"content", sanitize_for_replay(first.value("content", Json::array()))}});
      messages.push_back({{"role", "user"}, {"content", results}});
      const Json second = send(model, system, tools, messages);
      report.record("5 工具对话", empty_transformations(second),
                    "第 2 轮 stop_reason=" + str_at(second, "stop_reason") + "，回答：" + cut(text_of(second), 80));
    }
  } catch (...) {
    report.failure("5 工具对话", std::current_exception());
  }

  try {
    Json padded = system;
    padded.push_back(cache_padding());
    const Json q = Json::array({user_text("回答“好”。")});
    const Json first = send(std::string(kToolModel), padded, tools, q);
    const Json second = send(std::string(kToolModel), padded, tools, q);
    const auto written = first.value("usage", Json::object()).value("cache_creation_input_tokens", std::int64_t{0});
    const auto read = second.value("usage", Json::object()).value("cache_read_input_tokens", std::int64_t{0});
    // Only the read count decides. The written count can be 0 on a good run when a recent run left
    // the same prefix cached.
    report.record("6 缓存", read > 0,
                  "第 1 次写入缓存 " + std::to_string(written) + " token，第 2 次读取缓存 " + std::to_string(read) + " token");
  } catch (...) {
    report.failure("6 缓存", std::current_exception());
  }

  try {
    const Json msg = send(std::string(kStructuredModel), system, Json::array(),
                          Json::array({user_text("把“市值 100 亿以下、最近 20 天涨幅不大”转换成选股条件，dsl_json 随便写一个 JSON 对象即可。")}),
                          Json{{"type", "json_schema"}, {"schema", structured_schema()}});
    const Json parsed = parse_json(text_of(msg));
    // Checks the top-level types only: the list items are not inspected and dsl_json is not
    // parsed.
    const bool ok = parsed.is_object() && parsed.contains("dsl_json") && parsed["dsl_json"].is_string() &&
                    parsed.contains("explanation") && parsed["explanation"].is_array() &&
                    parsed.contains("assumptions") && parsed["assumptions"].is_array() &&
                    parsed.contains("unsupported") && parsed["unsupported"].is_array();
    report.record("7 结构化输出", ok,
                  ok ? "explanation " + std::to_string(parsed["explanation"].size()) + " 条" : "回答不符合结构：" + cut(text_of(msg), 200));
  } catch (...) {
    report.failure("7 结构化输出", std::current_exception());
  }

  out << "共 " << report.total << " 项，通过 " << report.passed << " 项。\n";
  // A full run records one result per priced model plus six others, so three models give nine.
  return report.passed == report.total ? 0 : 1;
}

}  // namespace qx::ai
