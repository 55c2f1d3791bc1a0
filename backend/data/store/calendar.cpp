#include "data/store/calendar.h"

#include <algorithm>
#include <stdexcept>

#include "core/base/log.h"
#include "core/db/duck.h"

namespace qx {
namespace {

const log::Logger lg("quibex.calendar");

constexpr std::int32_t hms(int h, int m, int s = 0) { return h * 3600 + m * 60 + s; }
constexpr std::int64_t kUsPerSecond = 1'000'000;

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int weekday(std::int32_t days) { return static_cast<int>(((days + 3) % 7 + 7) % 7); }
bool weekday_rule(std::int32_t days) { return weekday(days) < 5; }

const Session& require_session(std::string_view market) {
  const Session* s = session_of(market);
  if (!s) throw std::invalid_argument("market without trading sessions: " + std::string(market));
  return *s;
}

// The market's local date and microseconds since local midnight at t.
struct LocalClock {
  std::int32_t date;
  std::int64_t tod_us;
};
LocalClock local_clock(SysTime t, tz::Zone z) {
  const tz::LocalTime local = tz::to_local(t, z);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  return {static_cast<std::int32_t>(day.time_since_epoch().count()),
          std::chrono::duration_cast<std::chrono::microseconds>(local - day).count()};
}

SysTime from_china(tz::LocalTime t) { return tz::from_local(t, tz::Zone::Shanghai); }
SysTime now_or(std::optional<SysTime> t) { return t ? *t : std::chrono::system_clock::now(); }

std::mutex g_installed_mu;
std::shared_ptr<TradingCalendar> g_installed;

}  // namespace

const std::map<std::string, Session, std::less<>>& SESSIONS() {
  static const std::map<std::string, Session, std::less<>> table = {
      {"cn", {tz::Zone::Shanghai, hms(9, 15), {{hms(9, 30), hms(11, 30)}, {hms(13, 0), hms(15, 0)}}, hms(17, 0)}},
      {"hk", {tz::Zone::HongKong, hms(9, 0), {{hms(9, 30), hms(12, 0)}, {hms(13, 0), hms(16, 0)}}, hms(16, 10)}},
      {"us", {tz::Zone::NewYork, hms(4, 0), {{hms(9, 30), hms(16, 0)}}, hms(20, 0)}},
      {"jp", {tz::Zone::Tokyo, hms(8, 0), {{hms(9, 0), hms(11, 30)}, {hms(12, 30), hms(15, 30)}}, hms(16, 0)}},
      {"kr", {tz::Zone::Seoul, hms(8, 30), {{hms(9, 0), hms(15, 30)}}, hms(16, 0)}},
      {"cf",
       {tz::Zone::Shanghai,
        hms(8, 55),
        {{hms(9, 0), hms(10, 15)}, {hms(10, 30), hms(11, 30)}, {hms(13, 30), hms(15, 0)}},
        hms(15, 15)}},
      {"cffex", {tz::Zone::Shanghai, hms(9, 25), {{hms(9, 30), hms(11, 30)}, {hms(13, 0), hms(15, 0)}}, hms(15, 15)}},
      {"gf",
       {tz::Zone::NewYork, hms(0, 0), {{hms(0, 0), hms(17, 0)}, {hms(18, 0), hms(23, 59, 59)}}, hms(23, 59, 59)}},
  };
  return table;
}

const Session* session_of(std::string_view market) {
  const auto& t = SESSIONS();
  auto it = t.find(market);
  return it == t.end() ? nullptr : &it->second;
}

std::string_view CAL_MARKET(std::string_view market) {
  if (market == "cn" || market == "cf" || market == "cffex") return "cn";
  if (market == "us" || market == "gf") return "us";
  return market;
}

TradingCalendar::TradingCalendar() : days_(std::make_shared<const Days>()) {}

TradingCalendar::TradingCalendar(std::shared_ptr<db::DuckDB> duck)
    : duck_(std::move(duck)), days_(std::make_shared<const Days>()) {
  reload();
}

bool TradingCalendar::reload() {
  if (!duck_) return true;
  try {
    std::map<std::string, std::vector<std::int32_t>> dates;
    auto read = [&](const char* sql, std::string_view param) {
      std::vector<std::int32_t> out;
      for (const auto& row : duck_->rows(sql, {param})) {
        if (const auto* d = row[0].get_if<db::DateDays>()) out.push_back(d->days);
      }
      return out;
    };
    dates["cn"] =
        read("SELECT DISTINCT date FROM trade_calendar WHERE market = ? AND is_open ORDER BY date", "cn");
    for (const auto& [market, symbol] : BENCHMARK) {
      dates[std::string(market)] = read("SELECT DISTINCT date FROM bars_daily WHERE symbol = ? ORDER BY date", symbol);
    }
    set_dates(dates);
    return true;
  } catch (const std::exception& e) {
    lg.exception("trading calendar reload failed; keeping the days loaded before", e);
    return false;
  }
}

void TradingCalendar::set_dates(const std::map<std::string, std::vector<std::int32_t>>& dates) {
  auto next = std::make_shared<Days>();
  for (const auto& [market, list] : dates) {
    std::vector<std::int32_t> v = list;
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (!v.empty()) next->emplace(market, std::move(v));
  }
  std::shared_ptr<const Days> frozen = std::move(next);
  std::lock_guard<std::mutex> lock(mu_);
  days_.swap(frozen);
}

std::shared_ptr<const TradingCalendar::Days> TradingCalendar::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return days_;
}

