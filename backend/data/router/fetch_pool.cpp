#include "data/router/fetch_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/log.h"

namespace qx {

// Held by the pool and by every thread, so a thread still finishing a call
// after shutdown (or after the pool is gone) touches live memory only.
struct FetchPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::size_t busy = 0;
  std::vector<std::thread> threads;
};

namespace {
void worker(std::shared_ptr<FetchPool::State> st, std::string name);
}

FetchPool::FetchPool(std::size_t threads, std::string name_prefix)
    : state_(std::make_shared<State>()), size_(threads == 0 ? 1 : threads) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < size_; ++i) {
    state_->threads.emplace_back(
        [st = state_, name = name_prefix + "-" + std::to_string(i)] { worker(st, name); });
  }
}

FetchPool::~FetchPool() { shutdown(); }

bool FetchPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
  }
  state_->cv.notify_one();
  return true;
}

std::size_t FetchPool::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

void FetchPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    dropped.swap(state_->queue);
    threads.swap(state_->threads);
  }
  state_->cv.notify_all();
  // Idle threads end at once; busy ones end after their call returns. Nobody
  // waits for them.
  for (auto& t : threads) t.detach();
  dropped.clear();  // outside the lock: a dropped task's destructor may wake its caller
}

namespace {

void worker(std::shared_ptr<FetchPool::State> st, std::string name) {
  log::set_thread_name(name);
  std::unique_lock lock(st->mu);
  for (;;) {
    st->cv.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
    if (st->stopping) return;
    auto task = std::move(st->queue.front());
    st->queue.pop_front();
    ++st->busy;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; nothing may end the thread.
    }
    task = nullptr;
    lock.lock();
    --st->busy;
  }
}

}  // namespace

}  // namespace qx
