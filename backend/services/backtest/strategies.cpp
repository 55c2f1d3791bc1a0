#include "services/backtest/strategies.h"

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "services/backtest/block_lang.h"
#include "services/backtest/block_text.h"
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

db::SQLite& sqlite_of(Runtime& rt) {
  if (!rt.sqlite) throw internal_error();
  return *rt.sqlite;
}
}  // namespace

schemas::ValidationResult validate(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                                   std::optional<std::string_view> rebalance, std::optional<std::string_view> market) {
  schemas::ValidationResult out;
  if (mode == "blocks") {
    if (!definition || definition->is_null()) {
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
  if (v.ok) return;
  throw QxError(mode == "blocks" ? "DSL_INVALID" : "CODE_INVALID", 400, v.errors.front().message,
                Json{{"errors", issues_json(v.errors)}});
}

schemas::Strategy StrategyService::get(std::int64_t id) const {
  auto row = sqlite_of(rt_).one(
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
    if (j.is_object() && !j.empty()) s.settings = schema::from_json<schemas::BacktestSettings>(j, "settings");
  }
  s.created_at = ZonedTime::parse((*row)["created_at"].as_text()).value_or(ZonedTime{});
  s.updated_at = ZonedTime::parse((*row)["updated_at"].as_text()).value_or(ZonedTime{});
  s.archived = (*row)["archived"].as_int() != 0;
  return s;
}

std::optional<std::string> StrategyService::name_of(std::int64_t id) const {
  auto row = sqlite_of(rt_).one("SELECT name FROM strategies WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return (*row)[0].as_text();
}

}  // namespace qx::backtest
