// The record layer: JSON output, validation with locations, query and path
// text, and component schemas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/app/envelope.h"
#include "core/app/schema.h"

namespace st {

using qx::Json;
using qx::schema::NamedMap;
using qx::schema::Rules;

// The limits live in rules, apart from the member initializers, and are checked on reading. The
// initial qty of 0 lies below its own minimum of 1, which does no harm because qty has no
// with_default and so must be given in the input.
struct Item {
  std::string name;
  std::int64_t qty = 0;
  std::optional<double> price;
  static void rules(Rules<Item>& r) {
    r(&Item::qty).ge(1).le(100);
    // An empty name breaks both the length rule and the pattern, yet the tests expect just
    // string_too_short for it. A nine-letter name likewise gives just string_too_long, while "AB"
    // passes the length check and fails the pattern.
    r(&Item::name).min_length(1).max_length(8).pattern("^[a-z]+$");
  }
  bool operator==(const Item&) const = default;
};
QX_RECORD(Item, name, qty, price)

struct Order {
  std::string id;
  std::vector<Item> items;
  // The initializer alone does not make a member optional on input. Without with_default in rules,
  // delay is still reported as missing for the body {}, whereas urgent and tags may be left out.
  qx::Delay delay = qx::Delay::eod;
  bool urgent = false;
  NamedMap<std::int64_t> tags;
  std::optional<qx::ZonedTime> at;
  static void rules(Rules<Order>& r) {
    // The wire name replaces the member name in the JSON output, in problem locations and in the
    // schema's required list, so renaming it changes what clients see.
    r(&Order::id).name("order-id");
    r(&Order::items).min_length(1).max_length(3);
    r(&Order::urgent).with_default();
    r(&Order::tags).with_default();
  }
  bool operator==(const Order&) const = default;
};
QX_RECORD(Order, id, items, delay, urgent, tags, at)

// Input and output schemas that do not differ: every member optional or required.
struct Plain {
  std::string a;
  std::optional<std::string> b;
};
QX_RECORD(Plain, a, b)

struct Holder {
  Item item;
  Plain plain;
};
QX_RECORD(Holder, item, plain)

struct Note {
  qx::IsoDate day;
  // Must be present, unlike an optional, but may hold any JSON value including null. Its schema is
  // therefore an empty object that sets no limits, and the name stays in the required list.
  qx::schema::AnyJson extra;
  std::optional<qx::IsoDate> until;
  bool operator==(const Note&) const = default;
};
QX_RECORD(Note, day, extra, until)

namespace other {
// Shares its unqualified name with st::Item but has different members, so both would claim the
// same component name. The schema test relies on that clash.
struct Item {
  int x = 0;
};
QX_RECORD(Item, x)
}  // namespace other

// Each member is either optional or marked with_default, so an empty query string reads without
// problems and leaves the initial values in place.
struct Query {
  std::int64_t lines = 200;
  std::optional<std::string> level;
  std::vector<std::string> symbols;
  bool verbose = false;
  std::optional<qx::Period> period;
  double ratio = 0.5;
  static void rules(Rules<Query>& r) {
    r(&Query::lines).ge(1).le(2000).with_default();
    // For a list, max_length counts elements and not characters: symbols=a&symbols=b is accepted
    // and a third symbols value gives too_long.
    r(&Query::symbols).with_default().max_length(2);
    r(&Query::verbose).with_default();
    // Both bounds are exclusive, so ratio=1 fails with less_than. The text nan is refused earlier,
    // as float_parsing, and does not get as far as the bounds.
    r(&Query::ratio).gt(0).lt(1).with_default();
    r(&Query::level).one_of({"INFO", "ERROR"});
  }
};
QX_RECORD(Query, lines, level, symbols, verbose, period, ratio)

// A user-given name and a search text.
struct Named {
  std::string name;
  std::optional<std::string> q;
  static void rules(Rules<Named>& r) {
    r(&Named::name).no_controls().max_length(8);
    // Cleaning comes before the length check, so dropped characters do not count towards the
    // limit. The bytes of %00%01%1Fab%7F shrink to "ab" plus DEL, three characters, and pass;
    // a%00bcd shrinks to four and fails. Line breaks turn into a space instead of vanishing, and
    // DEL is kept.
    r(&Named::q).drop_controls().max_length(3);
  }
};
QX_RECORD(Named, name, q)

// Every kind of member, for comparing the text writer with the JSON value.
struct Mixed {
  double f = 0;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string s;
  // Has three states: outer empty, outer set with an empty inner, and a number. The two writers
  // have to agree on each of them.
  std::optional<std::optional<double>> nested;
  std::vector<std::optional<double>> list;
  // std::vector<bool> hands out proxy objects in place of bool references, so element code written
  // for ordinary vectors may not work on it unchanged.
  std::vector<bool> flags;
  NamedMap<std::vector<int>> named;
  // Ordered by key, in contrast to NamedMap, which keeps the order of insertion. Having both here
  // checks that neither writer reorders names.
  std::map<std::string, Item> sorted;
  std::optional<Item> item;
  std::shared_ptr<const Item> shared;
  Json any;
  qx::schema::AnyJson held;
  qx::Delay delay = qx::Delay::eod;
  std::optional<qx::IsoDate> day;
  std::optional<qx::ZonedTime> at;
};
QX_RECORD(Mixed, f, i, u, s, nested, list, flags, named, sorted, item, shared, any, held, delay, day, at)

}  // namespace st

