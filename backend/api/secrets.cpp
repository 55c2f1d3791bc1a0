// Secret routes (/api/v1/secrets): which secrets are set, store and delete
// one, check the assistant's key. No answer ever carries a secret's value.
#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/config/secrets.h"
#include "schemas/secrets.h"

namespace qx::api {
namespace {

const log::Logger secrets_log("quibex.api.secrets");
constexpr std::string_view kSecretsSource = "keychain";

config::SecretStore& store_of_secrets(const Runtime& rt) {
  if (!rt.secrets) throw std::logic_error("the runtime has no secret store");
  return *rt.secrets;
}

const config::SecretDef* find_def(std::string_view name) {
  for (const auto& d : config::secret_defs()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Reads the secret again (which also registers a stored value for masking).
schemas::SecretStatus status_of(config::SecretStore& store, const config::SecretDef& def) {
  return {def.name, def.label, store.is_set(def.name), def.used_by};
}

schemas::SecretStatus status_of(config::SecretStore& store, std::string_view name) {
  const config::SecretDef* def = find_def(name);
  if (!def) throw not_found("secret", std::string(name));
  return status_of(store, *def);
}

// The assistant builds its client from these keys.
void reload_ai_if_its_key(Runtime& rt, std::string_view name) {
  if (!rt.ai) return;
  if (name != "anthropic_api_key" && name != "deepseek_api_key" && name != "zhipu_api_key") return;
  try {
    rt.ai->reload();
  } catch (const std::exception& e) {
    secrets_log.exception("assistant reload after a key change failed", e);
  }
}

}  // namespace

void add_secrets_routes(RouteGroup& g) {
  g.get("", [](const Call& call) {
     auto& store = store_of_secrets(call.rt);
     std::vector<schemas::SecretStatus> out;
     for (const auto& def : config::secret_defs()) out.push_back(status_of(store, def));
     return envelope(call.rt, kSecretsSource, std::move(out));
   }).summary("密钥状态");

  g.put("/{name}", [](const Call& call, const schemas::SecretPath& p, const schemas::SecretBody& body) {
     auto& store = store_of_secrets(call.rt);
     store.put(p.name, body.value);
     reload_ai_if_its_key(call.rt, p.name);
     return envelope(call.rt, kSecretsSource, status_of(store, p.name));
   }).summary("保存密钥");

  g.post("/anthropic_api_key/verify", [](const Call& call) {
     // The assistant's own check of the channel its provider setting names,
     // without calling a model.
     schemas::VerifyResult out;
     out.message = "AI 服务尚未就绪";
     if (call.rt.ai) {
       AiVerifyResult v = call.rt.ai->verify_key();
       out.ok = v.ok;
       out.message = std::move(v.message);
       out.models = std::move(v.models);
     }
     return envelope(call.rt, kSecretsSource, std::move(out));
   }).summary("检查 AI 密钥");

  g.del("/{name}", [](const Call& call, const schemas::SecretPath& p) {
     auto& store = store_of_secrets(call.rt);
     store.remove(p.name);
     reload_ai_if_its_key(call.rt, p.name);
     return envelope(call.rt, kSecretsSource, status_of(store, p.name));
   }).summary("删除密钥");
}

}  // namespace qx::api
