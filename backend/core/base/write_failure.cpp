#include "core/base/write_failure.h"

#include <cerrno>

namespace qx {

std::string write_failure_reason(int err) {
  switch (err) {
    case EROFS: return "只读文件系统";
    case EACCES:
    case EPERM: return "没有写入权限";
    case ENOSPC: return "磁盘空间不足";
    case ENOTDIR: return "路径中有一级不是文件夹";
    default: return "系统错误 " + std::to_string(err);
  }
}

std::string unwritable_data_folder(const std::filesystem::path& folder, int err) {
  return "数据文件夹无法写入：" + folder.string() + "（" + write_failure_reason(err) +
         "）。请把它放到可写的磁盘上或改正它的权限，再重启数据服务";
}

}  // namespace qx
