#include "core/base/tz.h"

#include <date/tz.h>

#include <array>
#include <stdexcept>
#include <string>

namespace qx::tz {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"Asia/Shanghai", "Asia/Hong_Kong",
                                                      "America/New_York", "Asia/Tokyo", "Asia/Seoul"};

// Zone lookups walk the database by name; resolving the five once keeps the
// per-call cost to the transition search.
const date::time_zone* zone_ptr(Zone z) {
  static const std::array<const date::time_zone*, 5> zones = [] {
    std::array<const date::time_zone*, 5> out{};
    for (std::size_t i = 0; i < kNames.size(); ++i) out[i] = date::locate_zone(kNames[i]);
    return out;
  }();
  return zones[static_cast<std::size_t>(z)];
}

using Micros = std::chrono::microseconds;

date::sys_time<Micros> to_date_sys(SysTime t) {
  return date::sys_time<Micros>{std::chrono::duration_cast<Micros>(t.time_since_epoch())};
}

}  // namespace

std::string_view zone_name(Zone z) { return kNames[static_cast<std::size_t>(z)]; }

std::optional<Zone> zone_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Zone>(i);
  return std::nullopt;
}

std::optional<Zone> zone_of_market(std::string_view market) {
  if (market == "cn" || market == "cf" || market == "cffex") return Zone::Shanghai;
  if (market == "hk") return Zone::HongKong;
  if (market == "us") return Zone::NewYork;
  if (market == "jp") return Zone::Tokyo;
  if (market == "kr") return Zone::Seoul;
  return std::nullopt;
}

LocalTime to_local(SysTime t, Zone z) {
  auto local = zone_ptr(z)->to_local(to_date_sys(t));
  return LocalTime{std::chrono::duration_cast<Micros>(local.time_since_epoch())};
}

SysTime from_local(LocalTime local, Zone z) {
  date::local_time<Micros> lt{local.time_since_epoch()};
  auto sys = zone_ptr(z)->to_sys(lt, date::choose::earliest);
  return SysTime{std::chrono::duration_cast<SysTime::duration>(sys.time_since_epoch())};
}

std::chrono::seconds utc_offset(SysTime t, Zone z) {
  return zone_ptr(z)->get_info(to_date_sys(t)).offset;
}

std::int32_t local_date(SysTime t, Zone z) {
  auto local = to_local(t, z);
  return static_cast<std::int32_t>(std::chrono::floor<std::chrono::days>(local).time_since_epoch().count());
}

std::int32_t china_date(SysTime t) { return local_date(t, Zone::Shanghai); }

std::optional<LocalTime> make_local(int year, unsigned month, unsigned day, unsigned hour,
                                    unsigned minute, unsigned second, std::uint32_t micros) {
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                  std::chrono::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || micros > 999999) return std::nullopt;
  std::chrono::local_days days{std::chrono::sys_days{ymd}.time_since_epoch()};
  return LocalTime{days} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second} + Micros{micros};
}

SysTime at_local(std::int32_t days, std::chrono::microseconds time_of_day, Zone z) {
  LocalTime lt{std::chrono::days{days} + time_of_day};
  return from_local(lt, z);
}

}  // namespace qx::tz
