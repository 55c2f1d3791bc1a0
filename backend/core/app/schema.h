// Records: plain C++ structs described once, which gives them JSON output in
// member order, validation of JSON and query/path text with the location of
// every problem, and their JSON Schema for /openapi.json.
//
// Declaring a record:
//
//   struct LogsQuery {
//     std::int64_t lines = 200;
//     std::optional<std::string> level;          // optional members may be absent or null
//     static void rules(qx::schema::Rules<LogsQuery>& r) {
//       r(&LogsQuery::lines).ge(1).le(2000).with_default().doc("number of lines");
//     }
//   };
//   QX_RECORD(LogsQuery, lines, level)           // at namespace scope, after the struct
//
// Member types: bool, integers, double, std::string, qx::Json (any value),
// std::optional<T>, std::vector<T>, NamedMap<T> (object, insertion order),
// std::map<std::string, T>, std::shared_ptr<const T> (output only, see
// below), value sets (enums with a ValueSet specialisation),
// other records, AnyJson (any JSON value, for records declared in headers),
// and leaf types that provide the leaf hooks write_leaf, read_leaf,
// schema_leaf, label_leaf and, for query and path text, parse_leaf (found by
// argument-dependent lookup; see ZonedTime and IsoDate in core/app/envelope.h).
// A leaf may add write_leaf(TextWriter&, const T&) so that answers skip the
// JSON value on their way to text.
//
// A std::shared_ptr<const T> member is a value shared with a cache that never
// changes it: it is written as the value (null when empty) and its schema is
// the value's. Its JSON text is made once, on first output, and every later
// answer that carries the same value copies that text, so that big cached
// answers cost a copy rather than a rewrite.
// A member that is neither std::optional nor marked with_default() is required
// on input. Output always carries every member (null when empty).
//
// Thread-safety: everything here is stateless or initialised once (rules are
// built on first use under the language's static-initialisation guarantee);
// safe from any thread. SchemaCtx is single-threaded.
//
// This header uses only the forward declaration of the JSON type: all JSON
// operations go through the small functions of namespace jv below, defined in
// schema.cpp.
#pragma once
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.h"

