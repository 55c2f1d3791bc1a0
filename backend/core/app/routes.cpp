/*
 * Turns route declarations into three things: a table that finds the route for a request, an
 * OpenAPI document, and streamed answers. RouteTable::add cuts a path template into segments once,
 * and match compares the segments of a request path with them in the order of adding. openapi_json
 * walks the same routes and lets each one's describe function fill its operation through an
 * OperationWriter. The route_detail functions serve the handler wrappers: they check parameter
 * records at declaration, gather the problems of a request into one ValidationError, and turn
 * failures inside a running event stream into an "error" event.
 */
#include "core/app/routes.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/tz.h"

namespace qx {
namespace {

const log::Logger lg("quibex.app");

// "/a/b" -> {"a", "b"}; "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // No parts at all means the path did not begin with '/'. That differs from "/", which gives one
  // empty part; add and match both rely on this.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    // The parts are views into the caller's text, which must outlive them. A trailing slash yields
    // a last empty part: "/a/" gives {"a", ""}, so it does not match the template "/a".
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Each run of characters other than letters and digits becomes one '_', written only when a letter
// or digit follows. GET "/api/v1/jobs/{job_id}" gives "get_api_v1_jobs_job_id"; the closing brace
// leaves nothing behind.
std::string generated_operation_id(const Route& r) {
  std::string out = lower(r.method);
  bool gap = true;
  for (char c : r.path) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) out += '_';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

// The template as OpenAPI writes it: "{name:path}" becomes "{name}".
std::string openapi_path(const Route& r) {
  std::string out;
  for (const auto& s : r.segments) {
    out += '/';
    out += s.param ? "{" + s.text + "}" : s.text;
  }
  return out.empty() ? "/" : out;
}

void write_error(const http::ChunkWriter& w, const QxError& e) {
  // A new writer starts alive, so this write is tried even if the producer's own writer has
  // already failed.
  SseWriter sse(w);
  sse.send_text("error", dump_json(e.to_body()));
}

}  // namespace

std::string_view Call::header(std::string_view name) const { return request.header(name); }

// ---------------------------------------------------------------------------
// Server-sent events

bool SseWriter::send_text(std::string_view event, std::string_view data) {
  if (!alive_) return false;
  std::string chunk;
  chunk.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    chunk += "event: ";
    chunk += event;
    chunk += "\r\n";
  }
  // A line break inside the data would end the field: every line gets its own.
  std::size_t start = 0;
  // Runs at least once, so empty data still gives a "data: " line. "a\r\nb" gives "data: a" and
  // "data: b": the search stops at LF, and the CR before it is dropped below.
  while (true) {
    auto nl = data.find('\n', start);
    chunk += "data: ";
    auto line = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    chunk += line;
    chunk += "\r\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  chunk += "\r\n";
  // The event goes out in a single write. Once a write fails, alive_ stays false and later sends
  // return at once.
  alive_ = (*write_)(chunk);
  return alive_;
}

bool SseWriter::comment(std::string_view text) {
  if (!alive_) return false;
  std::string chunk = ": ";
  chunk += text;
  chunk += "\r\n\r\n";
  alive_ = (*write_)(chunk);
  return alive_;
}

// ---------------------------------------------------------------------------
// Operations

Json& OperationWriter::parameter(std::string_view name, bool in_path, bool required) {
  Json& list = (*op_)["parameters"];
  if (!list.is_array()) list = Json::array();
  Json p = Json::object();
  p["name"] = std::string(name);
  p["in"] = in_path ? "path" : "query";
  p["required"] = required;
  p["schema"] = Json::object();
  list.push_back(std::move(p));
  // The reference points into the parameters array, and the next push_back may move its elements.
  // Fill the schema before adding another parameter.
  return list.back()["schema"];
}

Json& OperationWriter::request_body(bool required) {
  Json& body = (*op_)["requestBody"];
  body = Json::object();
  body["required"] = required;
  return body["content"]["application/json"]["schema"];
}

Json& OperationWriter::response(int status, std::string_view content_type) {
  Json& r = (*op_)["responses"][std::to_string(status)];
  // OpenAPI requires a description on every response object.
  r["description"] = "Successful Response";
  return r["content"][std::string(content_type)]["schema"];
}

// ---------------------------------------------------------------------------
// Table

Route& RouteTable::add(std::string method, std::string path, std::string tag) {
  // Held by pointer so that the Route keeps its address while routes_ grows: the reference
  // returned here and the pointer in Match depend on it.
  auto r = std::make_unique<Route>();
  r->method = std::move(method);
  r->path = std::move(path);
  r->tag = std::move(tag);
  // These are views into r->path, so the path must not change while the loop runs.
  auto parts = split_path(r->path);
  if (parts.empty()) throw std::logic_error("route path must begin with '/': " + r->path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    Route::Segment seg;
    if (!p.empty() && p.front() == '{') {
      // The size check refuses "{}", a parameter without a name.
      if (p.back() != '}' || p.size() < 3) throw std::logic_error("malformed path parameter in " + r->path);
      std::string_view inner = p.substr(1, p.size() - 2);
      if (auto colon = inner.find(':'); colon != std::string_view::npos) {
        // For "{file:path}" the inner text is "file:path": the suffix is checked, the segment is
        // marked rest, and the name becomes "file". It must come last because match gives it all
        // the remaining parts.
        if (inner.substr(colon + 1) != "path" || i + 1 != parts.size()) {
          throw std::logic_error("only a last {name:path} parameter is supported: " + r->path);
        }
        seg.rest = true;
        inner = inner.substr(0, colon);
      }
      seg.param = true;
      seg.text = std::string(inner);
      if (std::find(r->path_names.begin(), r->path_names.end(), seg.text) != r->path_names.end()) {
        throw std::logic_error("repeated path parameter in " + r->path);
      }
      r->path_names.push_back(seg.text);
    } else {
      if (p.find_first_of("{}") != std::string_view::npos) throw std::logic_error("malformed path " + r->path);
      seg.text = std::string(p);
    }
    r->segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(r));
  return *routes_.back();
}

RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const {
  Match m;
  auto parts = split_path(path);
  if (parts.empty()) return m;
  std::vector<std::string> values;
  for (const auto& r : routes_) {
    const auto& segs = r->segments;
    bool rest = !segs.empty() && segs.back().rest;
    // A rest parameter takes one part or more, others exactly one. With the template
    // "/files/{name:path}" (two segments), "/files/a/b" has three parts and gives "a/b", "/files/"
    // gives an empty value, and "/files" has too few parts.
    if (rest ? parts.size() < segs.size() : parts.size() != segs.size()) continue;
    values.clear();
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const auto& s = segs[i];
      if (!s.param) {
        ok = s.text == parts[i];
      } else if (s.rest) {
        std::string joined;
        for (std::size_t j = i; j < parts.size(); ++j) {
          if (j > i) joined += '/';
          joined += parts[j];
        }
        values.push_back(std::move(joined));
      } else {
        // An ordinary parameter never matches an empty part, so "/jobs/" does not reach
        // "/jobs/{job_id}".
        ok = !parts[i].empty();
        if (ok) values.emplace_back(parts[i]);
      }
    }
    if (!ok) continue;
    // The method is compared only after the path has matched, so that a mismatch can be noted in
    // allowed. The search then goes on, since a later route may have the same path with the right
    // method.
    if (r->method == method) {
      m.route = r.get();
      m.values = std::move(values);
      // Earlier routes with this path may have left their methods here; allowed has meaning only
      // without a route.
      m.allowed.clear();
      return m;
    }
    if (std::find(m.allowed.begin(), m.allowed.end(), r->method) == m.allowed.end()) m.allowed.push_back(r->method);
  }
  return m;
}

