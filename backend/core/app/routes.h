// Routes: each HTTP route is declared once, with its method, path, parameter
// record, body record and answer type; that one declaration validates the
// request and describes the route in /openapi.json. No route reads its query
// string or body by hand.
//
// Adding a route (a group file in backend/api/, records in backend/schemas/):
//
//   struct LogsQuery {                        // query and path parameters
//     std::int64_t lines = 200;
//     static void rules(qx::schema::Rules<LogsQuery>& r) { r(&LogsQuery::lines).ge(1).le(2000).with_default(); }
//   };
//   QX_RECORD(LogsQuery, lines)
//   struct LogsOut { std::vector<std::string> lines; };
//   QX_RECORD(LogsOut, lines)
//
//   void add_system_routes(qx::RouteGroup& g) {   // mounted under /api/v1/system
//     g.get("/logs", [](const qx::Call& call, const LogsQuery& q) -> qx::Envelope<LogsOut> {
//        return {read_tail(call.rt, q.lines)};
//      }).summary("最近的日志");
//     g.post("/jobs/{job_id}/cancel", [](const qx::Call& call, const JobPath& p, const CancelBody& body) {
//        return qx::Empty{};
//      });
//   }
//
// A handler is a function (const Call&[, const Params&[, const Body&]]):
//  - Params: a record; members named in the path ("{job_id}") come from the
//    path, the others from the query. Use NoParams when a body follows.
//  - Body: a record (required JSON body), std::optional<Record> (may be absent)
//    or qx::Json (any JSON value).
//  - Answer: a record or any schema type (sent as JSON with the route's status,
//    200 unless .status() says otherwise), SseStream<Event> (server-sent
//    events), or http::Response (sent as it is; give .content_type()).
// Handlers run on a worker thread and may block. They throw QxError for the
// failures the user should see; anything else becomes 500 INTERNAL (logged).
//
// Thread-safety: routes are added while the application is built, on one
// thread; afterwards the table is read-only and shared by all workers.
#pragma once
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/app/schema.h"
#include "core/base/errors.h"
#include "core/http/types.h"

namespace qx {

class Runtime;

// What every handler receives besides its parameters.
struct Call {
  Runtime& rt;
  const http::Request& request;
  // First request header with this name (case-insensitive), or empty.
  std::string_view header(std::string_view name) const;
};

// Parameters record of routes that take none (but a body).
struct NoParams {};
QX_RECORD(NoParams)

// ---------------------------------------------------------------------------
// Server-sent events

// Whether the client of a streamed answer has gone away (end of stream or
// reset), known even while no event is due (the server keeps a read pending).
class ClientGone {
 public:
  ClientGone() = default;
  explicit ClientGone(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  bool operator()() const { return flag_ && flag_->load(); }

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
};

// Writes events to the client. send returns false once the client has gone
// away; the producer should return then. Lines end with CR LF.
class SseWriter {
 public:
  explicit SseWriter(const http::ChunkWriter& write, ClientGone gone = {}) : write_(&write), gone_(std::move(gone)) {}
  // "event: <event>" (when given) and "data: <data>" lines, then an empty line.
  bool send_text(std::string_view event, std::string_view data);
  // ": <text>" and an empty line: keeps idle connections open; clients ignore it.
  bool comment(std::string_view text);
  bool alive() const { return alive_; }
  // The client went away (also while nothing was written).
  bool client_gone() const { return !alive_ || gone_(); }

 private:
  const http::ChunkWriter* write_;
  ClientGone gone_;
  bool alive_ = true;
};

template <class E>
class EventSink : public SseWriter {
 public:
  using SseWriter::SseWriter;
  bool send(const E& event) { return send_text({}, schema::to_json_text(event)); }
  bool send(std::string_view name, const E& event) { return send_text(name, schema::to_json_text(event)); }
};

// The answer of an event-stream route: produce runs on a worker thread after
// the headers went out. A QxError it throws is sent as an "error" event with
// the error body; any other failure is logged and sent as INTERNAL.
template <class E>
struct SseStream {
  std::function<void(EventSink<E>&)> produce;
};

// ---------------------------------------------------------------------------
// The route table

struct Route;

// Writes one operation of /openapi.json (used by the route declarations).
class OperationWriter {
 public:
  OperationWriter(Json& operation, schema::SchemaCtx& ctx) : op_(&operation), ctx_(&ctx) {}
  schema::SchemaCtx& ctx() { return *ctx_; }
  // The schema slot of a new parameter.
  Json& parameter(std::string_view name, bool in_path, bool required);
  // The schema slot of the JSON request body.
  Json& request_body(bool required);
  // The schema slot of the success answer.
  Json& response(int status, std::string_view content_type);

