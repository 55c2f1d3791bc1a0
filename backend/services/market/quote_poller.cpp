/*
 * Keeps one set of wanted symbols fresh for many owners. A detached thread wakes about once a
 * second and runs poll_once, which asks due_symbols what to fetch, stores the answers in latest_
 * and passes on only the quotes whose price or volume moved. set_symbols feeds this loop through
 * owners_ and pending_new_, which mu_ guards together with latest_; the fetch, the publishing and
 * the alert hand-off run with that mutex released.
 */
#include "services/market/quote_poller.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"
#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/log.h"
#include "data/endpoints.h"
#include "services/alerts/alert_engine.h"

namespace qx {
namespace {
const log::Logger lg("quibex.quotes");

// Two missing values count as equal and a missing one differs from a present one; numbers are
// compared exactly, so the smallest move is a change.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}
}  // namespace

// Shared between the poller and its thread: the thread never reaches a
// destroyed poller because it holds only a weak reference between cycles.
struct QuotePoller::ThreadState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

std::optional<int> test_poll_every() {
  auto every = data::test_setting_seconds("QUIBEX_TEST_QUOTE_POLL_EVERY", 60);
  if (!every) return std::nullopt;
  return static_cast<int>(*every);
}

QuotePoller::QuotePoller(Runtime& rt, std::shared_ptr<const Clock> clock)
    : rt_(rt), clock_(clock ? std::move(clock) : rt.service_clock()), test_every_(test_poll_every()) {}

// This can run on the poller thread itself when its temporary reference is the last one. That
// works because stop does not join, and the thread has released the state mutex by then.
QuotePoller::~QuotePoller() { stop(); }

// The caller must hold mu_, which is not recursive, so it cannot be taken again here.
std::set<std::string> QuotePoller::polled_locked() const {
  std::set<std::string> out;
  for (const auto& [owner, set] : owners_) out.insert(set.begin(), set.end());
  if (auto engine = rt_.alerts) {
    auto extra = engine->price_symbols();
    out.insert(extra.begin(), extra.end());
  }
  return out;
}

void QuotePoller::set_symbols(const std::string& owner, const std::vector<std::string>& symbols) {
  std::lock_guard lock(mu_);
  // The whole polled set is compared before and after, so a symbol that another owner or a price
  // alert still needs keeps its quote and is not queued as new.
  std::set<std::string> before = polled_locked();
  if (symbols.empty()) owners_.erase(owner);
  else owners_[owner] = std::set<std::string>(symbols.begin(), symbols.end());
  std::set<std::string> after = polled_locked();
  for (const auto& s : after)
    if (!before.count(s)) pending_new_.insert(s);
  for (const auto& s : before)
    if (!after.count(s)) {
      // Otherwise a symbol asked for again later would show its old quote until the next fetch.
      latest_.erase(s);
      pending_new_.erase(s);
    }
}

void QuotePoller::remove(const std::string& owner) { set_symbols(owner, {}); }

std::set<std::string> QuotePoller::symbols() const {
  std::lock_guard lock(mu_);
  return polled_locked();
}

std::optional<Quote> QuotePoller::latest(const std::string& symbol) const {
  std::lock_guard lock(mu_);
  auto it = latest_.find(symbol);
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

std::optional<Json> QuotePoller::last_quote(const std::string& symbol) const {
  auto q = latest(symbol);
  if (!q) return std::nullopt;
  return schema::to_json(*q);
}

int QuotePoller::interval(std::string_view market) const {
  bool fast = market == "cn" || market == "cf" || market == "gf";
  std::string_view key = fast ? "quotes.poll_sec" : "quotes.poll_sec_delayed";
  int every = fast ? 5 : 60;
  if (rt_.settings) {
    Json v = rt_.settings->get(key);
    // A setting that is not an integer leaves the default of 5 or 60 seconds.
    if (v.is_number_integer()) every = static_cast<int>(v.get<std::int64_t>());
  }
  return test_every_ ? std::min(every, *test_every_) : every;
}

// Wall time decides whether a market is open, while monotonic time measures the interval, so
// setting the system clock does not stretch or shorten it.
std::vector<std::string> QuotePoller::due_symbols() {
  SysTime wall = clock_->now();
  auto mono = clock_->monotonic();
  std::set<std::string> polled;
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    polled = polled_locked();
    for (const auto& s : pending_new_)
      if (polled.count(s)) out.push_back(s);
    // Emptied here, so a new symbol skips the open-market and interval checks for one cycle only.
    pending_new_.clear();
  }
  std::map<std::string, std::vector<std::string>> by_market;
  for (const auto& s : polled)
    if (auto m = quote_market(s)) by_market[*m].push_back(s);
  for (const auto& [market, list] : by_market) {
    std::vector<std::string> open;
    for (const auto& s : list)
      if (symbol_open(s, market, wall)) open.push_back(s);
    if (open.empty()) continue;
    auto it = last_poll_.find(market);
    // With an interval of 5 and a last poll at 100 s, 104 s is skipped and 105 s polls.
    if (it != last_poll_.end() && mono - it->second < std::chrono::seconds(interval(market))) continue;
    last_poll_[market] = mono;
    out.insert(out.end(), open.begin(), open.end());
  }
  std::set<std::string> seen;
  // A new symbol whose market is also due is listed twice; the first place is kept.
  std::erase_if(out, [&](const std::string& s) { return !seen.insert(s).second; });
  return out;
}

std::vector<Quote> QuotePoller::poll_once() {
  std::vector<std::string> due = due_symbols();
  if (due.empty()) return {};
  QuotesResult res = get_quotes(rt_, due, clock_->now());
  std::vector<Quote> changed;
  {
    std::lock_guard lock(mu_);
    for (auto& q : res.quotes) {
      auto it = latest_.find(q.symbol);
      bool diff = it == latest_.end() || !same(it->second.price, q.price) || !same(it->second.volume, q.volume);
      // Copied before the move below empties q. Other fields, such as ts, are refreshed in latest_
      // without counting as a change.
      if (diff) changed.push_back(q);
      latest_[q.symbol] = std::move(q);
    }
  }
  if (changed.empty()) return changed;
  if (rt_.bus) {
    Json payload = Json::object();
    payload["quotes"] = schema::to_json(changed);
    rt_.bus->publish("quotes", std::move(payload));
  }
  if (auto engine = rt_.alerts) {
    // The quotes are stored and published by now, so a failing alert engine costs only the alerts
    // of this cycle.
    try {
      engine->on_quotes(changed);
    } catch (const std::exception& e) {
      lg.exception("alerts.on_quotes failed", e);
    }
  }
  return changed;
}

void QuotePoller::start() {
  if (thread_) return;
  auto state = std::make_shared<ThreadState>();
  thread_ = state;
  // A strong reference here would keep the poller alive for good, and its destructor could never
  // end the thread.
  std::weak_ptr<QuotePoller> weak = weak_from_this();
  std::thread([state, weak] {
    log::set_thread_name("quote-poller");
    for (;;) {
      {
        std::unique_lock lock(state->mu);
        state->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->stop; });
        if (state->stop) return;
      }
      auto self = weak.lock();
      if (!self) return;
      try {
        self->poll_once();
      } catch (const std::exception& e) {
        lg.exception("quote poll failed", e);
      }
    }
  }).detach();
}

void QuotePoller::stop() {
  auto state = std::move(thread_);
  thread_.reset();
  if (!state) return;
  {
    std::lock_guard lock(state->mu);
    // Set under the lock, so the thread cannot miss the notification between testing the flag and
    // going to sleep.
    state->stop = true;
  }
  state->cv.notify_all();
}

}  // namespace qx
