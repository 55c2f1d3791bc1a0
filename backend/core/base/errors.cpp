/*
 * Builds the errors that the application reports to its clients and turns arbitrary exceptions
 * into them. The small factory functions each fix a code, an HTTP status and the keys of the
 * detail object, and to_body renders the result as JSON. On the catching side, user_error takes
 * the caught exception, passes a ready QxError through, and otherwise asks worded_failure for a
 * known cause before settling for the general internal error.
 */
#include "core/base/errors.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

namespace qx {

// The base class copies message first; bases are initialised before members, so the later move
// into message_ can't empty what() beforehand.
QxError::QxError(std::string code, int http_status, std::string message, std::shared_ptr<const Json> detail)
    : std::runtime_error(message),
      code_(std::move(code)),
      http_status_(http_status),
      message_(std::move(message)),
      detail_(std::move(detail)) {}

// A JSON null is stored as no detail at all, and detail_value turns that back into null. Other
// values are copied once into a shared immutable object.
QxError::QxError(std::string code, int http_status, std::string message, const Json& detail)
    : QxError(std::move(code), http_status, std::move(message),
              detail.is_null() ? nullptr : std::make_shared<const Json>(detail)) {}

Json QxError::detail_value() const { return detail_ ? *detail_ : Json(nullptr); }

// The shape is {"error": {"code", "message", "detail"}}; the detail key is present even without a
// detail, holding null.
Json QxError::to_body() const {
  Json err = Json::object();
  err["code"] = code_;
  err["message"] = message_;
  err["detail"] = detail_value();
  Json body = Json::object();
  body["error"] = std::move(err);
  return body;
}

QxError bad_request(std::string message) { return QxError("BAD_REQUEST", 400, std::move(message)); }

QxError bad_request(std::string message, const Json& detail) {
  // An empty set of named values is no detail at all.
  if (detail.is_object() && detail.empty()) return bad_request(std::move(message));
  return QxError("BAD_REQUEST", 400, std::move(message), detail);
}

QxError unauthorized() { return QxError("UNAUTHORIZED", 401, "未授权：令牌缺失或错误"); }

// The id is taken as JSON so that a number stays a number in the detail: 7 is reported as 7, not
// "7".
QxError not_found(std::string_view resource, const Json& id) {
  return QxError("NOT_FOUND", 404, "资源不存在", Json{{"resource", resource}, {"id", id}});
}

QxError symbol_not_found(std::string_view symbol) {
  return QxError("SYMBOL_NOT_FOUND", 404, "证券代码不存在：" + std::string(symbol), Json{{"symbol", symbol}});
}

QxError unsupported_market(std::string_view market, std::string_view feature) {
  return QxError("UNSUPPORTED_MARKET", 400, "该市场暂不支持此项", Json{{"market", market}, {"feature", feature}});
}

QxError unsupported_market(std::string_view market, std::string_view feature, std::string message) {
  return QxError("UNSUPPORTED_MARKET", 400, std::move(message), Json{{"market", market}, {"feature", feature}});
}

QxError unsupported_period(std::string_view period) {
  return QxError("UNSUPPORTED_PERIOD", 400, "不支持的周期：" + std::string(period), Json{{"period", period}});
}

QxError conflict(std::string_view reason, std::string message) {
  return QxError("CONFLICT", 409, std::move(message), Json{{"reason", reason}});
}

// Keys of extra are written after reason, so an extra that has its own "reason" replaces the
// argument. An extra that is not an object is ignored.
QxError conflict(std::string_view reason, std::string message, const Json& extra) {
  Json detail{{"reason", reason}};
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) detail[it.key()] = it.value();
  }
  return QxError("CONFLICT", 409, std::move(message), detail);
}

QxError data_not_ready(const Json& job_id, const Json& progress) {
  return QxError("DATA_NOT_READY", 409, "本地数据还在准备中", Json{{"job_id", job_id}, {"progress", progress}});
}

QxError data_not_ready(std::string message, const Json& job_id, const Json& progress) {
  return QxError("DATA_NOT_READY", 409, std::move(message), Json{{"job_id", job_id}, {"progress", progress}});
}

QxError source_unavailable_text(std::string message, std::string_view capability, const Json& attempts) {
  return QxError("SOURCE_UNAVAILABLE", 503, std::move(message), Json{{"capability", capability}, {"attempts", attempts}});
}

// The label affects only the message; the detail keeps the capability name. With an empty label
// the message starts with the capability itself.
QxError source_unavailable(std::string_view capability, const Json& attempts, std::string_view label) {
  std::string head(label.empty() ? capability : label);
  return QxError("SOURCE_UNAVAILABLE", 503, head + "暂时无法获取",
                 Json{{"capability", capability}, {"attempts", attempts}});
}

QxError not_implemented(int phase) {
  return QxError("NOT_IMPLEMENTED", 501, "该功能将在第 " + std::to_string(phase) + " 期实现", Json{{"phase", phase}});
}

QxError internal_error() { return QxError("INTERNAL", 500, "内部错误，详见日志"); }

// Shares code and status with internal_error and stopped_by_shutdown, so only the message tells
// these three apart.
QxError disk_full() { return QxError("INTERNAL", 500, "磁盘空间不足"); }

QxError stopped_by_shutdown() { return QxError("INTERNAL", 500, "数据服务停止，任务中断"); }

// Goes through conflict, so it is a 409 with reason "database_busy" rather than a 500, and the
// message asks the user to retry.
QxError database_busy() { return conflict("database_busy", "用户数据库繁忙，写入未完成，请稍后重试"); }

// The text promises that the file was left unchanged, so use it only where nothing has written to
// the file. The remedy is appended as is and must be a complete sentence.
std::string damaged_database_words(std::string_view database, const std::filesystem::path& file,
                                   std::string_view remedy) {
  return std::string(database) + "文件已损坏，无法打开：" + file.string() + "。这个文件保持原样，没有改动。" +
         std::string(remedy);
}

bool is_disk_full(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    if (sys->code() == std::errc::no_space_on_device) return true;
  }
  if (const auto* lib = dynamic_cast<const SystemErrno*>(&e)) {
    if (lib->system_errno() == ENOSPC) return true;
  }
  // Exceptions that carry no error number are recognised by their text, the system's ENOSPC
  // wording or SQLite's. The match is case-sensitive.
  const std::string_view text = e.what();
  return text.find("No space left on device") != std::string_view::npos ||
         text.find("database or disk is full") != std::string_view::npos;
}

// The typed checks come before is_disk_full because that one also searches the message text, which
// could match by chance. An empty result means that the cause is not a known one.
std::optional<QxError> worded_failure(const std::exception& e) {
  if (const auto* damaged = dynamic_cast<const DamagedFile*>(&e)) return QxError("INTERNAL", 500, damaged->words());
  if (dynamic_cast<const StopInterruption*>(&e)) return stopped_by_shutdown();
  if (dynamic_cast<const DatabaseBusy*>(&e)) return database_busy();
  if (is_disk_full(e)) return disk_full();
  return std::nullopt;
}

// The text of an unrecognised exception is dropped, not shown to the user. Nothing is logged here
// although the general message refers to the log, so logging e is up to the caller.
QxError user_error(const std::exception& e) {
  if (const auto* qx = dynamic_cast<const QxError*>(&e)) return *qx;
  return worded_failure(e).value_or(internal_error());
}

}  // namespace qx