// Describes a record for the schema layer. Place it at namespace scope in the
// record's own namespace, after the struct, listing the members in the order
// JSON output should have them. The record's name in /openapi.json is T.
#define QX_RECORD(T, ...)                                \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))            \
  [[maybe_unused]] inline std::string qx_record_name(const T*) { return #T; }

namespace qx::schema {

// ---------------------------------------------------------------------------
// Validation problems

using LocPart = std::variant<std::string, std::int64_t>;
using Loc = std::vector<LocPart>;

struct FieldError {
  Loc loc;           // "path" | "query" | "body", then names and list positions
  std::string msg;   // the validator's message
  std::string type;  // the validator's error type, e.g. "greater_than_equal"
};

// Thrown by request parsing; the application answers it with 400 BAD_REQUEST
// "参数校验失败" and detail.errors (see validation_detail).
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const { return errors_; }

 private:
  std::vector<FieldError> errors_;
};

// {"errors":[{"loc":[...],"msg":..,"type":..,"path":"a.0.b","message":..}, ...]}
Json validation_detail(const std::vector<FieldError>& errors);

// Collects problems while one part of a request is read; keeps the current location.
class Reader {
 public:
  explicit Reader(std::string root);

  class Scope {
   public:
    explicit Scope(Reader& r) : r_(&r) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { r_->loc_.pop_back(); }

   private:
    Reader* r_;
  };
  // Enters a member or list position until the returned scope ends.
  [[nodiscard]] Scope at(std::string_view key);
  [[nodiscard]] Scope at_index(std::size_t index);

  void fail(std::string_view type, std::string msg);
  std::size_t error_count() const { return errors_.size(); }
  std::vector<FieldError>& errors() { return errors_; }

  // Bounds the dates read from query and path text (see IsoDate's parse_leaf):
  // today is the China date in days since 1970-01-01; unset, any date reads.
  void bound_dates(std::int32_t today) { today_ = today; }
  std::optional<std::int32_t> today() const { return today_; }
  // How many years after today the date being read may lie (set per member).
  void set_date_years_ahead(int years) { date_years_ahead_ = years; }
  int date_years_ahead() const { return date_years_ahead_; }

 private:
  Loc loc_;
  std::vector<FieldError> errors_;
  std::optional<std::int32_t> today_;
  int date_years_ahead_ = 1;
};

// ---------------------------------------------------------------------------
// Field rules: limits, names, documentation and defaults of record members.

class FieldRule {
 public:
  FieldRule& ge(double v) { ge_ = v; return *this; }
  FieldRule& gt(double v) { gt_ = v; return *this; }
  FieldRule& le(double v) { le_ = v; return *this; }
  FieldRule& lt(double v) { lt_ = v; return *this; }
  // Length of a text (in characters) or of a list.
  FieldRule& min_length(std::size_t n) { min_len_ = n; return *this; }
  FieldRule& max_length(std::size_t n) { max_len_ = n; return *this; }
  // RE2 syntax, searched anywhere in the text unless anchored (^...$). Keep to
  // the common subset of RE2 and ECMAScript: the same text goes to /openapi.json.
  // Throws std::invalid_argument for a pattern that does not compile.
  FieldRule& pattern(std::string regex);
  // The text must be one of these.
  FieldRule& one_of(std::vector<std::string> values) { one_of_ = std::move(values); return *this; }
  // A name the user gives (stored and shown on one line): NUL and the other
  // C0 control characters except tab are refused.
  FieldRule& no_controls() { no_controls_ = true; return *this; }
  // Search text: C0 control characters are taken out before the checks and
  // before the text is used (blank ones become a space, the others go), so
  // that a stray NUL can neither break a full-text query nor change its words.
  FieldRule& drop_controls() { drop_controls_ = true; return *this; }
  // A text the caller may write in more than one form (a security code, say):
  // `read` gives the one form the members' users take, before the checks; a
  // text it does not know it gives back as it came, for the user to refuse.
  // On a list of texts, each one is read.
  FieldRule& read_as(std::string (*read)(std::string_view)) { read_ = read; return *this; }
  // A date parameter may lie this many years after today (default one):
  // for expiries of listed contracts, which run years ahead.
  FieldRule& years_ahead(int years) { years_ahead_ = years; return *this; }
  FieldRule& doc(std::string text) { doc_ = std::move(text); return *this; }
  // The member's name on the wire when it differs from the C++ name.
  FieldRule& name(std::string json_name) { name_ = std::move(json_name); return *this; }
  // The member may be left out; it then keeps the value the struct gives it.
  FieldRule& with_default() { with_default_ = true; return *this; }

  bool has_default() const { return with_default_; }
  int date_years_ahead() const { return years_ahead_; }
  const std::optional<std::string>& json_name() const { return name_; }

  // Checks of a value that was read without problems; the first limit that
  // fails adds one problem at the reader's current location.
  void check_number(double v, Reader& r) const;
  void check_text(std::string_view v, Reader& r) const;
  // Applies drop_controls() and read_as() to a text that was read; before the checks.
  void clean_text(std::string& v) const;
  void check_size(std::size_t n, Reader& r) const;  // lists and objects
  // Adds the limits and the documentation to a property or parameter schema.
  void annotate(Json& schema) const;

 private:
  struct Compiled;
  std::optional<double> ge_, gt_, le_, lt_;
  std::optional<std::size_t> min_len_, max_len_;
  std::string pattern_text_;
  std::shared_ptr<const Compiled> pattern_;
  std::vector<std::string> one_of_;
  std::string doc_;
  std::optional<std::string> name_;
  bool with_default_ = false;
  int years_ahead_ = 1;
  bool no_controls_ = false;
  bool drop_controls_ = false;
  std::string (*read_)(std::string_view) = nullptr;
};

// Which members a record's input gave, by wire name. A record that holds a
// member `present` of this type (left out of QX_RECORD, so it is neither
// written nor read as a field) has it filled when it is read from JSON: a
// member given as null counts as given. Output never shows it.
class Presence {
 public:
  void add(std::string_view name) { names_.emplace_back(name); }
  bool has(std::string_view name) const {
    for (const auto& n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  bool operator==(const Presence&) const = default;

 private:
  std::vector<std::string> names_;
};

template <class T>
concept HasPresence = requires(T& t) {
  { t.present } -> std::same_as<Presence&>;
};

// The member rules of one record, by member name: what Rules<T> gathers, seen
// without the record's type.
class RuleSet {
 public:
  const FieldRule* find(std::string_view member) const {
    for (const auto& [n, rule] : items_) {
      if (n == member) return &rule;
    }
    return nullptr;
  }

 protected:
  // The rule of the member with this name, created on first use.
  FieldRule& rule_named(std::string_view member) {
    for (auto& [n, rule] : items_) {
      if (n == member) return rule;
    }
    return items_.emplace_back(std::string(member), FieldRule{}).second;
  }

 private:
  std::vector<std::pair<std::string, FieldRule>> items_;
};

// The rules of one record type, filled by its static rules(Rules<T>&) function.
template <class T>
class Rules : public RuleSet {
 public:
  // A rule over the whole record, run once after its members were all read
  // without problems; it reports with r.fail at the record's own location.
  Rules& check(std::function<void(const T&, Reader&)> fn) {
    check_ = std::move(fn);
    return *this;
  }
  const std::function<void(const T&, Reader&)>& record_check() const { return check_; }

  // The rule of a member, created on first use. Throws std::logic_error when
  // the pointer is not one of the record's described members.
  template <class M, class C>
  FieldRule& operator()(M C::*member) {
    static_assert(std::is_base_of_v<C, T>, "member of another type");
    const char* found = nullptr;
    boost::mp11::mp_for_each<boost::describe::describe_members<
        T, boost::describe::mod_public | boost::describe::mod_inherited>>([&](auto D) {
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(D.pointer)>, M C::*>) {
        if (D.pointer == member) found = D.name;
      }
    });
    if (!found) throw std::logic_error("rule for a member that is not described");
    return rule_named(found);
  }

 private:
  std::function<void(const T&, Reader&)> check_;
};

// ---------------------------------------------------------------------------
// Value sets: enums sent as texts. Specialise with
//   template <> struct ValueSet<Delay> {
//     static constexpr std::string_view name = "Delay";
//     static constexpr std::array<std::string_view, 4> texts = {"realtime", ...};
//   };
// where texts[i] is the text of the enumerator with the value i.

template <class E>
struct ValueSet;

template <class E>
concept ValueSetType = std::is_enum_v<E> && requires {
  ValueSet<E>::name;
  ValueSet<E>::texts;
};

template <ValueSetType E>
std::string_view text_of(E e) {
  return ValueSet<E>::texts[static_cast<std::size_t>(e)];
}

template <ValueSetType E>
std::optional<E> value_of(std::string_view text) {
  const auto& texts = ValueSet<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// An object with members in insertion order (a plain std::map sorts them).

template <class V>
struct NamedMap {
  using value_type = std::pair<std::string, V>;
  using mapped_type = V;
  std::vector<std::pair<std::string, V>> items;

  // Replaces the value of an existing key in place, else appends.
  void set(std::string key, V value) {
    for (auto& [k, v] : items) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    items.emplace_back(std::move(key), std::move(value));
  }
  const V* find(std::string_view key) const {
    for (const auto& [k, v] : items) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  bool operator==(const NamedMap&) const = default;
};

// ---------------------------------------------------------------------------
// JSON primitives used by the templates below (defined in schema.cpp).

namespace jv {
void set_null(Json& out);
void set_bool(Json& out, bool v);
void set_int(Json& out, std::int64_t v);
void set_float(Json& out, double v);  // NaN and infinities become null
void set_text(Json& out, std::string_view v);
void set_object(Json& out);
void set_array(Json& out);
void assign(Json& out, const Json& v);
// The new member (null) or element; valid until the container changes again.
Json& add_member(Json& object, std::string_view key);
Json& push_back(Json& array);

bool is_null(const Json& v);
bool is_object(const Json& v);
bool is_array(const Json& v);
const Json* find_member(const Json& object, std::string_view key);
std::size_t size(const Json& v);
const Json& at(const Json& array, std::size_t i);
void for_each_member(const Json& object, const std::function<void(std::string_view, const Json&)>& fn);

// Readers of JSON input: false (and one problem) when the value has the wrong kind.
bool read_bool(const Json& in, bool& out, Reader& r);
bool read_int(const Json& in, std::int64_t& out, Reader& r);
bool read_float(const Json& in, double& out, Reader& r);
bool read_text(const Json& in, std::string& out, Reader& r);
bool read_choice(const Json& in, std::span<const std::string_view> texts, std::size_t& index, Reader& r);
bool require_object(const Json& in, Reader& r);
bool require_array(const Json& in, Reader& r);
bool require_dict(const Json& in, Reader& r);
void missing(Reader& r);
// An integer beyond the range of the member's type: "too large" when
// negative is false, "too small" when true.
void int_out_of_range(Reader& r, bool negative);

// Readers of query and path text.
bool parse_bool(std::string_view text, bool& out, Reader& r);
bool parse_int(std::string_view text, std::int64_t& out, Reader& r);
bool parse_float(std::string_view text, double& out, Reader& r);
bool parse_choice(std::string_view text, std::span<const std::string_view> texts, std::size_t& index, Reader& r);
// False (one problem, the value logged escaped) when the text of a query or
// path parameter is not UTF-8: no route ever sees such bytes.
bool param_text_ok(std::string_view text, Reader& r);

// Schema pieces.
void schema_type(Json& out, std::string_view type, std::string_view format = {});
void schema_any(Json& out);
Json& schema_nullable(Json& out);  // {"anyOf":[<returned>, {"type":"null"}]}
Json& schema_array(Json& out);     // {"type":"array","items":<returned>}
Json& schema_map(Json& out);       // {"type":"object","additionalProperties":<returned>}
void schema_enum(Json& out, std::string_view title, std::span<const std::string_view> texts);
void schema_record(Json& out, std::string_view title);  // {"type":"object","title":..,"properties":{}}
Json& schema_property(Json& record, std::string_view name);
void schema_required(Json& record, std::string_view name);
Json& schema_default(Json& property);

// Holds one JSON value for code that sees only the forward declaration.
class Doc {
 public:
  Doc();
  ~Doc();
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;
  Json& get() { return *v_; }
  const Json& get() const { return *v_; }
  std::string dump() const;  // compact; NaN as null; bad UTF-8 replaced
  // Replaces the value with the parsed text; false (value unchanged) when the
  // reader refuses it (malformed, or nested too deep), why saying so.
  bool parse(std::string_view text, JsonRefusal& why);

 private:
  std::unique_ptr<Json> v_;
};

// A member name as JSON text with its colon: "name":
std::string key_text(std::string_view name);

// The JSON text of the value at owner (of the given type), made by make on
// first use and kept while the value lives. Safe from any thread; two
// threads asking at once may both make it.
std::shared_ptr<const std::string> cached_text(const std::shared_ptr<const void>& owner, const std::type_info& type,
                                               const std::function<std::string()>& make);
}  // namespace jv

// Writes compact JSON text straight from values, so that big answers skip
// the JSON value. The text is byte for byte what dump_json gives for the
// value write() builds: NaN and infinities as null, numbers in the same
// shortest form, the same escapes, bad UTF-8 replaced. Single-threaded.
class TextWriter {
 public:
  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void number(double v);  // NaN and infinities become null
  void text(std::string_view v);
  void json(const Json& v);  // any value, as dump_json writes it
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member whose name is already quoted with its colon (jv::key_text).
  void member(std::string_view key_text) {
    separate();
    out_ += key_text;
    comma_ = false;
  }
  void key(std::string_view name);  // a member by its plain name
  void raw(std::string_view json_text);  // one value's JSON text, as it is
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (comma_) out_ += ',';
  }
  void open(char c) {
    separate();
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  std::string out_;
  bool comma_ = false;  // a value came last: the next one needs a comma
};

// ---------------------------------------------------------------------------
// Any JSON value as a record member. A header that declares records sees only
// the forward declaration of Json, so a Json member cannot live there; this
// holder can (it shares the value; copies are cheap). Empty means null.

class AnyJson {
 public:
  AnyJson() = default;
  AnyJson(const Json& value);  // NOLINT: converts implicitly, like the value it holds
  const Json& get() const;      // the null value when empty
  bool is_null() const;
  friend bool operator==(const AnyJson& a, const AnyJson& b);

 private:
  std::shared_ptr<const Json> v_;
};

void write_leaf(Json& out, const AnyJson& v);
void write_leaf(TextWriter& w, const AnyJson& v);
void read_leaf(const Json& in, AnyJson& out, Reader& r);
void schema_leaf(Json& out, const AnyJson*);
inline std::string label_leaf(const AnyJson*) { return "Any"; }

// ---------------------------------------------------------------------------
// Type classification

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class U> struct is_optional<std::optional<U>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class U, class A> struct is_vector<std::vector<U, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class U> struct is_map<NamedMap<U>> : std::true_type {};
template <class U, class C, class A> struct is_map<std::map<std::string, U, C, A>> : std::true_type {};
template <class T> struct is_cached : std::false_type {};
template <class U> struct is_cached<std::shared_ptr<const U>> : std::true_type {
  using value_type = U;
};
template <class T> inline constexpr bool dependent_false = false;
}  // namespace detail

template <class T> inline constexpr bool is_optional_v = detail::is_optional<T>::value;
template <class T> inline constexpr bool is_vector_v = detail::is_vector<T>::value;
template <class T> inline constexpr bool is_map_v = detail::is_map<T>::value;
template <class T> inline constexpr bool is_cached_v = detail::is_cached<T>::value;
template <class T> inline constexpr bool is_text_v = std::is_same_v<T, std::string>;
template <class T> inline constexpr bool is_json_v = std::is_same_v<T, Json>;
template <class T> inline constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept RecordType = std::is_class_v<T> && boost::describe::has_describe_members<T>::value &&
                     requires(const T* p) { qx_record_name(p); };

template <class T>
concept LeafType = requires(Json& out, const Json& in, const T& v, T& w, Reader& r) {
  write_leaf(out, v);
  read_leaf(in, w, r);
  schema_leaf(out, static_cast<const T*>(nullptr));
  { label_leaf(static_cast<const T*>(nullptr)) } -> std::convertible_to<std::string>;
};

template <RecordType T>
std::string record_name() {
  return std::string(qx_record_name(static_cast<const T*>(nullptr)));
}

// A short label of a type for the names of generic records:
// Envelope<std::vector<Quote>> is named "Envelope[list[Quote]]".
template <class T>
std::string type_label() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (is_int_v<T>) return "int";
  else if constexpr (std::is_floating_point_v<T>) return "float";
  else if constexpr (is_text_v<T>) return "str";
  else if constexpr (is_json_v<T>) return "Any";
  else if constexpr (is_optional_v<T>) return "Optional[" + type_label<typename T::value_type>() + "]";
  else if constexpr (is_cached_v<T>) return type_label<typename detail::is_cached<T>::value_type>();
  else if constexpr (is_vector_v<T>) return "list[" + type_label<typename T::value_type>() + "]";
  else if constexpr (is_map_v<T>) return "dict[str, " + type_label<typename T::mapped_type>() + "]";
  else if constexpr (ValueSetType<T>) return std::string(ValueSet<T>::name);
  else if constexpr (RecordType<T>) return record_name<T>();
  else return label_leaf(static_cast<const T*>(nullptr));
}

// Wire names and rules of a record's members, in declaration order.
struct FieldInfo {
  std::string json_name;
  const FieldRule* rule = nullptr;  // null when the member has no rule
  std::string key_text;             // json_name as JSON text with its colon
};

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
const Rules<T>& rules_of() {
  static const Rules<T> rules = [] {
    Rules<T> r;
    if constexpr (requires(Rules<T>& x) { T::rules(x); }) T::rules(r);
    return r;
  }();
  return rules;
}

namespace detail {
// The names of the members a descriptor list describes, in order.
template <template <class...> class L, class... D>
constexpr std::array<const char*, sizeof...(D)> member_names(const L<D...>*) {
  return {D::name...};
}
// The field list of a record from its member names and rules (schema.cpp):
// built by one plain function rather than once per record type.
std::vector<FieldInfo> make_fields(std::span<const char* const> names, const RuleSet& rules);
}  // namespace detail

template <RecordType T>
const std::vector<FieldInfo>& fields_of() {
  static constexpr auto names = detail::member_names(static_cast<const Members<T>*>(nullptr));
  static const std::vector<FieldInfo> fields = detail::make_fields(names, rules_of<T>());
  return fields;
}

// Calls fn(member pointer, FieldInfo) for each member in order.
template <RecordType T, class F>
void for_each_field(F&& fn) {
  const auto& fields = fields_of<T>();
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto D) { fn(D.pointer, fields[i++]); });
}

