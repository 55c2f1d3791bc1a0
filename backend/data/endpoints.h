// The endpoint map: every outside host the backend's own provider code reaches
// is named by a logical endpoint ("sina.hq", "em.push2", "sec.data", ...) whose
// base URL comes from here, so tests and the fake upstream can take the place
// of every outside service at once.
//
// Overrides come from the environment variable QUIBEX_UPSTREAM and are
// accepted only for loopback URLs (127.0.0.0/8, ::1, localhost), never for an
// outside host, so a stray setting cannot send the backend's requests, proxy
// choices or keys anywhere else. Forms:
//   http://127.0.0.1:8765            every endpoint -> http://127.0.0.1:8765/<name>
//   {"sina.hq": "http://127.0.0.1:8765/hq", ...}          (JSON object)
//   sina.hq=http://127.0.0.1:8765/hq,sec.data=http://[::1]:9000
//   @/path/to/file.json              the JSON object read from a file
// init_endpoints() reads and checks it at start; a malformed or non-loopback
// override fails there with EndpointConfigError and the backend does not start.
//
// Thread-safe: lookups read an immutable snapshot swapped under a lock.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::data {

class EndpointConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built-in endpoints and their base URLs, in a fixed order.
const std::vector<std::pair<std::string, std::string>>& default_endpoints();

// Reads QUIBEX_UPSTREAM (when set and non-empty) and installs it as the
// override. Throws EndpointConfigError naming the offending entry for a
// malformed text, an unknown endpoint name or a URL that is not loopback.
void init_endpoints();
// Installs an override from text in one of the forms above (empty text clears
// it). Throws EndpointConfigError like init_endpoints; on failure the previous
// state is kept. Tests point endpoints at a fake upstream with it.
void set_endpoint_override(std::string_view text);
void clear_endpoint_override();

// The base URL of a logical endpoint, without a trailing slash. The
// environment override is read on first use when init_endpoints was not
// called (and throws like it). An unknown name is a programming error:
// std::out_of_range.
std::string endpoint(std::string_view name);
// endpoint(name) joined with a path ("/list=sh600519").
std::string endpoint_url(std::string_view name, std::string_view path);

// True for http(s) URLs whose host is 127.x.x.x, ::1 or localhost.
bool is_loopback_url(std::string_view url);

// A test setting: the text of the environment variable `name` (one of the
// QUIBEX_TEST_... variables that shorten waits of the real backend) when it
// is set and not empty and QUIBEX_UPSTREAM is a loopback URL; nullopt
// otherwise. Only a backend whose outside services are a fake upstream may
// wait less than the sites need, so a stray variable can never make the
// requests to a real site denser; a set variable ignored for that reason is
// logged as a warning.
std::optional<std::string> test_setting(const char* name);

// A test setting read as whole seconds in 1..max: nullopt when test_setting
// gives nothing or the text is not such a number (then logged as ignored).
std::optional<long> test_setting_seconds(const char* name, long max);

}  // namespace qx::data
