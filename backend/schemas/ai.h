// Records of the assistant's routes (/api/v1/ai): the chat request and its
// page context, the task body, the configuration and usage reports, the
// conversation list and view, and the payload of every stream event (listed
// by SseTypes so that the API description carries them all).
// Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"
#include "data/symbols.h"
#include "schemas/stock.h"  // AiOneliner, shared with the stock overview

namespace qx::schemas {

// What the user has in view when sending a message. Everything but the page is optional, so a page
// fills in only what applies to it.
struct AiContext {
  std::string page;
  std::optional<std::string> symbol;
  std::optional<Period> period;
  std::optional<std::int64_t> strategy_id;
  std::optional<std::string> run_id;
  std::optional<std::string> pm_market_id;
  std::optional<std::string> variety;
  std::optional<std::string> selection;
  static void rules(schema::Rules<AiContext>& r) {
    // Symbols pass through the same reader as in the other request records, so one symbol text is
    // treated alike on every such route.
    r(&AiContext::symbol).read_as(data::read_symbol);
    r(&AiContext::page).one_of({"market", "chart", "stock", "screener", "strategy", "opportunities", "news", "mine",
                                "sources", "settings"});
    // Bounds the selected text separately from the message, which has its own limit in
    // ChatRequest.
    r(&AiContext::selection).max_length(4000);
  }
};
// Names the members that belong to the record; a member added to the struct has to be added here
// as well.
QX_RECORD(AiContext, page, symbol, period, strategy_id, run_id, pm_market_id, variety, selection)

struct ChatRequest {
  std::optional<std::string> conversation_id;
  std::string message;
  AiContext context;
  // An empty message breaks the rule while the request is read. A missing conversation_id does
  // not, as that member is optional.
  static void rules(schema::Rules<ChatRequest>& r) { r(&ChatRequest::message).min_length(1).max_length(8000); }
};
QX_RECORD(ChatRequest, conversation_id, message, context)

struct TaskBody {
  schema::AnyJson params;  // an object; absent or null: empty
  // Lets a request leave params out; AnyJson is not an optional type, so the rule has to say so.
  static void rules(schema::Rules<TaskBody>& r) { r(&TaskBody::params).with_default(); }
};
QX_RECORD(TaskBody, params)

struct AiTaskPath {
  std::string task;
};
QX_RECORD(AiTaskPath, task)

struct ConversationPath {
  std::string conversation_id;
};
QX_RECORD(ConversationPath, conversation_id)

struct ConversationsQuery {
  std::int64_t limit = 50;
  std::optional<std::string> task;
  std::optional<std::string> symbol;
  static void rules(schema::Rules<ConversationsQuery>& r) {
    // 50 rows when the query gives no limit; values outside 1 to 200 break the rule.
    r(&ConversationsQuery::limit).ge(1).le(200).with_default();
    r(&ConversationsQuery::task).max_length(40);
    r(&ConversationsQuery::symbol).read_as(data::read_symbol).max_length(20);
  }
};
QX_RECORD(ConversationsQuery, limit, task, symbol)

struct UsageQuery {
  // Taken as free text: this record sets no rule on its form.
  std::optional<std::string> month;
};
QX_RECORD(UsageQuery, month)

struct AiTaskConfig {
  std::string task;
  std::string label;
  std::string model;
  std::string effort;
  bool streaming = false;
  // Optional, so that a task without an estimate differs from one estimated at zero.
  std::optional<double> est_cost_usd;
  std::optional<schema::NamedMap<double>> est_cost_usd_by_mode;
  static void rules(schema::Rules<AiTaskConfig>& r) {
    // A fresh record holds an empty effort, which is not in this list, so the code that fills it
    // must set one.
    r(&AiTaskConfig::effort).one_of({"low", "medium", "high", "xhigh", "max"});
  }
};
QX_RECORD(AiTaskConfig, task, label, model, effort, streaming, est_cost_usd, est_cost_usd_by_mode)

struct ModelPrice {
  std::string model;
  std::string label;
  // Cached reads have a rate of their own, apart from other input. SseUsage also counts cache
  // writes, for which this record has no rate.
  double input_per_mtok = 0, output_per_mtok = 0, cache_read_per_mtok = 0;
};
QX_RECORD(ModelPrice, model, label, input_per_mtok, output_per_mtok, cache_read_per_mtok)

struct AiConfig {
  // Reports only whether a key is set; the key itself has no member here and must not get one, as
  // this record is an answer.
  bool key_set = false;
  std::string provider;
  bool ready = false;
  // The one flag that starts as true; the other flags of this record stay false until they are
  // set.
  bool tools_supported = true;
  bool metered = false;
  std::vector<AiTaskConfig> tasks;
  std::vector<ModelPrice> models;
  double month_cost_usd = 0;
  double budget_usd = 0;
  // Both background maps are keyed by name, so a further entry needs no change to the record.
  schema::NamedMap<bool> background;
  schema::NamedMap<double> background_daily_usd;
  static void rules(schema::Rules<AiConfig>& r) {
    // As with effort, the empty text of a fresh record is not an allowed value.
    r(&AiConfig::provider).one_of({"api", "subscription", "codex", "antigravity", "deepseek", "zhipu", "local"});
  }
};
QX_RECORD(AiConfig, key_set, provider, ready, tools_supported, metered, tasks, models, month_cost_usd, budget_usd,
          background, background_daily_usd)

struct UsageRow {
  // One row type serves by_task, by_model and by_day, so what the key names depends on the list
  // that holds the row.
  std::string key;
  std::int64_t calls = 0, input_tokens = 0, output_tokens = 0;
  double cost_usd = 0;
};
QX_RECORD(UsageRow, key, calls, input_tokens, output_tokens, cost_usd)

struct AiUsage {
  std::string month;
  double total_cost_usd = 0, budget_usd = 0;
  std::vector<UsageRow> by_task, by_model, by_day;
};
QX_RECORD(AiUsage, month, total_cost_usd, budget_usd, by_task, by_model, by_day)

struct ConversationBrief {
  // The list form: it has the mode and both times but no messages. Conversation below carries the
  // messages and leaves those three out.
  std::string id;
  std::optional<std::string> title;
  std::string task;
  std::string model;
  std::optional<std::string> mode;
  ZonedTime created_at;
  ZonedTime updated_at;
};
QX_RECORD(ConversationBrief, id, title, task, model, mode, created_at, updated_at)

struct ToolLine {
  // The form kept with a message. The stream's SseTool has the same three texts and an id besides.
  std::string name, summary, status;
};
QX_RECORD(ToolLine, name, summary, status)

struct ChatMessageView {
  std::int64_t seq = 0;
  std::string role;
  std::string text;
  // Null and an empty list are different values here, so code reading a message must handle both.
  std::optional<std::vector<ToolLine>> tools;
  // The same pair of members as SseResult, so a stored message and a stream event can describe a
  // result alike.
  schema::AnyJson result;  // {kind, data} or null
  ZonedTime created_at;
};
QX_RECORD(ChatMessageView, seq, role, text, tools, result, created_at)

struct Conversation {
  std::string id;
  std::optional<std::string> title;
  std::string task;
  std::string model;
  std::vector<ChatMessageView> messages;
};
QX_RECORD(Conversation, id, title, task, model, messages)

// ---- stream event payloads

struct SseMeta {
  // ChatRequest may come without a conversation id, so this event tells the client which
  // conversation it is in; SseDone gives the id again.
  std::string conversation_id, task, model, effort;
};
QX_RECORD(SseMeta, conversation_id, task, model, effort)
struct SseStatus {
  std::string text;
};
QX_RECORD(SseStatus, text)
struct SseDelta {
  // The same shape as SseStatus, but a type of its own, so that the two events stay separate in
  // SseTypes.
  std::string text;
};
QX_RECORD(SseDelta, text)
struct SseSection {
  std::int64_t index = 0;
  std::string title;
};
QX_RECORD(SseSection, index, title)
struct SseTool {
  std::string id, name, status, summary;
};
QX_RECORD(SseTool, id, name, status, summary)
struct SseResult {
  std::string kind;
  schema::AnyJson data;
};
QX_RECORD(SseResult, kind, data)
struct SseUsage {
  // Cache reads and writes are counted apart from input_tokens and output_tokens, each starting at
  // zero.
  std::int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  double cost_usd = 0;
};
QX_RECORD(SseUsage, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, cost_usd)
struct SseWarning {
  std::string code, message;
};
QX_RECORD(SseWarning, code, message)
struct SseDone {
  // Null when no reason is given; the conversation id is not optional.
  std::optional<std::string> stop_reason;
  std::string conversation_id;
};
QX_RECORD(SseDone, stop_reason, conversation_id)
struct SseError {
  std::string code, message;
};
QX_RECORD(SseError, code, message)
struct NewsRef {
  std::int64_t n = 0;
  std::string cluster_id, title;
  ZonedTime published_at;
};
QX_RECORD(NewsRef, n, cluster_id, title, published_at)
struct NewsRefs {
  // Wraps the list in a record, so this payload is an object like those of the other events.
  std::vector<NewsRef> refs;
};
QX_RECORD(NewsRefs, refs)

struct SseTypes {
  // Each member pairs an event with its payload type. A new event needs a member here and its name
  // in the QX_RECORD list below, or the API description will lack it.
  std::optional<SseMeta> meta;
  std::optional<SseStatus> status;
  std::optional<SseDelta> delta;
  std::optional<SseSection> section;
  std::optional<SseTool> tool;
  std::optional<SseResult> result;
  std::optional<SseUsage> usage;
  std::optional<SseWarning> warning;
  std::optional<SseDone> done;
  std::optional<SseError> error;
  std::optional<AiOneliner> oneliner;
  std::optional<NewsRefs> news_refs;
  // The same record that a chat request carries as its context, so a change to AiContext alters
  // both.
  std::optional<AiContext> ai_context;
};
QX_RECORD(SseTypes, meta, status, delta, section, tool, result, usage, warning, done, error, oneliner, news_refs,
          ai_context)

}  // namespace qx::schemas
