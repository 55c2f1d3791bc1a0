// The outside-data providers of this build: each family binds its records of
// the registration list (registration.h) in place of "not built".
//
// Callers: the composition roots (the backend's entry, the source probe tool)
// and tests that need the bound process registry.
// Thread-safety: bind_all_providers runs its work once; later calls return at
// once. Call it at start, before any router fetches.
#pragma once

namespace qx {

// Applies the registration list (load_providers) and binds every provider
// family linked into this program.
void bind_all_providers();

}  // namespace qx
