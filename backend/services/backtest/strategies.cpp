#include "services/backtest/strategies.h"

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "core/db/stored_rows.h"
#include "data/text.h"
#include "services/backtest/block_lang.h"
#include "services/backtest/block_text.h"
#include "services/backtest/job.h"
#include "services/strategy_code/code_mode.h"

namespace qx::backtest {

namespace {
schemas::ValidationIssue issue_of(const Issue& i) { return {i.path, std::nullopt, i.message}; }
schemas::ValidationIssue issue_of(const strategy::CodeIssue& i) {
  return {std::nullopt, i.line ? std::optional<std::int64_t>(*i.line) : std::nullopt, i.message};
}

Json issues_json(const std::vector<schemas::ValidationIssue>& issues) {
  Json out = Json::array();
  for (const auto& i : issues) {
    out.push_back({{"path", i.path ? Json(*i.path) : Json()},
                   {"line", i.line ? Json(*i.line) : Json()},
                   {"message", i.message}});
  }
  return out;
}

// What a strategy row holds apart from its stamps.
struct Content {
  std::string name, mode;
  Json definition;
  std::optional<std::string> code;
  std::optional<schemas::BacktestSettings> settings;
};

void check(const Content& c) {
  const Json* definition = c.definition.is_null() ? nullptr : &c.definition;
  if (c.settings) ensure_valid(c.mode, definition, c.code, *c.settings);
  else ensure_valid(c.mode, definition, c.code);
}

[[noreturn]] void refuse(std::string_view mode, const std::vector<schemas::ValidationIssue>& errors) {
  throw QxError(mode == "blocks" ? "DSL_INVALID" : "CODE_INVALID", 400, errors.front().message,
                Json{{"errors", issues_json(errors)}});
}

// The stored columns: the name trimmed, an empty definition or settings
// object as null.
db::Params columns_of(const Content& c) {
  const bool has_def = c.definition.is_object() && !c.definition.empty();
  const bool has_settings = c.settings && !(c.settings->present == schema::Presence{});
  return {std::string(data::trim_text(c.name)), c.mode, has_def ? db::Value(dump_json(c.definition)) : db::Value(),
          c.code ? db::Value(*c.code) : db::Value(),
          has_settings ? db::Value(dump_json(settings_json(*c.settings))) : db::Value()};
}

Content content_of(const schemas::Strategy& s) {
  return {s.name, s.mode, s.definition.get(), s.code, s.settings};
}

[[noreturn]] void null_member(const char* name) {
  throw schema::ValidationError({{{std::string("body"), std::string(name)}, "不能为 null", "none_forbidden"}});
}
}  // namespace

schemas::ValidationResult validate(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                                   std::optional<std::string_view> rebalance, std::optional<std::string_view> market) {
  schemas::ValidationResult out;
  if (mode == "blocks") {
    if (!definition || definition->is_null() || (definition->is_object() && definition->empty())) {
      out.errors.push_back({std::string(), std::nullopt, "缺少积木策略定义"});
    } else {
      Validation v = validate_strategy(*definition, rebalance, market);
      for (const auto& i : v.errors) out.errors.push_back(issue_of(i));
      for (const auto& i : v.warnings) out.warnings.push_back(issue_of(i));
      if (v.ok()) {
        out.description = describe_strategy(*definition);
        out.code_preview = blocks_to_code(*definition);
      }
    }
  } else {
    strategy::CodeCheck c = strategy::check_code(code.value_or(""));
    for (const auto& i : c.errors) out.errors.push_back(issue_of(i));
    for (const auto& i : c.warnings) out.warnings.push_back(issue_of(i));
  }
  out.ok = out.errors.empty();
  return out;
}

void ensure_valid(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                  std::optional<std::string_view> rebalance, std::optional<std::string_view> market) {
  schemas::ValidationResult v = validate(mode, definition, code, rebalance, market);
  if (!v.ok) refuse(mode, v.errors);
}

void ensure_valid(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                  const schemas::BacktestSettings& settings) {
  ensure_valid(mode, definition, code, settings.rebalance, settings.market);
  // The document passed without the override, so a name the override alone
  // defines stays refused; this pass only adds the override's values.
  if (mode != "blocks" || settings.params.items.empty()) return;
  Validation v = validate_strategy(*definition, settings.rebalance, settings.market, &settings.params.items);
  if (v.ok()) return;
  std::vector<schemas::ValidationIssue> errors;
  for (const auto& i : v.errors) errors.push_back(issue_of(i));
  refuse(mode, errors);
}

schemas::Strategy StrategyService::get(std::int64_t id) const {
  auto row = user_db(rt_).one(
      "SELECT id, name, mode, definition, code, settings, created_at, updated_at, archived FROM strategies "
      "WHERE id = ?",
      {id});
  if (!row) throw not_found("strategy", Json(id));
  schemas::Strategy s;
  s.id = (*row)["id"].as_int();
  s.name = (*row)["name"].as_text();
  s.mode = (*row)["mode"].as_text();
  if (auto d = (*row)["definition"].opt_text()) s.definition = parse_json_or_throw(*d, "strategies");
  s.code = (*row)["code"].opt_text();
  if (auto t = (*row)["settings"].opt_text()) {
    Json j = parse_json_or_throw(*t, "strategies");
    // Settings saved under older rules that no longer pass read as none.
    if (j.is_object() && !j.empty()) {
      try {
        s.settings = schema::from_json<schemas::BacktestSettings>(j, "settings");
      } catch (const schema::ValidationError&) {
      }
    }
  }
  s.created_at = ZonedTime::parse((*row)["created_at"].as_text()).value_or(ZonedTime{});
  s.updated_at = ZonedTime::parse((*row)["updated_at"].as_text()).value_or(ZonedTime{});
  s.archived = (*row)["archived"].as_int() != 0;
  return s;
}

std::vector<schemas::StrategySummary> StrategyService::list(bool archived) const {
  auto rows = user_db(rt_).query(
      "SELECT s.id, s.name, s.mode, s.updated_at, "
      "(SELECT COUNT(*) FROM strategy_versions v WHERE v.strategy_id = s.id) AS versions, "
      "(SELECT r.id FROM backtest_runs r WHERE r.strategy_id = s.id ORDER BY r.created_at DESC, r.rowid DESC "
      "LIMIT 1) AS last_run FROM strategies s WHERE s.archived = ? ORDER BY s.updated_at DESC, s.id DESC",
      {archived ? 1 : 0});
  std::shared_ptr<RunStore> store;
  return db::read_each(rows, "strategies", [&](const db::SqlRow& row) {
    schemas::StrategySummary s;
    s.id = row["id"].as_int();
    s.name = row["name"].as_text();
    s.mode = row["mode"].as_text();
    s.updated_at = ZonedTime::parse(row["updated_at"].as_text()).value_or(ZonedTime{});
    s.versions = row["versions"].as_int();
    if (auto run = row["last_run"].opt_text()) {
      if (!store) store = run_store(rt_);
      // A damaged run costs the strategy its last-run line, not its place.
      try {
        s.last_run = run_brief(store->get(*run));
      } catch (const std::exception& e) {
        db::log_unreadable_row("backtest_runs", *run, e);
      }
    }
    return s;
  });
}

schemas::Strategy StrategyService::create(const schemas::StrategyIn& in) const {
  Content c{in.name, in.mode, in.definition.get(), in.code, in.settings};
  check(c);
  const std::string now = iso_utc(rt_.now());
  db::Params p = columns_of(c);
  p.push_back(now);
  p.push_back(now);
  const std::int64_t id = user_db(rt_).execute(
      "INSERT INTO strategies (name, mode, definition, code, settings, created_at, updated_at, archived) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
      p);
  return get(id);
}

schemas::Strategy StrategyService::patch(std::int64_t id, const schemas::StrategyPatch& p) const {
  if (p.present.has("name") && !p.name) null_member("name");
  if (p.present.has("mode") && !p.mode) null_member("mode");
  Content c = content_of(get(id));
  if (p.name) c.name = *p.name;
  if (p.mode) c.mode = *p.mode;
  if (p.present.has("definition")) c.definition = p.definition.get();
  if (p.present.has("code")) c.code = p.code;
  if (p.present.has("settings")) c.settings = p.settings;
  // A rename alone is never checked, so that a strategy whose stored content
  // no longer passes can still be renamed.
  if (p.present.has("mode") || p.present.has("definition") || p.present.has("code") || p.present.has("settings"))
    check(c);
  db::Params params = columns_of(c);
  params.push_back(iso_utc(rt_.now()));
  params.push_back(id);
  user_db(rt_).execute(
      "UPDATE strategies SET name = ?, mode = ?, definition = ?, code = ?, settings = ?, updated_at = ? WHERE id = ?",
      params);
  return get(id);
}

void StrategyService::archive(std::int64_t id) const {
  const std::int64_t n = user_db(rt_).execute("UPDATE strategies SET archived = 1, updated_at = ? WHERE id = ?",
                                                {iso_utc(rt_.now()), id});
  if (n == 0) throw not_found("strategy", Json(id));
}

schemas::Strategy StrategyService::duplicate(std::int64_t id) const {
  schemas::Strategy s = get(id);
  schemas::StrategyIn in;
  in.name = s.name + " 副本";
  in.mode = s.mode;
  in.definition = s.definition;
  in.code = s.code;
  in.settings = s.settings;
  return create(in);
}

std::optional<std::string> StrategyService::name_of(std::int64_t id) const {
  auto row = user_db(rt_).one("SELECT name FROM strategies WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return (*row)[0].as_text();
}

db::SQLite& user_db(Runtime& rt) {
  if (!rt.sqlite) throw internal_error();
  return *rt.sqlite;
}

schemas::RunBrief run_brief(const RunRecord& r) {
  auto metric = [&](const char* key) -> std::optional<double> {
    if (!r.metrics.is_object() || !r.metrics.contains(key) || !r.metrics[key].is_number()) return std::nullopt;
    return r.metrics[key].get<double>();
  };
  schemas::RunBrief b;
  b.id = r.id;
  b.strategy_id = r.strategy_id;
  b.version_id = r.version_id;
  b.kind = r.kind;
  b.status = r.status;
  b.created_at = ZonedTime::parse(r.created_at).value_or(ZonedTime{});
  if (r.finished_at) b.finished_at = ZonedTime::parse(*r.finished_at);
  b.ann_ret_pct = metric("ann_ret_pct");
  b.max_dd_pct = metric("max_dd_pct");
  b.sharpe = metric("sharpe");
  if (auto t = metric("trades")) b.trades = static_cast<std::int64_t>(*t);
  return b;
}

}  // namespace qx::backtest
