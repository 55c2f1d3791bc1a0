// fill_from_shares: completes a mainland spot table with the market values
// and turnover that the quote sources leave out, from the share counts of the
// stored securities (the provider context's `shares`). The Sina quote lines,
// the Sina whole-market list and the Eastmoney spot list share it.
//
// Callers: spot normalisers. Thread-safety: safe from any thread (the context
// is read once per call).
#pragma once
#include "core/base/table.h"
#include "core/base/time.h"
#include "data/router/provider_context.h"

namespace qx::data {

// The table brought to exactly the SPOT_COLUMNS (extra columns dropped); where
// the context has share counts for a row's symbol, fills what is missing:
// total_mv = price x total shares, float_mv = price x float shares,
// turnover_pct = volume / float shares x 100 (left missing when the float is
// not above 0). A value the source gave is kept. As-of: the latest `ts`, or
// `now` for an empty table. Never throws for a share table without rows; a
// share table without its three columns is read as having none.
Table fill_from_shares(const Table& spot, const ProviderContext& ctx, SysTime now);
Table fill_from_shares(const Table& spot);  // the process context, the current time

// amplitude_pct = (high - low) / prev_close x 100 (missing when the previous
// close is 0 or missing); adds the column when the table lacks it.
void add_amplitude(Table& spot);

}  // namespace qx::data