namespace detail {
template <class P> struct member_of;
template <class M, class C> struct member_of<M C::*> { using type = M; };
}  // namespace detail
template <class P>
using member_t = typename detail::member_of<std::remove_cv_t<P>>::type;

// ---------------------------------------------------------------------------
// Output
//
// A record's members are visited by one fold over its descriptors in one
// function per record; the work on a member is a call of the function made
// for the member's type, shared by every record with a member of that type.

template <class T>
void write(Json& out, const T& v);
template <class T>
void write_text(TextWriter& w, const T& v);

namespace detail {
template <class T, template <class...> class L, class... D>
void write_members(Json& out, const T& v, const L<D...>*) {
  [[maybe_unused]] const auto& fields = fields_of<T>();
  [[maybe_unused]] std::size_t i = 0;
  (write(jv::add_member(out, fields[i++].json_name), v.*D::pointer), ...);
}
template <class T, template <class...> class L, class... D>
void write_members_text(TextWriter& w, const T& v, const L<D...>*) {
  [[maybe_unused]] const auto& fields = fields_of<T>();
  [[maybe_unused]] std::size_t i = 0;
  ((w.member(fields[i++].key_text), write_text(w, v.*D::pointer)), ...);
}
}  // namespace detail

template <class T>
void write(Json& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) jv::set_bool(out, v);
  else if constexpr (is_int_v<T>) jv::set_int(out, static_cast<std::int64_t>(v));
  else if constexpr (std::is_floating_point_v<T>) jv::set_float(out, static_cast<double>(v));
  else if constexpr (is_text_v<T> || std::is_same_v<T, std::string_view>) jv::set_text(out, v);
  else if constexpr (is_json_v<T>) jv::assign(out, v);
  else if constexpr (is_optional_v<T>) {
    if (v) write(out, *v);
    else jv::set_null(out);
  } else if constexpr (is_cached_v<T>) {
    if (v) write(out, *v);
    else jv::set_null(out);
  } else if constexpr (is_vector_v<T>) {
    jv::set_array(out);
    for (const auto& e : v) write(jv::push_back(out), static_cast<const typename T::value_type&>(e));
  } else if constexpr (is_map_v<T>) {
    jv::set_object(out);
    for (const auto& [k, e] : v) write(jv::add_member(out, k), e);
  } else if constexpr (ValueSetType<T>) {
    jv::set_text(out, text_of(v));
  } else if constexpr (RecordType<T>) {
    jv::set_object(out);
    detail::write_members(out, v, static_cast<const Members<T>*>(nullptr));
  } else if constexpr (LeafType<T>) {
    write_leaf(out, v);
  } else {
    static_assert(detail::dependent_false<T>, "type is not a record, value set, container or leaf type");
  }
}

