// quibex-source-probe: calls data-source implementations directly and prints
// what they return (see data/router/source_probe.h). Its samples and report
// go into the source tree it was built from, whatever folder it runs in.
#include <iostream>
#include <nlohmann/json.hpp>  // envelope.h needs the full JSON type

#include "data/providers/providers.h"
#include "data/router/source_probe.h"

int main(int argc, char** argv) {
  qx::bind_all_providers();
  const std::filesystem::path source(QX_SOURCE_DIR);
  const qx::ProbeDirs dirs{source / "backend/tests/fixtures/sources/samples", source / "docs/design"};
  return qx::run_source_probe(argc, argv, dirs, std::cout, std::cerr);
}
