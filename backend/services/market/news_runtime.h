// The news pipeline's plug-in into the runtime: the builder of Runtime::news
// with its start and tick slots (the scheduler then adds the news_poll entry,
// every 15 s), the watchlist scope of the news feed, and the symbol matcher
// rebuild after the A-share code table sync, and the AI scoring round (the
// scheduler then adds the 5-minute news_scoring entry).
// Called by the entry on the main thread before the runtime is created.
#pragma once
#include <chrono>

namespace qx {

struct Runtime;

namespace news {

// The interval of the polling round: the scheduler's 15 s, or against a
// loopback upstream (tests only) the whole seconds from 1 to 15 that
// QUIBEX_TEST_NEWS_POLL_EVERY names, so that an end-to-end run sees a source
// switched on polled within a second or two. Any other value is ignored.
std::chrono::seconds poll_every();

}  // namespace news

// Builds rt.news and fills ServiceSlots start_news, news_tick and
// news_score_tick. Raises nothing.
void build_news(Runtime& rt);

}  // namespace qx
