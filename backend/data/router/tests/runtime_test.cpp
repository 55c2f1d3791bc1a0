// The runtime's router and provider-context steps: a runtime built with them
// has a router whose statistics reach the user database and whose refusal
// cooldowns come back from it, and providers read the settings and secrets.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "core/app/runtime.h"
#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/router/runtime_router.h"
#include "stubs.h"

namespace qx::router_test {
namespace {

namespace fs = std::filesystem;

class RuntimeSteps : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("qx-router-runtime-" + std::to_string(::getpid()));
  RuntimeBuilders builders;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db::migrate_sqlite(dir / "user.sqlite3");
    builders.router = build_runtime_router;
    builders.provider_context = build_provider_context;
  }
  void TearDown() override {
    provider_context().reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<Runtime> runtime() {
    RuntimeOptions o;
    DataPaths paths;
    paths.root = dir;
    o.paths = paths;
    o.token = "t";
    o.start_scheduler = false;
    o.builders = &builders;
    o.secrets = std::make_shared<config::SecretStore>(std::make_shared<config::MemoryKeyring>());
    return Runtime::create(std::move(o));
  }
};

TEST_F(RuntimeSteps, RouterWithSinkAndRestoredCooldowns) {
  {
    auto rt = runtime();
    ASSERT_TRUE(rt->router);
    EXPECT_EQ(rt->router->health().size(), 116u);  // the registration list is applied
    // A refusal recorded by an earlier run, two minutes ago.
    rt->sqlite->execute(
        "INSERT INTO source_stats (capability, impl_id, last_error, last_error_at, calls, failures, updated_at) "
        "VALUES ('cn.spot', 'em.stock_zh_a_spot_em', 'RemoteDisconnected: Remote end closed connection', ?, 1, 1, ?)",
        {iso_utc(std::chrono::system_clock::now() - std::chrono::minutes(2)), iso_utc(std::chrono::system_clock::now())});
  }
  auto rt = runtime();
  auto refused = rt->router->refused_pools();
  ASSERT_TRUE(refused.count("em_push2"));
  EXPECT_NEAR(refused.at("em_push2"), 1680.0, 5.0);

  // Statistics of this run reach the table.
  EXPECT_THROW(rt->router->fetch("cn.symbols"), QxError);  // not built: not counted, nothing written
  EXPECT_EQ(rt->sqlite->scalar("SELECT COUNT(*) FROM source_stats").as_int(), 1);
}

TEST_F(RuntimeSteps, ProviderContextReadsSettingsAndSecrets) {
  EXPECT_EQ(provider_context().sec_user_agent(), std::nullopt);
  auto rt = runtime();
  EXPECT_EQ(provider_context().sec_user_agent(), std::nullopt);  // empty setting
  rt->settings->set("data.sec_user_agent", "Jane Doe jane@example.com");
  EXPECT_EQ(provider_context().sec_user_agent(), "Jane Doe jane@example.com");
  rt->secrets->put("openfigi_api_key", "figi-key-123456");
  EXPECT_EQ(provider_context().secret("openfigi_api_key"), "figi-key-123456");
  EXPECT_EQ(provider_context().secret("not_a_secret"), std::nullopt);
  EXPECT_TRUE(provider_context().cn_symbols().empty());
  EXPECT_EQ(provider_context().shares({"SH:600519"}).column_names(),
            (std::vector<std::string>{"symbol", "total_shares", "float_shares"}));
}

}  // namespace
}  // namespace qx::router_test
