// The Sina provider family: the quote-line implementations (sina.hq_batch,
// sina.hq_hk, sina.hq_us) over sina_hq.h, and the list and history datasets of
// the Sina Finance site (sina_lists.cpp, sina_history.cpp). Each dataset is
// two steps: a site adapter that turns the answer into a raw table whose
// columns carry the dataset's own names (代码, 最新价, date, close, ...), and
// a normaliser from that raw table to the canonical table.
//
// Callers: bind_all_providers (bind_sina_providers), the tests and benchmark.
// Thread-safety: the functions are safe from any thread; the session-date
// hook is set once at start.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "data/router/capability.h"

namespace qx {
void bind_sina_providers();
}

namespace qx::sina {

// The international commodities quoted by default, with the names the source
// gives them (GL_CODES), and the reverse lookup (GL_BY_NAME).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> GL_CODES = {{
    {"GC", "COMEX黄金"}, {"SI", "COMEX白银"}, {"CL", "NYMEX原油"}, {"HG", "COMEX铜"}, {"NG", "NYMEX天然气"}}};
std::optional<std::string_view> gl_by_name(std::string_view name);
std::optional<std::string_view> gl_name(std::string_view code);

// The mainland session date (days since 1970-01-01) that the whole-market
// list's times of day belong to. Until the trading calendar installs its own,
// the China date of the current time.
using SessionDateFn = std::function<std::int32_t()>;
void set_session_date_hook(SessionDateFn fn);
std::int32_t current_session_date();

// ---- quote lines --------------------------------------------------------------
// The mainland normaliser: lines parsed, amplitude added, then fill_from_shares
// (the process context). One warning per answer with skipped lines.
Table norm_hq(std::string_view text, SysTime now);
Table norm_hq_hk(std::string_view text, SysTime now);
Table norm_hq_us(std::string_view text);

// ---- normalisers of the site datasets (raw tables with the dataset's columns)
Table norm_a_spot(const Table& raw, SysTime now);
Table norm_a_daily(const Table& raw);
Table norm_hfq(const Table& raw);
Table norm_daily_basic(const Table& raw);
Table norm_trade_dates(const Table& raw);
Table norm_a_minute(const Table& raw);
Table norm_index_spot(const Table& raw, SysTime now);
Table norm_hk_index_spot(const Table& raw, SysTime now);
Table norm_hk_spot(const Table& raw);
Table norm_gl_spot(const RawAnswer& raw);
Table norm_etf_spot(const Table& raw, SysTime now);

// Binders of the three source files.
void bind_quote_lines();
void bind_lists();
void bind_histories();

}  // namespace qx::sina
