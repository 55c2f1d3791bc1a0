// The strategy editor's helpers that need no saved strategy: the built-in
// templates (shipped with the backend, read once per process), the fixed
// catalogue of common strategy methods, and the list of recently active
// open-source quantitative trading projects.
//
// templates() fails 500 INTERNAL when a shipped file is missing or
// unreadable; github_repos never fails (a source failure is its `error`).
// Safe from any thread.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "schemas/strategies.h"

namespace qx {
struct Runtime;
}

namespace qx::backtest {

inline constexpr std::size_t GITHUB_LIMIT = 40;

// One shipped template file: its name and text (generated at build time).
struct TemplateFile {
  std::string_view name;
  std::string_view text;
};
std::span<const TemplateFile> template_files();

// The templates in index order, built from `files` (the shipped ones by
// default) on first use and kept.
const std::vector<schemas::StrategyTemplate>& templates();
std::vector<schemas::StrategyTemplate> templates_of(std::span<const TemplateFile> files);

const schemas::DiscoverMethods& methods();

// The first `limit` projects of capability gh.quant_repos (kept a day by the
// router), or no items and the failure's message in `error`.
schemas::QuantRepos github_repos(Runtime& rt, std::size_t limit = GITHUB_LIMIT);

}  // namespace qx::backtest
