/*
 * Keeps a table of timed entries and hands those that are due to a pool of worker threads. The
 * timer loop calls run_due, which under one mutex moves each due entry on to its next fire, drops
 * late or overlapping fires and queues the rest. A worker takes an entry from the queue and runs
 * its action with the mutex released. If the engine was not started, run_due runs the actions
 * itself. Shutdown sets a flag, empties the queue and wakes the threads; joining them is left to
 * the destructor.
 */
#include "core/scheduler/engine.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/log.h"

namespace qx::sched {

namespace {
const log::Logger lg("quibex.scheduler");

std::string seconds_text(SysTime::duration d) {
  return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}
}  // namespace

struct SchedulerEngine::State {
  struct Entry {
    std::string id;
    std::string name;
    Trigger trigger;
    std::function<void()> action;
    std::optional<SysTime> next;
    // Set when the entry is dispatched, not when its action begins, so time spent waiting in the
    // queue counts as running too.
    bool running = false;
  };

  EngineOptions opt;
  // Guards the entry table, the next and running fields of its entries, the work queue and the two
  // state flags. It is not recursive, so it must be free when execute or run_due is called.
  mutable std::mutex mu;
  // Entries are shared so that one still queued or running outlives its replacement in the map.
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  bool started = false;
  bool stopping = false;
  std::condition_variable timer_cv;
  std::deque<std::shared_ptr<Entry>> work;
  std::condition_variable work_cv;
  std::thread timer;
  std::vector<std::thread> workers;

  // The latest missed fire time at or before now, starting from the entry's
  // next fire (which is due), and the first fire after now.
  std::pair<SysTime, std::optional<SysTime>> coalesce(const Entry& e, SysTime now) const {
    SysTime latest = *e.next;
    if (const auto* iv = std::get_if<Interval>(&e.trigger)) {
      auto step = std::chrono::duration_cast<SysTime::duration>(*iv);
      // Keeps the division below from dividing by zero.
      if (step <= SysTime::duration::zero()) step = std::chrono::seconds(1);
      // Whole steps are added, so the interval keeps its original rhythm: with a 15 s step, a fire
      // due at second 100 and now at 140, the latest is 130 and the next 145.
      latest += ((now - latest) / step) * step;
      return {latest, latest + step};
    }
    const auto& cron = std::get<CronTrigger>(e.trigger);
    while (auto n = cron.next_after(latest)) {
      if (*n > now) break;
      latest = *n;
    }
    return {latest, cron.next_after(now)};
  }

  void execute(const std::shared_ptr<Entry>& e) {
    // An exception leaving a thread would end the process, and running would never be cleared,
    // which would block later fires of the entry.
    try {
      e->action();
    } catch (const std::exception& ex) {
      lg.exception(fmt::format("scheduled entry {} failed", e->id), ex);
    } catch (...) {
      lg.error("scheduled entry {} failed with a non-standard exception", e->id);
    }
    std::lock_guard lk(mu);
    e->running = false;
  }

  int run_due() {
    SysTime now = opt.clock->now();
    std::vector<std::shared_ptr<Entry>> due;
    bool inline_run;
    {
      std::lock_guard lk(mu);
      if (stopping) return 0;
      for (auto& [id, e] : entries) {
        if (!e->next || *e->next > now) continue;
        auto [latest, next] = coalesce(*e, now);
        // Advanced before the checks below, so a fire that is dropped or skipped is not tried
        // again on the next pass.
        e->next = next;
        if (now - latest > opt.misfire_grace) {
          lg.warning("run time of {} ({}) was missed by {} s; waiting for its next fire", e->name, e->id,
                     seconds_text(now - latest));
          continue;
        }
        if (e->running) {
          lg.warning("skipping {} ({}): its previous run is still going", e->name, e->id);
          continue;
        }
        e->running = true;
        due.push_back(e);
      }
      inline_run = !started;
      if (!inline_run) {
        for (auto& e : due) work.push_back(e);
      }
    }
    // Actions run after the lock is released, because execute takes mu itself and an action may
    // call back into the engine.
    if (inline_run) {
      for (auto& e : due) execute(e);
    } else if (!due.empty()) {
      work_cv.notify_all();
    }
    return static_cast<int>(due.size());
  }

