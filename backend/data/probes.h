// The connectivity probes of the data-source page: nine fixed requests to key
// services, each named by its logical endpoint and path, so that the endpoint
// map (and with it QUIBEX_UPSTREAM) decides where they go, like every other
// outside call. The probing itself (routes, time-outs, classification) is the
// network policy's (core/config/network.h).
// Thread-safety: any thread; the list is built from the current endpoint map.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/config/network.h"

namespace qx::data {

// The nine probes in table order (name, entry) with full URLs.
std::vector<std::pair<std::string, config::ProbeEntry>> probe_urls();

}  // namespace qx::data
