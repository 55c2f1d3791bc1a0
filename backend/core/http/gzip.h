// gzip for HTTP bodies: the application's response compression uses it, tests
// use the inflating side to check compressed answers.
// Pure functions; safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qx::http {

// True when an Accept-Encoding value admits gzip: "gzip" (or "x-gzip") with a
// non-zero q, or "*" with a non-zero q when gzip is not named. Empty: false.
bool accepts_gzip(std::string_view accept_encoding);

// The data as one gzip member (RFC 1952) at the given zlib level (1..9).
// Throws std::runtime_error when zlib fails (out of memory).
std::string gzip_compress(std::string_view data, int level = 6);

// The inflated data of a gzip body; nullopt when it is not valid gzip or would
// inflate beyond max_bytes.
std::optional<std::string> gzip_decompress(std::string_view data, std::size_t max_bytes);

}  // namespace qx::http
