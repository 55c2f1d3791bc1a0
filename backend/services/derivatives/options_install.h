// Plugs the option services into the rest of the backend at start, before
// any request: the stock views' option look-ups (chain, IV history, unusual
// activity) and the body of the options_snap task.
// Call once from the entry, on the main thread.
#pragma once

namespace qx::options {

void install_options();

}  // namespace qx::options