std::string RouteTable::openapi_json(std::string_view title, std::string_view version) const {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", title}, {"version", version}};
  doc["paths"] = Json::object();
  schema::SchemaCtx ctx;
  std::set<std::string> ids;
  // Refers to the ErrorBody schema, which is put into the document after the loop.
  const Json error_answer = {
      {"description", "Error"},
      {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/ErrorBody"}}}}}}}};
  for (const auto& r : routes_) {
    if (r->hidden) continue;
    Json op = Json::object();
    op["tags"] = Json::array({r->tag});
    if (!r->summary.empty()) op["summary"] = r->summary;
    if (!r->description.empty()) op["description"] = r->description;
    std::string id = r->operation_id.empty() ? generated_operation_id(*r) : r->operation_id;
    // Starts again from the base name at each try, so a third "get_jobs" becomes "get_jobs_3" and
    // not "get_jobs_2_3".
    for (int n = 2; ids.count(id); ++n) id = (r->operation_id.empty() ? generated_operation_id(*r) : r->operation_id) + "_" + std::to_string(n);
    ids.insert(id);
    op["operationId"] = id;
    // An empty list on an operation overrides the document-wide token requirement set at the end.
    if (r->open) op["security"] = Json::array();
    OperationWriter w(op, ctx);
    if (r->describe) r->describe(*r, w);
    op["responses"]["default"] = error_answer;
    doc["paths"][openapi_path(*r)][lower(r->method)] = std::move(op);
  }
  ctx.finish(doc);
  Json& schemas = doc["components"]["schemas"];
  schemas["ErrorBody"] = {{"type", "object"},
                          {"title", "ErrorBody"},
                          {"properties", {{"error", {{"$ref", "#/components/schemas/ErrorInfo"}}}}},
                          {"required", {"error"}}};
  schemas["ErrorInfo"] = {{"type", "object"},
                          {"title", "ErrorInfo"},
                          {"properties",
                           {{"code", {{"type", "string"}}},
                            {"message", {{"type", "string"}}},
                            {"detail", {{"anyOf", {{{"type", "object"}}, {{"type", "null"}}}}}}}},
                          {"required", {"code", "message", "detail"}}};
  doc["components"]["securitySchemes"] = {
      {"QuibexToken", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Quibex-Token"}}}};
  doc["security"] = Json::array({Json{{"QuibexToken", Json::array()}}});
  return dump_json(doc);
}

// ---------------------------------------------------------------------------
// Declaration helpers

namespace route_detail {

QxError logged_failure(const std::exception& e) {
  // The callers catch std::exception, so the busy case has to be told apart by its run-time type.
  if (dynamic_cast<const DatabaseBusy*>(&e)) {
    lg.info("request refused, the user database is busy: {}", e.what());
    return database_busy();
  }
  lg.exception(std::string("unhandled error: ") + e.what(), e);
  return user_error(e);
}

http::Response sse_answer(std::function<void(const http::ChunkWriter&, const ClientGone&)> produce) {
  http::Response r;
  // The response and the stream function share this flag, so the producer can still read it when
  // the response object is gone.
  r.client_gone = std::make_shared<std::atomic<bool>>(false);
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  // Asks proxies that know this header to pass events on at once instead of collecting them.
  r.headers.emplace_back("x-accel-buffering", "no");
  r.stream = [produce = std::move(produce), gone = ClientGone(r.client_gone)](const http::ChunkWriter& w) {
    // The headers are gone already: failures can only be told as an event.
    try {
      produce(w, gone);
    } catch (const QxError& e) {
      write_error(w, e);
    } catch (const std::exception& e) {
      write_error(w, logged_failure(e));
    } catch (...) {
      lg.error("unhandled error: unknown failure");
      write_error(w, internal_error());
    }
  };
  return r;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void check_path_names(const Route& route, const schema::detail::RecordTable& params) {
  const auto& fields = *params.fields;
  for (const auto& name : route.path_names) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.json_name == name; });
    if (it == fields.end()) {
      throw std::logic_error("path parameter {" + name + "} of " + route.method + " " + route.path +
                             " has no member in the parameters record");
    }
    // The table's members and fields run in parallel, so the field's position finds its member. A
    // path parameter supplies one value, which cannot fill a list.
    if (params.members[static_cast<std::size_t>(it - fields.begin())].list) {
      throw std::logic_error("path parameter {" + name + "} of " + route.path + " cannot be a list");
    }
  }
}

void describe_params(const Route& route, OperationWriter& w, const schema::detail::RecordTable& params) {
  const auto& fields = *params.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const schema::FieldInfo& f = fields[i];
    const schema::detail::MemberOps& m = params.members[i];
    bool in_path = std::find(route.path_names.begin(), route.path_names.end(), f.json_name) != route.path_names.end();
    bool defaulted = f.rule && f.rule->has_default();
    // OpenAPI demands that path parameters be required. A query parameter is required only when it
    // is neither optional nor given a default: one declared with with_default() is listed as not
    // required.
    Json& s = w.parameter(f.json_name, in_path, in_path || (!m.optional && !defaulted));
    m.schema(s, w.ctx(), schema::Mode::Input);
    if (f.rule) f.rule->annotate(s);
    // A path value is always present when the route matches, so a default there would never apply.
    if (defaulted && !in_path) m.write_value(schema::jv::schema_default(s), params.defaults[i]);
  }
}

void bound_param_dates(const Call& call, schema::Reader& path, schema::Reader& query) {
  // The clock is read once, so path and query dates get the same bound even around midnight.
  const std::int32_t today = tz::china_date(call.rt.now());
  path.bound_dates(today);
  query.bound_dates(today);
}

namespace {

// Fails at the place the refusal names (member names and list positions
// under the reader's location), so that a number beyond the range is told
// by its field.
void fail_at(schema::Reader& r, const JsonRefusal& why, std::size_t level) {
  if (level == why.at.size()) {
    r.fail("json_invalid", why.reason);
    return;
  }
  const auto& part = why.at[level];
  if (const auto* name = std::get_if<std::string>(&part)) {
    auto scope = r.at(*name);
    fail_at(r, why, level + 1);
  } else {
    auto scope = r.at_index(static_cast<std::size_t>(std::get<std::int64_t>(part)));
    fail_at(r, why, level + 1);
  }
}

}  // namespace

void refuse_body(const JsonRefusal& why, schema::Reader& r) {
  // Excessive depth is reported for the body as a whole, without a place inside it and without a
  // log line.
  if (why.too_deep) {
    r.fail("json_too_deep", why.reason);
    return;
  }
  lg.info("request body refused: {}", why.detail);
  fail_at(r, why, 0);
}

void throw_if_invalid(std::vector<schema::FieldError>& path, std::vector<schema::FieldError>& query,
                      std::vector<schema::FieldError>& body) {
  if (path.empty() && query.empty() && body.empty()) return;
  // One exception carries the problems of all three sources, in the order path, query, body. The
  // errors are moved out, so the readers' lists must not be used afterwards.
  std::vector<schema::FieldError> all;
  all.reserve(path.size() + query.size() + body.size());
  for (auto* part : {&path, &query, &body}) {
    for (auto& e : *part) all.push_back(std::move(e));
  }
  throw schema::ValidationError(std::move(all));
}

}  // namespace route_detail
}  // namespace qx
