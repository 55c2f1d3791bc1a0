// The user's home and the application's data folder, shared by the backend (its default without
// --data-dir) and the desktop shell (the folder it hands to the backend).
// Header-only. Reads the environment and, without HOME, the password database
// (getpwuid), so do not call it while another thread changes either.
#pragma once
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/base/version.h"

namespace qx {

// The user's home folder: $HOME when set and not empty, else the password
// database's entry for this user (a session started without HOME still has
// one). Throws std::runtime_error when neither names a folder.
inline std::filesystem::path user_home() {
  const char* home = std::getenv("HOME");
  std::string home_dir = home != nullptr ? home : "";
  if (home_dir.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home_dir = pw->pw_dir;
  }
  if (home_dir.empty()) throw std::runtime_error("cannot resolve the home folder (HOME is unset and the user has no home)");
  return std::filesystem::path(home_dir);
}

// The user's data home: $XDG_DATA_HOME when it is set to an absolute path
// (relative values are ignored, as the XDG rules say), else
// user_home()/.local/share. Throws std::runtime_error as user_home does.
inline std::filesystem::path user_data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  return user_home() / ".local" / "share";
}

// ${XDG_DATA_HOME:-~/.local/share}/com.quibex.app, with "-dev" appended to the
// last component in development mode. Does not create the folder. Throws
// std::runtime_error as user_data_home does.
inline std::filesystem::path default_data_dir(bool dev) {
  std::string name = kAppId;
  if (dev) name += "-dev";
  return user_data_home() / name;
}

}  // namespace qx
