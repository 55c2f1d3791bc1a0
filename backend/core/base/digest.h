// Lower-case hex digests of a text (MD5, SHA-1, ...), for request signatures
// that sites compute in their page scripts and for checking them.
//
// Header-only so that small test libraries without the rest of the base
// library can share it; link OpenSSL::Crypto.
// Thread-safety: plain function; safe from any thread.
#pragma once
#include <openssl/evp.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qx {

// `len` bytes as lower-case hex.
inline std::string hex_bytes(const unsigned char* bytes, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// The digest `md` of `data` as lower-case hex.
inline std::string hex_digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  return hex_bytes(buf, len);
}

// The digest `algo` ("md5", "sha1", "sha256", ...) of `data` as lower-case
// hex. std::invalid_argument for an unknown digest name.
inline std::string hex_digest(std::string_view algo, std::string_view data) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(algo).c_str());
  if (!md) throw std::invalid_argument("unknown digest " + std::string(algo));
  return hex_digest(md, data);
}

}  // namespace qx
