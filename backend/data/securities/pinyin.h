// Pinyin keys of a security name, stored with every security row and matched
// by the search: initials ("贵州茅台" -> "gzmt") and the syllables without
// tones joined ("guizhoumaotai"). Characters that are not Chinese are kept as
// they are; the result is lower-cased ("*ST海润" -> "*sthr").
//
// A character with several readings takes the one of a phrase table of words
// common in security names (银行 yinhang, 长江 changjiang, 重庆 chongqing,
// 厦门 xiamen, ...) when the name holds that word, else the transliterator's
// commonest reading.
//
// Callers: the symbol jobs, the security registration, quibex-dev-seed.
// Thread-safety: any thread (one transliterator per thread).
// Errors: std::runtime_error when the platform transliterator is missing.
#pragma once
#include <string>
#include <string_view>

namespace qx::data {

std::string pinyin_abbr(std::string_view name);
std::string pinyin_full(std::string_view name);

}  // namespace qx::data