 private:
  Json* op_;
  schema::SchemaCtx* ctx_;
};

struct Route {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string path;    // full template, e.g. "/api/v1/jobs/{job_id}"
  std::string tag;     // the group's name
  std::string summary;
  std::string description;
  std::string operation_id;  // generated from method and path unless set
  std::string content_type;  // of http::Response answers
  int status = 200;
  bool hidden = false;  // left out of /openapi.json
  bool open = false;    // documented as needing no token
  bool stream = false;  // answers with an event stream (never compressed)

  struct Segment {
    std::string text;   // literal text, or the parameter name
    bool param = false;
    bool rest = false;  // {name:path}: the rest of the path, slashes included
  };
  std::vector<Segment> segments;
  std::vector<std::string> path_names;  // parameter names in path order

  std::function<http::Response(const Call&, const Route&, const std::vector<std::string>& path_values)> invoke;
  std::function<void(const Route&, OperationWriter&)> describe;
};

class RouteTable {
 public:
  // Adds a route; throws std::logic_error for a malformed path template
  // (unbalanced braces, a {name:path} that is not last, a repeated name).
  Route& add(std::string method, std::string path, std::string tag);

  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> values;  // path parameter values
    std::vector<std::string> allowed;  // methods of the path when route is null
  };
  // The first route (in the order added) whose path and method match. Without
  // one, allowed lists the methods of the routes whose path matches (empty:
  // no route has this path).
  Match match(std::string_view method, std::string_view path) const;

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

  // The OpenAPI 3.1 description of every route not hidden. Throws
  // std::logic_error when two record types share a name.
  std::string openapi_json(std::string_view title, std::string_view version) const;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};

// ---------------------------------------------------------------------------
// Declaring routes

namespace route_detail {

template <class F> struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A> struct fn_traits<R (*)(A...)> {
  using result = std::remove_cvref_t<R>;
  using args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A> struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A> struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A> struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <class T> struct is_sse : std::false_type {};
template <class E> struct is_sse<SseStream<E>> : std::true_type { using event = E; };

template <std::size_t I, class Args, class Fallback>
struct arg_or {
  using type = Fallback;
};
template <std::size_t I, class Args, class Fallback>
  requires(I < std::tuple_size_v<Args>)
struct arg_or<I, Args, Fallback> {
  using type = std::tuple_element_t<I, Args>;
};

template <class B> struct body_record { using type = B; static constexpr bool required = true; };
template <class B> struct body_record<std::optional<B>> { using type = B; static constexpr bool required = false; };

// What the client is told of a failure a handler let out (user_error), once
// it is logged: a busy user database as the refusal it is, at INFO like the
// other refusals; any other as an unhandled error, at ERROR with its trace.
QxError logged_failure(const std::exception& e);
// Answer helper (routes.cpp).
http::Response sse_answer(std::function<void(const http::ChunkWriter&, const ClientGone&)> produce);
// True when the body text is empty or white space only.
bool blank(std::string_view text);
// Checks the path parameters against the parameter record's members; throws
// std::logic_error naming the route when one has no member or is a list.
void check_path_names(const Route& route, const schema::detail::RecordTable& params);
// Describes the query and path parameters of the route (the parameters
// record's members) in its operation.
void describe_params(const Route& route, OperationWriter& w, const schema::detail::RecordTable& params);
// Bounds the dates of the query and path parameters by the runtime's today
// (see IsoDate's parse_leaf).
void bound_param_dates(const Call& call, schema::Reader& path, schema::Reader& query);
// Refuses a body that does not read as JSON: the reason in the problem (at
// the member holding a number beyond the range, when that is the reason),
// the reader's own description in the log.
void refuse_body(const JsonRefusal& why, schema::Reader& r);
void throw_if_invalid(std::vector<schema::FieldError>& path, std::vector<schema::FieldError>& query,
                      std::vector<schema::FieldError>& body);

template <class B>
void read_body(std::string_view text, B& out, schema::Reader& r) {
  if (blank(text)) {
    if constexpr (!body_record<B>::required) return;
    schema::jv::missing(r);
    return;
  }
  schema::jv::Doc doc;
  JsonRefusal why;
  if (!doc.parse(text, why)) {
    refuse_body(why, r);
    return;
  }
  schema::read(doc.get(), out, r);
}

// The operation of a route with parameters record P, body B (void: none) and
// answer Out. A plain function per kind of route, not per handler: routes
// that take and give the same types share it.
template <class P, class B, class Out>
void describe(const Route& r, OperationWriter& w) {
  describe_params(r, w, schema::detail::record_table<P>());
  if constexpr (!std::is_void_v<B>) {
    using BR = body_record<B>;
    schema::schema_of<typename BR::type>(w.request_body(BR::required), w.ctx(), schema::Mode::Input);
  }
  if constexpr (is_sse<Out>::value) {
    schema::schema_of<typename is_sse<Out>::event>(w.response(200, "text/event-stream"), w.ctx(),
                                                   schema::Mode::Output);
  } else if constexpr (std::is_same_v<Out, http::Response>) {
    schema::jv::schema_type(w.response(r.status, r.content_type.empty() ? "application/octet-stream" : r.content_type),
                            "string");
  } else {
    schema::schema_of<Out>(w.response(r.status, "application/json"), w.ctx(), schema::Mode::Output);
  }
}

template <class Out>
http::Response answer(Out&& out, const Route& route) {
  using O = std::remove_cvref_t<Out>;
  if constexpr (std::is_same_v<O, http::Response>) {
    return std::forward<Out>(out);
  } else if constexpr (is_sse<O>::value) {
    using E = typename is_sse<O>::event;
    return sse_answer([produce = std::move(out.produce)](const http::ChunkWriter& w, const ClientGone& gone) {
      EventSink<E> sink(w, gone);
      produce(sink);
    });
  } else {
    return http::json_response(route.status, schema::to_json_text(out));
  }
}

}  // namespace route_detail

// Sets the documentation and answer details of the route just added.
class RouteBuilder {
 public:
  explicit RouteBuilder(Route& r) : r_(&r) {}
  RouteBuilder& summary(std::string text) { r_->summary = std::move(text); return *this; }
  RouteBuilder& description(std::string text) { r_->description = std::move(text); return *this; }
  RouteBuilder& status(int code) { r_->status = code; return *this; }
  RouteBuilder& content_type(std::string type) { r_->content_type = std::move(type); return *this; }
  RouteBuilder& operation_id(std::string id) { r_->operation_id = std::move(id); return *this; }
  RouteBuilder& hidden() { r_->hidden = true; return *this; }
  RouteBuilder& open() { r_->open = true; return *this; }

