/*
 * Resolves a logical endpoint name to a base URL, taking an override if one is installed and the
 * built-in table otherwise. Override text is parsed and checked in full first, then published as a
 * read-only map behind one mutex; a lookup copies the shared pointer under that mutex and searches
 * the map after releasing it. The first lookup loads the environment override if nothing has been
 * installed or cleared before. The same loopback check guards both the overrides and the test
 * settings read from the environment.
 */
#include "data/endpoints.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/base/json.h"
#include "core/base/log.h"

namespace qx::data {

namespace {

const log::Logger endpoints_log("quibex.data.endpoints");

using Map = std::map<std::string, std::string, std::less<>>;

// The process-wide override state. `mu` guards the two other fields; the map itself is const, so a
// reader holding a copy of the pointer needs no lock, and a replaced map lives until its last
// reader lets go.
struct State {
  std::mutex mu;
  // Set once an override was installed or cleared, even if the result is no override. While false,
  // endpoint() still has to read the environment.
  bool initialised = false;
  std::shared_ptr<const Map> overrides;  // null: none
};

State& state() {
  static State s;
  return s;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim_endpoints(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Removes all trailing slashes, so that a base and a path starting with '/' join with exactly one.
std::string strip_slash(std::string_view url) {
  std::string out(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool known_endpoint(std::string_view name) {
  for (const auto& [n, url] : default_endpoints())
    if (n == name) return true;
  return false;
}

// `name` only serves the error text, which is why the one-URL form can pass words in place of an
// endpoint name.
void check_url(std::string_view name, std::string_view url) {
  if (!is_loopback_url(url))
    throw EndpointConfigError("QUIBEX_UPSTREAM: the override of " + std::string(name) +
                              " is not a loopback URL (only http(s)://127.0.0.1, [::1] or localhost "
                              "are accepted): " + std::string(url));
}

// Turns override text into a map from name to base URL, or throws before anything is installed.
// The first character and the presence of '=' pick the form. An empty result, from empty text or
// an empty JSON object, means no override.
Map parse_override(std::string_view text) {
  text = trim_endpoints(text);
  Map out;
  if (text.empty()) return out;
  // Declared out here because `text` becomes a view into it after a file is read.
  std::string loaded;
  // File content goes through the same choice of form below, so it may also hold name=url pairs or
  // a single URL. A leading '@' inside the file is not followed again. A blank file is refused: it
  // reaches the one-URL branch and fails the loopback check there, unlike blank text given
  // directly.
  if (text.front() == '@') {
    std::ifstream in{std::string(text.substr(1))};
    if (!in) throw EndpointConfigError("QUIBEX_UPSTREAM: cannot read " + std::string(text.substr(1)));
    std::ostringstream ss;
    ss << in.rdbuf();
    loaded = ss.str();
    text = trim_endpoints(loaded);
  }
  if (!text.empty() && text.front() == '{') {
    auto doc = parse_json_unordered(text);
    if (doc.is_discarded() || !doc.is_object())
      throw EndpointConfigError("QUIBEX_UPSTREAM: not a valid JSON object");
    for (const auto& [name, url] : doc.items()) {
      if (!url.is_string()) throw EndpointConfigError("QUIBEX_UPSTREAM: the URL of " + name + " is not text");
      out[name] = url.get<std::string>();
    }
  } else if (text.find('=') == std::string_view::npos) {
    // One base URL for all endpoints, each under its own name.
    check_url("every endpoint", text);
    for (const auto& [name, url] : default_endpoints()) out[name] = strip_slash(text) + "/" + name;
    return out;
  } else {
    std::size_t start = 0;
    // `<=` lets a trailing comma lead to one last empty item, which is skipped like any other
    // blank item.
    while (start <= text.size()) {
      auto comma = text.find(',', start);
      auto item = trim_endpoints(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!item.empty()) {
        // Splits at the first '=', so a URL may contain further ones but no comma. If a name is
        // repeated, the last pair wins.
        auto eq = item.find('=');
        if (eq == std::string_view::npos)
          throw EndpointConfigError("QUIBEX_UPSTREAM: expected name=url, got " + std::string(item));
        out[std::string(trim_endpoints(item.substr(0, eq)))] = std::string(trim_endpoints(item.substr(eq + 1)));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // Shared by the JSON and pair forms: one unknown name or one URL outside loopback rejects the
  // whole override, not just its entry.
  for (auto& [name, url] : out) {
    if (!known_endpoint(name)) throw EndpointConfigError("QUIBEX_UPSTREAM: unknown endpoint " + name);
    check_url(name, url);
    url = strip_slash(url);
  }
  return out;
}

// Parsing, including any file read, happens before the lock is taken, so a throw leaves the
// previous override and `initialised` untouched and lookups are not held up.
void install(std::string_view text) {
  auto parsed = parse_override(text);
  auto& st = state();
  std::lock_guard lk(st.mu);
  st.overrides = parsed.empty() ? nullptr : std::make_shared<const Map>(std::move(parsed));
  st.initialised = true;
}

}  // namespace

// The table is built on first use and lives until the program ends, so the reference stays valid.
// Its URLs do not pass through strip_slash and must be written without a trailing slash. A base
// may carry a path, which endpoint_url keeps in front of the one it appends.
const std::vector<std::pair<std::string, std::string>>& default_endpoints() {
  // One entry per outside host family; a provider that needs another host adds
  // it here rather than writing a URL into its own code.
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"sina.hq", "https://hq.sinajs.cn"},
      {"sina.finance", "https://finance.sina.com.cn"},
      {"sina.vip", "https://vip.stock.finance.sina.com.cn"},
      {"sina.money", "https://money.finance.sina.com.cn"},
      {"sina.stock2", "https://stock2.finance.sina.com.cn"},
      {"sina.stock", "https://stock.finance.sina.com.cn"},
      {"sina.zhibo", "https://zhibo.sina.com.cn"},
      {"sina.quotes", "https://quotes.sina.cn"},
      {"em.push2", "https://push2.eastmoney.com"},
      {"em.push2his", "https://push2his.eastmoney.com"},
      {"em.push2ex", "https://push2ex.eastmoney.com"},
      {"em.datacenter", "https://datacenter-web.eastmoney.com"},
      {"em.datacenter_api", "https://datacenter.eastmoney.com"},
      {"em.emweb", "https://emweb.securities.eastmoney.com"},
      {"em.search", "https://search-api-web.eastmoney.com"},
      {"em.np", "https://np-weblist.eastmoney.com"},
      {"em.reportapi", "https://reportapi.eastmoney.com"},
      {"em.emappdata", "https://emappdata.eastmoney.com"},
      {"tencent.qt", "https://qt.gtimg.cn"},
      {"tencent.web", "https://web.ifzq.gtimg.cn"},
      {"ths.data", "https://data.10jqka.com.cn"},
      {"ths.basic", "https://basic.10jqka.com.cn"},
      {"ths.hot", "https://dq.10jqka.com.cn"},
      {"ths.news", "https://news.10jqka.com.cn"},
      {"cls", "https://www.cls.cn"},
      {"xueqiu", "https://stock.xueqiu.com"},
      {"xueqiu.home", "https://xueqiu.com"},
      {"baidu.finance", "https://finance.pae.baidu.com"},
      {"cninfo", "https://www.cninfo.com.cn"},
      {"csindex", "https://www.csindex.com.cn"},
      {"csindex.oss", "https://oss-ch.csindex.com.cn"},
      {"hsi", "https://www.hsi.com.hk"},
      {"sw", "https://www.swsresearch.com"},
      {"sse.query", "https://query.sse.com.cn"},
      {"szse", "https://www.szse.cn"},
      {"cfets", "https://www.chinamoney.com.cn"},
      {"futu.news", "https://news.futunn.com"},
      {"wscn", "https://api-one-wscn.awtmt.com"},
      {"misc_cn.fees", "https://www.9qihuo.com"},
      {"misc_cn.spot_price", "https://www.100ppi.com"},
      {"legu", "https://legulegu.com"},
      {"yahoo.query1", "https://query1.finance.yahoo.com"},
      {"yahoo.query2", "https://query2.finance.yahoo.com"},
      {"yahoo.fc", "https://fc.yahoo.com"},
      {"yahoo.feeds", "https://feeds.finance.yahoo.com"},
      {"cboe", "https://cdn.cboe.com"},
      {"cftc", "https://publicreporting.cftc.gov"},
      {"coingecko", "https://api.coingecko.com"},
      {"binance.fapi", "https://fapi.binance.com"},
      {"okx", "https://www.okx.com"},
      {"polymarket.gamma", "https://gamma-api.polymarket.com"},
      {"polymarket.clob", "https://clob.polymarket.com"},
      {"polymarket.data", "https://data-api.polymarket.com"},
      {"kalshi", "https://api.elections.kalshi.com"},
      {"sec.data", "https://data.sec.gov"},
      {"sec.archives", "https://www.sec.gov"},
      {"sec.efts", "https://efts.sec.gov"},
      {"openfigi", "https://api.openfigi.com"},
      {"github.api", "https://api.github.com"},
      {"github.raw", "https://raw.githubusercontent.com"},
      {"apewisdom", "https://apewisdom.io"},
      {"feishu", "https://open.feishu.cn"},
      {"lark", "https://open.larksuite.com"},
      {"anthropic", "https://api.anthropic.com"},
      {"deepseek", "https://api.deepseek.com"},
      {"zhipu", "https://open.bigmodel.cn/api/paas/v4"},
  };
  return list;
}

std::optional<std::string> test_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  // The raw variable is tested as a URL here, so only the one-URL form enables test settings; the
  // JSON, pair and '@' file forms do not start with http and leave them ignored.
  const char* upstream = std::getenv("QUIBEX_UPSTREAM");
  if (!upstream || !is_loopback_url(upstream)) {
    endpoints_log.warning("{} ignored: it needs a loopback QUIBEX_UPSTREAM", name);
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<long> test_setting_seconds(const char* name, long max) {
  auto text = test_setting(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long s = std::strtol(text->c_str(), &end, 10);
  // Refuses text without digits, trailing characters such as "5s", and values outside the range:
  // with a max of 60, "0" and "61" are both ignored.
  if (end == text->c_str() || *end != '\0' || s < 1 || s > max) {
    endpoints_log.warning("{} ignored: '{}' is no whole number of seconds in 1..{}", name, *text, max);
    return std::nullopt;
  }
  return s;
}

// Judges the text alone and resolves no name. The scheme must be lower case, and any host spelling
// not matched below is refused.
bool is_loopback_url(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://") rest = url.substr(7);
  else if (url.substr(0, 8) == "https://") rest = url.substr(8);
  else return false;
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;  // no user information
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    // Only this short spelling of the IPv6 loopback address passes.
    if (host != "::1") return false;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host != "localhost") {
      // 127.a.b.c with four decimal parts.
      int parts = 0;
      std::size_t i = 0;
      bool first_is_127 = host.substr(0, 4) == "127.";
      while (i <= host.size()) {
        auto dot = host.find('.', i);
        auto part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        if (part.empty() || part.size() > 3) return false;
        int v = 0;
        for (char c : part) {
          if (c < '0' || c > '9') return false;
          v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
      }
      if (parts != 4 || !first_is_127) return false;
    }
  }
  // A second ':' in the authority ends up in `port` and fails the digit check.
  if (!port.empty()) {
    if (port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

void init_endpoints() {
  const char* env = std::getenv("QUIBEX_UPSTREAM");
  install(env ? std::string_view(env) : std::string_view());
  auto& st = state();
  // install() has released the mutex by now; it is not recursive, so this lock must not be taken
  // before that call.
  std::lock_guard lk(st.mu);
  if (st.overrides) endpoints_log.warning("outside endpoints overridden by QUIBEX_UPSTREAM ({} entries)", st.overrides->size());
}

void set_endpoint_override(std::string_view text) { install(text); }

void clear_endpoint_override() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  st.overrides = nullptr;
  // Without this the next endpoint() call would read the environment and bring its override back.
  st.initialised = true;
}

std::string endpoint(std::string_view name) {
  auto& st = state();
  std::shared_ptr<const Map> overrides;
  bool need_init = false;
  {
    std::lock_guard lk(st.mu);
    need_init = !st.initialised;
    overrides = st.overrides;
  }
  // init_endpoints() locks the mutex itself, so it has to run outside the block above. If it
  // throws, `initialised` stays false and the next lookup tries, and throws, again.
  if (need_init) {
    init_endpoints();
    std::lock_guard lk(st.mu);
    overrides = st.overrides;
  }
  // An override may cover only some names; the others fall through to their built-in URLs.
  if (overrides) {
    if (auto it = overrides->find(name); it != overrides->end()) return it->second;
  }
  for (const auto& [n, url] : default_endpoints())
    if (n == name) return url;
  throw std::out_of_range("unknown endpoint " + std::string(name));
}

// Plain joining, not URL resolution: "list" and "/list" give the same result, and an empty path
// returns the base unchanged.
std::string endpoint_url(std::string_view name, std::string_view path) {
  std::string base = endpoint(name);
  if (!path.empty() && path.front() != '/') base += '/';
  base += path;
  return base;
}

}  // namespace qx::data
