#include "core/ws/ws_hub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/app/app.h"
#include "core/app/schema.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/version.h"

namespace qx {
namespace {

const log::Logger lg("quibex.ws");

// Connection ids are unique for the life of the process, not per hub.
std::atomic<std::uint64_t> g_connection_counter{0};

// How often the flusher retries outboxes whose socket had a full window: soon
// at first, then less often while no socket takes anything (a client that
// stopped reading should not keep a thread busy).
constexpr std::chrono::milliseconds kFlushRetry{1};
constexpr std::chrono::milliseconds kFlushRetryMax{50};

constexpr std::string_view kUnparsable = "消息无法解析：";

// A client message the hub cannot act on; the reason follows kUnparsable.
class BadMessage : public std::runtime_error {
 public:
  explicit BadMessage(std::string reason) : std::runtime_error(std::move(reason)) {}
};

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// {"type": <type>, "data": <data>} without copying the data.
std::string frame(std::string_view type, const Json& data) {
  std::string out = R"({"type":")";
  out += type;
  out += R"(","data":)";
  out += dump(data);
  out += '}';
  return out;
}

std::string_view client_type_of(std::string_view topic) {
  if (topic == "jobs") return "job";
  if (topic == "alerts") return "alert";
  if (topic == "news") return "news";
  if (topic == "system") return "system";
  return {};
}

// A field value as text, the way the protocol turns values into text.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : dump(v); }

const Json& required(const Json& msg, std::string_view name) {
  auto it = msg.find(std::string(name));
  if (it == msg.end()) throw BadMessage("'" + std::string(name) + "'");
  return *it;
}

// A text field: a text as it is, a number or a boolean turned into text; an
// object, a list or null names nothing and is refused rather than turned into
// a key or a symbol no client meant.
std::string field_text(const Json& v, std::string_view name) {
  if (v.is_string() || v.is_number() || v.is_boolean()) return as_text(v);
  throw BadMessage("'" + std::string(name) + "' 应为字符串");
}

std::string text_field(const Json& msg, std::string_view name) { return field_text(required(msg, name), name); }

// An optional text field; null stands for a field left out.
std::string text_field_or(const Json& msg, std::string_view name, std::string_view fallback) {
  auto it = msg.find(std::string(name));
  if (it == msg.end() || it->is_null()) return std::string(fallback);
  return field_text(*it, name);
}

std::vector<std::string> text_list(const Json& msg, std::string_view name) {
  const Json& v = required(msg, name);
  if (!v.is_array()) throw BadMessage("应为字符串列表");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) throw BadMessage("应为字符串列表");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string query_token(std::string_view raw_query) {
  std::string token;
  for (auto& [k, v] : schema::parse_query(raw_query)) {
    if (k == "token") token = std::move(v);
  }
  return token;
}

// The quote objects of one `quotes` publication with their symbols, and
// their encodings made on first need. Equal to encoding the filtered list
// whole: a JSON array is its elements' encodings joined by commas.
struct QuoteBatch {
  BusMessagePtr message;
  const Json* quotes = nullptr;            // the publication's quote list
  std::vector<const std::string*> symbols;  // per quote; null when it has no text symbol
  std::vector<std::string> fragments;       // per quote; empty until encoded
  std::vector<std::size_t> picked;          // the last selection
  std::string picked_frame;                 // and its frame

  // Takes up a new publication; `quotes` stays null when it has no quote list.
  void reset(const BusMessagePtr& m) {
    message = m;
    quotes = nullptr;
    symbols.clear();
    fragments.clear();
    picked.clear();
    picked_frame.clear();
    const Json& data = *m->data;
    if (!data.is_object()) return;
    auto list = data.find("quotes");
    if (list == data.end() || !list->is_array()) return;
    quotes = &*list;
    symbols.reserve(list->size());
    for (const auto& q : *list) {
      const std::string* sym = nullptr;
      if (q.is_object()) {
        auto it = q.find("symbol");
        if (it != q.end() && it->is_string()) sym = it->get_ptr<const std::string*>();
      }
      symbols.push_back(sym);
    }
    fragments.resize(symbols.size());
  }

