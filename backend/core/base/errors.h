// QxError: the one failure type of the backend that reaches a client, and its
// factories. Every QxError carries a code (upper snake case), the HTTP status
// it is answered with, a Chinese message for the user and an optional detail
// object. Values are immutable and cheap to copy; safe to share across threads.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/json.h"

namespace qx {

class QxError : public std::runtime_error {
 public:
  // detail may be null (no detail).
  QxError(std::string code, int http_status, std::string message, std::shared_ptr<const Json> detail = nullptr);
  QxError(std::string code, int http_status, std::string message, const Json& detail);

  const std::string& code() const { return code_; }
  int http_status() const { return http_status_; }
  const std::string& message() const { return message_; }
  // Null when the error has no detail.
  const Json* detail() const { return detail_.get(); }
  // The detail as a value (null when there is none).
  Json detail_value() const;

  // {"error":{"code":...,"message":...,"detail":...}}
  Json to_body() const;

 private:
  std::string code_;
  int http_status_;
  std::string message_;
  std::shared_ptr<const Json> detail_;
};

// Factories; the detail members are named as the error contract fixes them.
QxError bad_request(std::string message);                     // detail null
QxError bad_request(std::string message, const Json& detail);  // detail: the named values
QxError unauthorized();
QxError not_found(std::string_view resource, const Json& id);
QxError symbol_not_found(std::string_view symbol);
QxError unsupported_market(std::string_view market, std::string_view feature);
// The same with the view's own message ("该数据只支持 A 股", ...).
QxError unsupported_market(std::string_view market, std::string_view feature, std::string message);
QxError unsupported_period(std::string_view period);
// detail: {"reason": reason, ...extra members}
QxError conflict(std::string_view reason, std::string message = "当前状态不允许此操作");
QxError conflict(std::string_view reason, std::string message, const Json& extra);
// job_id and progress may be null values.
QxError data_not_ready(const Json& job_id, const Json& progress);
// The same with a message naming what is not there yet.
QxError data_not_ready(std::string message, const Json& job_id, const Json& progress);
// attempts: the router's list of attempts; label empty means "use the capability id".
QxError source_unavailable(std::string_view capability, const Json& attempts, std::string_view label = {});
// The same with a whole message of its own (no label + "暂时无法获取").
QxError source_unavailable_text(std::string message, std::string_view capability, const Json& attempts);
QxError not_implemented(int phase);
QxError internal_error();
// 500 INTERNAL "磁盘空间不足": a write failed because the disk is full.
QxError disk_full();
// 500 INTERNAL "数据服务停止，任务中断": work cut short because the backend stops.
QxError stopped_by_shutdown();
// 409 CONFLICT "用户数据库繁忙，写入未完成，请稍后重试", detail reason
// "database_busy": the user database stayed locked past the wait.
QxError database_busy();

// Mixed into a library's failure type that keeps the errno of the system call
// behind the failure beside its own code (SQLite reports some writes that
// failed for space as "disk I/O error" and keeps ENOSPC apart): the cause is
// then read without parsing the text. 0 means no system error.
class SystemErrno {
 public:
  explicit SystemErrno(int system_errno) : system_errno_(system_errno) {}
  virtual ~SystemErrno() = default;
  int system_errno() const { return system_errno_; }

 private:
  int system_errno_;
};

// Mixed into a library's failure type for an operation that was interrupted
// because the backend stops (the market database interrupts its statements
// when it closes): neither a fault of the data nor of the disk.
class StopInterruption {
 public:
  virtual ~StopInterruption() = default;
};

// Mixed into a library's failure type for a write that did not go in because
// the database stayed locked past the wait (another program held it): nothing
// was written, and the same write may work a moment later.
class DatabaseBusy {
 public:
  virtual ~DatabaseBusy() = default;
};

// Mixed into a library's failure type for a read that found its database file
// damaged (a block whose checksum does not match, a file shorter than its own
// records say). words() is what the user is told: the file named, that it was
// left as it is, and what to do.
class DamagedFile {
 public:
  explicit DamagedFile(std::string words) : words_(std::move(words)) {}
  virtual ~DamagedFile() = default;
  const std::string& words() const { return words_; }

 private:
  std::string words_;
};

// What the user is told of a database file found damaged: which database
// ("行情数据库") and the file, that the file was left as it is, then `remedy`
// (what to do).
std::string damaged_database_words(std::string_view database, const std::filesystem::path& file,
                                   std::string_view remedy);

// Whether a failure came from a full disk: a system error ENOSPC, a library
// failure whose SystemErrno is ENOSPC, or the text the C library ("No space
// left on device") or SQLite ("database or disk is full") gives for it inside
// another library's message.
bool is_disk_full(const std::exception& e);

// The words for a library's failure the user can make sense of: a damaged
// file as 500 INTERNAL with its words, a full disk as disk_full(), a
// StopInterruption as stopped_by_shutdown(), a DatabaseBusy as
// database_busy(); none for any other failure.
std::optional<QxError> worded_failure(const std::exception& e);

// What the user is told of a failure: a QxError as it is, a failure with
// words (worded_failure) in them, anything else as internal_error() (the log
// keeps its text).
QxError user_error(const std::exception& e);

// A failure that ends the start-up and that the user can act on; what() is
// the Chinese text the window shows, naming the file or folder at fault.
class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qx
