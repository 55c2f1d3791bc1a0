#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/app_dirs.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/config/secrets.h"
#include "core/db/tests/temp_dir.h"

namespace qx::config {
namespace {

using testing_db::read_file;
using testing_db::TempDir;

struct LogCapture {
  std::filesystem::path dir;
  explicit LogCapture(const TempDir& t) : dir(t.path() / "logs") { log::setup(dir, true, false); }
  ~LogCapture() { log::shutdown(); }
  std::string text() const {
    log::flush();
    return read_file(dir / "backend.log");
  }
};

// A keyring that fails every call, as a locked or broken one would.
class BrokenKeyring final : public Keyring {
 public:
  std::optional<std::string> get(const std::string&, const std::string&) override { throw KeyringError("locked"); }
  void set(const std::string&, const std::string&, const std::string&) override { throw KeyringError("locked"); }
  void remove(const std::string&, const std::string&) override { throw KeyringError("locked"); }
  std::string kind() const override { return "broken"; }
  std::string location() const override { return "nowhere"; }
};

std::string put_refusal(SecretStore& s, const std::string& name, const std::optional<std::string>& value) {
  try {
    s.put(name, value);
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "BAD_REQUEST");
    EXPECT_EQ((*e.detail())["key"], name);
    return e.message();
  }
  return "";
}

TEST(Secrets, TheEightKnownSecrets) {
  const auto& defs = secret_defs();
  ASSERT_EQ(defs.size(), 8u);
  EXPECT_EQ(defs.front().name, "anthropic_api_key");
  EXPECT_EQ(defs[4].label, "飞书 Webhook 地址");
  EXPECT_EQ(defs.back().used_by, std::vector<std::string>{"13F 代码映射"});
}

TEST(Secrets, PutChecksValues) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    const char* message;  // "" = stored
  };
  const Case cases[] = {
      {"tushare_token", "   ", "密钥不能为空"},
      {"tushare_token", std::nullopt, "密钥不能为空"},
      {"anthropic_api_key", "sk-proj-abc", "Anthropic API Key 应以 sk-ant- 开头"},
      {"anthropic_api_key", "  sk-ant-api03-abcdef  ", ""},
      {"feishu_webhook", "https://open.feishu.cn/open-apis/bot/v2/hook/abc-123", ""},
      {"feishu_webhook", "https://open.larksuite.com/open-apis/bot/v2/hook/abc", ""},
      {"feishu_webhook", "https://open.feishu.cn.evil.test/open-apis/bot/v2/hook/abc", "飞书 Webhook 地址格式不正确"},
      {"feishu_webhook", "https://open.feishu.cn@evil.test/open-apis/bot/v2/hook/abc", "飞书 Webhook 地址格式不正确"},
      {"feishu_webhook", "http://open.feishu.cn/open-apis/bot/v2/hook/abc", "飞书 Webhook 地址格式不正确"},
      {"feishu_webhook", "https://open.feishu.cn/open-apis/other/abc", "飞书 Webhook 地址格式不正确"},
      {"feishu_webhook", "https://open.feishu.cn/open-apis/bot/v2/hook/", "飞书 Webhook 地址格式不正确"},
  };
  for (const auto& c : cases) {
    SecretStore s(std::make_shared<MemoryKeyring>());
    EXPECT_EQ(put_refusal(s, c.name, c.value), c.message) << c.name << " " << c.value.value_or("(none)");
    EXPECT_EQ(s.is_set(c.name), !*c.message) << c.name;
  }
  SecretStore s(std::make_shared<MemoryKeyring>());
  s.put("anthropic_api_key", "  sk-ant-api03-abcdef \n");
  EXPECT_EQ(s.get("anthropic_api_key"), "sk-ant-api03-abcdef");
}

TEST(Secrets, UnknownNamesAreNotFound) {
  SecretStore s(std::make_shared<MemoryKeyring>());
  for (auto op : {0, 1, 2}) {
    try {
      if (op == 0) s.get("openai_api_key");
      if (op == 1) s.put("openai_api_key", "x-12345");
      if (op == 2) s.remove("openai_api_key");
      FAIL() << "no error for op " << op;
    } catch (const QxError& e) {
      EXPECT_EQ(e.code(), "NOT_FOUND");
      EXPECT_EQ(dump_json(e.detail_value()), R"({"resource":"secret","id":"openai_api_key"})");
    }
  }
}

TEST(Secrets, DeleteIgnoresMissingEntriesAndKeyringFailuresAreQuiet) {
  SecretStore s(std::make_shared<MemoryKeyring>());
  s.remove("finnhub_api_key");
  EXPECT_FALSE(s.is_set("finnhub_api_key"));
  s.put("finnhub_api_key", "fh-value-1");
  s.remove("finnhub_api_key");
  EXPECT_FALSE(s.is_set("finnhub_api_key"));

  SecretStore broken(std::make_shared<BrokenKeyring>());
  EXPECT_FALSE(broken.get("tushare_token").has_value());
  EXPECT_NO_THROW(broken.remove("tushare_token"));
}