  // The `quotes` frame of the quotes whose symbols are in `wanted`, in
  // publication order; empty when none is.
  const std::string& frame_for(const std::unordered_set<std::string>& wanted) {
    static const std::string kNone;
    std::vector<std::size_t> pick;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (symbols[i] && wanted.contains(*symbols[i])) pick.push_back(i);
    }
    if (pick.empty()) return kNone;
    if (pick == picked && !picked_frame.empty()) return picked_frame;
    std::size_t size = 0;
    for (std::size_t i : pick) {
      if (fragments[i].empty()) fragments[i] = dump((*quotes)[i]);
      size += fragments[i].size() + 1;
    }
    // The frame of an empty list, cut inside its brackets, wraps the joined
    // fragments exactly as frame() would wrap the filtered list.
    static const std::string empty = frame("quotes", Json{{"quotes", Json::array()}});
    static const std::size_t cut = empty.find("[]") + 1;
    const std::string_view head = std::string_view(empty).substr(0, cut);
    const std::string_view tail = std::string_view(empty).substr(cut);
    std::string out;
    out.reserve(head.size() + size + tail.size());
    out += head;
    for (std::size_t k = 0; k < pick.size(); ++k) {
      if (k) out += ',';
      out += fragments[pick[k]];
    }
    out += tail;
    picked = std::move(pick);
    picked_frame = std::move(out);
    return picked_frame;
  }
};

}  // namespace

namespace ws_detail {

// One open connection. The subscription state is touched only on the event
// loop; the outbox only under send_mu.
struct WsConn {
  std::string id;
  std::shared_ptr<http::WsConnection> sock;

  // event loop only
  std::shared_ptr<EventQueue> queue;
  std::vector<std::string> topics;
  std::vector<std::string> quote_symbols;  // in the order given
  std::unordered_set<std::string> quote_set;
  std::vector<std::shared_ptr<BarSub>> bars;  // in subscription order

  // the send lock
  std::mutex send_mu;
  std::deque<std::string> outbox;
  bool dropping = false;  // one warning per stretch of overflow
  bool stalled = false;   // registered with the flusher
  bool closed = false;

  bool subscribed(std::string_view topic) const {
    return std::find(topics.begin(), topics.end(), topic) != topics.end();
  }
};

}  // namespace ws_detail

using ws_detail::WsConn;

struct WsHub::Impl {
  explicit Impl(WsHubOptions o) : opt(std::move(o)) {
    if (opt.outbox_capacity == 0) opt.outbox_capacity = 1;
    if (opt.send_window == 0) opt.send_window = 1;
  }

  WsHubOptions opt;

  mutable std::mutex mu;  // conns and the plug-ins
  std::unordered_map<const http::WsConnection*, std::shared_ptr<WsConn>> conns;
  std::shared_ptr<LiveBars> live;
  std::shared_ptr<QuoteDemand> demand;
  std::atomic<std::uint64_t> dropped{0};

  // The flusher: retries outboxes whose socket window was full.
  std::mutex tick_mu;
  std::condition_variable tick_cv;
  std::vector<std::shared_ptr<WsConn>> stalled;
  bool fresh_stall = false;  // a connection stalled since the flusher last looked
  bool stopping = false;
  std::thread flusher;

  // The live-bar thread: bar updates run here, one at a time, off the loop.
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::deque<std::function<void()>> live_jobs;
  std::thread live_thread;

  // Loop only: the last bus message and its frame, so one publication is
  // encoded once for all connections (their puts arrive one after another).
  BusMessagePtr cached_message;
  std::string cached_frame;
  // Loop only: the last quotes publication, each quote encoded at most once
  // however many connections want it. Connections filter by their own
  // symbols, so each gets its quotes' fragments joined in publication order;
  // the next connection with the same selection reuses the joined frame.
  QuoteBatch quote_batch;

  std::shared_ptr<WsConn> find(const http::WsConnection* sock) const {
    std::lock_guard lk(mu);
    auto it = conns.find(sock);
    return it == conns.end() ? nullptr : it->second;
  }
  std::shared_ptr<LiveBars> live_bars() const {
    std::lock_guard lk(mu);
    return live;
  }
  std::shared_ptr<QuoteDemand> quote_demand() const {
    std::lock_guard lk(mu);
    return demand;
  }

  // ---- sending (any thread) ------------------------------------------------

  void send(const std::shared_ptr<WsConn>& c, std::string text) {
    std::lock_guard lk(c->send_mu);
    if (c->closed) return;
    if (c->outbox.size() >= opt.outbox_capacity) {
      c->outbox.pop_front();
      dropped.fetch_add(1, std::memory_order_relaxed);
      if (!c->dropping) lg.warning("event queue full, dropped oldest message ({})", c->id);
      c->dropping = true;
    }
    c->outbox.push_back(std::move(text));
    if (!flush_locked(*c) && !c->stalled) {
      c->stalled = true;
      std::lock_guard tk(tick_mu);
      stalled.push_back(c);
      fresh_stall = true;
      tick_cv.notify_one();
    }
  }

