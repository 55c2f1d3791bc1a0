// Tracked investors: US institutions followed through their SEC 13F filings
// (kind us13f, key the 10-digit CIK) and mainland holder-name keywords
// looked up among the top ten float holders (kind cn_holder). Owns the user
// database table `gurus`, the one-time import of the shipped seed list, the
// suggestions drawn from it, CIK verification and institution search at the
// SEC, and adding, renaming, switching and removing investors.
//
// Failures are QxError: 404 NOT_FOUND (resource "大佬") for an unknown id;
// 400 BAD_REQUEST with detail.errors for refused keys and names; 409
// CONFLICT "已经添加过" for a repeated kind and key. No SEC request leaves
// without the setting data.sec_user_agent.
//
// Thread-safety: every function may run on any thread (each opens its own
// user-database connection).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/gurus.h"

namespace qx {
struct Runtime;
}

namespace qx::screener::gurus {

inline constexpr std::string_view SEC_SOURCE = "SEC EDGAR 13F";
inline constexpr std::string_view NO_UA_NOTE = "未设置 SEC User-Agent，13F 不会更新";
inline constexpr std::size_t SEARCH_LIMIT = 10;

struct SeedEntry {
  std::string kind, name, key;
  bool verified = false;
};
// The shipped seed file's text.
std::string_view shipped_seed();
// Throws std::runtime_error for a text that is not a list of entries.
std::vector<SeedEntry> parse_seed(std::string_view json_text);

// Inserts the verified seed entries with a key once per database (sync state
// "gurus"/"seed"); answers the rows added (0 once done).
std::int64_t import_seed(Runtime& rt, std::string_view seed_text = shipped_seed());
// Seed entries whose kind and name match no stored investor, in seed order.
std::vector<schemas::GuruSuggestion> suggested(Runtime& rt, std::string_view seed_text = shipped_seed());

std::vector<schemas::Guru> list_gurus(Runtime& rt, const std::optional<std::string>& kind = std::nullopt);
schemas::Guru get(Runtime& rt, std::int64_t id);

// Whether data.sec_user_agent is set (not blank).
bool has_user_agent(Runtime& rt);
// The trimmed setting; 400 "未设置 SEC User-Agent，请先在设置里填写自己的联系方式" when blank.
std::string require_ua(Runtime& rt);
schemas::CikCheck verify_cik(Runtime& rt, std::string_view cik_text);
std::vector<schemas::CikCheck> search_us(Runtime& rt, std::string_view query);

schemas::Guru create(Runtime& rt, std::string_view kind, std::string_view name, std::string_view key);
schemas::Guru update(Runtime& rt, std::int64_t id, const std::optional<std::string>& name,
                     std::optional<bool> enabled);
void remove(Runtime& rt, std::int64_t id);

// An investor as the holdings and the 13F job read it.
struct Tracked {
  std::int64_t id = 0;
  std::string kind, name, key;
  bool enabled = true;
};
// The stored investor, or nullopt.
std::optional<Tracked> find(Runtime& rt, std::int64_t id);
// The enabled us13f investors in id order.
std::vector<Tracked> enabled_us13f(Runtime& rt);

}  // namespace qx::screener::gurus
