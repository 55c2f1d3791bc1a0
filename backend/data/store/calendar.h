// Trading calendar and sessions: whether a day trades, which phase a market
// is in at a time, which trading day a quote belongs to, which session closed
// last. A-share days come from the stored exchange calendar (`trade_calendar`,
// market "cn"), the other markets' from the stored daily bars of a benchmark
// (BENCHMARK); sessions are a fixed table per market (SESSIONS).
//
// One TradingCalendar is built by the service container, loaded from the
// market database and installed process-wide with set_calendar; the free
// functions always use the installed calendar, so code without the container
// (providers, helpers) gets the same answers. Until one is installed, a
// calendar without stored days serves (every weekday trades).
//
// Conventions: dates are days since 1970-01-01; a SysTime is an instant (UTC)
// and is converted to the market's zone (real zones with daylight saving); a
// tz::LocalTime is a time without zone and is read as China time. Sessions are
// half-open [start, end). Outside a market's stored range (and for markets
// without stored days) the weekday rule holds: Monday to Friday trade.
//
// Thread-safety: everything may be called from any thread. A reload swaps
// every market's days at once under the lock; each look-up works on one
// snapshot, so readers see the old or the new days, never a mixture.
// Errors: a market outside SESSIONS given to a function that needs a session
// is a programming error: std::invalid_argument naming it. market_phase answers
// closed for it; the trading-day functions use the weekday rule for it.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"  // qx::Phase
#include "core/base/time.h"
#include "core/base/tz.h"

namespace qx {
namespace db {
class DuckDB;
}

// A continuous trading interval, local seconds of the day, [start, end).
struct SessionSpan {
  std::int32_t start = 0;
  std::int32_t end = 0;
};

struct Session {
  tz::Zone tz;
  std::int32_t pre_start = 0;           // local seconds of the day
  std::vector<SessionSpan> sessions;    // ordered
  std::int32_t post_end = 0;            // local seconds of the day
};

// Local times in the market's own zone: cn, hk, us, jp, kr, cf, cffex, gf.
const std::map<std::string, Session, std::less<>>& SESSIONS();
// The session record of a market, or null for a market without one.
const Session* session_of(std::string_view market);

// The symbol whose stored daily bars define a market's trading days.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> BENCHMARK = {{
    {"hk", "HKI:HSI"}, {"us", "US:SPY"}, {"jp", "JPI:N225"}, {"kr", "KRI:KS11"}}};
// The market whose trading days a market uses (cn, cf, cffex -> cn; us, gf ->
// us; hk, jp, kr their own; anything else its own name, without stored days).
std::string_view CAL_MARKET(std::string_view market);

class TradingCalendar {
 public:
  // Without stored days (the weekday rule everywhere).
  TradingCalendar();
  // Over the market database; loads at once (a failure is logged and leaves
  // the calendar without stored days).
  explicit TradingCalendar(std::shared_ptr<db::DuckDB> duck);

  // Reads the A-share days (trade_calendar rows of "cn" with is_open) and each
  // BENCHMARK's bar dates, then set_dates. Without a database: nothing, true.
  // A failure keeps the days it had, is logged, and answers false.
  bool reload();
  // Replaces all markets' days at once (sorted, without repeats).
  void set_dates(const std::map<std::string, std::vector<std::int32_t>>& dates);

  bool is_trading_day(std::string_view market, std::int32_t date) const;
  // The n-th trading day strictly before / after the date (n >= 1).
  std::int32_t prev_trading_day(std::string_view market, std::int32_t date, int n = 1) const;
  std::int32_t next_trading_day(std::string_view market, std::int32_t date, int n = 1) const;
  // Trading days from start to end, both included, ascending; empty when
  // start is after end.
  std::vector<std::int32_t> trading_days(std::string_view market, std::int32_t start, std::int32_t end) const;

  // The stored days of a calendar market (after CAL_MARKET), for inspection.
  std::vector<std::int32_t> stored_days(std::string_view market) const;

 private:
  using Days = std::map<std::string, std::vector<std::int32_t>, std::less<>>;
  std::shared_ptr<const Days> snapshot() const;
  std::shared_ptr<db::DuckDB> duck_;
  mutable std::mutex mu_;
  std::shared_ptr<const Days> days_;
};

// Installs the process-wide calendar (null: back to one without stored days).
void set_calendar(std::shared_ptr<TradingCalendar> calendar);
// The installed calendar (never null).
std::shared_ptr<TradingCalendar> get_calendar();

// The installed calendar's operations.
bool is_trading_day(std::string_view market, std::int32_t date);
std::int32_t prev_trading_day(std::string_view market, std::int32_t date, int n = 1);
std::int32_t next_trading_day(std::string_view market, std::int32_t date, int n = 1);
std::vector<std::int32_t> trading_days(std::string_view market, std::int32_t start, std::int32_t end);

// The market's phase at the time (now when nullopt); closed for a market
// without a session.
Phase market_phase(std::string_view market, std::optional<SysTime> t = std::nullopt);
Phase market_phase(std::string_view market, tz::LocalTime china_time);
// The instant at which that date's last session ends (in the market's zone).
SysTime session_close(std::string_view market, std::int32_t date);
// The latest trading day whose last session has ended at the time.
std::int32_t last_session_date(std::string_view market, std::optional<SysTime> t = std::nullopt);
std::int32_t last_session_date(std::string_view market, tz::LocalTime china_time);
// The trading day a live snapshot taken at the time belongs to: today from
// pre_start on, when today trades; else the previous trading day.
std::int32_t current_session_date(std::string_view market, std::optional<SysTime> t = std::nullopt);
std::int32_t current_session_date(std::string_view market, tz::LocalTime china_time);
// Share of the day's continuous-session minutes elapsed, 0..1 (whether the
// day trades is not considered).
double session_elapsed_ratio(std::string_view market, SysTime t);
double session_elapsed_ratio(std::string_view market, tz::LocalTime china_time);
// The market's zone from SESSIONS.
tz::Zone market_tz(std::string_view market);

}  // namespace qx
