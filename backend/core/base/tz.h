// Market time zones: conversions between UTC instants and the wall-clock time
// of the exchanges the backend serves (China, Hong Kong, New York, Tokyo,
// Seoul), over the system's time-zone database. Data normalisers read source
// times without a zone through it; the scheduler and the trading calendar use
// it for session times and market dates.
// All functions are safe to call from any thread; the zone database is loaded
// once on first use.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/time.h"

namespace qx::tz {

enum class Zone : std::uint8_t { Shanghai, HongKong, NewYork, Tokyo, Seoul };

// A wall-clock reading in some zone (no offset attached), in microseconds.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// "Asia/Shanghai", "Asia/Hong_Kong", "America/New_York", "Asia/Tokyo", "Asia/Seoul".
std::string_view zone_name(Zone z);
// The zone of an IANA name among the five above, else nullopt.
std::optional<Zone> zone_from_name(std::string_view name);
// The exchange zone of a market id: cn, cf and cffex China; hk Hong Kong;
// us New York; jp Tokyo; kr Seoul. Markets without an exchange clock of their
// own (gf, pm, crypto) and unknown ids give nullopt.
std::optional<Zone> zone_of_market(std::string_view market);

// The wall-clock time in the zone at instant t.
LocalTime to_local(SysTime t, Zone z);
// The instant at which the zone's clocks show `local`. A reading that falls
// into a daylight-saving gap (New York in spring) gives the instant the gap
// ends; a reading that occurs twice (autumn) gives the earlier instant.
SysTime from_local(LocalTime local, Zone z);
// The zone's offset from UTC at instant t.
std::chrono::seconds utc_offset(SysTime t, Zone z);

// The calendar date (days since 1970-01-01) of instant t in the zone.
std::int32_t local_date(SysTime t, Zone z);
std::int32_t china_date(SysTime t);

// Builds a wall-clock reading from its fields; nullopt for an impossible date
// or time (month 13, February 30, hour 24).
std::optional<LocalTime> make_local(int year, unsigned month, unsigned day, unsigned hour = 0,
                                    unsigned minute = 0, unsigned second = 0,
                                    std::uint32_t micros = 0);
// The instant of a date's wall-clock time in the zone (date in days since 1970-01-01).
SysTime at_local(std::int32_t days, std::chrono::microseconds time_of_day, Zone z);

}  // namespace qx::tz
