// The WebSocket hub behind the real network server, with real WebSocket
// clients: token check, the client operations and their errors, topic
// forwarding, quote filtering, live bars and the poller hand-over through
// stand-ins of the bar service and the quote poller, and the slow-client
// policy (drop the oldest, never hold up a publisher or another client).
#include "core/ws/ws_hub.h"

#include <condition_variable>
#include <future>
#include <set>

#include "core/base/errors.h"
#include "core/http/server.h"
#include "core/testing/ws_client.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::WsClient;

// Upper bound for each wait in these tests. A wait ends as soon as its event arrives, so only a
// failing run spends the whole time.
constexpr auto kWait = qx::testing::kHangGuard;
constexpr const char* kToken = "hub-token-0123";

// Accepts two or three capital letters, one colon and a non-empty code, so "SH:600000" passes.
// "600000" has no colon, "sz:000001" fails on its first letter, and a second colon fails because
// the loop skips only the first.
bool test_symbol(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon < 2 || colon > 3 || colon + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == colon) continue;
    // Digits, dots and hyphens count only after the colon: "HK:00700" is fine, while "S1:600"
    // fails at index 1.
    bool ok = (c >= 'A' && c <= 'Z') || (i > colon && ((c >= '0' && c <= '9') || c == '.' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

// Records what the hub tells the quote poller.
struct FakeDemand : QuoteDemand {
  // Guards all three containers, because the hub calls in from other threads while the test reads.
  // It is mutable since the const last_quote locks it too.
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::string>> owners;
  // Keeps repeated removals, which the owners map cannot show, so a test can check that a
  // connection was removed exactly once.
  std::vector<std::string> removed;
  void set_symbols(const std::string& owner, const std::vector<std::string>& symbols) override {
    std::lock_guard lk(mu);
    owners[owner] = symbols;
  }
  void remove(const std::string& owner) override {
    std::lock_guard lk(mu);
    owners.erase(owner);
    removed.push_back(owner);
  }
  std::map<std::string, Json> last;  // the quotes last_quote answers
  std::optional<Json> last_quote(const std::string& symbol) const override {
    std::lock_guard lk(mu);
    auto it = last.find(symbol);
    if (it == last.end()) return std::nullopt;
    return it->second;
  }
  // Returns a copy, so the caller needs no lock. No value means the owner is unknown, which
  // differs from an owner with an empty list. It takes mu itself, so calling it with mu already
  // held would deadlock.
  std::optional<std::vector<std::string>> of(const std::string& owner) {
    std::lock_guard lk(mu);
    auto it = owners.find(owner);
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
};

// A bar service stand-in: every quote moves the bar; "FAIL:" symbols fail.
struct FakeBars : LiveBars {
  std::mutex mu;
  std::vector<std::string> seen;  // "key period adjust ind price"
  // Logs the call first, then fails on a negative price before touching the state. A failed update
  // therefore still appears in seen but leaves the subscription new: prices -1, 11, 12 give an
  // exception, is_new true, then is_new false.
  bool live_update(BarSub& sub, const Json& quote, Json& out) override {
    double price = quote.at("price").get<double>();
    {
      std::lock_guard lk(mu);
      // The price is cut to an integer to keep the text simple, and an empty ind leaves two spaces
      // in a row, as in "chart-1 1d qfq  10".
      seen.push_back(sub.key + " " + sub.period + " " + sub.adjust + " " + sub.ind + " " + std::to_string(int(price)));
    }
    if (price < 0) throw std::runtime_error("bad quote");
    // Must be read before the next line fills the state, or no bar would ever be reported as new.
    bool is_new = !sub.state.has_value();
    sub.state = price;
    out = Json{{"bar", {{"timestamp", 1700000000000}, {"close", price}}}, {"ind", Json::object()}, {"is_new", is_new}};
    return true;
  }
};

// A hub behind a running server whose loop the bus is bound to.
struct HubServer {
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<WsHub> hub;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  int port = 0;

  // The defaults leave ample room for tests that exchange a few messages; the slow-client test
  // passes much smaller values to force drops.
  explicit HubServer(std::size_t outbox = 1000, std::size_t window = 256) {
    WsHubOptions o;
    o.token = kToken;
    o.bus = bus;
    o.valid_symbol = test_symbol;
    // Gives the three outcomes the error table needs: an empty spec or "MA(5)" passes, "BOOM"
    // throws a plain exception that the client sees as INTERNAL with a general text, and anything
    // else throws a QxError whose code and message reach the client.
    o.check_spec = [](std::string_view spec) {
      if (spec == "BOOM") throw std::runtime_error("parser crashed");
      if (!spec.empty() && spec != "MA(5)") throw QxError("BAD_REQUEST", 400, "未知指标：" + std::string(spec));
    };
    o.outbox_capacity = outbox;
    o.send_window = window;
    hub = WsHub::create(o);
    // Plain HTTP requests get a 404, and only the path "/ws" satisfies the last predicate, so the
    // hub is the one useful endpoint here.
    server = std::make_unique<http::Server>(http::ServerOptions{}, [](const http::Request&) {
      return http::json_response(404, "{}");
    }, hub->handler(), [](const http::Request& r) { return r.path == "/ws"; });
    // Port 0 lets the system choose a free port, so test runs do not collide. Binding happens
    // before the thread starts, so the port is known before a client needs it.
    port = server->bind("127.0.0.1", 0);
    // Serving blocks, so it gets its own thread. The bus is bound from inside serve and hands its
    // work to the server through post, which puts bus deliveries and socket frames on one loop.
    // The lambdas hold this, so the object must outlive the thread.
    thread = std::thread([this] {
      server->serve([this] { bus->bind_loop([this](std::function<void()> fn) { return server->post(std::move(fn)); }); },
                    [] {});
    });
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!server->started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  ~HubServer() {
    // The order matters: the stop request lets serve return, the join waits for that, and only
    // then may the server go. Destroying it earlier would pull it from under the running thread,
    // and a thread still joinable at its destruction ends the program.
    server->request_stop();
    thread.join();
    server.reset();
  }
};

// Folds three outcomes into one value: the parsed message, a null value on timeout, or an object
// holding "closed" and the close code. Looking up "type" in either of the last two gives null, so
// a test comparing it fails normally instead of throwing.
json next_json(WsClient& c, std::chrono::milliseconds timeout = kWait) {
  auto ev = c.receive(timeout);
  if (!ev) return json();
  if (auto* m = std::get_if<WsClient::Message>(&*ev)) return json::parse(m->text);
  return json{{"closed", std::get<WsClient::Close>(*ev).code}};
}

// Messages up to and including the pong that answers a ping sent now: the
// hub handles a connection's frames and the bus puts queued before them in
// order, so the pong marks "everything so far".
std::vector<json> until_pong(WsClient& c) {
  // The ping goes out after whatever the test has just sent or published, so an empty result
  // proves that none of it produced a message.
  c.send(R"({"op":"ping"})");
  std::vector<json> out;
  for (;;) {
    json m = next_json(c);
    // Checked before "type" is read, so that a timeout or a close ends the loop. ADD_FAILURE is
    // used because the ASSERT macros cannot return from a function with a result.
    if (m.is_null() || m.contains("closed")) {
      ADD_FAILURE() << "no pong";
      return out;
    }
    if (m["type"] == "pong") return out;
    out.push_back(m);
  }
}

// Does not read the hello; each test takes it off the queue itself. A refused token still yields a
// client, whose close arrives as its first event.
std::unique_ptr<WsClient> connect(const HubServer& s, std::string target = std::string("/ws?token=") + kToken) {
  auto c = std::make_unique<WsClient>();
  c->connect(s.port, target);
  return c;
}

// The newest connection the hub told the poller about ("ws-<n>").
std::string connection_id(FakeDemand& demand) {
  std::lock_guard lk(demand.mu);
  std::string best;
  for (const auto& [k, v] : demand.owners) {
    // Compares the numbers after "ws-", since as text "ws-10" would sort before "ws-9". With no
    // owner yet the result is empty, so callers first wait for the pong that follows their
    // set_quotes.
    if (best.empty() || std::stoul(k.substr(3)) > std::stoul(best.substr(3))) best = k;
  }
  return best;
}

// For effects that send the client no message, such as the hub shrinking after a close. The
// condition is tested before the clock, so one that already holds succeeds at once.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WsHub, WrongOrMissingTokenIsClosedWith4401AndGetsNothing) {
  HubServer s;
  for (std::string target : {"/ws?token=bad", "/ws", "/ws?token="}) {
    auto c = connect(s, target);
    // The first event has to be the close itself; a hello sent ahead of the token check would show
    // up here as a message.
    auto ev = c->receive(kWait);
    ASSERT_TRUE(ev) << target;
    auto* close = std::get_if<WsClient::Close>(&*ev);
    ASSERT_NE(close, nullptr) << target << ": got a message before the close";
    EXPECT_EQ(close->code, 4401) << target;
  }
  // Refused sockets must not stay counted as connections.
  EXPECT_EQ(s.hub->size(), 0u);
}

TEST(WsHub, HelloFirstThenEveryOperationAndItsErrors) {
  HubServer s;
  auto c = connect(s);
  // Taken off first, because the loop below treats the next message as the reply to what it has
  // just sent.
  json hello = next_json(*c);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["data"]["version"], "0.1.0");
  std::string t = hello["data"]["server_time"];
  EXPECT_TRUE(t.ends_with("+00:00")) << t;
  EXPECT_EQ(s.hub->size(), 1u);

  // Builds 301 distinct valid codes, "SH:000000" to "SH:000300", one more than the limit of 300.
  std::string many = "[";
  for (int i = 0; i < 301; ++i) many += (i ? "," : "") + fmt::format("\"SH:{:06}\"", i);
  many += "]";

  // Prefix of the errors about the message itself. Errors from the indicator check come without
  // it, as the NOPE and BOOM rows show.
  const std::string kBad = "消息无法解析：";
  struct Case {
    std::string send;
    std::string code;
    std::string message;  // exact; empty: only the prefix is checked
  };
  // All rows run over one connection, so each also proves that the error before it left the socket
  // usable and sent a single reply. Rows with a parenthesis before a quote need the j delimiter,
  // or the raw string would end early.
  const std::vector<Case> cases = {
      {"not json", "BAD_REQUEST", ""},
      {"[1,2]", "BAD_REQUEST", kBad + "缺少 op 字段"},
      {R"({"topics":["jobs"]})", "BAD_REQUEST", kBad + "缺少 op 字段"},
      {R"({"op":"subscribe"})", "BAD_REQUEST", kBad + "'topics'"},
      {R"({"op":"subscribe","topics":"jobs"})", "BAD_REQUEST", kBad + "应为字符串列表"},
      {R"({"op":"unsubscribe","topics":[1]})", "BAD_REQUEST", kBad + "应为字符串列表"},
      {R"({"op":"set_quotes","symbols":)" + many + "}", "BAD_REQUEST", kBad + "报价代码最多 300 个"},
      {R"({"op":"sub_bar","symbol":"SH:600000"})", "BAD_REQUEST", kBad + "'key'"},
      {R"({"op":"sub_bar","key":"k","symbol":"600000"})", "BAD_REQUEST", kBad + "证券代码格式错误"},
      {R"j({"op":"sub_bar","key":"k","symbol":"SH:600000","ind":"NOPE(3)"})j", "BAD_REQUEST", "未知指标：NOPE(3)"},
      {R"({"op":"sub_bar","key":"k","symbol":"SH:600000","ind":"BOOM"})", "INTERNAL", "内部错误，详见日志"},
      {R"({"op":"sub_bar","key":{"a":1},"symbol":"SH:600000"})", "BAD_REQUEST", kBad + "'key' 应为字符串"},
      {R"({"op":"sub_bar","key":null,"symbol":"SH:600000"})", "BAD_REQUEST", kBad + "'key' 应为字符串"},
      {R"({"op":"sub_bar","key":"k","symbol":["SH:600000"]})", "BAD_REQUEST", kBad + "'symbol' 应为字符串"},
      {R"({"op":"sub_bar","key":"k","symbol":"SH:600000","period":{}})", "BAD_REQUEST", kBad + "'period' 应为字符串"},
      {R"({"op":"sub_bar","key":"k","symbol":"SH:600000","adjust":[]})", "BAD_REQUEST", kBad + "'adjust' 应为字符串"},
      {R"j({"op":"sub_bar","key":"k","symbol":"SH:600000","ind":["MA(5)"]})j", "BAD_REQUEST", kBad + "'ind' 应为字符串"},
      {R"({"op":"unsub_bar"})", "BAD_REQUEST", kBad + "'key'"},
      {R"({"op":"unsub_bar","key":["k"]})", "BAD_REQUEST", kBad + "'key' 应为字符串"},
      {R"({"op":"launch"})", "BAD_REQUEST", kBad + "未知的 op：launch"},
  };
  for (const auto& k : cases) {
    c->send(k.send);
    json m = next_json(*c);
    ASSERT_EQ(m["type"], "error") << k.send << " -> " << m.dump();
    EXPECT_EQ(m["data"]["code"], k.code) << k.send;
    std::string msg = m["data"]["message"];
    if (k.message.empty()) {
      // The detail after the prefix is not pinned to a wording; it only has to be present.
      EXPECT_TRUE(msg.starts_with(kBad) && msg.size() > kBad.size()) << msg;
    } else {
      EXPECT_EQ(msg, k.message) << k.send;
    }
  }
  // After all of that the socket is still open and answers.
  c->send(R"({"op":"ping"})");
  json pong = next_json(*c);
  EXPECT_EQ(pong, json::parse(R"({"type":"pong","data":{}})"));
  EXPECT_FALSE(c->is_closed());
}

TEST(WsHub, ForwardsOnlySubscribedTopicsAndQuotesOfItsOwnSymbols) {
  HubServer s;
  auto demand = std::make_shared<FakeDemand>();
  // Attached before any client connects, so that the first set_quotes is already recorded.
  s.hub->set_quote_demand(demand);
  auto c = connect(s);
  auto silent = connect(s);
  ASSERT_EQ(next_json(*c)["type"], "hello");
  ASSERT_EQ(next_json(*silent)["type"], "hello");

  // The unknown topic "bogus" draws no error, as the empty result before the pong below shows.
  c->send(R"({"op":"subscribe","topics":["jobs","quotes","bogus"]})");
  // The malformed entry and the repeated code are dropped without an error, which leaves two
  // symbols in the order of their first appearance.
  c->send(R"({"op":"set_quotes","symbols":["SH:600000","not a symbol","SZ:000001","SH:600000"]})");
  ASSERT_TRUE(until_pong(*c).empty());
  std::string id = connection_id(*demand);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(demand->of(id), (std::vector<std::string>{"SH:600000", "SZ:000001"}));

  // Of these five publications two get through: the job, and the first quote list cut down to
  // SZ:000001. News and system are not subscribed, and the last list has no wanted symbol, so it
  // yields no message rather than an empty one.
  s.bus->publish("jobs", Json{{"id", "j1"}, {"status", "running"}});
  s.bus->publish("news", Json{{"id", 1}});
  s.bus->publish("system", Json{{"kind", "settings_changed"}, {"keys", {"ui.theme"}}});
  s.bus->publish("quotes", Json{{"quotes", {{{"symbol", "HK:00700"}, {"price", 1.0}},
                                            {{"symbol", "SZ:000001"}, {"price", 2.0}}}}});
  s.bus->publish("quotes", Json{{"quotes", {{{"symbol", "US:AAPL"}, {"price", 3.0}}}}});
  auto got = until_pong(*c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], json::parse(R"({"type":"job","data":{"id":"j1","status":"running"}})"));
  EXPECT_EQ(got[1], json::parse(R"({"type":"quotes","data":{"quotes":[{"symbol":"SZ:000001","price":2.0}]}})"));

  // A socket that never subscribed receives nothing at all.
  EXPECT_TRUE(until_pong(*silent).empty());

  // Swaps the two topics, so the same pair of publications now has the opposite result: the job is
  // held back and the system event passes.
  c->send(R"({"op":"unsubscribe","topics":["jobs"]})");
  c->send(R"({"op":"subscribe","topics":["system"]})");
  ASSERT_TRUE(until_pong(*c).empty());
  s.bus->publish("jobs", Json{{"id", "j2"}});
  s.bus->publish("system", Json{{"kind", "sync_done"}});
  got = until_pong(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "system");

  // Closing hands the connection's symbols back and shrinks the hub.
  ASSERT_EQ(s.hub->size(), 2u);
  c->close();
  // The server notices the close on its own thread, so both effects are polled for. They are
  // waited for separately because neither is assumed to come first.
  EXPECT_TRUE(eventually([&] { return s.hub->size() == 1; }));
  EXPECT_TRUE(eventually([&] { return !demand->of(id).has_value(); }));
  std::lock_guard lk(demand->mu);
  // The fake's lock is held from the line above, so removed is read directly here.
  EXPECT_EQ(std::count(demand->removed.begin(), demand->removed.end(), id), 1);
}

TEST(WsHub, QuoteSetLimitCountsValidSymbolsAndAFailedSetChangesNothing) {
  HubServer s;
  auto demand = std::make_shared<FakeDemand>();
  s.hub->set_quote_demand(demand);
  auto c = connect(s);
  ASSERT_EQ(next_json(*c)["type"], "hello");
  c->send(R"({"op":"set_quotes","symbols":["SH:600000"]})");
  ASSERT_TRUE(until_pong(*c).empty());
  std::string id = connection_id(*demand);

  std::vector<std::string> too_many, fine;
  // All 301 are valid, so this list is over the limit. The copy below spoils two entries, leaving
  // 299 valid ones in a list that still has 301, which must be accepted.
  for (int i = 0; i < 301; ++i) too_many.push_back(fmt::format("SZ:{:06}", i));
  fine = too_many;
  fine[0] = "bad one";
  fine[1] = "sz:000001";
  c->send(json{{"op", "set_quotes"}, {"symbols", too_many}}.dump());
  auto got = until_pong(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"]["message"], "消息无法解析：报价代码最多 300 个");
  // The earlier single symbol is still in place: a rejected list neither clears the set nor
  // applies its first 300 entries.
  EXPECT_EQ(demand->of(id), (std::vector<std::string>{"SH:600000"}));

  c->send(json{{"op", "set_quotes"}, {"symbols", fine}}.dump());
  ASSERT_TRUE(until_pong(*c).empty());
  EXPECT_EQ(demand->of(id)->size(), 299u);
}

// The texts of the messages up to the pong that answers a ping sent now.
std::vector<std::string> texts_until_pong(WsClient& c) {
  // Compares raw text because parsing would hide what the caller checks: key order, escapes and
  // number format, such as 1e-07.
  c.send(R"({"op":"ping"})");
  std::vector<std::string> out;
  for (;;) {
    auto ev = c.receive(kWait);
    // A timeout and a close both end up as a null pointer, so one check covers them.
    auto* m = ev ? std::get_if<WsClient::Message>(&*ev) : nullptr;
    if (!m) {
      ADD_FAILURE() << "no pong";
      return out;
    }
    if (m->text == R"({"type":"pong","data":{}})") return out;
    out.push_back(m->text);
  }
}

// One publication reaches many sockets with different symbol sets. Each gets
// exactly its own quotes, in publication order, with the exact text of the
// whole filtered list encoded at once (names escaped, invalid UTF-8
// replaced), whether or not a socket before it wanted the same quotes.
TEST(WsHub, EachSocketGetsExactlyItsOwnQuotesOfOnePublication) {
  HubServer s;
  struct Case {
    const char* symbols;
    std::vector<std::string> first, second;  // the texts after each publication
  };
  auto text = [](std::initializer_list<std::string> quotes) {
    std::string out = R"({"type":"quotes","data":{"quotes":[)";
    // A quote text ends in a brace, so a last character of "[" means the list is still empty and
    // needs no comma.
    for (const auto& q : quotes) out += (out.back() == '[' ? "" : ",") + q;
    return out + "]}}";
  };
  const std::string sh1 = R"({"symbol":"SH:600000","name":"浦发\"银行\"","price":1.5})";
  // The three bytes are the UTF-8 form of U+FFFD, the replacement for the invalid byte 0xFF in the
  // publication. They sit in an ordinary literal because a raw string would not interpret the
  // escapes.
  const std::string sh1b = R"({"symbol":"SH:600000","name":"b)" "\xEF\xBF\xBD" R"(","price":1.25})";
  const std::string hk1 = R"({"symbol":"HK:00700","price":2.0,"volume":null})";
  const std::string us1 = R"({"symbol":"US:AAPL","price":1e-07})";
  const std::string sh2 = R"({"symbol":"SH:600000","name":"浦发\"银行\"","price":3.0})";
  const std::string us2 = R"({"symbol":"US:AAPL","price":4.0})";
  // Rows 0, 2 and 5 want the same quotes, with row 0 naming them in another order, and all expect
  // the order of the publication. SH:600000 occurs twice in it, so both entries are delivered. The
  // SZ row expects no message at all.
  const std::vector<Case> cases = {
      {R"(["US:AAPL","SH:600000"])", {text({sh1, us1, sh1b})}, {text({sh2, us2, sh1b})}},
      {R"(["HK:00700"])", {text({hk1})}, {text({hk1})}},
      {R"(["SH:600000","US:AAPL"])", {text({sh1, us1, sh1b})}, {text({sh2, us2, sh1b})}},
      {R"(["SZ:000001"])", {}, {}},
      {R"(["HK:00700","US:AAPL","SZ:000001"])", {text({hk1, us1})}, {text({hk1, us2})}},
      {R"(["SH:600000","US:AAPL"])", {text({sh1, us1, sh1b})}, {text({sh2, us2, sh1b})}},
  };
  // Two publications of the same shape: a socket must not be handed the
  // first one's text because its selection matches.
  auto publication = [](double sh_price, double us_price) {
    // The entry without a symbol, the one with a numeric symbol and the bare string appear in no
    // expected text: they must be skipped without spoiling the valid quotes around them.
    return Json{{"quotes",
                 {{{"symbol", "SH:600000"}, {"name", "浦发\"银行\""}, {"price", sh_price}},
                  {{"symbol", "HK:00700"}, {"price", 2.0}, {"volume", nullptr}},
                  {{"price", 9.0}},
                  {{"symbol", 600000}, {"price", 9.0}},
                  "SH:600000",
                  {{"symbol", "US:AAPL"}, {"price", us_price}},
                  {{"symbol", "SH:600000"}, {"name", "b\xff"}, {"price", 1.25}}}}};
  };
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(connect(s));
    ASSERT_EQ(next_json(*clients.back())["type"], "hello");
    clients.back()->send(std::string(R"({"op":"set_quotes","symbols":)") + c.symbols + "}");
    // Waiting for the pong ensures that this socket's symbols are set before anything is
    // published.
    ASSERT_TRUE(until_pong(*clients.back()).empty());
  }

  s.bus->publish("quotes", publication(1.5, 1e-7));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(texts_until_pong(*clients[i]), cases[i].first) << "socket " << i << " " << cases[i].symbols;
  }

  s.bus->publish("quotes", publication(3.0, 4.0));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(texts_until_pong(*clients[i]), cases[i].second) << "socket " << i << " " << cases[i].symbols;
  }
}