namespace {
bool trades(const std::map<std::string, std::vector<std::int32_t>, std::less<>>& days, std::string_view market,
            std::int32_t date) {
  auto it = days.find(CAL_MARKET(market));
  if (it != days.end()) {
    const auto& v = it->second;
    if (date >= v.front() && date <= v.back()) return std::binary_search(v.begin(), v.end(), date);
  }
  return weekday_rule(date);
}
}  // namespace

bool TradingCalendar::is_trading_day(std::string_view market, std::int32_t date) const {
  return trades(*snapshot(), market, date);
}

std::int32_t TradingCalendar::prev_trading_day(std::string_view market, std::int32_t date, int n) const {
  const auto days = snapshot();
  for (int i = 0; i < std::max(n, 1); ++i) {
    --date;
    while (!trades(*days, market, date)) --date;
  }
  return date;
}

std::int32_t TradingCalendar::next_trading_day(std::string_view market, std::int32_t date, int n) const {
  const auto days = snapshot();
  for (int i = 0; i < std::max(n, 1); ++i) {
    ++date;
    while (!trades(*days, market, date)) ++date;
  }
  return date;
}

std::vector<std::int32_t> TradingCalendar::trading_days(std::string_view market, std::int32_t start,
                                                        std::int32_t end) const {
  std::vector<std::int32_t> out;
  const auto days = snapshot();
  for (std::int32_t d = start; d <= end; ++d) {
    if (trades(*days, market, d)) out.push_back(d);
  }
  return out;
}

std::vector<std::int32_t> TradingCalendar::stored_days(std::string_view market) const {
  const auto days = snapshot();
  auto it = days->find(CAL_MARKET(market));
  return it == days->end() ? std::vector<std::int32_t>{} : it->second;
}

void set_calendar(std::shared_ptr<TradingCalendar> calendar) {
  std::lock_guard<std::mutex> lock(g_installed_mu);
  g_installed = std::move(calendar);
}

std::shared_ptr<TradingCalendar> get_calendar() {
  std::lock_guard<std::mutex> lock(g_installed_mu);
  if (!g_installed) g_installed = std::make_shared<TradingCalendar>();
  return g_installed;
}

