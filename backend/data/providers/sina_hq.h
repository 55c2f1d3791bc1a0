// The Sina quote-line service: one GET asks for many codes at once
// ("/list=sh600519,sz000001") and the answer is one JavaScript assignment per
// code (var hq_str_sh600519="贵州茅台,1700.00,...";) in GBK. This module holds
// the transport (batching, Referer, pacing, GBK decoding) and the readers of
// the mainland, Hong Kong and US line layouts; the quote providers
// (sina_quotes.cpp) and the option quotes build on it with their own codes.
//
// Callers: the Sina quote providers, the option quote provider, the benchmark.
// Thread-safety: every function may be called from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/table.h"
#include "core/base/time.h"
#include "data/router/capability.h"

namespace qx::sina {

// Most codes asked in one request; longer lists go in consecutive requests.
inline constexpr std::size_t HQ_BATCH = 400;
// Logical endpoint of the quote service and the source group that paces it.
inline constexpr std::string_view HQ_ENDPOINT = "sina.hq";
inline constexpr std::string_view GROUP = "sina";
// The service answers only requests that come from its portal's pages.
inline constexpr std::string_view HQ_REFERER = "https://finance.sina.com.cn/";

// Asks the quote service for the codes, at most `batch` per request: the
// first request without a rate wait (the router has just waited for `sina`),
// every further one paced by the `sina` limiter; each carries the Referer and
// the call's deadline and cancel flag. Returns the decoded answers (GBK,
// invalid bytes as U+FFFD) joined by newlines; "" for no codes (no request).
// Throws data::NetworkError / data::HttpStatusError / data::FetchError when a
// request fails: one failed request fails the whole call.
std::string fetch_lines(const std::vector<std::string>& codes, const FetchContext& ctx,
                        std::size_t batch = HQ_BATCH);

// A GBK answer as UTF-8 (invalid bytes as U+FFFD), decoded in pieces cut at
// line ends so that a large answer never needs one buffer of three times its
// size. Never fails.
std::string decode_answer(std::string_view gbk);

// Request codes of symbols; nullopt for texts that are no symbol and for
// symbols of another market (they are left out of the request).
// SH/SZ/BJ -> "sh600519".
std::optional<std::string> hq_code(std::string_view symbol);
// HK and HKI -> "rt_hk00700", "rt_hkHSI".
std::optional<std::string> hk_hq_code(std::string_view symbol);
// US -> "gb_" + lower case, points and hyphens as "$" ("US:BRK.B" -> gb_brk$b).
std::optional<std::string> us_hq_code(std::string_view symbol);

// One answer line split into its code (after "var hq_str_" and `prefix`) and
// its fields. nullopt for a line that is not an assignment of that prefix or
// whose field list is empty (an unknown code).
struct HqLine {
  std::string_view code;
  std::vector<std::string_view> fields;
};
std::optional<HqLine> split_line(std::string_view line, std::string_view prefix);

// What a reader left out of an answer: the count and the first reason, for
// the one warning per answer the normalisers write.
struct SkipReport {
  std::size_t skipped = 0;
  std::string first_reason;
  void skip(std::string reason);
};

// The readers of the three layouts: a canonical spot table (SPOT_COLUMNS; the
// Hong Kong and US tables followed by `pe`) with as-of its latest `ts`.
// Malformed, short and unknown lines are skipped into `report`. `now` stands
// for a time that does not parse (mainland and Hong Kong). Never throw.
Table parse_cn_lines(std::string_view text, SysTime now, SkipReport& report);
Table parse_hk_lines(std::string_view text, SysTime now, SkipReport& report);
Table parse_us_lines(std::string_view text, SkipReport& report);

// Logs one warning naming the answer, the skipped count and the first reason
// (nothing when no line was skipped).
void warn_skipped(std::string_view what, const SkipReport& report);

}  // namespace qx::sina
