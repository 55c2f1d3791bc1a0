// The Sina site's quote lists: the whole-market A-share list, the mainland and
// Hong Kong index lists, the Hong Kong list, the ETF category list (paged
// market-centre answers of JSON records) and the international futures
// quotes (hf_ quote lines over the quote-line transport).
#include <algorithm>
#include <array>
#include <functional>

#include "core/base/log.h"
#include "core/base/tz.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/market_wire.h"
#include "data/providers/sina.h"
#include "data/providers/sina_hq.h"
#include "data/providers/sina_site.h"
#include "data/providers/spot_fill.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::sina {
namespace {

const log::Logger sina_lists_log("quibex.data.sina");

using data::SPOT_COLUMNS;
using KeyMap = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kNodePath = "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData";
// The index and fund lists answer through the lighter method of the same service.
constexpr std::string_view kNodeSimplePath = "/quotes_service/api/json_v2.php/Market_Center.getHQNodeDataSimple";
constexpr std::string_view kHkPath = "/quotes_service/api/json_v2.php/Market_Center.getHKStockData";
constexpr int kPageSize = 80;
constexpr int kMaxPages = 200;

const KeyMap kNodeKeys = {{"symbol", "代码"},    {"name", "名称"},   {"trade", "最新价"},  {"pricechange", "涨跌额"},
                          {"changepercent", "涨跌幅"}, {"open", "今开"}, {"high", "最高"},  {"low", "最低"},
                          {"settlement", "昨收"}, {"volume", "成交量"}, {"amount", "成交额"}, {"ticktime", "时间戳"}};
const KeyMap kHkKeys = {{"ticktime", "日期时间"}, {"symbol", "代码"},   {"name", "中文名称"}, {"lasttrade", "最新价"},
                        {"pricechange", "涨跌额"}, {"changepercent", "涨跌幅"}, {"prevclose", "昨收"}, {"open", "今开"},
                        {"high", "最高"},         {"low", "最低"},     {"volume", "成交量"},  {"amount", "成交额"}};

// The Hong Kong indices of the market centre's index page, asked as quote
// lines `hk<CODE>`: 1 name, 2 open, 3 previous close, 4 high, 5 low,
// 6 last price, 7 change, 8 change percent.
constexpr std::array<std::string_view, 38> kHkIndexCodes = {
    "CES100", "CES120", "CES280", "CES300", "CESA80",  "CESG10",   "CESHKM", "CSCMC",    "CSHK100", "CSHKDIV",
    "CSHKLC", "CSHKLRE", "CSHKMCS", "CSHKME", "CSHKPE", "CSHKSE",  "CSI300", "CSRHK50",  "GEM",     "HKL",
    "HSCCI",  "HSCEI",  "HSI",    "HSMBI",  "HSMOGI",  "HSMPI",    "HSTECH", "SSE180",   "SSE180GV", "SSE380",
    "SSE50",  "SSECEQT", "SSECOMP", "SSEDIV", "SSEITOP", "SSEMCAP", "SSEMEGA", "VHSI"};

// A table of text columns `names` from the quote lines of `prefix` in
// `text`; `row` gives a line's cells, or nothing to skip the line.
using LineRow = std::function<std::optional<std::vector<std::string>>(const HqLine&)>;
Table lines_table(std::string_view text, std::string_view prefix, const std::vector<std::string>& names,
                  const LineRow& row) {
  std::vector<Column> cols;
  for (const auto& c : names) cols.emplace_back(c, ColType::Text);
  Table t(std::move(cols));
  for (auto raw : data::split_fields(text, '\n')) {
    auto line = split_line(raw, prefix);
    auto cells = line ? row(*line) : std::nullopt;
    if (!cells) continue;
    for (std::size_t k = 0; k < names.size(); ++k) t.columns()[k].push_text(std::move((*cells)[k]));
  }
  return t;
}

Table hk_index_raw_from_lines(std::string_view text) {
  return lines_table(text, "hk", {"代码", "名称", "今开", "昨收", "最高", "最低", "最新价", "涨跌额", "涨跌幅"},
                     [](const HqLine& line) -> std::optional<std::vector<std::string>> {
                       if (line.fields.size() < 9) return std::nullopt;
                       std::vector<std::string> cells = {std::string(line.code)};
                       for (std::size_t k = 1; k < 9; ++k) cells.emplace_back(line.fields[k]);
                       return cells;
                     });
}

// Every page of a market-centre list: pages of kPageSize records until an
// empty list or "null" (past the end). A short page is no end: the service
// now and then answers one in the middle of a list.
FetchRawFn node_list(std::string impl, std::string_view path, std::string node, KeyMap keys,
                     std::vector<std::string> required) {
  return [impl, path, node, keys, required](const Json&, const FetchContext& ctx) -> RawAnswer {
    Json all = Json::array();
    for (int page = 1; page <= kMaxPages; ++page) {
      data::HeaderList q = {{"page", std::to_string(page)}, {"num", std::to_string(kPageSize)},
                            {"sort", "symbol"},            {"asc", "1"},
                            {"node", node},                {"symbol", ""},
                            {"_s_r_a", "page"}};
      std::string body = get_site("sina.vip", path, q, ctx, page > 1, true);
      auto trimmed = data::trim_text(body);
      if (trimmed.empty() || trimmed == "null") break;
      Json items = mwire::parse_json_body(impl, body);
      if (items.is_null()) break;
      if (!items.is_array()) mwire::parse_fail(impl, "records", "not a list");
      if (items.empty()) break;
      for (auto& it : items) all.push_back(std::move(it));
    }
    return mwire::records_table(impl, all, keys, required);
  };
}

bool zero_or_nan_sina_lists(double v) { return std::isnan(v) || v == 0; }

// A spot table from a raw list: SPOT_COLUMNS, numbers copied by name.
Table spot_from(const Table& raw, const KeyMap& numbers) {
  Table t = data::empty_table(SPOT_COLUMNS);
  const std::size_t n = raw.rows();
  for (auto& c : t.columns()) c.resize(n);
  for (const auto& [src, dst] : numbers) t.set(num_column(raw, src, dst));
  return t;
}

std::optional<std::int64_t> latest_ts(const Table& t) {
  std::optional<std::int64_t> out;
  const auto& ts = t.col("ts");
  for (std::size_t i = 0; i < ts.size(); ++i)
    if (auto v = ts.integer(i); v && (!out || *v > *out)) out = v;
  return out;
}

const KeyMap kSpotNumbers = {{"最新价", "price"}, {"涨跌额", "change"}, {"涨跌幅", "change_pct"}, {"今开", "open"},
                             {"最高", "high"},    {"最低", "low"},      {"昨收", "prev_close"},   {"成交量", "volume"},
                             {"成交额", "amount"}};

// Rows whose symbol column is null are dropped.
Table drop_null_symbols(const Table& t) {
  std::vector<std::size_t> keep;
  const auto& s = t.col("symbol");
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!s.is_null(i)) keep.push_back(i);
  if (keep.size() == t.rows()) return t;
  Table out = t.take(keep);
  out.as_of_us = t.as_of_us;
  return out;
}