  // Hands outbox messages to the socket while its window has room. True when
  // the outbox is empty afterwards. Caller holds c.send_mu.
  bool flush_locked(WsConn& c) {
    while (!c.outbox.empty()) {
      if (!c.sock->is_open()) {
        c.outbox.clear();
        break;
      }
      if (c.sock->pending() >= opt.send_window) return false;
      c.sock->send_text(std::move(c.outbox.front()));
      c.outbox.pop_front();
    }
    c.dropping = false;
    return true;
  }

  void run_flusher() {
    log::set_thread_name("ws-flush");
    std::chrono::milliseconds interval = kFlushRetry;
    for (;;) {
      std::vector<std::shared_ptr<WsConn>> work;
      {
        std::unique_lock lk(tick_mu);
        tick_cv.wait(lk, [&] { return stopping || !stalled.empty(); });
        if (stopping) return;
        if (fresh_stall) interval = kFlushRetry;
        fresh_stall = false;
        tick_cv.wait_for(lk, interval, [&] { return stopping || fresh_stall; });
        if (stopping) return;
        work = stalled;
      }
      bool progressed = false;
      for (const auto& c : work) {
        std::lock_guard lk(c->send_mu);
        std::size_t before = c->outbox.size();
        bool drained = c->closed || flush_locked(*c);
        if (drained || c->outbox.size() < before) progressed = true;
        if (!drained) continue;
        c->stalled = false;
        std::lock_guard tk(tick_mu);
        std::erase(stalled, c);
      }
      interval = progressed ? kFlushRetry : std::min(interval * 2, kFlushRetryMax);
    }
  }

  void post_live(std::function<void()> job) {
    std::lock_guard lk(live_mu);
    if (stopping) return;
    if (!live_thread.joinable()) {
      live_thread = std::thread([this] { run_live(); });
    }
    live_jobs.push_back(std::move(job));
    live_cv.notify_one();
  }