namespace {

using qx::Json;
using namespace st;

struct Problem {
  Json loc;
  std::string type, msg;
};

// A problem a row expects: loc as JSON text, type and, where the row gives
// them, the words.
struct Expected {
  std::string loc, type;
  // The empty default lets a row leave out the words; the loops then skip the message comparison
  // and check location and type alone.
  std::string msg = {};
};

// Reads the body as an Order and returns the problems in the order the reader met them. The read
// gathers problems instead of throwing, so one body can yield several. The text itself must be
// well-formed JSON, since Json::parse throws otherwise.
std::vector<Problem> problems_of(const std::string& body) {
  qx::schema::Reader r("body");
  Order out;
  qx::schema::read(Json::parse(body), out, r);
  std::vector<Problem> list;
  Json detail = qx::schema::validation_detail(r.errors());
  for (const auto& e : detail["errors"]) list.push_back({e["loc"], e["type"].get<std::string>(), e["msg"].get<std::string>()});
  return list;
}

TEST(Records, OutputKeepsMemberOrderNullsAndWireNames) {
  Order o{"A1", {{"ab", 2, std::nullopt}}, qx::Delay::realtime, true, {}, std::nullopt};
  o.tags.set("z", 1);
  o.tags.set("a", 2);
  o.tags.set("z", 3);  // replaced in place, order kept
  EXPECT_EQ(qx::schema::to_json_text(o),
            R"({"order-id":"A1","items":[{"name":"ab","qty":2,"price":null}],"delay":"realtime","urgent":true,)"
            R"("tags":{"z":3,"a":2},"at":null})");
  // JSON has no notation for NaN, so a price that is set but not a number is written as null, just
  // like an absent one.
  Item nan_price{"x", 1, std::nan("")};
  EXPECT_EQ(qx::schema::to_json_text(nan_price), R"({"name":"x","qty":1,"price":null})");
}

// Answers are written as text without the JSON value; the text must be the
// value's dump byte for byte.
TEST(Records, TextWriterMatchesTheDumpedValue) {
  auto same = [](const st::Mixed& m, const std::string& label) {
    EXPECT_EQ(qx::schema::to_json_text(m), qx::dump_json(qx::schema::to_json(m))) << label;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The set covers signed zero, the smallest subnormal, the largest finite value and the
  // non-finite ones. Since 1.0 is written plainly and 1e21 with an exponent, the notation changes
  // somewhere between them, and 1e15 to 1e17 probe that stretch.
  const double doubles[] = {0.1,  1.0,     1e21,   -0.0,   1e-7,  0.0,  123456789.125, 1e15, 1e16, 1e17,
                            5e-324, 1.7976931348623157e308, -1.5e300, 2.0 / 3, 100.0, -42.5, std::nan(""), inf, -inf};
  for (double d : doubles) {
    st::Mixed m;
    m.f = d;
    m.nested = std::optional<double>(d);
    m.list = {d, std::nullopt, -d};
    m.item = Item{"x", 1, d};
    m.any = Json{{"v", d}, {"l", Json::array({d, 1})}};
    m.held = Json(d);
    same(m, "double " + std::to_string(d));
  }
  const std::int64_t ints[] = {0, -1, 1, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t i : ints) {
    st::Mixed m;
    m.i = i;
    // The cast wraps modulo 2^64, so negative inputs exercise unsigned values beyond the signed
    // range: -1 becomes 2^64 - 1 and the smallest int64 becomes 2^63.
    m.u = static_cast<std::uint64_t>(i);
    same(m, "int " + std::to_string(i));
  }
  // Besides the characters JSON must escape, the list holds several kinds of malformed UTF-8.
  // nlohmann's dump throws on such bytes under its default error handler, so this test also
  // demands that both writers return text for them. The string with an embedded NUL needs its
  // explicit length, because construction from a plain literal would stop at the NUL.
  const std::string texts[] = {"",
                               "plain",
                               "贵州茅台",
                               "quote\" back\\slash /",
                               "\n\t\r\b\f",
                               "\x01\x1f\x7f",
                               std::string("nul\0x", 5),
                               "emoji \xF0\x9F\x98\x80 é",
                               "\xff",
                               "cut \xC3",
                               "overlong \xC0\xAF",
                               "surrogate \xED\xA0\x80",
                               "past the end \xF4\x90\x80\x80",
                               "é\xE2\x82 then \"\n"};
  for (const auto& t : texts) {
    st::Mixed m;
    m.s = t;
    // The text serves as a name here and as a value elsewhere, so escaping of object keys is
    // compared as well.
    m.named.set(t, {1, 2});
    m.named.set("k", {});
    // Many of these texts break Item's length and pattern rules. That is fine here, because
    // writing does not apply the rules; they matter on reading.
    m.sorted[t] = Item{t, 1, std::nullopt};
    m.shared = std::make_shared<const Item>(Item{t, 2, 0.5});
    m.any = Json{{t, t}};
    same(m, "text " + t);
  }
  {
    st::Mixed m;  // empty lists and maps, a set inner optional that is empty
    // Assigning an empty optional<double> sets the outer optional and leaves the inner one empty.
    // Assigning std::nullopt would clear the outer one and test a different state.
    m.nested = std::optional<double>();
    m.day = qx::IsoDate::parse("2024-02-29");
    m.at = qx::ZonedTime::parse("2024-01-02T11:00:00.250+08:00");
    m.flags = {true, false};
    m.delay = qx::Delay::periodic;
    m.any = Json::object();
    same(m, "empty containers");
  }
  for (std::size_t n : {3u, 12u}) {
    st::Mixed m;  // a repeated name keeps its first place and its last value
    // Appending to items directly bypasses set, which would replace the existing entry, so a true
    // duplicate reaches the writers. With n = 3 the entries are n0:[0], n1:[1], n0:[2], and the
    // result should be n0:[2], n1:[1]. With n = 12 just the twelfth entry repeats n0.
    for (std::size_t k = 0; k < n; ++k) m.named.items.push_back({"n" + std::to_string(k % (n - 1)), {int(k)}});
    same(m, "repeated names " + std::to_string(n));
  }
  // Fixed text pins the number format itself; the comparisons above would still pass if both
  // writers changed in the same way.
  EXPECT_EQ(qx::schema::to_json_text(std::vector<double>{0.1, 1.0, 1e21, -0.0, 1e-7}), "[0.1,1.0,1e+21,-0.0,1e-07]");
  EXPECT_EQ(qx::schema::type_label<std::shared_ptr<const Item>>(), "Item");
}

// A shared value's text is made once; a value later put at the same address
// never gets the text of the one that was there.
TEST(Records, SharedValueTextIsMadeOnceAndEndsWithItsValue) {
  // Keeps a non-const handle to the object that shared sees as const, so the test can alter the
  // value after its text has been made.
  auto held = std::make_shared<Item>(Item{"a", 1, 0.5});
  std::shared_ptr<const Item> shared = held;
  const std::string first = qx::schema::to_json_text(shared);
  held->name = "changed";  // caches never do this; here it shows the text is reused
  EXPECT_EQ(qx::schema::to_json_text(shared), first);
  // Both owners must let go before the object is destroyed; while either remains, its address
  // cannot be given to a new value.
  shared.reset();
  held.reset();
  // Each value is freed at the end of its pass, so the allocator may hand the same address to the
  // next one. The names differ from pass to pass, so text left over from an earlier value would
  // not match the freshly built JSON.
  for (int i = 0; i < 200; ++i) {
    auto next = std::make_shared<const Item>(Item{"b" + std::to_string(i), i, std::nullopt});
    ASSERT_EQ(qx::schema::to_json_text(next), qx::dump_json(qx::schema::to_json(next))) << i;
  }
  EXPECT_EQ(qx::schema::to_json_text(std::shared_ptr<const Item>()), "null");
}

TEST(Records, ReadBackWhatWasWritten) {
  // One item has a price and the other has none, so the round trip also shows that a written null
  // reads back as an empty optional.
  Order o{"A1", {{"ab", 2, 1.5}, {"cd", 3, std::nullopt}}, qx::Delay::periodic, false, {}, std::nullopt};
  o.tags.set("k", 7);
  o.at = qx::ZonedTime::parse("2024-01-02T11:00:00+08:00");
  Json j = qx::schema::to_json(o);
  EXPECT_EQ(j["at"], "2024-01-02T11:00:00+08:00");
  EXPECT_EQ(qx::schema::from_json<Order>(j), o);
}

TEST(Records, ValidationProblemsCarryTheirLocation) {
  struct Case {
    std::string body;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {R"({})", {{R"(["body","order-id"])", "missing"}, {R"(["body","items"])", "missing"},
                 {R"(["body","delay"])", "missing"}}},
      {R"({"order-id":"a","items":[{"name":"ab","qty":0}],"delay":"eod"})",
       {{R"(["body","items",0,"qty"])", "greater_than_equal"}}},
      {R"({"order-id":"a","items":[{"name":"ab","qty":1},{"name":"AB","qty":101}],"delay":"eod"})",
       {{R"(["body","items",1,"name"])", "string_pattern_mismatch"}, {R"(["body","items",1,"qty"])", "less_than_equal"}}},
      {R"({"order-id":"a","items":[{"name":"abcdefghi","qty":5.5}],"delay":"eod"})",
       {{R"(["body","items",0,"name"])", "string_too_long"},
        {R"(["body","items",0,"qty"])", "int_from_float", "应为整数，不能带小数"}}},
      // Integers beyond 64 bits: the reader holds 2^63 and up to 2^64 - 1 as
      // unsigned and the rest as doubles; each is a whole number out of range,
      // not a fraction.
      {R"({"order-id":"a","items":[{"name":"a","qty":99999999999999999999}],"delay":"eod"})",
       {{R"(["body","items",0,"qty"])", "int_parsing_size", "数字太大，超出整数范围"}}},
      {R"({"order-id":"a","items":[{"name":"a","qty":9223372036854775808}],"delay":"eod"})",
       {{R"(["body","items",0,"qty"])", "int_parsing_size", "数字太大，超出整数范围"}}},
      {R"({"order-id":"a","items":[{"name":"a","qty":1e300}],"delay":"eod"})",
       {{R"(["body","items",0,"qty"])", "int_parsing_size", "数字太大，超出整数范围"}}},
      {R"({"order-id":"a","items":[{"name":"a","qty":-99999999999999999999}],"delay":"eod"})",
       {{R"(["body","items",0,"qty"])", "int_parsing_size", "数字太小，超出整数范围"}}},
      {R"({"order-id":"a","items":[{"name":"a","qty":-9223372036854775809}],"delay":"eod"})",
       {{R"(["body","items",0,"qty"])", "int_parsing_size", "数字太小，超出整数范围"}}},
      {R"({"order-id":"a","items":[{"name":"a","qty":-9223372036854775808}],"delay":"eod"})",
       {{R"(["body","items",0,"qty"])", "greater_than_equal", "应大于或等于 1"}}},
      {R"({"order-id":"a","items":[{"name":"a","qty":1}],"delay":"eod","tags":{"k":1e20}})",
       {{R"(["body","tags","k"])", "int_parsing_size", "数字太大，超出整数范围"}}},
      {R"({"order-id":"a","items":[{"name":"","qty":"5","price":"1"}],"delay":"eod"})",
       {{R"(["body","items",0,"name"])", "string_too_short"}, {R"(["body","items",0,"qty"])", "int_type"},
        {R"(["body","items",0,"price"])", "float_type"}}},
      {R"({"order-id":7,"items":"x","delay":"fast","urgent":1,"tags":[],"at":"yesterday"})",
       {{R"(["body","order-id"])", "string_type"}, {R"(["body","items"])", "list_type"},
        {R"(["body","delay"])", "enum"}, {R"(["body","urgent"])", "bool_type"}, {R"(["body","tags"])", "dict_type"},
        {R"(["body","at"])", "datetime_from_date_parsing"}}},
      {R"({"order-id":"a","items":[],"delay":"eod","tags":{"k":true}})",
       {{R"(["body","items"])", "too_short"}, {R"(["body","tags","k"])", "int_type"}}},
      {R"({"order-id":"a","items":[{"name":"a","qty":1},{"name":"a","qty":1},{"name":"a","qty":1},{"name":"a","qty":1}],"delay":"eod"})",
       {{R"(["body","items"])", "too_long"}}},
      {R"({"order-id":null,"items":[null],"delay":"eod"})",
       {{R"(["body","order-id"])", "string_type"}, {R"(["body","items",0])", "model_attributes_type"}}},
      {R"([1])", {{R"(["body"])", "model_attributes_type"}}},
      {R"({"order-id":"a","items":[{"name":"a","qty":1,"extra":1}],"delay":"eod","unknown":1})", {}},
  };
  for (const auto& c : cases) {
    auto got = problems_of(c.body);
    // Must stay fatal: the loop below indexes expected by the position in got, and a shorter
    // expected list would be read past its end. Matching by position also makes the order of
    // problems part of the test.
    ASSERT_EQ(got.size(), c.expected.size()) << c.body;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].loc.dump(), c.expected[i].loc) << c.body;
      EXPECT_EQ(got[i].type, c.expected[i].type) << c.body;
      if (!c.expected[i].msg.empty()) {
        EXPECT_EQ(got[i].msg, c.expected[i].msg) << c.body;
      }
    }
  }
}

