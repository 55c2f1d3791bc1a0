// Text helpers of the data layer: GBK decoding (the Sina quote lines and a few
// other mainland answers), name normalisation of securities, tolerant
// trimming, and the splitting of JavaScript assignment lines
// (var hq_str_sh600519="...";) that several quote services answer with.
// Called by the providers' normalisers. Every function is safe to call from
// any thread (the ICU converter is kept per thread).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::data {

// The nine trading-directive words ("买入", "卖出", ...) the system never
// shows. True when any occurs anywhere in the text as a plain substring (so
// "净买入" counts). Callers refuse user texts that would be shown with such
// wording and flag generated code that carries it.
bool has_banned(std::string_view text);

// GBK (and GB18030) bytes as UTF-8. A byte sequence that is not valid (0xFF,
// a cut-off double-byte character) becomes U+FFFD; never fails.
std::string decode_gbk(std::string_view bytes);
// UTF-8 text as GB18030 bytes (used to build GBK answers in tests); characters
// that cannot be written become '?'.
std::string encode_gbk(std::string_view utf8);

// The empty text for nullopt; else the NFKC form with every whitespace
// character removed ("ＡＢＣ 股份" -> "ABC股份").
std::string norm_name(std::optional<std::string_view> name);
// The empty text for nullopt; else the NFKC form with each run of whitespace
// turned into one blank and the ends trimmed ("Apple   Inc. " -> "Apple Inc.").
std::string norm_en_name(std::optional<std::string_view> name);

// The NFKC form (full-width letters, digits and signs become their ASCII
// forms, U+3000 a blank); bytes that are not UTF-8 become U+FFFD. Never fails.
std::string nfkc_text(std::string_view text);

// Appends one code point as UTF-8; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The text without leading and trailing whitespace, Unicode blanks included
// (U+00A0, U+3000, U+2000 to U+200A and the like).
std::string_view trim_text(std::string_view text);

// One assignment line "var NAME=VALUE;" (blanks around it allowed): NAME and
// VALUE with the final ';' and one pair of surrounding double quotes removed.
// nullopt when the line is not of that form.
std::optional<std::pair<std::string_view, std::string_view>> parse_assignment(std::string_view line);
// The text split at every `sep` (an empty text gives one empty field).
std::vector<std::string_view> split_fields(std::string_view text, char sep);

}  // namespace qx::data
