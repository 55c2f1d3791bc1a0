#include "services/ai/tasks/register.h"

#include "core/app/runtime.h"
#include "services/ai/service.h"
#include "services/ai/tasks/news_tasks.h"

namespace qx::ai::tasks {

void register_all_tasks() { register_news_tasks(); }

void build_assistant_with_tasks(Runtime& rt) {
  build_assistant(rt);
  register_all_tasks();
}

}  // namespace qx::ai::tasks
