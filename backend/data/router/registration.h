// The capability registration list: for each of the 116 capabilities, the
// implementations that serve it, in the priority order the router tries them.
// The order of the entries is the registry order, which fixes the order of the
// router's health rows and which record all_impls() gives for a shared id.
//
// Every record starts as "not built": its fetch fails with a NotBuilt error
// that the router records without counting it against the source. Provider
// modules replace the operations of their records at start with bind_impl().
//
// Callers: the runtime and the source probe tool (load_providers), provider
// modules (bind_impl), tests (apply_registration on their own registry).
// Thread-safety: load_providers may be called from any thread (it applies the
// list once); bind_impl must run at start, before any router fetches.
#pragma once
#include <string_view>

#include "data/router/capability.h"

namespace qx {

// Fills `registry` with the registration list (every record "not built").
void apply_registration(Registry& registry);

// Applies the registration list to the process registry unless done already.
void load_providers();

// Binds a provider's operations to one record of the process registry (after
// loading it). Throws std::out_of_range for an unknown record key.
void bind_impl(std::string_view record_key, FetchRawFn fetch_raw, NormalizeFn normalize);

}  // namespace qx
