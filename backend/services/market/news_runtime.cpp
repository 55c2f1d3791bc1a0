#include "services/market/news_runtime.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/scheduler/scheduler.h"
#include "data/endpoints.h"
#include "data/sync/reference.h"
#include "services/market/news_pipeline.h"
#include "services/market/news_query.h"
#include "services/market/news_scoring.h"
#include "services/market/watchlists.h"

namespace qx {

namespace news {

std::chrono::seconds poll_every() {
  auto every = data::test_setting_seconds("QUIBEX_TEST_NEWS_POLL_EVERY", sched::kNewsPollInterval.count());
  return every ? std::chrono::seconds(*every) : sched::kNewsPollInterval;
}

}  // namespace news

void build_news(Runtime& rt) {
  rt.news = std::make_shared<NewsPipeline>(rt);
  // The scheduler is built before the news; its polling entry is added at its start.
  if (rt.scheduler) rt.scheduler->set_news_poll_every(news::poll_every());
  Runtime* r = &rt;
  rt.slots.start_news = [r] { r->news->start(); };
  rt.slots.news_tick = [r] { r->news->tick(); };
  // The scoring round asks the assistant, which is built after the news; it
  // looks the assistant up on every run and skips while there is none.
  auto scoring = std::make_shared<news::NewsScoring>(rt);
  rt.slots.news_score_tick = [scoring] { (void)scoring->score_tick(); };
  news::set_watch_symbols([](const Runtime& runtime) {
    return runtime.watchlists ? runtime.watchlists->all_symbols() : std::set<std::string>{};
  });
  sync::ReferenceHooks hooks;
  hooks.rebuild_symbols = [](Runtime& runtime) {
    if (runtime.news) runtime.news->rebuild_symbols();
  };
  sync::set_reference_hooks(std::move(hooks));
}

}  // namespace qx
