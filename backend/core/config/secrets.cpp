#include "core/config/secrets.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/base/app_dirs.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/write_failure.h"
#include "core/config/url.h"

namespace qx::config {
namespace {

const log::Logger lg("quibex.secrets");

// The fixed beginning of the vendor's API keys.
constexpr std::string_view kAnthropicPrefix = "sk-ant-";
// Custom-bot webhooks of the Feishu and Lark open platforms.
constexpr std::string_view kWebhookHosts[] = {"open.feishu.cn", "open.larksuite.com"};
constexpr std::string_view kWebhookPath = "/open-apis/bot/v2/hook/";

std::string trim_secrets(std::string_view s) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A failure of the secrets file or its folder, for the log and in the user's
// words ("无法写入文件夹 …（没有写入权限）"), from the errno of the failed call.
KeyringError file_failure(const std::string& what, const std::string& doing, const std::filesystem::path& place,
                          int err) {
  return KeyringError(what + ": " + std::strerror(err),
                      doing + " " + place.string() + "（" + write_failure_reason(err) + "）");
}

}  // namespace

bool is_feishu_webhook(const std::string& value) {
  const auto url = parse_url(value);
  if (!url || url->scheme != "https" || !url->user.empty() || !url->password.empty()) return false;
  if (url->port && *url->port != 443) return false;
  bool host_ok = false;
  for (auto h : kWebhookHosts) host_ok = host_ok || url->host == h;
  return host_ok && url->path.size() > kWebhookPath.size() && url->path.rfind(kWebhookPath, 0) == 0;
}

// ---------------------------------------------------------------------------
// MemoryKeyring

std::optional<std::string> MemoryKeyring::get(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeyring::set(const std::string& service, const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[{service, account}] = value;
}

void MemoryKeyring::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.erase({service, account}) == 0) throw KeyringError("no such entry");
}

// ---------------------------------------------------------------------------
// FileKeyring

FileKeyring::FileKeyring(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path FileKeyring::default_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    try {
      base = user_home() / ".config";
    } catch (const std::runtime_error&) {
      throw KeyringError("no home folder for the secrets file");
    }
  }
  return base / "quibex" / "secrets.json";
}

namespace {

Json read_secrets_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // A missing folder on the way is no file yet; a folder that cannot be
    // searched is a failure.
    if (errno == ENOENT || errno == ENOTDIR) return Json::object();
    throw file_failure("cannot read the secrets file", "无法读取文件", file, errno);
  }
  if (st.st_mode & 077) {
    lg.warning("secrets file {} was readable by others; restricting it to its owner", file.string());
    if (::chmod(file.c_str(), 0600) != 0) throw KeyringError(errno_text("cannot restrict the secrets file"));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw KeyringError("cannot read the secrets file");
  std::ostringstream text;
  text << in.rdbuf();
  Json j = parse_json(text.str());
  if (j.is_discarded() || !j.is_object()) {
    throw KeyringError("the secrets file is damaged", "文件 " + file.string() + " 已损坏，可把它移到别处后重新保存密钥");
  }
  return j;
}

void write_secrets_file(const std::filesystem::path& file, const Json& j) {
  const auto dir = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw file_failure("cannot create the secrets folder", "无法创建文件夹", dir, ec.value());
  if (::chmod(dir.c_str(), 0700) != 0) {
    throw file_failure("cannot restrict the secrets folder", "无法设置文件夹权限", dir, errno);
  }
  std::string tmpl = (dir / ".secrets-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) throw file_failure("cannot write the secrets file", "无法写入文件夹", dir, errno);
  const std::string text = j.dump(2);
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t off = 0;
  while (ok && off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmpl.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    throw file_failure("cannot write the secrets file", "无法写入文件", file, err);
  }
  // The rename itself must survive a crash.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::optional<std::string> FileKeyring::get(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  const Json j = read_secrets_file(file_);
  auto s = j.find(service);
  if (s == j.end() || !s->is_object()) return std::nullopt;
  auto a = s->find(account);
  if (a == s->end() || !a->is_string()) return std::nullopt;
  return a->get<std::string>();
}

void FileKeyring::set(const std::string& service, const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  Json j = read_secrets_file(file_);
  if (!j.contains(service) || !j[service].is_object()) j[service] = Json::object();
  j[service][account] = value;
  write_secrets_file(file_, j);
}

void FileKeyring::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  Json j = read_secrets_file(file_);
  if (!j.contains(service) || !j[service].is_object() || !j[service].contains(account)) {
    throw KeyringError("no such entry");
  }
  j[service].erase(account);
  write_secrets_file(file_, j);
}

// ---------------------------------------------------------------------------
// SecretServiceKeyring

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x;
    std::memset(&x, 0, sizeof x);
    x.name = "com.quibex.app.Secret";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0].name = "service";
    x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    x.attributes[1].name = "account";
    x.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return x;
  }();
  return &s;
}

[[noreturn]] void throw_gerror(GError* err, const char* what) {
  std::string msg = std::string(what) + ": " + (err && err->message ? err->message : "unknown failure");
  if (err) g_error_free(err);
  throw KeyringError(msg);
}

}  // namespace

bool SecretServiceKeyring::available() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) {
    if (err) g_error_free(err);
    return false;
  }
  SecretCollection* col =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  if (err) g_error_free(err);
  const bool ok = col != nullptr;
  if (col) g_object_unref(col);
  g_object_unref(svc);
  return ok;
}