// The value as a JSON value (J is the JSON type; the default is qx::Json).
template <class T, class J = Json>
J to_json(const T& v) {
  J out;
  write(out, v);
  return out;
}

namespace detail {
// True when a member name repeats: the JSON value keeps the first place and
// the last value of a repeated name, which the text must show as well.
bool has_repeats(std::span<const std::string_view> keys);

template <class M>
bool has_repeated_keys(const M& map) {
  if constexpr (!std::is_same_v<M, NamedMap<typename M::mapped_type>>) {
    return false;  // std::map keys are unique
  } else {
    std::size_t n = map.items.size();
    if (n < 2) return false;
    if (n <= 8) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (map.items[i].first == map.items[j].first) return true;
        }
      }
      return false;
    }
    std::vector<std::string_view> keys;
    keys.reserve(n);
    for (const auto& item : map.items) keys.emplace_back(item.first);
    return has_repeats(keys);
  }
}
}  // namespace detail

// Writes the value as text, the same text as dumping what write() builds.
template <class T>
void write_text(TextWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (is_int_v<T>) w.integer(static_cast<std::int64_t>(v));
  else if constexpr (std::is_floating_point_v<T>) w.number(static_cast<double>(v));
  else if constexpr (is_text_v<T> || std::is_same_v<T, std::string_view>) w.text(v);
  else if constexpr (is_json_v<T>) w.json(v);
  else if constexpr (is_optional_v<T>) {
    if (v) write_text(w, *v);
    else w.null();
  } else if constexpr (is_cached_v<T>) {
    if (!v) return w.null();
    w.raw(*jv::cached_text(v, typeid(typename detail::is_cached<T>::value_type), [&] {
      TextWriter inner;
      write_text(inner, *v);
      return inner.take();
    }));
  } else if constexpr (is_vector_v<T>) {
    w.begin_array();
    for (const auto& e : v) write_text(w, static_cast<const typename T::value_type&>(e));
    w.end_array();
  } else if constexpr (is_map_v<T>) {
    if (detail::has_repeated_keys(v)) {
      jv::Doc doc;
      write(doc.get(), v);
      w.json(doc.get());
      return;
    }
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_text(w, e);
    }
    w.end_object();
  } else if constexpr (ValueSetType<T>) {
    w.text(text_of(v));
  } else if constexpr (RecordType<T>) {
    w.begin_object();
    detail::write_members_text(w, v, static_cast<const Members<T>*>(nullptr));
    w.end_object();
  } else if constexpr (requires { write_leaf(w, v); }) {
    write_leaf(w, v);
  } else if constexpr (LeafType<T>) {
    jv::Doc doc;
    write_leaf(doc.get(), v);
    w.json(doc.get());
  } else {
    static_assert(detail::dependent_false<T>, "type is not a record, value set, container or leaf type");
  }
}

