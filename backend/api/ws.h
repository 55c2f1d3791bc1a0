// The WebSocket hub's wiring: builds the hub over the runtime's token and
// event bus with the symbol rules and the indicator spec parser, and gives the
// application its /ws handler.
// Called by the backend's entry on the main thread before the server starts.
#pragma once
#include <memory>

#include "core/app/app.h"

namespace qx {
class WsHub;
}

namespace qx::api {

// A new hub for this runtime (not yet stored anywhere). Fit to be the
// runtime's ws_hub builder: [](Runtime& rt) { rt.ws_hub = build_ws_hub(rt); }.
std::shared_ptr<WsHub> build_ws_hub(Runtime& rt);

// Builds the hub into runtime->ws_hub unless a builder did already, and makes
// it the application's /ws handler. Returns the hub.
std::shared_ptr<WsHub> install_ws_hub(App& app, const std::shared_ptr<Runtime>& runtime);

}  // namespace qx::api
