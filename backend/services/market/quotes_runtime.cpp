#include "services/market/quotes_runtime.h"

#include <memory>

#include "core/app/runtime.h"
#include "core/ws/ws_hub.h"
#include "services/market/quote_poller.h"

namespace qx {

void build_quotes(Runtime& rt) {
  auto poller = std::make_shared<QuotePoller>(rt);
  rt.quotes = poller;
  std::weak_ptr<QuotePoller> weak = poller;
  rt.slots.start_quotes = [weak] {
    if (auto p = weak.lock()) p->start();
  };
  rt.slots.stop_quotes = [weak] {
    if (auto p = weak.lock()) p->stop();
  };
}

void connect_quote_demand(Runtime& rt) {
  if (rt.quotes && rt.ws_hub) rt.ws_hub->set_quote_demand(rt.quotes);
}

}  // namespace qx
