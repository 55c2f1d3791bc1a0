#include "services/analysis/chart_store.h"

#include <nlohmann/json.hpp>

#include "core/app/envelope.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/db/sqlite.h"

namespace qx {

namespace {

std::string now_text(SysTime now) { return ZonedTime::utc(now).iso(); }

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Stored texts are our own writes; a row that no longer reads as its record is
// a corrupted database, not the client's fault.
template <class T>
T read_stored(const std::string& text, const char* what) {
  try {
    return schema::from_json<T>(parse_json_or_throw(text, what), what);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("stored ") + what + " unreadable: " + e.what());
  }
}

schemas::ChartLayout layout_of(const db::SqlRow& row) {
  schemas::ChartLayout l;
  l.id = row["id"].as_int();
  l.name = row["name"].as_text();
  l.is_default = row["is_default"].as_int() != 0;
  l.layout = read_stored<schemas::ChartLayoutBody>(row["layout"].as_text(), "chart_layout");
  return l;
}

constexpr std::string_view kSelectLayout = "SELECT id, name, layout, is_default FROM chart_layouts";

std::optional<schemas::ChartLayout> find_layout(db::SQLiteConnection& c, std::int64_t id) {
  auto row = c.one(std::string(kSelectLayout) + " WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return layout_of(*row);
}

schemas::ChartLayout existing_layout(db::SQLiteConnection& c, std::int64_t id) {
  auto l = find_layout(c, id);
  if (!l) throw not_found("chart_layout", id);
  return *l;
}

void ensure_default(db::SQLiteConnection& c) {
  if (c.scalar("SELECT COUNT(*) FROM chart_layouts WHERE is_default = 1").as_int() > 0) return;
  c.execute("UPDATE chart_layouts SET is_default = 1 WHERE id = (SELECT MIN(id) FROM chart_layouts)");
}

}  // namespace

schemas::DrawingSet get_drawings(db::SQLite& db, std::string_view symbol) {
  schemas::DrawingSet set;
  set.symbol = std::string(symbol);
  auto row = db.one("SELECT overlays, updated_at FROM drawings WHERE symbol = ?", {symbol});
  if (!row) return set;
  set.drawings = read_stored<std::vector<schemas::Drawing>>((*row)["overlays"].as_text(), "drawings");
  set.updated_at = ZonedTime::parse((*row)["updated_at"].as_text());
  return set;
}

schemas::DrawingSet put_drawings(db::SQLite& db, std::string_view symbol, const std::vector<schemas::Drawing>& drawings,
                                 SysTime now) {
  if (drawings.size() > MAX_DRAWINGS) {
    throw bad_request("画线最多 " + std::to_string(MAX_DRAWINGS) + " 个", Json{{"count", drawings.size()}});
  }
  if (drawings.empty()) {
    db.execute("DELETE FROM drawings WHERE symbol = ?", {symbol});
  } else {
    db.execute(
        "INSERT INTO drawings (symbol, overlays, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT (symbol) DO UPDATE SET overlays = excluded.overlays, updated_at = excluded.updated_at",
        {symbol, schema::to_json_text(drawings), now_text(now)});
  }
  return get_drawings(db, symbol);
}

std::vector<schemas::ChartLayout> list_layouts(db::SQLite& db, SysTime now) {
  auto c = db.connect();
  const std::string sql = std::string(kSelectLayout) + " ORDER BY id";
  auto rows = c.query(sql);
  if (rows.empty()) {
    // Two first lists at once must not make two "默认" rows: the check is
    // repeated under the write lock.
    db::tx(c, [&] {
      if (c.scalar("SELECT COUNT(*) FROM chart_layouts").as_int() > 0) return;
      c.execute("INSERT INTO chart_layouts (name, layout, is_default, updated_at) VALUES (?, ?, 1, ?)",
                {DEFAULT_LAYOUT_NAME, schema::to_json_text(schemas::ChartLayoutBody{}), now_text(now)});
    });
    rows = c.query(sql);
  }
  std::vector<schemas::ChartLayout> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(layout_of(r));
  return out;
}

schemas::ChartLayout get_layout(db::SQLite& db, std::int64_t id) {
  auto c = db.connect();
  return existing_layout(c, id);
}

schemas::ChartLayout create_layout(db::SQLite& db, std::string_view name, const schemas::ChartLayoutBody& layout,
                                   bool is_default, SysTime now) {
  auto c = db.connect();
  const std::int64_t id = db::tx(c, [&] {
    if (is_default) c.execute("UPDATE chart_layouts SET is_default = 0");
    return c.execute("INSERT INTO chart_layouts (name, layout, is_default, updated_at) VALUES (?, ?, ?, ?)",
                     {trimmed(name), schema::to_json_text(layout), is_default ? 1 : 0, now_text(now)});
  });
  return existing_layout(c, id);
}

schemas::ChartLayout update_layout(db::SQLite& db, std::int64_t id, const std::optional<std::string>& name,
                                   const std::optional<schemas::ChartLayoutBody>& layout,
                                   std::optional<bool> is_default, SysTime now) {
  auto c = db.connect();
  return db::tx(c, [&] {
    existing_layout(c, id);
    if (name) {
      c.execute("UPDATE chart_layouts SET name = ?, updated_at = ? WHERE id = ?", {trimmed(*name), now_text(now), id});
    }
    if (layout) {
      c.execute("UPDATE chart_layouts SET layout = ?, updated_at = ? WHERE id = ?",
                {schema::to_json_text(*layout), now_text(now), id});
    }
    if (is_default && *is_default) {
      c.execute("UPDATE chart_layouts SET is_default = CASE WHEN id = ? THEN 1 ELSE 0 END", {id});
    } else if (is_default) {
      c.execute("UPDATE chart_layouts SET is_default = 0 WHERE id = ?", {id});
      ensure_default(c);
    }
    return existing_layout(c, id);
  });
}

void delete_layout(db::SQLite& db, std::int64_t id) {
  auto c = db.connect();
  db::tx(c, [&] {
    existing_layout(c, id);
    if (c.scalar("SELECT COUNT(*) FROM chart_layouts").as_int() <= 1) {
      throw conflict("last_layout", "至少要保留一个布局");
    }
    c.execute("DELETE FROM chart_layouts WHERE id = ?", {id});
    ensure_default(c);
  });
}

}  // namespace qx
