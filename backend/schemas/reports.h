// Records of the daily-report routes (/api/v1/reports): the list entry, the
// stored report, the generate and push requests and the push outcome. Plain
// values; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"

namespace qx::schemas {

inline const std::vector<std::string> REPORT_MARKETS = {"cn", "us"};
inline const std::vector<std::string> REPORT_TYPES = {"pre", "post"};

struct ReportBrief {
  std::int64_t id = 0;
  std::string market;
  std::string type;
  IsoDate date;
  std::string title;
  bool has_ai = false;
};
QX_RECORD(ReportBrief, id, market, type, date, title, has_ai)

struct Report {
  std::int64_t id = 0;
  std::string market;
  std::string type;
  IsoDate date;
  std::string content_md;
  std::optional<std::string> ai_summary;
  ZonedTime created_at;
};
QX_RECORD(Report, id, market, type, date, content_md, ai_summary, created_at)

struct ReportGenerate {
  std::string market;
  std::string type;
  std::optional<IsoDate> date;
  static void rules(schema::Rules<ReportGenerate>& r) {
    r(&ReportGenerate::market).one_of(REPORT_MARKETS).doc("cn 或 us");
    r(&ReportGenerate::type).one_of(REPORT_TYPES).doc("pre 或 post");
    r(&ReportGenerate::date).with_default().doc("日期（默认最近一期）");
  }
};
QX_RECORD(ReportGenerate, market, type, date)

struct ReportPush {
  std::vector<std::string> channels;
  static void rules(schema::Rules<ReportPush>& r) { r(&ReportPush::channels).min_length(1).doc("渠道：mac、feishu"); }
};
QX_RECORD(ReportPush, channels)

struct ReportPushResult {
  NamedMap<std::string> delivered;  // channel -> outcome text
};
QX_RECORD(ReportPushResult, delivered)

struct ReportsQuery {
  std::optional<std::string> market;
  std::optional<std::string> type;
  std::int64_t limit = 30;
  static void rules(schema::Rules<ReportsQuery>& r) {
    r(&ReportsQuery::market).one_of(REPORT_MARKETS).doc("cn 或 us");
    r(&ReportsQuery::type).one_of(REPORT_TYPES).doc("pre 或 post");
    r(&ReportsQuery::limit).ge(1).le(200).with_default().doc("条数（1–200）");
  }
};
QX_RECORD(ReportsQuery, market, type, limit)

struct ReportPath {
  std::int64_t report_id = 0;
};
QX_RECORD(ReportPath, report_id)

}  // namespace qx::schemas
