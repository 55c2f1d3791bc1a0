// Records of the prediction-market routes (/api/v1/pm): markets, history
// points, tag counts, holders, market detail, and their queries and bodies.
// The prediction-market services build these records directly. Plain values;
// safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"

namespace qx::schemas {

struct PmMarket {
  std::string id, question;
  std::optional<std::string> slug;
  std::string url;
  std::optional<std::string> event_id, event_title;
  std::vector<std::string> tags, outcomes;
  std::vector<double> prices;
  std::optional<double> yes_price, change_1h, change_1d, change_1w, volume_24h, volume, liquidity;
  std::optional<ZonedTime> end_date;
  bool active = false, closed = false, watched = false;
};
QX_RECORD(PmMarket, id, question, slug, url, event_id, event_title, tags, outcomes, prices, yes_price, change_1h,
          change_1d, change_1w, volume_24h, volume, liquidity, end_date, active, closed, watched)

struct PmHistoryPoint {
  std::int64_t t = 0;  // milliseconds since the epoch
  double p = 0;
};
QX_RECORD(PmHistoryPoint, t, p)

struct TagCount {
  std::string tag;
  std::int64_t count = 0;
};
QX_RECORD(TagCount, tag, count)

struct PmHolder {
  std::string wallet, outcome;
  std::optional<double> amount, avg_price;
};
QX_RECORD(PmHolder, wallet, outcome, amount, avg_price)

struct PmRelatedAsset {
  std::string symbol;
  std::optional<std::string> name;
  std::string relation;
  std::optional<std::string> note;
  std::string origin;
};
QX_RECORD(PmRelatedAsset, symbol, name, relation, note, origin)

struct PmMarketDetail {
  PmMarket market;
  std::optional<std::string> description, resolution_source;
  std::vector<PmHistoryPoint> history;
  std::vector<PmRelatedAsset> related;
  std::vector<PmMarket> siblings;
};
QX_RECORD(PmMarketDetail, market, description, resolution_source, history, related, siblings)

// ---- queries and bodies ---------------------------------------------------------

struct PmMarketsQuery {
  std::optional<std::string> q, tag;
  std::string sort = "volume_24h";
  std::optional<double> min_liquidity, min_volume_24h;
  bool watched_only = false;
  std::int64_t limit = 100, offset = 0;
  static void rules(schema::Rules<PmMarketsQuery>& r) {
    r(&PmMarketsQuery::sort).one_of({"volume_24h", "change_1d", "change_1h", "liquidity", "end_date"}).with_default();
    r(&PmMarketsQuery::watched_only).with_default();
    r(&PmMarketsQuery::limit).ge(1).le(500).with_default();
    r(&PmMarketsQuery::offset).ge(0).with_default();
  }
};
QX_RECORD(PmMarketsQuery, q, tag, sort, min_liquidity, min_volume_24h, watched_only, limit, offset)

struct PmMoversQuery {
  std::string window = "1d";
  double min_volume_24h = 10000;
  std::int64_t limit = 50;
  static void rules(schema::Rules<PmMoversQuery>& r) {
    r(&PmMoversQuery::window).one_of({"1h", "1d"}).with_default();
    r(&PmMoversQuery::min_volume_24h).with_default();
    r(&PmMoversQuery::limit).ge(1).le(200).with_default();
  }
};
QX_RECORD(PmMoversQuery, window, min_volume_24h, limit)

struct PmMarketPath {
  std::string market_id;
};
QX_RECORD(PmMarketPath, market_id)

struct PmHistoryQuery {
  std::string market_id;
  std::string interval = "1m";
  static void rules(schema::Rules<PmHistoryQuery>& r) {
    r(&PmHistoryQuery::interval).one_of({"1d", "1w", "1m", "max"}).with_default();
  }
};
QX_RECORD(PmHistoryQuery, market_id, interval)

struct PmWatchIn {
  std::string market_id;
  static void rules(schema::Rules<PmWatchIn>& r) { r(&PmWatchIn::market_id).min_length(1); }
};
QX_RECORD(PmWatchIn, market_id)


// ---- relations and pairs ----------------------------------------------------------

struct PmRelationTarget {
  std::string symbol;
  std::optional<std::string> name;
  std::string relation;
  std::optional<std::string> note;
};
QX_RECORD(PmRelationTarget, symbol, name, relation, note)

struct PmRelation {
  std::int64_t id = 0;
  std::string match_type, pattern;
  std::vector<PmRelationTarget> targets;
  std::optional<std::string> note;
  std::string origin;
};
QX_RECORD(PmRelation, id, match_type, pattern, targets, note, origin)

struct PmRelationPath {
  std::int64_t relation_id = 0;
};
QX_RECORD(PmRelationPath, relation_id)

struct PmPair {
  std::int64_t id = 0;
  std::string pm_market_id;
  std::optional<std::string> question;
  std::string kalshi_ticker;
  std::optional<std::string> note;
  ZonedTime created_at;
};
QX_RECORD(PmPair, id, pm_market_id, question, kalshi_ticker, note, created_at)

struct PmSpread {
  std::int64_t pair_id = 0;
  std::string pm_market_id, question, kalshi_ticker;
  std::optional<double> pm_yes, kalshi_yes, diff;
  std::string note;
};
QX_RECORD(PmSpread, pair_id, pm_market_id, question, kalshi_ticker, pm_yes, kalshi_yes, diff, note)

struct PmPairIn {
  std::string pm_market_id, kalshi_ticker;
  std::optional<std::string> note;
};
QX_RECORD(PmPairIn, pm_market_id, kalshi_ticker, note)

struct PmPairPath {
  std::int64_t pair_id = 0;
};
QX_RECORD(PmPairPath, pair_id)

struct PmPairId {
  std::int64_t id = 0;
};
QX_RECORD(PmPairId, id)

}  // namespace qx::schemas