TEST(Records, ProblemItemsHaveTheWireShape) {
  qx::schema::Reader r("body");
  Order out;
  qx::schema::read(Json::parse(R"({"order-id":"a","items":[{"name":"ab","qty":0}],"delay":"slow"})"), out, r);
  Json detail = qx::schema::validation_detail(r.errors());
  ASSERT_EQ(detail["errors"].size(), 2u);
  // Comparing the dump fixes the key order as well as the values. The path drops the leading
  // "body" and joins the rest with dots, so ["body","items",0,"qty"] becomes items.0.qty, and
  // message repeats msg.
  EXPECT_EQ(detail["errors"][0].dump(),
            R"({"loc":["body","items",0,"qty"],"msg":"应大于或等于 1",)"
            R"("type":"greater_than_equal","path":"items.0.qty","message":"应大于或等于 1"})");
  EXPECT_EQ(detail["errors"][1]["msg"], "应为 'realtime'、'delayed'、'eod' 或 'periodic'");
  EXPECT_EQ(detail["errors"][1]["path"], "delay");

  // from_json throws when the value has problems, where read leaves them in the reader for the
  // caller to inspect.
  EXPECT_THROW(qx::schema::from_json<Order>(Json::parse("{}")), qx::schema::ValidationError);
}

TEST(Records, DatesAndFreeJsonMembers) {
  // The result of parse can be dereferenced because 2024 is a leap year and the date exists. The
  // 2023 date further down does not exist and gives date_parsing.
  Note n{*qx::IsoDate::parse("2024-02-29"), Json{{"k", Json::array({1, "a"})}}, std::nullopt};
  EXPECT_EQ(qx::schema::to_json_text(n), R"({"day":"2024-02-29","extra":{"k":[1,"a"]},"until":null})");
  EXPECT_EQ(qx::schema::from_json<Note>(qx::schema::to_json(n)), n);
  EXPECT_TRUE(qx::schema::from_json<Note>(Json::parse(R"({"day":"2024-01-01","extra":null})")).extra.is_null());

  qx::schema::Reader r("body");
  Note out;
  qx::schema::read(Json::parse(R"({"day":"2023-02-29","extra":1,"until":20240101})"), out, r);
  ASSERT_EQ(r.errors().size(), 2u);
  EXPECT_EQ(r.errors()[0].type, "date_parsing");
  EXPECT_EQ(r.errors()[1].type, "date_type");

  qx::schema::SchemaCtx ctx;
  Json doc = Json::object();
  qx::schema::schema_of<Note>(doc["slot"], ctx, qx::schema::Mode::Input);
  // The component schemas appear in doc through finish, so it has to run before anything under
  // components is looked up.
  ctx.finish(doc);
  const Json& props = doc["components"]["schemas"]["Note"]["properties"];
  EXPECT_EQ(props["day"]["format"], "date");
  EXPECT_EQ(props["extra"], Json::object());
  EXPECT_EQ(doc["components"]["schemas"]["Note"]["required"].dump(), R"(["day","extra"])");
}