bool is_trading_day(std::string_view market, std::int32_t date) { return get_calendar()->is_trading_day(market, date); }
std::int32_t prev_trading_day(std::string_view market, std::int32_t date, int n) {
  return get_calendar()->prev_trading_day(market, date, n);
}
std::int32_t next_trading_day(std::string_view market, std::int32_t date, int n) {
  return get_calendar()->next_trading_day(market, date, n);
}
std::vector<std::int32_t> trading_days(std::string_view market, std::int32_t start, std::int32_t end) {
  return get_calendar()->trading_days(market, start, end);
}

Phase market_phase(std::string_view market, std::optional<SysTime> t) {
  const Session* s = session_of(market);
  if (!s || s->sessions.empty()) return Phase::closed;
  const LocalClock lc = local_clock(now_or(t), s->tz);
  if (!is_trading_day(market, lc.date)) return Phase::closed;
  const auto us = [](std::int32_t sec) { return sec * kUsPerSecond; };
  if (lc.tod_us < us(s->pre_start)) return Phase::closed;
  if (lc.tod_us < us(s->sessions.front().start)) return Phase::pre;
  for (std::size_t i = 0; i < s->sessions.size(); ++i) {
    const auto& span = s->sessions[i];
    if (lc.tod_us >= us(span.start) && lc.tod_us < us(span.end)) return Phase::open;
    if (i + 1 < s->sessions.size() && lc.tod_us >= us(span.end) && lc.tod_us < us(s->sessions[i + 1].start)) {
      return Phase::lunch;
    }
  }
  return lc.tod_us < us(s->post_end) ? Phase::post : Phase::closed;
}

Phase market_phase(std::string_view market, tz::LocalTime china_time) {
  return market_phase(market, from_china(china_time));
}

SysTime session_close(std::string_view market, std::int32_t date) {
  const Session& s = require_session(market);
  return tz::at_local(date, std::chrono::seconds(s.sessions.back().end), s.tz);
}

std::int32_t last_session_date(std::string_view market, std::optional<SysTime> t) {
  const Session& s = require_session(market);
  const LocalClock lc = local_clock(now_or(t), s.tz);
  if (is_trading_day(market, lc.date) && lc.tod_us >= s.sessions.back().end * kUsPerSecond) return lc.date;
  return prev_trading_day(market, lc.date);
}

std::int32_t last_session_date(std::string_view market, tz::LocalTime china_time) {
  return last_session_date(market, from_china(china_time));
}

std::int32_t current_session_date(std::string_view market, std::optional<SysTime> t) {
  const Session& s = require_session(market);
  const LocalClock lc = local_clock(now_or(t), s.tz);
  if (is_trading_day(market, lc.date) && lc.tod_us >= s.pre_start * kUsPerSecond) return lc.date;
  return prev_trading_day(market, lc.date);
}

std::int32_t current_session_date(std::string_view market, tz::LocalTime china_time) {
  return current_session_date(market, from_china(china_time));
}

double session_elapsed_ratio(std::string_view market, SysTime t) {
  const Session& s = require_session(market);
  const LocalClock lc = local_clock(t, s.tz);
  const double now_min = static_cast<double>(lc.tod_us) / (60.0 * kUsPerSecond);
  // Bounds count in whole minutes; a bound's seconds are ignored.
  const auto minutes = [](std::int32_t sec) { return static_cast<double>(sec / 3600 * 60 + sec % 3600 / 60); };
  double total = 0, done = 0;
  for (const auto& span : s.sessions) {
    const double a = minutes(span.start), b = minutes(span.end);
    total += b - a;
    if (now_min >= b) {
      done += b - a;
    } else if (now_min >= a) {
      done += now_min - a;
    }
  }
  if (total <= 0) return 0.0;
  return std::clamp(done / total, 0.0, 1.0);
}

double session_elapsed_ratio(std::string_view market, tz::LocalTime china_time) {
  return session_elapsed_ratio(market, from_china(china_time));
}

tz::Zone market_tz(std::string_view market) { return require_session(market).tz; }

}  // namespace qx
