// The user's words for a folder or file that cannot be written, shared by the
// backend (its start-up and its key store) and the desktop shell (which makes
// the data folder before it starts the backend), so that a data folder that
// cannot be made reads the same whichever of the two finds it. A library of
// its own, apart from qx_base, so the shell links only this. Thread-safe; it
// keeps no state (unwritable_data_folder only looks at the file system).
#pragma once
#include <filesystem>
#include <string>

namespace qx {

// Why a folder or file could not be written, from the errno of the failed
// call: words for every errno a user can meet there ("只读文件系统",
// "没有写入权限", "磁盘空间不足", "路径中有一级不是文件夹", ...); any other
// reads "写入时出现意外的系统错误（错误码 <n>）", never the number alone.
std::string write_failure_reason(int err);

// The data folder cannot take the backend's files: names the folder, says why
// and what to do, in the words the window shows:
// "数据文件夹无法写入：<folder>（<why>）。<what to do>". A folder that is, or
// lies under, a symbolic link to a place that does not exist (a disk that is
// not plugged in, a folder moved away) is said to be such a link, naming the
// link and where it points, whatever err says; a full disk asks for room.
std::string unwritable_data_folder(const std::filesystem::path& folder, int err);

}  // namespace qx
