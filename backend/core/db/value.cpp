#include "core/db/value.h"

#include <fmt/format.h>

#include <stdexcept>

#include "core/base/time.h"

namespace qx::db {

std::int64_t Value::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (auto* d = std::get_if<DateDays>(&v_)) return d->days;
  if (auto* t = std::get_if<InstantUs>(&v_)) return t->us;
  throw std::bad_variant_access();
}

double Value::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return static_cast<double>(as_int());
}

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return as_int() != 0;
}

const std::string& Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  throw std::invalid_argument("value is not text: " + debug_string());
}

const std::vector<Value>& Value::as_list() const {
  if (auto* l = std::get_if<ValueList>(&v_)) return **l;
  throw std::bad_variant_access();
}

std::string Value::debug_string() const {
  struct V {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(DateDays d) const { return "DATE " + iso_date(d.days); }
    std::string operator()(InstantUs t) const { return "TIMESTAMP " + iso_utc_micros(t.us); }
    std::string operator()(const ValueList& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l->size(); ++i) {
        if (i) out += ", ";
        out += (*l)[i].debug_string();
      }
      return out + "]";
    }
  };
  return std::visit(V{}, v_);
}

bool Value::operator==(const Value& o) const {
  if (is_list() && o.is_list()) return as_list() == o.as_list();
  return v_ == o.v_;
}

}  // namespace qx::db
