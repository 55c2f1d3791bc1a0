// The event bus: topics, listeners on the publisher's thread, bounded queues
// living on a loop thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/app/event_bus.h"
#include "test_support.h"

namespace {

using qx::Json;

// A minimal event loop: one thread running posted callbacks in order.
class TestLoop {
 public:
  TestLoop() : thread_([this] { run(); }) {}
  // Closing comes before joining, or run() would wait forever. Callbacks already queued still run
  // first. The loop must not be destroyed from its own thread, which would then join itself.
  ~TestLoop() {
    close();
    thread_.join();
  }
  bool post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the push, so nothing can be queued after run() has seen a
    // closed, empty queue and left. The false result tells the caller that fn will not run.
    if (closed_) return false;
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }
  // Runs fn on the loop and waits for it.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    // A packaged_task can't be copied but std::function needs a copyable callable, so the lambda
    // below holds only a reference. An exception from fn is rethrown by get(). Don't use call() on
    // the loop thread or after close(): the wait would never end.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    EXPECT_TRUE(post([&task] { task(); }));
    return result.get();
  }
  // Waits until every callback posted so far has run.
  void drain() { call([] { return 0; }); }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  // The returned function keeps a bare pointer to this loop, so the tests declare the loop before
  // the bus and the bus is destroyed first.
  qx::LoopPost poster() {
    return [this](std::function<void()> fn) { return post(std::move(fn)); };
  }

 private:
  void run() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        // The predicate covers spurious wakeups and a notify sent before the wait began.
        cv_.wait(lk, [&] { return closed_ || !tasks_.empty(); });
        // Tests for an empty queue, not for closed_, so remaining work is finished before the
        // thread ends.
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the lock released, so a callback may post again and other threads aren't held up
      // meanwhile.
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  // Declared last because members are built in this order: the thread starts running at once and
  // needs the mutex, queue and flag ready.
  std::thread thread_;
};

// Pops on the loop thread, where the queue lives, and returns the n values oldest first.
std::vector<int> drain_numbers(TestLoop& loop, const std::shared_ptr<qx::EventQueue>& q) {
  return loop.call([&] {
    std::vector<int> out;
    while (auto m = q->pop()) out.push_back((*m->data)["n"].get<int>());
    return out;
  });
}

TEST(EventBus, SlowSubscriberKeepsTheNewestThousandWithOneWarning) {
  qx::testing_support::LogCapture capture;
  TestLoop loop;
  qx::EventBus bus;
  bus.bind_loop(loop.poster());
  auto q = loop.call([&] { return bus.subscribe({"jobs"}); });
  for (int i = 0; i < 1500; ++i) bus.publish("jobs", Json{{"n", i}});
  // Publishing only posts the delivery. The drain callback lines up behind all 1500, so the size
  // is final once it has run.
  loop.drain();
  EXPECT_EQ(loop.call([&] { return q->size(); }), 1000u);
  auto got = drain_numbers(loop, q);
  ASSERT_EQ(got.size(), 1000u);
  // 1500 messages into 1000 places drop the oldest 500, numbers 0 to 499.
  EXPECT_EQ(got.front(), 500);
  EXPECT_EQ(got.back(), 1499);
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1);
  // All 500 drops share a single warning.
  EXPECT_EQ(capture.count("event queue full, dropped oldest message"), 1);
  EXPECT_EQ(capture.count("WARNING"), 1);

  // After the reader caught up, a new overflow is worth a new warning.
  for (int i = 0; i < 1001; ++i) bus.publish("jobs", Json{{"n", i}});
  // The queue was emptied above, so only the last of the 1001 messages overflows and the count
  // rises from one to two.
  loop.drain();
  EXPECT_EQ(capture.count("event queue full, dropped oldest message"), 2);
}

TEST(EventBus, UnknownTopicIsRefusedAndDeliversNothing) {
  qx::EventBus bus;
  int heard = 0;
  bus.add_listener([&](std::string_view, const Json&) { ++heard; });
  // Written out instead of EXPECT_THROW because the message text is checked too.
  try {
    bus.publish("job", Json::object());
    FAIL() << "published to an unknown topic";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown topic job");
  }
  // The topic has to be checked before any listener is called.
  EXPECT_EQ(heard, 0);
  // One unknown name refuses the whole list, even next to a known one.
  EXPECT_THROW(bus.subscribe({"jobs", "weather"}), std::invalid_argument);
}

TEST(EventBus, ListenersRunInOrderOnThePublisherAndFailuresAreSkipped) {
  qx::testing_support::LogCapture capture;
  TestLoop loop;
  qx::EventBus bus;
  bus.bind_loop(loop.poster());
  // Filled by the listeners without a lock, which works because they run on the publishing thread,
  // here the test's own; the thread id check below confirms it.
  std::vector<std::string> seen;
  std::thread::id where;
  bus.add_listener([&](std::string_view topic, const Json& d) {
    seen.push_back("a:" + std::string(topic) + ":" + d["k"].get<std::string>());
    where = std::this_thread::get_id();
  });
  auto failing = bus.add_listener([&](std::string_view, const Json&) {
    seen.push_back("b");
    // The exception must neither reach publish()'s caller nor stop the next listener; it only
    // leaves one log entry.
    throw std::runtime_error("listener broke");
  });
  bus.add_listener([&](std::string_view, const Json&) { seen.push_back("c"); });
  auto q = loop.call([&] { return bus.subscribe({"news"}); });

  bus.publish("news", Json{{"k", "v"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"a:news:v", "b", "c"}));
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(capture.count("event listener failed"), 1);
  loop.drain();
  EXPECT_EQ(loop.call([&] { return q->size(); }), 1u);  // the queue still got it

  bus.remove_listener(failing);
  bus.remove_listener(12345);  // unknown: nothing happens
  seen.clear();
  bus.publish("system", Json{{"k", "w"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"a:system:w", "c"}));
}

