#include "data/providers/sina_hq.h"

#include <cctype>
#include <thread>

#include "core/base/log.h"
#include "core/base/tz.h"
#include "data/endpoints.h"
#include "data/http.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::sina {
namespace {

const log::Logger lg("quibex.data.sina");

using data::SPOT_COLUMNS;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

double nz(double v) { return v == 0 ? nan_value() : v; }
double positive(double v) { return v > 0 ? v : nan_value(); }
bool zero_or_nan(double v) { return std::isnan(v) || v == 0; }

int digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads "YYYY-MM-DD" or "YYYY/MM/DD" and "HH:MM[:SS]" as a wall-clock time of
// a fixed-offset zone (China and Hong Kong have kept UTC+8 since 1991), caching
// the instant of the last date's midnight: thousands of lines share one date.
class LocalClock {
 public:
  explicit LocalClock(tz::Zone zone) : zone_(zone) {}

  std::optional<std::int64_t> utc_micros(std::string_view date, std::string_view time) {
    date = data::trim_text(date);
    time = data::trim_text(time);
    if (date.size() != 10) return std::nullopt;
    bool ok = true;
    int y = digits(date, 0, 4, ok);
    int mo = digits(date, 5, 2, ok);
    int d = digits(date, 8, 2, ok);
    if (!ok || (date[4] != '-' && date[4] != '/') || date[7] != date[4]) return std::nullopt;
    if (time.size() != 5 && time.size() != 8) return std::nullopt;
    int h = digits(time, 0, 2, ok);
    int mi = digits(time, 3, 2, ok);
    int s = time.size() == 8 ? digits(time, 6, 2, ok) : 0;
    if (!ok || time[2] != ':' || (time.size() == 8 && time[5] != ':') || h > 23 || mi > 59 || s > 59)
      return std::nullopt;
    std::int64_t key = (static_cast<std::int64_t>(y) * 100 + mo) * 100 + d;
    if (key != last_key_) {
      auto local = tz::make_local(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
      if (!local) return std::nullopt;
      last_midnight_us_ = to_micros(tz::from_local(*local, zone_));
      last_key_ = key;
    }
    return last_midnight_us_ + ((static_cast<std::int64_t>(h) * 60 + mi) * 60 + s) * 1'000'000LL;
  }

 private:
  tz::Zone zone_;
  std::int64_t last_key_ = -1;
  std::int64_t last_midnight_us_ = 0;
};

// Column pointers of a spot table, filled row by row.
struct SpotBuilder {
  Table t;
  Column *symbol, *name, *price, *change, *change_pct, *open, *high, *low, *prev_close, *volume, *amount,
      *suspended, *ts, *pe = nullptr, *total_mv;
  std::optional<std::int64_t> latest;

  explicit SpotBuilder(bool with_pe) : t(data::empty_table(SPOT_COLUMNS)) {
    if (with_pe) t.add("pe", ColType::F64);
    symbol = &t.col("symbol");
    name = &t.col("name");
    price = &t.col("price");
    change = &t.col("change");
    change_pct = &t.col("change_pct");
    open = &t.col("open");
    high = &t.col("high");
    low = &t.col("low");
    prev_close = &t.col("prev_close");
    volume = &t.col("volume");
    amount = &t.col("amount");
    suspended = &t.col("suspended");
    ts = &t.col("ts");
    total_mv = &t.col("total_mv");
    if (with_pe) pe = &t.col("pe");
  }

  // Pads every column not set for this row with a missing value.
  void finish_row() {
    const std::size_t n = symbol->size();
    for (auto& c : t.columns())
      if (c.size() < n) c.push_null();
  }

  void stamp(std::int64_t us) {
    ts->push_int(us);
    if (!latest || us > *latest) latest = us;
  }

  Table take() {
    t.as_of_us = latest;
    return std::move(t);
  }
};

void set_change(SpotBuilder& b, double price, double prev) {
  if (prev == 0 || std::isnan(prev)) {
    b.change->push(nan_value());
    b.change_pct->push(nan_value());
  } else {
    b.change->push(price - prev);
    b.change_pct->push((price - prev) / prev * 100.0);
  }
}

bool is_cn_index(std::string_view prefix, std::string_view code) {
  return (prefix == "sh" && code.starts_with("000")) || (prefix == "sz" && code.starts_with("399")) ||
         (prefix == "bj" && code.starts_with("899"));
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!data::trim_text(line).empty()) f(line);
    start = end + 1;
  }
}

}  // namespace

void SkipReport::skip(std::string reason) {
  if (skipped++ == 0) first_reason = std::move(reason);
}

void warn_skipped(std::string_view what, const SkipReport& report) {
  if (report.skipped == 0) return;
  lg.warning("{}: {} lines skipped, first: {}", what, report.skipped, report.first_reason);
}

