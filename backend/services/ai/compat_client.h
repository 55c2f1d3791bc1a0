// The OpenAI-compatible channels (DeepSeek, Zhipu, a local model server):
// the Messages-shaped request turned into a streamed chat-completions call
// with function tools, and its answer back into the Messages shape (flagged
// qx_unpriced). A bearer key is never sent across a redirect; the local
// server is always reached directly. Thread-safe: calls are independent.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "services/ai/client.h"

namespace qx::ai {

struct CompatOptions {
  std::string channel;  // deepseek, zhipu, local
  std::string label;    // "DeepSeek API", "智谱 API", "本地模型"
  std::string model;
  std::optional<std::string> key;
  std::string base_url;  // without a trailing slash
  std::string group;     // HTTP client group (its proxy); "local" goes direct
};

// The label of a compatible channel and the secret that holds its key
// (empty for local).
std::string compat_label(std::string_view channel);
std::string compat_key_name(std::string_view channel);

class CompatClient : public ModelClient {
 public:
  explicit CompatClient(CompatOptions o);
  FinalMessage stream(const Json& params, const EventFn& on_event, const CancelFlag& cancel) override;
  // Model ids of GET /models, sorted; throws ChannelError.
  std::vector<std::string> list_models();
  const CompatOptions& options() const { return o_; }

 private:
  CompatOptions o_;
};

// The request parameters as chat-completions messages (exposed for tests).
Json compat_messages(const Json& params, bool structured);
// Code fences around a whole answer removed.
std::string strip_fences(std::string_view text);

}  // namespace qx::ai
