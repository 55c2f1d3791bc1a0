// The news pipeline's plug-in into the runtime: the builder of Runtime::news
// with its start and tick slots (the scheduler then adds the 15 s news_poll
// entry), the watchlist scope of the news feed, and the symbol matcher
// rebuild after the A-share code table sync. Scoring has no round here (it
// needs the AI assistant), so news_score_tick stays empty.
// Called by the entry on the main thread before the runtime is created.
#pragma once

namespace qx {

struct Runtime;

// Builds rt.news and fills ServiceSlots start_news and news_tick. Raises nothing.
void build_news(Runtime& rt);

}  // namespace qx
