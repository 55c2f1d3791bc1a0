// Alert routes (/api/v1/alerts): rules, the event list with its unread count
// and read marks, and the channel tests. The fixed paths under /events and
// /test are registered before /{alert_id}.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "core/app/schema.h"
#include "core/base/errors.h"
#include "schemas/alerts.h"
#include "services/workspace/alert_service.h"

namespace qx::api {
namespace {

constexpr std::string_view kAlertSource = "db";

alerts::AlertService& engine(const Call& call) {
  auto e = std::dynamic_pointer_cast<alerts::AlertService>(call.rt.alerts);
  if (!e) throw QxError("SERVICE_UNAVAILABLE", 503, "提醒引擎未启动");
  return *e;
}

// A channel name outside the two is a malformed request, like an unknown type.
void check_channels(const std::optional<std::vector<std::string>>& channels) {
  if (channels) check_notify_channels(*channels);
}

}  // namespace

void check_notify_channels(const std::vector<std::string>& channels) {
  std::vector<schema::FieldError> errors;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto& c = channels[i];
    if (c != "mac" && c != "feishu")
      errors.push_back({{std::string("body"), std::string("channels"), static_cast<std::int64_t>(i)},
                        "应为 'mac' 或 'feishu'", "literal_error"});
  }
  if (!errors.empty()) throw schema::ValidationError(std::move(errors));
}

void add_alerts_routes(RouteGroup& g) {
  g.get("", [](const Call& call) { return envelope(call.rt, kAlertSource, engine(call).list()); })
      .summary("提醒规则列表");
  g.post("", [](const Call& call, const NoParams&, const schemas::AlertIn& body) {
     check_channels(body.channels);
     alerts::AlertFields f{body.name, body.type, body.symbol, body.rule.get(), body.channels, body.cooldown_sec,
                           body.enabled};
     if (f.rule.is_null()) f.rule = Json::object();
     return envelope(call.rt, kAlertSource, engine(call).create(f));
   }).summary("新建提醒");
  g.get("/events", [](const Call& call, const schemas::AlertEventsQuery& q) {
     return envelope(call.rt, kAlertSource, engine(call).events(q.unread_only, q.limit, q.before));
   }).summary("提醒事件");
  g.get("/events/unread-count", [](const Call& call) {
     return envelope(call.rt, kAlertSource, schemas::UnreadCount{engine(call).unread_count()});
   }).summary("未读提醒数");
  g.post("/events/read", [](const Call& call, const NoParams&, const schemas::ReadBody& body) {
     return envelope(call.rt, kAlertSource, schemas::ReadResult{engine(call).mark_read(body.ids, body.all)});
   }).summary("标记已读");
  g.post("/test", [](const Call& call, const NoParams&, const schemas::TestBody& body) {
     return envelope(call.rt, kAlertSource, engine(call).test(body.channel));
   }).summary("测试通知渠道");
  g.patch("/{alert_id}", [](const Call& call, const schemas::AlertPath& p, const schemas::AlertPatch& body) {
     check_channels(body.channels);
     return envelope(call.rt, kAlertSource, engine(call).patch(p.alert_id, body));
   }).summary("修改提醒");
  g.del("/{alert_id}", [](const Call& call, const schemas::AlertPath& p) {
     engine(call).remove(p.alert_id);
     return envelope(call.rt, kAlertSource, Empty{});
   }).summary("删除提醒");
}

}  // namespace qx::api
