#include "services/market/stock_common.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/symbol_input.h"
#include "data/symbols.h"
#include "services/analysis/bar_service.h"

namespace qx {

std::string checked_market(std::string_view symbol) {
  data::require_symbol(symbol);
  return data::market_of(symbol);
}

void require_cn(std::string_view symbol, std::string_view feature) {
  std::string market = checked_market(symbol);
  if (market != "cn") throw unsupported_market(market, feature, "该数据只支持 A 股");
}

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> finite(std::optional<double> v) { return v ? finite(*v) : std::nullopt; }

std::optional<double> num_at(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  if (!c || row >= c->size()) return std::nullopt;
  if (c->type == ColType::Text) {
    auto s = c->text(row);
    if (!s) return std::nullopt;
    try {
      std::size_t used = 0;
      double v = std::stod(std::string(*s), &used);
      return finite(v);
    } catch (...) {
      return std::nullopt;
    }
  }
  return finite(c->number(row));
}

std::optional<std::string> text_at(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  if (!c || row >= c->size()) return std::nullopt;
  if (auto s = c->text(row)) return std::string(*s);
  if (c->is_null(row)) return std::nullopt;
  if (c->type == ColType::Date) return iso_date(static_cast<std::int32_t>(*c->integer(row)));
  return std::nullopt;
}

std::optional<std::int32_t> date_at(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  if (!c || row >= c->size() || c->is_null(row)) return std::nullopt;
  if (c->type == ColType::Date) return static_cast<std::int32_t>(*c->integer(row));
  if (c->type == ColType::Instant) {
    return static_cast<std::int32_t>(std::floor(static_cast<double>(*c->integer(row)) / 86400e6));
  }
  if (auto s = c->text(row)) return parse_iso_date(s->substr(0, 10));
  return std::nullopt;
}

IsoDate iso_of(std::int32_t days) { return IsoDate{days}; }

PartMeta bars_part(const Series& s, bool with_notes) {
  return part_meta_from(s.source, std::nullopt, Delay::eod, s.stale,
                        with_notes ? join_notes(s.notes) : std::nullopt);
}

PartMeta fetch_part(const FetchResult& r) { return part_meta_from(r.source, r.as_of, r.delay, r.stale); }

PartMeta note_part(std::string note, bool stale) {
  return part_meta_from(std::nullopt, std::nullopt, std::nullopt, stale, std::move(note));
}

FetchResult fetch_cap(Runtime& rt, std::string_view capability, const Json& params) {
  if (!rt.router) throw source_unavailable(capability, Json::array());
  return rt.router->fetch(capability, params);
}

std::int32_t today_of(const Runtime& rt, std::string_view market) {
  auto z = tz::zone_of_market(market);
  return z ? tz::local_date(rt.now(), *z) : tz::china_date(rt.now());
}

std::optional<std::size_t> StoredCloses::index_of(std::int32_t date) const {
  auto it = std::lower_bound(dates.begin(), dates.end(), date);
  if (it == dates.end() || *it != date) return std::nullopt;
  return static_cast<std::size_t>(it - dates.begin());
}

std::optional<double> StoredCloses::before(std::int32_t date) const {
  auto it = std::lower_bound(dates.begin(), dates.end(), date);
  if (it == dates.begin()) return std::nullopt;
  return finite(closes[static_cast<std::size_t>(it - dates.begin()) - 1]);
}

std::optional<double> StoredCloses::on(std::int32_t date) const {
  auto i = index_of(date);
  return i ? finite(closes[*i]) : std::nullopt;
}

namespace {

StoredCloses stored_closes_in(const Table& t) {
  StoredCloses out;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto d = date_at(t, "date", i);
    if (!d) continue;
    out.dates.push_back(*d);
    out.closes.push_back(t.col("close").number(i));
  }
  return out;
}

}  // namespace

StoredCloses stored_closes(Runtime& rt, std::string_view symbol) {
  if (!rt.bars_repo) return {};
  return stored_closes_in(rt.bars_repo->daily(symbol));
}

StoredCloses stored_closes(Runtime& rt, std::string_view symbol, std::int32_t from) {
  if (!rt.bars_repo) return {};
  // A month before `from` nearly always holds a trading day; after a longer
  // pause (or right after listing) the whole history is read instead.
  constexpr std::int32_t kLead = 31;
  StoredCloses out = stored_closes_in(rt.bars_repo->daily(symbol, from - kLead));
  if (!out.dates.empty() && out.dates.front() < from) return out;
  return stored_closes_in(rt.bars_repo->daily(symbol));
}

}  // namespace qx
