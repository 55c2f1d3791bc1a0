// The news pipeline's plug-in into the runtime: the builder of Runtime::news
// with its start and tick slots (the scheduler then adds the 15 s news_poll
// entry), the watchlist scope of the news feed, and the symbol matcher
// rebuild after the A-share code table sync, and the AI scoring round (the
// scheduler then adds the 5-minute news_scoring entry).
// Called by the entry on the main thread before the runtime is created.
#pragma once

namespace qx {

struct Runtime;

// Builds rt.news and fills ServiceSlots start_news, news_tick and
// news_score_tick. Raises nothing.
void build_news(Runtime& rt);

}  // namespace qx
