#include "data/router/provider_context.h"

namespace qx {

Table empty_shares_table() {
  return Table({Column("symbol", ColType::Text), Column("total_shares", ColType::F64),
                Column("float_shares", ColType::F64)});
}

void ProviderContext::inject(ProviderOps ops) {
  auto p = std::make_shared<const ProviderOps>(std::move(ops));
  std::lock_guard lock(mu_);
  ops_ = std::move(p);
}

void ProviderContext::reset() {
  std::lock_guard lock(mu_);
  ops_.reset();
}

std::shared_ptr<const ProviderOps> ProviderContext::ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}

std::vector<std::string> ProviderContext::cn_symbols() const {
  auto o = ops();
  return o && o->cn_symbols ? o->cn_symbols() : std::vector<std::string>{};
}

Table ProviderContext::shares(const std::vector<std::string>& symbols) const {
  auto o = ops();
  return o && o->shares ? o->shares(symbols) : empty_shares_table();
}

std::vector<std::string> ProviderContext::us_universe() const {
  auto o = ops();
  return o && o->us_universe ? o->us_universe() : std::vector<std::string>{};
}

std::vector<std::string> ProviderContext::hk_universe() const {
  auto o = ops();
  return o && o->hk_universe ? o->hk_universe() : std::vector<std::string>{};
}

std::optional<std::string> ProviderContext::sec_user_agent() const {
  auto o = ops();
  return o && o->sec_user_agent ? o->sec_user_agent() : std::nullopt;
}

std::optional<std::string> ProviderContext::secret(std::string_view name) const {
  auto o = ops();
  return o && o->secret ? o->secret(name) : std::nullopt;
}

ProviderContext& provider_context() {
  static ProviderContext ctx;
  return ctx;
}

}  // namespace qx
