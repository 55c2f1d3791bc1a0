/*
 * Builds the window around the web view and connects the page, the backend supervisor and the GTK
 * main loop. Messages from the page enter at on_message, which checks the page's address and
 * passes them to dispatch; each carries a Reply, answered at once or by a later completion. Events
 * travel the other way, from the supervisor through emit, as script run in the page. run() shows
 * the window before it starts the backend, loops until the window closes or a signal asks it to
 * end, and then stops the backend.
 */
#include "app/shell_app.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/asset_scheme.h"
#include "app/file_dialog.h"
#include "core/base/app_dirs.h"
#include "core/base/json.h"
#include "core/base/origins.h"
#include "core/base/version.h"
#include "native/native_facilities.h"
#include "supervision/protocol.h"

#ifndef QUIBEX_SHELL_DEV_URL
#define QUIBEX_SHELL_DEV_URL ""
#endif

namespace qx::shell {

namespace {

// The signal name connected in the ShellApp constructor ends in this same word. The two must
// change together, or the page's messages no longer reach on_message.
constexpr const char* kChannel = "quibex";

// One pending answer to the page; completions may arrive after the app is gone.
class Reply {
 public:
  // Takes its own references to the reply and the script context, so an answer can still be built
  // after the WebKit callback has returned.
  Reply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // Answers for a request that every holder dropped without a word, since the page would otherwise
  // wait for ever. After a real answer reply_ is null and the call does nothing.
  ~Reply() {
    error("no answer");
    g_object_unref(ctx_);
  }
  // Holders share one object through shared_ptr; a copy would release the same references twice.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // The answer travels as JSON text that the bridge parses: WebKit's own
  // transfer of objects does not keep the order of their members.
  void value(const std::string& json) {
    // The first answer wins: release() clears reply_, so a later value or error is ignored.
    if (reply_ == nullptr) return;
    JSCValue* v = jsc_value_new_string(ctx_, json.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
    release();
  }
  void error(const std::string& text) {
    if (reply_ == nullptr) return;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
    release();
  }

 private:
  void release() {
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

std::string dev_url() { return QUIBEX_SHELL_DEV_URL; }

std::string origin_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  gchar* text = g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(uri), nullptr, g_uri_get_host(uri), g_uri_get_port(uri),
                           "", nullptr, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_uri_unref(uri);
  return out;
}

// The returned function shares ownership of the reply, which keeps the request open until the
// facility finishes. Success reaches the page as the JSON text null.
Completion complete_with(std::shared_ptr<Reply> reply) {
  return [reply](std::optional<std::string> error) {
    if (error) {
      reply->error(*error);
    } else {
      reply->value("null");
    }
  };
}

}  // namespace

struct ShellApp::Impl {
  // Returning TRUE tells WebKit that the message is handled, which holds on each path because the
  // Reply answers sooner or later, if need be from its destructor.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                             gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(value));
    // The check uses the address the view shows now. After on_destroy view_ is null, and the
    // message is refused as well.
    const char* page = app->view_ != nullptr ? webkit_web_view_get_uri(app->view_) : nullptr;
    if (page == nullptr || !app->is_app_uri(page)) {
      reply->error("the shell answers only its own page");
      return TRUE;
    }
    nlohmann::json message;
    // A value that is not a string leaves message as JSON null, which the object test below turns
    // away as malformed.
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      message = qx::parse_json_unordered(text != nullptr ? text : "");
      g_free(text);
    }
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
      reply->error("malformed message");
      return TRUE;
    }
    // A C++ exception must not unwind through WebKit's C frames. This also catches wrong member
    // types: message.value("cmd", "") throws when cmd is a number, and the page gets that text as
    // its error.
    try {
      app->impl_->dispatch(*app, message, reply);
    } catch (const std::exception& e) {
      reply->error(e.what());
    }
    return TRUE;
  }

