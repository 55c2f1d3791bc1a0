#include "api/ws.h"

#include "core/ws/ws_hub.h"
#include "data/symbols.h"
#include "services/analysis/indicator_spec.h"

namespace qx::api {

std::shared_ptr<WsHub> build_ws_hub(Runtime& rt) {
  WsHubOptions o;
  o.token = rt.token;
  o.bus = rt.bus;
  o.valid_symbol = [](std::string_view s) { return data::is_well_formed_symbol(s); };
  o.read_symbol = data::read_symbol;
  o.bad_symbol_message = data::bad_symbol_message;
  o.check_spec = [](std::string_view spec) { indicators::parse_spec(spec); };
  // The runtime outlives every connection (the backend ends without
  // destroying it); its service clock keeps answering even if it does not.
  o.now = [clock = rt.service_clock()] { return clock->now(); };
  return WsHub::create(std::move(o));
}

std::shared_ptr<WsHub> install_ws_hub(App& app, const std::shared_ptr<Runtime>& runtime) {
  if (!runtime->ws_hub) runtime->ws_hub = build_ws_hub(*runtime);
  app.set_ws_handler(runtime->ws_hub->handler());
  return runtime->ws_hub;
}

}  // namespace qx::api
