#include "core/app/runtime.h"

namespace qx {

std::shared_ptr<Runtime> Runtime::create(std::optional<DataPaths> paths, std::string token, bool dev,
                                         bool start_scheduler) {
  auto rt = std::make_shared<Runtime>();
  rt->paths = std::move(paths);
  rt->token = std::move(token);
  rt->dev = dev;
  rt->start_scheduler = start_scheduler;
  rt->bus = std::make_shared<EventBus>();
  rt->clock = system_clock();
  return rt;
}

std::shared_ptr<Runtime> Runtime::for_schema_export() {
  auto rt = std::make_shared<Runtime>();
  rt->token = "plain-builder";
  return rt;
}

void Runtime::start() {}

void Runtime::stop() {}

}  // namespace qx