TEST(Params, QueryTextIsDecoded) {
  auto q = qx::schema::parse_query("a=1&b=x+y%2Cz&&c&a=%E4%B8%AD&bad=%zz");
  // The text has six pieces between the & signs and the empty one is skipped, leaving five pairs.
  // The repeated name a stays as two pairs; choosing between repeated values is left to
  // read_params.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(q[1].second, "x y,z");
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(q[3].second, "中");
  // An escape without two hex digits is kept as written, so a malformed query still yields its
  // pair.
  EXPECT_EQ(q[4].second, "%zz");
}

TEST(Params, QueryValuesAreParsedAndChecked) {
  struct Case {
    std::string query;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"lines=5&lines=7&verbose=YES&period=1M&symbols=a&symbols=b&level=INFO&ratio=0.25", {}},
      {"lines=0", {{R"(["query","lines"])", "greater_than_equal"}}},
      {"lines=2001", {{R"(["query","lines"])", "less_than_equal"}}},
      {"lines=abc", {{R"(["query","lines"])", "int_parsing"}}},
      {"lines=99999999999999999999", {{R"(["query","lines"])", "int_parsing_size", "数字太大，超出整数范围"}}},
      {"lines=-99999999999999999999", {{R"(["query","lines"])", "int_parsing_size", "数字太小，超出整数范围"}}},
      {"lines=99999999999999999999.5", {{R"(["query","lines"])", "int_parsing", "应为整数"}}},
      {"lines=9223372036854775807", {{R"(["query","lines"])", "less_than_equal"}}},
      {"lines=", {{R"(["query","lines"])", "int_parsing"}}},
      {"verbose=maybe", {{R"(["query","verbose"])", "bool_parsing"}}},
      {"period=2d", {{R"(["query","period"])", "enum"}}},
      {"ratio=1", {{R"(["query","ratio"])", "less_than"}}},
      {"ratio=nan", {{R"(["query","ratio"])", "float_parsing"}}},
      {"level=DEBUG", {{R"(["query","level"])", "literal_error"}}},
      {"symbols=a&symbols=b&symbols=c", {{R"(["query","symbols"])", "too_long"}}},
  };
  for (const auto& c : cases) {
    // Path and query values get separate readers because the reader's name becomes the first part
    // of each location.
    qx::schema::Reader rp("path"), rq("query");
    Query out;
    qx::schema::read_params({}, {}, qx::schema::parse_query(c.query), out, rp, rq);
    Json detail = qx::schema::validation_detail(rq.errors());
    ASSERT_EQ(detail["errors"].size(), c.expected.size()) << c.query << " " << detail.dump();
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(detail["errors"][i]["loc"].dump(), c.expected[i].loc) << c.query;
      EXPECT_EQ(detail["errors"][i]["type"], c.expected[i].type) << c.query;
      if (!c.expected[i].msg.empty()) {
        EXPECT_EQ(detail["errors"][i]["msg"], c.expected[i].msg) << c.query;
      }
    }
    // This row repeats two names to show both treatments: a single-valued member such as lines
    // takes the last value, 7, while the list symbols gathers a and b in order.
    if (c.query.starts_with("lines=5&")) {
      EXPECT_EQ(out.lines, 7);  // the last value wins
      EXPECT_TRUE(out.verbose);
      EXPECT_EQ(out.period, qx::Period::M1);
      EXPECT_EQ(out.symbols, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(out.ratio, 0.25);
    }
    if (c.query.empty()) {
      EXPECT_EQ(out.lines, 200);  // defaults stay
      EXPECT_FALSE(out.level.has_value());
    }
  }
}