std::int32_t default_session_date() { return tz::china_date(data::now_utc()); }

std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
SessionDateFn& hook() {
  static SessionDateFn fn;
  return fn;
}

}  // namespace

std::optional<std::string_view> gl_by_name(std::string_view name) {
  for (const auto& [code, n] : GL_CODES)
    if (n == name) return code;
  return std::nullopt;
}

std::optional<std::string_view> gl_name(std::string_view code) {
  for (const auto& [c, n] : GL_CODES)
    if (c == code) return n;
  return std::nullopt;
}

void set_session_date_hook(SessionDateFn fn) {
  std::lock_guard lock(hook_mu());
  hook() = std::move(fn);
}

std::int32_t current_session_date() {
  SessionDateFn fn;
  {
    std::lock_guard lock(hook_mu());
    fn = hook();
  }
  return fn ? fn() : default_session_date();
}

Table norm_a_spot(const Table& raw, SysTime now) {
  Table t = spot_from(raw, kSpotNumbers);
  const std::size_t n = raw.rows();
  auto& sym = t.col("symbol");
  auto& name = t.col("name");
  auto& ts = t.col("ts");
  auto& susp = t.col("suspended");
  auto& price = t.col("price").f64;
  const auto& prev = t.col("prev_close").f64;
  const auto& vol = t.col("volume").f64;
  const std::int32_t session = current_session_date();
  const std::int64_t now_us = to_micros(now);
  for (std::size_t i = 0; i < n; ++i) {
    sym.valid[i] = 0;
    if (auto code = text_cell(raw, "代码", i)) {
      try {
        sym.str[i] = data::from_prefixed(*code);
        sym.valid[i] = 1;
      } catch (const std::exception&) {
      }
    }
    name.str[i] = data::norm_name(text_cell(raw, "名称", i));
    name.valid[i] = 1;
    std::int64_t stamp = now_us;
    if (auto clock = text_cell(raw, "时间戳", i)) {
      auto text = iso_date(session) + " " + std::string(data::trim_text(*clock));
      if (auto utc = data::local_text_to_utc(text, tz::Zone::Shanghai)) stamp = to_micros(*utc);
    }
    ts.i64[i] = stamp;
    ts.valid[i] = 1;
    bool suspended = zero_or_nan_sina_lists(vol[i]) && zero_or_nan_sina_lists(price[i]);
    if (suspended) price[i] = prev[i];
    susp.i64[i] = suspended;
    susp.valid[i] = 1;
  }
  Table kept = drop_null_symbols(t);
  data::add_amplitude(kept);
  return data::fill_from_shares(kept, provider_context(), now);
}