TEST(WsHub, LiveBarsForBarSubscriptionsWithoutQuoteMessages) {
  HubServer s;
  auto demand = std::make_shared<FakeDemand>();
  auto bars = std::make_shared<FakeBars>();
  s.hub->set_quote_demand(demand);
  s.hub->set_live_bars(bars);
  auto c = connect(s);
  ASSERT_EQ(next_json(*c)["type"], "hello");

  c->send(R"({"op":"set_quotes","symbols":["SH:600000"]})");
  // Leaves out period, adjust and ind, so the hub's defaults apply; the log checked below shows
  // them as 1d, qfq and an empty ind.
  c->send(R"({"op":"sub_bar","key":"chart-1","symbol":"US:AAPL"})");
  c->send(R"j({"op":"sub_bar","key":"chart-2","symbol":"SH:600000","period":"5m","adjust":"none","ind":"MA(5)"})j");
  ASSERT_TRUE(until_pong(*c).empty());
  std::string id = connection_id(*demand);
  // The poller gets the union of quote and bar symbols: SH:600000 is wanted by both but listed
  // once.
  EXPECT_EQ(demand->of(id), (std::vector<std::string>{"SH:600000", "US:AAPL"}));

  // US:AAPL has only a bar subscription, so the very next message must be the bar, with no quotes
  // message ahead of it.
  s.bus->publish("quotes", Json{{"quotes", {{{"symbol", "US:AAPL"}, {"price", 10.0}}}}});
  json bar = next_json(*c);
  EXPECT_EQ(bar, json::parse(
                     R"({"type":"bar","data":{"key":"chart-1","bar":{"timestamp":1700000000000,"close":10.0},"ind":{},"is_new":true}})"));

  // The same key replaces the subscription, with a fresh live-bar state; a
  // failing update is skipped and the next ones still arrive.
  c->send(R"({"op":"sub_bar","key":"chart-1","symbol":"US:AAPL","period":"1w"})");
  ASSERT_TRUE(until_pong(*c).empty());
  // The negative price makes the fake throw. The next bar must then be the one for 11 with is_new
  // true: the old subscription's state, already set by the price 10, would have made it false.
  s.bus->publish("quotes", Json{{"quotes", {{{"symbol", "US:AAPL"}, {"price", -1.0}}}}});
  s.bus->publish("quotes", Json{{"quotes", {{{"symbol", "US:AAPL"}, {"price", 11.0}}}}});
  s.bus->publish("quotes", Json{{"quotes", {{{"symbol", "US:AAPL"}, {"price", 12.0}}}}});
  bar = next_json(*c);
  EXPECT_EQ(bar["data"]["key"], "chart-1");
  EXPECT_EQ(bar["data"]["is_new"], true);
  EXPECT_EQ(bar["data"]["bar"]["close"], 11.0);
  bar = next_json(*c);
  EXPECT_EQ(bar["data"]["is_new"], false);
  EXPECT_EQ(bar["data"]["bar"]["close"], 12.0);

  // A quoted symbol that also has a bar subscription gets both.
  s.bus->publish("quotes", Json{{"quotes", {{{"symbol", "SH:600000"}, {"price", 7.0}}}}});
  // Collected in a set because the order of the two messages is not part of the contract.
  std::set<std::string> types;
  for (int i = 0; i < 2; ++i) types.insert(next_json(*c)["type"].get<std::string>());
  EXPECT_EQ(types, (std::set<std::string>{"quotes", "bar"}));
  {
    std::lock_guard lk(bars->mu);
    // Five calls for the prices 10, -1, 11, 12 and 7; the failed one counts because the fake logs
    // before it throws.
    ASSERT_EQ(bars->seen.size(), 5u);
    EXPECT_EQ(bars->seen[0], "chart-1 1d qfq  10");
    EXPECT_EQ(bars->seen[1], "chart-1 1w qfq  -1");
    EXPECT_EQ(bars->seen[4], "chart-2 5m none MA(5) 7");
  }

  // A subscription made after its symbol's quote was polled and published
  // starts from that quote, without waiting for the next change.
  {
    std::lock_guard lk(demand->mu);
    // Only stored as the poller's last quote and not published, so the bar read below can come
    // from nowhere but the subscription itself.
    demand->last["US:AAPL"] = Json{{"symbol", "US:AAPL"}, {"price", 13.0}};
  }
  c->send(R"({"op":"sub_bar","key":"chart-1","symbol":"US:AAPL","period":"1d"})");
  bar = next_json(*c);
  EXPECT_EQ(bar["type"], "bar");
  EXPECT_EQ(bar["data"]["key"], "chart-1");
  EXPECT_EQ(bar["data"]["is_new"], true);
  EXPECT_EQ(bar["data"]["bar"]["close"], 13.0);

  c->send(R"({"op":"unsub_bar","key":"chart-1"})");
  // Removing a key that does not exist is no error; the empty result before the pong confirms it.
  c->send(R"({"op":"unsub_bar","key":"never-there"})");
  ASSERT_TRUE(until_pong(*c).empty());
  // US:AAPL goes with its last subscription, while SH:600000 stays wanted by set_quotes and
  // chart-2.
  EXPECT_EQ(demand->of(id), (std::vector<std::string>{"SH:600000"}));
}

