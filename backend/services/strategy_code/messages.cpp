/*
 * Turns tasks, strategy specs, results and strategy descriptions into bytes and back. Each put_
 * function has a get_ twin that must read the same fields with the same widths in the same order,
 * because no field names are written and a mismatch shifts everything after it. Lists carry their
 * count first, and optional parts follow a presence byte. Small helpers for texts, parameters,
 * optional numbers and filters are shared by the larger messages, so changing one changes several
 * layouts.
 */
#include "services/strategy_code/messages.h"

#include <stdexcept>

#include "core/base/errors.h"

namespace qx::strategy {
namespace {

void put_texts(ByteWriter& w, const std::vector<std::string>& v) {
  w.put<std::uint64_t>(v.size());
  for (const auto& s : v) w.put_text(s);
}
std::vector<std::string> get_texts(ByteReader& r, std::size_t max = kMaxLogLines) {
  auto n = r.get<std::uint64_t>();
  // Checked before the loop, so a huge count costs nothing: 200 texts pass under the default
  // bound, 201 throw.
  if (n > max) throw std::runtime_error("too many texts");
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(r.get_text());
  return out;
}
void put_params(ByteWriter& w, const ParamMap& p) {
  w.put<std::uint64_t>(p.size());
  for (const auto& [k, v] : p) {
    w.put_text(k);
    w.put<double>(v);
  }
}
ParamMap get_params(ByteReader& r) {
  auto n = r.get<std::uint64_t>();
  if (n > kMaxParams) throw std::runtime_error("too many parameters");
  ParamMap out;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The name is read in its own statement because C++ leaves the evaluation order of function
    // arguments open, and the value could otherwise be read first.
    auto k = r.get_text();
    out.emplace_back(std::move(k), r.get<double>());
  }
  return out;
}
void put_opt(ByteWriter& w, const std::optional<double>& v) {
  w.put<std::uint8_t>(v ? 1 : 0);
  // The number is written even when absent, as 0, so the layout does not depend on the flag.
  w.put<double>(v.value_or(0));
}
std::optional<double> get_opt(ByteReader& r) {
  bool has = r.get<std::uint8_t>() != 0;
  // Read whatever the flag says; skipping it for an absent value would leave the reader in front
  // of the filler 0.
  double v = r.get<double>();
  return has ? std::optional<double>(v) : std::nullopt;
}
void put_filters(ByteWriter& w, const EntryFilters& f) {
  w.put<std::uint8_t>(f.exclude_st);
  w.put<double>(f.min_list_days);
  w.put<double>(f.min_amount_ma20);
  w.put<double>(f.min_price);
  // This flag keeps "no band" apart from a band with both bounds open; the two bounds follow in
  // either case.
  w.put<std::uint8_t>(f.total_mv ? 1 : 0);
  put_opt(w, f.total_mv ? f.total_mv->first : std::nullopt);
  put_opt(w, f.total_mv ? f.total_mv->second : std::nullopt);
}
EntryFilters get_filters(ByteReader& r) {
  EntryFilters f;
  f.exclude_st = r.get<std::uint8_t>() != 0;
  f.min_list_days = r.get<double>();
  f.min_amount_ma20 = r.get<double>();
  f.min_price = r.get<double>();
  bool band = r.get<std::uint8_t>() != 0;
  auto low = get_opt(r);
  auto high = get_opt(r);
  if (band) f.total_mv = std::make_pair(low, high);
  return f;
}

}  // namespace

void put_spec(ByteWriter& w, const StrategySpec& s) {
  w.put_text(s.mode);
  w.put<std::uint8_t>(s.definition ? 1 : 0);
  if (s.definition) w.put_text(dump_json(*s.definition));
  w.put<std::uint8_t>(s.code ? 1 : 0);
  if (s.code) w.put_text(*s.code);
  put_params(w, s.params);
}

