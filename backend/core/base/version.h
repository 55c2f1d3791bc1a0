// Identity of the application, shared by the backend, the shell and the tools.
#pragma once

namespace qx {
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kAppId = "com.quibex.app";
inline constexpr const char* kAppTitle = "quibex";
// Development token: accepted only in development mode (--dev).
inline constexpr const char* kDevToken = "loc-probe";
inline constexpr int kDefaultPort = 8765;
// Outside connections whose client sets no time-out of its own get this one.
inline constexpr int kDefaultSocketTimeoutSec = 20;
}  // namespace qx