// Names refuse control characters other than tab, wherever they come from;
// search text loses them before its limits are checked and before it is used.
TEST(Params, NamesRefuseAndSearchTextDropsControlCharacters) {
  struct Case {
    std::string query;
    std::string problem_loc;  // empty: no problem
    std::string name, q;
  };
  const std::vector<Case> cases = {
      {"name=a%09b&q=abc", "", "a\tb", "abc"},
      {"name=ok&q=%00abc", "", "ok", "abc"},
      {"name=ok&q=%00%01%1Fab%7F", "", "ok", "ab\x7f"},
      {"name=ok&q=a%0Ab", "", "ok", "a b"},
      {"name=ok&q=%00a%0D%00b%00", "", "ok", "a b"},
      {"name=a%00b&q=x", R"(["query","name"])", "", ""},
      {"name=a%0Ab&q=x", R"(["query","name"])", "", ""},
      {"name=%1B&q=x", R"(["query","name"])", "", ""},
      {"name=ok&q=a%00bcd", R"(["query","q"])", "", ""},  // four characters once cleaned
  };
  for (const auto& c : cases) {
    qx::schema::Reader rp("path"), rq("query");
    Named out;
    qx::schema::read_params({}, {}, qx::schema::parse_query(c.query), out, rp, rq);
    Json detail = qx::schema::validation_detail(rq.errors());
    // A refused row is checked for its location alone; the loop then moves on, so the name and q
    // columns of such rows are not compared.
    if (!c.problem_loc.empty()) {
      ASSERT_EQ(detail["errors"].size(), 1u) << c.query << " " << detail.dump();
      EXPECT_EQ(detail["errors"][0]["loc"].dump(), c.problem_loc) << c.query;
      continue;
    }
    ASSERT_TRUE(detail["errors"].empty()) << c.query << " " << detail.dump();
    EXPECT_EQ(out.name, c.name) << c.query;
    EXPECT_EQ(out.q, c.q) << c.query;
  }

  // The same rules hold for a body.
  qx::schema::Reader r("body");
  Named out;
  // The explicit lengths keep the embedded NULs. Without them the name would be just "x" and pass,
  // and q would be empty.
  qx::schema::read(Json{{"name", std::string("x\0y", 3)}, {"q", std::string("\0ab", 3)}}, out, r);
  ASSERT_EQ(r.errors().size(), 1u);
  Json detail = qx::schema::validation_detail(r.errors());
  EXPECT_EQ(detail["errors"][0]["loc"].dump(), R"(["body","name"])");
  EXPECT_EQ(detail["errors"][0]["type"], "string_control_character");
  // The problem with name does not stop the read: q is still cleaned and stored.
  EXPECT_EQ(out.q, "ab");
}

