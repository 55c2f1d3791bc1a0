// Records of the alert routes (/api/v1/alerts): rules as answered and as
// sent, events, the unread count, marking read and the channel test. Plain
// values; safe from any thread. The rule object stays JSON: its shape depends
// on the rule's type and is checked by the alert rules module.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "data/symbols.h"

namespace qx::schemas {

// Shared by AlertIn and AlertPatch, so creating and changing a rule accept the same types. A new
// type is added here once.
inline const std::vector<std::string> ALERT_TYPES = {"price", "indicator", "signal", "news", "pm", "strategy"};
inline const std::vector<std::string> ALERT_CHANNELS = {"mac", "feishu"};

struct Alert {
  std::int64_t id = 0;
  std::string name;
  std::string type;
  std::optional<std::string> symbol;
  // Any JSON value fits, so code reading it must look at type first.
  schema::AnyJson rule;
  std::vector<std::string> channels;
  std::int64_t cooldown_sec = 3600;
  bool enabled = true;
  // Null as long as no firing time is recorded, so it must be tested before use.
  std::optional<ZonedTime> last_fired_at;
  ZonedTime created_at;
  std::string target_text;
  std::string rule_text;
};
QX_RECORD(Alert, id, name, type, symbol, rule, channels, cooldown_sec, enabled, last_fired_at, created_at, target_text,
          rule_text)

struct AlertIn {
  std::string name;
  std::string type;
  std::optional<std::string> symbol;
  schema::AnyJson rule;
  // A request that names no channels gets mac alone; feishu has to be asked for.
  std::vector<std::string> channels{"mac"};
  std::int64_t cooldown_sec = 3600;
  bool enabled = true;
  static void rules(schema::Rules<AlertIn>& r) {
    r(&AlertIn::name).doc("名称（1–50 字）");
    r(&AlertIn::type).one_of(ALERT_TYPES).doc("提醒类型");
    r(&AlertIn::symbol).read_as(data::read_symbol).max_length(64).doc("证券代码");
    r(&AlertIn::rule).doc("规则（随类型而定）");
    // The doc text names the channels, but no one_of is set, so this record does not limit the
    // entries to ALERT_CHANNELS.
    r(&AlertIn::channels).with_default().doc("渠道：mac、feishu");
    // The range is described here and not enforced by ge or le. It runs from one minute to seven
    // days (7 × 86400 = 604800); the default of 3600 is one hour.
    r(&AlertIn::cooldown_sec).with_default().doc("冷却秒数（60–604800）");
    r(&AlertIn::enabled).with_default().doc("是否启用");
  }
};
QX_RECORD(AlertIn, name, type, symbol, rule, channels, cooldown_sec, enabled)

// Only the members sent change; one sent as null replaces the value with
// null, which the rule check then judges.
struct AlertPatch {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> symbol;
  schema::AnyJson rule;
  std::optional<std::vector<std::string>> channels;
  std::optional<std::int64_t> cooldown_sec;
  std::optional<bool> enabled;
  // An empty optional looks the same whether the member was absent or sent as null; this records
  // which members were given. It is left out of the QX_RECORD list, as it is not a field of the
  // request.
  schema::Presence present;
  static void rules(schema::Rules<AlertPatch>& r) {
    r(&AlertPatch::type).one_of(ALERT_TYPES);
    // Without this the rule would have to be sent with every change, as AnyJson is not an optional
    // type.
    r(&AlertPatch::rule).with_default();
    r(&AlertPatch::symbol).read_as(data::read_symbol).max_length(64);
  }
};
QX_RECORD(AlertPatch, name, type, symbol, rule, channels, cooldown_sec, enabled)

struct AlertPath {
  std::int64_t alert_id = 0;
};
QX_RECORD(AlertPath, alert_id)

struct AlertEvent {
  std::int64_t id = 0;
  // Optional, so an event can be reported without an alert to point to.
  std::optional<std::int64_t> alert_id;
  ZonedTime fired_at;
  std::string title;
  std::optional<std::string> body;
  schema::AnyJson payload;
  schema::AnyJson delivered;
  bool read = false;
};
QX_RECORD(AlertEvent, id, alert_id, fired_at, title, body, payload, delivered, read)

struct AlertEventsQuery {
  bool unread_only = false;
  std::int64_t limit = 50;
  // For paging back: passing the smallest id already held, say 71, asks for events with id 70 and
  // below.
  std::optional<std::int64_t> before;
  static void rules(schema::Rules<AlertEventsQuery>& r) {
    r(&AlertEventsQuery::unread_only).with_default().doc("只看未读");
    r(&AlertEventsQuery::limit).ge(1).le(200).with_default().doc("条数（1–200）");
    r(&AlertEventsQuery::before).doc("只看 id 小于它的事件");
  }
};
QX_RECORD(AlertEventsQuery, unread_only, limit, before)

struct UnreadCount {
  std::int64_t count = 0;
};
QX_RECORD(UnreadCount, count)

struct ReadBody {
  // No rule ties ids to all, so the code that marks events read has to settle what both or neither
  // mean.
  std::optional<std::vector<std::int64_t>> ids;
  bool all = false;
  static void rules(schema::Rules<ReadBody>& r) { r(&ReadBody::all).with_default(); }
};
QX_RECORD(ReadBody, ids, all)

struct ReadResult {
  std::int64_t updated = 0;
};
QX_RECORD(ReadResult, updated)

struct TestBody {
  std::string channel;
  // One channel per test, checked against the shared list.
  static void rules(schema::Rules<TestBody>& r) { r(&TestBody::channel).one_of(ALERT_CHANNELS); }
};
QX_RECORD(TestBody, channel)

struct TestResult {
  // Starts as false, so a result nobody filled in does not report success.
  bool ok = false;
  std::string message;
};
QX_RECORD(TestResult, ok, message)

}  // namespace qx::schemas
