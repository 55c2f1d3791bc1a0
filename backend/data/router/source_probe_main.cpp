// quibex-source-probe: calls data-source implementations directly and prints
// what they return (see data/router/source_probe.h).
#include <iostream>
#include <nlohmann/json.hpp>  // envelope.h needs the full JSON type

#include "data/providers/providers.h"
#include "data/router/source_probe.h"

int main(int argc, char** argv) {
  qx::bind_all_providers();
  return qx::run_source_probe(argc, argv, std::cout, std::cerr);
}
