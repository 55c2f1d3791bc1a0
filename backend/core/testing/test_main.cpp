// The entry point of the test programs. A program may hold the cases of several
// CTest tests (one executable compiles and links once for all of them); each
// such test passes `--sources=<file>,<file>...`: only the cases defined in those
// source files run, so a test keeps running exactly its own cases. Sources that
// define no case at all are an error, so a test cannot silently run nothing
// (one of them may hold only helpers). Without --sources, or with an explicit
// --gtest_filter, GoogleTest's own selection applies.
//
// A program may also serve as an executable its own cases start (test_main.h).
// Otherwise it runs its cases only when it knows every argument: a program
// started as a pool worker (a pool its cases made without being pointed at
// the built backend starts this very executable) must not run its cases, for
// they would start more pools, each starting this program again, in sessions
// of their own that outlive the run.
#include "core/testing/test_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/worker_entry.h"

namespace {

constexpr std::string_view SOURCES_FLAG = "--sources=";

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// `file` is the path the compiler saw; `source` a path relative to the tree.
bool defined_in(std::string_view file, std::string_view source) {
  if (file == source) return true;
  return file.size() > source.size() && file.ends_with(source) && file[file.size() - source.size() - 1] == '/';
}

// Sets the filter naming every case defined in one of `sources`; answers
// false when they define none.
bool select_sources(const std::vector<std::string>& sources) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  std::string filter;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite* suite = unit.GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const testing::TestInfo* info = suite->GetTestInfo(j);
      for (const auto& source : sources) {
        if (!defined_in(info->file(), source)) continue;
        if (!filter.empty()) filter += ':';
        filter += std::string(info->test_suite_name()) + "." + info->name();
        break;
      }
    }
  }
  if (filter.empty()) {
    std::string names;
    for (const auto& source : sources) names += (names.empty() ? "" : ", ") + source;
    std::fprintf(stderr, "--sources: no test of this program is defined in %s\n", names.c_str());
    return false;
  }
  GTEST_FLAG_SET(filter, filter);
  return true;
}

}  // namespace

namespace qx::testing {
std::optional<int> (*other_start)(int argc, char** argv) = nullptr;
}

int main(int argc, char** argv) {
  if (qx::testing::other_start)
    if (auto status = qx::testing::other_start(argc, argv)) return *status;
  std::vector<std::string> sources;
  bool has_sources = false;
  bool has_filter = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(SOURCES_FLAG)) {
      has_sources = true;
      for (auto& s : split_list(arg.substr(SOURCES_FLAG.size()))) sources.push_back(std::move(s));
      continue;
    }
    if (arg.starts_with("--gtest_filter=")) has_filter = true;
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  if (argc > 1 && std::string_view(argv[1]) == qx::kWorkerMarker) {
    std::fprintf(stderr, "%s is a test program, not a pool worker: its pools start the backend QUIBEX_BACKEND names\n",
                 argv[0]);
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest has taken its own flags; whatever is left is nobody's.
  if (argc > 1) {
    std::fprintf(stderr, "unknown argument %s: a test program takes --sources= and GoogleTest's flags\n", argv[1]);
    return 2;
  }
  if (has_sources && !has_filter && !select_sources(sources)) return 1;
  return RUN_ALL_TESTS();
}