  void run_live() {
    log::set_thread_name("ws-live");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(live_mu);
        live_cv.wait(lk, [&] { return stopping || !live_jobs.empty(); });
        if (stopping) return;
        job = std::move(live_jobs.front());
        live_jobs.pop_front();
      }
      job();
    }
  }

  void send_error(const std::shared_ptr<WsConn>& c, std::string_view code, std::string_view message) {
    send(c, frame("error", Json{{"code", code}, {"message", message}}));
  }

  // ---- connection life (event loop) ----------------------------------------

  void open(const std::shared_ptr<http::WsConnection>& sock, const http::Request& req) {
    if (!constant_time_equal(query_token(req.query), opt.token)) {
      sock->close(kWsBadTokenCode);
      return;
    }
    auto c = std::make_shared<WsConn>();
    c->id = "ws-" + std::to_string(g_connection_counter.fetch_add(1) + 1);
    c->sock = sock;
    {
      std::lock_guard lk(mu);
      conns[sock.get()] = c;
    }
    if (opt.bus) {
      c->queue = opt.bus->subscribe({TOPICS.begin(), TOPICS.end()});
      c->queue->set_notify([this, weak = std::weak_ptr<WsConn>(c)] {
        if (auto conn = weak.lock()) pump(conn);
      });
    }
    SysTime now = opt.now ? opt.now() : std::chrono::system_clock::now();
    send(c, frame("hello", Json{{"version", kVersion}, {"server_time", iso_utc(now)}}));
    lg.debug("websocket {} opened", c->id);
  }

  void close(const std::shared_ptr<http::WsConnection>& sock) {
    std::shared_ptr<WsConn> c;
    {
      std::lock_guard lk(mu);
      auto it = conns.find(sock.get());
      if (it == conns.end()) return;
      c = it->second;
      conns.erase(it);
    }
    if (c->queue) {
      c->queue->set_notify(nullptr);
      if (opt.bus) opt.bus->unsubscribe(c->queue);
    }
    if (auto d = quote_demand()) {
      try {
        d->remove(c->id);
      } catch (const std::exception& e) {
        lg.exception("quote poller remove failed", e);
      }
    }
    std::lock_guard lk(c->send_mu);
    c->closed = true;
    c->outbox.clear();
    lg.debug("websocket {} closed", c->id);
  }

  // ---- the pump (event loop) -------------------------------------------------

  void pump(const std::shared_ptr<WsConn>& c) {
    while (BusMessagePtr m = c->queue->pop()) {
      try {
        deliver(c, m);
      } catch (const std::exception& e) {
        lg.exception("ws push failed", e);
      }
    }
  }

  void deliver(const std::shared_ptr<WsConn>& c, const BusMessagePtr& m) {
    if (m->topic == "quotes") return deliver_quotes(c, m);
    if (!c->subscribed(m->topic)) return;
    if (cached_message != m) {
      cached_frame = frame(client_type_of(m->topic), *m->data);
      cached_message = m;
    }
    send(c, cached_frame);
  }

  void deliver_quotes(const std::shared_ptr<WsConn>& c, const BusMessagePtr& m) {
    if (quote_batch.message != m) quote_batch.reset(m);
    if (!quote_batch.quotes) return;
    if (!c->quote_set.empty()) {
      const std::string& text = quote_batch.frame_for(c->quote_set);
      if (!text.empty()) send(c, text);
    }
    if (c->bars.empty()) return;
    auto live_service = live_bars();
    if (!live_service) return;
    std::unordered_map<std::string, const Json*> by_symbol;
    for (std::size_t i = 0; i < quote_batch.symbols.size(); ++i) {
      if (const std::string* s = quote_batch.symbols[i]) by_symbol[*s] = &(*quote_batch.quotes)[i];
    }
    std::vector<std::pair<std::shared_ptr<BarSub>, Json>> work;
    for (const auto& sub : c->bars) {
      auto it = by_symbol.find(sub->symbol);
      if (it != by_symbol.end()) work.emplace_back(sub, *it->second);
    }
    post_bars(c, live_service, std::move(work));
  }

  // Hands each subscription its quote on the live-bar thread and sends the
  // bars that come of it.
  void post_bars(const std::shared_ptr<WsConn>& c, const std::shared_ptr<LiveBars>& live_service,
                 std::vector<std::pair<std::shared_ptr<BarSub>, Json>> work) {
    if (work.empty()) return;
    post_live([this, c, live_service, work = std::move(work)] {
      for (const auto& [sub, quote] : work) {
        if (!c->sock->is_open()) return;
        try {
          Json out = Json::object();
          if (!live_service->live_update(*sub, quote, out)) continue;
          Json bar = {{"key", sub->key}};
          if (out.is_object()) {
            for (auto& [k, v] : out.items()) bar[k] = v;
          }
          send(c, frame("bar", bar));
        } catch (const std::exception& e) {
          lg.exception("live_update failed for " + sub->symbol, e);
        }
      }
    });
  }

  // ---- the reader (event loop) -----------------------------------------------

  void message(const std::shared_ptr<http::WsConnection>& sock, std::string_view text) {
    auto c = find(sock.get());
    if (!c) return;
    try {
      JsonRefusal why;
      const Json msg = parse_json(text, why);
      if (msg.is_discarded()) {
        if (!why.detail.empty()) lg.info("websocket message refused: {}", why.detail);
        throw BadMessage(why.reason);
      }
      dispatch(c, msg);
    } catch (const BadMessage& e) {
      send_error(c, "BAD_REQUEST", std::string(kUnparsable) + e.what());
    } catch (const QxError& e) {
      send_error(c, e.code(), e.message());
    } catch (const std::exception& e) {
      lg.exception("websocket operation failed", e);
      send_error(c, "INTERNAL", "内部错误，详见日志");
    }
  }

  void dispatch(const std::shared_ptr<WsConn>& c, const Json& msg) {
    if (!msg.is_object() || !msg.contains("op")) throw BadMessage("缺少 op 字段");
    const std::string op = as_text(msg["op"]);
    if (op == "ping") {
      send(c, frame("pong", Json::object()));
    } else if (op == "subscribe") {
      for (const auto& t : text_list(msg, "topics")) {
        bool known = std::find(CLIENT_TOPICS.begin(), CLIENT_TOPICS.end(), t) != CLIENT_TOPICS.end();
        if (known && !c->subscribed(t)) c->topics.push_back(t);
      }
    } else if (op == "unsubscribe") {
      for (const auto& t : text_list(msg, "topics")) std::erase(c->topics, t);
    } else if (op == "set_quotes") {
      set_quotes(c, text_list(msg, "symbols"));
    } else if (op == "sub_bar") {
      sub_bar(c, msg);
    } else if (op == "unsub_bar") {
      std::string key = text_field(msg, "key");
      std::erase_if(c->bars, [&](const auto& s) { return s->key == key; });
      tell_poller(*c);
    } else {
      throw BadMessage("未知的 op：" + op);
    }
  }

  void set_quotes(const std::shared_ptr<WsConn>& c, const std::vector<std::string>& given) {
    std::vector<std::string> symbols;
    std::unordered_set<std::string> seen;
    for (const auto& g : given) {
      std::string s = opt.read_symbol ? opt.read_symbol(g) : g;
      if (opt.valid_symbol(s) && seen.insert(s).second) symbols.push_back(std::move(s));
    }
    if (symbols.size() > MAX_QUOTE_SYMBOLS) {
      throw BadMessage("报价代码最多 " + std::to_string(MAX_QUOTE_SYMBOLS) + " 个");
    }
    c->quote_symbols = std::move(symbols);
    c->quote_set = std::move(seen);
    tell_poller(*c);
  }

  void sub_bar(const std::shared_ptr<WsConn>& c, const Json& msg) {
    auto sub = std::make_shared<BarSub>();
    sub->key = text_field(msg, "key");
    sub->symbol = text_field(msg, "symbol");
    if (opt.read_symbol) sub->symbol = opt.read_symbol(sub->symbol);
    sub->period = text_field_or(msg, "period", "1d");
    sub->adjust = text_field_or(msg, "adjust", "qfq");
    sub->ind = text_field_or(msg, "ind", "");
    if (!opt.valid_symbol(sub->symbol)) {
      // read_symbol gives a text it cannot read back as it came, so the words name what was sent.
      if (opt.bad_symbol_message) throw bad_request(opt.bad_symbol_message(sub->symbol));
      throw BadMessage("证券代码格式错误");
    }
    if (opt.check_spec) opt.check_spec(sub->ind);
    auto it = std::find_if(c->bars.begin(), c->bars.end(), [&](const auto& s) { return s->key == sub->key; });
    std::shared_ptr<BarSub> added = sub;
    if (it != c->bars.end()) {
      *it = std::move(sub);
    } else {
      c->bars.push_back(std::move(sub));
    }
    tell_poller(*c);
    // Quotes reach a subscription only when they change. The chart subscribes
    // once the bars it asked for are in, so a change polled after those bars
    // were made and published before this subscription would never reach it,
    // and its last bar would keep the older price until the next change: the
    // new subscription starts from the last polled quote instead.
    auto d = quote_demand();
    auto live_service = live_bars();
    if (!d || !live_service) return;
    if (auto quote = d->last_quote(added->symbol)) {
      std::vector<std::pair<std::shared_ptr<BarSub>, Json>> work;
      work.emplace_back(std::move(added), std::move(*quote));
      post_bars(c, live_service, std::move(work));
    }
  }

  // The union of the connection's quote symbols and bar symbols.
  void tell_poller(const WsConn& c) {
    auto d = quote_demand();
    if (!d) return;
    std::vector<std::string> symbols = c.quote_symbols;
    std::unordered_set<std::string> seen(c.quote_set);
    for (const auto& sub : c.bars) {
      if (seen.insert(sub->symbol).second) symbols.push_back(sub->symbol);
    }
    d->set_symbols(c.id, symbols);
  }
};

