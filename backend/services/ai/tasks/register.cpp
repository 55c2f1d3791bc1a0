/*
 * Builds the assistant service, then registers its tasks and installs the hooks, in that order
 * because the one-liner hook is set on the service.
 */
#include "services/ai/tasks/register.h"

#include "core/app/runtime.h"
#include "services/ai/service.h"
#include "services/ai/tasks/news_tasks.h"
#include "services/ai/tasks/review_tasks.h"
#include "services/ai/tasks/screen_tasks.h"
#include "services/ai/tasks/stock_tasks.h"

namespace qx::ai::tasks {

void register_all_tasks() {
  register_stock_tasks();
  register_news_tasks();
  register_screen_tasks();
  register_review_tasks();
}

void build_assistant_with_tasks(Runtime& rt) {
  build_assistant(rt);
  register_all_tasks();
  install_report_summary();
  // Any other type in rt.ai, or none, leaves the hook unset.
  if (auto* svc = dynamic_cast<AssistantService*>(rt.ai.get())) svc->cached_oneliner = cached_oneliner;
}

}  // namespace qx::ai::tasks
