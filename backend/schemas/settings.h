// Records of the settings routes (/api/v1/settings): the full settings object
// with its 29 keys in the settings store's order. Each member carries the
// stored JSON value exactly as the store holds it (integers stay integers);
// the member's kind and rules only describe it in the API description.
// Plain values; safe to use from any thread.
#pragma once
#include <string>

#include "core/app/envelope.h"

namespace qx::schemas {

// How a setting's value is described: its JSON kind.
enum class SettingKind { text, boolean, integer, number, object, bool_map, text_map };

// K is only a compile-time tag. Settings of different kinds are distinct types with the same
// single JSON member, so overloads can tell them apart by type while nothing extra is stored or
// sent.
template <SettingKind K>
struct SettingValue {
  schema::AnyJson value;
  bool operator==(const SettingValue&) const = default;
};

// K plays no part in the output: the wrapped JSON goes on to the AnyJson writer as it is, so an
// integer setting holding 15 is not turned into 15.0 here.
template <SettingKind K>
void write_leaf(Json& out, const SettingValue<K>& v) {
  schema::write_leaf(out, v.value);
}
// K is not consulted while reading either, so a string handed to a BoolSetting is not turned down
// for its kind at this point. Code that needs a true boolean must test the stored value itself.
template <SettingKind K>
void read_leaf(const Json& in, SettingValue<K>& out, schema::Reader& r) {
  schema::read_leaf(in, out.value, r);
}
// The unnamed pointer only lets the compiler deduce K, so a schema can be built without any value
// at hand. For the two map kinds the type is written to the node that schema_map returns, not to
// out, and so describes the map's values: bool_map gives a map of booleans.
template <SettingKind K>
void schema_leaf(Json& out, const SettingValue<K>*) {
  using schema::jv::schema_type;
  // The last branch takes SettingKind::object and also catches any kind that has no branch of its
  // own. A kind added to the enum compiles without a change here but is then described as an
  // object.
  if constexpr (K == SettingKind::text) schema_type(out, "string");
  else if constexpr (K == SettingKind::boolean) schema_type(out, "boolean");
  else if constexpr (K == SettingKind::integer) schema_type(out, "integer");
  else if constexpr (K == SettingKind::number) schema_type(out, "number");
  else if constexpr (K == SettingKind::bool_map) schema_type(schema::jv::schema_map(out), "boolean");
  else if constexpr (K == SettingKind::text_map) schema_type(schema::jv::schema_map(out), "string");
  else schema_type(out, "object");
}
// The label is the same for each kind; the difference between kinds shows only through
// schema_leaf.
template <SettingKind K>
std::string label_leaf(const SettingValue<K>*) {
  return "Any";
}

using TextSetting = SettingValue<SettingKind::text>;
using BoolSetting = SettingValue<SettingKind::boolean>;
using IntSetting = SettingValue<SettingKind::integer>;
using NumberSetting = SettingValue<SettingKind::number>;
using ObjectSetting = SettingValue<SettingKind::object>;
using BoolMapSetting = SettingValue<SettingKind::bool_map>;
using TextMapSetting = SettingValue<SettingKind::text_map>;

// Members in the settings store's key order; wire names are the keys.
struct Settings {
  // A C++ member cannot contain a dot, so these identifiers use underscores and rules() supplies
  // the dotted key. A new setting needs a member here, a name() there and an entry in the
  // QX_RECORD list.
  TextSetting ui_theme;
  TextSetting ui_updown;
  BoolSetting ui_watchlist_panel;
  IntSetting ui_heatmap_refresh_sec;
  IntSetting quotes_poll_sec;
  IntSetting quotes_poll_sec_delayed;
  BoolMapSetting news_sources;
  TextSetting network_proxy_mode;
  TextSetting network_proxy_url;
  TextMapSetting network_routes;
  TextSetting data_cn_backfill_scope;
  TextSetting data_sec_user_agent;
  TextSetting ai_provider;
  ObjectSetting ai_channels;
  TextMapSetting ai_models;
  TextMapSetting ai_effort;
  NumberSetting ai_monthly_budget_usd;
  BoolSetting ai_background_news_scoring;
  BoolSetting ai_background_daily_summary;
  BoolSetting ai_tools_personal_data;
  BoolSetting alerts_channel_mac;
  BoolSetting alerts_channel_feishu;
  ObjectSetting alerts_quiet_hours;
  ObjectSetting reports_auto_push;
  IntSetting pm_relations_seed_version;
  NumberSetting options_risk_free_us;
  NumberSetting options_risk_free_cn;
  ObjectSetting backtest_defaults;
  NumberSetting backtest_deviation_threshold_pct;

