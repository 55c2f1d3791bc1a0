// Settings routes (/api/v1/settings): read all settings, change some. A change
// is stored first; then the services that read the changed keys are told
// (network policy and the overseas sources' breakers, the assistant), and a
// `settings_changed` notice goes out. A service that fails to take the change
// is logged and does not fail the request: the values are stored already, so
// the answer must show them.
#include <set>

#include "api/common.h"
#include "services/alerts/alert_engine.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/config/network.h"
#include "core/config/settings.h"
#include "data/router/source_router.h"
#include "schemas/settings.h"

namespace qx::api {
namespace {

const log::Logger lg("quibex.api.settings");
constexpr std::string_view kSettingsSource = "db";

config::SettingsStore& store_of(const Runtime& rt) {
  if (!rt.settings) throw std::logic_error("the runtime has no settings store");
  return *rt.settings;
}

schemas::Settings settings_record(const Json& all) {
  schemas::Settings s;
  schema::for_each_field<schemas::Settings>([&](auto ptr, const schema::FieldInfo& f) {
    auto it = all.find(f.json_name);
    if (it != all.end()) (s.*ptr).value = schema::AnyJson(*it);
  });
  return s;
}

bool any_starts_with(const std::vector<std::string>& keys, std::string_view prefix) {
  return std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.starts_with(prefix); });
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Runs one follow-up of a change; a failure is logged, never raised.
template <class F>
void follow_up(std::string_view what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    lg.exception("settings change: " + std::string(what) + " failed", e);
  }
}

void apply_change(Runtime& rt, const std::vector<std::string>& keys) {
  if (any_starts_with(keys, "network.")) {
    follow_up("network policy", [&] { config::apply_network_policy(*rt.settings); });
    if (rt.router) {
      follow_up("overseas source reset", [&] {
        std::set<std::string> overseas;
        for (const auto& g : config::source_domains()) {
          if (g.region == "overseas") overseas.insert(g.id);
        }
        rt.router->reset_sources(overseas);
      });
    }
  }
  if (rt.ai && (contains(keys, "ai.provider") || contains(keys, "ai.channels"))) {
    follow_up("assistant reload", [&] { rt.ai->reload(); });
  }
  if (rt.alerts && any_starts_with(keys, "alerts.")) follow_up("alert engine reload", [&] { rt.alerts->reload(); });
  if (rt.bus) {
    follow_up("settings_changed notice", [&] {
      rt.bus->publish("system", Json{{"kind", "settings_changed"}, {"keys", keys}});
    });
  }
}

}  // namespace

void add_settings_routes(RouteGroup& g) {
  g.get("", [](const Call& call) {
     return envelope(call.rt, kSettingsSource, settings_record(store_of(call.rt).all()));
   }).summary("全部设置");

  g.patch("", [](const Call& call, const NoParams&, const schemas::SettingsPatch& body) {
     Json patch = Json::object();
     for (const auto& [key, value] : body) patch[key] = value.get();
     // Validates the whole patch and stores it all or nothing (400 otherwise,
     // the empty patch included).
     std::vector<std::string> keys = store_of(call.rt).patch(patch);
     apply_change(call.rt, keys);
     return envelope(call.rt, kSettingsSource, settings_record(store_of(call.rt).all()));
   }).summary("修改设置");
}

}  // namespace qx::api