// The value as compact JSON text.
template <class T>
std::string to_json_text(const T& v) {
  TextWriter w;
  write_text(w, v);
  return w.take();
}

// ---------------------------------------------------------------------------
// Input: JSON

// Applies the member's rule to a value that was read without problems: texts
// are cleaned first, then every limit is checked.
template <class T>
void check_rule(T& v, const FieldRule& rule, Reader& r) {
  if constexpr (is_optional_v<T>) {
    if (v) check_rule(*v, rule, r);
  } else if constexpr (is_int_v<T>) {
    rule.check_number(static_cast<double>(v), r);
  } else if constexpr (std::is_floating_point_v<T>) {
    rule.check_number(static_cast<double>(v), r);
  } else if constexpr (is_text_v<T>) {
    rule.clean_text(v);
    rule.check_text(v, r);
  } else if constexpr (is_vector_v<T> || is_map_v<T>) {
    if constexpr (is_vector_v<T>) {
      if constexpr (is_text_v<typename T::value_type>) {
        for (auto& e : v) rule.clean_text(e);
      }
    }
    rule.check_size(v.size(), r);
  }
}

template <class T>
void assign_int(std::int64_t wide, T& out, Reader& r) {
  if (wide < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (wide > 0 && static_cast<std::uint64_t>(wide) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
    jv::int_out_of_range(r, wide < 0);
    return;
  }
  out = static_cast<T>(wide);
}

template <class T>
void read(const Json& in, T& out, Reader& r);

namespace detail {
// One member of a record read from the record's JSON object.
template <class M>
void read_member(const Json& in, M& out, const FieldInfo& f, Presence* present, Reader& r) {
  const Json* value = jv::find_member(in, f.json_name);
  auto scope = r.at(f.json_name);
  if (!value) {
    if (!is_optional_v<M> && !(f.rule && f.rule->has_default())) jv::missing(r);
    return;
  }
  if (present) present->add(f.json_name);
  std::size_t before = r.error_count();
  read(*value, out, r);
  if (f.rule && r.error_count() == before) check_rule(out, *f.rule, r);
}
template <class T, template <class...> class L, class... D>
void read_members(const Json& in, T& out, Presence* present, Reader& r, const L<D...>*) {
  [[maybe_unused]] const auto& fields = fields_of<T>();
  [[maybe_unused]] std::size_t i = 0;
  (read_member(in, out.*D::pointer, fields[i++], present, r), ...);
}
}  // namespace detail

template <class T>
void read(const Json& in, T& out, Reader& r) {
  if constexpr (std::is_same_v<T, bool>) {
    jv::read_bool(in, out, r);
  } else if constexpr (is_int_v<T>) {
    std::int64_t wide = 0;
    if (jv::read_int(in, wide, r)) assign_int(wide, out, r);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (jv::read_float(in, d, r)) out = static_cast<T>(d);
  } else if constexpr (is_text_v<T>) {
    jv::read_text(in, out, r);
  } else if constexpr (is_json_v<T>) {
    jv::assign(out, in);
  } else if constexpr (is_optional_v<T>) {
    if (jv::is_null(in)) {
      out.reset();
    } else {
      typename T::value_type v{};
      read(in, v, r);
      out = std::move(v);
    }
  } else if constexpr (is_vector_v<T>) {
    if (!jv::require_array(in, r)) return;
    std::size_t n = jv::size(in);
    out.clear();
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto scope = r.at_index(i);
      typename T::value_type v{};
      read(jv::at(in, i), v, r);
      out[i] = std::move(v);
    }
  } else if constexpr (is_map_v<T>) {
    if (!jv::require_dict(in, r)) return;
    out = T{};
    jv::for_each_member(in, [&](std::string_view key, const Json& value) {
      auto scope = r.at(key);
      typename T::mapped_type v{};
      read(value, v, r);
      if constexpr (std::is_same_v<T, NamedMap<typename T::mapped_type>>) {
        out.set(std::string(key), std::move(v));
      } else {
        out[std::string(key)] = std::move(v);
      }
    });
  } else if constexpr (ValueSetType<T>) {
    std::size_t index = 0;
    if (jv::read_choice(in, ValueSet<T>::texts, index, r)) out = static_cast<T>(index);
  } else if constexpr (RecordType<T>) {
    if (!jv::require_object(in, r)) return;
    // A given object starts from its own type's defaults, not from the
    // default value the enclosing record gives the member.
    out = T{};
    const std::size_t before_members = r.error_count();
    Presence* present = nullptr;
    if constexpr (HasPresence<T>) present = &out.present;
    detail::read_members(in, out, present, r, static_cast<const Members<T>*>(nullptr));
    if (r.error_count() == before_members) {
      if (const auto& check = rules_of<T>().record_check()) check(out, r);
    }
  } else if constexpr (LeafType<T>) {
    read_leaf(in, out, r);
  } else {
    static_assert(detail::dependent_false<T>, "type is not a record, value set, container or leaf type");
  }
}

