/*
 * Turns the raw body of a worker's message into typed values and refuses it by throwing at the
 * first broken rule. The readers share one path: decode parses the body to its last byte, then
 * field checks run on the parsed values, and the caller gets them only if all checks passed. Task
 * results are also compared with the symbols and day axis that were sent. No state is kept between
 * calls, so the caller supplies what a message is checked against, such as the next call number.
 */
#include "services/strategy_code/message_check.h"

#include <cmath>
#include <exception>

#include "core/base/utf8.h"

namespace qx::strategy {
namespace {

[[noreturn]] void breach(const std::string& what) { throw worker_broke_protocol(what); }

// Decodes a whole body; a body that does not parse, or parses with bytes
// left over, is the worker breaking the protocol.
template <class F>
void decode(std::string_view body, F&& parse) {
  try {
    ByteReader rd(body);
    parse(rd);
    if (!rd.done()) breach("bytes after the message");
  } catch (const QxError&) {
    // Passes on unchanged, so a breach raised inside the try is not wrapped in a second one; other
    // standard exceptions become a breach carrying their own text.
    throw;
  } catch (const std::exception& e) {
    breach(e.what());
  }
}

void check_text(std::string_view text, const char* what) {
  // Length goes first, so an overlong text is refused without being scanned.
  if (text.size() > kMaxTextBytes) breach(std::string(what) + " too long");
  if (!valid_utf8(text)) breach(std::string(what) + " not UTF-8");
}

void check_texts(std::span<const std::string> texts, const char* what) {
  if (texts.size() > kMaxLogLines) breach(std::string("too many ") + what);
  for (const auto& t : texts) check_text(t, what);
}

void check_finite(const std::optional<double>& v, const char* what) {
  if (v && !std::isfinite(*v)) breach(std::string(what) + " not finite");
}

void check_flags(std::span<const std::uint8_t> flags) {
  for (std::uint8_t f : flags)
    if (f > 1) breach("a signal flag other than 0 or 1");
}

void check_result(const Result& r, const SentSymbol& sent, std::span<const std::int64_t> day_ords) {
  if (r.symbol != sent.symbol) breach("a result for a symbol not sent in that place");
  const std::size_t n = r.idx.size();
  if (r.pos.size() != n || r.entry.size() != n || r.exit.size() != n || (r.rank && r.rank->size() != n))
    breach("result arrays of different lengths");
  if (r.mv_missing < 0 || static_cast<std::uint64_t>(r.mv_missing) > sent.ords.size())
    breach("a missing-value count beyond the symbol's bars");
  // Returns before the walk below, which would refuse empty arrays for a symbol that has bars on
  // the axis.
  if (r.skipped) {
    if (n != 0 || r.rank || r.mv_missing != 0) breach("signals for a skipped symbol");
    return;
  }
  // idx and pos are not the strategy's to choose: they are the symbol's bars
  // on the axis, found by the walk the worker made.
  std::size_t k = 0;
  // With bars on days 10, 12, 15 and an axis of 10, 11, 12, the walk gives (0, 0) and (2, 1), so
  // idx must be 0, 2 and pos 0, 1. Testing k against n first keeps the reads inside the arrays.
  for_each_bar_on_axis(sent.ords, day_ords, [&](std::size_t at, std::size_t i) {
    // A negative number never equals a row or a bar here.
    if (k >= n || static_cast<std::size_t>(r.idx[k]) != at || static_cast<std::size_t>(r.pos[k]) != i)
      breach("days or bars that are not the symbol's");
    ++k;
  });
  // The walk catches missing entries; this catches extra ones left after it ends.
  if (k != n) breach("days or bars that are not the symbol's");
  check_flags(r.entry);
  check_flags(r.exit);
}

}  // namespace

void check_results(std::span<const Result> results, std::span<const SentSymbol> sent,
                   std::span<const std::int64_t> day_ords) {
  // Must precede the loop, which indexes sent by the position in results.
  if (results.size() != sent.size()) breach("results for another batch");
  for (std::size_t i = 0; i < results.size(); ++i) check_result(results[i], sent[i], day_ords);
}

void check_log(std::span<const std::string> lines) { check_texts(lines, "log lines"); }

TaskAnswer read_results(std::string_view body, std::span<const SentSymbol> sent,
                        std::span<const std::int64_t> day_ords) {
  TaskAnswer a;
  decode(body, [&](ByteReader& rd) { get_results(rd, sent.size(), a.results, a.log); });
  check_results(a.results, sent, day_ords);
  check_log(a.log);
  return a;
}

StrategyInfo read_info(std::string_view body) {
  StrategyInfo info;
  decode(body, [&](ByteReader& rd) { info = get_info(rd); });
  for (const auto& [name, value] : info.params) check_text(name, "a parameter name");
  for (const auto& v : info.risk) check_finite(v, "a risk value");
  const EntryFilters& f = info.filters;
  for (double v : {f.min_list_days, f.min_amount_ma20, f.min_price})
    if (!std::isfinite(v)) breach("a filter value not finite");
  // The pair may be absent, and so may either bound in it; an absent bound passes.
  if (f.total_mv) {
    check_finite(f.total_mv->first, "a market value bound");
    check_finite(f.total_mv->second, "a market value bound");
  }
  check_texts(info.entry_reason, "entry reasons");
  check_texts(info.exit_reason, "exit reasons");
  check_log(info.log);
  return info;
}

QxError read_error(std::string_view body) {
  // Empty until the parse fills it; decode throws if that fails, so the uses below always find a
  // value.
  std::optional<QxError> e;
  decode(body, [&](ByteReader& rd) { e = get_error(rd); });
  const std::string& code = e->code();
  if (code.empty() || code.size() > 64 ||
      code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
    breach("a malformed error code");
  if (e->http_status() < 400 || e->http_status() > 599) breach("an error status outside 400-599");
  check_text(e->message(), "an error message");
  return *e;
}

void check_status(const Message& m) {
  if (!m.body.empty()) breach("a status message with a body");
}

void check_call_begun(const Message& m, std::uint64_t next, std::uint64_t calls) {
  std::uint64_t number = 0;
  decode(m.body, [&](ByteReader& rd) { number = rd.get<std::uint64_t>(); });
  // The order of these tests only picks the reason given, since any number but next is refused.
  // With next 1 and calls 3, 0 is a repeat, 1 passes, 2 is out of turn and 3 is beyond the work.
  // The caller advances next afterwards.
  if (calls == 0) breach("a call begun without work");
  if (number < next) breach("a call announced twice");
  if (number >= calls) breach("more calls than the work holds");
  if (number > next) breach("a call announced out of turn");
}

// Uses the same limit as check_text, so a valid text cut here is not refused there for its length
// or a split character.
std::string fit_text(std::string_view text) { return std::string(utf8_prefix(text, kMaxTextBytes)); }

}  // namespace qx::strategy
