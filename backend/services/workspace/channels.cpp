#include "services/workspace/channels.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "core/base/base64.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "core/config/url.h"
#include "data/endpoints.h"
#include "data/http.h"
#include "data/rate_limit.h"

namespace qx::alerts {
namespace {

const log::Logger sender_log("quibex.alerts");

std::optional<int> minutes_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  try {
    return std::stoi(s.substr(0, 2)) * 60 + std::stoi(s.substr(3, 2));
  } catch (...) {
    return std::nullopt;
  }
}

// The signature of the bot's security settings: HMAC-SHA256 keyed with
// "timestamp\nsecret" over an empty message, in Base64.
std::string feishu_sign(std::int64_t ts, const std::string& secret) {
  const std::string key = std::to_string(ts) + "\n" + secret;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), &empty, 0, mac, &len);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The request URL: the Feishu (or Lark) endpoint's base, so that a test
// points it at a loopback server, and the stored address's path.
std::optional<std::string> send_url(const std::string& webhook) {
  if (!config::is_feishu_webhook(webhook)) return std::nullopt;
  const auto url = config::parse_url(webhook);
  if (!url) return std::nullopt;
  const std::string base = data::endpoint(url->host == "open.larksuite.com" ? "lark" : "feishu");
  return base + url->path;
}

}  // namespace

bool channel_enabled(const config::SettingsStore& settings, std::string_view channel) {
  const Json v = settings.get("alerts.channel_" + std::string(channel));
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

bool in_quiet_hours(SysTime t, const Json& quiet) {
  if (!quiet.is_object() || quiet.empty()) return false;
  const auto start = minutes_of(quiet.value("start", Json()));
  const auto end = minutes_of(quiet.value("end", Json()));
  if (!start || !end || *start == *end) return false;
  const tz::LocalTime local = tz::to_local(t, tz::Zone::Shanghai);
  const auto tod = local.time_since_epoch() - std::chrono::floor<std::chrono::days>(local.time_since_epoch());
  const int m = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(tod).count());
  if (*start > *end) return m >= *start || m < *end;
  return m >= *start && m < *end;
}

Json feishu_message(const std::string& title, const std::optional<std::string>& body,
                    const std::optional<std::string>& secret, std::optional<std::int64_t> epoch_seconds) {
  std::string text = "【quibex】" + title;
  if (body && !body->empty()) text += "\n" + *body;
  Json msg = Json::object();
  msg["msg_type"] = "text";
  msg["content"] = Json{{"text", text}};
  if (secret) {
    const std::int64_t ts = epoch_seconds.value_or(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    msg["timestamp"] = std::to_string(ts);
    msg["sign"] = feishu_sign(ts, *secret);
  }
  return msg;
}

std::string feishu_send(config::SecretStore& secrets, const std::string& title, const std::optional<std::string>& body,
                        const Sleep& sleep) {
  const auto webhook = secrets.get("feishu_webhook");
  const auto url = webhook ? send_url(*webhook) : std::nullopt;
  if (!url) return "error: 未设置飞书 webhook";
  data::RequestOptions opt;
  data::set_json_body(opt, feishu_message(title, body, secrets.get("feishu_secret")));
  opt.timeout = data::Timeouts(FEISHU_TIMEOUT);
  opt.follow_redirects = false;
  std::string failure;
  Json answer;
  for (int attempt = 0; attempt < FEISHU_ATTEMPTS; ++attempt) {
    if (attempt > 0) {
      if (sleep) sleep(FEISHU_RETRY_WAIT);
      else std::this_thread::sleep_for(FEISHU_RETRY_WAIT);
    }
    opt.deadline = std::chrono::steady_clock::now() + FEISHU_TIMEOUT;
    try {
      // The status is not judged: the bot answers its own errors as JSON.
      data::limiter().wait("feishu");
      data::Response r = data::client("feishu").send("POST", *url, opt);
      answer = parse_json(r.body);
      if (!answer.is_discarded()) {
        failure.clear();
        break;
      }
      failure = r.status >= 300 && r.status < 400 ? "Redirect" : "InvalidJSON";
    } catch (const data::FetchError& e) {
      failure = e.kind();
    }
  }
  if (!failure.empty()) return "error: " + failure;
  if (!answer.is_object()) return "error: 返回格式不正确";
  const auto code = answer.find("code");
  if (code != answer.end() && code->is_number() && code->get<double>() == 0) return "ok";
  const auto msg = answer.find("msg");
  if (msg != answer.end() && msg->is_string() && !msg->get<std::string>().empty())
    return "error: " + msg->get<std::string>();
  return "error: 未知错误";
}

FeishuSender::FeishuSender(SendFn send, DoneFn done, MonoClock clock, WaitFn wait)
    : send_(std::move(send)), done_(std::move(done)), clock_(std::move(clock)), wait_(std::move(wait)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!wait_) wait_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

FeishuSender::~FeishuSender() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void FeishuSender::enqueue(std::int64_t event_id, std::string title, std::optional<std::string> body) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({event_id, std::move(title), std::move(body)});
  }
  cv_.notify_one();
}

void FeishuSender::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { run(); });
}

void FeishuSender::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

std::size_t FeishuSender::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool FeishuSender::slot_free() {
  const auto now = clock_();
  while (!sent_.empty() && now - sent_.front() >= std::chrono::seconds(60)) sent_.pop_front();
  return sent_.size() < static_cast<std::size_t>(FEISHU_PER_MINUTE);
}

bool FeishuSender::process() {
  std::vector<Item> batch;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (!slot_free()) {
    // A backlog: everything queued now folds into the one message that goes
    // out once a slot frees.
    {
      std::lock_guard lock(mu_);
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    while (!slot_free()) {
      const auto until = sent_.front() + std::chrono::seconds(60) - clock_();
      wait_(std::max<std::chrono::milliseconds>(std::chrono::milliseconds(500),
                                                std::chrono::ceil<std::chrono::milliseconds>(until)));
    }
  }
  sent_.push_back(clock_());
  std::string result;
  if (batch.size() == 1) {
    result = send_(batch.front().title, batch.front().body);
  } else {
    result = send_("另有 " + std::to_string(batch.size()) + " 条提醒，请在 quibex 中查看", std::nullopt);
  }
  for (const auto& item : batch) done_(item.id, result);
  return true;
}

void FeishuSender::drain() {
  while (process()) {
  }
}

void FeishuSender::run() {
  log::set_thread_name("alert-sender");
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      if (queue_.empty()) continue;
    }
    try {
      process();
    } catch (const std::exception& e) {
      sender_log.exception("feishu sender failed", e);
    }
  }
}

}  // namespace qx::alerts
