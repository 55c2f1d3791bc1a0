// Prediction-market relations and pairs. Relation rules link markets to
// securities by a tag or by keywords of the question and event title (the
// shipped seed, imported by version, plus the user's own); pairs put a
// Polymarket market beside a Kalshi market so the two yes prices can be
// compared. Neither gives any direction: they only describe.
//
// Keywords are never read as a pattern language: an ASCII keyword must stand
// as a whole literal word (its neighbours are no ASCII letter, digit or
// underscore), any other keyword is a lower-cased substring.
//
// Errors: invalid rules BAD_REQUEST "关联规则不合法" with every problem in
// detail.errors; unknown rules NOT_FOUND "关联规则", pairs "配对".
// Thread-safety: plain functions over the runtime's stores.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/json.h"
#include "schemas/pm.h"

namespace qx {
struct Runtime;
}

namespace qx::derivatives {

inline constexpr std::string_view SEED_VERSION_KEY = "pm.relations_seed_version";
inline constexpr std::string_view PAIR_NOTE = "两个平台的规则、结算来源和截止时间可能不同，价差不代表无风险机会。";
inline constexpr std::string_view KALSHI_UNAVAILABLE = "Kalshi 接口当前不可用，价差功能暂停";

// Imports the seed rules introduced after the installed seed version whose
// pattern is not stored yet; returns the number inserted.
std::int64_t import_seed(Runtime& rt);
// The same from a given seed text (tests).
std::int64_t import_seed_text(Runtime& rt, std::string_view text);

std::vector<schemas::PmRelation> list_relations(Runtime& rt);
bool rule_matches(const schemas::PmRelation& rule, const schemas::PmMarket& market);
// Whole-word, case-insensitive literal match of an ASCII keyword.
bool ascii_word_in(std::string_view text, std::string_view keyword);
std::vector<schemas::PmRelatedAsset> related_assets(Runtime& rt, const schemas::PmMarket& market,
                                                    const std::vector<schemas::PmRelation>* rules = nullptr);

// The cleaned rule, or BAD_REQUEST with every problem (data: a JSON object).
schemas::PmRelation validate_relation(const Json& data);
schemas::PmRelation create_relation(Runtime& rt, const Json& data);
schemas::PmRelation get_relation(Runtime& rt, std::int64_t id);
// Only the fields present in `data` change.
schemas::PmRelation update_relation(Runtime& rt, std::int64_t id, const Json& data);
void delete_relation(Runtime& rt, std::int64_t id);

// Mid of bid and ask when ask > bid > 0, else the last price above 0, else null.
std::optional<double> kalshi_yes(std::optional<double> bid, std::optional<double> ask, std::optional<double> last);
std::vector<schemas::PmPair> list_pairs(Runtime& rt);
std::pair<std::vector<schemas::PmSpread>, Meta> pm_spreads(Runtime& rt);
std::int64_t create_pair(Runtime& rt, const schemas::PmPairIn& in);
void delete_pair(Runtime& rt, std::int64_t id);

}  // namespace qx::derivatives
