// Runs against a real Secret Service: started by run_with_keyring.sh under its
// own D-Bus session with an unlocked gnome-keyring-daemon.
#include "core/config/secrets.h"

namespace qx::config {
namespace {

TEST(SecretService, StoresReadsAndDeletes) {
  if (!SecretServiceKeyring::available()) GTEST_SKIP() << "no Secret Service on this session bus";
  ::setenv("QUIBEX_KEYRING", "secret-service", 1);
  auto keyring = make_keyring();
  ASSERT_EQ(keyring->kind(), "secret-service");
  SecretStore store(keyring);
  store.remove("tushare_token");
  EXPECT_FALSE(store.is_set("tushare_token"));
  store.put("tushare_token", "  令牌-value-1 ");
  EXPECT_EQ(store.get("tushare_token"), "令牌-value-1");
  store.put("tushare_token", "value-2");
  EXPECT_EQ(keyring->get("quibex", "tushare_token"), "value-2");
  store.remove("tushare_token");
  EXPECT_FALSE(store.is_set("tushare_token"));
  EXPECT_THROW(keyring->remove("quibex", "tushare_token"), KeyringError);
}

}  // namespace
}  // namespace qx::config
