// Screen runs end to end: the universes a screen starts from, the screening
// date, run_dsl (validate, compile, count, run, reasons), the shipped preset
// screens and their stored daily results.
//
// Screens only read the feature table; they see what feature runs have
// committed. The preset list is loaded once per process (a failed load
// raises and is tried again on the next call).
//
// Thread-safety: safe from route and job threads; each call reads through the
// calling thread's database cursor.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace qx {
struct Runtime;
namespace schemas {
struct ScreenResult;
struct PresetDef;
}  // namespace schemas
}  // namespace qx

namespace qx::screener {

// The universe names of a market, in their fixed order.
std::vector<std::string_view> universes(std::string_view market);
// The index symbol of hs300, zz500 and zz1000; empty for other names.
std::string_view CN_INDEX(std::string_view universe);

// The sorted symbols of a universe (index universes: today's constituents,
// whatever the date); 400 "不支持的选股范围" for a name the market lacks.
std::vector<std::string> resolve_universe(Runtime& rt, std::string_view name, std::string_view market,
                                          std::optional<std::int32_t> date = std::nullopt);

// The screening date: the latest feature date, or the requested one when the
// market has rows on it (409 DATA_NOT_READY otherwise).
std::int32_t resolve_date(Runtime& rt, std::string_view market, std::optional<std::int32_t> date);

// The first day of each signal window of a normalised document: w - 1 cn
// trading days before the date (the date itself for w = 1).
std::map<int, std::int32_t> signal_starts(const Json& norm, std::int32_t date);

struct RunOptions {
  std::string universe = "all";
  std::optional<std::int32_t> date;
  std::optional<int> limit;  // a positive value lowers the document's
  std::optional<std::string> screen_id;
};

schemas::ScreenResult run_dsl(Runtime& rt, const Json& doc, const RunOptions& opts = {});

// A preset file compiled in: its file name and text.
struct PresetFile {
  std::string_view name;
  std::string_view text;
};
// The compiled-in preset files in file-name order.
std::span<const PresetFile> preset_files();

// The shipped presets in file-name order, each with its normalised document.
const std::vector<schemas::PresetDef>& presets();
// The preset with the id; 404 resource "preset" when unknown.
const schemas::PresetDef& preset(std::string_view id);

// A preset's result of a day: the stored hits, or a live run when none.
schemas::ScreenResult preset_results(Runtime& rt, std::string_view id, std::optional<std::int32_t> date);

// Stores every preset's hits of the date; the number of hits per preset id.
std::map<std::string, std::int64_t> store_preset_results(Runtime& rt, std::int32_t date);

}  // namespace qx::screener