namespace {

// Index spot rows: the symbol symbol_of gives each row's code (rows without
// one are dropped), the normalised name, never suspended, stamped now.
Table index_spot(const Table& raw, SysTime now, const KeyMap& numbers,
                 const std::function<std::optional<std::string>(std::string_view code)>& symbol_of) {
  Table t = spot_from(raw, numbers);
  auto& sym = t.col("symbol");
  auto& name = t.col("name");
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    if (auto code = text_cell(raw, "代码", i)) {
      if (auto s = symbol_of(*code)) {
        sym.str[i] = std::move(*s);
        sym.valid[i] = 1;
      }
    }
    name.str[i] = data::norm_name(text_cell(raw, "名称", i));
    name.valid[i] = 1;
    t.col("suspended").i64[i] = 0;
    t.col("suspended").valid[i] = 1;
    t.col("ts").i64[i] = to_micros(now);
    t.col("ts").valid[i] = 1;
  }
  Table out = drop_null_symbols(t);
  out.as_of_us = to_micros(now);
  return out;
}

}  // namespace

Table norm_index_spot(const Table& raw, SysTime now) {
  return index_spot(raw, now, kSpotNumbers, [](std::string_view code) -> std::optional<std::string> {
    try {
      return data::from_prefixed(code);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

Table norm_hk_index_spot(const Table& raw, SysTime now) {
  return index_spot(raw, now,
                    {{"最新价", "price"}, {"涨跌额", "change"}, {"涨跌幅", "change_pct"}, {"今开", "open"},
                     {"最高", "high"}, {"最低", "low"}, {"昨收", "prev_close"}},
                    [](std::string_view code) -> std::optional<std::string> {
                      std::string c(data::trim_text(code));
                      if (c.empty()) return std::nullopt;
                      for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      return "HKI:" + c;
                    });
}

Table norm_hk_spot(const Table& raw) {
  if (raw.empty()) {
    Table e = data::empty_table(SPOT_COLUMNS);
    e.add("pe", ColType::F64);
    return e;
  }
  Table t = spot_from(raw, kSpotNumbers);
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto code = text_cell(raw, "代码", i);
    if (code) {
      t.col("symbol").str[i] = data::hk_symbol(*code);
      t.col("symbol").valid[i] = 1;
    }
    t.col("name").str[i] = data::norm_name(text_cell(raw, "中文名称", i));
    t.col("name").valid[i] = 1;
    if (auto when = text_cell(raw, "日期时间", i))
      if (auto utc = data::local_text_to_utc(*when, tz::Zone::HongKong)) {
        t.col("ts").i64[i] = to_micros(*utc);
        t.col("ts").valid[i] = 1;
      }
    t.col("suspended").i64[i] = zero_or_nan_sina_lists(t.col("volume").f64[i]);
    t.col("suspended").valid[i] = 1;
    if (code && !std::isnan(t.col("price").f64[i])) keep.push_back(i);
  }
  Table out = t.take(keep);
  out.add("pe", ColType::F64);  // the quote-line source carries it; this list does not
  out.as_of_us = latest_ts(out);
  return out;
}

Table norm_etf_spot(const Table& raw, SysTime now) {
  if (raw.empty()) return data::empty_table(SPOT_COLUMNS);
  Table t = spot_from(raw, kSpotNumbers);
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto code = text_cell(raw, "代码", i);
    // One code that does not convert fails the list: a changed code form
    // would otherwise empty it row by row without a word.
    t.col("symbol").str[i] = data::from_prefixed(code.value_or(""));
    t.col("symbol").valid[i] = 1;
    t.col("name").str[i] = data::norm_name(text_cell(raw, "名称", i));
    t.col("name").valid[i] = 1;
    t.col("suspended").i64[i] = zero_or_nan_sina_lists(t.col("volume").f64[i]);
    t.col("suspended").valid[i] = 1;
    t.col("ts").i64[i] = to_micros(now);
    t.col("ts").valid[i] = 1;
  }
  t.as_of_us = to_micros(now);
  return t;
}

// ---- international futures ------------------------------------------------

namespace {

const std::vector<std::string> kGlColumns = {"名称", "最新价", "涨跌额",   "涨跌幅",   "开盘价",    "最高价",
                                             "最低价", "昨日结算价", "人民币报价", "日期", "行情时间"};

// hf_ lines: 0 price, 4 high, 5 low, 6 time, 7 previous settlement, 8 open,
// 12 date, 14 the price in yuan (0 or absent when the site gives none). The
// display name is the one of the code asked for (field 13 carries the site's
// own, which has changed over the years).
Table gl_raw_from_lines(std::string_view text) {
  return lines_table(text, "hf_", kGlColumns, [](const HqLine& line) -> std::optional<std::vector<std::string>> {
    if (line.fields.size() < 13) return std::nullopt;
    auto name = gl_name(line.code);
    if (!name) return std::nullopt;
    const auto& f = line.fields;
    double price = data::to_num(f[0]);
    double prev = data::to_num(f[7]);
    auto fmt = [](double v) { return std::isnan(v) ? std::string() : fmt::format("{}", v); };
    const double cny = f.size() > 14 ? data::to_num(f[14]) : nan_value();
    const std::string yuan = cny > 0 ? std::string(f[14]) : std::string();
    return std::vector<std::string>{std::string(*name), std::string(f[0]), fmt(price - prev),
                                    fmt(prev == 0 ? nan_value() : (price - prev) / prev * 100.0),
                                    std::string(f[8]), std::string(f[4]), std::string(f[5]), std::string(f[7]),
                                    yuan, std::string(f[12]), std::string(f[6])};
  });
}

}  // namespace

Table norm_gl_spot(const RawAnswer& raw) {
  Table out = data::empty_table(SPOT_COLUMNS);
  out.add("price_cny", ColType::F64);
  const Table* t = std::get_if<Table>(&raw);
  if (!t || t->empty()) return out;
  std::vector<Column> cols;
  Table base = spot_from(*t, {{"最新价", "price"}, {"涨跌额", "change"}, {"涨跌幅", "change_pct"}, {"开盘价", "open"},
                              {"最高价", "high"}, {"最低价", "low"}, {"昨日结算价", "prev_close"}});
  base.set(num_column(*t, "人民币报价", "price_cny"));
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < t->rows(); ++i) {
    auto name = text_cell(*t, "名称", i);
    auto code = name ? gl_by_name(*name) : std::nullopt;
    if (!code) continue;
    base.col("symbol").str[i] = "GF:" + std::string(*code);
    base.col("symbol").valid[i] = 1;
    base.col("name").str[i] = std::string(*name);
    base.col("name").valid[i] = 1;
    base.col("suspended").i64[i] = 0;
    base.col("suspended").valid[i] = 1;
    auto when = std::string(text_cell(*t, "日期", i).value_or("")) + " " +
                std::string(text_cell(*t, "行情时间", i).value_or(""));
    if (auto utc = data::local_text_to_utc(when, tz::Zone::Shanghai)) {
      base.col("ts").i64[i] = to_micros(*utc);
      base.col("ts").valid[i] = 1;
    }
    keep.push_back(i);
  }
  Table kept = base.take(keep);
  kept.as_of_us = latest_ts(kept);
  return kept;
}

void bind_lists() {
  auto now = [] { return data::now_utc(); };
  const std::vector<std::string> need = {"symbol", "trade", "settlement"};
  bind_impl("sina.stock_zh_a_spot", node_list("sina.stock_zh_a_spot", kNodePath, "hs_a", kNodeKeys, need),
            [now](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return norm_a_spot(mwire::raw_table("sina.stock_zh_a_spot", raw), now());
            });
  bind_impl("sina.stock_zh_index_spot_sina",
            node_list("sina.stock_zh_index_spot_sina", kNodeSimplePath, "hs_s", kNodeKeys, need),
            [now](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return norm_index_spot(mwire::raw_table("sina.stock_zh_index_spot_sina", raw), now());
            });
  bind_impl("sina.fund_etf_category_sina",
            node_list("sina.fund_etf_category_sina", kNodeSimplePath, "etf_hq_fund", kNodeKeys, need),
            [now](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return norm_etf_spot(mwire::raw_table("sina.fund_etf_category_sina", raw), now());
            });
  bind_impl("sina.stock_hk_spot",
            node_list("sina.stock_hk_spot", kHkPath, "qbgg_hk", kHkKeys, {"symbol", "lasttrade", "ticktime"}),
            [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return norm_hk_spot(mwire::raw_table("sina.stock_hk_spot", raw));
            });
  bind_impl("sina.stock_hk_index_spot_sina",
            [](const Json&, const FetchContext& ctx) -> RawAnswer {
              std::vector<std::string> codes;
              for (auto c : kHkIndexCodes) codes.push_back("hk" + std::string(c));
              return hk_index_raw_from_lines(fetch_lines(codes, ctx));
            },
            [now](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return norm_hk_index_spot(mwire::raw_table("sina.stock_hk_index_spot_sina", raw), now());
            });
  bind_impl(
      "sina.futures_foreign_commodity_realtime",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        auto codes = mwire::list_param(params, "codes");
        if (codes.empty())
          for (const auto& [c, n] : GL_CODES) codes.emplace_back(c);
        std::vector<std::string> asked;
        for (auto& c : codes) {
          std::string up(data::trim_text(c));
          if (up.starts_with("GF:")) up = up.substr(3);
          for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          if (gl_name(up)) asked.push_back("hf_" + up);
        }
        if (asked.empty()) throw not_applicable_error("sina.futures_foreign_commodity_realtime: no known code asked");
        return gl_raw_from_lines(fetch_lines(asked, ctx));
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return norm_gl_spot(raw); });
}

}  // namespace qx::sina
