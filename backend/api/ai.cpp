// Assistant routes (/api/v1/ai): configuration and usage, the chat and task
// event streams, and the conversation list, view and delete. Refusals that
// can be decided before the first event (key, budget, conversation state,
// task and parameters) are ordinary JSON errors; once a stream has begun, a
// failure is one "error" event with its code and message.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/db/sqlite.h"
#include "data/symbol_input.h"
#include "schemas/ai.h"
#include "services/ai/conversations.h"
#include "services/ai/service.h"

namespace qx::api {
namespace {

const log::Logger ai_routes_log("quibex.api.ai");
constexpr std::string_view kDb = "db";
// A comment line keeps an idle stream open past proxies and client time-outs.
constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr auto kPoll = std::chrono::milliseconds(20);

ai::AssistantService& assistant(const Runtime& rt) {
  auto* svc = dynamic_cast<ai::AssistantService*>(rt.ai.get());
  if (!svc) throw internal_error();
  return *svc;
}

std::shared_ptr<ai::AssistantService> assistant_ptr(const Runtime& rt) {
  auto svc = std::dynamic_pointer_cast<ai::AssistantService>(rt.ai);
  if (!svc) throw internal_error();
  return svc;
}

// The service's JSON read into an answer record.
template <class T>
T record_of(const Json& j) {
  T out;
  schema::Reader r("answer");
  schema::read(j, out, r);
  if (r.error_count()) throw std::runtime_error("assistant answer does not match its record: " + dump_json(schema::validation_detail(r.errors())));
  return out;
}

using StreamBody = std::function<void(const ai::EmitFn&, const ai::CancelFlag&)>;

// Runs a stream body on its own thread and writes its events from the
// route's producer: heartbeats while nothing is due, and the turn cancelled as
// soon as the client goes away (also while no event is due).
void pump(SseWriter& sink, StreamBody body) {
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ai::SseEvent> events;
    bool done = false;
  };
  auto q = std::make_shared<Queue>();
  ai::CancelFlag cancel = ai::make_cancel_flag();
  std::thread worker([q, cancel, body = std::move(body)] {
    log::set_thread_name("ai-stream");
    auto emit = [q](const ai::SseEvent& e) {
      std::lock_guard lk(q->mu);
      q->events.push_back(e);
      q->cv.notify_all();
    };
    try {
      body(emit, cancel);
    } catch (const ai::Cancelled&) {
    } catch (const QxError& e) {
      emit({"error", Json{{"code", e.code()}, {"message", e.message()}}});
    } catch (const std::exception& e) {
      ai_routes_log.exception("AI stream failed", e);
      emit({"error", Json{{"code", "INTERNAL"}, {"message", "AI 调用出错"}}});
    }
    std::lock_guard lk(q->mu);
    q->done = true;
    q->cv.notify_all();
  });
  auto last_write = std::chrono::steady_clock::now();
  bool gone = false;
  while (true) {
    std::unique_lock lk(q->mu);
    q->cv.wait_for(lk, kPoll, [&] { return !q->events.empty() || q->done; });
    std::deque<ai::SseEvent> batch;
    batch.swap(q->events);
    const bool finished = q->done;
    lk.unlock();
    for (const auto& e : batch) {
      if (gone) break;
      if (!sink.send_text(e.event, dump_json(e.data))) gone = true;
      last_write = std::chrono::steady_clock::now();
    }
    if (finished && q->events.empty()) break;
    if (!gone && sink.client_gone()) gone = true;
    if (!gone && std::chrono::steady_clock::now() - last_write >= kHeartbeat) {
      if (!sink.comment("keep-alive")) gone = true;
      last_write = std::chrono::steady_clock::now();
    }
    if (gone) cancel->store(true);
  }
  worker.join();
}

}  // namespace

void add_ai_routes(RouteGroup& g) {
  g.get("/config", [](const Call& call) {
     return envelope(call.rt, kDb, record_of<schemas::AiConfig>(assistant(call.rt).config()));
   }).summary("AI 配置与费用估算");

  g.get("/usage", [](const Call& call, const schemas::UsageQuery& q) {
     return envelope(call.rt, kDb, record_of<schemas::AiUsage>(assistant(call.rt).usage(q.month)));
   }).summary("AI 月度用量");

  // An empty object whose members, were there any, are SseTypes: the route
  // exists so that the API description lists every event payload.
  g.get("/sse-types", [](const Call& call) { return envelope(call.rt, kDb, schema::NamedMap<schemas::SseTypes>{}); })
      .summary("AI 流事件类型");

  g.post("/chat", [](const Call& call, const NoParams&, const schemas::ChatRequest& body)
                      -> SseStream<schemas::SseTypes> {
     // The page's code is named before the answer starts, not handed to the assistant as a context it cannot use.
     if (body.context.symbol) data::require_symbol(*body.context.symbol);
     auto svc = assistant_ptr(call.rt);
     svc->ensure_ready(body.conversation_id);
     Json request = schema::to_json(body);
     return {[svc, request](EventSink<schemas::SseTypes>& sink) {
       pump(sink, [svc, request](const ai::EmitFn& emit, const ai::CancelFlag& cancel) {
         svc->chat_stream(request, emit, cancel);
       });
     }};
   }).summary("AI 对话（事件流）");

  g.post("/tasks/{task}", [](const Call& call, const schemas::AiTaskPath& p, const schemas::TaskBody& body)
                              -> SseStream<schemas::SseTypes> {
     auto svc = assistant_ptr(call.rt);
     svc->require_task(p.task);
     svc->ensure_ready();
     const Json given = body.params.is_null() ? Json::object() : body.params.get();
     if (!given.is_object())
       throw bad_request("参数校验失败",
                         Json{{"errors", Json::array({{{"path", "params"}, {"message", "必须是对象"}}})}});
     Json params = svc->prepare_task(p.task, given);
     return {[svc, task = p.task, params](EventSink<schemas::SseTypes>& sink) {
       pump(sink, [svc, task, params](const ai::EmitFn& emit, const ai::CancelFlag& cancel) {
         svc->task_stream(task, params, emit, cancel);
       });
     }};
   }).summary("AI 任务（事件流）");

  g.get("/conversations", [](const Call& call, const schemas::ConversationsQuery& q) {
     Json list = ai::list_conversations(*call.rt.sqlite, q.limit, q.task, q.symbol);
     return envelope(call.rt, kDb, record_of<std::vector<schemas::ConversationBrief>>(list));
   }).summary("AI 对话列表");

  g.get("/conversations/{conversation_id}", [](const Call& call, const schemas::ConversationPath& p) {
     return envelope(call.rt, kDb, record_of<schemas::Conversation>(ai::conversation_view(*call.rt.sqlite, p.conversation_id)));
   }).summary("AI 对话内容");

  g.del("/conversations/{conversation_id}", [](const Call& call, const schemas::ConversationPath& p) {
     ai::delete_conversation(*call.rt.sqlite, p.conversation_id);
     return envelope(call.rt, kDb, Empty{});
   }).summary("删除 AI 对话");
}

}  // namespace qx::api
