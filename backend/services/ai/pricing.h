// Model prices, the cost of one answer and the China-time budget month.
//
// Money is counted in whole micro-dollars (int64): a row's cost is stored
// rounded to 6 decimals anyway, and summing whole numbers keeps the monthly
// total exact (as doubles, ten 0.10 rows add up to 0.9999..., which would miss
// the 100 % notice and admit one more turn against a 1-dollar budget).
// Pure functions; thread-safe (the "no price" warning is logged once).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx::ai {

// Micro-dollars per million tokens.
struct Price {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_write = 0;
  std::int64_t cache_read = 0;
};

struct Tokens {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_write = 0;
  std::int64_t cache_read = 0;
  std::int64_t prompt() const { return input + cache_write + cache_read; }
  Tokens& operator+=(const Tokens& o);
};

struct PricedModel {
  std::string_view model;
  std::string_view label;
  Price first_tier;
};

// The priced models in table order (Opus, Sonnet, Haiku) with their first tier.
const std::vector<PricedModel>& priced_models();

// The tier for the prompt tokens; an unknown model gets the fallback price
// (and one warning per model and process).
Price price_for(std::string_view model, std::int64_t prompt_tokens);
// Tokens of a usage object (input_tokens, output_tokens,
// cache_creation_input_tokens, cache_read_input_tokens; missing as 0).
Tokens tokens_of(const Json& usage);
// Cost of one usage, the tier chosen by input + cache write + cache read.
std::int64_t cost_micros(std::string_view model, const Tokens& t);

struct MessageCost {
  std::int64_t micros = 0;
  Tokens tokens;
};
// Cost of a final message: per iteration when usage.iterations exists (each
// priced for its own model, a fallback_message for the message's model,
// others for the requested model), else the top-level usage.
MessageCost message_cost(const Json& message, std::string_view requested_model);
// Whether usage.iterations holds a "fallback_message" entry.
bool fallback_used(const Json& message);
// Estimate: input and output tokens only, the tier of the input tokens.
std::int64_t est_cost_micros(std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens);

double micros_to_usd(std::int64_t micros);
std::int64_t usd_to_micros(double usd);
// Rounded to n decimals (half away from zero).
double round_to(double v, int decimals);

// "YYYY-MM" of the time in China time.
std::string current_month(SysTime t);
struct MonthRange {
  std::string start;  // UTC ISO 8601 with seconds and +00:00
  std::string end;
};
// The month's first instant and the next month's, China time, as UTC text;
// nullopt for a text that is not a valid "YYYY-MM" ("2026-1" is read too).
std::optional<MonthRange> month_range_utc(std::string_view month);
// UTC ISO 8601 with whole seconds and +00:00.
std::string iso_seconds(SysTime t);

}  // namespace qx::ai
