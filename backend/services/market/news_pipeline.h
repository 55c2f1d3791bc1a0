// The news pipeline: polls the six flash wires (each at its own adaptive
// interval) and CLS's list of important items, stores fresh items in the
// user database's `news` table with their symbols, cluster and heat, and
// tells the rest of the system: the `news` event for fresh cluster heads, the
// alert engine's on_news, and a throttled `data_updated` system event. It
// also answers and switches the sources for the news routes.
//
// Held by the runtime as `news`; driven by the scheduler's 15 s `news_poll`
// interval entry (tick). Thread-safety: tick, poll and process_batch run on
// the scheduler's thread, one batch at a time (a tick that finds the previous
// one running returns at once); sources, source_info and set_enabled may be
// called from any thread (the source states are guarded by their own lock);
// rebuild_symbols may run on a sync job's thread (the matcher swaps its tables
// as one unit).
#pragma once
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "schemas/news.h"
#include "services/market/news_cluster.h"
#include "services/market/news_text.h"
#include "services/market/symbol_matcher.h"

namespace qx {

struct Runtime;

namespace news {

inline constexpr std::array<std::string_view, 6> SOURCES = {"cls", "em", "sina", "ths", "futu", "wscn"};
inline constexpr int MIN_INTERVAL = 30;
inline constexpr int RESET_AFTER = 3;
inline constexpr std::chrono::seconds CLS_IMPORTANT_EVERY{120};
inline constexpr std::chrono::minutes PUSH_MAX_AGE{30};
inline constexpr std::chrono::seconds DATA_UPDATED_EVERY{60};
// DATA_UPDATED_EVERY, or against a loopback upstream (tests only) the whole
// seconds QUIBEX_TEST_NEWS_RELOAD_EVERY names, so that end-to-end tests need
// not wait a minute for each reload notice.
std::chrono::seconds data_updated_every();
inline constexpr int TICK_SECONDS = 15;

// The default polling interval of a source code (120 s for an unknown one).
int default_interval(std::string_view source);

// A fetched flash table as raw items: rows without a publication time are
// skipped; title, content ("" when missing) and link as given.
std::vector<RawNews> raws_from_df(std::string_view source, const Table& table, bool important);

struct BatchResult {
  int new_items = 0;
  std::vector<std::string> new_clusters;
  std::vector<std::string> turned_important;
};

using Mono = std::chrono::steady_clock::time_point;

// The in-memory state of one source (reset by a restart).
struct SourceState {
  std::string source;
  int interval_sec = 120;
  Mono next_due_at{};
  std::optional<SysTime> last_poll_at;
  std::optional<std::string> last_error;
  int few_new_streak = 0;
};

}  // namespace news

class NewsPipeline {
 public:
  // Sets up the index, the matcher and one state per source; starts nothing.
  // The runtime must outlive the pipeline (it holds it).
  explicit NewsPipeline(Runtime& rt);

  // rebuild_symbols, then rebuild_index.
  void start();
  // The matcher from every securities row (no rows without a market database).
  void rebuild_symbols();
  // The cluster index from the stored news of the last 24 hours.
  void rebuild_index();

  // The news.sources setting.
  Json enabled() const;
  // Whether an implementation of the source's capability is marked verified.
  bool verified(std::string_view source) const;
  // Fails with NOT_FOUND news_source for a code outside SOURCES.
  schemas::NewsSource source_info(std::string_view source) const;
  std::vector<schemas::NewsSource> sources() const;
  // Fails with NOT_FOUND news_source for an unknown code and BAD_REQUEST
  // "该新闻源还没通过可用性检查，不能打开" when switching on an unverified one.
  // Writes the setting directly and makes the source due at the next tick.
  schemas::NewsSource set_enabled(std::string_view source, bool on);

  // One polling round; returns at once while the previous round runs. A
  // failing source records last_error and the round goes on with the others.
  void tick();
  // Fetch and process one source; a failing fetch sets last_error and gives
  // an empty result. A failing batch propagates (rolled back).
  news::BatchResult poll(std::string_view source);
  // Fetch and process CLS's important list; a QxError gives an empty result.
  news::BatchResult poll_cls_important();
  // Normalise, store, cluster and heat the items in one transaction, then the
  // events. Raises what storing raises (the batch rolled back, the index
  // rebuilt from the stored rows).
  news::BatchResult process_batch(const std::vector<news::RawNews>& raws);

  const news::SymbolMatcher& matcher() const { return matcher_; }
  news::SourceState state(std::string_view source) const;

 private:
  news::Mono mono() const;
  news::SourceState* find_state(std::string_view source);
  const news::SourceState* find_state(std::string_view source) const;
  void adapt(std::string_view source, std::size_t fetched, int fresh);
  void after_commit(const news::BatchResult& r, SysTime now);
  std::shared_ptr<news::ClusterIndex> index() const;

  Runtime& rt_;
  news::SymbolMatcher matcher_;
  mutable std::mutex index_mu_;
  std::shared_ptr<news::ClusterIndex> index_;
  mutable std::mutex state_mu_;
  std::vector<news::SourceState> states_;
  news::Mono cls_important_due_{};
  std::chrono::seconds data_updated_every_;
  std::optional<news::Mono> last_data_updated_;
  std::mutex tick_mu_;
};

}  // namespace qx
