// The user's manual drawings per symbol and saved chart layouts, rows of the
// user database (tables `drawings` and `chart_layouts`).
//
// Callers: the chart routes. Thread-safety: stateless; every function opens
// its own connection, so any thread may call at any time. Each layout change
// (clearing other defaults, the insert or update, ensuring a default) runs in
// one write transaction, so concurrent changes always leave exactly one
// default layout.
//
// Errors: db::SQLiteError for a failing database; QxError as stated per
// function.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "schemas/chart.h"

namespace qx::db {
class SQLite;
}

namespace qx {

inline constexpr std::size_t MAX_DRAWINGS = 500;
inline constexpr std::string_view DEFAULT_LAYOUT_NAME = "默认";

// The symbol's drawings and the time of their last save; no row gives an
// empty list and a null time.
schemas::DrawingSet get_drawings(db::SQLite& db, std::string_view symbol);
// Replaces the symbol's whole set (an empty list deletes it) and answers the
// set after the change. Raises BAD_REQUEST "画线最多 500 个" (detail count)
// for more than 500 drawings, leaving the stored set unchanged. The symbol is
// not checked here.
schemas::DrawingSet put_drawings(db::SQLite& db, std::string_view symbol, const std::vector<schemas::Drawing>& drawings,
                                 SysTime now);

// Every layout by ascending id; on an empty table first creates "默认" with
// the default body as the default layout.
std::vector<schemas::ChartLayout> list_layouts(db::SQLite& db, SysTime now);
// Raises NOT_FOUND "资源不存在" (resource "chart_layout", id).
schemas::ChartLayout get_layout(db::SQLite& db, std::int64_t id);
// The new layout (name trimmed); is_default makes it the only default.
schemas::ChartLayout create_layout(db::SQLite& db, std::string_view name, const schemas::ChartLayoutBody& layout,
                                   bool is_default, SysTime now);
// Changes what is given: name (trimmed), body, and the default flag (true:
// the only default; false: cleared, then the smallest id becomes the default
// when none is left). Raises NOT_FOUND for an unknown id.
schemas::ChartLayout update_layout(db::SQLite& db, std::int64_t id, const std::optional<std::string>& name,
                                   const std::optional<schemas::ChartLayoutBody>& layout,
                                   std::optional<bool> is_default, SysTime now);
// Deletes the layout and makes the smallest id the default when none is left.
// Raises NOT_FOUND for an unknown id and CONFLICT "至少要保留一个布局"
// (reason "last_layout") when it is the only one.
void delete_layout(db::SQLite& db, std::int64_t id);

}  // namespace qx
