// The desktop program quibex as an application: its one window "main" with the
// web view, the page served from the embedded assets, the bridge through which
// the page invokes the commands (backend_info, backend_failure, restart_backend), hears the
// two events (backend-ready, backend-exited) and uses the native facilities,
// the navigation and permission policies, and the backend supervision's setup
// step and exit hook.
//
// Main thread only: GTK, WebKit and the supervision all run on the default
// GMainContext. run() is the program; tests build a ShellApp directly.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "supervision/backend_supervisor.h"

namespace qx::shell {

inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
inline constexpr int kWindowMinWidth = 1200;
inline constexpr int kWindowMinHeight = 760;

struct ShellOptions {
  SupervisorOptions supervision;
  // The page the window opens; empty means the embedded page (or the
  // development server in a development build).
  std::string start_url;
  // Copy the page's console messages to standard output (debugging aid).
  bool console_to_stdout = false;
};

class ShellApp {
 public:
  // Builds the web context (asset scheme, notification permission), the web
  // view with the bridge, and the window; shows nothing yet. Requires gtk_init.
  explicit ShellApp(ShellOptions options = {});
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Shows the window and starts loading the page.
  void show();
  // The setup step: starts (or adopts) the backend. Throws BackendStartError,
  // except for a start the user can mend (MendableStartError: a data folder
  // that cannot be made, a backend program that cannot be started): then the
  // window stays and its page shows the words (backend_failure), which
  // standard error gets as well.
  void setup();
  // The exit hook: stops the backend (at least the grace period when a child is held).
  void exit_hook();

  // Delivers an event to the page's listeners. Returns false when there is no page to deliver to.
  bool emit(const std::string& event, const std::string& payload_json);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  BackendSupervisor& supervisor() { return *supervisor_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Whether a URI belongs to the page's own origin (or the development server).
  bool is_app_uri(const std::string& uri) const;

  struct Impl;

 private:
  ShellOptions options_;
  std::filesystem::path data_dir_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<BackendSupervisor> supervisor_;
  std::unique_ptr<Impl> impl_;
};

// The program: builds the application, opens the window, runs the setup step
// and the event loop until the window is closed or the process is asked to end
// (SIGINT, SIGTERM, SIGHUP), then runs the exit hook. Returns the exit status:
// 0, or 1 after a failed setup ("Failed to setup app: error encountered during
// setup hook: ..." on standard error; a data folder that cannot be made is no
// failed setup, see ShellApp::setup).
int run(int argc, char** argv);

}  // namespace qx::shell