std::string decode_answer(std::string_view gbk) {
  // Quote answers are ASCII but for the names: ASCII bytes are copied as they
  // are and only each run of multi-byte characters goes through the
  // converter, which keeps the converter's treatment of bad bytes.
  std::string out;
  out.reserve(gbk.size() + gbk.size() / 4);
  const std::size_t n = gbk.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(gbk[j]) < 0x80) ++j;
      out.append(gbk.data() + i, j - i);
      i = j;
      continue;
    }
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(gbk[j]) >= 0x80) {
      const auto lead = static_cast<unsigned char>(gbk[j]);
      const auto next = j + 1 < n ? static_cast<unsigned char>(gbk[j + 1]) : 0;
      if (lead >= 0x81 && lead <= 0xFE && next >= 0x40 && next <= 0xFE && next != 0x7F) j += 2;
      else if (lead >= 0x81 && lead <= 0xFE && next >= 0x30 && next <= 0x39 && j + 3 < n) j += 4;
      else j += 1;  // a byte that starts no character: the converter replaces it
    }
    j = std::min(j, n);
    out += data::decode_gbk(gbk.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string fetch_lines(const std::vector<std::string>& codes, const FetchContext& ctx, std::size_t batch) {
  if (codes.empty()) return {};
  if (batch == 0) batch = HQ_BATCH;
  std::string out;
  // The router's wait was recorded just before this call, a little before
  // our first request reached the service; the limiter alone would start the
  // second one an interval after that wait, a few milliseconds short of an
  // interval after the first arrived. Counting from the end of the previous
  // answer keeps the full gap at the service.
  std::optional<std::chrono::steady_clock::time_point> last_sent;
  const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(data::limiter().interval(GROUP)));
  for (std::size_t i = 0; i < codes.size(); i += batch) {
    if (last_sent) {
      auto until = std::min(*last_sent + gap, ctx.deadline);
      while (std::chrono::steady_clock::now() < until && !ctx.cancelled())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
    std::string list;
    for (std::size_t j = i; j < std::min(codes.size(), i + batch); ++j) {
      if (j > i) list += ',';
      list += codes[j];
    }
    data::RequestOptions o;
    o.headers = {{"Referer", std::string(HQ_REFERER)}};
    o.limit = i > 0;
    o.deadline = ctx.deadline;
    o.cancel = ctx.cancel;
    auto resp = data::get(GROUP, data::endpoint_url(HQ_ENDPOINT, "/list=" + list), o);
    last_sent = std::chrono::steady_clock::now();
    if (!out.empty()) out += '\n';
    out += decode_answer(resp.body);
  }
  return out;
}

std::optional<std::string> hq_code(std::string_view symbol) {
  if (!data::is_valid_symbol(symbol)) return std::nullopt;
  auto parts = data::split_symbol(symbol);
  if (parts.prefix != "SH" && parts.prefix != "SZ" && parts.prefix != "BJ") return std::nullopt;
  return lower(parts.prefix) + std::string(parts.code);
}

std::optional<std::string> hk_hq_code(std::string_view symbol) {
  if (!data::is_valid_symbol(symbol)) return std::nullopt;
  auto parts = data::split_symbol(symbol);
  if (parts.prefix != "HK" && parts.prefix != "HKI") return std::nullopt;
  return "rt_hk" + std::string(parts.code);
}

std::optional<std::string> us_hq_code(std::string_view symbol) {
  if (!data::is_valid_symbol(symbol)) return std::nullopt;
  auto parts = data::split_symbol(symbol);
  if (parts.prefix != "US") return std::nullopt;
  std::string code = lower(parts.code);
  for (auto& c : code)
    if (c == '.' || c == '-') c = '$';
  return "gb_" + code;
}

std::optional<HqLine> split_line(std::string_view line, std::string_view prefix) {
  auto assignment = data::parse_assignment(line);
  if (!assignment) return std::nullopt;
  auto [name, value] = *assignment;
  constexpr std::string_view kHead = "hq_str_";
  if (!name.starts_with(kHead)) return std::nullopt;
  name.remove_prefix(kHead.size());
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  value = data::trim_text(value);
  if (value.empty()) return std::nullopt;
  return HqLine{name, data::split_fields(value, ',')};
}

Table parse_cn_lines(std::string_view text, SysTime now, SkipReport& report) {
  SpotBuilder b(false);
  LocalClock clock(tz::Zone::Shanghai);
  const std::int64_t now_us = to_micros(now);
  for_each_line(text, [&](std::string_view raw) {
    auto line = split_line(raw, "");
    if (!line) return report.skip("not a quote line or no fields: " + std::string(data::trim_text(raw).substr(0, 40)));
    const auto& f = line->fields;
    auto code = line->code;
    if (code.size() != 8 || !all_digits(code.substr(2))) return report.skip("not a mainland code " + std::string(code));
    auto prefix = code.substr(0, 2);
    if (prefix != "sh" && prefix != "sz" && prefix != "bj") return report.skip("not a mainland code " + std::string(code));
    if (f.size() < 32) return report.skip(std::string(code) + " has " + std::to_string(f.size()) + " fields");

    double prev = data::to_num(f[2]);
    double price = data::to_num(f[3]);
    double vol = data::to_num(f[8]);
    if (is_cn_index(prefix, code.substr(2))) vol *= 100;
    std::string_view status = f.size() > 32 ? data::trim_text(f[32]) : std::string_view("00");
    bool no_trade = zero_or_nan(price) && zero_or_nan(vol);
    if (no_trade) price = prev;
    bool suspended = no_trade || (status != "00" && !status.empty() && vol == 0);

    b.symbol->push_text(upper(prefix) + ":" + std::string(code.substr(2)));
    b.name->push_text(data::norm_name(f[0]));
    b.price->push(price);
    set_change(b, price, prev);
    b.open->push(nz(data::to_num(f[1])));
    b.high->push(nz(data::to_num(f[4])));
    b.low->push(nz(data::to_num(f[5])));
    b.prev_close->push(prev);
    b.volume->push(vol);
    b.amount->push(data::to_num(f[9]));
    b.suspended->push_bool(suspended);
    b.stamp(clock.utc_micros(f[30], f[31]).value_or(now_us));
    b.finish_row();
  });
  return b.take();
}

Table parse_hk_lines(std::string_view text, SysTime now, SkipReport& report) {
  SpotBuilder b(true);
  LocalClock clock(tz::Zone::HongKong);
  const std::int64_t now_us = to_micros(now);
  for_each_line(text, [&](std::string_view raw) {
    auto line = split_line(raw, "rt_hk");
    if (!line) return report.skip("not a Hong Kong quote line or no fields: " +
                                  std::string(data::trim_text(raw).substr(0, 40)));
    const auto& f = line->fields;
    auto code = data::trim_text(line->code);
    if (code.empty()) return report.skip("empty Hong Kong code");
    if (f.size() < 19) return report.skip(std::string(code) + " has " + std::to_string(f.size()) + " fields");
    bool index = !all_digits(code);
    double prev = data::to_num(f[3]);
    double price = data::to_num(f[6]);
    double vol = data::to_num(f[12]);
    double amount = data::to_num(f[11]);
    if (index) amount *= 1000;
    bool no_trade = zero_or_nan(price) && zero_or_nan(vol);
    if (no_trade) price = prev;

    b.symbol->push_text(index ? "HKI:" + std::string(code) : data::hk_symbol(code));
    b.name->push_text(data::norm_name(f[1]));
    b.price->push(price);
    set_change(b, price, prev);
    b.open->push(nz(data::to_num(f[2])));
    b.high->push(nz(data::to_num(f[4])));
    b.low->push(nz(data::to_num(f[5])));
    b.prev_close->push(prev);
    b.volume->push(vol);
    b.amount->push(amount);
    b.pe->push(positive(data::to_num(f[13])));
    b.suspended->push_bool(no_trade);
    b.stamp(clock.utc_micros(f[17], f[18]).value_or(now_us));
    b.finish_row();
  });
  return b.take();
}

Table parse_us_lines(std::string_view text, SkipReport& report) {
  SpotBuilder b(true);
  LocalClock clock(tz::Zone::Shanghai);
  for_each_line(text, [&](std::string_view raw) {
    auto line = split_line(raw, "gb_");
    if (!line) return report.skip("not a US quote line or no fields: " + std::string(data::trim_text(raw).substr(0, 40)));
    const auto& f = line->fields;
    auto code = data::trim_text(line->code);
    if (code.empty()) return report.skip("empty US code");
    if (f.size() < 27) return report.skip(std::string(code) + " has " + std::to_string(f.size()) + " fields");
    double price = data::to_num(f[1]);
    if (zero_or_nan(price)) return report.skip(std::string(code) + " has no price");
    auto when = data::trim_text(f[3]);
    auto blank = when.find(' ');
    std::optional<std::int64_t> ts;
    if (blank != std::string_view::npos) ts = clock.utc_micros(when.substr(0, blank), when.substr(blank + 1));
    if (!ts) return report.skip(std::string(code) + " has no readable time");
    double prev = data::to_num(f[26]);

    std::string ticker = upper(code);
    for (auto& c : ticker)
      if (c == '$') c = '.';
    b.symbol->push_text("US:" + ticker);
    b.name->push_text(data::norm_name(f[0]));
    b.price->push(price);
    if (prev != 0 && !std::isnan(prev)) {
      b.change->push(price - prev);
      b.change_pct->push((price / prev - 1) * 100.0);
    } else {
      b.change->push(data::to_num(f[4]));
      b.change_pct->push(data::to_num(f[2]));
    }
    b.open->push(nz(data::to_num(f[5])));
    b.high->push(nz(data::to_num(f[6])));
    b.low->push(nz(data::to_num(f[7])));
    b.prev_close->push(prev);
    b.volume->push(data::to_num(f[10]));
    b.amount->push(nan_value());
    b.total_mv->push(positive(data::to_num(f[12])));
    b.pe->push(positive(data::to_num(f[14])));
    b.suspended->push_bool(false);
    b.stamp(*ts);
    b.finish_row();
  });
  return b.take();
}

}  // namespace qx::sina
