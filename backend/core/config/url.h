// URL parsing for the checks of user-given addresses (proxy, local AI
// endpoint, webhook). Checks are made on the parsed parts, never on text
// prefixes, so "https://open.feishu.cn.evil.test/" is not mistaken for a
// Feishu address. Pure functions; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qx::config {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;  // lower case; IPv6 without brackets
  std::optional<int> port;
  std::string path;  // "/" when absent
  std::string query;
  std::string fragment;
};

enum class UrlProblem { None, Malformed, NoHost, BadPort };

// Parses an absolute URL of any scheme. On failure returns nullopt and, when
// `problem` is given, why.
std::optional<ParsedUrl> parse_url(std::string_view text, UrlProblem* problem = nullptr);

}  // namespace qx::config
