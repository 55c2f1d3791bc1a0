// Puts the screener's market views into the running backend: the event
// calendar's writers for the cn_events job, the 13F download as the body of
// task us13f, the tracked-investor seed import at runtime build, and the
// look-ups the watchlist and the US ownership view show (coming events,
// tracked filers' positions).
//
// Callers: the backend's entry, once at start before install_flow_bodies()
// (cn_events is enabled only when the calendar is in place) and before the
// runtime is created.
#pragma once

namespace qx::screener {

void install_views();

}  // namespace qx::screener