  void dispatch(ShellApp& app, const nlohmann::json& message, const std::shared_ptr<Reply>& reply) {
    const std::string op = message["op"].get<std::string>();
    if (op == "invoke") {
      std::string cmd = message.value("cmd", "");
      invoke(app, cmd, reply);
    } else if (op == "open_url") {
      open_external_url(message.value("url", ""), complete_with(reply));
    } else if (op == "reveal") {
      std::vector<std::string> paths;
      if (message.contains("paths") && message["paths"].is_array()) {
        for (const auto& p : message["paths"]) {
          // One entry that is not a string refuses the whole request. Missing paths, or paths that
          // are no array, leave the list empty, and reveal_in_file_manager refuses an empty list.
          if (!p.is_string()) return reply->error("paths must be texts");
          paths.push_back(p.get<std::string>());
        }
      }
      reveal_in_file_manager(app.data_dir_, paths, complete_with(reply));
    } else if (op == "open_file") {
      open_file(app, message, reply);
    } else if (op == "paths") {
      nlohmann::ordered_json answer;
      answer["dataDir"] = app.data_dir_.string();
      answer["logFile"] = backend_log_file(app.data_dir_).string();
      // A backend that never started, or ended before it wrote a line, left no log to point at.
      answer["logExists"] = !app.data_dir_.empty() && log_exists(app.data_dir_);
      // File names on Linux need not be valid UTF-8, and a plain dump() would throw on them. The
      // replace handler writes a substitute character instead.
      reply->value(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      reply->error("unknown operation: " + op);
    }
  }

  // The application commands; the page may invoke no others.
  void invoke(ShellApp& app, const std::string& cmd, const std::shared_ptr<Reply>& reply) {
    if (cmd == "backend_info") {
      reply->value(backend_info_json(app.supervisor_->backend_info()));
    } else if (cmd == "backend_failure") {
      const std::optional<std::string> why = app.supervisor_->start_failure();
      // The failure text goes out as a quoted JSON string, so the page can tell it from null,
      // which means that no failure is recorded.
      reply->value(why ? nlohmann::json(*why).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null");
    } else if (cmd == "restart_backend") {
      try {
        app.supervisor_->restart_backend();
        reply->value("null");
      } catch (const BackendStartError& e) {
        reply->error(e.what());
      }
    } else {
      reply->error("unknown command: " + cmd);
    }
  }

  void open_file(ShellApp& app, const nlohmann::json& message, const std::shared_ptr<Reply>& reply) {
    // One dialog at a time: the flag is set just before the dialog opens and cleared in its
    // completion.
    if (dialog_open) return reply->error("a file dialog is already open");
    std::vector<FileFilter> filters;
    if (message.contains("filters") && message["filters"].is_array()) {
      for (const auto& f : message["filters"]) {
        FileFilter filter;
        // Missing or mistyped members leave the filter's fields empty, and valid_file_filter then
        // refuses it. Extensions that are not strings are skipped, so ["png", 3] counts as "png"
        // alone.
        if (f.is_object() && f.contains("name") && f["name"].is_string()) filter.name = f["name"];
        if (f.is_object() && f.contains("extensions") && f["extensions"].is_array()) {
          for (const auto& e : f["extensions"]) {
            if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
          }
        }
        if (!valid_file_filter(filter)) return reply->error("invalid file filter");
        filters.push_back(std::move(filter));
      }
    }
    // Set only after every filter has passed; an early return with the flag set would block all
    // later dialogs.
    dialog_open = true;
    // The dialog may answer after the app is destroyed, when this is dangling. The lambda
    // therefore holds its own share of the flag and reads it before touching dialog_open; the
    // reply holds its own references and can be answered either way.
    std::shared_ptr<bool> alive = alive_;
    open_file_dialog(app.window_, filters, [this, alive, reply](std::optional<std::string> path) {
      if (*alive) dialog_open = false;
      reply->value(path ? nlohmann::json(*path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                        : "null");
    });
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    // Other decisions, such as those about responses, keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // rfind(text, 0) == 0 is a prefix test. Addresses of the app itself pass only as navigation in
    // this window: a new window for one is ignored below, and allowed_external_url then refuses
    // its quibex scheme.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (app->is_app_uri(uri) || uri.rfind("about:", 0) == 0 || uri.rfind("blob:", 0) == 0)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The window never leaves the page and never opens a second window; what
    // the user clicked (or the page opened in a new window) goes to the system.
    bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                 webkit_navigation_action_is_user_gesture(action);
    webkit_policy_decision_ignore(decision);
    // A navigation that a script started without a user gesture is dropped silently, so the page
    // cannot launch outside programs by itself this way.
    if (asked && allowed_external_url(uri)) {
      open_external_url(uri, [uri](std::optional<std::string> error) {
        if (error) g_printerr("quibex: cannot open %s: %s\n", uri.c_str(), error->c_str());
      });
    }
    return TRUE;
  }

  // Notifications are the one permission granted; requests such as camera or location are denied
  // without asking the user.
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    g_printerr("quibex: the web process ended (%s); reloading the page\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
    // The view outlives its web process, and reloading gives it a new one with the same address.
    webkit_web_view_reload(view);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    // GTK is destroying both widgets, so the pointers are cleared at once; emit and on_message
    // test view_ for this. Quitting the loop lets run() go on to the exit hook. The level test is
    // there because the window can also be destroyed while no loop runs.
    app->window_ = nullptr;
    app->view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  bool dialog_open = false;
  // Shared with the completions of open dialogs; the ShellApp destructor sets it to false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

ShellApp::ShellApp(ShellOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  data_dir_ = options_.supervision.data_dir;
  if (data_dir_.empty()) {
    try {
      data_dir_ = qx::default_data_dir(false);
      options_.supervision.data_dir = data_dir_;
    } catch (const std::exception&) {
      // Left empty: the setup step reports the failure, and reveal refuses everything.
    }
  }
  // The supervisor receives the options only after the data folder has been filled in above. Its
  // callback may run before the view exists: emit then finds view_ null and returns false.
  supervisor_ = std::make_unique<BackendSupervisor>(
      [this](const std::string& event, const std::string& payload) { return emit(event, payload); },
      options_.supervision);

  // Cookies and local storage of the page persist beside the backend's files.
  std::string web_data = data_dir_.empty() ? std::string() : (data_dir_ / "webview").string();
  std::string web_cache = (std::filesystem::path(g_get_user_cache_dir()) / kAppId / "webview").string();
  // Without a data folder the web view keeps its data in memory only, and web_cache goes unused.
  WebKitWebsiteDataManager* data_manager =
      web_data.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                         "base-cache-directory", web_cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  register_asset_scheme(context_);

  // The page's notifications are granted up front, so Notification.permission reads "granted".
  GList* allowed = nullptr;
  allowed = g_list_append(allowed, webkit_security_origin_new_for_uri(kShellOrigin));
  if (!dev_url().empty()) allowed = g_list_append(allowed, webkit_security_origin_new_for_uri(dev_url().c_str()));
  webkit_web_context_initialize_notification_permissions(context_, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));

  content_ = webkit_user_content_manager_new();
  GBytes* bridge = g_resources_lookup_data(kBridgeScript, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bridge == nullptr) throw std::runtime_error("the bridge script is missing from the executable");
  gsize size = 0;
  const char* source = static_cast<const char*>(g_bytes_get_data(bridge, &size));
  // The script is copied because webkit_user_script_new wants null-terminated text, while GBytes
  // gives a pointer and a length that are valid only until the unref.
  std::string bridge_source(source, size);
  g_bytes_unref(bridge);
  // Document start puts the bridge in place before the page's own scripts run. Frames inside the
  // page do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kChannel, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::quibex", G_CALLBACK(Impl::on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, !dev_url().empty());
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Impl::on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(Impl::on_permission), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), "main");
  gtk_window_set_title(window_, kAppTitle);
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The container takes over the view's floating reference, so the window owns the view and view_
  // is only a borrowed pointer.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(Impl::on_destroy), this);
}

// The order matters. Clearing alive_ first warns pending dialog completions, and disconnecting
// before gtk_widget_destroy keeps on_destroy from running on a half-destroyed app. The view goes
// with its window, and with view_ null anything the supervisor emits while it is torn down is
// dropped.
ShellApp::~ShellApp() {
  *impl_->alive_ = false;
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  window_ = nullptr;
  view_ = nullptr;
  g_signal_handlers_disconnect_by_data(content_, this);
  supervisor_.reset();
  g_object_unref(content_);
  g_object_unref(context_);
}

void ShellApp::show() {
  std::string url = options_.start_url;
  // An explicit start_url comes first, then the development server, then the embedded page.
  if (url.empty()) url = dev_url().empty() ? std::string(kShellOrigin) + "/" : dev_url();
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, url.c_str());
}

void ShellApp::setup() {
  try {
    supervisor_->spawn_backend();
  } catch (const MendableStartError& e) {
    g_printerr("quibex: %s\n", e.what());
  }
}

void ShellApp::exit_hook() { supervisor_->stop_backend(); }

// The event name is quoted here, but payload_json goes into the script unchanged and must be valid
// JSON. With "backend-ready" and {"a":1} the call reads __quibexShellEmit("backend-ready",
// {"a":1}). The && makes it do nothing where the bridge is absent. True means the script was
// handed to WebKit, not that a listener ran.
bool ShellApp::emit(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr) return false;
  std::string script = "window.__quibexShellEmit && window.__quibexShellEmit(" + nlohmann::json(event).dump() + ", " +
                       payload_json + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return true;
}

