// Binds the money-flow family's records of the registration list.
#include "data/providers/flow.h"

namespace qx {
namespace prov {
void bind_flow_em();
void bind_flow_lhb();
void bind_flow_margin();
void bind_flow_holders();
}  // namespace prov

void bind_flow_providers() {
  prov::bind_flow_em();
  prov::bind_flow_lhb();
  prov::bind_flow_margin();
  prov::bind_flow_holders();
}

}  // namespace qx
