// EventBus: carries push events from the services that produce them (job
// manager, alert engine, news pipeline, quote poller, router, settings route)
// to the WebSocket connections that forward them to the interface.
//
// Any thread may publish. Listeners run synchronously on the publisher's
// thread. Each subscriber is a bounded queue that lives on the event loop:
// publish hands the put to the loop through the post function given to
// bind_loop, so queues are only ever touched by the loop thread. A full queue
// drops its oldest message. Before bind_loop (and after the loop refuses
// callbacks) publications reach the listeners only.
//
// Thread-safety: publish, add_listener, remove_listener and bind_loop are safe
// from any thread. subscribe, unsubscribe and every EventQueue operation must
// run on the loop thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace qx {

// The topics, in this order.
inline constexpr std::array<std::string_view, 5> TOPICS = {"jobs", "alerts", "news", "system", "quotes"};

// Runs a callback on the event loop; false when the loop refuses it (stopping).
using LoopPost = std::function<bool(std::function<void()>)>;

// One publication: the data is shared by every listener and queue and must not
// change after publish.
struct BusMessage {
  std::string topic;
  std::shared_ptr<const Json> data;
};
using BusMessagePtr = std::shared_ptr<const BusMessage>;

// A subscriber's queue. Loop thread only.
class EventQueue {
 public:
  EventQueue(std::vector<std::string> topics, std::size_t capacity);

  // The oldest message, or null when the queue is empty.
  BusMessagePtr pop();
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  std::size_t capacity() const { return capacity_; }
  bool wants(std::string_view topic) const;
  // Called on the loop after every message put into this queue (a reader
  // waiting for messages resumes from it). Replaces the previous one.
  void set_notify(std::function<void()> fn) { notify_ = std::move(fn); }

 private:
  friend class EventBus;
  void put(BusMessagePtr message);

  std::vector<std::string> topics_;
  std::size_t capacity_;
  std::deque<BusMessagePtr> messages_;
  std::function<void()> notify_;
  bool closed_ = false;
  // One warning per stretch of overflow, not one per dropped message: a stalled
  // reader would otherwise flood the log.
  bool dropping_ = false;
};

class EventBus {
 public:
  using Listener = std::function<void(std::string_view topic, const Json& data)>;
  using ListenerId = std::uint64_t;

  explicit EventBus(std::size_t queue_capacity = 1000);

  // Remembers how to reach the event loop on which the queues live.
  void bind_loop(LoopPost post);

  // Listeners are called for every publication of every topic, in the order
  // they were added. remove_listener of an unknown id does nothing.
  ListenerId add_listener(Listener listener);
  void remove_listener(ListenerId id);

  // Throws std::invalid_argument "unknown topic <t>" for a topic outside TOPICS
  // (nothing is delivered then). A listener that throws is logged ("event
  // listener failed") and the next one is called. Never waits for subscribers.
  void publish(std::string_view topic, Json data);
  void publish(std::string_view topic, std::shared_ptr<const Json> data);

  // Loop thread. A new queue receiving the publications of these topics; throws
  // std::invalid_argument for an unknown topic.
  std::shared_ptr<EventQueue> subscribe(const std::vector<std::string>& topics);
  // Loop thread. The queue receives nothing more; an unknown queue is ignored.
  void unsubscribe(const std::shared_ptr<EventQueue>& queue);

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  LoopPost post_;
  std::vector<std::shared_ptr<EventQueue>> queues_;
  std::vector<std::pair<ListenerId, std::shared_ptr<const Listener>>> listeners_;
  ListenerId next_id_ = 1;
};

}  // namespace qx
