// quibex-export-openapi: prints the backend's API description (OpenAPI) on
// standard output, for generating the web interface's request and answer
// types. Builds the application over the placeholder runtime, so it needs no
// data folder, database or token. JSON indented by one space, non-ASCII
// characters as they are. Exit status 1 when the description cannot be built.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "api/routers.h"
#include "core/app/app.h"

int main() {
  try {
    auto app = qx::create_app(qx::Runtime::for_schema_export(), qx::api::routers());
    auto doc = qx::Json::parse(app->openapi_json());
    std::cout << doc.dump(1, ' ', false, qx::Json::error_handler_t::replace) << '\n';
    return std::cout.good() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibex-export-openapi: %s\n", e.what());
    return 1;
  }
}