// Reads a whole value; throws ValidationError (locations start with root).
template <class T>
T from_json(const Json& in, std::string root = "body") {
  Reader r(std::move(root));
  T out{};
  read(in, out, r);
  if (r.error_count()) throw ValidationError(std::move(r.errors()));
  return out;
}

// ---------------------------------------------------------------------------
// Input: query and path text

template <class T>
void parse_text(std::string_view text, T& out, Reader& r) {
  if constexpr (std::is_same_v<T, bool>) {
    jv::parse_bool(text, out, r);
  } else if constexpr (is_int_v<T>) {
    std::int64_t wide = 0;
    if (jv::parse_int(text, wide, r)) assign_int(wide, out, r);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (jv::parse_float(text, d, r)) out = static_cast<T>(d);
  } else if constexpr (is_text_v<T>) {
    out.assign(text);
  } else if constexpr (is_optional_v<T>) {
    typename T::value_type v{};
    parse_text(text, v, r);
    out = std::move(v);
  } else if constexpr (ValueSetType<T>) {
    std::size_t index = 0;
    if (jv::parse_choice(text, ValueSet<T>::texts, index, r)) out = static_cast<T>(index);
  } else if constexpr (requires(T& w) { parse_leaf(text, w, r); }) {
    parse_leaf(text, out, r);
  } else {
    static_assert(detail::dependent_false<T>, "query and path parameters take scalars, value sets or lists of them");
  }
}