// A key that cannot be stored is said in words naming where and why, never
// as the generic internal error.
TEST(Secrets, AKeyThatCannotBeStoredSaysWhereAndWhy) {
  TempDir dir;
  testing_db::write_file(dir / "not-a-folder", "x");
  std::filesystem::create_directories(dir / "damaged");
  testing_db::write_file(dir / "damaged" / "secrets.json", "{not json");
  struct Case {
    const char* name;
    std::shared_ptr<Keyring> keyring;
    std::string location;
    std::vector<std::string> said;
  };
  const auto file_at = [](const std::filesystem::path& p) { return std::make_shared<FileKeyring>(p); };
  const std::vector<Case> cases = {
      {"a locked keyring", std::make_shared<BrokenKeyring>(), "nowhere", {"nowhere 拒绝了写入"}},
      {"a folder that cannot be created", file_at(dir / "not-a-folder" / "quibex" / "secrets.json"),
       (dir / "not-a-folder" / "quibex" / "secrets.json").string(),
       {"无法创建文件夹 " + (dir / "not-a-folder" / "quibex").string(), "路径中有一级不是文件夹"}},
      {"a damaged file", file_at(dir / "damaged" / "secrets.json"), (dir / "damaged" / "secrets.json").string(),
       {"已损坏"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretStore s(c.keyring);
    try {
      s.put("tushare_token", "tok-12345");
      ADD_FAILURE() << "stored";
    } catch (const QxError& e) {
      EXPECT_EQ(e.http_status(), 500);
      EXPECT_EQ(e.code(), "INTERNAL");
      EXPECT_TRUE(e.message().starts_with("密钥无法保存到 " + c.location + "：")) << e.message();
      for (const auto& words : c.said) EXPECT_NE(e.message().find(words), std::string::npos) << e.message();
      EXPECT_EQ(e.detail_value(), (Json{{"key", "tushare_token"}, {"location", c.location}}));
    }
  }
}

TEST(Secrets, ValuesNeverReachTheLog) {
  TempDir dir;
  LogCapture logs(dir);
  auto keyring = std::make_shared<MemoryKeyring>();
  // A value stored by an earlier process is masked once it has been read.
  keyring->set("quibex", "zhipu_api_key", "zp-stored-earlier-9931");
  SecretStore s(keyring);
  s.put("deepseek_api_key", "  ds-secret-value-4242 ");
  EXPECT_TRUE(s.is_set("zhipu_api_key"));
  const log::Logger other("quibex.test");
  other.info("calling with ds-secret-value-4242 and zp-stored-earlier-9931");
  const std::string text = logs.text();
  EXPECT_NE(text.find("secret deepseek_api_key updated"), std::string::npos);
  EXPECT_EQ(text.find("ds-secret-value-4242"), std::string::npos) << text;
  EXPECT_EQ(text.find("zp-stored-earlier-9931"), std::string::npos) << text;
  EXPECT_NE(text.find("calling with *** and ***"), std::string::npos) << text;
}

TEST(Secrets, FileKeyringIsPrivateAndAtomic) {
  TempDir dir;
  const auto file = dir / "config" / "quibex" / "secrets.json";
  FileKeyring k(file);
  EXPECT_FALSE(k.get("quibex", "a").has_value());
  k.set("quibex", "a", "value-a");
  k.set("quibex", "b", "value-b");
  k.set("quibex", "a", "value-a2");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

  FileKeyring again(file);  // another process would read the same
  EXPECT_EQ(again.get("quibex", "a"), "value-a2");
  EXPECT_EQ(again.get("quibex", "b"), "value-b");
  again.remove("quibex", "a");
  EXPECT_FALSE(k.get("quibex", "a").has_value());
  EXPECT_THROW(k.remove("quibex", "a"), KeyringError);

  // A file opened up by someone else is restricted again on the next read.
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(k.get("quibex", "b"), "value-b");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A damaged file is a keyring failure, not an empty keyring.
  testing_db::write_file(file, "{not json");
  EXPECT_THROW(k.get("quibex", "b"), KeyringError);
}

TEST(Secrets, KeyringChosenByEnvironment) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  ::setenv("QUIBEX_KEYRING", "memory", 1);
  EXPECT_EQ(make_keyring()->kind(), "memory");
  ::setenv("QUIBEX_KEYRING", "file", 1);
  auto k = make_keyring();
  EXPECT_EQ(k->kind(), "file");
  EXPECT_EQ(k->location(), (dir / "cfg" / "quibex" / "secrets.json").string());
  ::setenv("QUIBEX_KEYRING", "bogus", 1);
  EXPECT_THROW(make_keyring(), std::invalid_argument);
  ::unsetenv("QUIBEX_KEYRING");
  ::unsetenv("XDG_CONFIG_HOME");
  // Without HOME the secrets file follows the password database's home
  // folder, as the data folder does.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  EXPECT_EQ(FileKeyring::default_path(), user_home() / ".config" / "quibex" / "secrets.json");
  EXPECT_EQ(user_home(), std::filesystem::path(::getpwuid(::getuid())->pw_dir));
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace qx::config
