/*
 * Turns table cells into the optional numbers, dates and contract fields that the option code
 * computes with. The cell readers answer null for a missing column, and raw_option builds on them,
 * so one reader serves tables with different sets of columns. The range functions take rows from
 * up to but not including to.
 */
#include "services/derivatives/options_table.h"

#include <cmath>

namespace qx::options {

std::optional<double> finite_opt(std::optional<double> v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

std::optional<double> num_cell(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  if (!c || c->is_null(row)) return std::nullopt;
  const double v = c->number(row);
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

std::optional<std::int32_t> date_cell(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  // The type is checked because a number column also holds integers, which would otherwise pass as
  // day counts.
  if (!c || c->type != ColType::Date) return std::nullopt;
  auto v = c->integer(row);
  return v ? std::optional<std::int32_t>(std::int32_t(*v)) : std::nullopt;
}

RawOption raw_option(const Table& t, std::size_t i) {
  RawOption o;
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const Column* c = t.find(name);
    if (!c) return std::nullopt;
    auto v = c->text(i);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  o.contract = text("contract").value_or("");
  o.cp = text("cp").value_or("");
  // Strike and expiry have no null form in RawOption, so a missing cell becomes 0, as a missing
  // contract or cp becomes empty text.
  o.strike = num_cell(t, "strike", i).value_or(0);
  o.expiry = date_cell(t, "expiry", i).value_or(0);
  o.bid = num_cell(t, "bid", i);
  o.ask = num_cell(t, "ask", i);
  o.last = num_cell(t, "last", i);
  o.iv = num_cell(t, "iv", i);
  o.delta = num_cell(t, "delta", i);
  o.gamma = num_cell(t, "gamma", i);
  o.theta = num_cell(t, "theta", i);
  o.vega = num_cell(t, "vega", i);
  o.oi = num_cell(t, "oi", i);
  o.volume = num_cell(t, "volume", i);
  o.greeks_source = text("greeks_source");
  return o;
}

std::vector<RawOption> raw_options(const Table& t, std::size_t from, std::size_t to) {
  std::vector<RawOption> out;
  // from must not exceed to: the unsigned difference would wrap to a huge size.
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) out.push_back(raw_option(t, i));
  return out;
}

std::optional<double> first_number(const Column& c, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (c.is_null(i)) continue;
    const double v = c.number(i);
    if (std::isfinite(v)) return v;
  }
  return std::nullopt;
}

std::optional<SysTime> latest_instant(const Column& c, std::size_t from, std::size_t to) {
  std::optional<std::int64_t> best;
  for (std::size_t i = from; i < to; ++i) {
    auto v = c.integer(i);
    // Nulls are passed over; a range with nothing else gives null, not the epoch.
    if (v && (!best || *v > *best)) best = v;
  }
  return best ? std::optional<SysTime>(from_micros(*best)) : std::nullopt;
}

}  // namespace qx::options