std::shared_ptr<WsHub> WsHub::create(WsHubOptions options) {
  if (!options.valid_symbol) throw std::invalid_argument("WsHub needs a symbol check");
  std::shared_ptr<WsHub> hub(new WsHub(std::move(options)));
  return hub;
}

WsHub::WsHub(WsHubOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->flusher = std::thread([impl = impl_.get()] { impl->run_flusher(); });
}

WsHub::~WsHub() {
  {
    std::scoped_lock lk(impl_->tick_mu, impl_->live_mu);
    impl_->stopping = true;
  }
  impl_->tick_cv.notify_all();
  impl_->live_cv.notify_all();
  if (impl_->flusher.joinable()) impl_->flusher.join();
  if (impl_->live_thread.joinable()) impl_->live_thread.join();
  // Queues still subscribed must not call into a dead hub.
  std::lock_guard lk(impl_->mu);
  for (auto& [sock, c] : impl_->conns) {
    if (c->queue) c->queue->set_notify(nullptr);
  }
}

http::WsHandler WsHub::handler() {
  auto self = shared_from_this();
  http::WsHandler h;
  h.on_open = [self](const std::shared_ptr<http::WsConnection>& c, const http::Request& r) { self->impl_->open(c, r); };
  h.on_message = [self](const std::shared_ptr<http::WsConnection>& c, std::string_view text) {
    self->impl_->message(c, text);
  };
  h.on_close = [self](const std::shared_ptr<http::WsConnection>& c) { self->impl_->close(c); };
  return h;
}

std::size_t WsHub::size() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

void WsHub::set_live_bars(std::shared_ptr<LiveBars> bars) {
  std::lock_guard lk(impl_->mu);
  impl_->live = std::move(bars);
}

void WsHub::set_quote_demand(std::shared_ptr<QuoteDemand> demand) {
  std::lock_guard lk(impl_->mu);
  impl_->demand = std::move(demand);
}

std::uint64_t WsHub::dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

}  // namespace qx
