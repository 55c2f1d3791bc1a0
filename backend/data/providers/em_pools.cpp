// Normalisers of the Eastmoney limit-move pools and the valuation history.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "data/normalize.h"
#include "data/providers/em.h"
#include "data/text.h"

namespace qx::em {

namespace {
#define EM_POOL_HEAD                                                                                         \
  {"代码", "symbol"}, {"名称", "name"}, {"涨跌幅", "change_pct"}, {"最新价", "price"}, {"成交额", "amount"}, \
      {"流通市值", "float_mv"}, {"总市值", "total_mv"}, {"换手率", "turnover_pct"}
}  // namespace

const ColumnMap COLMAP_ZT = {EM_POOL_HEAD,
                             {"封板资金", "seal_amount"},
                             {"首次封板时间", "first_seal_time"},
                             {"最后封板时间", "last_seal_time"},
                             {"炸板次数", "broken_count"},
                             {"涨停统计", "zt_stat"},
                             {"连板数", "streak"},
                             {"所属行业", "industry"}};
const ColumnMap COLMAP_ZB = {EM_POOL_HEAD,
                             {"首次封板时间", "first_seal_time"},
                             {"炸板次数", "broken_count"},
                             {"涨停统计", "zt_stat"},
                             {"所属行业", "industry"}};
const ColumnMap COLMAP_DT = {EM_POOL_HEAD,
                             {"封单资金", "seal_amount"},
                             {"最后封板时间", "last_seal_time"},
                             {"连续跌停", "streak"},
                             {"开板次数", "broken_count"},
                             {"所属行业", "industry"}};
const ColumnMap COLMAP_PREV_ZT = {EM_POOL_HEAD,
                                  {"昨日封板时间", "first_seal_time"},
                                  {"昨日连板数", "streak"},
                                  {"涨停统计", "zt_stat"},
                                  {"所属行业", "industry"}};
#undef EM_POOL_HEAD

const ColumnMap COLMAP_VALUE = {{"数据日期", "date"},      {"当日收盘价", "close"},      {"当日涨跌幅", "change_pct"},
                                {"总市值", "total_mv"},    {"流通市值", "float_mv"},     {"总股本", "total_shares"},
                                {"流通股本", "float_shares"}, {"PE(TTM)", "pe_ttm"},      {"PE(静)", "pe_static"},
                                {"市净率", "pb"},           {"PEG值", "peg"},             {"市现率", "pcf"},
                                {"市销率", "ps_ttm"}};

const ColumnMap& pool_colmap(Pool pool) {
  switch (pool) {
    case Pool::zt: return COLMAP_ZT;
    case Pool::zb: return COLMAP_ZB;
    case Pool::dt: return COLMAP_DT;
    case Pool::prev_zt: return COLMAP_PREV_ZT;
  }
  return COLMAP_ZT;
}

namespace {

// A seal time as six characters HHMMSS: the site gives 92500 for 09:25:00.
std::optional<std::string> seal_time(const Column& c, std::size_t row) {
  if (c.is_null(row)) return std::nullopt;
  std::string t;
  if (auto s = c.text(row)) {
    t = std::string(data::trim_text(*s));
  } else {
    double v = c.number(row);
    if (std::isnan(v)) return std::nullopt;
    t = std::to_string(static_cast<std::int64_t>(std::llround(v)));
  }
  if (data::is_na_text(t)) return std::nullopt;
  if (t.size() < 6) t.insert(0, 6 - t.size(), '0');
  return t;
}

Column as_text_column(const Column& c, std::string name) {
  Column out(std::move(name), ColType::Text);
  out.reserve(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (auto s = c.text(i)) out.push_text(std::string(*s));
    else out.push_null();
  }
  return out;
}

}  // namespace

Table norm_pool(const Table& raw, Pool pool) {
  const ColumnMap& map = pool_colmap(pool);
  Table t = data::rename_and_select(raw, map);
  std::vector<std::size_t> keep;
  Column symbols("symbol", ColType::Text), names("name", ColType::Text);
  const auto& code = t.col("symbol");
  const auto& name = t.col("name");
  for (std::size_t i = 0; i < t.rows(); ++i) {
    std::optional<std::string> c;
    if (auto s = code.text(i)) c = std::string(*s);
    else if (double v = code.number(i); !std::isnan(v)) c = std::to_string(static_cast<std::int64_t>(v));
    auto sym = c ? cn_symbol(*c) : std::nullopt;
    symbols.push_text(sym.value_or(""));
    if (auto n = name.text(i)) names.push_text(data::norm_name(*n));
    else names.push_null();
    if (sym) keep.push_back(i);
  }
  t.set(std::move(symbols));
  t.set(std::move(names));
  for (const auto& [site, canon] : map) {
    if (canon == "symbol" || canon == "name") continue;
    if (canon == "first_seal_time" || canon == "last_seal_time") {
      Column out(canon, ColType::Text);
      const auto& src = t.col(canon);
      for (std::size_t i = 0; i < t.rows(); ++i) {
        if (auto s = seal_time(src, i)) out.push_text(*s);
        else out.push_null();
      }
      t.set(std::move(out));
    } else if (canon == "zt_stat" || canon == "industry") {
      t.set(as_text_column(t.col(canon), canon));
    } else {
      t.set(data::to_num(t.col(canon)));
    }
  }
  return t.take(keep);
}

Table norm_value(const Table& raw) {
  Table t = data::rename_and_select(raw, COLMAP_VALUE);
  t.set(data::to_date_series(t.col("date")));
  for (const auto& [site, canon] : COLMAP_VALUE)
    if (canon != "date") t.set(data::to_num(t.col(canon)));
  const auto& date = t.col("date");
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (!date.is_null(i)) keep.push_back(i);
  std::stable_sort(keep.begin(), keep.end(),
                   [&](std::size_t a, std::size_t b) { return date.i64[a] < date.i64[b]; });
  // One row per date: the data centre repeats a date when a late revision is
  // published beside the first figure; the later row wins.
  std::vector<std::size_t> unique;
  for (std::size_t r : keep) {
    if (!unique.empty() && date.i64[unique.back()] == date.i64[r]) unique.back() = r;
    else unique.push_back(r);
  }
  return t.take(unique);
}

}  // namespace qx::em