TEST(EventBus, PublishingBeforeTheLoopIsBoundReachesListenersOnly) {
  qx::EventBus bus;
  auto q = bus.subscribe({"jobs"});  // no loop yet: this thread stands in for it
  int heard = 0;
  bus.add_listener([&](std::string_view, const Json&) { ++heard; });
  EXPECT_NO_THROW(bus.publish("jobs", Json{{"n", 1}}));
  EXPECT_EQ(heard, 1);
  // Without a loop the message isn't put into the queue directly either.
  EXPECT_TRUE(q->empty());
}

TEST(EventBus, QueuesGetOnlyTheirTopicsAndNothingAfterUnsubscribe) {
  TestLoop loop;
  qx::EventBus bus;
  bus.bind_loop(loop.poster());
  auto jobs = loop.call([&] { return bus.subscribe({"jobs"}); });
  auto all = loop.call([&] { return bus.subscribe(std::vector<std::string>(qx::TOPICS.begin(), qx::TOPICS.end())); });
  int notified = 0;
  loop.call([&] {
    // The callback runs on the loop thread, so notified is written there and read back through
    // call(), never from two threads at once.
    jobs->set_notify([&] { ++notified; });
    return 0;
  });
  bus.publish("news", Json{{"n", 1}});
  bus.publish("jobs", Json{{"n", 2}});
  loop.drain();
  EXPECT_EQ(drain_numbers(loop, jobs), (std::vector<int>{2}));
  // One, not two: the news message must not wake a queue subscribed to jobs alone.
  EXPECT_EQ(loop.call([&] { return notified; }), 1);
  auto both = loop.call([&] {
    std::vector<std::string> topics;
    while (auto m = all->pop()) topics.push_back(m->topic);
    return topics;
  });
  EXPECT_EQ(both, (std::vector<std::string>{"news", "jobs"}));

  loop.call([&] {
    bus.unsubscribe(jobs);
    bus.unsubscribe(jobs);  // twice: ignored
    return 0;
  });
  bus.publish("jobs", Json{{"n", 3}});
  loop.drain();
  // The queue was already emptied by drain_numbers, so anything in it now would have come after
  // unsubscribing.
  EXPECT_TRUE(loop.call([&] { return jobs->empty(); }));
}

TEST(EventBus, OneDataObjectIsSharedByAllQueues) {
  TestLoop loop;
  qx::EventBus bus;
  bus.bind_loop(loop.poster());
  auto a = loop.call([&] { return bus.subscribe({"alerts"}); });
  auto b = loop.call([&] { return bus.subscribe({"alerts"}); });
  bus.publish("alerts", Json{{"id", 1}});
  loop.drain();
  // Compares addresses, not contents. Both popped messages live until the end of the expression,
  // so a freed address can't be reused and fake a match.
  auto same = loop.call([&] { return a->pop()->data.get() == b->pop()->data.get(); });
  EXPECT_TRUE(same);
}

TEST(EventBus, ManyPublishersKeepTheirOwnOrder) {
  TestLoop loop;
  // Four threads send 250 messages each, 1000 in all, so this capacity rules out drops and a gap
  // can't be blamed on overflow.
  qx::EventBus bus(10000);
  bus.bind_loop(loop.poster());
  auto q = loop.call([&] { return bus.subscribe({"quotes"}); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bus, t] {
      // The number carries its sender: 2017 is message 17 of thread 2, split again below with /
      // and %.
      for (int i = 0; i < 250; ++i) bus.publish("quotes", Json{{"n", t * 1000 + i}});
    });
  }
  // All publishers must be done before the drain, or later deliveries could line up behind it.
  for (auto& th : threads) th.join();
  loop.drain();
  auto got = drain_numbers(loop, q);
  ASSERT_EQ(got.size(), 1000u);
  // Starts at -1 so that message 0 of each thread counts as an increase.
  std::vector<int> last(4, -1);
  for (int n : got) {
    int t = n / 1000;
    // Only the order within one thread is promised; how the threads interleave is left open.
    EXPECT_GT(n % 1000, last[t]);
    last[t] = n % 1000;
  }
}

TEST(EventBus, ALoopThatRefusesCallbacksIsSkippedSilently) {
  qx::EventBus bus;
  auto q = bus.subscribe({"system"});
  // Answers false as a closed TestLoop does. The message is then lost for the queue, and the
  // publisher sees no error.
  bus.bind_loop([](std::function<void()>) { return false; });
  EXPECT_NO_THROW(bus.publish("system", Json{{"kind", "data_updated"}}));
  EXPECT_TRUE(q->empty());
}

}  // namespace