  // The dotted keys cannot be derived from the members by a fixed replacement:
  // ai_background_news_scoring becomes ai.background.news_scoring, while ai_tools_personal_data
  // becomes ai.tools_personal_data. Each name is therefore spelled out.
  static void rules(schema::Rules<Settings>& r) {
    r(&Settings::ui_theme).name("ui.theme").one_of({"dark", "light", "system"});
    r(&Settings::ui_updown).name("ui.updown").one_of({"red_up", "green_up"});
    r(&Settings::ui_watchlist_panel).name("ui.watchlist_panel");
    r(&Settings::ui_heatmap_refresh_sec).name("ui.heatmap_refresh_sec").ge(10).le(600);
    r(&Settings::quotes_poll_sec).name("quotes.poll_sec").ge(3).le(60);
    // The delayed interval has a higher floor than the normal one, 15 against 3, so a value of 10
    // fits quotes.poll_sec but lies below this range.
    r(&Settings::quotes_poll_sec_delayed).name("quotes.poll_sec_delayed").ge(15).le(600);
    r(&Settings::news_sources).name("news.sources");
    r(&Settings::network_proxy_mode).name("network.proxy_mode").one_of({"auto", "manual", "off"});
    r(&Settings::network_proxy_url).name("network.proxy_url");
    r(&Settings::network_routes).name("network.routes");
    r(&Settings::data_cn_backfill_scope).name("data.cn_backfill_scope").one_of({"core", "all"});
    r(&Settings::data_sec_user_agent).name("data.sec_user_agent");
    r(&Settings::ai_provider)
        .name("ai.provider")
        .one_of({"api", "subscription", "codex", "antigravity", "deepseek", "zhipu", "local"});
    r(&Settings::ai_channels).name("ai.channels");
    r(&Settings::ai_models).name("ai.models");
    r(&Settings::ai_effort).name("ai.effort");
    r(&Settings::ai_monthly_budget_usd).name("ai.monthly_budget_usd").ge(0).le(10000);
    r(&Settings::ai_background_news_scoring).name("ai.background.news_scoring");
    r(&Settings::ai_background_daily_summary).name("ai.background.daily_summary");
    r(&Settings::ai_tools_personal_data).name("ai.tools_personal_data");
    r(&Settings::alerts_channel_mac).name("alerts.channel_mac");
    r(&Settings::alerts_channel_feishu).name("alerts.channel_feishu");
    r(&Settings::alerts_quiet_hours).name("alerts.quiet_hours");
    r(&Settings::reports_auto_push).name("reports.auto_push");
    // Only a lower bound is given, which leaves the version free to grow.
    r(&Settings::pm_relations_seed_version).name("pm.relations_seed_version").ge(0);
    r(&Settings::options_risk_free_us).name("options.risk_free_us").ge(0).le(0.2);
    r(&Settings::options_risk_free_cn).name("options.risk_free_cn").ge(0).le(0.2);
    r(&Settings::backtest_defaults).name("backtest.defaults");
    r(&Settings::backtest_deviation_threshold_pct).name("backtest.deviation_threshold_pct").ge(0.5).le(50);
  }
};
// The list repeats the declaration order, which is the store's key order; keep both in step when a
// setting is added or moved.
QX_RECORD(Settings, ui_theme, ui_updown, ui_watchlist_panel, ui_heatmap_refresh_sec, quotes_poll_sec,
          quotes_poll_sec_delayed, news_sources, network_proxy_mode, network_proxy_url, network_routes,
          data_cn_backfill_scope, data_sec_user_agent, ai_provider, ai_channels, ai_models, ai_effort,
          ai_monthly_budget_usd, ai_background_news_scoring, ai_background_daily_summary, ai_tools_personal_data,
          alerts_channel_mac, alerts_channel_feishu, alerts_quiet_hours, reports_auto_push,
          pm_relations_seed_version, options_risk_free_us, options_risk_free_cn, backtest_defaults,
          backtest_deviation_threshold_pct)

// A settings patch as received: keys and new values in the order given.
using SettingsPatch = schema::NamedMap<schema::AnyJson>;

}  // namespace qx::schemas
