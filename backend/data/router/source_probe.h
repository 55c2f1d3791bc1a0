// The source probe: a developer tool (quibex-source-probe) that calls
// implementations directly, without router, breaker, rate limiter or cache,
// prints what they return and writes a report. Used to check a source before
// and after its implementation is written.
//
// Called by the tool's main and by tests. Not thread-safe (one probe at a time).
#pragma once
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "data/router/capability.h"

namespace qx {

// --list: one line per capability in registry order: the id, " → " and its
// implementation ids joined by ", ", each verified one followed by " ✅".
std::vector<std::string> probe_list_lines(const Registry& registry);

struct ProbeOptions {
  // Replaces the probe parameters of every target (--params); null: none given.
  std::shared_ptr<const Json> params;
  // Where --save-fixtures writes (raw answers under "raw/"); empty: nothing saved.
  std::filesystem::path samples_dir;
};

struct ProbeResult {
  std::string impl_id;
  std::vector<std::string> capabilities;
  std::string status;  // OK, EMPTY, SCHEMA_MISMATCH, TIMEOUT, ERROR
  std::int64_t ms = 0;
  std::int64_t rows = 0;
  std::vector<std::string> raw_columns;
  std::vector<std::string> missing;
  std::optional<std::string> error;
};

// Probes one implementation (its first record and every capability of its
// id), printing the raw columns and rows, the normalised columns and the
// summary line to `out`. Never throws for failures of the implementation.
ProbeResult probe_impl(const Registry::ImplEntry& target, const ProbeOptions& options, std::ostream& out);

// The Markdown report "数据源实测.md" of a full run, written whole into `dir`.
// Returns its path. Throws std::filesystem::filesystem_error when it cannot write.
std::filesystem::path write_probe_report(const std::vector<ProbeResult>& results, const std::filesystem::path& dir,
                                         SysTime today);

// Where the tool writes unless its command line names other folders.
struct ProbeDirs {
  std::filesystem::path samples;  // --save-fixtures (--samples-dir)
  std::filesystem::path reports;  // the report of --all (--report-dir)
};

// The tool's command line: [target] [--list] [--all] [--params JSON]
// [--save-fixtures] [--samples-dir DIR] [--report-dir DIR] [--help]. Returns
// the exit status.
int run_source_probe(int argc, char** argv, const ProbeDirs& defaults, std::ostream& out, std::ostream& err);

}  // namespace qx