// Query items in order, names and values percent-decoded ("+" is a space).
using QueryItems = std::vector<std::pair<std::string, std::string>>;
QueryItems parse_query(std::string_view raw);

namespace detail {
// One member of a parameters record from the path, else from the query.
template <class M>
void read_param(const std::vector<std::string>& path_names, const std::vector<std::string>& path_values,
                const QueryItems& query, M& out, const FieldInfo& f, Reader& path_reader, Reader& query_reader) {
  for (std::size_t i = 0; i < path_names.size(); ++i) {
    if (path_names[i] != f.json_name) continue;
    if constexpr (!is_vector_v<M>) {
      auto scope = path_reader.at(f.json_name);
      std::size_t before = path_reader.error_count();
      path_reader.set_date_years_ahead(f.rule ? f.rule->date_years_ahead() : 1);
      if (!jv::param_text_ok(path_values[i], path_reader)) return;
      parse_text(path_values[i], out, path_reader);
      if (f.rule && path_reader.error_count() == before) check_rule(out, *f.rule, path_reader);
    }
    return;
  }
  Reader& r = query_reader;
  auto scope = r.at(f.json_name);
  std::size_t before = r.error_count();
  r.set_date_years_ahead(f.rule ? f.rule->date_years_ahead() : 1);
  if constexpr (is_vector_v<M>) {
    M values;
    for (const auto& [k, v] : query) {
      if (k != f.json_name) continue;
      auto item = r.at_index(values.size());
      typename M::value_type e{};
      if (jv::param_text_ok(v, r)) parse_text(v, e, r);
      values.push_back(std::move(e));
    }
    if (values.empty()) {
      if (!(f.rule && f.rule->has_default())) jv::missing(r);
      return;
    }
    out = std::move(values);
  } else {
    const std::string* last = nullptr;
    for (const auto& [k, v] : query) {
      if (k == f.json_name) last = &v;
    }
    if (!last) {
      if (!is_optional_v<M> && !(f.rule && f.rule->has_default())) jv::missing(r);
      return;
    }
    if (!jv::param_text_ok(*last, r)) return;
    parse_text(*last, out, r);
  }
  if (f.rule && r.error_count() == before) check_rule(out, *f.rule, r);
}
template <class P, template <class...> class L, class... D>
void read_params(const std::vector<std::string>& path_names, const std::vector<std::string>& path_values,
                 const QueryItems& query, P& out, Reader& path_reader, Reader& query_reader, const L<D...>*) {
  [[maybe_unused]] const auto& fields = fields_of<P>();
  [[maybe_unused]] std::size_t i = 0;
  (read_param(path_names, path_values, query, out.*D::pointer, fields[i++], path_reader, query_reader), ...);
}
}  // namespace detail

