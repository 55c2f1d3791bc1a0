// quibex-ai-probe: checks the Messages API account against the request shape
// the assistant sends (see services/ai/probe.h). The key comes from the
// system keyring (QUIBEX_KEYRING chooses the back end); QUIBEX_UPSTREAM points
// the endpoints elsewhere for tests.
#include <iostream>

#include "core/config/secrets.h"
#include "data/endpoints.h"
#include "services/ai/probe.h"

int main(int argc, char** argv) {
  try {
    qx::data::init_endpoints();
    qx::config::SecretStore secrets(qx::config::make_keyring());
    return qx::ai::run_ai_probe(std::vector<std::string>(argv + 1, argv + argc), secrets, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "quibex-ai-probe: " << e.what() << "\n";
    return 1;
  }
}
