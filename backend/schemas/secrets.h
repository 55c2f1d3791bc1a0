// Records of the secret routes (/api/v1/secrets). No record here ever carries
// a secret's value on the way out. Plain values; safe to use from any thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"

namespace qx::schemas {

struct SecretStatus {
  std::string name;
  std::string label;
  bool is_set = false;
  std::vector<std::string> used_by;
};
QX_RECORD(SecretStatus, name, label, is_set, used_by)

// Request body of storing a secret.
struct SecretBody {
  std::string value;
  // Stored values go out as request headers and webhook addresses, where a
  // line break or NUL would cut or forge the request.
  static void rules(schema::Rules<SecretBody>& r) { r(&SecretBody::value).no_controls(); }
};
QX_RECORD(SecretBody, value)

struct VerifyResult {
  bool ok = false;
  std::string message;
  std::optional<std::vector<std::string>> models;
};
QX_RECORD(VerifyResult, ok, message, models)

struct SecretPath {
  std::string name;
};
QX_RECORD(SecretPath, name)

}  // namespace qx::schemas
