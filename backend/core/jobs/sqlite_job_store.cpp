// The `jobs` table of the user database. Times are stored as ISO 8601 UTC
// text; JSON columns keep non-ASCII characters as they are.
#include <nlohmann/json.hpp>

#include "core/db/sqlite.h"
#include "core/jobs/job_store.h"

namespace qx::jobs {

namespace {

// Anything but a non-empty object is stored as NULL, so an empty object {} comes back from
// read_json as null.
db::Value json_column(const Json& v) {
  if (!v.is_object() || v.empty()) return nullptr;
  return dump_json(v);
}

db::Value time_column(const std::optional<SysTime>& t) { return t ? db::Value(iso_utc(*t)) : db::Value(); }

// NULL and values that are not text both read as no time.
std::optional<SysTime> read_time(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto* s = v.get_if<std::string>()) return parse_iso_time(*s);
  return std::nullopt;
}

// Gives an object or null and nothing else: stored text such as [1] or 5 parses but is turned into
// null.
Json read_json(const db::Value& v) {
  if (v.is_null()) return nullptr;
  const auto* s = v.get_if<std::string>();
  if (!s) return nullptr;
  Json j = parse_json(*s);
  return j.is_object() ? j : Json(nullptr);
}

JobRecord from_row(const db::SqlRow& row) {
  JobRecord r;
  r.id = row["id"].as_text();
  r.kind = row["kind"].as_text();
  r.params = read_json(row["params"]);
  // A status another program wrote that we do not know reads as failed.
  r.status = parse_status(row["status"].opt_text().value_or("")).value_or(JobStatus::Failed);
  r.progress = row["progress"].opt_double().value_or(0.0);
  r.message = row["message"].opt_text();
  r.result = read_json(row["result"]);
  r.error = row["error"].opt_text();
  // created_at is not optional in the record, so a row without a readable one gets the clock's
  // epoch.
  r.created_at = read_time(row["created_at"]).value_or(SysTime{});
  r.started_at = read_time(row["started_at"]);
  r.finished_at = read_time(row["finished_at"]);
  return r;
}

// Shared by get and list. from_row looks columns up by name, so their order here is free, but each
// name it reads has to be present.
constexpr std::string_view kColumns =
    "id, kind, params, status, progress, message, result, error, created_at, started_at, finished_at";

// Holds no rows itself: each call goes to the database, so two stores built on the same handle see
// the same jobs.
class SqliteJobStore final : public JobStore {
 public:
  explicit SqliteJobStore(std::shared_ptr<db::SQLite> db) : db_(std::move(db)) {}

  // The values are bound by position, so the eleven of them must stay in the order of the column
  // list.
  void insert(const JobRecord& j) override {
    db_->execute(
        "INSERT INTO jobs (id, kind, params, status, progress, message, result, error, created_at, started_at, "
        "finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {j.id, j.kind, json_column(j.params), std::string(to_string(j.status)), j.progress, j.message,
         json_column(j.result), j.error, iso_utc(j.created_at), time_column(j.started_at),
         time_column(j.finished_at)});
  }

  // The id is bound last because its placeholder sits in the WHERE clause. An id with no row
  // changes nothing and raises no error.
  void update(const JobRecord& j) override {
    db_->execute(
        "UPDATE jobs SET kind = ?, params = ?, status = ?, progress = ?, message = ?, result = ?, error = ?, "
        "created_at = ?, started_at = ?, finished_at = ? WHERE id = ?",
        {j.kind, json_column(j.params), std::string(to_string(j.status)), j.progress, j.message,
         json_column(j.result), j.error, iso_utc(j.created_at), time_column(j.started_at),
         time_column(j.finished_at), j.id});
  }

  int fail_active(std::string_view error, SysTime now, const std::vector<std::string>& keep) override {
    auto conn = db_->connect();
    // The active rows are selected and changed inside one tx call on one connection. Ids in `keep`
    // are skipped in the loop, which spares the SQL a placeholder list of varying length.
    return db::tx(conn, [&] {
      int n = 0;
      for (const auto& row : conn.query("SELECT id FROM jobs WHERE status IN ('queued', 'running')")) {
        const auto& id = row["id"].as_text();
        if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
        n += static_cast<int>(conn.execute("UPDATE jobs SET status = 'failed', error = ?, finished_at = ? WHERE id = ?",
                                           {std::string(error), iso_utc(now), id}));
      }
      return n;
    });
  }

  std::optional<JobRecord> get(std::string_view id) override {
    auto row = db_->one(fmt::format("SELECT {} FROM jobs WHERE id = ?", kColumns), {std::string(id)});
    if (!row) return std::nullopt;
    return from_row(*row);
  }

  std::vector<JobRecord> list(const std::optional<std::string>& kind,
                              const std::optional<std::vector<JobStatus>>& statuses, int limit) override {
    // The always-true condition lets each filter be appended with AND. A kind and two statuses
    // give "WHERE 1 = 1 AND kind = ? AND status IN (?, ?)"; parameters are pushed in the same
    // order as their placeholders.
    std::string sql = fmt::format("SELECT {} FROM jobs WHERE 1 = 1", kColumns);
    db::Params params;
    if (kind) {
      sql += " AND kind = ?";
      params.emplace_back(*kind);
    }
    // An empty status list means no filter, as in the memory store; an empty IN () would match no
    // row at all.
    if (statuses && !statuses->empty()) {
      sql += " AND status IN (";
      for (std::size_t i = 0; i < statuses->size(); ++i) {
        sql += i ? ", ?" : "?";
        params.emplace_back(std::string(to_string((*statuses)[i])));
      }
      sql += ")";
    }
    sql += " ORDER BY created_at DESC LIMIT ?";
    // SQLite takes a negative LIMIT as no limit, so the clamp to 0 keeps -1 from returning the
    // whole table.
    params.emplace_back(std::max(limit, 0));
    std::vector<JobRecord> out;
    for (const auto& row : db_->query(sql, params)) out.push_back(from_row(row));
    return out;
  }

  std::optional<SysTime> last_success(std::string_view kind) override {
    // Times are compared after parsing: rows written by other versions may
    // differ in their fraction digits or offset form.
    std::optional<SysTime> best;
    for (const auto& row : db_->query("SELECT finished_at FROM jobs WHERE kind = ? AND status = 'succeeded'",
                                      {std::string(kind)})) {
      // A succeeded row without a readable finish time is passed over; if no row has one, the
      // result is nullopt.
      auto t = read_time(row["finished_at"]);
      if (t && (!best || *t > *best)) best = t;
    }
    return best;
  }

 private:
  std::shared_ptr<db::SQLite> db_;
};

}  // namespace

std::shared_ptr<JobStore> make_sqlite_job_store(std::shared_ptr<db::SQLite> sqlite) {
  return std::make_shared<SqliteJobStore>(std::move(sqlite));
}

}  // namespace qx::jobs
