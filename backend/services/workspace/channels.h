// The two ways a notification leaves the backend and the switches over both:
// the desktop channel ("mac", an event published on the bus topic `alerts`)
// needs no sender here; the Feishu channel posts a text message to the
// user's Feishu or Lark group bot. Alert events reach Feishu through one
// "alert-sender" thread at most 20 messages per rolling minute (a backlog
// folds into one summary); the channel test and the report push call
// feishu_send directly.
//
// The webhook address is a credential: it is read only from the secret store
// at each send and never appears in a log, an error text or a result.
//
// Thread-safety: feishu_send may run on any thread; a FeishuSender's queue is
// its only hand-over, and only its thread touches its send times.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/json.h"

namespace qx::config {
class SettingsStore;
class SecretStore;
}  // namespace qx::config

namespace qx::alerts {

inline constexpr int FEISHU_PER_MINUTE = 20;
inline constexpr int FEISHU_ATTEMPTS = 2;
inline constexpr std::chrono::milliseconds FEISHU_RETRY_WAIT{2000};
inline constexpr std::chrono::milliseconds FEISHU_TIMEOUT{10000};

// The setting "alerts.channel_<channel>" is truthy.
bool channel_enabled(const config::SettingsStore& settings, std::string_view channel);
// Whether the time lies in the quiet window {start, end} (HH:MM, China time;
// start inclusive, end exclusive, equal times off). Null or empty: never.
bool in_quiet_hours(SysTime t, const Json& quiet);

// The custom-bot text message; signed (timestamp, sign) when a secret is given.
Json feishu_message(const std::string& title, const std::optional<std::string>& body,
                    const std::optional<std::string>& secret, std::optional<std::int64_t> epoch_seconds = std::nullopt);

// Sends one message with the stored webhook: "ok" or "error: ..." (never the
// address). Blocking: up to two attempts 2 s apart, 10 s each.
using Sleep = std::function<void(std::chrono::milliseconds)>;
std::string feishu_send(config::SecretStore& secrets, const std::string& title, const std::optional<std::string>& body,
                        const Sleep& sleep = {});

// The queue and thread that send alert events to Feishu.
class FeishuSender {
 public:
  using SendFn = std::function<std::string(const std::string& title, const std::optional<std::string>& body)>;
  using DoneFn = std::function<void(std::int64_t event_id, const std::string& result)>;
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
  using WaitFn = std::function<void(std::chrono::milliseconds)>;

  FeishuSender(SendFn send, DoneFn done, MonoClock clock = {}, WaitFn wait = {});
  ~FeishuSender();  // stops and joins the thread
  FeishuSender(const FeishuSender&) = delete;
  FeishuSender& operator=(const FeishuSender&) = delete;

  void enqueue(std::int64_t event_id, std::string title, std::optional<std::string> body);
  void start();  // once; later calls do nothing
  void stop();   // queued items stay unsent (their events keep "pending")
  // One queued item (false when the queue was empty); on the calling thread.
  bool process();
  // process() until the queue is empty.
  void drain();
  std::size_t queued() const;

 private:
  struct Item {
    std::int64_t id;
    std::string title;
    std::optional<std::string> body;
  };
  bool slot_free();
  void run();

  SendFn send_;
  DoneFn done_;
  MonoClock clock_;
  WaitFn wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::deque<std::chrono::steady_clock::time_point> sent_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qx::alerts
