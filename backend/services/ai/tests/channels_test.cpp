// The compatible channel against the fake upstream and the command-line
// channels against fake `codex` and `agy` programs first on the search path,
// all through the assistant service and its turn engine.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ai_fixture.h"
#include "services/ai/cli_client.h"
#include "services/ai/compat_client.h"
#include "services/ai/util.h"

namespace qx::ai {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string chunk(const Json& j) { return "data: " + dump_json(j) + "\n\n"; }
Json delta_text(const std::string& t) { return {{"choices", {{{"index", 0}, {"delta", {{"content", t}}}}}}}; }
Json delta_call(int index, const std::string& id, const std::string& name, const std::string& args) {
  Json fn = {{"arguments", args}};
  if (!name.empty()) fn["name"] = name;
  Json call = {{"index", index}, {"function", fn}};
  if (!id.empty()) call["id"] = id;
  return {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
}
Json finish(const std::string& reason) {
  return {{"model", "deepseek-chat"},
          {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}}},
          {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}};
}
fake::Reply compat(const std::string& body) { return fake::Reply::stream({{body, std::chrono::milliseconds(0)}}); }

struct CompatEnv : AiEnv {
  CompatEnv() : AiEnv({}, false) {
    rt->secrets->put("deepseek_api_key", std::string("ds-secret-key-123456"));
    rt->settings->set("ai.provider", "deepseek");
    rt->settings->set("ai.channels", {{"deepseek", {{"model", "deepseek-chat"}}}});
    svc->reload();
  }
  std::vector<fake::LoggedRequest> sent() const { return up.requests("/deepseek/chat/completions"); }
};

TEST(ChannelsTest, CompatibleToolCallsAreJoinedAndOrderedByIndex) {
  CompatEnv env;
  // Two calls streamed out of order, the first one's arguments in three pieces,
  // finish "stop" although tools were asked for, and no [DONE].
  std::string first = chunk(delta_call(1, "call_b", "echo", "{\"q\":")) + chunk(delta_call(0, "call_a", "echo", "{\"q\"")) +
                      chunk(delta_call(0, "", "", ":\"甲")) + chunk(delta_call(1, "", "", "\"乙\"}")) +
                      chunk(delta_call(0, "", "", "\"}")) + chunk(finish("stop"));
  std::string second = chunk(delta_text("好")) + chunk(finish("stop")) + "data: [DONE]\n\n";
  env.up.on("POST", "/deepseek/chat/completions", std::vector<fake::Reply>{compat(first), compat(second)});
  Events ev;
  env.svc->chat_stream(chat("问"), ev.fn(), make_cancel_flag());
  ASSERT_EQ(env.tools->calls.size(), 2u);
  EXPECT_EQ(env.tools->calls[0]["q"], "甲");
  EXPECT_EQ(env.tools->calls[1]["q"], "乙");
  EXPECT_EQ(ev.text(), "好");
  const auto reqs = env.sent();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer ds-secret-key-123456");
  Json body = parse_json(reqs[1].body);
  EXPECT_EQ(body["model"], "deepseek-chat");
  EXPECT_EQ(body["tools"][0]["type"], "function");
  // The tool results go back as tool messages in call order.
  const Json& msgs = body["messages"];
  EXPECT_EQ(msgs[msgs.size() - 2]["role"], "tool");
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_call_id"], "call_a");
  EXPECT_EQ(msgs.back()["tool_call_id"], "call_b");
  // Unpriced: usage rows at 0 dollars.
  EXPECT_EQ(env.usage_rows("cost_usd = 0 AND model = 'deepseek-chat'"), 2);
  // The channel's own model answers, so it is the one named to the user: in
  // the run, and for every task in the configuration.
  EXPECT_EQ(ev.of("meta")[0]["model"], "deepseek-chat");
  // Held by name: a range over a member of the returned temporary would walk
  // freed memory.
  const Json config = env.svc->config();
  for (const auto& t : config.at("tasks")) EXPECT_EQ(t["model"], "deepseek-chat") << t["task"];
}

