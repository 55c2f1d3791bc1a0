/*
 * Serves the shell's web page to WebKit from resources compiled into the program, through a custom
 * URI scheme. Registration loads the resource bundles, then installs the handler and tells WebKit
 * how to treat the scheme. For each request the handler checks host and path, looks the file up
 * and answers with its bytes, a type taken from the file extension and a fixed set of headers. An
 * unknown path without an extension gets the index page, so the page can route it itself; other
 * misses get a 404.
 */
#include "app/asset_scheme.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "core/base/origins.h"

extern "C" {
// Declared with C linkage because the definitions are C functions; each adds its bundle to GLib's
// process-wide registry.
void qx_ui_assets_register_resource(void);
void qx_shell_assets_register_resource(void);
}

namespace qx::shell {

namespace {

// The path must begin with a slash, as it is appended directly to the root. Returns a reference
// the caller must release, or null if there is no such resource.
GBytes* lookup(const std::string& path) {
  std::string resource = std::string(kAssetRoot) + path;
  return g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

// Borrows the body: the stream takes its own reference, and the caller still releases the one it
// holds.
void answer(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body, const std::string& type) {
  gsize size = 0;
  g_bytes_get_data(body, &size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // WebKit rebuilds the response from these headers, so the type must be among them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
  static constexpr char kBody[] = "not found";
  // The bytes are not copied, so the text must be static; the -1 leaves out the closing zero.
  GBytes* body = g_bytes_new_static(kBody, sizeof kBody - 1);
  answer(request, 404, "Not Found", body, "text/plain");
  g_bytes_unref(body);
}

void handle_request(WebKitURISchemeRequest* request, gpointer) {
  // This flag leaves the path percent-encoded, so the unescape below is the only decoding: "%252e"
  // becomes "%2e", not a dot.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) {
    not_found(request);
    return;
  }
  const char* host = g_uri_get_host(uri);
  // A port of -1 means the address names none. This is settled before the URI is released because
  // host points into it.
  bool our_host = host != nullptr && std::strcmp(host, kShellHost) == 0 && g_uri_get_port(uri) == -1;
  // Gives null for a malformed escape, which becomes an empty path and so a 404. Decoding comes
  // before the ".." test, so "%2e%2e" is caught too.
  gchar* unescaped = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
  std::string path = unescaped != nullptr ? unescaped : "";
  g_free(unescaped);
  g_uri_unref(uri);
  // GResource paths have no "..", but a request must not be able to step out of the page's folder anyway.
  if (!our_host || path.empty() || path.front() != '/' || path.find("/..") != std::string::npos) {
    not_found(request);
    return;
  }
  if (path.back() == '/') path += "index.html";
  GBytes* body = lookup(path);
  if (body == nullptr) {
    // Only a last segment without a dot falls back: "/settings" gets the index page, while a
    // missing "/app.js" stays a 404 instead of returning HTML as a script.
    std::string last = path.substr(path.rfind('/') + 1);
    if (last.find('.') == std::string::npos) {
      path = "/index.html";
      body = lookup(path);
    }
  }
  if (body == nullptr) {
    not_found(request);
    return;
  }
  // After a fallback, path is "/index.html", so the type is text/html and not that of the
  // requested path.
  answer(request, 200, "OK", body, mime_type_for(path));
  g_bytes_unref(body);
}

}  // namespace

// May be called repeatedly and from several threads; the bundles are registered once.
void register_shell_resources() {
  static std::once_flag once;
  std::call_once(once, [] {
    qx_ui_assets_register_resource();
    qx_shell_assets_register_resource();
  });
}

std::string mime_type_for(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html"},   {"htm", "text/html"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},     {"json", "application/json"},
      {"map", "application/json"},            {"svg", "image/svg+xml"},
      {"png", "image/png"},                   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                 {"gif", "image/gif"},
      {"webp", "image/webp"},                 {"ico", "image/x-icon"},
      {"woff", "font/woff"},                  {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                    {"otf", "font/otf"},
      {"wasm", "application/wasm"},           {"txt", "text/plain"},
  };
  std::size_t dot = path.rfind('.');
  // The dot must come after the last slash: "/v1.2/readme" has no extension and gets the default
  // type.
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values, hence the unsigned char. "APP.JS" is thus found as
    // "js".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

void register_asset_scheme(WebKitWebContext* context) {
  // Comes first so that the handler finds its files from the first request on.
  register_shell_resources();
  webkit_web_context_register_uri_scheme(context, kShellScheme, handle_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kShellScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kShellScheme);
}

}  // namespace qx::shell
