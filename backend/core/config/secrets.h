// Secrets: API keys, tokens and the Feishu webhook, kept in the desktop
// keyring under the service name "quibex", never in the databases or in the
// data folder. SecretStore is the backend's only access to them: a fixed
// table of 8 known names. Values are used only inside the backend; every
// value read or written is registered with the log masking, so no log line
// ever shows it.
//
// Keyring back ends (make_keyring, chosen by QUIBEX_KEYRING):
//   "secret-service"  libsecret (the desktop's Secret Service over D-Bus);
//   "file"            ${XDG_CONFIG_HOME:-~/.config}/quibex/secrets.json,
//                     folder 0700, file 0600, replaced atomically; outside the
//                     data folder and its backups; a warning is logged;
//   "memory"          in memory only (tests and tools);
//   unset / "auto"    the Secret Service when one answers, else the file.
//
// Thread-safety: SecretStore serialises every keyring call under its lock;
// any thread may call it. Keyrings are used only through a SecretStore.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qx::config {

// A failure of the keyring itself (not "no such entry"). what() is for the
// log; reason() says in the user's words what could not be done and where
// (empty when the keyring gave no such words).
class KeyringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  KeyringError(const std::string& what, std::string reason) : std::runtime_error(what), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The stored password, or nullopt when there is none. Throws KeyringError.
  virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
  // Stores (replaces) a password. Throws KeyringError.
  virtual void set(const std::string& service, const std::string& account, const std::string& value) = 0;
  // Deletes a password; throws KeyringError, also when there is no entry.
  virtual void remove(const std::string& service, const std::string& account) = 0;
  // "secret-service", "file" or "memory".
  virtual std::string kind() const = 0;
  // A human-readable place for the system status ("Secret Service", the file path).
  virtual std::string location() const = 0;
};

class MemoryKeyring final : public Keyring {
 public:
  std::optional<std::string> get(const std::string& service, const std::string& account) override;
  void set(const std::string& service, const std::string& account, const std::string& value) override;
  void remove(const std::string& service, const std::string& account) override;
  std::string kind() const override { return "memory"; }
  std::string location() const override { return "memory"; }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// {"<service>": {"<account>": "<value>"}} in a 0600 file inside a 0700 folder.
class FileKeyring final : public Keyring {
 public:
  explicit FileKeyring(std::filesystem::path file);
  // ${XDG_CONFIG_HOME:-~/.config}/quibex/secrets.json, the home folder taken
  // from the password database when HOME is unset (as the data folder is).
  static std::filesystem::path default_path();

  std::optional<std::string> get(const std::string& service, const std::string& account) override;
  void set(const std::string& service, const std::string& account, const std::string& value) override;
  void remove(const std::string& service, const std::string& account) override;
  std::string kind() const override { return "file"; }
  std::string location() const override { return file_.string(); }

 private:
  std::filesystem::path file_;
  std::mutex mu_;
};

// The Secret Service through libsecret; entries carry the attributes
// "service" and "account".
class SecretServiceKeyring final : public Keyring {
 public:
  // Whether a Secret Service answers on the session bus and has a default
  // collection to store into.
  static bool available();

  std::optional<std::string> get(const std::string& service, const std::string& account) override;
  void set(const std::string& service, const std::string& account, const std::string& value) override;
  void remove(const std::string& service, const std::string& account) override;
  std::string kind() const override { return "secret-service"; }
  std::string location() const override { return "Secret Service"; }
};

// The keyring chosen by QUIBEX_KEYRING (see above). Throws KeyringError for
// "secret-service" when none answers, std::invalid_argument for an unknown
// value.
std::shared_ptr<Keyring> make_keyring();

// An HTTPS custom-bot address of the Feishu or Lark open platform (port 443,
// no user information, path under /open-apis/bot/v2/hook/): the one form the
// store keeps as feishu_webhook and the Feishu sender posts to.
bool is_feishu_webhook(const std::string& value);

struct SecretDef {
  std::string name;
  std::string label;
  std::vector<std::string> used_by;
};

// SECRETS: the 8 known secrets in list order.
const std::vector<SecretDef>& secret_defs();

class SecretStore {
 public:
  static constexpr const char* kService = "quibex";

  explicit SecretStore(std::shared_ptr<Keyring> keyring);

  // Every operation raises QxError NOT_FOUND (resource "secret") for a name
  // that is not one of the 8.

  // The value, or nullopt when absent or empty. Never fails on keyring
  // errors: they are logged as a warning (name and failure type only) and
  // give nullopt. A value read is registered for log masking.
  std::optional<std::string> get(std::string_view name);
  bool is_set(std::string_view name) { return get(name).has_value(); }
  // Stores the trimmed value. Raises BAD_REQUEST (detail.key the name) for an
  // empty value ("密钥不能为空"), an Anthropic key without its prefix, a
  // webhook that is not a Feishu or Lark custom bot; a keyring failure is a
  // 500 INTERNAL saying that keys cannot be stored, where and why (detail.key
  // and detail.location, the keyring's location).
  void put(std::string_view name, const std::optional<std::string>& value);
  // Deletes; keyring failures (a missing entry included) are only logged.
  void remove(std::string_view name);

  const Keyring& keyring() const { return *keyring_; }

 private:
  const SecretDef& require(std::string_view name) const;
  std::shared_ptr<Keyring> keyring_;
  std::mutex mu_;
};

}  // namespace qx::config
