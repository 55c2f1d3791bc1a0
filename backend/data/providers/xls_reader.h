// Reads the first worksheet of a legacy Excel (.xls, BIFF) answer into a
// table of text columns named by its first row, for the sources that publish
// lists only as spreadsheets (the CSIndex constituent lists).
//
// Callers: spreadsheet-answering providers. Thread-safety: safe from any
// thread (each call reads its own private temporary copy).
#pragma once
#include <string_view>

#include "core/base/table.h"

namespace qx::data {

// The first worksheet: header cells (trimmed) name the columns; every later
// row is one table row; cells as text (whole numbers without a fraction,
// dates as YYYY-MM-DD), empty cells null. Throws ProviderError kind
// "ParseError" naming `dataset` when the bytes are not a readable workbook
// or the sheet has no header row.
Table read_xls(std::string_view dataset, std::string_view bytes);

}  // namespace qx::data
