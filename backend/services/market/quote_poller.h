// QuotePoller: keeps the symbols WebSocket clients and price alerts need up
// to date. Market by market, at that market's interval and only while it is
// open, it asks get_quotes, keeps the last quote of every symbol, publishes
// the quotes whose price or volume changed on the bus topic "quotes" and hands
// them to the alert engine. A symbol a client newly asks for is fetched in the
// next cycle whatever its market's state.
//
// Callers: the runtime (start/stop), the WebSocket hub (set_symbols/remove and
// last_quote as its QuoteDemand), the bar service (latest).
//
// Thread-safety: set_symbols, remove, symbols and latest may be called from
// any thread; due_symbols and poll_once belong to the poller thread (or a
// test driving it). One mutex guards owners, latest quotes and pending new
// symbols; it is held only for map work and calls the alert engine's
// price_symbols (lock order: poller, then engine). Publishing and on_quotes
// run outside it.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/ws/ws_hub.h"
#include "services/market/quotes.h"

namespace qx {

struct Runtime;

// The whole seconds from 1 to 60 that QUIBEX_TEST_QUOTE_POLL_EVERY names, honoured
// only against a loopback upstream (tests only), so that an end-to-end run sees
// a pushed quote within a second or two; nullopt otherwise (any other value is
// ignored). Read once by each poller at construction.
std::optional<int> test_poll_every();

class QuotePoller : public QuoteDemand, public std::enable_shared_from_this<QuotePoller> {
 public:
  // rt must outlive the poller's use of it; clock null: the runtime's service clock.
  explicit QuotePoller(Runtime& rt, std::shared_ptr<const Clock> clock = nullptr);
  ~QuotePoller() override;

  // Replaces the owner's symbols; an empty list removes the owner.
  void set_symbols(const std::string& owner, const std::vector<std::string>& symbols) override;
  void remove(const std::string& owner) override;
  // latest() as the quote record published on the bus.
  std::optional<Json> last_quote(const std::string& symbol) const override;
  // The polled set: every owner's symbols and the price-alert symbols.
  std::set<std::string> symbols() const;
  // The last quote kept for the symbol, or nullopt.
  std::optional<Quote> latest(const std::string& symbol) const;
  // The market's interval in seconds, read from the settings now; at most the
  // test interval when one is honoured (see test_poll_every).
  int interval(std::string_view market) const;
  // The symbols to fetch in this cycle (new ones first, then the due open markets').
  std::vector<std::string> due_symbols();
  // One cycle: fetches the due symbols, keeps and returns the changed quotes
  // (published and handed to the alert engine when any). Failures of
  // get_quotes other than a source's propagate.
  std::vector<Quote> poll_once();

  // Starts the "quote-poller" thread (nothing while one is held); stop asks it
  // to end without waiting. The thread holds the poller alive while it runs.
  void start();
  void stop();

 private:
  std::set<std::string> polled_locked() const;

  struct ThreadState;
  Runtime& rt_;
  std::shared_ptr<const Clock> clock_;
  std::optional<int> test_every_;
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> owners_;
  std::map<std::string, Quote> latest_;
  std::set<std::string> pending_new_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_poll_;  // poller thread only
  std::shared_ptr<ThreadState> thread_;
};

}  // namespace qx