TEST(Params, PathValuesComeFromThePath) {
  qx::schema::Reader rp("path"), rq("query");
  Query out;
  // lines is given twice, as 0 in the path and 5 in the query. The path value is used: 0 breaks
  // the minimum of 1 and is reported under "path", whereas 5 would have passed.
  qx::schema::read_params({"lines"}, {"0"}, qx::schema::parse_query("lines=5"), out, rp, rq);
  Json detail = qx::schema::validation_detail(rp.errors());
  ASSERT_EQ(detail["errors"].size(), 1u);
  EXPECT_EQ(detail["errors"][0]["loc"].dump(), R"(["path","lines"])");
  EXPECT_TRUE(rq.errors().empty());
}

TEST(Params, MissingRequiredParameter) {
  // Item's name and qty are required.
  qx::schema::Reader rp("path"), rq("query");
  Item out;
  qx::schema::read_params({}, {}, qx::schema::parse_query("qty=3"), out, rp, rq);
  ASSERT_EQ(rq.errors().size(), 1u);
  EXPECT_EQ(rq.errors()[0].type, "missing");
  EXPECT_EQ(rq.errors()[0].msg, "缺少必填项");
}

// Runs fill to write schemas into the slots, then finish, and returns the completed document.
// finish comes last because naming depends on all the uses: a slot filled for input ends up
// pointing at Holder-Input only because a later slot uses Holder for output.
Json component_schemas(const std::function<void(Json&, qx::schema::SchemaCtx&)>& fill) {
  qx::schema::SchemaCtx ctx;
  Json doc = Json::object();
  fill(doc["slots"], ctx);
  ctx.finish(doc);
  return doc;
}

