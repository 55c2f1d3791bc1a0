/*
 * Checks what the page asks for, then hands it to GIO without waiting for the outcome. Links go
 * straight to launch_default; revealing tries the file manager on the session bus and falls back
 * to launch_default with the folder. The completion runs once: before the call returns when the
 * request is refused, otherwise from a GIO callback, with a heap-allocated Pending carrying it
 * there.
 */
#include "native/native_facilities.h"

#include <memory>
#include <system_error>

#include <gio/gio.h>

namespace qx::shell {

namespace {

bool has_space_or_control(const std::string& text) {
  for (unsigned char c : text) {
    // Covers the space, the control characters and DEL. Bytes of multi-byte UTF-8 characters pass
    // only because c is unsigned; as negative values they would fall below 0x20.
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct Pending {
  Completion done;
  std::string fallback_uri;
};

void finish(Completion& done, std::optional<std::string> error) {
  if (done) done(std::move(error));
}

void launch_default(const std::string& uri, Completion done) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes back the Pending that was passed as a raw pointer, so it is freed on both paths.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          finish(pending->done, std::nullopt);
        } else {
          std::string text = error != nullptr ? error->message : "cannot open";
          g_clear_error(&error);
          finish(pending->done, text);
        }
      },
      new Pending{std::move(done), {}});
}

}  // namespace

std::optional<std::string> allowed_external_url(const std::string& url) {
  // The scan covers the whole std::string and so refuses an embedded null, which would cut the
  // text short for the C calls that follow.
  if (url.empty() || has_space_or_control(url) || !g_utf8_validate(url.c_str(), -1, nullptr)) return std::nullopt;
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (parsed == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string scheme = g_uri_get_scheme(parsed);  // GLib lower-cases the scheme
  const char* host = g_uri_get_host(parsed);
  const char* path = g_uri_get_path(parsed);
  bool ok = false;
  if (scheme == "http" || scheme == "https") {
    ok = host != nullptr && host[0] != '\0';
  } else if (scheme == "mailto" || scheme == "tel") {
    ok = host == nullptr && path != nullptr && path[0] != '\0' && path[0] != '/';
  }
  // host and path point into parsed, so they are read before this line.
  g_uri_unref(parsed);
  if (!ok) return std::nullopt;
  return url;
}

void open_external_url(const std::string& url, Completion done) {
  std::optional<std::string> allowed = allowed_external_url(url);
  if (!allowed) {
    finish(done, "only http, https, mailto and tel links can be opened");
    return;
  }
  launch_default(*allowed, std::move(done));
}

// One bad entry refuses the whole list. If /data/app/x is a link to /etc, its canonical form /etc
// lies outside /data/app, and nothing is returned. Accepted paths keep their order.
std::optional<std::vector<std::filesystem::path>> paths_inside(const std::filesystem::path& data_dir,
                                                              const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(data_dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> out;
  for (const std::string& text : paths) {
    std::filesystem::path p(text);
    if (text.empty() || !p.is_absolute()) return std::nullopt;
    std::filesystem::path real = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    // Component-wise prefix test: /data/com.quibex.app-dev is not inside /data/com.quibex.app.
    auto [root_end, real_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (root_end != root.end()) return std::nullopt;
    out.push_back(std::move(real));
  }
  return out;
}

void reveal_in_file_manager(const std::filesystem::path& data_dir, const std::vector<std::string>& paths,
                            Completion done) {
  std::optional<std::vector<std::filesystem::path>> inside = paths_inside(data_dir, paths);
  if (!inside) {
    finish(done, "only existing paths inside the data folder can be revealed");
    return;
  }
  // front() is valid because paths_inside never returns an empty list.
  const std::filesystem::path& first = inside->front();
  std::filesystem::path folder = std::filesystem::is_directory(first) ? first : first.parent_path();
  gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  // The folder's URI is worked out now, so that the fallback has it ready if the bus call fails
  // later.
  auto pending = std::make_unique<Pending>(Pending{std::move(done), folder_uri != nullptr ? folder_uri : ""});
  g_free(folder_uri);

  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::filesystem::path& p : *inside) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GVariant* args = g_variant_new("(ass)", &uris, "");

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    // No call will consume the floating variant on this path, so it is sunk and released by hand.
    g_variant_unref(g_variant_ref_sink(args));
    std::string uri = pending->fallback_uri;
    launch_default(uri, std::move(pending->done));
    return;
  }
  // The call takes over args and, through release(), the Pending. An error or 5000 milliseconds
  // without an answer leads to the folder fallback.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          g_variant_unref(reply);
          finish(pending->done, std::nullopt);
          return;
        }
        g_clear_error(&error);
        // No file manager answers on the bus: show the folder instead.
        launch_default(pending->fallback_uri, std::move(pending->done));
      },
      pending.release());
  g_object_unref(bus);
}

}  // namespace qx::shell
