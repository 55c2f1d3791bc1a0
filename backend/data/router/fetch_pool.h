// The shared pool of fetch threads on which the source router runs every
// outside call. Threads are named "<prefix>-<n>" in log lines.
//
// Thread-safety: submit, busy and shutdown may be called from any thread.
// shutdown does not wait: queued tasks are dropped (destroyed without running)
// and running ones finish in the background, on threads that then end.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qx {

class FetchPool {
 public:
  explicit FetchPool(std::size_t threads, std::string name_prefix = "fetch");
  ~FetchPool();  // shutdown()
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Queues a task; false (task destroyed unrun) after shutdown.
  bool submit(std::function<void()> task);
  std::size_t size() const { return size_; }
  // Threads running a task now.
  std::size_t busy() const;
  void shutdown();

  struct State;  // shared with the threads (fetch_pool.cpp)

 private:
  std::shared_ptr<State> state_;
  std::size_t size_;
};

}  // namespace qx
