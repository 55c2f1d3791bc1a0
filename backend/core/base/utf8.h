// UTF-8 checks for text from outside the program (request parameters, log
// lines built from it). Stateless; safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace qx {

// True when the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

// The text with every byte that is not part of a well-formed sequence written
// as \xHH (two lower-case hex digits); valid text comes back unchanged.
std::string escape_invalid_utf8(std::string_view text);

// The longest prefix of text of at most max_bytes that does not end inside a
// character (text itself when it fits).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace qx