bool ShellApp::is_app_uri(const std::string& uri) const {
  std::string own = std::string(kShellOrigin) + "/";
  if (uri == kShellOrigin || uri.rfind(own, 0) == 0) return true;
  std::string dev = dev_url();
  if (dev.empty()) return false;
  std::string dev_origin = origin_of(dev);
  return !dev_origin.empty() && (uri == dev_origin || uri.rfind(dev_origin + "/", 0) == 0);
}

int run(int argc, char** argv) {
  // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  g_set_prgname(kAppId);
  g_set_application_name(kAppTitle);
  // Unlike gtk_init, this returns when there is no display, so the program can print its own
  // message and exit status.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while building the application: cannot open the display\n");
    return 1;
  }
  ShellOptions options;
  const char* console = g_getenv("QUIBEX_WEB_CONSOLE");
  options.console_to_stdout = console != nullptr && std::string(console) == "1";
  std::unique_ptr<ShellApp> app;
  try {
    app = std::make_unique<ShellApp>(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.what());
    return 1;
  }
  app->show();
  try {
    app->setup();
  } catch (const BackendStartError& e) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", e.what());
    return 1;
  }
  // GLib calls this from the main loop, not inside the signal handler, so calling GTK is allowed.
  // Keeping the source installed means that a second Ctrl+C during the exit hook does not cut it
  // short.
  auto quit = [](gpointer) -> gboolean {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGHUP, quit, nullptr);
  gtk_main();
  app->exit_hook();
  return 0;
}

}  // namespace qx::shell
