// Crypto routes (/api/v1/crypto): perpetual funding rates. Thin: read the
// query, call the service, shape the envelope.
#include "api/common.h"
#include "api/routers.h"
#include "schemas/futures.h"
#include "services/derivatives/funding.h"

namespace qx::api {

void add_crypto_routes(RouteGroup& g) {
  g.get("/funding", [](const Call& call, const schemas::FundingQuery& q) {
     auto [rows, meta] = derivatives::funding(call.rt, derivatives::funding_symbols(q.symbols));
     Envelope<std::vector<schemas::FundingRow>> e;
     e.data = std::move(rows);
     e.meta = std::move(meta);
     return e;
   }).summary("加密资金费率");
}

}  // namespace qx::api
