// The AI scoring round of fresh news: every 5 minutes the scheduler's
// interval entry asks the assistant's background task news_scoring for an
// importance, a sentiment and a topic of each unscored cluster whose newest
// item is at most two hours old, writes them to every row of the cluster and
// hands the scored items and the clusters that turned important to the alert
// engine.
//
// One NewsScoring lives for the process (build_news makes it); its fail
// counts and the date of the last budget notice are kept in memory only, so a
// restart tries failed items again. score_tick runs on the scheduler's thread
// and never overlaps itself (the scheduler's one-instance rule); the state is
// guarded by one mutex anyway, since tests and the scheduler may both call.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace qx {
struct Runtime;
}

namespace qx::news {

inline constexpr std::chrono::hours SCORING_WINDOW{2};
inline constexpr std::size_t SCORING_BATCH = 20;
inline constexpr std::size_t SCORING_MAX_BATCHES = 5;
inline constexpr int SCORING_MAX_FAILS = 2;
inline constexpr std::chrono::seconds SCORING_TIMEOUT{120};

// The setting ai.background.news_scoring is on and the runtime has an assistant.
bool scoring_enabled(const Runtime& rt);

struct NewsScore {
  std::string id;
  std::int64_t importance = 0;
  double sentiment = 0;
  std::string topic;
};
// Writes the score to every row of the cluster in one statement; true when
// the cluster turned important (importance 4 or more, no earlier AI importance
// of 4 or more, and not important before by source flag or heat).
bool write_cluster_score(const Runtime& rt, const NewsScore& s, const std::string& cluster_id);

class NewsScoring {
 public:
  explicit NewsScoring(Runtime& rt) : rt_(rt) {}

  // (news id, cluster id) of the representatives (newest row) of the clusters
  // without any AI importance whose newest row is within the window, by news
  // id; representatives that failed twice are left out.
  std::vector<std::pair<std::string, std::string>> candidates();
  // One round: {skipped: "未开启"} when off, else {batches, scored, failed,
  // turned_important[, stopped]}. A failing statement propagates.
  Json score_tick();

 private:
  void budget_notice();

  Runtime& rt_;
  std::mutex mu_;
  std::map<std::string, int> fails_;
  std::optional<std::int32_t> notice_day_;
};

}  // namespace qx::news