 private:
  Route* r_;
};

// The routes of one group, mounted under its prefix.
class RouteGroup {
 public:
  RouteGroup(RouteTable& table, std::string tag, std::string prefix)
      : table_(&table), tag_(std::move(tag)), prefix_(std::move(prefix)) {}
  const std::string& prefix() const { return prefix_; }
  const std::string& tag() const { return tag_; }

  template <class F> RouteBuilder get(std::string_view path, F handler) { return add("GET", path, std::move(handler)); }
  template <class F> RouteBuilder post(std::string_view path, F handler) { return add("POST", path, std::move(handler)); }
  template <class F> RouteBuilder put(std::string_view path, F handler) { return add("PUT", path, std::move(handler)); }
  template <class F> RouteBuilder patch(std::string_view path, F handler) { return add("PATCH", path, std::move(handler)); }
  template <class F> RouteBuilder del(std::string_view path, F handler) { return add("DELETE", path, std::move(handler)); }

  template <class F>
  RouteBuilder add(std::string_view method, std::string_view path, F handler) {
    using Traits = route_detail::fn_traits<std::decay_t<F>>;
    using Args = typename Traits::args;
    using Out = typename Traits::result;
    constexpr std::size_t arity = Traits::arity;
    static_assert(arity >= 1 && arity <= 3, "a handler takes (const Call&[, const Params&[, const Body&]])");
    static_assert(std::is_same_v<std::tuple_element_t<0, Args>, Call>, "a handler's first parameter is const Call&");
    using P = typename route_detail::arg_or<1, Args, NoParams>::type;
    using B = typename route_detail::arg_or<2, Args, NoParams>::type;
    static_assert(schema::RecordType<P>, "the parameters of a route are a record (QX_RECORD)");

    Route& route = table_->add(std::string(method), prefix_ + std::string(path), tag_);
    route.stream = route_detail::is_sse<Out>::value;
    route_detail::check_path_names(route, schema::detail::record_table<P>());

    route.invoke = [h = std::move(handler)](const Call& call, const Route& r,
                                           const std::vector<std::string>& values) -> http::Response {
      schema::Reader path_reader("path"), query_reader("query"), body_reader("body");
      P params{};
      if constexpr (arity >= 2) {
        route_detail::bound_param_dates(call, path_reader, query_reader);
        schema::read_params(r.path_names, values, schema::parse_query(call.request.query), params, path_reader,
                            query_reader);
      }
      B body{};
      if constexpr (arity == 3) route_detail::read_body(call.request.body, body, body_reader);
      route_detail::throw_if_invalid(path_reader.errors(), query_reader.errors(), body_reader.errors());
      if constexpr (arity == 1) return route_detail::answer(h(call), r);
      else if constexpr (arity == 2) return route_detail::answer(h(call, params), r);
      else return route_detail::answer(h(call, params, body), r);
    };

    route.describe = &route_detail::describe<P, std::conditional_t<arity == 3, B, void>, Out>;
    return RouteBuilder(route);
  }

 private:
  RouteTable* table_;
  std::string tag_;
  std::string prefix_;
};

// One route group: its name (the OpenAPI tag), its prefix under /api/v1 (may
// be empty) and the function that adds its routes (null: no routes yet).
struct RouteGroupDef {
  std::string_view name;
  std::string_view prefix;
  void (*add_routes)(RouteGroup&) = nullptr;
};

}  // namespace qx
