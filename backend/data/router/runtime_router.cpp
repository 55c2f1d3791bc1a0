#include "data/router/runtime_router.h"

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "core/db/sqlite.h"
#include "data/router/registration.h"
#include "data/router/source_catalog.h"
#include "data/store/securities_repo.h"

namespace qx {

void build_runtime_router(Runtime& rt) {
  load_providers();
  RouterOptions o;
  o.bus = rt.bus;
  o.clock = rt.service_clock();
  auto router = std::make_shared<SourceRouter>(std::move(o));
  if (rt.sqlite) {
    router->set_stats_sink(StatsSink(rt.sqlite, rt.service_clock()));
    restore_cooldowns(*router, *rt.sqlite);
  }
  rt.router = std::move(router);
}

ProviderOps runtime_provider_ops(const Runtime& rt) {
  ProviderOps ops;
  if (auto securities = rt.securities) {
    ops.cn_symbols = [securities] { return securities->symbols("cn"); };
    ops.shares = [securities](const std::vector<std::string>& symbols) { return securities->shares(symbols); };
  }
  if (auto settings = rt.settings) {
    ops.sec_user_agent = [settings]() -> std::optional<std::string> {
      Json v = settings->get("data.sec_user_agent");
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
      return v.get<std::string>();
    };
  }
  if (auto secrets = rt.secrets) {
    ops.secret = [secrets](std::string_view name) -> std::optional<std::string> {
      try {
        return secrets->get(name);
      } catch (const std::exception&) {  // not one of the known secrets
        return std::nullopt;
      }
    };
  }
  return ops;
}

void build_provider_context(Runtime& rt) { provider_context().inject(runtime_provider_ops(rt)); }

}  // namespace qx