TEST(Schemas, InputAndOutputSplitOnlyWhenTheyDiffer) {
  Json doc = component_schemas([](Json& slots, qx::schema::SchemaCtx& ctx) {
    qx::schema::schema_of<Holder>(slots["in"], ctx, qx::schema::Mode::Input);
    qx::schema::schema_of<Holder>(slots["out"], ctx, qx::schema::Mode::Output);
    qx::schema::schema_of<Order>(slots["order"], ctx, qx::schema::Mode::Input);
  });
  const Json& s = doc["components"]["schemas"];
  // Plain has no defaulted member: one schema serves both ways... but its
  // optional member is required on output only, so it splits as well.
  EXPECT_TRUE(s.contains("Plain-Input"));
  EXPECT_TRUE(s.contains("Plain-Output"));
  EXPECT_EQ(s["Plain-Output"]["required"].dump(), R"(["a","b"])");
  EXPECT_EQ(s["Plain-Input"]["required"].dump(), R"(["a"])");
  // Item: all members required both ways except the optional price -> split;
  // Holder refers to the split records and splits too.
  EXPECT_TRUE(s.contains("Holder-Input"));
  EXPECT_EQ(s["Holder-Input"]["properties"]["item"]["$ref"], "#/components/schemas/Item-Input");
  EXPECT_EQ(s["Holder-Output"]["properties"]["item"]["$ref"], "#/components/schemas/Item-Output");
  EXPECT_EQ(doc["slots"]["in"]["$ref"], "#/components/schemas/Holder-Input");
  EXPECT_EQ(doc["slots"]["out"]["$ref"], "#/components/schemas/Holder-Output");
  // Order is only read: plain name; limits, defaults and wire names appear.
  ASSERT_TRUE(s.contains("Order"));
  EXPECT_EQ(doc["slots"]["order"]["$ref"], "#/components/schemas/Order");
  // The fatal check above protects this lookup: s is const, and nlohmann's const operator[] does
  // not add a missing key but has undefined behaviour.
  const Json& order = s["Order"];
  // urgent and tags are absent because they have defaults, and at because it is optional. delay
  // stays, since its initializer was not declared as a default.
  EXPECT_EQ(order["required"].dump(), R"(["order-id","items","delay"])");
  EXPECT_EQ(order["properties"]["items"]["minItems"], 1);
  EXPECT_EQ(order["properties"]["urgent"]["default"], false);
  EXPECT_EQ(order["properties"]["delay"]["$ref"], "#/components/schemas/Delay");
  EXPECT_EQ(order["properties"]["at"]["anyOf"][0]["format"], "date-time");
  EXPECT_EQ(s["Delay"]["enum"].dump(), R"(["realtime","delayed","eod","periodic"])");
  EXPECT_EQ(s["Item-Input"]["properties"]["qty"]["minimum"], 1);
  EXPECT_EQ(s["Item-Input"]["properties"]["name"]["pattern"], "^[a-z]+$");
}

