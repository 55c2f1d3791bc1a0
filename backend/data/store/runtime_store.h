// What the service container runs to bring the market store up: the four
// repositories over the market database (and the start-up rules' slots that
// read them), and the trading calendar (loaded and installed process-wide).
// Register them as runtime_builders().repositories and .calendar before
// Runtime::create. Called on the main thread while the runtime is built.
#pragma once

namespace qx {

struct Runtime;

// securities, bars_repo, groups, sync_state, and ServiceSlots
// sync_last_success / gics_groups. Without a market database: nothing.
void build_repositories(Runtime& rt);
// calendar: a TradingCalendar over the market database (none: without stored
// days), reloaded and installed with set_calendar.
void build_calendar(Runtime& rt);
// The provider context of the core (runtime_provider_ops) extended by the
// store's look-ups: cn_symbols (the stored listed A-share stocks) and shares
// (the securities' share counts), each read when a provider asks. Register
// as runtime_builders().provider_context.
void build_store_provider_context(Runtime& rt);

}  // namespace qx
