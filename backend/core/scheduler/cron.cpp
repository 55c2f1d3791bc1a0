/*
 * Turns five-field cron text into sets of allowed values and finds the next instant in a time zone
 * that a group of such expressions allows. Parsing expands each field into flags indexed by value,
 * which are then packed into the bitsets of a CronExpr. A CronTrigger searches day by day on the
 * local wall clock: the day test comes first, then the earliest hour and minute left in that day,
 * and the earliest candidate among its expressions wins. The winner is converted to system time
 * and returned only if it is later than the time asked about.
 */
#include "core/scheduler/cron.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace qx::sched {

namespace {

using namespace std::chrono;

struct FieldDef {
  const char* name;
  int lo;
  int hi;
  const std::vector<std::string_view>* names;  // names[i] stands for lo + i
  // The value of names[0]. It is separate from lo because weekdays start at 0 while "mon" is 1;
  // "mar" at index 2 with base 1 gives 3.
  int name_base;
};

const std::vector<std::string_view> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                    "jul", "aug", "sep", "oct", "nov", "dec"};
// Numbered as classic cron: mon = 1 .. sun = 7 (0 is Sunday as well).
const std::vector<std::string_view> kDayNames = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

[[noreturn]] void bad(const FieldDef& f, std::string_view part) {
  throw std::invalid_argument("bad cron " + std::string(f.name) + " field: '" + std::string(part) + "'");
}

int parse_value(const FieldDef& f, std::string_view s) {
  // Names must match in full, in any letter case. Other text falls through to the number parser,
  // so "January" ends as an error.
  if (f.names) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::size_t i = 0; i < f.names->size(); ++i)
      if ((*f.names)[i] == lower) return f.name_base + static_cast<int>(i);
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it can't use, so the end pointer is checked
  // too; otherwise "5x" would pass as 5.
  if (ec != std::errc() || p != s.data() + s.size() || v < f.lo || v > f.hi) bad(f, s);
  return v;
}

// The set of values of one field, as a vector of flags indexed by value.
std::vector<bool> parse_field(const FieldDef& f, std::string_view text) {
  // Sized hi + 1 so that a value is its own index; for days and months, index 0 exists but stays
  // false.
  std::vector<bool> out(static_cast<std::size_t>(f.hi + 1), false);
  if (text.empty()) bad(f, text);
  std::size_t start = 0;
  // The test is <= so that a trailing comma gives one more, empty part, which is rejected: "1,"
  // fails instead of reading as "1".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.empty()) bad(f, text);
    int step = 1;
    std::string_view range = part;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      auto st = part.substr(slash + 1);
      auto [p, ec] = std::from_chars(st.data(), st.data() + st.size(), step);
      if (ec != std::errc() || p != st.data() + st.size() || step < 1) bad(f, part);
      range = part.substr(0, slash);
    }
    int a = f.lo, b = f.hi;
    if (range != "*") {
      if (auto dash = range.find('-'); dash != std::string_view::npos) {
        a = parse_value(f, range.substr(0, dash));
        b = parse_value(f, range.substr(dash + 1));
      } else {
        a = parse_value(f, range);
        // A single number with a step runs to the end of the field: minute "5/20" gives 5, 25 and
        // 45. Without a step it stands for itself.
        b = part.find('/') != std::string_view::npos ? f.hi : a;
      }
    }
    // Ranges don't wrap around: "fri-mon" is 5 to 1 and is refused.
    if (a > b) bad(f, part);
    for (int v = a; v <= b; v += step) out[static_cast<std::size_t>(v)] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

template <std::size_t N>
void fill(std::bitset<N>& bits, const std::vector<bool>& flags, int offset = 0) {
  for (std::size_t v = 0; v < flags.size(); ++v)
    if (flags[v]) bits.set(static_cast<std::size_t>(static_cast<int>(v) + offset));
}

// 1830 days, enough to span the usual four-year gap between leap days, while a date that never
// comes still ends the search.
constexpr int kSearchDays = 366 * 5;

}  // namespace

CronExpr CronExpr::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 5)
    throw std::invalid_argument("a cron expression has five fields: '" + std::string(text) + "'");

  static const FieldDef kMinute{"minute", 0, 59, nullptr, 0};
  static const FieldDef kHour{"hour", 0, 23, nullptr, 0};
  static const FieldDef kDay{"day", 1, 31, nullptr, 0};
  static const FieldDef kMonth{"month", 1, 12, &kMonthNames, 1};
  static const FieldDef kWeekday{"weekday", 0, 7, &kDayNames, 1};

  CronExpr e;
  e.text_ = std::string(text);
  fill(e.minutes_, parse_field(kMinute, fields[0]));
  fill(e.hours_, parse_field(kHour, fields[1]));
  fill(e.days_, parse_field(kDay, fields[2]));
  fill(e.months_, parse_field(kMonth, fields[3]));
  auto wd = parse_field(kWeekday, fields[4]);
  // Moves cron numbering to Monday = 0: "mon" is 1 and sets bit 0, while 0 and 7 both set bit 6,
  // so Sunday is one flag however it was written.
  for (int v = 0; v <= 7; ++v)
    if (wd[static_cast<std::size_t>(v)]) e.weekdays_.set(static_cast<std::size_t>(v == 0 || v == 7 ? 6 : v - 1));
  return e;
}

bool CronExpr::matches_day(int month, int day, int weekday_mon0) const {
  return months_[static_cast<std::size_t>(month)] && days_[static_cast<std::size_t>(day)] &&
         weekdays_[static_cast<std::size_t>(weekday_mon0)];
}

// The minute limit holds only in the starting hour; later hours begin at minute 0. From 9:50, "30
// 9,13 * * *" finds nothing left in hour 9 and gives 13:30.
std::optional<std::pair<int, int>> CronExpr::first_time_from(int hour, int minute) const {
  for (int h = hour; h < 24; ++h) {
    if (!hours_[static_cast<std::size_t>(h)]) continue;
    for (int m = h == hour ? minute : 0; m < 60; ++m)
      if (minutes_[static_cast<std::size_t>(m)]) return std::pair{h, m};
  }
  return std::nullopt;
}

CronTrigger::CronTrigger(const std::vector<std::string_view>& exprs, tz::Zone zone) : zone_(zone) {
  if (exprs.empty()) throw std::invalid_argument("a cron trigger needs at least one expression");
  for (auto e : exprs) exprs_.push_back(CronExpr::parse(e));
}

std::string CronTrigger::describe() const {
  std::string out;
  for (const auto& e : exprs_) {
    if (!out.empty()) out += " | ";
    out += e.text();
  }
  return out;
}

std::optional<SysTime> CronTrigger::next_after(SysTime t) const {
  // Work on the zone's wall clock, whole minutes: the first candidate is the
  // minute after the one t lies in.
  tz::LocalTime local = floor<minutes>(tz::to_local(t, zone_)) + minutes(1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto day0 = floor<days>(local);
    auto tod = duration_cast<minutes>(local - day0);
    int h0 = static_cast<int>(tod.count() / 60), m0 = static_cast<int>(tod.count() % 60);
    std::optional<tz::LocalTime> best;
    for (int d = 0; d < kSearchDays; ++d) {
      auto day = day0 + days(d);
      if (best && day > floor<days>(*best)) break;
      year_month_day ymd{sys_days{day.time_since_epoch()}};
      // iso_encoding counts Monday as 1 and Sunday as 7; subtracting 1 gives the index used by
      // weekdays_.
      int wd = static_cast<int>(weekday{sys_days{day.time_since_epoch()}}.iso_encoding()) - 1;
      int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
      int dom = static_cast<int>(static_cast<unsigned>(ymd.day()));
      for (const auto& e : exprs_) {
        if (!e.matches_day(month, dom, wd)) continue;
        // The starting hour and minute apply to the first day only; later days are searched from
        // midnight.
        auto hm = d == 0 ? e.first_time_from(h0, m0) : e.first_time_from(0, 0);
        if (!hm) continue;
        tz::LocalTime cand = tz::LocalTime{day.time_since_epoch()} + hours(hm->first) + minutes(hm->second);
        if (!best || cand < *best) best = cand;
      }
      if (best) break;
    }
    if (!best) return std::nullopt;
    SysTime sys = tz::from_local(*best, zone_);
    // A wall-clock time that the zone skips or repeats can map back to t or
    // earlier; look further in that case.
    if (sys > t) return sys;
    local = *best + minutes(1);
  }
  return std::nullopt;
}

// next_after is strict and works in whole minutes, so one microsecond is taken off: 09:30:00
// becomes 09:29:59.999999, whose next minute is 09:30 again.
std::optional<SysTime> CronTrigger::next_at_or_after(SysTime t) const {
  return next_after(t - std::chrono::microseconds(1));
}

}  // namespace qx::sched
