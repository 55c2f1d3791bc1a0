// Records of the tracked-investor routes (/api/v1/gurus): investors,
// suggestions, CIK checks, holdings, consensus and the mainland holder
// search, with their queries and bodies. Plain values; safe to share
// read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"

namespace qx::schemas {

// Describes tracked investors and what they hold. GuruIn creates an investor and GuruPatch changes
// one, while Guru is the answered form, used alone or inside GuruHoldings beside the holdings of
// one period. ConsensusRow turns the view round, listing for one issuer the investors involved,
// and the CnHolder records serve the separate holder search. Figures that may be unknown are
// optional, while counts start at 0.
struct Guru {
  std::int64_t id = 0;
  std::string kind;
  std::string name;
  std::string key;
  bool enabled = true;
  std::optional<IsoDate> latest_period, latest_filed;
  std::optional<double> total_value;
  std::optional<std::int64_t> n_holdings;
};
QX_RECORD(Guru, id, kind, name, key, enabled, latest_period, latest_filed, total_value, n_holdings)

struct GuruSuggestion {
  std::string kind, name, key;
  bool verified = false;
};
QX_RECORD(GuruSuggestion, kind, name, key, verified)

struct CikCheck {
  std::string cik, name;
};
QX_RECORD(CikCheck, cik, name)

struct GuruIn {
  std::string kind, name, key;
  static void rules(schema::Rules<GuruIn>& r) {
    // The same two words are written out again in GuruListQuery; add a new kind in both places, or
    // investors could be created that the list cannot be filtered by.
    r(&GuruIn::kind).one_of({"us13f", "cn_holder"});
    r(&GuruIn::name).min_length(1).max_length(80).no_controls();
    r(&GuruIn::key).min_length(1).max_length(80).no_controls();
  }
};
QX_RECORD(GuruIn, kind, name, key)

struct GuruPatch {
  // Has no Presence member, unlike DecisionPatch, so a member left out and one sent as null look
  // the same. Kind and key are not members, so a patch cannot carry a change to them.
  std::optional<std::string> name;
  std::optional<bool> enabled;
  // Same limits as GuruIn::name; keep them equal, or a rename could store a name that creation
  // refuses.
  static void rules(schema::Rules<GuruPatch>& r) { r(&GuruPatch::name).min_length(1).max_length(80).no_controls(); }
};
QX_RECORD(GuruPatch, name, enabled)

struct GuruHolding {
  // Both may be null, so a row cannot count on either as its key; issuer is the plain string
  // beside them.
  std::optional<std::string> ticker, symbol;
  std::string issuer;
  std::optional<std::string> title, holder_name;
  std::optional<double> value, shares, weight_ratio;
  std::string change_type;
  std::optional<double> shares_change_pct;
  // Not optional: a holding where it was never set answers an empty string, not null, so test for
  // empty.
  std::string put_call;
  std::optional<std::string> cusip;
};
QX_RECORD(GuruHolding, ticker, symbol, issuer, title, holder_name, value, shares, weight_ratio, change_type,
          shares_change_pct, put_call, cusip)

struct GuruHoldings {
  Guru guru;
  std::optional<IsoDate> period;  // null: no holdings stored yet
  std::optional<IsoDate> filed_date;
  std::string currency;
  std::optional<double> total_value;
  // With no period stored this is an empty list, not null.
  std::vector<GuruHolding> holdings;
  std::vector<IsoDate> periods;
  std::string delay_note;
};
QX_RECORD(GuruHoldings, guru, period, filed_date, currency, total_value, holdings, periods, delay_note)

struct ConsensusRow {
  std::optional<std::string> symbol, ticker;
  std::string issuer;
  // Set apart from the gurus list below; the record does not derive one from the other, so fill
  // both together.
  std::int64_t n_gurus = 0;
  std::vector<std::string> gurus;
  // Cannot be null, though GuruHolding::value can, so code that adds up holdings must decide what
  // a null value counts as.
  double total_value = 0;
  std::int64_t n_new = 0, n_add = 0, n_reduce = 0;
};
QX_RECORD(ConsensusRow, symbol, ticker, issuer, n_gurus, gurus, total_value, n_new, n_add, n_reduce)

struct CnHolderRow {
  std::string holder_name;
  std::optional<std::string> holder_type;
  std::string symbol, name;
  std::optional<double> shares;
  std::optional<std::string> change_type;
  std::optional<double> change_shares, float_mv;
  IsoDate report_date;
};
QX_RECORD(CnHolderRow, holder_name, holder_type, symbol, name, shares, change_type, change_shares, float_mv,
          report_date)

struct CnHolderType {
  std::string holder_type;
  std::int64_t count = 0;
};
QX_RECORD(CnHolderType, holder_type, count)

// ---- queries ---------------------------------------------------------------

struct GuruListQuery {
  std::optional<std::string> kind;
  static void rules(schema::Rules<GuruListQuery>& r) { r(&GuruListQuery::kind).one_of({"us13f", "cn_holder"}); }
};
QX_RECORD(GuruListQuery, kind)

struct CikQuery {
  // Kept as text, so leading zeros survive: 0001 does not become 1.
  std::string cik;
};
QX_RECORD(CikQuery, cik)

struct GuruSearchQuery {
  std::string q;
  // Search text goes through drop_controls, as in CnHoldersQuery, while the names and keys of
  // GuruIn use no_controls.
  static void rules(schema::Rules<GuruSearchQuery>& r) { r(&GuruSearchQuery::q).drop_controls(); }
};
QX_RECORD(GuruSearchQuery, q)

struct GuruPath {
  std::int64_t guru_id = 0;
};
QX_RECORD(GuruPath, guru_id)

struct GuruHoldingsQuery {
  std::int64_t guru_id = 0;
  std::optional<IsoDate> period;
};
QX_RECORD(GuruHoldingsQuery, guru_id, period)

struct ConsensusQuery {
  std::optional<IsoDate> period;
  std::int64_t min_gurus = 2;
  static void rules(schema::Rules<ConsensusQuery>& r) {
    // Accepts 1 to 20 with both ends included, so 0 and 21 fall outside; leaving it out gives 2.
    r(&ConsensusQuery::min_gurus).ge(1).le(20).with_default();
  }
};
QX_RECORD(ConsensusQuery, period, min_gurus)

struct CnHoldersQuery {
  std::optional<std::string> holder_type, q;
  std::optional<IsoDate> report_date;
  static void rules(schema::Rules<CnHoldersQuery>& r) { r(&CnHoldersQuery::q).drop_controls(); }
};
QX_RECORD(CnHoldersQuery, holder_type, q, report_date)

struct CnHolderTypesQuery {
  std::optional<IsoDate> report_date;
};
QX_RECORD(CnHolderTypesQuery, report_date)

}  // namespace qx::schemas