// Fills the parameters record P from the matched path values and the query.
// Members named in path_names come from the path, the others from the query;
// a list member takes every value of its name, a scalar the last one.
template <RecordType P>
void read_params(const std::vector<std::string>& path_names, const std::vector<std::string>& path_values,
                 const QueryItems& query, P& out, Reader& path_reader, Reader& query_reader) {
  detail::read_params(path_names, path_values, query, out, path_reader, query_reader,
                      static_cast<const Members<P>*>(nullptr));
}

// ---------------------------------------------------------------------------
// JSON Schema (OpenAPI 3.1 components)

enum class Mode { Input, Output };

// Collects component schemas while operations are described. Input and output
// schemas of a record differ only in which members are required; a record used
// both ways with different schemas becomes "Name-Input" and "Name-Output".
class SchemaCtx {
 public:
  SchemaCtx();
  ~SchemaCtx();
  SchemaCtx(const SchemaCtx&) = delete;
  SchemaCtx& operator=(const SchemaCtx&) = delete;

  // Writes a reference to the component into out. Returns the component's
  // schema to fill when it is new in this mode, else null. Throws
  // std::logic_error when another C++ type already has this name.
  Json* component(Json& out, const std::string& name, const std::type_info& type, Mode mode);
  // Puts the components into doc["components"]["schemas"] and resolves every
  // reference in doc to its final name.
  void finish(Json& doc);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
void schema_of(Json& out, SchemaCtx& ctx, Mode mode);

namespace detail {
// What describing a record needs of one member, without the member's type:
// the schemas of the record types are written by one plain loop
// (record_schema), and only the member types' own functions are made per type.
struct MemberOps {
  void (*schema)(Json& out, SchemaCtx& ctx, Mode mode);
  void (*write_value)(Json& out, const void* value);  // the member's value as JSON
  bool optional;  // std::optional: may be left out on input
  bool list;      // std::vector: a query parameter that repeats
};

template <class M>
void write_erased(Json& out, const void* value) {
  write(out, *static_cast<const M*>(value));
}

// A record's fields, the operations of its members and the members of its
// default-made value, in member order.
struct RecordTable {
  const std::vector<FieldInfo>* fields;
  std::span<const MemberOps> members;
  std::span<const void* const> defaults;
};

template <class T, template <class...> class L, class... D>
RecordTable make_record_table(const L<D...>*) {
  static constexpr std::array<MemberOps, sizeof...(D)> members = {
      MemberOps{&schema_of<member_t<decltype(D::pointer)>>, &write_erased<member_t<decltype(D::pointer)>>,
                is_optional_v<member_t<decltype(D::pointer)>>, is_vector_v<member_t<decltype(D::pointer)>>}...};
  [[maybe_unused]] static const T defaults{};
  static const std::array<const void*, sizeof...(D)> values = {static_cast<const void*>(&(defaults.*D::pointer))...};
  return {&fields_of<T>(), members, values};
}

template <RecordType T>
RecordTable record_table() {
  return make_record_table<T>(static_cast<const Members<T>*>(nullptr));
}

// Fills a new component with the record's schema: properties in member
// order, their limits, defaults and the required ones (schema.cpp).
void record_schema(Json& component, std::string_view name, SchemaCtx& ctx, Mode mode, const RecordTable& table);
}  // namespace detail

template <class T>
void schema_of(Json& out, SchemaCtx& ctx, Mode mode) {
  if constexpr (std::is_same_v<T, bool>) jv::schema_type(out, "boolean");
  else if constexpr (is_int_v<T>) jv::schema_type(out, "integer");
  else if constexpr (std::is_floating_point_v<T>) jv::schema_type(out, "number");
  else if constexpr (is_text_v<T>) jv::schema_type(out, "string");
  else if constexpr (is_json_v<T>) jv::schema_any(out);
  else if constexpr (is_optional_v<T>) schema_of<typename T::value_type>(jv::schema_nullable(out), ctx, mode);
  else if constexpr (is_cached_v<T>) schema_of<typename detail::is_cached<T>::value_type>(out, ctx, mode);
  else if constexpr (is_vector_v<T>) schema_of<typename T::value_type>(jv::schema_array(out), ctx, mode);
  else if constexpr (is_map_v<T>) schema_of<typename T::mapped_type>(jv::schema_map(out), ctx, mode);
  else if constexpr (ValueSetType<T>) {
    // Value sets look the same both ways: always one component.
    if (Json* c = ctx.component(out, std::string(ValueSet<T>::name), typeid(T), Mode::Output)) {
      jv::schema_enum(*c, ValueSet<T>::name, ValueSet<T>::texts);
    }
  } else if constexpr (RecordType<T>) {
    const std::string name = record_name<T>();
    Json* c = ctx.component(out, name, typeid(T), mode);
    if (!c) return;
    detail::record_schema(*c, name, ctx, mode, detail::record_table<T>());
  } else if constexpr (LeafType<T>) {
    schema_leaf(out, static_cast<const T*>(nullptr));
  } else {
    static_assert(detail::dependent_false<T>, "type is not a record, value set, container or leaf type");
  }
}

}  // namespace qx::schema
