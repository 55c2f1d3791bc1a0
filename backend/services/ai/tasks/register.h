// The assistant with its thirteen tasks: the runtime's `ai` builder step
// (the assistant service, then every task registration and the one-liner
// cache hook). Called once by the entry's builder list before the backend
// serves.
#pragma once

namespace qx {
struct Runtime;
}

namespace qx::ai::tasks {

void register_all_tasks();
// build_assistant, then the registrations and the service's task hooks.
void build_assistant_with_tasks(Runtime& rt);

}  // namespace qx::ai::tasks
