// The capability registry. Outside data is never asked for by site or URL:
// every dataset is a capability ("cn.spot", "us.daily", "pm.markets") served by
// one or more implementations, each a small record that names its source
// group, how to call it (fetch_raw) and how to turn the answer into the
// capability's canonical table (normalize). The registry maps each capability
// to its implementations in priority order; the source router walks that list.
//
// Also here: the per-capability constants (Chinese label, default cache
// lifetime, required columns), the result record of a fetch, and the error
// class implementations raise for failures of their own.
//
// Callers: the source router (source_router.h), the registration list
// (registration.h), the provider modules, the data-source catalogue and the
// source probe tool.
// Thread-safety: the constant tables are immutable. A Registry is filled on
// one thread at start (register_capability, bind) and read-only afterwards;
// reads from any number of threads are then safe.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/json.h"
#include "core/base/table.h"

namespace qx {

// ---------------------------------------------------------------------------
// Per-capability constants

// Columns a non-empty spot or daily answer must hold.
inline constexpr std::array<std::string_view, 7> SPOT_REQUIRED = {"symbol",     "name",   "price", "change_pct",
                                                                   "prev_close", "volume", "amount"};
inline constexpr std::array<std::string_view, 6> DAILY_REQUIRED = {"date", "open", "high", "low", "close", "volume"};

struct CapabilityInfo {
  std::string_view id;
  std::string_view label;            // Chinese display label (LABELS)
  double ttl_s = 0;                  // default cache lifetime (DEFAULT_TTL); 0: never cached
  bool has_schema = true;            // false: any non-empty table is accepted
  std::vector<std::string> required;  // SCHEMAS: columns a non-empty normalised table must hold
};

// The 116 capabilities in the order of the capability tables (area by area).
const std::vector<CapabilityInfo>& capability_table();
// The capability's constants, or null for an unknown id.
const CapabilityInfo* capability_info(std::string_view id);
// The capability's label, or the id itself when it has none.
std::string label_of(std::string_view capability);

// ---------------------------------------------------------------------------
// Implementations

// The deadline and cancel flag of one call of fetch_raw. An implementation
// hands both to every outside request it makes (data::RequestOptions
// deadline/cancel), so that a call the router has given up on ends at its
// deadline and frees its fetch thread.
struct FetchContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

// The raw answer of fetch_raw: nothing, a table, a parsed JSON value or text.
using RawAnswer = std::variant<std::monostate, Table, std::shared_ptr<const Json>, std::string>;

// fetch_raw: the capability's parameters (a JSON object) to the raw answer.
// Runs on a fetch thread. Throws data::NetworkError for transport failures,
// data::FetchError / ProviderError / anything else for other failures.
using FetchRawFn = std::function<RawAnswer(const Json& params, const FetchContext& ctx)>;
// normalize: the raw answer and the parameters to the canonical table, or
// nothing. Runs on the caller's thread.
using NormalizeFn = std::function<std::optional<Table>(const RawAnswer& raw, const Json& params)>;

// A failure an implementation raises itself (a parse error, an answer it
// cannot use). kind() is the first part of the router's error text.
// counted() false marks a failure that says nothing about the source's health
// (the implementation is not built yet, it has nothing to ask for because its
// symbol universe is still empty, or the parameters name something it does not
// serve): the router records the attempt and moves on without touching the
// breaker, the statistics or the cooldown.
class ProviderError : public std::runtime_error {
 public:
  ProviderError(std::string kind, std::string message, bool counted = true)
      : std::runtime_error(std::move(message)), kind_(std::move(kind)), counted_(counted) {}
  const std::string& kind() const { return kind_; }
  bool counted() const { return counted_; }

 private:
  std::string kind_;
  bool counted_;
};

// An implementation whose provider code is not in this build.
ProviderError not_built_error(std::string_view impl_id);
// Parameters this implementation cannot serve (a refusal).
ProviderError not_applicable_error(std::string message);

// Nothing to ask for: the symbol universe a whole-market call reads is empty
// (not loaded yet). The router takes it like a refusal (same kind, not
// counted); the source probe reports it as an empty answer, not an error.
struct EmptyUniverseError : ProviderError {
  explicit EmptyUniverseError(std::string message) : ProviderError("NotApplicable", std::move(message), false) {}
};

// One implementation of a capability. Immutable once registered (see bind).
struct Impl {
  std::string id;      // breaker, statistics and health key; stored as the source of fetched data
  std::string source;  // source group: rate limit, network policy, cooldown group without a pool
  FetchRawFn fetch_raw;
  NormalizeFn normalize;
  Delay delay = Delay::realtime;
  double timeout_s = 60;  // how long the router waits for fetch_raw
  bool verified = false;  // checked against the live service
  std::shared_ptr<const Json> probe_params;  // parameters of the source probe tool (null: none)
  bool allow_empty = false;  // an empty table is a valid answer
  std::string pool;          // cooldown group shared by implementations refused together
  // The key of this record in the registration list: the id, or for the few
  // ids carried by several records the id, "#" and the record's use
  // ("sina.hq_batch#cn_quote"). Provider modules bind their operations by it.
  std::string record_key;

  // The cooldown group: pool when set, else source.
  const std::string& cool_key() const { return pool.empty() ? source : pool; }
};
using ImplPtr = std::shared_ptr<const Impl>;

// The cooldown group that the Eastmoney quote push hosts share.
inline constexpr std::string_view POOL_EM_PUSH2 = "em_push2";

// ---------------------------------------------------------------------------
// Results

struct Attempt {
  std::string impl;
  std::optional<std::string> error;  // null on success; the error text, "circuit_open" or "source_cooldown"
  double ms = 0;                     // one decimal; 0 for skipped implementations
};
// [{"impl":..., "error":..., "ms":...}, ...]
Json attempts_json(const std::vector<Attempt>& attempts);

struct FetchResult {
  TablePtr df;          // the canonical table (shared read-only; copy before changing it)
  std::string source;   // the implementation that produced it
  ZonedTime as_of;      // the time the data describes
  Delay delay = Delay::realtime;
  bool stale = false;   // an old cached copy, given when every implementation failed
  std::vector<Attempt> attempts;
};

// ---------------------------------------------------------------------------
// The registry

class Registry {
 public:
  struct Entry {
    std::string capability;
    std::vector<ImplPtr> impls;  // priority order
  };
  // One distinct implementation id: its first record (capabilities in
  // registration order, each list in order) and every capability whose list
  // holds a record with that id, in the same order.
  struct ImplEntry {
    ImplPtr first;
    std::vector<std::string> capabilities;
  };

  // Sets the capability's list, replacing an earlier one (its place in the
  // registration order is kept).
  void register_capability(std::string capability, std::vector<ImplPtr> impls);

  // Replaces the operations of every listing of the record with this key.
  // Provider modules call it at start, before any router uses the registry.
  // Throws std::out_of_range for an unknown record key.
  void bind(std::string_view record_key, FetchRawFn fetch_raw, NormalizeFn normalize);

  // The capability's implementations, or null for an unknown capability.
  const std::vector<ImplPtr>* find(std::string_view capability) const;
  // Entries in registration order.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // Distinct implementation ids in order of first appearance.
  std::vector<ImplEntry> all_impls() const;
  // The entry of one implementation id, or nullopt.
  std::optional<ImplEntry> impl_entry(std::string_view impl_id) const;
  // Every distinct record (by record key) in order of first appearance.
  std::vector<ImplPtr> records() const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The process registry (CAPABILITIES): empty until load_providers() applies
// the registration list (registration.h).
Registry& process_registry();

}  // namespace qx
