// Shared by the futures resource tools (quibex-futures-varieties,
// quibex-cot-codes): the `--file FILE` command line (the resource to read and
// write, the shipped one by default, so a test can point the tool at a copy),
// the default network policy without a settings database, a capability
// called through its first implementation (fetch, then normalise; no router,
// no cache) and the JSON text format of the resources.
#pragma once
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/config/network.h"
#include "data/http.h"
#include "data/providers/providers.h"
#include "data/router/capability.h"
#include "data/router/registration.h"
#include "scripts/tool_cli.h"

namespace qx::tools {

// `--file FILE`, else the shipped resource.
struct FileArgs {
  std::string file;
  std::optional<int> exit;
};

inline FileArgs parse_file_args(int argc, char** argv, std::string default_file, std::string_view usage) {
  OutArgs a = parse_path_args(argc, argv, "--file", false, usage);
  return {a.out.value_or(std::move(default_file)), a.exit};
}

// The default network policy and the capability registry.
inline void start_network() {
  data::set_proxy_provider([](std::string_view group) { return config::proxy_url_for(group).value_or(""); });
  config::apply_network_policy(config::NetworkSettings{});
  bind_all_providers();
  load_providers();
}

// The normalised table of a capability's first implementation.
inline Table call_first(std::string_view capability, const Json& params) {
  const auto* impls = process_registry().find(capability);
  if (!impls || impls->empty()) throw std::runtime_error("no implementation of " + std::string(capability));
  const Impl& impl = *impls->front();
  FetchContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(impl.timeout_s));
  RawAnswer raw = impl.fetch_raw(params, ctx);
  if (impl.normalize) {
    if (auto t = impl.normalize(raw, params)) return std::move(*t);
    return Table{};
  }
  if (auto* t = std::get_if<Table>(&raw)) return std::move(*t);
  throw std::runtime_error(std::string(capability) + " answered no table");
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// JSON with non-ASCII characters kept, the given indentation and a final newline.
inline void write_json(const std::string& path, const nlohmann::ordered_json& doc, int indent) {
  std::ofstream f(path, std::ios::binary);
  f << doc.dump(indent) << "\n";
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace qx::tools