  void timer_loop() {
    std::unique_lock lk(mu);
    while (!stopping) {
      lk.unlock();
      run_due();
      lk.lock();
      if (stopping) break;
      SysTime now = opt.clock->now();
      auto wait = std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(1));
      for (const auto& [id, e] : entries)
        if (e->next && *e->next - now < wait) wait = *e->next - now;
      // Keeps the loop from spinning when an entry is already due again.
      if (wait < std::chrono::milliseconds(1)) wait = std::chrono::milliseconds(1);
      timer_cv.wait_for(lk, wait, [&] { return stopping; });
    }
  }

  void worker_loop() {
    for (;;) {
      std::shared_ptr<Entry> e;
      {
        std::unique_lock lk(mu);
        work_cv.wait(lk, [&] { return stopping || !work.empty(); });
        // Checked before the queue, so a worker leaves on shutdown even if work is left.
        if (stopping) return;
        e = std::move(work.front());
        work.pop_front();
      }
      execute(e);
    }
  }
};

SchedulerEngine::SchedulerEngine(EngineOptions options) : st_(std::make_shared<State>()) {
  st_->opt = std::move(options);
  if (!st_->opt.clock) st_->opt.clock = system_clock();
  if (st_->opt.workers < 1) st_->opt.workers = 1;
}

SchedulerEngine::~SchedulerEngine() {
  shutdown();
  // The threads hold a plain pointer to the state, so they must end before st_ is released.
  if (st_->timer.joinable()) st_->timer.join();
  for (auto& w : st_->workers)
    if (w.joinable()) w.join();
}

void SchedulerEngine::add(std::string id, std::string name, Trigger trigger, std::function<void()> action) {
  auto e = std::make_shared<State::Entry>(State::Entry{id, std::move(name), std::move(trigger), std::move(action), std::nullopt, false});
  SysTime now = st_->opt.clock->now();
  if (const auto* iv = std::get_if<Interval>(&e->trigger))
    e->next = now + std::chrono::duration_cast<SysTime::duration>(*iv);
  else
    e->next = std::get<CronTrigger>(e->trigger).next_after(now);
  {
    std::lock_guard lk(st_->mu);
    st_->entries.insert_or_assign(std::move(id), std::move(e));
  }
  st_->timer_cv.notify_all();
}

void SchedulerEngine::start() {
  std::lock_guard lk(st_->mu);
  // started stays set after shutdown, so an engine that has run can't be started a second time.
  if (st_->started) return;
  st_->started = true;
  State* s = st_.get();
  for (int i = 0; i < s->opt.workers; ++i) {
    s->workers.emplace_back([s, i] {
      log::set_thread_name("sched_" + std::to_string(i));
      s->worker_loop();
    });
  }
  s->timer = std::thread([s] {
    log::set_thread_name("scheduler");
    s->timer_loop();
  });
}

void SchedulerEngine::shutdown() {
  {
    // The flag changes under the mutex, so a thread between testing its condition and going to
    // sleep can't miss the wake-up.
    std::lock_guard lk(st_->mu);
    if (st_->stopping) return;
    st_->stopping = true;
    st_->work.clear();
  }
  st_->timer_cv.notify_all();
  st_->work_cv.notify_all();
}

bool SchedulerEngine::running() const {
  std::lock_guard lk(st_->mu);
  return st_->started && !st_->stopping;
}

std::optional<SysTime> SchedulerEngine::next_run(std::string_view id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->entries.find(id);
  if (it == st_->entries.end()) return std::nullopt;
  return it->second->next;
}

int SchedulerEngine::run_due() { return st_->run_due(); }

bool SchedulerEngine::busy(std::string_view id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->entries.find(id);
  return it != st_->entries.end() && it->second->running;
}

}  // namespace qx::sched