StrategySpec get_spec(ByteReader& r) {
  StrategySpec s;
  s.mode = r.get_text();
  if (r.get<std::uint8_t>())
    s.definition = std::make_shared<const Json>(parse_json_or_throw(r.get_text(), "task strategy definition"));
  if (r.get<std::uint8_t>()) s.code = r.get_text();
  s.params = get_params(r);
  return s;
}

void put_task(ByteWriter& w, const Task& t) {
  // The width comes from the field's type here, while get_task names std::uint64_t, so changing a
  // field's type means changing both.
  w.put(t.segment);
  w.put(t.first);
  w.put(t.count);
  put_spec(w, t.spec);
  put_filters(w, t.filters);
  w.put_array<std::int64_t>(t.day_ords);
}

Task get_task(ByteReader& r) {
  Task t;
  t.segment = r.get<std::uint64_t>();
  t.first = r.get<std::uint64_t>();
  t.count = r.get<std::uint64_t>();
  t.spec = get_spec(r);
  t.filters = get_filters(r);
  t.day_ords = r.get_array<std::int64_t>();
  return t;
}

void put_results(ByteWriter& w, const std::vector<Result>& results, const std::vector<std::string>& log) {
  w.put<std::uint64_t>(results.size());
  for (const auto& x : results) {
    w.put_text(x.symbol);
    w.put<std::uint8_t>(x.skipped);
    w.put<std::int64_t>(x.mv_missing);
    w.put_array<std::int32_t>(x.idx);
    w.put_array<std::int32_t>(x.pos);
    w.put_array<std::uint8_t>(x.entry);
    w.put_array<std::uint8_t>(x.exit);
    w.put<std::uint8_t>(x.rank ? 1 : 0);
    if (x.rank) w.put_array<double>(*x.rank);
  }
  put_texts(w, log);
}

void get_results(ByteReader& r, std::size_t expected, std::vector<Result>& results, std::vector<std::string>& log) {
  auto n = r.get<std::uint64_t>();
  // Tested before reserve, so the memory set aside follows the caller's own number and not the
  // sender's.
  if (n != expected) throw std::runtime_error("results for another batch");
  results.reserve(results.size() + n);
  for (std::uint64_t i = 0; i < n; ++i) {
    Result x;
    x.symbol = r.get_text();
    x.skipped = r.get<std::uint8_t>() != 0;
    x.mv_missing = r.get<std::int64_t>();
    x.idx = r.get_array<std::int32_t>();
    x.pos = r.get_array<std::int32_t>();
    x.entry = r.get_array<std::uint8_t>();
    x.exit = r.get_array<std::uint8_t>();
    if (r.get<std::uint8_t>()) x.rank = r.get_array<double>();
    // Results are appended to what the caller already holds, whereas the log below is replaced. A
    // throw midway leaves the results decoded so far in place.
    results.push_back(std::move(x));
  }
  log = get_texts(r);
}

void put_info(ByteWriter& w, const StrategyInfo& info) {
  put_params(w, info.params);
  // No count is written for the risk values, so both sides must agree on how many there are.
  for (const auto& v : info.risk) put_opt(w, v);
  put_filters(w, info.filters);
  put_texts(w, info.entry_reason);
  put_texts(w, info.exit_reason);
  put_texts(w, info.log);
}

StrategyInfo get_info(ByteReader& r) {
  StrategyInfo info;
  info.params = get_params(r);
  for (auto& v : info.risk) v = get_opt(r);
  info.filters = get_filters(r);
  info.entry_reason = get_texts(r);
  info.exit_reason = get_texts(r);
  info.log = get_texts(r);
  return info;
}

StrategyInfo info_of(const Strategy& s) {
  // Positional: the order must follow the fields of StrategyInfo, where the last three share a
  // type and a swap would still compile.
  return {s.params(), s.risk(), s.filters(), s.entry_reason(), s.exit_reason(), s.log()};
}

}  // namespace qx::strategy
