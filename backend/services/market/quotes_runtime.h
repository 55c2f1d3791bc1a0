// The live-quote service's plug-in into the runtime: the builder of
// Runtime::quotes (with the start/stop slots) and its hand-over to the
// WebSocket hub. Called by the entry on the main thread.
#pragma once

namespace qx {

struct Runtime;

// Builds the quote poller into rt.quotes and fills ServiceSlots start_quotes
// and stop_quotes. Raises nothing.
void build_quotes(Runtime& rt);
// Hands the poller to the hub as its quote demand when both exist.
void connect_quote_demand(Runtime& rt);

}  // namespace qx