TEST(WsHub, SlowClientLosesItsOldestMessagesWithoutHoldingUpOthers) {
  // A small outbox and window make the unread client overflow early: it can hold back hundreds of
  // messages, not the 12000 published.
  HubServer s(/*outbox=*/200, /*window=*/32);
  auto fast = connect(s);
  auto slow = connect(s);
  for (auto* c : {fast.get(), slow.get()}) {
    ASSERT_EQ(next_json(*c)["type"], "hello");
    c->send(R"({"op":"subscribe","topics":["jobs"]})");
    ASSERT_TRUE(until_pong(*c).empty());
  }

  // The fast client reads on its own thread; the slow one reads nothing
  // until every message is published.
  constexpr int kCount = 12000;
  // With this padding the whole run comes to about 49 MB per client, so socket buffers are not
  // expected to absorb the backlog and hide the drops.
  const std::string pad(4096, 'x');
  std::atomic<int> fast_seen{0};
  std::atomic<bool> fast_in_order{true};
  std::thread reader([&] {
    int expect = 0;
    while (expect < kCount) {
      json m = next_json(*fast);
      if (m.is_null() || m.contains("closed")) break;
      if (m["data"]["seq"] != expect) fast_in_order = false;
      // Resumes after the number received, not after the one expected. A gap clears fast_in_order
      // once, and the loop still ends at the last message.
      expect = m["data"]["seq"].get<int>() + 1;
      fast_seen = expect;
    }
  });
  // The publisher may lead the fast reader by 100 messages, half the outbox of 200. At i = 101
  // with nothing read yet it pauses until the reader has caught up by one.
  for (int i = 0; i < kCount; ++i) {
    // Keep the fast reader within its outbox so that it loses nothing.
    if (i - fast_seen.load() > 100) {
      ASSERT_TRUE(eventually([&] { return i - fast_seen.load() <= 100; })) << "fast client stalled at " << fast_seen;
    }
    s.bus->publish("jobs", Json{{"seq", i}, {"pad", pad}});
  }
  // Joined before the checks, so that both values are final.
  reader.join();
  EXPECT_EQ(fast_seen.load(), kCount);
  EXPECT_TRUE(fast_in_order.load());

  // The slow client gets an increasing series that ends with the newest.
  int last = -1, received = 0;
  // Ends only when sequence number 11999 arrives, which holds because the oldest messages are
  // dropped and the newest kept. Gaps are allowed; a repeated or reordered number fails.
  while (last < kCount - 1) {
    json m = next_json(*slow);
    ASSERT_FALSE(m.is_null() || m.contains("closed")) << "after " << received << " messages";
    int seq = m["data"]["seq"];
    ASSERT_GT(seq, last);
    last = seq;
    ++received;
  }
  // Fewer messages than published shows that some were lost on the way, and the hub's own counter
  // must agree.
  EXPECT_LT(received, kCount);
  EXPECT_GT(s.hub->dropped(), 0u);
}

}  // namespace
}  // namespace qx
