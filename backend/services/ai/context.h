// The current-time line every task and chat message carries, and the user
// message of a chat turn (page context, the follow-up instructions of a
// structured task, the user's selection as outside text, the message with
// the prompt's tags disarmed), scrubbed of secrets.
// Thread-safe; reads the installed trading calendar and the securities table.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx {
struct Runtime;
}

namespace qx::ai {

// "2026-03-05 10:12（北京时间，周四）；A 股交易中，港股交易中，美股已收盘（纽约时间 21:12）"
std::string now_text(SysTime now);
// The page_context element of a chat message's context object.
std::string page_context(Runtime& rt, const Json& context, SysTime now);
// The user content (one text block) of a chat turn.
Json chat_user_content(Runtime& rt, const Json& request, const std::string& task, bool structured, SysTime now,
                       const std::vector<std::string>& extra_secrets);

}  // namespace qx::ai
