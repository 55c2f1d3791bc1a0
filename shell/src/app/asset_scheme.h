// Serves the page's files, compiled into the executable as GResources, from
// the custom URI scheme quibex://localhost/ (the page's origin, qx::kShellOrigin),
// with the page's content security policy on every answer. Used by ShellApp
// when it builds the web context. Main thread only (WebKit calls the handler there).
#pragma once
#include <string>

#include <webkit2/webkit2.h>

namespace qx::shell {

// The page's content security policy, exactly.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*; "
    "img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "script-src 'self'";

// GResource folder holding the page's files.
inline constexpr const char* kAssetRoot = "/com/quibex/app/ui";
// GResource path of the injected bridge script.
inline constexpr const char* kBridgeScript = "/com/quibex/app/shell/bridge.js";

// Registers the compiled-in resources (page files and bridge script) with
// GLib once per process.
void register_shell_resources();

// Registers the "quibex" scheme on the context and marks it secure and
// CORS-enabled, so that module scripts load and the page may fetch from
// 127.0.0.1. Requests for other hosts, or for files that do not exist, are
// answered 404; a path without a file extension that names no file gets
// index.html (the page routes inside itself).
void register_asset_scheme(WebKitWebContext* context);

// The MIME type served for a file name (by its extension).
std::string mime_type_for(const std::string& path);

}  // namespace qx::shell
