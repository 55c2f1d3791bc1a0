// Records of the recorded-views routes (/api/v1/decisions): a view as sent,
// as patched and as answered, and the accuracy statistics. Plain values; safe
// from any thread. Horizon, confidence, date and benchmark are checked by the
// views service so that all their problems come back in one answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "data/symbols.h"

namespace qx::schemas {

// Carries a view through three shapes: DecisionIn when it is created, DecisionPatch when it is
// changed and Decision when it is answered, with DecisionStats summing up accuracy. Field limits
// sit in the static rules functions, and the two word lists here feed the one_of rules of
// DecisionIn and DecisionsQuery. A new view or status word therefore has to be added here before
// those rules accept it.
inline const std::vector<std::string> DECISION_VIEWS = {"bull", "bear", "neutral"};
inline const std::vector<std::string> DECISION_STATUSES = {"open", "evaluated", "all"};

struct DecisionIn {
  std::string symbol;
  std::optional<IsoDate> date;
  std::string view;
  std::int64_t horizon_days = 0;
  std::int64_t confidence = 0;
  std::optional<std::string> benchmark;
  std::optional<std::string> reason;
  std::vector<std::string> tags;
  static void rules(schema::Rules<DecisionIn>& r) {
    r(&DecisionIn::symbol).read_as(data::read_symbol).max_length(64).doc("代码");
    r(&DecisionIn::date).with_default().doc("判断日期（默认今天或最近交易日）");
    r(&DecisionIn::view).one_of(DECISION_VIEWS).doc("判断：bull、bear、neutral");
    // The numbers stand in the doc text alone; no range or one_of is attached, so 7 passes these
    // rules and is left to the views service.
    r(&DecisionIn::horizon_days).doc("周期（交易日）：5、20、60");
    r(&DecisionIn::confidence).doc("信心 1–5");
    // Read with the same function as symbol, so both codes end up in the same form.
    r(&DecisionIn::benchmark).read_as(data::read_symbol).with_default().max_length(64).doc("基准代码");
    r(&DecisionIn::reason).with_default().max_length(5000).doc("理由");
    r(&DecisionIn::tags).with_default().doc("标签");
  }
};
QX_RECORD(DecisionIn, symbol, date, view, horizon_days, confidence, benchmark, reason, tags)

// Only the members sent change; one sent as null clears it.
struct DecisionPatch {
  std::optional<std::string> reason;
  std::optional<std::vector<std::string>> tags;
  // Needed because an empty optional looks the same for a member left out and one sent as null. It
  // is not named in QX_RECORD, so it is no field of the record.
  schema::Presence present;
  static void rules(schema::Rules<DecisionPatch>& r) { r(&DecisionPatch::reason).max_length(5000); }
};
QX_RECORD(DecisionPatch, reason, tags)

struct Decision {
  std::int64_t id = 0;
  std::string symbol;
  std::string name;
  IsoDate date;
  std::string view;
  std::int64_t horizon_days = 0;
  std::int64_t confidence = 0;
  std::optional<std::string> benchmark;
  std::optional<std::string> reason;
  std::vector<std::string> tags;
  double price = 0;
  IsoDate due_date;
  std::optional<double> outcome_ret_pct;
  std::optional<double> outcome_excess_pct;
  // Has three states: testing the optional itself asks whether there is a verdict, not whether the
  // view was right.
  std::optional<bool> correct;
  std::optional<ZonedTime> evaluated_at;
};
QX_RECORD(Decision, id, symbol, name, date, view, horizon_days, confidence, benchmark, reason, tags, price, due_date,
          outcome_ret_pct, outcome_excess_pct, correct, evaluated_at)

struct DecisionGroupStat {
  // Text for each grouping, so a confidence of 3 or a horizon of 20 has to be written as a string.
  std::string key;
  std::int64_t n = 0;
  // Null can say that there is no ratio; 0 would read as always wrong.
  std::optional<double> accuracy_ratio;
};
QX_RECORD(DecisionGroupStat, key, n, accuracy_ratio)

struct DecisionStats {
  std::int64_t n = 0;
  std::int64_t evaluated = 0;
  std::optional<double> accuracy_ratio;
  std::vector<DecisionGroupStat> by_view;
  std::vector<DecisionGroupStat> by_confidence;
  std::vector<DecisionGroupStat> by_horizon;
  std::vector<DecisionGroupStat> by_tag;
};
QX_RECORD(DecisionStats, n, evaluated, accuracy_ratio, by_view, by_confidence, by_horizon, by_tag)

struct DecisionsQuery {
  std::string status = "all";
  static void rules(schema::Rules<DecisionsQuery>& r) {
    r(&DecisionsQuery::status).one_of(DECISION_STATUSES).with_default().doc("open、evaluated、all");
  }
};
QX_RECORD(DecisionsQuery, status)

struct DecisionPath {
  std::int64_t decision_id = 0;
};
QX_RECORD(DecisionPath, decision_id)

}  // namespace qx::schemas
