// The web page's origins, shared by the desktop shell (which serves the page
// from its custom URI scheme) and the backend (whose cross-origin rules admit
// exactly these). Header-only constants; safe everywhere.
#pragma once

namespace qx {
// The origin of the page the shell serves from its embedded assets: the custom
// scheme "quibex" on host "localhost". WebKit sends this text verbatim in the
// Origin header of the page's requests to 127.0.0.1.
inline constexpr const char* kShellOrigin = "quibex://localhost";
// The same page in its http form (webviews that cannot serve a custom scheme
// map it onto a ".localhost" host); admitted by the backend as well.
inline constexpr const char* kShellHttpOrigin = "http://quibex.localhost";
// Scheme and host that make up kShellOrigin, for the shell's scheme handler.
inline constexpr const char* kShellScheme = "quibex";
inline constexpr const char* kShellHost = "localhost";
}  // namespace qx
