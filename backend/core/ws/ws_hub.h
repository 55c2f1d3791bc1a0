// WsHub: the backend's WebSocket endpoint /ws and the set of open connections.
// The web interface keeps one socket open; over it the backend pushes the
// events of the bus topics the client subscribed (jobs, alerts, news, system),
// the changed quotes of the client's own symbols and the live bars of its open
// charts. The client sends small JSON operations ({"op": ...}) to say what it
// wants; a failed operation is answered with an `error` message and the socket
// stays open. A socket with a wrong token is accepted and closed at once with
// 4401 (a refused upgrade would reach browsers as 1006), nothing else is sent.
//
// The hub never lets a slow client hold anyone up: every connection has its
// own outbox of at most `outbox_capacity` messages that loses its oldest
// message when full, and at most `send_window` messages are handed to the
// socket at a time. Publishers only ever append to outboxes.
//
// Who calls it: the backend's entry builds one hub (api/ws.h install_ws_hub),
// puts it into Runtime::ws_hub and hands handler() to the application; the
// alert engine reads size() to know whether a desktop client listens; the bar
// service and the quote poller plug themselves in with set_live_bars and
// set_quote_demand.
//
// Thread-safety: the handler's callbacks run on the server's event loop (the
// loop the bus is bound to). size, set_live_bars, set_quote_demand and
// dropped may be called from any thread. All sends of one connection go
// through that connection's one send lock, so frames never interleave.
#pragma once
#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/event_bus.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "core/http/types.h"

namespace qx {

// The topics a client may subscribe to.
inline constexpr std::array<std::string_view, 4> CLIENT_TOPICS = {"jobs", "news", "alerts", "system"};
// The most quote symbols one connection may ask for.
inline constexpr std::size_t MAX_QUOTE_SYMBOLS = 300;
// Close code of a connection whose token is wrong or missing.
inline constexpr std::uint16_t kWsBadTokenCode = 4401;

// One live-bar subscription of a connection. The fields are fixed once the
// subscription exists (a new sub_bar under the same key makes a new one);
// `state` belongs to the bar service and is touched only by live_update.
struct BarSub {
  std::string key;
  std::string symbol;
  std::string period = "1d";
  std::string adjust = "qfq";
  std::string ind;
  std::any state;
};

// The bar service's side of live bars (the chart subsystem implements it).
// live_update is called on the hub's live-bar thread, one call at a time.
class LiveBars {
 public:
  virtual ~LiveBars() = default;
  // Moves the subscription's live bar with one changed quote of its symbol.
  // Returns true and sets `out` to {"bar": ..., "ind": ..., "is_new": ...}
  // when the client should get a `bar` message, false for nothing. A failure
  // (an exception) is logged and that update skipped.
  virtual bool live_update(BarSub& sub, const Json& quote, Json& out) = 0;
};

// The quote poller's side: which symbols each connection needs. Called on the
// event loop; implementations guard themselves.
class QuoteDemand {
 public:
  virtual ~QuoteDemand() = default;
  // Replaces the owner's symbols (an empty list keeps the owner, wanting nothing).
  virtual void set_symbols(const std::string& owner, const std::vector<std::string>& symbols) = 0;
  // Forgets the owner.
  virtual void remove(const std::string& owner) = 0;
  // The last quote polled for the symbol (a quote record as published), or
  // nullopt while it has none.
  virtual std::optional<Json> last_quote(const std::string& symbol) const = 0;
};

struct WsHubOptions {
  std::string token;                 // the backend's token; compared in constant time
  std::shared_ptr<EventBus> bus;     // null: no bus events are forwarded
  // Required: whether a text is a well-formed symbol.
  std::function<bool(std::string_view)> valid_symbol;
  // The one form of a symbol a client gives ("sh:600519 " as "SH:600519"),
  // read before the check; empty: taken as given.
  std::function<std::string(std::string_view)> read_symbol;
  // The words refusing a `sub_bar` symbol that fails the check, given the
  // text as the client sent it (the error's code is BAD_REQUEST); empty:
  // "消息无法解析：证券代码格式错误".
  std::function<std::string(std::string_view)> bad_symbol_message;
  // Checks an indicator spec string, raising QxError for one that does not
  // parse; empty: specs are not checked.
  std::function<void(std::string_view)> check_spec;
  std::function<SysTime()> now;      // server_time of `hello`; empty: the system clock
  std::size_t outbox_capacity = 1000;
  std::size_t send_window = 256;
};

class WsHub : public std::enable_shared_from_this<WsHub> {
 public:
  // Throws std::invalid_argument without valid_symbol.
  static std::shared_ptr<WsHub> create(WsHubOptions options);
  // Stops the hub's two helper threads (the flusher of stalled outboxes and the
  // live-bar thread). Connections still open get nothing more. Destroy it only
  // once the server's event loop has stopped (the backend never does).
  ~WsHub();
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  // The server's handler for /ws (keeps the hub alive).
  http::WsHandler handler();

  // Open connections (a socket closed for its token never counts).
  std::size_t size() const;

  // Plug-ins of later services; null removes. Used from the next operation on.
  void set_live_bars(std::shared_ptr<LiveBars> bars);
  void set_quote_demand(std::shared_ptr<QuoteDemand> demand);

  // Messages dropped from full outboxes since the hub was built.
  std::uint64_t dropped() const;

  struct Impl;

 private:
  explicit WsHub(WsHubOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx
