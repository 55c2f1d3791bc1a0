// Cron triggers in a market time zone (China time for every task of the
// registry): the fire times of one or several cron expressions, over the
// system time-zone database.
//
// Expression form: five fields "minute hour day month weekday", each "*",
// a number, a range "a-b", any of these with a step "/n", or a comma list of
// them. Weekdays take 0-7 (0 and 7 are Sunday) or mon..sun; months 1-12 or
// jan..dec. A time matches when every field matches (unlike classic cron,
// a restricted day and a restricted weekday must both match).
//
// CronTrigger values are immutable; all members are safe to call from any thread.
#pragma once
#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/base/tz.h"

namespace qx::sched {

class CronExpr {
 public:
  // Throws std::invalid_argument naming the field for a malformed expression.
  static CronExpr parse(std::string_view text);

  const std::string& text() const { return text_; }
  bool matches_day(int month, int day, int weekday_mon0) const;
  bool matches_time(int hour, int minute) const { return hours_[hour] && minutes_[minute]; }
  // The first matching (hour, minute) at or after the given one on a day, or nullopt.
  std::optional<std::pair<int, int>> first_time_from(int hour, int minute) const;

 private:
  std::string text_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1..31
  std::bitset<13> months_;    // 1..12
  std::bitset<7> weekdays_;   // 0 = Monday .. 6 = Sunday
};

// The union of one or more expressions: fires at each time any of them fires,
// once when several coincide.
class CronTrigger {
 public:
  // Throws std::invalid_argument for an empty list or a malformed expression.
  CronTrigger(const std::vector<std::string_view>& exprs, tz::Zone zone = tz::Zone::Shanghai);

  // The first fire time strictly after t (whole minutes), or nullopt when
  // none falls within the next five years (an impossible date such as 31 February).
  std::optional<SysTime> next_after(SysTime t) const;
  // The first fire time at or after t.
  std::optional<SysTime> next_at_or_after(SysTime t) const;

  tz::Zone zone() const { return zone_; }
  const std::vector<CronExpr>& exprs() const { return exprs_; }
  // The expressions joined by " | ".
  std::string describe() const;

 private:
  std::vector<CronExpr> exprs_;
  tz::Zone zone_;
};

}  // namespace qx::sched
