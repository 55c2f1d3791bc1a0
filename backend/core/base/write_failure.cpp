#include "core/base/write_failure.h"

#include <cerrno>
#include <optional>
#include <system_error>

namespace qx {

std::string write_failure_reason(int err) {
  switch (err) {
    case EROFS: return "只读文件系统";
    case EACCES:
    case EPERM: return "没有写入权限";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出了磁盘配额";
    case ENOTDIR: return "路径中有一级不是文件夹";
    case ENOENT: return "路径中有一级不存在";
    case EEXIST: return "这个位置已有同名的项目，它不是文件夹";
    case EISDIR: return "这个位置是一个文件夹，不是文件";
    case ELOOP: return "路径中的链接太多或互相指向";
    case ENAMETOOLONG: return "路径太长";
    case EIO: return "磁盘读写出错";
    case ENXIO:
    case ENODEV: return "磁盘不可用";
    case ENOTCONN:
    case ESTALE:
    case EHOSTDOWN: return "所在的磁盘已断开";
    case EBUSY:
    case ETXTBSY: return "正被别的程序占用";
    case EMLINK: return "上一级文件夹里的项目太多";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    case ENOMEM: return "内存不足";
    case EINVAL: return "路径无效";
    case EFBIG: return "文件太大";
    default: return "写入时出现意外的系统错误（错误码 " + std::to_string(err) + "）";
  }
}

namespace {

struct DanglingLink {
  std::filesystem::path link;
  std::filesystem::path target;  // absolute, as far as the link's text allows
  bool is_folder = false;        // the link is the folder itself, not one above it
};

// The outermost symbolic link on the way to folder whose target does not
// exist: an unplugged disk or a moved folder, which the failed call reports
// as a missing entry or as one that is there already.
std::optional<DanglingLink> dangling_link(const std::filesystem::path& folder) {
  std::filesystem::path at, whole;
  for (const auto& part : folder.lexically_normal()) {
    if (!part.empty()) whole /= part;
  }
  for (const auto& part : folder.lexically_normal()) {
    if (part.empty()) continue;
    at /= part;
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) continue;
    if (std::filesystem::status(at, ec).type() != std::filesystem::file_type::not_found) continue;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) continue;
    if (target.is_relative()) target = (at.parent_path() / target).lexically_normal();
    return DanglingLink{at, target, at == whole};
  }
  return std::nullopt;
}

}  // namespace

std::string unwritable_data_folder(const std::filesystem::path& folder, int err) {
  const std::string head = "数据文件夹无法写入：" + folder.string() + "（";
  if (std::optional<DanglingLink> d = dangling_link(folder)) {
    const std::string what = d->is_folder ? "它是一个链接" : "路径中的 " + d->link.string() + " 是一个链接";
    return head + what + "，指向的位置不存在：" + d->target.string() +
           "）。请接上链接指向的磁盘，或把链接改到存在的文件夹，再重启数据服务";
  }
  if (err == ENOSPC || err == EDQUOT) return head + write_failure_reason(err) + "）。请腾出磁盘空间后重启数据服务";
  return head + write_failure_reason(err) + "）。请把它放到可写的磁盘上或改正它的权限，再重启数据服务";
}

}  // namespace qx