std::optional<std::string> SecretServiceKeyring::get(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                          account.c_str(), nullptr);
  if (err) throw_gerror(err, "Secret Service lookup failed");
  if (!pw) return std::nullopt;
  std::string out(pw);
  secret_password_free(pw);
  return out;
}

void SecretServiceKeyring::set(const std::string& service, const std::string& account, const std::string& value) {
  GError* err = nullptr;
  const std::string label = service + ": " + account;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &err, "service", service.c_str(), "account", account.c_str(),
                                                 nullptr);
  if (!ok || err) throw_gerror(err, "Secret Service store failed");
}

void SecretServiceKeyring::remove(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (err) throw_gerror(err, "Secret Service delete failed");
  if (!removed) throw KeyringError("no such entry");
}

std::shared_ptr<Keyring> make_keyring() {
  const char* env = std::getenv("QUIBEX_KEYRING");
  const std::string choice = env ? env : "";
  if (choice == "memory") return std::make_shared<MemoryKeyring>();
  if (choice == "secret-service") {
    if (!SecretServiceKeyring::available()) throw KeyringError("no Secret Service answers on the session bus");
    return std::make_shared<SecretServiceKeyring>();
  }
  if (choice == "file") {
    auto k = std::make_shared<FileKeyring>(FileKeyring::default_path());
    lg.warning("secrets are kept in the file {} (QUIBEX_KEYRING=file), not in the system keyring", k->location());
    return k;
  }
  if (!choice.empty() && choice != "auto") throw std::invalid_argument("unknown QUIBEX_KEYRING value: " + choice);
  if (SecretServiceKeyring::available()) return std::make_shared<SecretServiceKeyring>();
  auto k = std::make_shared<FileKeyring>(FileKeyring::default_path());
  lg.warning("no Secret Service answers; secrets are kept in the file {} (owner-only access)", k->location());
  return k;
}

// ---------------------------------------------------------------------------
// SecretStore

const std::vector<SecretDef>& secret_defs() {
  static const std::vector<SecretDef> defs = {
      {"anthropic_api_key", "Anthropic API Key", {"AI 助手", "AI 报告", "AI 选股", "AI 生成策略"}},
      {"deepseek_api_key", "DeepSeek API Key", {"AI（DeepSeek 通道）"}},
      {"zhipu_api_key", "智谱 API Key", {"AI（智谱通道）"}},
      {"tushare_token", "Tushare Token", {"备用数据源"}},
      {"feishu_webhook", "飞书 Webhook 地址", {"提醒推送", "日报推送"}},
      {"feishu_secret", "飞书签名密钥", {"提醒推送", "日报推送"}},
      {"finnhub_api_key", "Finnhub API Key", {"美股内部人交易", "财报日历"}},
      {"openfigi_api_key", "OpenFIGI API Key", {"13F 代码映射"}},
  };
  return defs;
}

SecretStore::SecretStore(std::shared_ptr<Keyring> keyring) : keyring_(std::move(keyring)) {}

const SecretDef& SecretStore::require(std::string_view name) const {
  for (const auto& d : secret_defs()) {
    if (d.name == name) return d;
  }
  throw not_found("secret", std::string(name));
}

std::optional<std::string> SecretStore::get(std::string_view name) {
  const SecretDef& def = require(name);
  std::optional<std::string> value;
  try {
    std::lock_guard<std::mutex> lock(mu_);
    value = keyring_->get(SecretStore::kService, def.name);
  } catch (const std::exception& e) {
    // The failure's type only: a keyring message could carry anything.
    lg.warning("reading secret {} failed: {}", def.name,
               dynamic_cast<const KeyringError*>(&e) ? "KeyringError" : "unexpected error");
    return std::nullopt;
  }
  if (!value || value->empty()) return std::nullopt;
  log::register_secret(*value);
  return value;
}

void SecretStore::put(std::string_view name, const std::optional<std::string>& raw) {
  const SecretDef& def = require(name);
  const std::string value = trim_secrets(raw.value_or(""));
  if (value.empty()) throw bad_request("密钥不能为空", Json{{"key", def.name}});
  if (def.name == "anthropic_api_key" && value.rfind(kAnthropicPrefix, 0) != 0) {
    throw bad_request("Anthropic API Key 应以 " + std::string(kAnthropicPrefix) + " 开头", Json{{"key", def.name}});
  }
  if (def.name == "feishu_webhook" && !is_feishu_webhook(value)) {
    throw bad_request("飞书 Webhook 地址格式不正确", Json{{"key", def.name}});
  }
  log::register_secret(value);
  try {
    std::lock_guard<std::mutex> lock(mu_);
    keyring_->set(SecretStore::kService, def.name, value);
  } catch (const KeyringError& e) {
    lg.error("storing secret {} failed: {}", def.name, e.what());
    const std::string where = keyring_->location();
    const std::string why = e.reason().empty() ? where + " 拒绝了写入，请确认它可用且已解锁" : e.reason();
    throw QxError("INTERNAL", 500, "密钥无法保存到 " + where + "：" + why,
                  Json{{"key", def.name}, {"location", where}});
  }
  lg.info("secret {} updated", def.name);
}

void SecretStore::remove(std::string_view name) {
  const SecretDef& def = require(name);
  try {
    std::lock_guard<std::mutex> lock(mu_);
    keyring_->remove(SecretStore::kService, def.name);
  } catch (const KeyringError&) {
    lg.debug("deleting secret {} failed: KeyringError", def.name);
  } catch (const std::exception&) {
    lg.debug("deleting secret {} failed: error", def.name);
  }
  lg.info("secret {} deleted", def.name);
}

}  // namespace qx::config