TEST(Schemas, IdenticalInputAndOutputShareOneName) {
  Json doc = component_schemas([](Json& slots, qx::schema::SchemaCtx& ctx) {
    qx::schema::schema_of<qx::JobRef>(slots["a"], ctx, qx::schema::Mode::Input);
    qx::schema::schema_of<qx::JobRef>(slots["b"], ctx, qx::schema::Mode::Output);
  });
  EXPECT_TRUE(doc["components"]["schemas"].contains("JobRef"));
  // A count of one rules out leftover -Input or -Output copies beside the shared schema.
  EXPECT_EQ(doc["components"]["schemas"].size(), 1u);
  EXPECT_EQ(doc["slots"]["a"]["$ref"], "#/components/schemas/JobRef");
}

TEST(Schemas, TwoTypesWithOneNameAreRefused) {
  // The call is wrapped whole, so the test accepts the error whether it is raised while a slot is
  // filled or in finish.
  EXPECT_THROW(component_schemas([](Json& slots, qx::schema::SchemaCtx& ctx) {
                 qx::schema::schema_of<st::Item>(slots["a"], ctx, qx::schema::Mode::Output);
                 qx::schema::schema_of<st::other::Item>(slots["b"], ctx, qx::schema::Mode::Output);
               }),
               std::logic_error);
}

TEST(Schemas, GenericRecordsAreNamedAfterTheirArguments) {
  Json doc = component_schemas([](Json& slots, qx::schema::SchemaCtx& ctx) {
    qx::schema::schema_of<qx::Envelope<qx::Page<qx::JobRef>>>(slots["a"], ctx, qx::schema::Mode::Output);
    qx::schema::schema_of<qx::Envelope<std::vector<st::Item>>>(slots["b"], ctx, qx::schema::Mode::Output);
  });
  const Json& s = doc["components"]["schemas"];
  // The angle brackets of the type become underscores, so Envelope<Page<JobRef>> ends in two of
  // them, one for each closing bracket. A std::vector is labelled list, and the inner Page gets a
  // component of its own.
  EXPECT_TRUE(s.contains("Envelope_Page_JobRef__"));
  EXPECT_TRUE(s.contains("Page_JobRef_"));
  EXPECT_TRUE(s.contains("Envelope_list_Item__"));
  EXPECT_EQ(s["Envelope_Page_JobRef__"]["properties"]["meta"]["$ref"], "#/components/schemas/Meta");
}

TEST(Schemas, BadPatternIsRefusedWhenDeclared) {
  qx::schema::FieldRule rule;
  // The error comes from pattern itself, before any value is checked, so a mistyped expression
  // shows up as soon as the rule is declared.
  EXPECT_THROW(rule.pattern("(unclosed"), std::invalid_argument);
}

}  // namespace
