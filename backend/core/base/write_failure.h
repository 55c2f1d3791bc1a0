// The user's words for a folder or file that cannot be written, shared by the
// backend (its start-up and its key store) and the desktop shell (which makes
// the data folder before it starts the backend), so that a data folder that
// cannot be made reads the same whichever of the two finds it. A library of
// its own, apart from qx_base, so the shell links only this. Stateless and
// thread-safe.
#pragma once
#include <filesystem>
#include <string>

namespace qx {

// Why a folder or file could not be written, from the errno of the failed
// call ("只读文件系统", "没有写入权限", "磁盘空间不足",
// "路径中有一级不是文件夹", else "系统错误 <n>").
std::string write_failure_reason(int err);

// The data folder cannot take the backend's files: names the folder, says why
// (write_failure_reason) and what to do, in the words the window shows.
std::string unwritable_data_folder(const std::filesystem::path& folder, int err);

}  // namespace qx