TEST(ChannelsTest, CompatibleStructuredRequestsRetryWithoutJsonModeAndLoseTheirFences) {
  CompatEnv env;
  env.up.on("POST", "/deepseek/chat/completions",
            std::vector<fake::Reply>{fake::Reply::json("{\"error\":{\"message\":\"response_format is not supported\"}}", 400),
                                     compat(chunk(delta_text("```json\n{\"a\":")) + chunk(delta_text("1}\n```")) +
                                            chunk(finish("stop")))});
  CompatClient client(CompatOptions{"deepseek", "DeepSeek API", "deepseek-chat", std::string("k-123456789"),
                                    env.up.url("/deepseek"), "deepseek"});
  std::vector<std::string> texts;
  Json params = {{"model", "x"}, {"max_tokens", 100}, {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                 {"output_config", {{"effort", "low"}, {"format", {{"type", "json_schema"}, {"schema", {{"type", "object"}}}}}}}};
  FinalMessage fm = client.stream(params, [&](const StreamEvent& e) { texts.push_back(e.text); }, make_cancel_flag());
  ASSERT_EQ(texts.size(), 1u);  // nothing streamed while it ran, then the whole answer
  EXPECT_EQ(texts[0], "{\"a\":1}");
  EXPECT_EQ(fm.message["content"][0]["text"], "{\"a\":1}");
  const auto reqs = env.sent();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(parse_json(reqs[0].body).contains("response_format"));
  EXPECT_FALSE(parse_json(reqs[1].body).contains("response_format"));
}

TEST(ChannelsTest, CompatibleFailuresNameTheChannel) {
  CompatEnv env;
  struct Case {
    fake::Reply reply;
    const char* message;
  } cases[] = {
      {fake::Reply::json("{}", 401), "DeepSeek API：API Key 无效或已失效，请在设置 → AI 中更新"},
      {fake::Reply::text("gateway down", 502), "DeepSeek API：请求失败（502）。gateway down"},
      {compat(chunk({{"error", {{"message", "quota"}}}})), "DeepSeek API返回错误：quota"},
  };
  for (auto& c : cases) {
    env.up.on("POST", "/deepseek/chat/completions", c.reply);
    Events ev;
    env.svc->chat_stream(chat("问"), ev.fn(), make_cancel_flag());
    ASSERT_EQ(ev.count("error"), 1u);
    EXPECT_EQ(ev.of("error")[0]["message"], c.message);
  }
  CompatClient local(CompatOptions{"local", "本地模型", "m", std::nullopt,
                                   "http://127.0.0.1:" + std::to_string(fake::FakeUpstream::closed_port()) + "/v1",
                                   "local"});
  try {
    local.stream({{"messages", Json::array()}}, [](const StreamEvent&) {}, make_cancel_flag());
    ADD_FAILURE();
  } catch (const ChannelError& e) {
    EXPECT_EQ(std::string(e.what()), "无法连接本地模型：本机模型服务没有启动（例如 Ollama 要先运行）");
  }
}

// ---- command-line agents ---------------------------------------------------

// Fake agents: each run logs its arguments, standard input and environment
// into the log folder and answers what the answer folder holds next.
struct CliEnv {
  fs::path root = testing::make_temp_dir("ai-cli");
  fs::path bin = root / "bin", home = root / "home", logs = root / "logs", answers = root / "answers";
  std::string old_home;
  std::unique_ptr<AiEnv> env;

  explicit CliEnv(const std::string& provider) {
    for (const auto& d : {bin, home, logs, answers}) fs::create_directories(d);
    write_agent("codex", R"SH(
n=$(ls "$LOGS" | grep -c '^run' || true); n=$((n+1)); d="$LOGS/run$n"; mkdir -p "$d"
printf '%s\n' "$@" > "$d/argv"; cat > "$d/stdin"; env > "$d/env"; echo $$ > "$d/pid"; pwd > "$d/cwd"
if [ "$1" = "login" ]; then echo "Logged in using ChatGPT"; exit 0; fi
out=""; while [ $# -gt 0 ]; do [ "$1" = "-o" ] && out="$2"; shift; done
a="$ANSWERS/$n"; [ -f "$a.sleep" ] && sleep "$(cat "$a.sleep")"
[ -f "$a.fail" ] && { echo "line1" >&2; echo "boom: quota" >&2; exit 3; }
cp "$a" "$out"
)SH");
    write_agent("agy", R"SH(
n=$(ls "$LOGS" | grep -c '^run' || true); n=$((n+1)); d="$LOGS/run$n"; mkdir -p "$d"
printf '%s\n' "$@" > "$d/argv"; env > "$d/env"
if [ "$1" = "models" ]; then printf 'gemini-pro\tGemini\nclaude-x\tClaude\n'; exit 0; fi
cat "$ANSWERS/$n"
)SH");
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LOGS", logs.c_str(), 1);  // must not reach the agent
    AssistantOptions o;
    o.search_path = bin.string() + ":/usr/bin:/bin";
    env = std::make_unique<AiEnv>(std::move(o), false);
    env->rt->settings->set("ai.provider", provider);
    env->svc->reload();
  }
  ~CliEnv() {
    env.reset();
    ::setenv("HOME", old_home.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The folders are written into the program: the agent's environment is
  // the backend's allow-list only.
  void write_agent(const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/bash\nLOGS='" << logs.string() << "'\nANSWERS='" << answers.string() << "'\n"
                              << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  void answer(int n, const std::string& text, const std::string& ext = "") {
    std::ofstream(answers / (std::to_string(n) + ext)) << text;
  }
  std::string read(int run, const std::string& what) {
    std::ifstream f(logs / ("run" + std::to_string(run)) / what);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<std::string> argv(int run) {
    std::vector<std::string> out;
    std::istringstream in(read(run, "argv"));
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
};

std::string envelope(const std::string& kind, const Json& calls, const std::string& answer) {
  return dump_json({{"kind", kind}, {"calls", calls}, {"answer", answer}});
}

TEST(ChannelsTest, CodexRunsToolsFromItsEnvelopeInOrder) {
  CliEnv cli("codex");
  ASSERT_TRUE(cli.env->svc->ready());
  cli.answer(1, envelope("tool_calls",
                         {{{"name", "echo"}, {"input_json", "{\"q\":\"一\"}"}}, {{"name", "echo"}, {"input_json", "{\"q\":\"二\"}"}}},
                         ""));
  cli.answer(2, "```\n" + envelope("final", Json::array(), "答完了") + "\n```");
  Events ev;
  cli.env->svc->chat_stream(chat("问 sk-ant-leak-000000000"), ev.fn(), make_cancel_flag());
  ASSERT_EQ(cli.env->tools->calls.size(), 2u);
  EXPECT_EQ(cli.env->tools->calls[0]["q"], "一");
  EXPECT_EQ(cli.env->tools->calls[1]["q"], "二");
  EXPECT_EQ(ev.text(), "答完了");
  auto argv = cli.argv(1);
  ASSERT_GE(argv.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 9),
            (std::vector<std::string>{"exec", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config",
                                      "--ignore-rules", "--sandbox", "read-only", "--color", "never"}));
  EXPECT_EQ(argv.back(), "-");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--output-schema"), argv.end());
  const std::string stdin_text = cli.read(1, "stdin");
  EXPECT_EQ(stdin_text.rfind("你在一个股票分析应用里回答问题。", 0), 0u);
  EXPECT_NE(stdin_text.find("## 应用提供的数据工具"), std::string::npos);
  EXPECT_EQ(stdin_text.find("sk-ant-leak"), std::string::npos);
  // The second run carries this turn's tool rounds.
  EXPECT_NE(cli.read(2, "stdin").find("<本轮已调用的工具>"), std::string::npos);
  const std::string env = cli.read(1, "env");
  EXPECT_EQ(env.find("QUIBEX_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("runtime-token-abcdef"), std::string::npos);
  EXPECT_EQ(env.find("LOGS="), std::string::npos);  // not on the allow-list
  EXPECT_NE(env.find("HOME=" + cli.home.string()), std::string::npos);
  // Fresh 0700 folders under the channel's working folder, all removed.
  const fs::path cwd = trim(cli.read(1, "cwd"));
  EXPECT_EQ(cwd.filename().string().rfind("qx-", 0), 0u);
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_TRUE(fs::is_empty(cwd.parent_path()));
}

TEST(ChannelsTest, CodexFailuresAndCancel) {
  {
    CliEnv cli("codex");
    cli.answer(1, "", ".fail");
    Events ev;
    cli.env->svc->chat_stream(chat("问"), ev.fn(), make_cancel_flag());
    EXPECT_EQ(ev.of("error")[0]["message"], "Codex 订阅调用失败：line1 boom: quota");
  }
  {
    CliEnv cli("codex");
    // The agent would sleep past the hang guard: an end within it is the cancel's.
    cli.answer(1, std::to_string((2 * testing::kHangGuard).count()), ".sleep");
    Events ev;
    CancelFlag cancel = make_cancel_flag();
    std::thread t([&] { cli.env->svc->chat_stream(chat("问"), ev.fn(), cancel); });
    // A busy machine may start the agent slowly; the thread is joined on every path.
    if (!testing::eventually([&] { return fs::exists(cli.logs / "run1" / "pid"); })) {
      cancel->store(true);
      t.join();
      FAIL() << "the agent did not start";
    }
    const pid_t pid = std::stoi(cli.read(1, "pid"));
    const auto t0 = std::chrono::steady_clock::now();
    cancel->store(true);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::kHangGuard);
    EXPECT_NE(::kill(pid, 0), 0);  // the agent is gone
    // Its sleep child went with its process group (a zombie waiting for its
    // reaper counts as gone).
    auto live_in_group = [&] {
      int live = 0;
      for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid, pgrp;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pid && state != 'Z') ++live;
      }
      return live;
    };
    EXPECT_TRUE(testing::eventually([&] { return live_in_group() == 0; }));
    EXPECT_EQ(cli.env->usage_rows("stop_reason = 'cancelled'"), 1);
  }
}

TEST(ChannelsTest, AntigravityTakesThePromptAsOneArgumentAndReadsItsJsonEnvelope) {
  CliEnv cli("antigravity");
  cli.answer(1, dump_json({{"status", "SUCCESS"},
                           {"structured_output", {{"kind", "final"}, {"calls", Json::array()}, {"answer", "好"}}}}));
  Events ev;
  cli.env->svc->chat_stream(chat("问"), ev.fn(), make_cancel_flag());
  EXPECT_EQ(ev.text(), "好");
  auto argv = cli.argv(1);
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "--print");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "json"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--json-schema"), argv.end());

  cli.answer(2, dump_json({{"status", "QUOTA_EXHAUSTED"}}));
  Events failed;
  cli.env->svc->chat_stream(chat("再问"), failed.fn(), make_cancel_flag());
  EXPECT_EQ(failed.of("error")[0]["message"], "Antigravity 调用失败：QUOTA_EXHAUSTED");

  // A history beyond the single-argument limit is refused clearly.
  CliClient client("antigravity", cli.bin / "agy", "", cli.root / "work");
  Json params = {{"messages", {{{"role", "user"}, {"content", std::string(140'000, 'y')}}}}};
  try {
    client.stream(params, [](const StreamEvent&) {}, make_cancel_flag());
    ADD_FAILURE();
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.kind, "cli_failed");
    EXPECT_NE(std::string(e.what()).find("超出了命令行单个参数的长度上限"), std::string::npos);
  }
}

TEST(ChannelsTest, CommandLineKeyChecks) {
  CliEnv codex("codex");
  EXPECT_EQ(codex.env->svc->verify_key().message, "已登录 Codex");
  EXPECT_EQ(codex.argv(1), (std::vector<std::string>{"login", "status"}));
  CliEnv agy("antigravity");
  AiVerifyResult v = agy.env->svc->verify_key();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.message, "已登录 Antigravity，可用模型 2 个");
  EXPECT_EQ(*v.models, (std::vector<std::string>{"gemini-pro", "claude-x"}));
  EXPECT_FALSE(find_cli("codex", (agy.root / "nothing").string()).has_value() &&
               find_cli("codex", (agy.root / "nothing").string())->parent_path() == agy.bin);
}

TEST(ChannelsTest, EnvelopeReading) {
  Envelope e = parse_envelope("not json at all ");
  EXPECT_EQ(e.answer, "not json at all");
  EXPECT_TRUE(e.calls.empty());
  e = parse_envelope(envelope("tool_calls", {{{"name", "echo"}, {"input_json", "{bad"}}, {{"nope", 1}}}, ""));
  ASSERT_EQ(e.calls.size(), 1u);
  EXPECT_EQ(e.calls[0]["input"], "{bad");
  EXPECT_EQ(e.calls[0]["id"].get<std::string>().rfind("toolu_cli", 0), 0u);
  EXPECT_EQ(e.calls[0]["id"].get<std::string>().size(), 29u);
}

}  // namespace
}  // namespace qx::ai
