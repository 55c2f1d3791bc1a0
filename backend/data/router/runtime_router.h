// What the service container runs to bring the market data sources up: the
// router (publishing on the runtime's bus, its statistics sink over the user
// database, refusal cooldowns restored from it) and the provider context's
// operations that the core can answer (the SEC User-Agent setting and the
// secret store). Register them as runtime_builders().router and
// runtime_builders().provider_context before Runtime::create.
//
// Called on the main thread while the runtime is built.
#pragma once
#include "data/router/provider_context.h"

namespace qx {

struct Runtime;

// Applies the registration list, builds rt.router and, with a user database,
// sets the statistics sink and restores cooldowns (source_stats must exist:
// the migrations run before the runtime is built).
void build_runtime_router(Runtime& rt);

// The provider operations the core answers: sec_user_agent from the setting
// data.sec_user_agent (null when empty), secret from the secret store (null
// without one). The symbol lists and share counts stay empty; the builder of
// the securities repository extends these and injects them again.
ProviderOps runtime_provider_ops(const Runtime& rt);
// Injects runtime_provider_ops into the process context.
void build_provider_context(Runtime& rt);

}  // namespace qx
