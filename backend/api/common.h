// Helpers shared by the route files of this folder: the envelope every
// /api/v1 answer is wrapped in. Stateless; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/runtime.h"
#include "core/app/schema.h"
#include "core/base/time.h"
#include "core/base/tz.h"

namespace qx::api {

// meta: `source` as given and `as_of` the runtime clock's now; the other
// members at their defaults.
inline Meta meta_now(const Runtime& rt, std::string_view source) {
  Meta m;
  m.source = std::string(source);
  m.as_of = ZonedTime::utc(rt.now());
  return m;
}

template <class T>
Envelope<T> envelope(const Runtime& rt, std::string_view source, T data) {
  Envelope<T> e;
  e.data = std::move(data);
  e.meta = meta_now(rt, source);
  return e;
}

// The envelope of data and the meta its view gave.
template <class T>
Envelope<T> envelope(T data, Meta meta) {
  Envelope<T> e;
  e.data = std::move(data);
  e.meta = std::move(meta);
  return e;
}

// A notification channel outside "mac" and "feishu" is a malformed request:
// 400 "参数校验失败" naming each bad entry (defined with the alert routes).
void check_notify_channels(const std::vector<std::string>& channels);

// The envelope with an empty meta (every member null, stale false).
template <class T>
Envelope<T> plain(T data) {
  Envelope<T> e;
  e.data = std::move(data);
  return e;
}

}  // namespace qx::api
