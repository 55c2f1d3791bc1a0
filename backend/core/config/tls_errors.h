// The libcurl failures that are TLS failures: the handshake, the peer's
// certificate or key, the local certificate files and engine, and the close.
// The data fetcher and the connectivity probe both report these as
// "SSLError", so that the two never disagree on what counts. Header only (the
// callers link libcurl); a pure function, safe from any thread.
#pragma once
#include <curl/curl.h>

namespace qx {

inline bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return true;
    default: return false;
  }
}

}  // namespace qx
